/*
 * Routes the shell's log records through spdlog. One process-wide Registry holds the configured
 * sinks, the per-target level rules and a cache of loggers by target name, all under one mutex.
 * configure replaces sinks and rules and empties the cache, so each target's logger is rebuilt on
 * its next write with the new level. Records carry UTC timestamps, the target and an upper-case
 * level, and format_record yields the same form without a line ending.
 */
#include "shell/log.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace shell::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// critical folds into Error, and every other unlisted level, such as off, becomes Trace.
Level from_spdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
    }
}

// spdlog's own level names are lower case and say "warning"; the record form wants "WARN".
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        auto name = level_name(from_spdlog(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// %* is the UpperLevelFlag that make_formatter registers, so a warning prints as WARN.
constexpr const char* PATTERN = "[%Y-%m-%d][%H:%M:%S][%n][%*] %v";

// Each sink gets its own formatter; the eol argument lets format_record ask for none.
std::unique_ptr<spdlog::formatter> make_formatter(std::string eol = spdlog::details::os::default_eol)
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::move(eol));
    formatter->add_flag<UpperLevelFlag>('*').set_pattern(PATTERN);
    return formatter;
}

// A rule covers a target equal to it or nested under it with "::": "net" covers "net" and
// "net::http" but not "network".
bool covers(std::string_view rule, std::string_view target)
{
    if (!target.starts_with(rule))
        return false;
    return target.size() == rule.size() || target.substr(rule.size()).starts_with("::");
}

class Registry {
public:
    Registry() { apply(Config {}); }

    // Loggers already handed out keep the old sinks through their shared_ptr. With no outputs, new
    // loggers have no sinks and their records go nowhere.
    void apply(Config config)
    {
        std::lock_guard lock(m_mutex);
        m_sinks.clear();
        for (auto output : config.outputs) {
            spdlog::sink_ptr sink;
            if (output == Output::Stdout)
                sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
            else
                sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            sink->set_formatter(make_formatter());
            m_sinks.push_back(std::move(sink));
        }
        m_config = std::move(config);
        m_loggers.clear();
    }

    Level level_for(std::string_view target)
    {
        std::lock_guard lock(m_mutex);
        return level_for_locked(target);
    }

    // A logger's level is fixed when it is created here, which is why apply must empty the cache.
    std::shared_ptr<spdlog::logger> logger(std::string_view target)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_loggers.find(std::string(target));
        if (it != m_loggers.end())
            return it->second;
        auto logger = std::make_shared<spdlog::logger>(std::string(target), m_sinks.begin(), m_sinks.end());
        logger->set_level(to_spdlog(level_for_locked(target)));
        // Every record reaches the terminal at once; a crash must not swallow the last lines.
        logger->flush_on(spdlog::level::trace);
        m_loggers.emplace(std::string(target), logger);
        return logger;
    }

private:
    // The longest covering rule wins. With "net"=Debug and "net::http"=Trace, "net::http::pool"
    // gets Trace. Of two rules of equal length the earlier one wins, and with no match
    // config.level applies.
    Level level_for_locked(std::string_view target) const
    {
        const TargetLevel* best = nullptr;
        for (auto const& rule : m_config.targets) {
            if (covers(rule.target, target) && (!best || rule.target.size() > best->target.size()))
                best = &rule;
        }
        return best ? best->level : m_config.level;
    }

    std::mutex m_mutex;
    Config m_config;
    std::vector<spdlog::sink_ptr> m_sinks;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> m_loggers;
};

// Built on first use with a default Config, so writing works before configure is called.
Registry& registry()
{
    static Registry instance;
    return instance;
}

}

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void configure(Config config) { registry().apply(std::move(config)); }

// Compares the enumerators' integer values: a record passes when its level's value is not above
// the target's threshold. It creates no logger.
bool enabled(std::string_view target, Level level)
{
    return static_cast<int>(level) <= static_cast<int>(registry().level_for(target));
}

void write(std::string_view target, Level level, std::string_view message)
{
    // The "{}" format keeps braces in the message from being read as placeholders.
    registry().logger(target)->log(to_spdlog(level), "{}", message);
}

std::string format_record(std::chrono::system_clock::time_point when, std::string_view target, Level level, std::string_view message)
{
    // Fills a log_msg by hand, with the target as logger name and the given time, and formats it
    // with an empty line ending.
    spdlog::details::log_msg msg(spdlog::source_loc {}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
        spdlog::string_view_t(message.data(), message.size()));
    msg.time = when;
    spdlog::memory_buf_t buffer;
    make_formatter("")->format(msg, buffer);
    return std::string(buffer.data(), buffer.size());
}

}
