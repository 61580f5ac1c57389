#pragma once
// The application context: the program's fixed description (identity, windows,
// front end, icon, embedded assets, resolved permission grant), generated at
// build time and handed to the shell once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"
#include "shell/permissions.hpp"

namespace shell {

struct Color {
    std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

struct WindowConfig {
    std::string label { "main" };
    std::string url { "index.html" }; // path of the embedded page
    std::string title;
    int width = 800, height = 600;
    std::optional<int> min_width, min_height, max_width, max_height;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool focus = true, visible = true, decorations = true, shadow = true, transparent = false;
    bool always_on_top = false, skip_taskbar = false;
    bool drag_drop = true, zoom_hotkeys = false, devtools = false;
    Color background;
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier; // names the per-user application-data folder
    std::string package_name;
    std::string description;
    std::vector<std::string> authors;
};

// One embedded asset: the body as stored (Brotli) and the size it has once decompressed.
struct Asset {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;
};

struct Icon {
    int width = 0, height = 0;
    std::span<const std::uint8_t> rgba; // rows top to bottom, 8 bits a channel
};

struct Context {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::string scheme { "velmora" };        // the custom scheme the embedded assets are served under
    std::optional<std::string> dev_url;      // development builds load this instead of the assets
    std::span<const Asset> assets;
    Icon default_icon;      // the window's, 16 x 16
    Icon notification_icon; // the same picture for notices, which services show at 32 to 128 pixels
    PermissionTable permissions;
};

// Defined by the generated context linked into the executable.
Context generate_context();

// Builds the generated context on a thread of its own with the given stack size and
// waits for it; an error when that thread cannot be started.
std::expected<Context, Error> generate_context_on_thread(std::size_t stack_bytes = 8 * 1024 * 1024);

}
