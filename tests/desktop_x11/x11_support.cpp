#include "x11_support.hpp"

#include <cstdlib>
#include <sstream>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "desktop/bus_support.hpp"

namespace velmora::testing {

namespace {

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
    return XGetSelectionOwner(display, selection) != None;
}

}

bool wait_for_xembed_tray() { return pump_until([] { return tray_selection_owned(); }); }

bool wait_for_no_xembed_tray() { return pump_until([] { return !tray_selection_owned(); }); }

std::vector<ScreenArea> own_viewable_windows()
{
    // Asked of xdotool, so that a window vanishing meanwhile is its problem
    // and not an X error in this process.
    std::vector<ScreenArea> found;
    auto out = run_xdotool({ "search", "--onlyvisible", "--classname", TEST_PROGRAM_NAME, "getwindowgeometry", "--shell", "%@" });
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
        shown = shown || (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(window));
    }
    g_list_free(toplevels);
    return shown;
}

bool xdotool(std::vector<std::string> arguments)
{
    return run_xdotool(std::move(arguments)).has_value();
}

}
