// The monitor's cycles on the headless shell with an in-memory WMI provider:
// history, events, notices, the power-plan switch, the one-time limit
// re-apply and the periodic save.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "backends/lenovo_scripts.hpp"
#include "backends/powershell.hpp"
#include "backends/select.hpp"
#include "monitor.hpp"
#include "platform/power_status.hpp"
#include "platform/testing/fixed_power_status.hpp"
#include "platform/testing/memory_wmi.hpp"
#include "state.hpp"
#include "support/program.hpp"

using platform::testing::MemoryWmi;
using velmora::testing::ProgramHome;
namespace wmi = platform::wmi;

namespace {

// Both namespace names appear in the canned answers, and ReadingsWmi::connect compares against
// CIMV2 to tell when a new battery reading begins.
constexpr const char* CIMV2 = "root\\cimv2";
constexpr const char* ROOT_WMI = "root\\wmi";

// A machine whose battery reads as the test says; the maker decides the back-end.
struct Machine {
    // This is the provider installed now. battery() and no_battery() replace it with a fresh one
    // instead of editing it, so a reading sees only the answers planted by the latest call.
    std::shared_ptr<MemoryWmi> provider = MemoryWmi::create();
    // This holds the provider that was installed before this Machine. The destructor puts it back,
    // and a ReadingsWmi installed later is taken back the same way.
    std::shared_ptr<wmi::Provider> previous;

    // The computer-system query is answered and root\wmi exists, but no battery query has an
    // answer until battery() or no_battery() is called.
    explicit Machine(const char* maker = "LENOVO")
    {
        provider->answer(CIMV2, "SELECT Manufacturer, Model, SystemFamily FROM Win32_ComputerSystem",
            { { { "Manufacturer", std::string(maker) }, { "Model", std::string("T14") }, { "SystemFamily", std::string("ThinkPad") } } });
        provider->add_namespace(ROOT_WMI);
        previous = wmi::set_provider(provider);
    }
    ~Machine() { wmi::set_provider(previous); }

    // The percent is cast to uint16_t, so a fractional value is truncated: 42.9 reads as 42. When
    // no temperature is given, the temperature query is answered with no rows.
    static std::shared_ptr<MemoryWmi> with_battery(double percent, uint16_t status, std::optional<uint32_t> tenths_kelvin = std::nullopt)
    {
        auto fresh = MemoryWmi::create();
        fresh->answer(CIMV2, "SELECT Manufacturer, Model, SystemFamily FROM Win32_ComputerSystem",
            { { { "Manufacturer", std::string("LENOVO") }, { "Model", std::string("T14") }, { "SystemFamily", std::string("ThinkPad") } } });
        fresh->answer(CIMV2, "SELECT * FROM Win32_Battery",
            { { { "EstimatedChargeRemaining", static_cast<uint16_t>(percent) }, { "BatteryStatus", status } } });
        fresh->answer(ROOT_WMI, "SELECT * FROM BatteryStatus", {});
        if (tenths_kelvin)
            fresh->answer(ROOT_WMI, "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature", { { { "CurrentTemperature", *tenths_kelvin } } });
        else
            fresh->answer(ROOT_WMI, "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature", {});
        return fresh;
    }
    // Only Win32_Battery is answered, with no rows. The failing cycles in these tests report "No
    // se detectó batería" from this.
    static std::shared_ptr<MemoryWmi> without_battery()
    {
        auto fresh = MemoryWmi::create();
        fresh->answer(CIMV2, "SELECT * FROM Win32_Battery", {});
        return fresh;
    }

    // Each call installs a new provider. `previous` is left untouched, so the destructor still
    // restores what was there before the Machine existed.
    void battery(double percent, uint16_t status, std::optional<uint32_t> tenths_kelvin = std::nullopt)
    {
        provider = with_battery(percent, status, tenths_kelvin);
        wmi::set_provider(provider);
    }
    void no_battery()
    {
        provider = without_battery();
        wmi::set_provider(provider);
    }
};

// Gives each battery reading to the next of `readings` (the last one answers
// every later reading) and notes when each reading started. The first reading
// can be made to take a while, as a slow cycle would.
class ReadingsWmi final : public wmi::Provider {
public:
    // connect indexes m_readings with size() - 1, so it assumes at least one reading is given.
    // first_takes defaults to zero, which means no delay.
    explicit ReadingsWmi(std::vector<std::shared_ptr<wmi::Provider>> readings, std::chrono::milliseconds first_takes = {})
        : m_readings(std::move(readings))
        , m_first_takes(first_takes)
    {
    }

    // Every root\cimv2 connect counts as the start of a new reading. Other namespaces reuse
    // m_current, so one reading's root\wmi queries reach the same machine as its root\cimv2 ones.
    // With two readings, the third start gives min(2, 1) = 1, and the last reading answers.
    std::expected<std::unique_ptr<wmi::Connection>, platform::WmiError> connect(std::string_view name_space) override
    {
        std::shared_ptr<wmi::Provider> machine;
        bool slow = false;
        {
            std::lock_guard lock(m_mutex);
            // A reading opens root\cimv2 first, then root\wmi for the rest.
            if (name_space == CIMV2) {
                m_starts.push_back(std::chrono::steady_clock::now());
                m_current = std::min(m_starts.size() - 1, m_readings.size() - 1);
                // Only the very first reading is slow. Its start time is already recorded, so the
                // sleep counts as part of that cycle.
                slow = m_starts.size() == 1;
            }
            machine = m_readings[m_current];
        }
        // The sleep happens outside the lock, so starts() can still be read while the first
        // reading is delayed.
        if (slow)
            std::this_thread::sleep_for(m_first_takes);
        return machine->connect(name_space);
    }

    // This returns a copy taken under the lock, because the monitor's thread appends to m_starts
    // while the test polls.
    std::vector<std::chrono::steady_clock::time_point> starts() const
    {
        std::lock_guard lock(m_mutex);
        return m_starts;
    }

private:
    std::vector<std::shared_ptr<wmi::Provider>> m_readings;
    std::chrono::milliseconds m_first_takes;
    mutable std::mutex m_mutex;
    // The value persists between connects, so the root\wmi connection that follows a root\cimv2
    // one goes to the same reading.
    std::size_t m_current { 0 };
    std::vector<std::chrono::steady_clock::time_point> m_starts;
};

// Runs one cycle on the runtime and waits for it.
velmora::Result<void> cycle(shell::testing::Harness& app, velmora::HistoryStore& history, velmora::MonitorState& monitor)
{
    // The promise is shared between this function and the spawned task. It is passed as a
    // coroutine parameter rather than captured, because parameters are copied into the coroutine
    // frame, while a lambda's captures die with the lambda object once the spawn call returns.
    auto done = std::make_shared<std::promise<velmora::Result<void>>>();
    auto future = done->get_future();
    auto handle = app.handle();
    handle.runtime().spawn([](shell::AppHandle h, velmora::HistoryStore* store, velmora::MonitorState* state,
                               std::shared_ptr<std::promise<velmora::Result<void>>> promise) -> shell::Task<void> {
        promise->set_value(co_await velmora::monitor_cycle(h, *store, *state));
        // This posts an empty task to the main thread, so pump_until wakes and checks the future
        // again.
        h.run_on_main_thread([] { }); // wakes the harness
    }(handle, &history, &monitor, done));
    // wait_for with zero seconds only polls the future, so each pump step never blocks on it.
    EXPECT_TRUE(app.pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return future.get();
}

// The script text of each powershell call (its last argument), in order.
std::vector<std::string> scripts_run(const velmora::testing::FakePrograms& fakes)
{
    // A powershell call with no arguments is recorded as "<no arguments>" instead of being
    // skipped, so the calls and the output stay in step.
    std::vector<std::string> out;
    for (auto const& call : fakes.calls("powershell"))
        out.push_back(call.empty() ? "<no arguments>" : call.back());
    return out;
}

// These values are passed to Machine::battery as the BatteryStatus column.
constexpr uint16_t DISCHARGING = 1, IDLE_CODE = 2, FULL = 3, CHARGING = 6;

}

// The members are destroyed in reverse order, so `app` stops before `machine` restores the earlier
// WMI provider. That is why a test may install its own provider straight into wmi::set_provider.
class MonitorCycles : public ::testing::Test {
protected:
    // The settings are written before the harness is built, because setup's load_settings reads
    // them from the data folder. A battery is planted first, so any reading during the start finds
    // one.
    void start(const velmora::AppSettings& settings)
    {
        ASSERT_TRUE(velmora::save_settings_file(home.data_dir(), settings));
        machine.battery(50, DISCHARGING);
        // The shared state as setup builds it, without setup's own monitor, so
        // the test drives every cycle itself.
        auto builder = home.builder();
        // The AppState is built with an empty history.json store. The cycles write to their own
        // cycles.json, so that file's existence shows only what the driven cycles saved.
        builder.setup([folder = home.data_dir()](const shell::AppHandle& handle) -> std::expected<void, shell::Error> {
            auto store = std::make_shared<velmora::HistoryStore>(folder / "history.json", std::vector<velmora::HistoryPoint> {});
            handle.manage(std::make_shared<velmora::AppState>(folder, velmora::SystemInfo { "LENOVO", "T14" }, velmora::select_backend("LENOVO"),
                store, velmora::load_settings(folder)));
            return {};
        });
        app = std::make_unique<shell::testing::Harness>(std::move(builder), shell::testing::Harness::test_context(velmora::testing::IDENTIFIER));
        state = app->handle().state<velmora::AppState>();
        ASSERT_TRUE(state);
        // This setup starts no monitor: the tests drive one cycle by cycle, on a
        // history of their own.
        history = std::make_shared<velmora::HistoryStore>(home.data_dir() / "cycles.json", std::vector<velmora::HistoryPoint> {});
        // This drops the events from the start, so a test sees only what its own cycles emit.
        app->clear_events();
        // These empty answers let any powershell or powercfg call succeed without running
        // anything, while the call is still recorded.
        home.fakes().answer("powershell", {});
        home.fakes().answer("powercfg", {});
    }

    // This returns the notification titles in the order they were shown.
    std::vector<std::string> titles() const
    {
        std::vector<std::string> out;
        for (auto const& [title, body] : home.notifications().shown())
            out.push_back(title);
        return out;
    }

    ProgramHome home;
    Machine machine;
    platform::testing::ScopedPowerStatus on_battery { 0 };
    std::unique_ptr<shell::testing::Harness> app;
    std::shared_ptr<velmora::AppState> state;
    std::shared_ptr<velmora::HistoryStore> history;
    // The count of successful cycles is kept here across every cycle() call in one test.
    velmora::MonitorState monitor;
};

// One successful cycle adds one history point and one tick, and it emits the reading as the last
// event.
TEST_F(MonitorCycles, ASuccessfulCycleRecordsEmitsAndCounts)
{
    start(velmora::default_settings());
    machine.battery(42, DISCHARGING);
    ASSERT_TRUE(cycle(*app, *history, monitor));
    EXPECT_EQ(history->size(), 1u);
    EXPECT_EQ(monitor.ticks, 1u);
    auto events = app->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "battery://update");
    EXPECT_EQ(events.back().payload["percent"], 42.0);
    EXPECT_EQ(events.back().payload["state"], "discharging");
}

// Three failed cycles in a row leave the tick count at zero and the history empty, and they write
// no file.
TEST_F(MonitorCycles, FailedCyclesChangeNothing)
{
    start(velmora::default_settings());
    machine.no_battery();
    for (int i = 0; i < 3; ++i) {
        auto result = cycle(*app, *history, monitor);
        ASSERT_FALSE(result);
        EXPECT_EQ(velmora::error_display(result.error()), "No se detectó batería");
    }
    EXPECT_EQ(monitor.ticks, 0u);
    EXPECT_EQ(history->size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "cycles.json"));
}

// The first cycle gives the full notice. The second gives the low notice, and with
// notify_high_temp set, the hot reading also gives the temperature notice. The third, still low
// and hot, adds nothing more.
TEST_F(MonitorCycles, NoticesReachTheNotificationPlugin)
{
    auto settings = velmora::default_settings();
    settings.notify_high_temp = true;
    start(settings);
    machine.battery(100, FULL);
    ASSERT_TRUE(cycle(*app, *history, monitor));
    machine.battery(20, DISCHARGING, 3182); // 45.05 °C
    ASSERT_TRUE(cycle(*app, *history, monitor));
    machine.battery(19, DISCHARGING, 3182);
    ASSERT_TRUE(cycle(*app, *history, monitor));
    EXPECT_EQ(titles(), (std::vector<std::string> { "Carga completa", "Batería baja", "Temperatura alta" }));
    auto shown = home.notifications().shown();
    EXPECT_EQ(shown[1].second, "Queda el 20 %. Conecta el cargador.");
    EXPECT_EQ(shown[2].second, "La batería está a 45 °C.");
}

// The first cycle only notes the source. Going to DISCHARGING selects the battery plan. IDLE_CODE
// then counts as mains power, since the second call uses the on-AC plan.
TEST_F(MonitorCycles, PowerPlanSwitchRunsPowercfgOnAChangeOfSource)
{
    auto settings = velmora::default_settings();
    settings.auto_switch_power_plan = true;
    settings.power_plan_on_ac = "381b4222-f694-41f0-9685-ff5bb260df2e";
    settings.power_plan_on_battery = "a1841308-3541-4fab-bc81-f71556f20b4a";
    start(settings);
    machine.battery(50, CHARGING);
    ASSERT_TRUE(cycle(*app, *history, monitor));
    EXPECT_TRUE(home.fakes().calls("powercfg").empty()) << "never on the first cycle";
    machine.battery(49, DISCHARGING);
    ASSERT_TRUE(cycle(*app, *history, monitor));
    machine.battery(48, IDLE_CODE);
    ASSERT_TRUE(cycle(*app, *history, monitor));
    auto calls = home.fakes().calls("powercfg");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string> { "/setactive", "a1841308-3541-4fab-bc81-f71556f20b4a" }));
    EXPECT_EQ(calls[1], (std::vector<std::string> { "/setactive", "381b4222-f694-41f0-9685-ff5bb260df2e" }));
}

// Each case needs a fresh home and machine because this test starts the whole program, whose own
// monitor runs, rather than using the fixture's start().
TEST_F(MonitorCycles, StoredLimitIsReappliedOnceAndNullRunsNothing)
{
    for (std::optional<uint8_t> stored : { std::optional<uint8_t>(80), std::optional<uint8_t>() }) {
        SCOPED_TRACE(stored ? "80" : "null");
        ProgramHome fresh_home;
        Machine fresh_machine;
        fresh_machine.battery(50, DISCHARGING);
        auto settings = velmora::default_settings();
        settings.charge_limit = stored;
        ASSERT_TRUE(velmora::save_settings_file(fresh_home.data_dir(), settings));
        fresh_home.fakes().answer("powershell", {});
        auto program = fresh_home.start();
        // The program's own monitor runs its first cycle at once.
        auto program_state = program->handle().state<velmora::AppState>();
        // limit_applied turns true once the program's monitor has handled the stored limit, so the
        // scripts seen by then are all that run.
        ASSERT_TRUE(program->pump_until([&] { return program_state->limit_applied.load(); }));
        auto scripts = scripts_run(fresh_home.fakes());
        velmora::HistoryStore store(fresh_home.data_dir() / "x.json", {});
        velmora::MonitorState second;
        // A fresh MonitorState still runs no further script, so the once-per-run guard is not kept
        // in MonitorState.
        ASSERT_TRUE(cycle(*program, store, second));
        EXPECT_EQ(scripts_run(fresh_home.fakes()), scripts) << "re-applied at most once per run";
        // The stand-in answers every script, so the Lenovo back-end's first
        // method is the only one that runs.
        std::vector<std::string> expected;
        if (stored)
            expected.push_back(velmora::script_with_numbers(velmora::lenovo_scripts::SET_VANTAGE_BCT, { 80 }));
        EXPECT_EQ(scripts, expected);
    }
}

// After 59 successful cycles nothing is written. The 60th cycle writes cycles.json.
TEST_F(MonitorCycles, HistoryIsSavedAtTheSixtiethSuccessfulCycle)
{
    start(velmora::default_settings());
    machine.battery(50, DISCHARGING);
    for (int i = 0; i < 59; ++i)
        ASSERT_TRUE(cycle(*app, *history, monitor));
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "cycles.json"));
    ASSERT_TRUE(cycle(*app, *history, monitor));
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "cycles.json"));
    EXPECT_EQ(monitor.ticks, 60u);
}

TEST_F(MonitorCycles, TheLoopRunsItsFirstCycleAtOnce)
{
    start(velmora::default_settings());
    machine.battery(50, DISCHARGING);
    auto handle = app->handle();
    auto looping = std::make_shared<velmora::MonitorState>();
    // A period far beyond the wait below: only a cycle that does not wait for
    // it comes in time.
    handle.runtime().spawn(velmora::run_monitor(handle, history, looping, std::chrono::hours(1)));
    EXPECT_TRUE(app->pump_until([&] {
        // The loop updates ticks on the runtime's thread, so the count is read under the same
        // mutex.
        std::lock_guard lock(looping->mutex);
        return looping->ticks == 1;
    }));
}

TEST_F(MonitorCycles, TheLoopWaitsAWholePeriodAfterEachCycleHasEnded)
{
    start(velmora::default_settings());
    constexpr auto period = std::chrono::milliseconds(40);
    constexpr auto first_cycle_takes = std::chrono::milliseconds(40);
    // Taken back by `machine` once the app has stopped.
    auto readings = std::make_shared<ReadingsWmi>(std::vector<std::shared_ptr<wmi::Provider>> { Machine::with_battery(50, DISCHARGING) },
        first_cycle_takes);
    // From now on the loop's readings go through `readings`. The fixture's `machine` puts its own
    // earlier provider back at teardown.
    wmi::set_provider(readings);
    auto handle = app->handle();
    auto looping = std::make_shared<velmora::MonitorState>();
    handle.runtime().spawn(velmora::run_monitor(handle, history, looping, period));
    ASSERT_TRUE(app->pump_until([&] { return readings->starts().size() >= 3; }));
    auto starts = readings->starts();
    // Lower bounds only: the timer never fires early, however loaded the
    // machine. A wait counted from the cycle's start would let the second
    // reading begin about one period after the first.
    EXPECT_GE(starts[1] - starts[0], first_cycle_takes + period);
    EXPECT_GE(starts[2] - starts[1], period);
}

TEST_F(MonitorCycles, AFailedCycleIsLoggedAsAMonitorWarning)
{
    start(velmora::default_settings());
    // The first reading finds no battery, every later one finds it again.
    auto readings = std::make_shared<ReadingsWmi>(
        std::vector<std::shared_ptr<wmi::Provider>> { Machine::without_battery(), Machine::with_battery(50, DISCHARGING) });
    wmi::set_provider(readings);
    auto handle = app->handle();
    auto looping = std::make_shared<velmora::MonitorState>();
    ::testing::internal::CaptureStdout();
    handle.runtime().spawn(velmora::run_monitor(handle, history, looping, std::chrono::milliseconds(5)));
    // A successful cycle comes after the failed one's record was written.
    bool counted = app->pump_until([&] {
        std::lock_guard lock(looping->mutex);
        return looping->ticks >= 1;
    });
    auto logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(counted);
    // regex_match must match the whole capture. The output up to the first successful tick must
    // therefore be exactly this one warning, with a bracketed date and time prefix.
    EXPECT_TRUE(std::regex_match(logged,
        std::regex(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[velmora_lib::monitor\]\[WARN\] monitor tick error: No se detectó batería\n)")))
        << logged;
}
