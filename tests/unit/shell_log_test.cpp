// The log record form, the level rules per target, and GLib's records routed in.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "../../shell/gtk/glib_log.hpp"

namespace {

using shell::log::Level;

// Checks the shell's log from several sides: the exact text of one record, which target and level
// pairs pass the per-target floors, that a record reaches standard output as one line, and that
// GLib's records are renamed into the libraries' targets and filtered the same way. Building the
// log plugin with an Info floor sets the rules that the free function enabled() and the GLib
// routing then read, so the filtering tests build it first. A watcher installed with
// watch_glib_records gets every GLib record before routing and is removed again with nullptr. The
// last test reads GDK's messages for the loss of the display.
TEST(ShellLog, RecordForm)
{
    using namespace std::chrono;
    // 09:15:00 UTC on 3 May 2026, and the last second of that year.
    auto morning = sys_days(year(2026) / 5 / 3) + hours(9) + minutes(15);
    // With 999 ms added, this is the moment a rounding formatter would carry into the next year;
    // the expected line keeps 2026-12-31 23:59:59.
    auto late = sys_days(year(2026) / 12 / 31) + hours(23) + minutes(59) + seconds(59);
    // Each case gives format_record its four inputs and the whole line it must return: date, time,
    // target and level name each in brackets, then one space and the message as given.
    struct Case {
        system_clock::time_point when;
        char const* target;
        Level level;
        char const* message;
        char const* line;
    };
    Case const cases[] = {
        { morning, "velmora_lib", Level::Warn, "sin acceso a /x; usando directorio temporal /tmp/velmora",
            "[2026-05-03][09:15:00][velmora_lib][WARN] sin acceso a /x; usando directorio temporal /tmp/velmora" },
        // Fractions of a second are dropped, not rounded up.
        { morning + milliseconds(999), "velmora_lib", Level::Warn, "sin batería", "[2026-05-03][09:15:00][velmora_lib][WARN] sin batería" },
        { late + milliseconds(999), "velmora_lib::monitor", Level::Error, "monitor tick error: x",
            "[2026-12-31][23:59:59][velmora_lib::monitor][ERROR] monitor tick error: x" },
        { morning, "t", Level::Info, "m", "[2026-05-03][09:15:00][t][INFO] m" },
        { morning, "t", Level::Debug, "m", "[2026-05-03][09:15:00][t][DEBUG] m" },
        { morning, "t", Level::Trace, "m", "[2026-05-03][09:15:00][t][TRACE] m" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::log::format_record(c.when, c.target, c.level, c.message), c.line);
}

TEST(ShellLog, LibrariesPassOnlyFromWarnUp)
{
    auto plugin = shell::plugins::log({ { shell::log::Output::Stdout }, Level::Info, {} });
    struct Case {
        char const* target;
        Level level;
        bool shown;
    };
    // A floor covers a target and its sub-targets by whole segment: webkit::network at Info is
    // refused like webkit, while webkitish at Info passes because it is another name, not a child.
    Case const cases[] = {
        { "velmora_lib", Level::Info, true },
        { "velmora_lib", Level::Warn, true },
        { "velmora_lib", Level::Debug, false },
        { "velmora_lib::vendor::lenovo", Level::Info, true },
        { "velmora_lib::monitor", Level::Info, true },
        { "gtk", Level::Info, false },
        { "gtk", Level::Warn, true },
        { "webkit", Level::Info, false },
        { "webkit", Level::Error, true },
        { "webkit::network", Level::Info, false },
        { "webkit::network", Level::Error, true },
        { "webkitish", Level::Info, true },
        { "glib::GLib-GIO", Level::Info, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::string(shell::log::level_name(c.level)));
        EXPECT_EQ(shell::log::enabled(c.target, c.level), c.shown);
    }
}

TEST(ShellLog, WritesOneLineToStandardOutput)
{
    // The default configuration; the expectations below show it writes to standard output and
    // drops Debug for this target.
    shell::log::configure({});
    testing::internal::CaptureStdout();
    shell::log::warn("velmora_lib", "carpeta {}", "temporal");
    shell::log::debug("velmora_lib", "no aparece");
    auto out = testing::internal::GetCapturedStdout();
    // Exactly one line means the debug call printed nothing; the assertion stops the test before
    // the tail check could pass on a longer output.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // Only the tail is compared because the line begins with the current date and time.
    EXPECT_TRUE(out.ends_with("][velmora_lib][WARN] carpeta temporal\n")) << out;
}

TEST(ShellLog, GLibRecordsAreRoutedUnderTheLibrariesTargets)
{
    auto plugin = shell::plugins::log({ { shell::log::Output::Stdout }, Level::Info, {} });
    testing::internal::CaptureStdout();
    // MESSAGE and INFO records from Gtk and WebKit land under gtk and webkit below their Warn
    // floor and do not appear; their WARNING records appear as WARN.
    g_log("Gtk", G_LOG_LEVEL_MESSAGE, "mensaje de gtk");
    g_log("Gtk", G_LOG_LEVEL_WARNING, "aviso de gtk");
    g_log("WebKit", G_LOG_LEVEL_INFO, "informe de webkit");
    g_log("WebKit", G_LOG_LEVEL_WARNING, "aviso de webkit");
    // The program's own records share the capture, so GLib's and the shell's records are checked
    // in one output.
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

namespace {

// Holds its own copies of domain and message, so the records can be checked after the watcher call
// has returned.
struct SeenRecord {
    std::string domain;
    GLogLevelFlags level;
    std::string message;
};

// A function-local static gives remember_record somewhere to store without captures; it outlives
// each test, so the test that uses it clears it first.
std::vector<SeenRecord>& seen_records()
{
    static std::vector<SeenRecord> seen;
    return seen;
}

void remember_record(std::string_view domain, GLogLevelFlags level, std::string_view message)
{
    seen_records().push_back({ std::string(domain), level, std::string(message) });
}

}

// GDK's last words before it ends the process come at levels the log does not
// show: the watcher sees every record, shown or not, and what it sees is still
// routed as before.
TEST(ShellLog, TheGLibWatcherSeesEveryRecordBeforeItIsRouted)
{
    auto plugin = shell::plugins::log({ { shell::log::Output::Stdout }, Level::Info, {} });
    seen_records().clear();
    shell::gtk::watch_glib_records(remember_record);
    testing::internal::CaptureStdout();
    // The format arguments are already applied when the watcher sees the message, as the check on
    // its text shows.
    g_log("Gdk", G_LOG_LEVEL_MESSAGE, "Error reading events from display: %s", "Broken pipe");
    g_log("Gtk", G_LOG_LEVEL_WARNING, "aviso de gtk");
    auto out = testing::internal::GetCapturedStdout();
    // Removing the watcher keeps later GLib records out of the shared vector.
    shell::gtk::watch_glib_records(nullptr);

    // Two records seen though only one is printed: the watcher is called before the level floor is
    // applied.
    ASSERT_EQ(seen_records().size(), 2u);
    EXPECT_EQ(seen_records()[0].domain, "Gdk");
    // Tested with & because GLib levels are bit flags, and other bits may be set alongside.
    EXPECT_TRUE(seen_records()[0].level & G_LOG_LEVEL_MESSAGE);
    EXPECT_EQ(seen_records()[0].message, "Error reading events from display: Broken pipe");
    EXPECT_EQ(seen_records()[1].domain, "Gtk");
    EXPECT_EQ(out.find("Error reading events"), std::string::npos) << "below the libraries' floor\n" << out;
    EXPECT_NE(out.find("][gtk][WARN] aviso de gtk\n"), std::string::npos) << out;
}

// GDK's last words, as GTK 3.24 writes them before it calls _exit(1), each
// read as the loss of the display; other records of GDK's, and the same words
// under another domain, are not.
TEST(ShellLog, GdkLastWordsAreReadAsTheLossOfTheDisplay)
{
    struct Case {
        char const* domain;
        char const* message;
        bool lost;
    };
    Case const cases[] = {
        { "Gdk", "Error flushing display: Broken pipe", true },
        { "Gdk", "Error reading events from display: Connection reset by peer", true },
        { "Gdk", "Error 32 (Broken pipe) dispatching to Wayland display.", true },
        { "Gdk", "Lost connection to Wayland compositor.", true },
        { "Gdk", "The program 'velmora' received an X Window System error.\nThis probably reflects a bug in the program.", true },
        { "Gdk", "gdk_window_set_user_time: assertion 'GDK_IS_WINDOW (window)' failed", false },
        { "Gdk", "", false },
        { "Gtk", "Lost connection to Wayland compositor.", false },
        { "", "Error flushing display: Broken pipe", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + ": " + c.message);
        // The domain must be exactly Gdk: the Gtk and empty-domain cases carry messages that count
        // as lost-display words under Gdk, and still give false.
        EXPECT_EQ(shell::gtk::gdk_lost_its_display(c.domain, c.message), c.lost);
    }
}
