#include "x11_support.hpp"

#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "desktop/bus_support.hpp"

namespace velmora::testing {

namespace {

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void collect(Display* display, Window window, std::vector<ScreenArea>& found)
{
    XClassHint hint {};
    if (XGetClassHint(display, window, &hint)) {
        bool const ours = hint.res_name && std::strcmp(hint.res_name, TEST_PROGRAM_NAME) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes {};
        if (ours && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
            int x = 0;
            int y = 0;
            Window child = 0;
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
            found.push_back({ x, y, attributes.width, attributes.height });
        }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i)
            collect(display, children[i], found);
        XFree(children);
    }
}

}

bool wait_for_xembed_tray()
{
    Display* display = x_display();
    Atom const selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    return pump_until([&] { return XGetSelectionOwner(display, selection) != None; });
}

std::vector<ScreenArea> own_viewable_windows()
{
    Display* display = x_display();
    XSync(display, False);
    std::vector<ScreenArea> found;
    collect(display, DefaultRootWindow(display), found);
    return found;
}

bool xdotool(std::vector<std::string> arguments)
{
    std::vector<char*> argv { const_cast<char*>("xdotool") };
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
            nullptr))
        return false;
    return g_spawn_check_wait_status(status, nullptr);
}

}
