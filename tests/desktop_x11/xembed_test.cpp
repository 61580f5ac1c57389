// An X11 panel with an XEmbed tray and no StatusNotifierWatcher still shows
// the icon, whether the panel came before it or after; the icon hands over to
// the item while a watcher is there. An icon waiting for a tray that never
// docks it is not shown for long.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/bus_support.hpp"
#include "desktop/fake_watcher.hpp"
#include "shell/tray.hpp"
#include "tray_internal.hpp"
#include "x11_support.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEvent;

struct SeenEvent {
    TrayIconEvent::Kind kind;
    MouseButton button;
    MouseButtonState state;
    bool operator==(SeenEvent const&) const = default;
};

void PrintTo(SeenEvent const& event, std::ostream* out)
{
    *out << "{kind " << static_cast<int>(event.kind) << ", button " << static_cast<int>(event.button) << ", state "
         << static_cast<int>(event.state) << "}";
}

class XEmbedFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The icon of an earlier test may still sit in the panel for a moment.
        ASSERT_TRUE(pump_until([] { return own_viewable_windows().empty(); }));
    }

    // A test that ended the panel leaves it running for the next one.
    void TearDown() override { EXPECT_TRUE(start_panel()); }

    std::expected<shell::TrayIcon, shell::TrayError> build()
    {
        // A 16 × 16 opaque square, so the panel has something to show.
        shell::RgbaImage picture { .rgba = std::vector<std::uint8_t>(16 * 16 * 4, 0xff), .width = 16, .height = 16 };
        return shell::TrayIconBuilder("main")
            .tooltip("Velmora")
            .icon(picture)
            .menu({ shell::MenuEntry::item("show", "Abrir panel"), shell::MenuEntry::separator(),
                shell::MenuEntry::item("quit", "Salir") })
            .show_menu_on_left_click(false)
            .on_menu_event([this](shell::MenuEvent const& event) { m_chosen.push_back(event.id); })
            .on_tray_icon_event([this](shell::TrayIcon const&, TrayIconEvent const& event) {
                m_events.push_back({ event.kind, event.button, event.button_state });
            })
            .on_shown_change([this](bool shown) { m_shown_changes.push_back(shown); })
            .build();
    }

    // Lets the icon take in what the X server and the panel have done so far,
    // as a running program's main loop does within a turn.
    static void settle()
    {
        gdk_display_sync(gdk_display_get_default());
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
    }

    // Runs the main context for a while, as the program's main loop runs
    // between two steps of a panel that goes.
    static void let_time_pass(std::chrono::milliseconds span) { (void)pump_until([] { return false; }, span); }

    // The icon once the panel has embedded it.
    std::optional<ScreenArea> docked_icon()
    {
        std::optional<ScreenArea> icon;
        bool const docked = pump_until([&] {
            auto windows = own_viewable_windows();
            for (auto const& window : windows) {
                if (window.width > 0 && window.height > 0 && window.y < 32)
                    icon = window;
            }
            return icon.has_value();
        });
        return docked ? icon : std::nullopt;
    }

    void expect_left_click_reaches_the_handler(ScreenArea const& area)
    {
        click(area, 1);
        ASSERT_TRUE(pump_until([&] { return m_events.size() >= 2; }));
        EXPECT_THAT(m_events,
            ::testing::ElementsAre(SeenEvent { TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down },
                SeenEvent { TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up }));
    }

    void click(ScreenArea const& area, int button)
    {
        // No --sync: it waits for a motion that never comes when the pointer
        // is already there. The server takes the move before the click anyway.
        ASSERT_TRUE(xdotool({ "mousemove", std::to_string(area.x + area.width / 2),
            std::to_string(area.y + area.height / 2), "click", std::to_string(button) }));
    }

    std::vector<SeenEvent> m_events;
    std::vector<std::string> m_chosen;
    std::vector<bool> m_shown_changes;
};

TEST_F(XEmbedFallback, ClicksOnTheDockedIconReachTheIconHandler)
{
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    auto area = docked_icon();
    ASSERT_TRUE(area) << "the icon never docked in the panel";

    expect_left_click_reaches_the_handler(*area);
    EXPECT_TRUE(m_chosen.empty());
}

// At login the panel and the program start together, in either order.
TEST_F(XEmbedFallback, DocksIntoATrayThatAppearsLater)
{
    ASSERT_TRUE(stop_panel());
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    // Everything the icon asked of the X server has been answered: no tray yet.
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(icon->shown());

    ASSERT_TRUE(start_panel());
    auto area = docked_icon();
    ASSERT_TRUE(area) << "the icon never docked in the late panel";
    EXPECT_TRUE(pump_until([&] { return icon->shown(); }));
    expect_left_click_reaches_the_handler(*area);
}

// What the program asks before it hides its window: whether the tray shows the icon.
TEST_F(XEmbedFallback, ShownFollowsTheTrayAsItGoesAndComes)
{
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    EXPECT_TRUE(icon->shown()) << "a tray runs, so the icon is on its way there";
    ASSERT_TRUE(docked_icon()) << "the icon never docked in the panel";
    // The icon has seen its docking, as it does while the program runs.
    settle();
    EXPECT_TRUE(icon->shown());

    ASSERT_TRUE(stop_panel());
    EXPECT_TRUE(pump_until([&] { return !icon->shown(); })) << "shown by a tray that has gone";
    ASSERT_TRUE(start_panel());
    EXPECT_TRUE(pump_until([&] { return icon->shown(); }));
}

// The program minimizes a window hidden into the tray when the tray goes, and
// leaves it be when the tray comes back.
TEST_F(XEmbedFallback, TheShownHandlerHearsTheTrayGoAndComeBack)
{
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    ASSERT_TRUE(docked_icon()) << "the icon never docked in the panel";
    settle();
    EXPECT_TRUE(m_shown_changes.empty()) << "shown from the start, and still";

    ASSERT_TRUE(stop_panel());
    EXPECT_TRUE(pump_until([&] { return !m_shown_changes.empty(); }));
    EXPECT_THAT(m_shown_changes, ::testing::ElementsAre(false));
    ASSERT_TRUE(start_panel());
    EXPECT_TRUE(pump_until([&] { return m_shown_changes.size() == 2; }));
    EXPECT_THAT(m_shown_changes, ::testing::ElementsAre(false, true));
}

// A StatusNotifierWatcher that reports no host (a panel without its tray
// plug-in, a leftover watcher) shows nothing: the icon docks in the XEmbed tray.
TEST_F(XEmbedFallback, DocksBesideAWatcherThatReportsNoHost)
{
    FakeWatcher watcher(false);
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    EXPECT_TRUE(icon->shown()) << "known before the main loop runs, for the program's setup";
    auto area = docked_icon();
    ASSERT_TRUE(area) << "no icon anywhere";
    EXPECT_TRUE(pump_until([&] { return !watcher.registered().empty(); })) << "the item waits for a host too";
    settle();
    EXPECT_TRUE(icon->shown());
    expect_left_click_reaches_the_handler(*area);
    EXPECT_TRUE(m_shown_changes.empty());
}

// Where an XEmbed tray runs, the last StatusNotifier host going hands the icon
// over to it: no change for the program, whose window stays in the tray.
TEST_F(XEmbedFallback, TheLastHostGoingHandsTheIconToTheXEmbedTray)
{
    enum class Way { HostUnregisters, WatcherLeaves };
    for (auto way : { Way::HostUnregisters, Way::WatcherLeaves }) {
        SCOPED_TRACE(way == Way::HostUnregisters ? "the watcher's host unregisters" : "the watcher leaves the bus");
        m_shown_changes.clear();
        std::optional<FakeWatcher> watcher(std::in_place);
        auto icon = build();
        ASSERT_TRUE(icon) << icon.error().message;
        EXPECT_TRUE(pump_until([&] { return !watcher->registered().empty(); }));
        // The XEmbed icon of the case before goes as well.
        EXPECT_TRUE(pump_until([&] { return own_viewable_windows().empty(); })) << "the XEmbed icon beside the item a host shows";

        if (way == Way::HostUnregisters)
            watcher->set_host_registered(false);
        else
            watcher.reset();
        EXPECT_TRUE(docked_icon()) << "the XEmbed icon did not take over";
        settle();
        EXPECT_TRUE(icon->shown());
        EXPECT_TRUE(m_shown_changes.empty()) << "the program heard of a tray that never went";
    }
}

// A panel that is both a StatusNotifier host and an XEmbed tray ends in two
// steps, having docked nothing in its tray: the bus side, then the selection
// a while later or never, or the other way round. The window hidden into it
// is minimized once the program hears that no tray shows the icon.
TEST_F(XEmbedFallback, APanelThatGoesInTwoStepsLeavesTheIconNotShown)
{
    enum class First { BusSide, Selection };
    struct Case {
        char const* name;
        First first;
        std::optional<std::chrono::milliseconds> selection_after; // none: the selection is kept
    };
    Case const cases[] = {
        { "the bus side, then the selection at once", First::BusSide, 0ms },
        { "the bus side, then the selection 0.3 s later", First::BusSide, 300ms },
        { "the bus side, then the selection 1 s later", First::BusSide, 1000ms },
        { "the bus side, and the selection never", First::BusSide, std::nullopt },
        { "the selection, then the bus side", First::Selection, 0ms },
    };
    ASSERT_TRUE(stop_panel());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_shown_changes.clear();
        StandInTray tray;
        std::optional<FakeWatcher> watcher(std::in_place);
        auto icon = build();
        ASSERT_TRUE(icon) << icon.error().message;
        EXPECT_TRUE(pump_until([&] { return !watcher->registered().empty(); }));
        EXPECT_TRUE(icon->shown());

        if (c.first == First::Selection)
            tray.release();
        watcher.reset();
        if (c.first == First::BusSide) {
            // The XEmbed icon has taken over and asked the tray to dock it.
            EXPECT_TRUE(pump_until([&] { return tray.dock_requested(); }));
            if (c.selection_after) {
                let_time_pass(*c.selection_after);
                tray.release();
            }
        }
        EXPECT_TRUE(pump_until([&] { return !m_shown_changes.empty(); })) << "the window stays hidden for good";
        settle();
        EXPECT_THAT(m_shown_changes, ::testing::ElementsAre(false));
        EXPECT_FALSE(icon->shown());
    }
}

// The XEmbed icon alone, with a wait for its dock of the test's choosing:
// one that only a hang outlasts, where what the tray does must end the wait.
class XEmbedDockWait : public XEmbedFallback {
protected:
    void SetUp() override
    {
        XEmbedFallback::SetUp();
        ASSERT_TRUE(stop_panel());
    }

    std::unique_ptr<shell::tray_detail::XEmbedIcon> make_icon(std::chrono::milliseconds dock_wait)
    {
        return shell::tray_detail::XEmbedIcon::create_on_x11({
            .tooltip = "Velmora",
            .picture = shell::RgbaImage { .rgba = std::vector<std::uint8_t>(16 * 16 * 4, 0xff), .width = 16, .height = 16 },
            .menu = {},
            .show_menu_on_left_click = false,
            .on_event = {},
            .on_chosen = {},
            .on_shown = [this](bool shown) { m_reports.push_back(shown); },
            .dock_wait = dock_wait,
        });
    }

    static constexpr std::chrono::milliseconds ONLY_A_HANG = 4 * WAIT_LIMIT;

    std::vector<bool> m_reports; // every answer the icon gave, changed or not
};

TEST_F(XEmbedDockWait, EndsWhenTheTrayItAskedGivesUpTheSelection)
{
    enum class Way { Released, TakenByAnotherTray };
    for (auto way : { Way::Released, Way::TakenByAnotherTray }) {
        SCOPED_TRACE(way == Way::Released ? "the tray releases the selection" : "another tray takes the selection");
        m_reports.clear();
        StandInTray tray;
        std::optional<StandInTray> other;
        auto icon = make_icon(ONLY_A_HANG);
        ASSERT_TRUE(icon);
        EXPECT_TRUE(icon->shown()) << "the tray will dock it in a moment";
        EXPECT_TRUE(pump_until([&] { return tray.dock_requested(); }));
        // The icon has looked at the owner a few times meanwhile: still the tray it asked.
        let_time_pass(500ms);
        EXPECT_TRUE(icon->shown());

        if (way == Way::Released)
            tray.release();
        else
            other.emplace();
        EXPECT_TRUE(pump_until([&] { return !icon->shown(); })) << "shown by a tray that has gone";
        EXPECT_THAT(m_reports, ::testing::ElementsAre(true, false));
    }
}

TEST_F(XEmbedDockWait, ADockWithinTheWaitKeepsTheIconShownAndNeedsTheSelectionNoLonger)
{
    StandInTray tray;
    auto icon = make_icon(ONLY_A_HANG);
    ASSERT_TRUE(icon);
    EXPECT_TRUE(pump_until([&] { return tray.dock_requested(); }));
    let_time_pass(500ms);
    tray.dock();
    EXPECT_TRUE(pump_until([&] { return m_reports.size() >= 2; })) << "the dock was never seen";
    // Docked, the icon follows its embedding: the selection no longer matters.
    tray.release();
    let_time_pass(500ms);
    EXPECT_TRUE(icon->shown());
    EXPECT_THAT(m_reports, ::testing::Each(true));
}

TEST_F(XEmbedDockWait, ATrayThatTakesTooLongEndsTheWaitAndALaterDockShowsTheIcon)
{
    StandInTray tray;
    auto icon = make_icon(300ms);
    ASSERT_TRUE(icon);
    EXPECT_TRUE(pump_until([&] { return tray.dock_requested(); }));
    EXPECT_TRUE(pump_until([&] { return !icon->shown(); })) << "the wait never ended";
    tray.dock();
    EXPECT_TRUE(pump_until([&] { return icon->shown(); })) << "the late dock was never seen";
    EXPECT_THAT(m_reports, ::testing::ElementsAre(true, false, true));
}

TEST_F(XEmbedFallback, ARightClickOpensTheMenuWhoseItemsReachTheMenuHandler)
{
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    auto area = docked_icon();
    ASSERT_TRUE(area) << "the icon never docked in the panel";

    click(*area, 3);
    ASSERT_TRUE(pump_until([&] { return m_events.size() >= 2; }));
    EXPECT_THAT(m_events,
        ::testing::ElementsAre(SeenEvent { TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Down },
            SeenEvent { TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up }));
    ASSERT_TRUE(pump_until([&] { return a_menu_is_shown(); }));

    ASSERT_TRUE(xdotool({ "key", "Down", "Return" }));
    EXPECT_TRUE(pump_until([&] { return !m_chosen.empty(); }));
    EXPECT_THAT(m_chosen, ::testing::ElementsAre("show"));
}

TEST_F(XEmbedFallback, GivesWayToTheItemWhenAWatcherAppears)
{
    auto icon = build();
    ASSERT_TRUE(icon) << icon.error().message;
    ASSERT_TRUE(docked_icon()) << "the icon never docked in the panel";

    {
        FakeWatcher watcher;
        EXPECT_TRUE(pump_until([&] { return !watcher.registered().empty(); }));
        EXPECT_TRUE(pump_until([&] { return own_viewable_windows().empty(); })) << "the XEmbed icon stayed";
        EXPECT_TRUE(pump_until([&] { return icon->shown(); })) << "the watcher's host shows the item";
    }
    // The panel still has its tray when the watcher goes.
    EXPECT_TRUE(docked_icon()) << "the XEmbed icon did not come back";
    EXPECT_TRUE(pump_until([&] { return icon->shown(); }));
}

}
}
