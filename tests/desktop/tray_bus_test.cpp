// The tray icon as a desktop sees it: a StatusNotifierItem on the session bus
// that registers with the watcher, with its menu over com.canonical.dbusmenu.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "bus_support.hpp"
#include "desktop_env.hpp"
#include "fake_watcher.hpp"
#include "shell/tray.hpp"

namespace velmora::testing {
namespace {

using shell::MenuEntry;
using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEvent;

// The item's interface name; the object path /StatusNotifierItem is written out at each call.
constexpr char const* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

// Five top-level entries, the second a submenu of three and the fourth a separator; several tests
// index root.children by these positions, so reordering them breaks those tests.
shell::Menu velmora_menu()
{
    return {
        MenuEntry::item("show", "Abrir panel"),
        MenuEntry::submenu("Límite de carga",
            {
                MenuEntry::item("limit_60", "60 % (máxima vida)"),
                MenuEntry::item("limit_80", "80 % (balance)"),
                MenuEntry::item("limit_100", "100 % (sin límite)"),
            }),
        MenuEntry::item("report", "Generar informe"),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Salir"),
    };
}

// One node of the exported menu layout.
struct LayoutNode {
    // The id the item gave this entry; tests send it back in Event, AboutToShow and GetLayout.
    int id = 0;
    std::string label;
    // Empty for an ordinary entry, "separator" for a separator.
    std::string type;
    // "submenu" on an entry whose children a host should show as a submenu.
    std::string children_display;
    std::vector<LayoutNode> children;
};

// Decodes one (ia{sv}av) layout node and, recursively, each child, which comes boxed in a variant;
// properties other than the three read here are dropped, and a missing one reads as an empty
// string.
LayoutNode read_node(GVariant* node)
{
    LayoutNode out;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The @ forms hand back new references to the property dictionary and child array, released
    // before returning.
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &properties, &children);
    auto text = [&](char const* key) {
        char const* value = nullptr;
        // "&s" borrows the string from properties, so it is copied into a std::string before
        // properties is unreffed.
        return g_variant_lookup(properties, key, "&s", &value) ? std::string(value) : std::string();
    };
    out.label = text("label");
    out.type = text("type");
    out.children_display = text("children-display");
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Both the boxed child and its contents are new references, dropped once the child has
        // been read.
        GVariant* child = g_variant_get_variant(boxed);
        out.children.push_back(read_node(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return out;
}

// Talks to the icon the way a desktop does, through m_peer, a connection of its own, while the
// icon's callbacks and signal handlers run in the default main context that the waits here run on
// this thread.
class TrayOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (g_without_bus)
            GTEST_SKIP() << "needs the test bus";
        m_peer = new_peer_connection();
    }

    void TearDown() override
    {
        if (m_peer) {
            // Only a test that got past the skip in SetUp has a peer to close.
            g_dbus_connection_close_sync(m_peer, nullptr, nullptr);
            g_object_unref(m_peer);
        }
    }

    // The builder each test starts from: menu clicks land in m_chosen, icon events in m_events
    // with their icon's id in m_event_icon_ids, and tests that loop clear these before each case.
    shell::TrayIconBuilder main_builder()
    {
        shell::TrayIconBuilder builder("main");
        builder.tooltip("Velmora")
            .menu(velmora_menu())
            .show_menu_on_left_click(false)
            .on_menu_event([this](shell::MenuEvent const& event) { m_chosen.push_back(event.id); })
            .on_tray_icon_event([this](shell::TrayIcon const& icon, TrayIconEvent const& event) {
                m_event_icon_ids.push_back(icon.id());
                m_events.push_back(event);
            });
        return builder;
    }

    // Whichever service registered last with the watcher.
    std::string registered_service(FakeWatcher const& watcher)
    {
        // On timeout this fails the test but still returns, with an empty name.
        EXPECT_TRUE(pump_until([&] { return !watcher.registered().empty(); }));
        // The newest entry, since a service that registers again is appended rather than replacing
        // its earlier entry.
        return watcher.registered().empty() ? std::string() : watcher.registered().back();
    }

    std::string text_property(std::string const& service, char const* name)
    {
        // A property that cannot be read yields a marker text, so a failing comparison shows it.
        GVariant* value = get_property(m_peer, service.c_str(), "/StatusNotifierItem", ITEM_INTERFACE, name);
        if (!value)
            return "<unreadable>";
        std::string text;
        // Strings and object paths come back bare, so "Menu" compares to /MenuBar; any other type,
        // such as the boolean ItemIsMenu, is printed in GVariant text form, giving "true" or
        // "false".
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
            text = g_variant_get_string(value, nullptr);
        } else {
            char* printed = g_variant_print(value, FALSE);
            text = printed;
            g_free(printed);
        }
        g_variant_unref(value);
        return text;
    }

    std::string tooltip_title(std::string const& service)
    {
        GVariant* value = get_property(m_peer, service.c_str(), "/StatusNotifierItem", ITEM_INTERFACE, "ToolTip");
        if (!value)
            return "<unreadable>";
        char const* title = nullptr;
        // The ToolTip tuple's third field, index 2, is its title; the rest is ignored.
        g_variant_get_child(value, 2, "&s", &title);
        std::string out = title;
        g_variant_unref(value);
        return out;
    }

    // The menu is exported once the main context has run; wait for it.
    LayoutNode menu_layout(std::string const& service)
    {
        LayoutNode root;
        // GetLayout fails until the menu is exported, so the call is retried until it answers or
        // the wait runs out.
        bool read = pump_until([&] {
            // Parent 0 is the root, depth -1 asks for every level, and an empty property list asks
            // for all properties.
            auto outcome = call(m_peer, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            if (!outcome.reply)
                return false;
            guint revision = 0;
            GVariant* layout = nullptr;
            g_variant_get(outcome.reply, "(u@(ia{sv}av))", &revision, &layout);
            root = read_node(layout);
            g_variant_unref(layout);
            g_variant_unref(outcome.reply);
            return true;
        });
        EXPECT_TRUE(read) << "the menu never appeared on the bus";
        return root;
    }

    // One GetLayout of `parent` down `depth` levels, as a host asks it.
    LayoutNode layout_at(std::string const& service, int parent, int depth, guint* revision = nullptr)
    {
        auto outcome = call(m_peer, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", parent, depth, g_variant_new_strv(nullptr, 0)));
        LayoutNode node;
        EXPECT_TRUE(outcome.reply) << outcome.error;
        if (!outcome.reply)
            return node;
        guint answered = 0;
        GVariant* layout = nullptr;
        g_variant_get(outcome.reply, "(u@(ia{sv}av))", &answered, &layout);
        node = read_node(layout);
        if (revision)
            *revision = answered;
        g_variant_unref(layout);
        g_variant_unref(outcome.reply);
        return node;
    }

    void click_menu_item(std::string const& service, int id)
    {
        // The event is "clicked" with an int32 0 as data and a timestamp of 0.
        auto outcome = call(m_peer, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        // Inside a helper, ASSERT only returns from the helper; the calling test goes on with the
        // failure recorded.
        ASSERT_TRUE(outcome.reply) << outcome.error;
        g_variant_unref(outcome.reply);
    }

    // Lets the bus and the main context catch up with the icon's calls so far.
    // The bus daemon takes a connection's messages in order, so once a call made
    // after them on the icon's connection has come back, the bus has acted on
    // them and their answers wait in the main context, which this then runs.
    static bool settle_icon_connection()
    {
        // The process's shared session connection, which this helper treats as the icon's; the
        // reference is dropped right after the Ping.
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!shared)
            return false;
        // The bus daemon itself answers Ping, so the reply needs no other service and can only
        // come after the daemon handled everything the connection sent before it.
        GVariant* reply = g_dbus_connection_call_sync(shared, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(WAIT_LIMIT.count()), nullptr, nullptr);
        g_object_unref(shared);
        if (!reply)
            return false;
        g_variant_unref(reply);
        // Runs every ready source without blocking, so the handlers for those answers have run
        // once this returns true.
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        return true;
    }

    GDBusConnection* m_peer = nullptr;
    // Ids of the menu items chosen, in the order the handler heard them.
    std::vector<std::string> m_chosen;
    std::vector<TrayIconEvent> m_events;
    // The id of the icon each entry of m_events came from, kept in step with m_events.
    std::vector<std::string> m_event_icon_ids;
};

TEST_F(TrayOnBus, RegistersWithTheWatcherUnderItsOwnBusName)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;

    std::string const service = registered_service(watcher);
    // Only the prefix is checked: the pid, then a dash, then whatever the icon adds after it.
    EXPECT_THAT(service, ::testing::StartsWith("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(name_has_owner(m_peer, service.c_str()));
    EXPECT_EQ(text_property(service, "Id"), "main");
    EXPECT_EQ(text_property(service, "Status"), "Active");
    EXPECT_EQ(text_property(service, "Menu"), "/MenuBar");
    // "false" because main_builder sets show_menu_on_left_click(false).
    EXPECT_EQ(text_property(service, "ItemIsMenu"), "false");
}

// Hosts keep per-item settings under the item's Id (Plasma shows or hides an
// entry by it): it names the program, while the icon keeps its own id for
// the program's events.
TEST_F(TrayOnBus, TheItemsIdNamesTheApplicationAndItsEventsTheIcon)
{
    struct Case {
        char const* application_id;
        char const* item_id;
    };
    // A non-empty application id becomes the item's Id; an empty one leaves the icon's own id,
    // "main", in its place, and events carry "main" either way.
    Case const cases[] = {
        { "com.velmoralabs.velmora", "com.velmoralabs.velmora" },
        { "", "main" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.application_id);
        FakeWatcher watcher;
        // m_events persists across cases, so it is cleared before each Activate is counted.
        m_events.clear();
        auto icon = main_builder().application_id(c.application_id).build();
        ASSERT_TRUE(icon) << icon.error().message;
        std::string const service = registered_service(watcher);
        EXPECT_EQ(text_property(service, "Id"), c.item_id);
        EXPECT_EQ(icon->id(), "main");
        auto outcome = call(m_peer, service.c_str(), "/StatusNotifierItem", ITEM_INTERFACE, "Activate",
            g_variant_new("(ii)", 0, 0));
        ASSERT_TRUE(outcome.reply) << outcome.error;
        g_variant_unref(outcome.reply);
        // Checked right after the reply with no waiting, so the handler is expected to have run by
        // the time Activate returns.
        ASSERT_EQ(m_events.size(), 1u);
        EXPECT_EQ(m_events[0].id, "main");
    }
}

// swaybar reads it with the rest, and a property that is missing fails the read.
TEST_F(TrayOnBus, IconThemePathIsEmptyAndIntrospected)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);
    EXPECT_EQ(text_property(service, "IconThemePath"), "");

    // Reads the item's own introspection XML and checks IconThemePath is declared there with
    // signature "s", not only answerable through Get.
    auto outcome = call(m_peer, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Introspectable",
        "Introspect", nullptr);
    ASSERT_TRUE(outcome.reply) << outcome.error;
    char const* xml = nullptr;
    g_variant_get(outcome.reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(outcome.reply);
    // g_dbus_node_info_new_for_xml returns null on XML it cannot parse.
    ASSERT_TRUE(node);
    GDBusInterfaceInfo* item = g_dbus_node_info_lookup_interface(node, ITEM_INTERFACE);
    GDBusPropertyInfo* path = item ? g_dbus_interface_info_lookup_property(item, "IconThemePath") : nullptr;
    ASSERT_TRUE(path);
    EXPECT_STREQ(path->signature, "s");
    g_dbus_node_info_unref(node);
}

TEST_F(TrayOnBus, BuildsWithoutAWatcherAndRegistersWhenOneAppears)
{
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    // The icon has looked for a watcher and found none before one appears.
    ASSERT_TRUE(settle_icon_connection());

    std::string first;
    {
        FakeWatcher watcher;
        // The icon registers once the watcher appears, with no call on it from the test.
        first = registered_service(watcher);
        EXPECT_THAT(first, ::testing::StartsWith("org.kde.StatusNotifierItem-"));
    }
    // A panel that restarts gets the icon again.
    FakeWatcher restarted;
    // The icon keeps its bus name across watchers, so the restarted watcher records the same
    // service as the first.
    EXPECT_EQ(registered_service(restarted), first);
}

TEST_F(TrayOnBus, ShowMenuOnLeftClickMakesTheItemAMenu)
{
    FakeWatcher watcher;
    auto icon = main_builder().show_menu_on_left_click(true).build();
    ASSERT_TRUE(icon) << icon.error().message;
    // With show_menu_on_left_click(true) the item reports itself as a menu.
    EXPECT_EQ(text_property(registered_service(watcher), "ItemIsMenu"), "true");
}

TEST_F(TrayOnBus, ToolTipReadsTheTooltipAndFollowsChangesFromAnotherThread)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);
    EXPECT_EQ(tooltip_title(service), "Velmora");

    int announcements = 0;
    guint const subscription = g_dbus_connection_signal_subscribe(m_peer, service.c_str(), ITEM_INTERFACE,
        "NewToolTip", "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant*, gpointer count) {
            // Runs in the default main context, so the count only rises while this thread pumps
            // it.
            ++*static_cast<int*>(count);
        },
        &announcements, nullptr);
    // The subscription is in place once the bus has answered a round trip.
    EXPECT_TRUE(name_has_owner(m_peer, service.c_str()));

    // The tooltip is set off the main thread; the change must still be announced and read back
    // here.
    std::thread worker([&] { icon->set_tooltip("Batería: 80% · cargando"); });
    worker.join();
    EXPECT_TRUE(pump_until([&] { return announcements >= 1; }));
    EXPECT_EQ(tooltip_title(service), "Batería: 80% · cargando");

    // The same text again, as the monitor sets it every cycle, is not announced.
    std::thread([&] {
        icon->set_tooltip("Batería: 80% · cargando");
        icon->set_tooltip("Batería: 81% · cargando");
    }).join();
    EXPECT_TRUE(pump_until([&] { return tooltip_title(service) == "Batería: 81% · cargando"; }));
    // One announcement for 80 %, none for its repeat, one for 81 %: two in all.
    EXPECT_EQ(announcements, 2);
    g_dbus_connection_signal_unsubscribe(m_peer, subscription);
}

TEST_F(TrayOnBus, ActivationsReachTheIconHandlerAsReleasedClicks)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);

    struct Case {
        char const* method;
        MouseButton button;
    };
    // Each host method maps to one button; all three arrive as released clicks.
    Case const cases[] = {
        { "Activate", MouseButton::Left },
        { "SecondaryActivate", MouseButton::Middle },
        { "ContextMenu", MouseButton::Right },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        m_events.clear();
        auto outcome = call(m_peer, service.c_str(), "/StatusNotifierItem", ITEM_INTERFACE, c.method,
            g_variant_new("(ii)", 120, 840));
        ASSERT_TRUE(outcome.reply) << outcome.error;
        g_variant_unref(outcome.reply);
        ASSERT_EQ(m_events.size(), 1u);
        EXPECT_EQ(m_events[0].kind, TrayIconEvent::Kind::Click);
        EXPECT_EQ(m_events[0].button, c.button);
        EXPECT_EQ(m_events[0].button_state, MouseButtonState::Up);
        EXPECT_EQ(m_events[0].id, "main");
        EXPECT_EQ(m_events[0].x, 120);
        EXPECT_EQ(m_events[0].y, 840);
    }
    EXPECT_THAT(m_event_icon_ids, ::testing::Each(std::string("main")));
    // Activations reach the icon handler only, never the menu handler.
    EXPECT_TRUE(m_chosen.empty());
}

TEST_F(TrayOnBus, ExportsTheMenuInOrderWithSubmenuAndSeparator)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    LayoutNode const root = menu_layout(registered_service(watcher));

    ASSERT_EQ(root.children.size(), 5u);
    EXPECT_EQ(root.children[0].label, "Abrir panel");
    EXPECT_EQ(root.children[1].label, "Límite de carga");
    EXPECT_EQ(root.children[1].children_display, "submenu");
    EXPECT_EQ(root.children[2].label, "Generar informe");
    EXPECT_EQ(root.children[3].type, "separator");
    EXPECT_EQ(root.children[4].label, "Salir");

    auto const& limits = root.children[1].children;
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_EQ(limits[0].label, "60 % (máxima vida)");
    EXPECT_EQ(limits[1].label, "80 % (balance)");
    EXPECT_EQ(limits[2].label, "100 % (sin límite)");
    // Only the submenu entry has children, and any entry with children must be marked as a
    // submenu.
    for (auto const& entry : root.children)
        EXPECT_TRUE(entry.children.empty() || entry.children_display == "submenu") << entry.label;
}

// Plasma reads the layout a level at a time and places a submenu before its
// items arrive: the first time it opens, its labels run off the screen. A
// host that reads a level without a submenu's items is told, on its own, that
// the submenu changed, so that it fetches them before anyone opens it; told
// once until it came for them, in case it answers by reading the top again.
TEST_F(TrayOnBus, AHostThatReadsOneLevelIsToldOfTheSubmenuItLacks)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);

    struct Heard {
        // Each LayoutUpdated heard, as its revision and parent id.
        std::vector<std::pair<guint, int>> updates;
    };
    auto subscribe = [&](GDBusConnection* connection, Heard& heard) {
        return g_dbus_connection_signal_subscribe(connection, service.c_str(), "com.canonical.dbusmenu", "LayoutUpdated",
            "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer data) {
                guint revision = 0;
                int parent = 0;
                g_variant_get(parameters, "(ui)", &revision, &parent);
                static_cast<Heard*>(data)->updates.emplace_back(revision, parent);
            },
            &heard, nullptr);
    };
    Heard asker;
    Heard other;
    // A second host on its own connection that never calls GetLayout; the test expects it hears
    // none of the signals meant for the asker.
    GDBusConnection* other_host = new_peer_connection();
    guint const asker_subscription = subscribe(m_peer, asker);
    guint const other_subscription = subscribe(other_host, other);
    // Both subscriptions are in place once the bus has answered a round trip on each.
    ASSERT_TRUE(name_has_owner(m_peer, service.c_str()));
    ASSERT_TRUE(name_has_owner(other_host, service.c_str()));
    // Whatever the item sent before an answer has arrived with it.
    auto after_a_round_trip = [&] {
        GVariant* version = get_property(m_peer, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Version");
        // ASSERT inside the lambda returns only from the lambda.
        ASSERT_TRUE(version);
        g_variant_unref(version);
        ASSERT_TRUE(name_has_owner(other_host, service.c_str()));
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
    };

    // Read whole, nothing is missing and nothing is told.
    (void)menu_layout(service);
    after_a_round_trip();
    EXPECT_TRUE(asker.updates.empty());

    guint revision = 0;
    // Depth 1 from the root returns the top entries and leaves the submenu's items out.
    LayoutNode const top = layout_at(service, 0, 1, &revision);
    ASSERT_EQ(top.children.size(), 5u);
    LayoutNode const& limits = top.children[1];
    EXPECT_EQ(limits.label, "Límite de carga");
    EXPECT_EQ(limits.children_display, "submenu");
    EXPECT_TRUE(limits.children.empty()) << "one level asked, one level answered";
    EXPECT_TRUE(pump_until([&] { return !asker.updates.empty(); }));
    // The signal carries the revision this GetLayout answered and, as parent, the submenu's own
    // id.
    EXPECT_THAT(asker.updates, ::testing::ElementsAre(std::pair(revision, limits.id)));

    // Reading the top again before coming for the submenu tells nothing new.
    (void)layout_at(service, 0, 1);
    // After the round trip any second signal would already have been handled, so the count staying
    // at one is meaningful.
    after_a_round_trip();
    EXPECT_EQ(asker.updates.size(), 1u);

    auto outcome = call(m_peer, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
        g_variant_new("(i)", limits.id));
    ASSERT_TRUE(outcome.reply) << outcome.error;
    gboolean need_update = TRUE;
    g_variant_get(outcome.reply, "(b)", &need_update);
    g_variant_unref(outcome.reply);
    // AboutToShow answers false, since the menu never changes.
    EXPECT_FALSE(need_update) << "the menu never changes";

    // Reading the submenu is the host coming for it, which rearms the notice for the next read of
    // the top.
    LayoutNode const submenu = layout_at(service, limits.id, 1);
    ASSERT_EQ(submenu.children.size(), 3u);
    EXPECT_EQ(submenu.children[0].label, "60 % (máxima vida)");
    EXPECT_EQ(submenu.children[2].label, "100 % (sin límite)");

    // Once it came, a fresh read of the top (a host that made its menu anew) is told again.
    (void)layout_at(service, 0, 1);
    // Exactly one more signal: the wait stops at two, and the count is checked again after a round
    // trip.
    EXPECT_TRUE(pump_until([&] { return asker.updates.size() == 2; }));
    after_a_round_trip();
    EXPECT_EQ(asker.updates.size(), 2u);
    EXPECT_TRUE(other.updates.empty()) << "told to a host that asked nothing";

    g_dbus_connection_signal_unsubscribe(m_peer, asker_subscription);
    g_dbus_connection_signal_unsubscribe(other_host, other_subscription);
    // other_host is this test's own; TearDown closes only m_peer.
    g_dbus_connection_close_sync(other_host, nullptr, nullptr);
    g_object_unref(other_host);
}

TEST_F(TrayOnBus, UnderscoresInTextsAreNoAccessKeys)
{
    FakeWatcher watcher;
    auto icon = main_builder().menu({ MenuEntry::item("file", "mi_archivo__v2") }).build();
    ASSERT_TRUE(icon) << icon.error().message;
    LayoutNode const root = menu_layout(registered_service(watcher));
    ASSERT_EQ(root.children.size(), 1u);
    // dbusmenu shows a doubled underscore as one.
    EXPECT_EQ(root.children[0].label, "mi__archivo____v2");
}

TEST_F(TrayOnBus, ClickingAMenuItemReachesTheMenuHandlerWithItsId)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);
    LayoutNode const root = menu_layout(service);
    ASSERT_EQ(root.children.size(), 5u);

    struct Case {
        LayoutNode const* node;
        char const* id;
    };
    // The entries are pointers into root, which lives through the loop; limit_60, the separator
    // and the submenu itself are left out.
    Case const cases[] = {
        { &root.children[0], "show" },
        { &root.children[1].children.at(1), "limit_80" },
        { &root.children[1].children.at(2), "limit_100" },
        { &root.children[2], "report" },
        { &root.children[4], "quit" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        m_chosen.clear();
        click_menu_item(service, c.node->id);
        // m_chosen fills in the main context, so the check waits for it rather than reading right
        // after the call.
        EXPECT_TRUE(pump_until([&] { return !m_chosen.empty(); }));
        EXPECT_THAT(m_chosen, ::testing::ElementsAre(c.id));
    }
    // Menu clicks never reach the icon handler.
    EXPECT_TRUE(m_events.empty());
}

TEST_F(TrayOnBus, ClickingTheSubmenuOrTheSeparatorChoosesNothing)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);
    LayoutNode const root = menu_layout(service);
    ASSERT_EQ(root.children.size(), 5u);

    click_menu_item(service, root.children[1].id);
    click_menu_item(service, root.children[3].id);
    click_menu_item(service, root.children[0].id); // a real one, to know the others were handled
    EXPECT_TRUE(pump_until([&] { return !m_chosen.empty(); }));
    // Only "show": the two clicks before it were handled first and chose nothing.
    EXPECT_THAT(m_chosen, ::testing::ElementsAre("show"));
}

TEST_F(TrayOnBus, CarriesThePictureAsArgbInNetworkOrder)
{
    FakeWatcher watcher;
    // Two pixels, RGBA: 10 20 30 ff and aa bb cc 80.
    shell::RgbaImage picture { .rgba = { 0x10, 0x20, 0x30, 0xff, 0xaa, 0xbb, 0xcc, 0x80 }, .width = 2, .height = 1 };
    auto icon = main_builder().icon(picture).build();
    ASSERT_TRUE(icon) << icon.error().message;
    GVariant* pixmaps = get_property(
        m_peer, registered_service(watcher).c_str(), "/StatusNotifierItem", ITEM_INTERFACE, "IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    // Element size 1 reads the byte array as is.
    auto const* data = static_cast<std::uint8_t const*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    EXPECT_THAT(std::vector<std::uint8_t>(data, data + size),
        ::testing::ElementsAre(0xff, 0x10, 0x20, 0x30, 0x80, 0xaa, 0xbb, 0xcc));
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
}

TEST_F(TrayOnBus, DroppingTheIconGivesUpItsNameAndLetsANewOneBuild)
{
    FakeWatcher watcher;
    std::string service;
    {
        auto icon = main_builder().build();
        ASSERT_TRUE(icon) << icon.error().message;
        service = registered_service(watcher);
    }
    // The release went out on the icon's connection; this question comes on another.
    ASSERT_TRUE(settle_icon_connection());
    EXPECT_FALSE(name_has_owner(m_peer, service.c_str()));

    auto again = main_builder().build();
    ASSERT_TRUE(again) << again.error().message;
    // The new icon registers as a second entry with the same watcher.
    EXPECT_TRUE(pump_until([&] { return watcher.registered().size() == 2; }));
    // The new icon takes a bus name different from the released one.
    EXPECT_NE(watcher.registered().back(), service);
}

TEST_F(TrayOnBus, AnIconWhoseLastHandleGoesOnAnotherThreadIsTakenDownOnItsOwn)
{
    FakeWatcher watcher;
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    std::string const service = registered_service(watcher);

    // The last handle is moved into the worker and destroyed there when the lambda's local goes
    // out of scope.
    std::thread worker([moved = std::move(*icon)]() mutable { auto last = std::move(moved); });
    // Replaces the emptied handle, so this thread keeps nothing of the icon.
    icon = std::unexpected(shell::TrayError {});
    worker.join();
    // Right after the join the name is still owned: taking the icon down waits for this thread's
    // main context.
    EXPECT_TRUE(name_has_owner(m_peer, service.c_str())) << "taken down off its thread";
    EXPECT_TRUE(pump_until([&] { return !name_has_owner(m_peer, service.c_str()); }));
}

TEST_F(TrayOnBus, ASecondIconAtOnceIsRefused)
{
    // No watcher is needed; the second build is refused while the first icon lives.
    auto first = main_builder().build();
    ASSERT_TRUE(first) << first.error().message;
    auto second = shell::TrayIconBuilder("other").build();
    ASSERT_FALSE(second);
    // The error names what was refused, the tray item.
    EXPECT_THAT(second.error().message, ::testing::HasSubstr("tray item"));
}

TEST_F(TrayOnBus, TheRegistryFindsTheIconFromAnyThreadAndKeepsItAlive)
{
    FakeWatcher watcher;
    shell::TrayRegistry registry;
    ASSERT_TRUE(main_builder().build(registry));
    std::string const service = registered_service(watcher);

    std::thread worker([&] {
        // The registry hands out a handle on a worker thread, and the tooltip set through it
        // reaches the bus.
        auto found = registry.find("main");
        ASSERT_TRUE(found);
        found->set_tooltip("Batería: 100% · enchufada");
        EXPECT_FALSE(registry.find("other"));
    });
    worker.join();
    EXPECT_TRUE(pump_until([&] { return tooltip_title(service) == "Batería: 100% · enchufada"; }));

    // Building the same id again through the registry replaces the icon.
    ASSERT_TRUE(main_builder().build(registry));
    ASSERT_TRUE(settle_icon_connection());
    EXPECT_FALSE(name_has_owner(m_peer, service.c_str()));
    EXPECT_TRUE(registry.find("main"));
    // remove reports true when an icon with that id was there to take out.
    EXPECT_TRUE(registry.remove("main"));
    EXPECT_FALSE(registry.find("main"));
}

TEST_F(TrayOnBus, AHandlerMayDropTheLastHandleOnItsIcon)
{
    FakeWatcher watcher;
    std::optional<shell::TrayIcon> held;
    auto icon = main_builder()
                    .on_menu_event([&](shell::MenuEvent const& event) {
                        m_chosen.push_back(event.id);
                        held.reset();
                    })
                    .build();
    ASSERT_TRUE(icon) << icon.error().message;
    // held is the only handle left; the handler's reset takes the icon down.
    held = std::move(*icon);
    icon = std::unexpected(shell::TrayError {});
    std::string const service = registered_service(watcher);
    LayoutNode const root = menu_layout(service);
    ASSERT_FALSE(root.children.empty());

    click_menu_item(service, root.children[0].id);
    // The icon leaves the bus after the handler dropped it, and the click was still heard once.
    EXPECT_TRUE(pump_until([&] { return !name_has_owner(m_peer, service.c_str()); }));
    EXPECT_THAT(m_chosen, ::testing::ElementsAre("show"));
}

}
}

namespace velmora::testing {
namespace {

// What the program asks before it hides its window: whether a host shows the
// icon, from the watcher's own flag, known at once and followed afterwards.
TEST_F(TrayOnBus, ShownFollowsTheWatchersHostAsItComesAndGoes)
{
    // Held in an optional so the watcher can leave the bus mid-test and a new one come.
    std::optional<FakeWatcher> watcher(std::in_place);
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    // Before the main loop has run, shown() answers true.
    EXPECT_TRUE(icon->shown()) << "unknown before the main loop ran";

    watcher->set_host_registered(false);
    EXPECT_TRUE(pump_until([&] { return !icon->shown(); }));
    watcher->set_host_registered(true);
    EXPECT_TRUE(pump_until([&] { return icon->shown(); }));

    // A watcher that leaves takes its host with it, so the icon stops being shown.
    watcher.reset();
    EXPECT_TRUE(pump_until([&] { return !icon->shown(); })) << "still shown by a watcher that left";
    FakeWatcher restarted;
    EXPECT_TRUE(pump_until([&] { return icon->shown(); }));
}

// The program makes a window hidden into the tray reachable when the tray goes:
// the icon's handler, and the registry's for the icons built into it, hear
// each way the last host goes, and its return. A host that goes before the
// main loop first runs, when the program's setup has already hidden its window
// into it, is heard as well.
TEST_F(TrayOnBus, TheShownHandlersHearEachWayTheHostGoesAndComesBack)
{
    enum class Way { HostUnregisters, WatcherLeaves };
    struct Case {
        Way way;
        bool before_the_loop;
        char const* name;
    };
    // Each way the host goes, once after the icon settled and once before the main loop has run at
    // all.
    Case const cases[] = {
        { Way::HostUnregisters, false, "the watcher's host unregisters" },
        { Way::WatcherLeaves, false, "the watcher leaves the bus" },
        { Way::HostUnregisters, true, "the watcher's host unregisters before the main loop runs" },
        { Way::WatcherLeaves, true, "the watcher leaves the bus before the main loop runs" },
    };
    for (auto const& [way, before_the_loop, name] : cases) {
        SCOPED_TRACE(name);
        std::optional<FakeWatcher> watcher(std::in_place);
        shell::TrayRegistry registry;
        std::vector<bool> heard;
        std::vector<bool> registry_heard;
        registry.on_shown_change([&] { registry_heard.push_back(registry.any_shown()); });
        auto icon = main_builder().on_shown_change([&](bool shown) { heard.push_back(shown); }).build(registry);
        ASSERT_TRUE(icon) << icon.error().message;
        EXPECT_TRUE(icon->shown());
        // Lets registration and the first host query finish, so the later change is heard against
        // a settled start.
        if (!before_the_loop) {
            (void)registered_service(*watcher);
            ASSERT_TRUE(settle_icon_connection());
            // Shown from the start and still shown is no change, so nothing is heard.
            EXPECT_TRUE(heard.empty()) << "shown from the start, and still";
        }

        if (way == Way::HostUnregisters)
            watcher->set_host_registered(false);
        else
            watcher.reset();
        EXPECT_TRUE(pump_until([&] { return !heard.empty(); }));
        EXPECT_THAT(heard, ::testing::ElementsAre(false));
        // The registry's handler asks any_shown(), which is false while the only icon is not
        // shown.
        EXPECT_THAT(registry_heard, ::testing::ElementsAre(false));

        // The host comes back either on the same watcher or with a new watcher that has one.
        if (watcher)
            watcher->set_host_registered(true);
        else
            watcher.emplace(true);
        EXPECT_TRUE(pump_until([&] { return heard.size() == 2; }));
        EXPECT_THAT(heard, ::testing::ElementsAre(false, true));
        EXPECT_THAT(registry_heard, ::testing::ElementsAre(false, true));
        // After the return, shown() answers true again, as the last handler call said.
        EXPECT_TRUE(icon->shown());
    }
}

TEST_F(TrayOnBus, NotShownUntilAHostRegisters)
{
    enum class Start { NoWatcher, AWatcherWithoutHost };
    for (auto start : { Start::NoWatcher, Start::AWatcherWithoutHost }) {
        SCOPED_TRACE(start == Start::NoWatcher ? "no watcher" : "a watcher without a host");
        std::optional<FakeWatcher> watcher;
        // A watcher that says no host is registered.
        if (start == Start::AWatcherWithoutHost)
            watcher.emplace(false);
        shell::TrayRegistry registry;
        auto icon = main_builder().build(registry);
        ASSERT_TRUE(icon) << icon.error().message;
        // By the time this returns, the icon has had its answer, or found no watcher.
        ASSERT_TRUE(settle_icon_connection());
        EXPECT_FALSE(icon->shown());
        // The registry is not shown either, since its only icon is not.
        EXPECT_FALSE(registry.any_shown());

        if (watcher)
            watcher->set_host_registered(true);
        else
            watcher.emplace(true);
        // The registry turns shown once the icon's host appears, whichever way it came.
        EXPECT_TRUE(pump_until([&] { return registry.any_shown(); }));
        EXPECT_TRUE(icon->shown());
    }
}

// Plasma's watcher (kded's) outlives plasmashell: when the panel ends, its
// host's bus name leaves, but the watcher says nothing and goes on answering
// that a host is registered. Where hosts own such names, the last one leaving
// is the tray going, whatever the watcher says; one that comes back is a host
// again, with the watcher's answer.
TEST_F(TrayOnBus, ATrayGoesWhenTheLastHostNameLeavesWhateverTheWatcherSays)
{
    enum class Comes { BeforeTheIcon, AfterTheIcon };
    struct Case {
        char const* name;
        Comes comes;
        char const* trace;
    };
    // Two host names of one form, owned before or after the icon, and one of another form.
    Case const cases[] = {
        { "org.kde.StatusNotifierHost-4242", Comes::BeforeTheIcon, "Plasma's host, there when the icon is made" },
        { "org.kde.StatusNotifierHost-4243", Comes::AfterTheIcon, "Plasma's host, coming after the icon" },
        { "org.freedesktop.StatusNotifierHost-4244-1", Comes::BeforeTheIcon, "waybar's host" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.trace);
        // The watcher says a host is registered all along; only the host name comes and goes.
        FakeWatcher watcher(true);
        std::optional<FakeHostName> host;
        if (c.comes == Comes::BeforeTheIcon)
            host.emplace(c.name);
        std::vector<bool> heard;
        auto icon = main_builder().on_shown_change([&](bool shown) { heard.push_back(shown); }).build();
        ASSERT_TRUE(icon) << icon.error().message;
        if (c.comes == Comes::AfterTheIcon)
            host.emplace(c.name);
        (void)registered_service(watcher);
        ASSERT_TRUE(settle_icon_connection());
        EXPECT_TRUE(icon->shown());
        EXPECT_TRUE(heard.empty());

        // The host name leaves with its connection and the watcher is told nothing.
        host.reset();
        EXPECT_TRUE(pump_until([&] { return !icon->shown(); })) << "the watcher still answers true";
        EXPECT_TRUE(pump_until([&] { return !heard.empty(); }));
        EXPECT_THAT(heard, ::testing::ElementsAre(false));

        // The name returns, and with the watcher still answering true the icon is shown again.
        host.emplace(c.name);
        EXPECT_TRUE(pump_until([&] { return icon->shown(); }));
        EXPECT_TRUE(pump_until([&] { return heard.size() == 2; }));
        EXPECT_THAT(heard, ::testing::ElementsAre(false, true));

        // The watcher's answer still counts beside the names.
        watcher.set_host_registered(false);
        // With a host name present, the watcher saying no host still hides the icon.
        EXPECT_TRUE(pump_until([&] { return !icon->shown(); }));
    }
}

TEST_F(TrayOnBus, WhileAnyHostNameRemainsTheTrayStays)
{
    FakeWatcher watcher(true);
    // Two host names at once, one of each form.
    std::optional<FakeHostName> panel(std::in_place, "org.kde.StatusNotifierHost-5001");
    std::optional<FakeHostName> bar(std::in_place, "org.freedesktop.StatusNotifierHost-5002-1");
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;

    panel.reset();
    ASSERT_TRUE(settle_icon_connection());
    // One host name remains, so the icon stays shown.
    EXPECT_TRUE(icon->shown());
    bar.reset();
    // The last name gone, the icon is no longer shown though the watcher still says true.
    EXPECT_TRUE(pump_until([&] { return !icon->shown(); }));
}

// GNOME's AppIndicator extension is its own watcher and host and owns no host
// name: its watcher's answer stands, whatever other names come and go.
TEST_F(TrayOnBus, WithoutHostNamesTheWatchersAnswerStands)
{
    FakeWatcher watcher(true);
    auto icon = main_builder().build();
    ASSERT_TRUE(icon) << icon.error().message;
    (void)registered_service(watcher);

    // None of these is a host name in the forms used above, so their coming and going must change
    // nothing.
    for (char const* name : { "org.kde.StatusNotifierHost", "org.kde.StatusNotifierItem-7-1", "org.kde.plasmashell",
             "org.freedesktop.Notifications" }) {
        SCOPED_TRACE(name);
        { FakeHostName comes_and_goes(name); }
        // Gives the icon time to hear the name come and go before shown() is checked.
        ASSERT_TRUE(settle_icon_connection());
        EXPECT_TRUE(icon->shown());
    }
    // With no host names seen, the watcher's answer alone decides: false hides, true shows.
    watcher.set_host_registered(false);
    EXPECT_TRUE(pump_until([&] { return !icon->shown(); }));
    watcher.set_host_registered(true);
    EXPECT_TRUE(pump_until([&] { return icon->shown(); }));
}

}
}
