/*
 * Tests for the logging module: the exact record line, per-target level filtering, and writing one
 * line to standard output. configure changes process-wide state, so tests that change it restore
 * the defaults with configure({}).
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shell/log.hpp"

namespace slog = shell::log;

TEST(Log, RecordFormIsUtcWithTargetAndUpperCaseLevel)
{
    using namespace std::chrono;
    // The 999 ms must not round the seconds up; the record shows 09:15:00.
    auto when = sys_days { year { 2026 } / 5 / 3 } + hours { 9 } + minutes { 15 } + milliseconds { 999 };
    EXPECT_EQ(slog::format_record(when, "velmora_lib", slog::Level::Warn, "sin batería"),
        "[2026-05-03][09:15:00][velmora_lib][WARN] sin batería");
    const std::pair<slog::Level, const char*> levels[] = { { slog::Level::Error, "ERROR" }, { slog::Level::Warn, "WARN" },
        { slog::Level::Info, "INFO" }, { slog::Level::Debug, "DEBUG" }, { slog::Level::Trace, "TRACE" } };
    for (auto [level, name] : levels)
        EXPECT_EQ(slog::format_record(when, "t", level, "m"), fmt::format("[2026-05-03][09:15:00][t][{}] m", name));
}

// A target takes a configured level when it equals the name or starts with the name plus "::". So
// webkit::network uses webkit's Warn, while webkitish falls back to the Info default.
TEST(Log, LevelsPerTarget)
{
    slog::configure({ .outputs = { slog::Output::Stdout },
        .level = slog::Level::Info,
        .targets = { { "gtk", slog::Level::Warn }, { "webkit", slog::Level::Warn } } });
    struct Case {
        const char* target;
        slog::Level level;
        bool enabled;
    };
    const Case cases[] = {
        { "velmora_lib", slog::Level::Warn, true },
        { "velmora_lib::monitor", slog::Level::Info, true },
        { "velmora_lib", slog::Level::Debug, false },
        { "gtk", slog::Level::Info, false },
        { "gtk", slog::Level::Warn, true },
        { "webkit::network", slog::Level::Info, false },
        { "webkit::network", slog::Level::Error, true },
        { "webkitish", slog::Level::Info, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(slog::enabled(c.target, c.level), c.enabled) << c.target << " " << slog::level_name(c.level);
    slog::configure({});
}

TEST(Log, WritesOneLineToStandardOutput)
{
    // The default setup prints Warn but not Debug, so exactly one line appears.
    slog::configure({});
    ::testing::internal::CaptureStdout();
    slog::warn("velmora_lib", "carpeta {}", "temporal");
    slog::debug("velmora_lib", "no aparece");
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(out.ends_with("][velmora_lib][WARN] carpeta temporal\n")) << out;
}
