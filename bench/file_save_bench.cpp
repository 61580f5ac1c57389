// The atomic save of a history-sized file (about 800 KB) against a plain
// write, fsync and rename of the same bytes, measured in turn in one run so
// that the ratio does not depend on the disk's mood. Prints figures; sets no
// pass mark. Usage: bench_file_save [folder] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What a save costs at the least: the bytes written, flushed and renamed over
// the target, and the rename made durable.
void plain_save(const std::filesystem::path& target, const std::string& bytes)
{
    auto temporary = target.parent_path() / "plain.tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        std::abort();
    int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
}

}

int main(int argc, char** argv)
{
    std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / ("velmora-save-bench-" + std::to_string(::getpid()));
    int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::filesystem::create_directories(folder);
    std::string bytes;
    while (bytes.size() < 800'000)
        bytes += "{\"t\":1700000000000,\"p\":57.5,\"s\":\"Discharging\",\"w\":-7.123456},";

    Clock::duration atomic {};
    Clock::duration plain {};
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!platform::write_file_atomically(folder / "history.json", bytes))
            std::abort();
        auto middle = Clock::now();
        plain_save(folder / "plain.json", bytes);
        auto end = Clock::now();
        atomic += middle - start;
        plain += end - middle;
    }
    std::filesystem::remove_all(folder);

    auto mean_ms = [&](Clock::duration total) { return std::chrono::duration<double, std::milli>(total).count() / rounds; };
    std::printf("%zu bytes, %d rounds\n", bytes.size(), rounds);
    std::printf("atomic save      %.3f ms mean\n", mean_ms(atomic));
    std::printf("plain save       %.3f ms mean\n", mean_ms(plain));
    std::printf("ratio            %.3f\n", mean_ms(atomic) / mean_ms(plain));
}
