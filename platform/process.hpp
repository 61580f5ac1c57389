#pragma once
// Running system programs: by name through PATH, with an explicit argument
// vector, never through a shell.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Streams {
    Capture,  // standard input empty; standard output and error read to the end while the child runs
    Inherit,  // the child shares this process's standard streams; only its exit code is read
};

struct RunOptions {
    std::string program {};          // looked up through PATH
    std::vector<std::string> args {};  // without the program name
    Streams streams { Streams::Capture };
    std::optional<std::chrono::milliseconds> timeout {}; // on expiry the child is killed
};

struct RunOutput {
    int exit_code { 0 };             // -1 when the child died from a signal
    std::string stdout_text;         // UTF-8, invalid sequences replaced by U+FFFD
    std::string stderr_text;
};

struct RunError {
    enum class Kind { StartFailed, TimedOut, Failed };
    Kind kind;
    std::string message;             // the system's message for a start failure
};

// Runs the program to its end and reports its exit code and, when captured,
// its output.
[[nodiscard]] std::expected<RunOutput, RunError> run_program(const RunOptions&);

// Starts the program and does not wait for it.
[[nodiscard]] std::expected<void, RunError> spawn_program(const std::string& program, const std::vector<std::string>& args);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}
