/*
 * Tests for decide_cycle, which takes the MonitorState kept between cycles, one battery reading
 * and the settings. It returns the notices due now and an optional power plan to switch to.
 * run_steps feeds a sequence of readings through a single MonitorState and compares each cycle's
 * notice titles, so the tests check when a notice fires and when it is re-armed. The tooltip text
 * is checked separately.
 */
#include <gtest/gtest.h>

#include "monitor.hpp"

using velmora::AppSettings;
using velmora::BatteryInfo;
using velmora::ChargeState;
using velmora::MonitorState;
using velmora::Notice;

namespace {

BatteryInfo reading(double percent, ChargeState state, std::optional<double> temperature = std::nullopt)
{
    BatteryInfo info;
    info.percent = percent;
    info.state = state;
    info.temperature_c = temperature;
    return info;
}

struct Step {
    BatteryInfo reading;
    std::vector<std::string> titles; // the notices due in this cycle
};

void run_steps(const AppSettings& settings, const std::vector<Step>& steps)
{
    // One MonitorState spans all steps, so each step's expected titles depend on the steps before
    // it.
    MonitorState monitor;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        auto decision = velmora::decide_cycle(monitor, steps[i].reading, settings);
        std::vector<std::string> titles;
        for (auto const& notice : decision.notices)
            titles.push_back(notice.title);
        EXPECT_EQ(titles, steps[i].titles);
    }
}

// Only the temperature notice needs switching on; low-battery and full-charge notices are on by
// default.
AppSettings notify_all()
{
    AppSettings s;
    s.notify_high_temp = true;
    return s;
}

}

// The full notice fires on the first Full reading and stays quiet while the state remains Full. It
// fires again only after some other state comes in between.
TEST(MonitorNotices, FullAtStartIsRaisedOnceUntilAnotherState)
{
    run_steps(notify_all(),
        {
            { reading(100, ChargeState::Full), { "Carga completa" } },
            { reading(100, ChargeState::Full), {} },
            { reading(99, ChargeState::Idle), {} },
            { reading(100, ChargeState::Full), { "Carga completa" } },
        });
}

// The low notice fires at exactly 20 % while discharging and stays quiet below that. A Charging
// reading re-arms it, and a NaN percent raises nothing.
TEST(MonitorNotices, LowAtExactlyTheThresholdAndReArmedByCharging)
{
    run_steps(notify_all(),
        {
            { reading(21, ChargeState::Discharging), {} },
            { reading(20, ChargeState::Discharging), { "Batería baja" } },
            { reading(19, ChargeState::Discharging), {} },
            { reading(18, ChargeState::Discharging), {} },
            { reading(18, ChargeState::Charging), {} },
            { reading(17, ChargeState::Discharging), { "Batería baja" } },
            { reading(std::nan(""), ChargeState::Discharging), {} },
        });
}

TEST(MonitorNotices, HotAtTheThresholdReArmedBelowThreeDegreesLessOrWhenUnreadable)
{
    run_steps(notify_all(),
        {
            { reading(50, ChargeState::Charging, 45.0), { "Temperatura alta" } },
            { reading(50, ChargeState::Charging, 42.0), {} },
            { reading(50, ChargeState::Charging, 46.0), {} },
            { reading(50, ChargeState::Charging, 41.9), {} },
            { reading(50, ChargeState::Charging, 45.0), { "Temperatura alta" } },
            { reading(50, ChargeState::Charging, std::nullopt), {} },
            { reading(50, ChargeState::Charging, 45.5), { "Temperatura alta" } },
        });
}

TEST(MonitorNotices, TextsAndSwitchedOffNotices)
{
    MonitorState monitor;
    auto settings = notify_all();
    // The thresholds use the raw values, but the texts round them: 19.6 % shows as 20 and 45.4 °C
    // as 45. The low notice comes before the temperature notice.
    auto low = velmora::decide_cycle(monitor, reading(19.6, ChargeState::Discharging, 45.4), settings);
    ASSERT_EQ(low.notices.size(), 2u);
    EXPECT_EQ(low.notices[0], (Notice { "Batería baja", "Queda el 20 %. Conecta el cargador." }));
    EXPECT_EQ(low.notices[1], (Notice { "Temperatura alta", "La batería está a 45 °C." }));
    MonitorState fresh;
    auto full = velmora::decide_cycle(fresh, reading(100, ChargeState::Full), settings);
    EXPECT_EQ(full.notices.at(0), (Notice { "Carga completa", "Puedes desenchufar el cargador para preservar la batería." }));

    AppSettings quiet;
    quiet.notify_low_battery = false;
    quiet.notify_full_charge = false;
    MonitorState other;
    EXPECT_TRUE(velmora::decide_cycle(other, reading(5, ChargeState::Discharging, 80.0), quiet).notices.empty());
    EXPECT_TRUE(velmora::decide_cycle(other, reading(100, ChargeState::Full, 80.0), quiet).notices.empty());
}

// A plan is chosen only when the source flips between AC and battery. Charging, Idle and Full
// count as AC; Discharging and Unknown count as battery.
TEST(MonitorPowerPlan, SwitchesOnlyWhenThePowerSourceChanges)
{
    AppSettings settings;
    settings.auto_switch_power_plan = true;
    settings.power_plan_on_ac = "ac-plan";
    settings.power_plan_on_battery = "battery-plan";
    struct Case {
        ChargeState state;
        std::optional<std::string> plan;
    };
    const Case cases[] = {
        { ChargeState::Charging, std::nullopt }, // the first cycle never switches
        { ChargeState::Discharging, "battery-plan" },
        { ChargeState::Unknown, std::nullopt },  // unknown counts as on battery
        { ChargeState::Idle, "ac-plan" },
        { ChargeState::Full, std::nullopt },
        { ChargeState::Discharging, "battery-plan" },
    };
    MonitorState monitor;
    for (auto const& c : cases)
        EXPECT_EQ(velmora::decide_cycle(monitor, reading(50, c.state), settings).plan_guid, c.plan) << velmora::charge_state_name(c.state);

    settings.power_plan_on_ac.reset();
    // The move to AC is a change, but with no AC plan set nothing is chosen; with auto switch off,
    // nothing is chosen either.
    EXPECT_EQ(velmora::decide_cycle(monitor, reading(50, ChargeState::Charging), settings).plan_guid, std::nullopt);
    settings.auto_switch_power_plan = false;
    settings.power_plan_on_ac = "ac-plan";
    EXPECT_EQ(velmora::decide_cycle(monitor, reading(50, ChargeState::Discharging), settings).plan_guid, std::nullopt);
}

TEST(MonitorTooltip, ChargeAndWord)
{
    // Percent rounds to the nearest whole number, so 7.5 gives 8 and 99.6 gives 100; Unknown shows
    // an em dash.
    EXPECT_EQ(velmora::tooltip_text(reading(80.0, ChargeState::Charging)), "Batería: 80% · cargando");
    EXPECT_EQ(velmora::tooltip_text(reading(100, ChargeState::Idle)), "Batería: 100% · enchufada");
    EXPECT_EQ(velmora::tooltip_text(reading(7.5, ChargeState::Discharging)), "Batería: 8% · descargando");
    EXPECT_EQ(velmora::tooltip_text(reading(99.6, ChargeState::Full)), "Batería: 100% · llena");
    EXPECT_EQ(velmora::tooltip_text(reading(0, ChargeState::Unknown)), "Batería: 0% · \u2014");
}
