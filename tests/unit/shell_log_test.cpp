// The log record form, the level rules per target, and GLib's records routed in.

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/log.hpp"
#include "shell/plugins.hpp"

namespace {

using shell::log::Level;

TEST(ShellLog, RecordForm)
{
    // 09:15:00 UTC on 3 May 2026.
    auto when = std::chrono::sys_days(std::chrono::year(2026) / 5 / 3) + std::chrono::hours(9) + std::chrono::minutes(15);
    EXPECT_EQ(shell::log::format_record(when, "velmora_lib", Level::Warn, "sin acceso a /x; usando directorio temporal /tmp/velmora"),
        "[2026-05-03][09:15:00][velmora_lib][WARN] sin acceso a /x; usando directorio temporal /tmp/velmora");
    auto late = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + std::chrono::hours(23) + std::chrono::minutes(59)
        + std::chrono::seconds(59) + std::chrono::milliseconds(999);
    EXPECT_EQ(shell::log::format_record(late, "velmora_lib::monitor", Level::Error, "monitor tick error: x"),
        "[2026-12-31][23:59:59][velmora_lib::monitor][ERROR] monitor tick error: x");
}

TEST(ShellLog, LevelNames)
{
    EXPECT_EQ(shell::log::level_name(Level::Error), "ERROR");
    EXPECT_EQ(shell::log::level_name(Level::Warn), "WARN");
    EXPECT_EQ(shell::log::level_name(Level::Info), "INFO");
    EXPECT_EQ(shell::log::level_name(Level::Debug), "DEBUG");
    EXPECT_EQ(shell::log::level_name(Level::Trace), "TRACE");
}

TEST(ShellLog, LibrariesPassOnlyFromWarnUp)
{
    auto plugin = shell::plugins::log({ { shell::log::Output::Stdout }, Level::Info, {} });
    struct Case {
        char const* target;
        Level level;
        bool shown;
    };
    Case const cases[] = {
        { "velmora_lib", Level::Info, true },
        { "velmora_lib", Level::Warn, true },
        { "velmora_lib", Level::Debug, false },
        { "velmora_lib::vendor::lenovo", Level::Info, true },
        { "gtk", Level::Info, false },
        { "gtk", Level::Warn, true },
        { "webkit", Level::Info, false },
        { "webkit", Level::Error, true },
        { "webkit::network", Level::Info, false },
        { "webkitish", Level::Info, true },
        { "glib::GLib-GIO", Level::Info, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::string(shell::log::level_name(c.level)));
        EXPECT_EQ(shell::log::enabled(c.target, c.level), c.shown);
    }
}

TEST(ShellLog, GLibRecordsAreRoutedUnderTheLibrariesTargets)
{
    auto plugin = shell::plugins::log({ { shell::log::Output::Stdout }, Level::Info, {} });
    testing::internal::CaptureStdout();
    g_log("Gtk", G_LOG_LEVEL_MESSAGE, "mensaje de gtk");
    g_log("Gtk", G_LOG_LEVEL_WARNING, "aviso de gtk");
    g_log("WebKit", G_LOG_LEVEL_INFO, "informe de webkit");
    g_log("WebKit", G_LOG_LEVEL_WARNING, "aviso de webkit");
    shell::log::warn("velmora_lib", "aviso {}", 1);
    shell::log::debug("velmora_lib", "depuración");
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("mensaje de gtk"), std::string::npos);
    EXPECT_EQ(out.find("informe de webkit"), std::string::npos);
    EXPECT_EQ(out.find("depuración"), std::string::npos);
    EXPECT_NE(out.find("][gtk][WARN] aviso de gtk\n"), std::string::npos) << out;
    EXPECT_NE(out.find("][webkit][WARN] aviso de webkit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("][velmora_lib][WARN] aviso 1\n"), std::string::npos) << out;
}

}
