/*
 * Supports the XEmbed tests by watching the tray selection _NET_SYSTEM_TRAY_S0 on GDK's default
 * display, acting as a minimal XEmbed tray, and running xdotool for window lookups and input. The
 * wait helpers poll through pump_until, so the main context keeps running while they wait.
 * StandInTray opens its own Xlib connection, so its selection, messages and save set belong to a
 * different client than the GTK icon under test. Its events are read only when dock_requested is
 * called, and dock needs a request seen before it.
 */
#include "x11_support.hpp"

#include <array>
#include <cstdlib>
#include <sstream>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "desktop/bus_support.hpp"

namespace velmora::testing {

namespace {

// Runs xdotool synchronously and returns its standard output. The result is nullopt when xdotool
// cannot start or does not exit with status zero; standard error is discarded.
std::optional<std::string> run_xdotool(std::vector<std::string> arguments)
{
    std::vector<char*> argv { const_cast<char*>("xdotool") };
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* out = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &out, nullptr, &status, nullptr))
        return std::nullopt;
    // A null output buffer is taken as empty text.
    std::string text = out ? out : "";
    g_free(out);
    if (!g_spawn_check_wait_status(status, nullptr))
        return std::nullopt;
    return text;
}

}

namespace {

bool tray_selection_owned()
{
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Atom const selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    // None means no tray owns the selection for screen 0.
    return XGetSelectionOwner(display, selection) != None;
}

}

namespace {

Display* xdisplay(void* display) { return static_cast<Display*>(display); }

// The tray protocol's client messages, 32-bit data.
void send_message(Display* display, Window to, long mask, Atom type, std::array<long, 5> const& data)
{
    // Zeroed so that unset fields are zero; all five 32-bit data slots are always filled.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = to;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i)
        event.xclient.data.l[i] = data[i];
    // With propagate False, the event goes to clients that selected mask on the target. With
    // NoEventMask it goes to the client that created the window, which is the icon.
    XSendEvent(display, to, False, mask, &event);
}

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;

}

StandInTray::StandInTray()
    : m_display(XOpenDisplay(nullptr))
{
    Display* display = xdisplay(m_display);
    if (!display)
        std::abort();
    Window const root = DefaultRootWindow(display);
    m_window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    Atom const selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    // CurrentTime takes the selection from any owner, so a second StandInTray takes over from the
    // first.
    XSetSelectionOwner(display, selection, m_window, CurrentTime);
    // A new tray says so on the root window, and icons waiting for one ask it.
    send_message(display, root, StructureNotifyMask, XInternAtom(display, "MANAGER", False),
        { CurrentTime, static_cast<long>(selection), static_cast<long>(m_window), 0, 0 });
    // XSync makes the new owner and the MANAGER message reach the server before the constructor
    // returns.
    XSync(display, False);
}

StandInTray::~StandInTray() { XCloseDisplay(xdisplay(m_display)); }

void StandInTray::release()
{
    Display* display = xdisplay(m_display);
    XSetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False), None, CurrentTime);
    XSync(display, False);
}

bool StandInTray::dock_requested()
{
    Display* display = xdisplay(m_display);
    Atom const opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    // Drains every queued event. For a dock request, data.l[2] is the icon window, and a later
    // request replaces an earlier one. Once m_icon is set it stays, so the result stays true.
    while (XPending(display) > 0) {
        XEvent event {};
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode
            && event.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK)
            m_icon = static_cast<Window>(event.xclient.data.l[2]);
    }
    return m_icon != 0;
}

void StandInTray::dock()
{
    Display* display = xdisplay(m_display);
    if (!dock_requested())
        std::abort();
    // Back to the root window when this connection closes, as a tray's icons go.
    XAddToSaveSet(display, m_icon);
    XReparentWindow(display, m_icon, m_window, 0, 0);
    // EMBEDDED_NOTIFY tells the icon it is embedded, with the embedder window in data.l[3].
    send_message(display, m_icon, NoEventMask, XInternAtom(display, "_XEMBED", False),
        { CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, static_cast<long>(m_window), 0 });
    XSync(display, False);
}

bool wait_for_xembed_tray() { return pump_until([] { return tray_selection_owned(); }); }

bool wait_for_no_xembed_tray() { return pump_until([] { return !tray_selection_owned(); }); }

std::vector<ScreenArea> own_viewable_windows()
{
    // Asked of xdotool, so that a window vanishing meanwhile is its problem
    // and not an X error in this process.
    std::vector<ScreenArea> found;
    // With --shell, each window prints WINDOW, X, Y, WIDTH, HEIGHT and SCREEN lines, SCREEN last,
    // so SCREEN closes a record. For example, "X=10", "Y=4", "WIDTH=24", "HEIGHT=24", "SCREEN=0"
    // gives one area {10, 4, 24, 24}.
    auto out = run_xdotool({ "search", "--onlyvisible", "--classname", TEST_PROGRAM_NAME, "getwindowgeometry", "--shell", "%@" });
    // A failed run yields an empty list.
    if (!out)
        return found;
    std::istringstream lines(*out);
    std::string line;
    ScreenArea area;
    while (std::getline(lines, line)) {
        auto const equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string const key = line.substr(0, equals);
        // atoi gives 0 for text that is not a number.
        int const value = std::atoi(line.c_str() + equals + 1);
        if (key == "X")
            area.x = value;
        else if (key == "Y")
            area.y = value;
        else if (key == "WIDTH")
            area.width = value;
        else if (key == "HEIGHT")
            area.height = value;
        else if (key == "SCREEN")
            found.push_back(area);
    }
    return found;
}

bool a_menu_is_shown()
{
    GList* toplevels = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WIDGET(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        // Only a mapped toplevel whose direct child is a GtkMenu counts, so a menu that is built
        // but hidden does not.
        shown = shown || (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(window));
    }
    g_list_free(toplevels);
    return shown;
}

bool xdotool(std::vector<std::string> arguments)
{
    // The output is dropped; only success counts.
    return run_xdotool(std::move(arguments)).has_value();
}

}
