// The program driven through the headless shell: commands by name with JSON
// arguments, the answers, the events and the files they leave.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "backends/backend.hpp"
#include "battery.hpp"
#include "config.hpp"
#include "health.hpp"
#include "history.hpp"
#include "platform/file.hpp"
#include "platform/testing/file_seams.hpp"
#include "platform/regex.hpp"
#include "power.hpp"
#include "state.hpp"
#include "support/file_writes.hpp"
#include "support/program.hpp"
#include "tray.hpp"

using velmora::testing::ProgramHome;

namespace {

// Parses the compact settings text back into JSON, the form save_settings takes as its settings
// argument.
nlohmann::json settings_json(const velmora::AppSettings& settings) { return nlohmann::json::parse(velmora::write_settings_compact(settings)); }

}

TEST(ProgramCommands, NamesMatchExactly)
{
    ProgramHome home;
    auto app = home.start();
    // Each name differs from a real command by case, an edge space or a missing underscore, or is
    // simply not registered. Each gets an answer with ok false and the unknown-command text, and
    // none asks the program to exit.
    for (auto const* name : { "Battery_info", "battery_info ", " battery_info", "batteryinfo", "quit" }) {
        auto answer = app->invoke(name);
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok) << name;
        EXPECT_EQ(answer->value, shell::unknown_command_text(name));
    }
    EXPECT_TRUE(app->exit_requests().empty());
}

TEST(ProgramCommands, BatteryAndHealthAnswerTheirRecords)
{
    ProgramHome home;
    auto app = home.start();
    // The default tree is discharging, so powerWatts is below zero. The health record answers null
    // for its manufacture date.
    auto info = app->invoke("battery_info");
    ASSERT_TRUE(info && info->ok) << (info ? info->value.dump() : "no answer");
    EXPECT_EQ(info->value["state"], "discharging");
    EXPECT_LT(info->value["powerWatts"].get<double>(), 0);
    auto health = app->invoke("battery_health");
    ASSERT_TRUE(health && health->ok);
    EXPECT_TRUE(health->value.contains("healthPercent"));
    EXPECT_TRUE(health->value["manufactureDate"].is_null());
}

// The page receives the writers' own text: keys in declaration order, numbers as
// they were written, not a value rebuilt on the way.
TEST(ProgramCommands, AnswersAndTheReadingEventAreTheWritersTextUnchanged)
{
    ProgramHome home;
    // powercfg answers with the Spanish fixture listing, so power_plans has real plans to write.
    home.fakes().answer("powercfg", velmora::testing::reply(*platform::read_file(std::string(VELMORA_FIXTURES_DIR) + "/powercfg/list-es.txt")));
    auto now = velmora::now_millis();
    // The long power value and 30.05 must reach the page exactly as written, which a reformatting
    // on the way would change.
    const velmora::HistoryPoint seeded[] = {
        { now - 7'200'000, 30.05, velmora::ChargeState::Charging, 12.345678901234567 },
        { now - 3'600'000, 80.0, velmora::ChargeState::Discharging, -7.1 },
    };
    std::filesystem::create_directories(home.data_dir());
    // History and settings are written before the start so that the program loads them.
    std::ofstream(home.data_dir() / "history.json") << velmora::write_history_points(seeded);
    auto settings = velmora::default_settings();
    settings.charge_limit = 60;
    // A theme with quotes and a non-ASCII letter checks the escaping in the get_settings answer.
    settings.theme = "claro \"ñ\"";
    ASSERT_TRUE(velmora::save_settings_file(home.data_dir(), settings));

    // A second cycle would merge its reading into the newest history point and
    // move its time after the expected texts below were written.
    auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
    ASSERT_TRUE(app->pump_until([&] {
        auto events = app->events();
        return std::any_of(events.begin(), events.end(), [](auto const& e) { return e.event == "battery://update"; });
    }));
    auto state = app->handle().state<velmora::AppState>();
    // The reading is taken again from the same tree and written by the same writer, so it must
    // match the text the cycle sent.
    auto reading = velmora::write_battery_info(*velmora::read_battery_info());
    struct Case {
        const char* command;
        nlohmann::ordered_json args;
        std::string expected;
    };
    // Each expected text comes from the same writer the command uses, applied to the same state.
    // Any rebuilding of the JSON between writer and page, such as reordered keys or reformatted
    // numbers, breaks the equality.
    const Case cases[] = {
        { "battery_info", nlohmann::ordered_json::object(), reading },
        { "battery_health", nlohmann::ordered_json::object(), velmora::write_battery_health(*velmora::read_battery_health()) },
        { "vendor_info", nlohmann::ordered_json::object(),
            velmora::vendor_info_json(velmora::build_vendor_info(state->system_info.manufacturer, state->system_info.model, state->backend)) },
        { "get_settings", nlohmann::ordered_json::object(), velmora::write_settings_compact(settings) },
        { "history", { { "rangeHours", 24 } }, velmora::write_history_points(state->history_store->points_since(0)) },
        { "power_plans", nlohmann::ordered_json::object(), velmora::write_power_plans(*velmora::list_power_plans()) },
    };
    for (auto const& c : cases) {
        auto answer = app->invoke(c.command, c.args);
        ASSERT_TRUE(answer && answer->ok) << c.command << (answer ? answer->text : "");
        EXPECT_EQ(answer->text, c.expected) << c.command;
    }
    // The writer puts percent first, and history keeps 30.05 exactly as written.
    EXPECT_TRUE(reading.starts_with("{\"percent\":")) << reading;
    EXPECT_NE(app->invoke("history", { { "rangeHours", 24 } })->text.find("\"percent\":30.05,"), std::string::npos);

    for (auto const& e : app->events()) {
        if (e.event == "battery://update") {
            EXPECT_EQ(e.text, reading);
        }
    }
}

TEST(ProgramCommands, NoBatteryIsTheReadersErrorWhileHistoryStillAnswers)
{
    // The desktop tree has no battery. battery_info fails with the reader's own message, while
    // history still answers an empty array.
    ProgramHome home("desktop");
    auto app = home.start();
    auto info = app->invoke("battery_info");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->ok);
    EXPECT_EQ(info->value, "No se detectó batería");
    auto history = app->invoke("history", { { "rangeHours", 24 } });
    ASSERT_TRUE(history && history->ok);
    EXPECT_EQ(history->value, nlohmann::json::array());
}

TEST(ProgramCommands, ArgumentsAreDecodedStrictlyBeforeAnythingRuns)
{
    ProgramHome home;
    auto app = home.start();
    struct Case {
        const char* command;
        nlohmann::json args;
    };
    // Each argument is out of range, of the wrong JSON type, or missing. For example, 256 and -1
    // are refused as limits, 80.0 is refused even though it is whole, 4294967296 is one past
    // 4294967295, the path is null, and the settings lack fields. Each refusal names its command.
    const Case cases[] = {
        { "set_charge_limit", { { "limit", 256 } } },
        { "set_charge_limit", { { "limit", -1 } } },
        { "set_charge_limit", { { "limit", 80.5 } } },
        { "set_charge_limit", { { "limit", 80.0 } } },
        { "set_charge_limit", { { "limit", "80" } } },
        { "set_charge_limit", nlohmann::json::object() },
        { "history", { { "rangeHours", 24.0 } } },
        { "history", { { "rangeHours", 4294967296 } } },
        { "history", { { "rangeHours", -1 } } },
        { "history", { { "rangeHours", "24" } } },
        { "set_active_power_plan", { { "guid", 5 } } },
        { "set_active_power_plan", nlohmann::json::object() },
        { "open_report_html", { { "path", nullptr } } },
        { "save_settings", { { "settings", { { "startWithWindows", true } } } } },
        { "save_settings", nlohmann::json::object() },
    };
    for (auto const& c : cases) {
        auto answer = app->invoke(c.command, c.args);
        ASSERT_TRUE(answer) << c.command << " " << c.args.dump();
        EXPECT_FALSE(answer->ok) << c.command << " " << c.args.dump();
        auto text = answer->value.get<std::string>();
        EXPECT_NE(text.find(c.command), std::string::npos) << text;
    }
    // The refusal comes before any work: no script ran, no plan was set, and neither the settings
    // file nor the autostart entry exists.
    EXPECT_TRUE(home.fakes().calls("powershell").empty());
    EXPECT_TRUE(home.fakes().calls("powercfg").empty());
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
    EXPECT_FALSE(std::filesystem::exists(home.autostart_entry()));
}

TEST(ProgramCommands, SaveSettingsNamesTheFirstBadFieldInDocumentOrder)
{
    ProgramHome home;
    auto app = home.start();
    auto settings = nlohmann::ordered_json::parse(velmora::write_settings_compact(velmora::default_settings()));
    settings["theme"] = 5;          // 8th field, first in this document
    settings["chargeLimit"] = "80"; // alphabetically first
    // Inserting theme first puts it ahead of chargeLimit. The loop then assigns theme again in
    // place, which keeps its first position in an ordered_json.
    auto reordered = nlohmann::ordered_json::object();
    reordered["theme"] = settings["theme"];
    for (auto const& [key, value] : settings.items())
        reordered[key] = value;
    auto answer = app->invoke("save_settings", { { "settings", reordered } });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    // The message is about theme's integer 5 and not the alphabetically earlier chargeLimit, so
    // fields are checked in document order.
    EXPECT_EQ(answer->value, shell::invalid_args_text("save_settings", "settings", "invalid type: integer `5`, expected a string"));
}

TEST(ProgramCommands, SaveSettingsWritesTheFileAndTogglesStartAtLogin)
{
    ProgramHome home;
    auto app = home.start();
    auto settings = velmora::default_settings();
    settings.start_with_windows = true;
    settings.theme = "claro";
    // Saving answers null and writes the indented form to settings.json. With startWithWindows
    // true it also creates an autostart entry whose command includes --minimized.
    auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
    ASSERT_TRUE(saved && saved->ok) << saved->value.dump();
    EXPECT_TRUE(saved->value.is_null());
    EXPECT_EQ(*platform::read_file(home.data_dir() / "settings.json"), velmora::write_settings_indented(settings));
    ASSERT_TRUE(std::filesystem::exists(home.autostart_entry()));
    EXPECT_NE(platform::read_file(home.autostart_entry())->find("--minimized"), std::string::npos);

    auto back = app->invoke("get_settings");
    ASSERT_TRUE(back && back->ok);
    EXPECT_EQ(back->value, settings_json(settings));

    settings.start_with_windows = false;
    // The array form decodes like the object form.
    auto ordered = nlohmann::ordered_json::parse(velmora::write_settings_compact(settings));
    // parse(value.dump()) turns each ordered value into a plain json value. The array lists the
    // values in the writer's field order, with no keys.
    auto as_array = nlohmann::json::array();
    for (auto const& [key, value] : ordered.items())
        as_array.push_back(nlohmann::json::parse(value.dump()));
    saved = app->invoke("save_settings", { { "settings", as_array } });
    ASSERT_TRUE(saved && saved->ok) << saved->value.dump();
    // Saving with startWithWindows false removes the autostart entry again.
    EXPECT_FALSE(std::filesystem::exists(home.autostart_entry()));
}

TEST(ProgramCommands, SaveSettingsWriteFailureIsIoButTheRecordStays)
{
    ProgramHome home;
    auto app = home.start();
    // A file in place of the data folder makes the write fail, and the answer is an IO error.
    // get_settings still shows the new threshold, so the record in memory is updated although the
    // file is not.
    std::filesystem::remove_all(home.data_dir());
    std::ofstream(home.data_dir()) << "a file where the folder was";
    auto settings = velmora::default_settings();
    settings.low_battery_threshold = 33;
    auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->ok);
    EXPECT_TRUE(saved->value.get<std::string>().starts_with("IO: ")) << saved->value.dump();
    EXPECT_EQ(app->invoke("get_settings")->value["lowBatteryThreshold"], 33);
}

// What stands at the name a settings save is about to make its temporary at
// neither receives the settings nor stops the save: it is someone else's, left
// where it stands, and the save goes on at the next name.
TEST(ProgramCommands, SaveSettingsPastWhateverStandsAtATemporaryName)
{
    struct Case {
        const char* what;
        void (*place)(const std::filesystem::path& temporary, const std::filesystem::path& outside_file);
    };
    const Case cases[] = {
        { "a hard link to a file outside the folder",
            [](auto const& temporary, auto const& outside_file) { std::filesystem::create_hard_link(outside_file, temporary); } },
        { "a symbolic link to a file outside the folder",
            [](auto const& temporary, auto const& outside_file) { std::filesystem::create_symlink(outside_file, temporary); } },
        { "a directory that holds a file",
            [](auto const& temporary, auto const&) {
                std::filesystem::create_directory(temporary);
                std::ofstream(temporary / "inside") << "kept";
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramHome home;
        auto old_settings = velmora::default_settings();
        ASSERT_TRUE(velmora::save_settings_file(home.data_dir(), old_settings));
        auto outside_file = home.tmp() / "outside.txt";
        std::ofstream(outside_file) << "outside content\n";
        // Installed before the start, since the program's threads may save meanwhile.
        std::mutex guard;
        std::filesystem::path planted;
        // The hook sees each temporary name a save tries. The first one for settings.json gets the
        // planted object, once, under a lock, since the program's threads may save at the same
        // moment.
        platform::testing::ScopedTemporaryNameHook plant([&](auto const& candidate) {
            std::lock_guard lock(guard);
            if (planted.empty() && candidate.filename().string().starts_with(".settings.json.tmp")) {
                planted = candidate;
                c.place(candidate, outside_file);
            }
        });
        auto app = home.start();

        auto settings = old_settings;
        settings.low_battery_threshold = 33;
        // Twice: the second save finds the first one's neighbour still there.
        for (int i = 0; i < 2; ++i) {
            // Each save must succeed despite the planted object, and the second one meets it still
            // in place.
            auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
            ASSERT_TRUE(saved);
            EXPECT_TRUE(saved->ok) << saved->value.dump();
        }
        ASSERT_FALSE(planted.empty());
        // symlink_status checks the planted entry itself, not what a link points at.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted))) << "what stood there stays";
        // The outside file is unchanged, and settings.json has a single link. The save neither
        // wrote through the planted link nor renamed the hard link into place.
        EXPECT_EQ(*platform::read_file(outside_file), "outside content\n");
        EXPECT_EQ(std::filesystem::hard_link_count(home.data_dir() / "settings.json"), 1u);
        EXPECT_EQ(*platform::read_file(home.data_dir() / "settings.json"), velmora::write_settings_indented(settings));
    }
}

TEST(ProgramCommands, SetChargeLimitStoresWritesAndEmitsBeforeAnswering)
{
    ProgramHome home; // a Lenovo machine: the stand-in powershell answers every script with success
    auto app = home.start();
    // Start-up events are cleared so that only the events from this command are checked.
    app->clear_events();
    auto answer = app->invoke("set_charge_limit", { { "limit", 80 } });
    ASSERT_TRUE(answer && answer->ok) << answer->value.dump();
    EXPECT_TRUE(answer->value.is_null());
    auto events = app->events();
    auto vendor = std::find_if(events.begin(), events.end(), [](auto const& e) { return e.event == "vendor://update"; });
    ASSERT_NE(vendor, events.end());
    EXPECT_TRUE(vendor->payload.is_null());
    EXPECT_EQ(velmora::load_settings(home.data_dir()).charge_limit, 80);
    EXPECT_EQ(app->invoke("get_settings")->value["chargeLimit"], 80);
    EXPECT_FALSE(home.fakes().calls("powershell").empty());
}

TEST(ProgramCommands, SetChargeLimitRefusedChangesNothing)
{
    struct Case {
        const char* tree;
        int limit;
        const char* error;
    };
    // One tree is refused for a value outside the allowed set, the other for a manufacturer with
    // no charge-limit support. Either way nothing is saved, no vendor event is sent, and
    // chargeLimit stays null.
    const Case cases[] = {
        { "laptop-discharging", 30, "Valor de límite no soportado (30). Permitidos: [60, 80, 100]" },
        { "full-on-mains", 80, "Fabricante no soportado para esta operación" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tree);
        ProgramHome home(c.tree);
        auto app = home.start();
        app->clear_events();
        auto answer = app->invoke("set_charge_limit", { { "limit", c.limit } });
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, c.error);
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
        for (auto const& e : app->events())
            EXPECT_NE(e.event, "vendor://update");
        EXPECT_TRUE(app->invoke("get_settings")->value["chargeLimit"].is_null());
    }
}

TEST(ProgramCommands, VendorInfoAndGenericLimit)
{
    // On the full-on-mains tree the vendor is generic, charge limits are unsupported, and
    // get_charge_limit answers null.
    ProgramHome home("full-on-mains");
    auto app = home.start();
    auto vendor = app->invoke("vendor_info");
    ASSERT_TRUE(vendor && vendor->ok);
    EXPECT_EQ(vendor->value["vendor"], "generic");
    EXPECT_EQ(vendor->value["manufacturer"], "Dell Inc.");
    EXPECT_EQ(vendor->value["chargeLimitSupported"], false);
    auto limit = app->invoke("get_charge_limit");
    ASSERT_TRUE(limit && limit->ok);
    EXPECT_TRUE(limit->value.is_null());
}

TEST(ProgramCommands, PowerPlanGuidIsCheckedBeforePowercfg)
{
    ProgramHome home;
    auto app = home.start();
    // A name in place of a GUID fails with the parse error, and powercfg never runs.
    auto answer = app->invoke("set_active_power_plan", { { "guid", "Equilibrado" } });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "Parse: GUID inválido");
    EXPECT_TRUE(home.fakes().calls("powercfg").empty());
}

TEST(ProgramCommands, IsElevatedFollowsTheEffectiveUser)
{
    ProgramHome home;
    auto app = home.start();
    auto answer = app->invoke("is_elevated");
    ASSERT_TRUE(answer && answer->ok);
    // The answer is whether the effective user id is 0.
    EXPECT_EQ(answer->value, ::geteuid() == 0);
}

TEST(ProgramCommands, WindowCommandsAndStartHidden)
{
    ProgramHome home;
    auto app = home.start();
    EXPECT_TRUE(app->window_visible());
    EXPECT_TRUE(app->invoke("hide_window")->value.is_null());
    EXPECT_FALSE(app->window_visible());
    EXPECT_TRUE(app->invoke("show_window")->value.is_null());
    EXPECT_TRUE(app->window_visible());
    auto calls = app->window_calls();
    // show_window ends with show, unminimize and set_focus, in that order.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), (std::vector<std::string> { "show", "unminimize", "set_focus" }));

    auto settings = velmora::default_settings();
    settings.start_minimized = true;
    ASSERT_TRUE(velmora::save_settings_file(home.data_dir(), settings));
    // A second start that reads start_minimized true begins with the window hidden.
    auto hidden = home.start();
    EXPECT_FALSE(hidden->window_visible());
}

TEST(ProgramCommands, StartHiddenRule)
{
    auto defaults = velmora::default_settings();
    auto minimized = defaults;
    minimized.start_minimized = true;
    struct Case {
        std::vector<std::string> args;
        const velmora::AppSettings* settings;
        bool hidden;
    };
    // Only an argument exactly equal to --minimized counts, anywhere after the program name. A
    // case change, a suffix, a single dash or a trailing invalid byte does not count.
    // start_minimized in the settings hides the window whatever the arguments.
    const Case cases[] = {
        { { "velmora", "--minimized" }, &defaults, true },
        { { "velmora", "--other", "--minimized" }, &defaults, true },
        { { "velmora", "--Minimized" }, &defaults, false },
        { { "velmora", "--minimized=1" }, &defaults, false },
        { { "velmora", "-minimized" }, &defaults, false },
        { { "velmora", "--minimized\xff" }, &defaults, false },
        { { "velmora" }, &minimized, true },
        { { "velmora", "--minimized" }, &minimized, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(velmora::should_start_hidden(c.args, *c.settings), c.hidden) << c.args.back();
}

TEST(ProgramExit, QuitSavesTheHistoryTwiceAndExitsWithZero)
{
    ProgramHome home;
    auto app = home.start();
    // Waits for at least one history point so that the saves have something to write.
    ASSERT_TRUE(app->pump_until([&] { return app->handle().state<velmora::AppState>()->history_store->size() > 0; }));
    velmora::testing::FileWrites writes(home.data_dir());
    auto answer = app->invoke("quit_app");
    ASSERT_TRUE(answer && answer->ok);
    ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }));
    EXPECT_EQ(*app->exit_code(), 0);
    EXPECT_EQ(writes.count("history.json"), 2) << "quit_app saves, and the exit request saves once more ";
    EXPECT_FALSE(velmora::load_history(home.data_dir()).empty());
}

TEST(ProgramExit, ALostDisplaySavesTheHistoryOnTheThreadThatFoundIt)
{
    ProgramHome home;
    auto app = home.start();
    // The store is taken before the loss so that it can still be read afterwards.
    auto store = app->handle().state<velmora::AppState>()->history_store;
    ASSERT_TRUE(app->pump_until([&] { return store->size() > 0; }));
    ASSERT_FALSE(std::filesystem::exists(home.data_dir() / "history.json"));
    auto before = store->points_since(INT64_MIN);
    // Nothing is pumped meanwhile: the loop is stopped where the loss was found.
    std::thread([&] { app->lose_display(); }).join();
    // A reading taken meanwhile merges into the newest point: the same points, one
    // perhaps newer.
    auto percents = [](std::vector<velmora::HistoryPoint> const& points) {
        std::vector<double> out;
        for (auto const& point : points)
            out.push_back(point.percent);
        return out;
    };
    // Percents are compared, not times, so a newest point whose time moved still matches. The
    // saved history holds the points from before the loss, and no exit was requested.
    EXPECT_EQ(percents(velmora::load_history(home.data_dir())), percents(before));
    EXPECT_TRUE(app->exit_requests().empty());
}

TEST(ProgramExit, CloseHidesWhileMinimizeToTrayElseEndsAfterOneSave)
{
    {
        ProgramHome home;
        auto app = home.start();
        // With default settings a close hides the window; the program keeps running and writes no
        // history.
        EXPECT_FALSE(app->request_close());
        EXPECT_FALSE(app->window_visible());
        EXPECT_FALSE(app->exit_code());
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "history.json"));
    }
    {
        ProgramHome home;
        auto settings = velmora::default_settings();
        settings.minimize_to_tray = false;
        ASSERT_TRUE(velmora::save_settings_file(home.data_dir(), settings));
        auto app = home.start();
        velmora::testing::FileWrites writes(home.data_dir());
        // With minimize_to_tray false the close ends the program with 0 after exactly one history
        // write.
        EXPECT_TRUE(app->request_close());
        ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }));
        EXPECT_EQ(*app->exit_code(), 0);
        EXPECT_EQ(writes.count("history.json"), 1);
    }
}

TEST(ProgramExit, BeforeTheStateExistsCloseHidesAndQuitSavesNothing)
{
    ProgramHome home;
    auto builder = home.builder();
    // A setup that does nothing leaves no AppState. Commands that need it fail, a close hides the
    // window, and quit_app exits with 0 without writing history.
    builder.setup([](const shell::AppHandle&) -> std::expected<void, shell::Error> { return {}; });
    shell::testing::Harness app(std::move(builder), shell::testing::Harness::test_context(velmora::testing::IDENTIFIER));
    // The harness is built directly, so the run-event callback is attached by hand.
    app.set_run_event_callback(velmora::handle_run_event);
    auto limit = app.invoke("get_settings");
    ASSERT_TRUE(limit);
    EXPECT_FALSE(limit->ok);
    EXPECT_FALSE(app.request_close());
    EXPECT_FALSE(app.window_visible());
    ASSERT_TRUE(app.invoke("quit_app")->ok);
    ASSERT_TRUE(app.pump_until([&] { return app.exit_code().has_value(); }));
    EXPECT_EQ(*app.exit_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "history.json"));
}

namespace {

// The hides the program asks for of the main window.
enum class Hide { CloseRequest, CloseBeforeTheState, Command, StartHidden };

const char* hide_name(Hide hide)
{
    switch (hide) {
    case Hide::CloseRequest: return "close request";
    case Hide::CloseBeforeTheState: return "close request before the state";
    case Hide::Command: return "hide_window";
    case Hide::StartHidden: return "start hidden";
    }
    return "?";
}

// A window started hidden waits this long for a tray, unless a test names another wait.
constexpr std::chrono::milliseconds SHORT_TRAY_WAIT { 20 };

// Prepares a program for the given hide. StartHidden saves start_minimized before the start so the
// start reads it. CloseBeforeTheState builds a harness whose setup does nothing, so no state
// exists. The other hides get a normal start with the given tray wait.
std::unique_ptr<shell::testing::Harness> start_for(Hide hide, ProgramHome& home, bool tray_host,
    std::chrono::milliseconds tray_wait = SHORT_TRAY_WAIT)
{
    shell::testing::HarnessOptions shell { .tray_host = tray_host };
    if (hide == Hide::StartHidden) {
        auto settings = velmora::default_settings();
        settings.start_minimized = true;
        EXPECT_TRUE(velmora::save_settings_file(home.data_dir(), settings));
    }
    if (hide != Hide::CloseBeforeTheState)
        return home.start({ .tray_wait = tray_wait }, shell);
    auto builder = home.builder();
    builder.setup([](const shell::AppHandle&) -> std::expected<void, shell::Error> { return {}; });
    return std::make_unique<shell::testing::Harness>(
        std::move(builder), shell::testing::Harness::test_context(velmora::testing::IDENTIFIER), shell);
}

void ask_hide(Hide hide, shell::testing::Harness& app)
{
    // A close request, the hide_window command, or, for a start-hidden window with no tray icon,
    // pumping until the tray wait ends and the window is minimized.
    if (hide == Hide::CloseRequest || hide == Hide::CloseBeforeTheState) {
        EXPECT_FALSE(app.request_close()) << "the close goes ahead";
    } else if (hide == Hide::Command) {
        EXPECT_TRUE(app.invoke("hide_window")->ok);
    } else if (!app.handle().tray_shows_icon()) {
        // Started hidden with no tray: minimized once the wait for one is over.
        EXPECT_TRUE(app.pump_until([&] { return app.window_minimized(); }));
    }
}

}

// With no tray host a hidden window could not be reached again: it is minimized
// instead, and show_window brings it back either way.
TEST(ProgramWindow, EveryHideGoesToTheTrayOnlyWhileAHostShowsTheIcon)
{
    // Eight runs: each hide with and without a tray host. With a host the window is hidden and not
    // minimized. Without one it stays mapped but minimized. show_window brings it back in both
    // cases, and nothing exits.
    for (auto hide : { Hide::CloseRequest, Hide::CloseBeforeTheState, Hide::Command, Hide::StartHidden }) {
        for (bool tray_host : { false, true }) {
            SCOPED_TRACE(std::string(hide_name(hide)) + (tray_host ? ", a tray host" : ", no tray host"));
            ProgramHome home;
            auto app = start_for(hide, home, tray_host);
            ask_hide(hide, *app);
            if (tray_host) {
                EXPECT_FALSE(app->window_visible());
                EXPECT_FALSE(app->window_minimized());
            } else {
                EXPECT_TRUE(app->window_visible()) << "withdrawn with no tray to bring it back";
                EXPECT_TRUE(app->window_minimized());
            }
            EXPECT_FALSE(app->exit_code());

            EXPECT_TRUE(app->invoke("show_window")->ok);
            EXPECT_TRUE(app->window_visible());
            EXPECT_FALSE(app->window_minimized());
        }
    }
}

TEST(ProgramWindow, ACloseAfterTheTrayHostLeftMinimizes)
{
    ProgramHome home;
    auto app = home.start();
    EXPECT_FALSE(app->request_close());
    EXPECT_FALSE(app->window_visible());
    EXPECT_TRUE(app->invoke("show_window")->ok);

    // Once the tray host is gone, the same close minimizes instead of hiding. Once the host
    // returns, a close hides again.
    app->set_tray_host(false);
    EXPECT_FALSE(app->request_close());
    EXPECT_TRUE(app->window_visible());
    EXPECT_TRUE(app->window_minimized());

    // And one that comes back takes the window again.
    EXPECT_TRUE(app->invoke("show_window")->ok);
    app->set_tray_host(true);
    EXPECT_FALSE(app->request_close());
    EXPECT_FALSE(app->window_visible());
}

// A tray that goes while the window is hidden in it would leave the window in no
// window list: it is minimized at once, without taking the focus, and comes back
// as before. A tray that returns changes nothing until the next hide.
TEST(ProgramWindow, AWindowHiddenInTheTrayIsMinimizedWhenTheTrayGoes)
{
    for (auto hide : { Hide::CloseRequest, Hide::Command, Hide::StartHidden }) {
        SCOPED_TRACE(hide_name(hide));
        ProgramHome home;
        auto app = start_for(hide, home, true);
        ask_hide(hide, *app);
        ASSERT_FALSE(app->window_visible());
        // The calls made before the tray goes are counted so that only the calls its going causes
        // are compared.
        auto const before = app->window_calls().size();

        app->set_tray_host(false);
        EXPECT_TRUE(app->window_visible()) << "withdrawn with no tray to bring it back";
        EXPECT_TRUE(app->window_minimized());
        auto calls = app->window_calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), std::vector<std::string> { "minimize" })
            << "the window should not take the focus";

        // Minimized for want of a tray and still minimized: into the tray that came back.
        app->set_tray_host(true);
        EXPECT_FALSE(app->window_visible());
        EXPECT_TRUE(app->invoke("show_window")->ok);
        EXPECT_TRUE(app->window_visible());
        EXPECT_FALSE(app->window_minimized());

        // A shown window is left alone when the tray goes; a close then hides into one that came back.
        auto const shown = app->window_calls().size();
        app->set_tray_host(false);
        // No window call at all is made when the tray goes while the window is shown.
        EXPECT_EQ(app->window_calls().size(), shown);
        app->set_tray_host(true);
        EXPECT_FALSE(app->request_close());
        EXPECT_FALSE(app->window_visible());
    }
}

// At login the panel's tray comes up beside the program: a window started hidden
// waits unmapped for it, and is minimized only when none has come by the end.
TEST(ProgramWindow, AWindowStartedHiddenWaitsUnmappedForATray)
{
    {
        SCOPED_TRACE("a tray within the wait");
        ProgramHome home;
        // An hour's wait cannot run out during the test, so only the tray's arrival decides what
        // happens.
        auto app = start_for(Hide::StartHidden, home, false, std::chrono::hours(1));
        app->pump();
        EXPECT_FALSE(app->window_visible()) << "mapped while a tray may still come";
        app->set_tray_host(true);
        app->pump();
        EXPECT_FALSE(app->window_visible());
        // The window was hidden once and never mapped or minimized while it waited.
        EXPECT_EQ(app->window_calls(), std::vector<std::string> { "hide" });
        // A tray that goes later minimizes it, as any window hidden into a tray.
        app->set_tray_host(false);
        EXPECT_TRUE(app->window_minimized());
    }
    {
        SCOPED_TRACE("no tray by the end of the wait");
        ProgramHome home;
        auto app = start_for(Hide::StartHidden, home, false);
        ASSERT_TRUE(app->pump_until([&] { return app->window_minimized(); }));
        // With no tray by the end of the 20 ms wait, the window is minimized after its first hide.
        EXPECT_EQ(app->window_calls(), (std::vector<std::string> { "hide", "minimize" }));
        app->set_tray_host(true);
        EXPECT_FALSE(app->window_visible()) << "minimized for want of a tray: into the first one that comes";
    }
    {
        SCOPED_TRACE("a tray that comes and goes within the wait");
        ProgramHome home;
        auto app = start_for(Hide::StartHidden, home, false);
        // A tray that appears and disappears during the wait does not stop the minimize when the
        // wait ends.
        app->set_tray_host(true);
        app->set_tray_host(false);
        ASSERT_TRUE(app->pump_until([&] { return app->window_minimized(); }));
    }
}

// What the user brought back from the taskbar stays where the user put it.
TEST(ProgramWindow, AWindowTheUserRestoredStaysShownWhenATrayComes)
{
    for (auto hide : { Hide::CloseRequest, Hide::StartHidden }) {
        SCOPED_TRACE(hide_name(hide));
        ProgramHome home;
        auto app = start_for(hide, home, false);
        ask_hide(hide, *app);
        ASSERT_TRUE(app->window_minimized());
        // After the user restores the minimized window, a tray that arrives leaves it shown. The
        // last window call is still the earlier minimize, with no hide after it.
        app->user_restores();
        app->set_tray_host(true);
        EXPECT_TRUE(app->window_visible());
        EXPECT_FALSE(app->window_minimized());
        EXPECT_EQ(app->window_calls().back(), "minimize");
    }
}

// Tiling desktops minimize nothing: a close with no tray there would do nothing.
TEST(ProgramExit, ACloseWhereNothingMinimizesEndsTheProgramAfterASave)
{
    for (bool minimizes : { true, false }) {
        SCOPED_TRACE(minimizes ? "a desktop that minimizes" : "a desktop that minimizes nothing");
        ProgramHome home;
        // There is no tray host in either run, and desktop_minimizes decides whether a close can
        // minimize. Where it can, the program stays and saves nothing. Where it cannot, the close
        // ends the program with 0 after one history save.
        auto app = home.start({}, { .tray_host = false, .desktop_minimizes = minimizes });
        ASSERT_TRUE(app->pump_until([&] { return app->handle().state<velmora::AppState>()->history_store->size() > 0; }));
        velmora::testing::FileWrites writes(home.data_dir());
        EXPECT_FALSE(app->request_close());
        app->pump();
        if (minimizes) {
            EXPECT_FALSE(app->exit_code());
            EXPECT_EQ(writes.count("history.json"), 0);
            continue;
        }
        ASSERT_TRUE(app->pump_until([&] { return app->exit_code().has_value(); }));
        EXPECT_EQ(*app->exit_code(), 0);
        EXPECT_EQ(writes.count("history.json"), 1);
        EXPECT_FALSE(velmora::load_history(home.data_dir()).empty());
    }
}

TEST(ProgramDataFolder, FallsBackToTheTemporaryFolder)
{
    ProgramHome home;
    auto fallback = home.tmp() / "velmora";
    // A file named blocked makes any folder under it impossible to create.
    std::ofstream(home.tmp() / "blocked") << "a file in the way";

    ::testing::internal::CaptureStdout();
    // A usable path is returned as given. One under a file falls back to the created folder in the
    // temporary folder, and so does an app data folder that cannot be resolved. Each fallback logs
    // one warning line, two in all.
    EXPECT_EQ(velmora::resolve_data_dir(home.tmp() / "ok"), home.tmp() / "ok");
    EXPECT_EQ(velmora::resolve_data_dir(home.tmp() / "blocked" / "app"), fallback);
    EXPECT_TRUE(std::filesystem::is_directory(fallback));
    EXPECT_EQ(velmora::resolve_data_dir(std::unexpected(shell::Error { "no home" })), fallback);
    auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[velmora_lib][WARN] sin acceso a " + (home.tmp() / "blocked" / "app").string() + "; usando directorio temporal "
                  + fallback.string()),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[velmora_lib][WARN] no se pudo resolver app_data_dir; usando directorio temporal"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

    // A file where the fallback would be is not a folder of the user's: no data folder at all.
    std::filesystem::remove_all(fallback);
    std::ofstream(fallback) << "in the way too";
    ::testing::internal::CaptureStdout();
    // With a file at the fallback's place the fallback is refused, and the answer is an empty
    // path.
    EXPECT_EQ(velmora::resolve_data_dir(std::unexpected(shell::Error { "no home" })), std::filesystem::path());
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[velmora_lib][WARN] no se usa el directorio temporal " + fallback.string() + ": no es un directorio;"),
        std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

    // Neither folder can be made, even by root: a temporary folder whose name
    // leaves no room for "/velmora" under the system's path limit. The fallback
    // is still the answer, and nothing more is logged.
    const size_t length = PATH_MAX - 6;
    // The length is PATH_MAX - 6, so adding /velmora, eight characters, goes past PATH_MAX.
    // Segments of at most 200 d's are added until the path reaches that length, each sized from
    // the room that is left.
    auto deep = home.tmp();
    while (deep.native().size() < length)
        deep /= std::string(std::clamp<size_t>(length - deep.native().size() - 1, 1, 200), 'd');
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    home.set_env("TMPDIR", deep.string());
    ::testing::internal::CaptureStdout();
    // The fallback path is still returned although it cannot be made, and only one line is logged.
    EXPECT_EQ(velmora::resolve_data_dir(std::unexpected(shell::Error { "no home" })), deep / "velmora");
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(ProgramDataFolder, AFileInTheWayMovesSettingsAndHistoryToTheFallback)
{
    ProgramHome home;
    std::filesystem::create_directories(home.data_dir().parent_path());
    // A file where the data folder should be sends the saved settings to the fallback folder in
    // the temporary folder.
    std::ofstream(home.data_dir()) << "a file named like the folder";
    auto app = home.start();
    auto settings = velmora::default_settings();
    settings.theme = "x";
    ASSERT_TRUE(app->invoke("save_settings", { { "settings", settings_json(settings) } })->ok);
    EXPECT_TRUE(std::filesystem::exists(home.tmp() / "velmora" / "settings.json"));
}

TEST(ProgramSetup, ATrayThatCannotBeBuiltIsAWarningAndStartUpGoesOn)
{
    ProgramHome home; // no session bus, so no tray icon
    ::testing::internal::CaptureStdout();
    auto app = home.start();
    auto log = ::testing::internal::GetCapturedStdout();
    // The shell's own text for the failure, as setup got it.
    auto tray = velmora::build_tray(app->handle());
    ASSERT_FALSE(tray);
    ASSERT_FALSE(tray.error().message.empty());
    auto line = "][velmora_lib][WARN] no se pudo inicializar la bandeja: " + tray.error().message + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // No tray named main exists, yet get_settings answers and a battery update still arrives.
    EXPECT_FALSE(app->handle().trays().find("main"));
    // The steps after the tray still ran: the state answers and the monitor reads.
    auto answer = app->invoke("get_settings");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->value;
    EXPECT_TRUE(app->pump_until([&] {
        for (auto const& event : app->events())
            if (event.event == "battery://update")
                return true;
        return false;
    }));
}

TEST(ProgramSetup, FifosInTheBatteryTreeHoldUpNeitherStartUpNorTheReading)
{
    // Made before the home, which points the temporary folder into itself.
    velmora::testing::TempDir tree;
    // The laptop-discharging tree is copied, and two of its files are replaced by FIFOs that
    // nothing writes to. A plain blocking read of them would never return.
    std::filesystem::copy(std::string(VELMORA_FIXTURES_DIR) + "/sysfs/laptop-discharging", tree.path(),
        std::filesystem::copy_options::recursive);
    for (auto const* name : { "class/dmi/id/sys_vendor", "class/power_supply/BAT0/capacity" }) {
        std::filesystem::remove(tree.path() / name);
        ASSERT_EQ(::mkfifo((tree.path() / name).c_str(), 0600), 0) << name;
    }
    ProgramHome home;
    home.set_env("VELMORA_SYSFS_ROOT", tree.path().string());
    auto app = home.start();
    auto state = app->handle().state<velmora::AppState>();
    ASSERT_TRUE(state);
    // The vendor, now a FIFO, reads as empty, while the model still comes from its regular file.
    EXPECT_EQ(state->system_info.manufacturer, "");
    EXPECT_EQ(state->system_info.model, "20XW0026GE");
    // Without the percentage the charge comes from 28.5 of 50 Wh.
    std::optional<nlohmann::json> reading;
    EXPECT_TRUE(app->pump_until([&] {
        for (auto const& event : app->events())
            if (event.event == "battery://update")
                reading = event.payload;
        return reading.has_value();
    }));
    ASSERT_TRUE(reading);
    // 28.5 / 50 × 100 = 57.
    EXPECT_EQ((*reading)["percent"], 57);
}

TEST(ProgramDataFolder, ATemporaryFolderThatCannotBeUsedIsSlashTmp)
{
    ProgramHome home;
    std::ofstream(home.tmp() / "a-file") << "not a folder";
    struct Case {
        const char* name;
        std::string tmpdir;
        std::filesystem::path temp;
    };
    // TMPDIR is used only when it names an existing folder; a missing folder or a file gives /tmp.
    // A usable data folder is returned unchanged either way.
    const Case cases[] = {
        { "a folder", home.tmp().string(), home.tmp() },
        { "a missing folder", "/nonexistent", "/tmp" },
        { "a file", (home.tmp() / "a-file").string(), "/tmp" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        home.set_env("TMPDIR", c.tmpdir);
        EXPECT_EQ(velmora::system_temp_dir(), c.temp);
        EXPECT_EQ(velmora::resolve_data_dir(home.tmp() / "ok"), home.tmp() / "ok");
    }
}

TEST(ProgramDataFolder, StartsWhateverTmpdirNames)
{
    // Start-up and a settings save succeed whatever TMPDIR names, since the data folder itself can
    // be used.
    for (std::string tmpdir : { "/nonexistent", "file" }) {
        SCOPED_TRACE(tmpdir);
        ProgramHome home;
        if (tmpdir == "file") {
            tmpdir = (home.tmp() / "a-file").string();
            std::ofstream(tmpdir) << "not a folder";
        }
        home.set_env("TMPDIR", tmpdir);
        auto app = home.start();
        auto settings = velmora::default_settings();
        settings.theme = "x";
        auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
        ASSERT_TRUE(saved && saved->ok);
        EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "settings.json"));
    }
}

TEST(ProgramTray, ReportWithoutAnyFolderGoesToSlashTmpAndTheProgramGoesOn)
{
    ProgramHome home;
    // No application-data folder, and TMPDIR names a missing folder.
    home.set_env("XDG_DATA_HOME", std::nullopt);
    home.set_env("HOME", std::nullopt);
    home.set_env("TMPDIR", "/nonexistent");
    auto builder = home.builder();
    // The report item needs no shared state; without the start-up hook nothing is made in /tmp.
    builder.setup([](const shell::AppHandle&) -> std::expected<void, shell::Error> { return {}; });
    shell::testing::Harness app(std::move(builder), shell::testing::Harness::test_context(velmora::testing::IDENTIFIER));

    // The report item runs powercfg with the output path as its third argument. That path lies in
    // /tmp when neither a data folder nor TMPDIR can be used.
    velmora::on_menu_event(app.handle(), { "report" });
    ASSERT_TRUE(app.pump_until([&] { return !home.fakes().calls("powercfg").empty(); }));
    auto call = home.fakes().calls("powercfg").front();
    ASSERT_EQ(call.size(), 3u);
    EXPECT_EQ(std::filesystem::path(call[2]).parent_path(), "/tmp");
    // powercfg wrote nothing, so the report failed; silently, and the program still answers.
    auto answer = app.invoke("get_settings");
    // The program still answers a command after the failed report.
    ASSERT_TRUE(answer);
}

TEST(ProgramLog, ASearchStoppedAtTheRegexEnginesLimitIsWarnedOnce)
{
    ProgramHome home;
    auto app = home.start();
    // Matching (a+)+$ against thirty a's and a b backtracks through a huge number of paths. The
    // engine's step limit stops the search, which then reports no match.
    auto regex = platform::Regex::compile("(a+)+$");
    ASSERT_TRUE(regex);
    std::string endless = std::string(30, 'a') + "b";
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(regex->find(endless));
    EXPECT_FALSE(regex->find(endless));
    auto log = ::testing::internal::GetCapturedStdout();
    std::string_view warning = "[velmora_lib][WARN] una búsqueda con el patrón \"(a+)+$\" se detuvo en el límite de pasos del motor de "
                               "expresiones regulares y se tomó como sin coincidencia; no se avisará de las siguientes\n";
    // Counts each occurrence of the warning. Two stopped searches must log it only once.
    size_t found = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
        ++found;
    EXPECT_EQ(found, 1u) << log;
}
