#pragma once
// The shell's logging plug-in: one logger per target, records written one a
// line as "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace shell::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level);

enum class Output { Stdout, Stderr };

struct TargetLevel {
    std::string target; // applies to the target itself and every target below it ("webkit" covers "webkit::net")
    Level level;
};

struct Config {
    std::vector<Output> outputs { Output::Stdout };
    Level level { Level::Info };
    std::vector<TargetLevel> targets; // the most specific matching entry wins
};

// Replaces the configuration. Loggers made before keep working with the new levels.
void configure(Config);

// True when a record of this target and level would be written.
bool enabled(std::string_view target, Level);

void write(std::string_view target, Level, std::string_view message);

// The record line without its line break, for a given instant.
std::string format_record(std::chrono::system_clock::time_point, std::string_view target, Level, std::string_view message);

template<typename... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(target, level))
        write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(target, Level::Error, format, std::forward<Args>(args)...); }
template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(target, Level::Warn, format, std::forward<Args>(args)...); }
template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(target, Level::Info, format, std::forward<Args>(args)...); }
template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(target, Level::Debug, format, std::forward<Args>(args)...); }

}
