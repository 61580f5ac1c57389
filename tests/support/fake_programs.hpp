#pragma once
// Puts the stand-in system programs of tests/fakes first on PATH for the
// lifetime of the object, with a fresh answer folder, and reads back what
// they were called with.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace velmora::testing {

struct FakeAnswer {
    std::string stdout_text {};
    std::string stderr_text {};
    int exit_code { 0 };
    std::optional<std::string> stdout_hex {};
    std::optional<double> sleep_seconds {};
    std::optional<std::string> copy_to_arg_after {}; // with `source`: write that file to the path after this argument
    std::optional<std::filesystem::path> source {};
};

// An answer with this output, error text and exit code.
inline FakeAnswer reply(std::string out, std::string err = "", int exit_code = 0)
{
    FakeAnswer a;
    a.stdout_text = std::move(out);
    a.stderr_text = std::move(err);
    a.exit_code = exit_code;
    return a;
}

class FakePrograms {
public:
    FakePrograms()
    {
        const char* path = std::getenv("PATH");
        m_old_path = path ? path : "";
        const char* fake_dir = std::getenv("VELMORA_FAKE_DIR");
        if (fake_dir)
            m_old_fake_dir = fake_dir;
        ::setenv("PATH", (std::string(VELMORA_FAKES_DIR) + ":" + m_old_path).c_str(), 1);
        ::setenv("VELMORA_FAKE_DIR", m_dir.path().c_str(), 1);
    }
    ~FakePrograms()
    {
        ::setenv("PATH", m_old_path.c_str(), 1);
        if (m_old_fake_dir)
            ::setenv("VELMORA_FAKE_DIR", m_old_fake_dir->c_str(), 1);
        else
            ::unsetenv("VELMORA_FAKE_DIR");
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // The answer to every call of `program`, or to its call number `call` (0-based).
    void answer(const std::string& program, const FakeAnswer& a, std::optional<int> call = std::nullopt)
    {
        nlohmann::json j { { "stdout", a.stdout_text }, { "stderr", a.stderr_text }, { "exit", a.exit_code } };
        if (a.stdout_hex)
            j["stdout_hex"] = *a.stdout_hex;
        if (a.sleep_seconds)
            j["sleep"] = *a.sleep_seconds;
        if (a.copy_to_arg_after) {
            j["copy_to_arg_after"] = *a.copy_to_arg_after;
            j["source"] = a.source ? a.source->string() : std::string();
        }
        auto name = call ? program + "." + std::to_string(*call) + ".json" : program + ".json";
        std::ofstream(m_dir.path() / name) << j.dump();
    }

    // The argument lists of every call of `program`, in order.
    std::vector<std::vector<std::string>> calls(const std::string& program) const
    {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(m_dir.path() / (program + ".calls.jsonl"));
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return out;
    }

    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_old_path;
    std::optional<std::string> m_old_fake_dir;
};

}
