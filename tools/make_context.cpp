// Writes generate_context(): the program's identity and window from its
// configuration file, the window's and the notifications' icons as raw RGBA, and
// the generated asset and permission tables.

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include "emit.hpp"
#include "generators.hpp"

namespace gen {

namespace {

using nlohmann::json;

std::vector<std::uint8_t> icon_rgba(std::string const& path, int& width, int& height)
{
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot read icon " + path + ": " + message);
    }
    if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        g_object_unref(pixbuf);
        pixbuf = with_alpha;
    }
    width = gdk_pixbuf_get_width(pixbuf);
    height = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    auto const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < height; ++y)
        rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
    g_object_unref(pixbuf);
    return rgba;
}

std::string opt(json const& w, char const* key)
{
    return w.contains(key) && !w[key].is_null() ? fmt::format("{}", w[key].get<int>()) : "std::nullopt";
}

std::string flag(json const& w, char const* key, bool fallback) { return w.value(key, fallback) ? "true" : "false"; }

std::string window_source(json const& w)
{
    auto color = w.value("backgroundColor", std::vector<int> { 255, 255, 255, 255 });
    if (color.size() != 4)
        throw std::runtime_error("backgroundColor needs four components");
    std::string s = "    {\n        WindowConfig w;\n";
    s += fmt::format("        w.label = {};\n        w.url = {};\n        w.title = {};\n", literal(w.value("label", "main")),
        literal(w.value("url", "index.html")), literal(w.value("title", "")));
    s += fmt::format("        w.width = {};\n        w.height = {};\n", w.value("width", 800), w.value("height", 600));
    s += fmt::format("        w.min_width = {};\n        w.min_height = {};\n", opt(w, "minWidth"), opt(w, "minHeight"));
    s += fmt::format("        w.max_width = {};\n        w.max_height = {};\n", opt(w, "maxWidth"), opt(w, "maxHeight"));
    s += fmt::format("        w.center = {};\n        w.resizable = {};\n        w.maximizable = {};\n", flag(w, "center", false),
        flag(w, "resizable", true), flag(w, "maximizable", true));
    s += fmt::format("        w.minimizable = {};\n        w.closable = {};\n        w.fullscreen = {};\n", flag(w, "minimizable", true),
        flag(w, "closable", true), flag(w, "fullscreen", false));
    s += fmt::format("        w.maximized = {};\n        w.focus = {};\n        w.visible = {};\n", flag(w, "maximized", false),
        flag(w, "focus", true), flag(w, "visible", true));
    s += fmt::format("        w.decorations = {};\n        w.shadow = {};\n        w.transparent = {};\n", flag(w, "decorations", true),
        flag(w, "shadow", true), flag(w, "transparent", false));
    s += fmt::format("        w.always_on_top = {};\n        w.skip_taskbar = {};\n        w.drag_drop = {};\n",
        flag(w, "alwaysOnTop", false), flag(w, "skipTaskbar", false), flag(w, "dragDropEnabled", true));
    s += fmt::format("        w.zoom_hotkeys = {};\n        w.devtools = {};\n", flag(w, "zoomHotkeysEnabled", false), flag(w, "devtools", false));
    s += fmt::format("        w.background = Color {{ {}, {}, {}, {} }};\n", color[0], color[1], color[2], color[3]);
    return s + "        context.windows.push_back(std::move(w));\n    }\n";
}

}

int make_context(std::string const& config_path, std::string const& window_icon, std::string const& notification_icon,
    std::string const& output, bool development)
{
    auto config = json::parse(read_all(config_path));
    int width = 0, height = 0;
    auto rgba = icon_rgba(window_icon, width, height);
    int large_width = 0, large_height = 0;
    auto large_rgba = icon_rgba(notification_icon, large_width, large_height);

    std::string src = "// Generated from the application configuration; do not edit.\n"
                      "#include <cstdint>\n#include <span>\n\n#include \"shell/context.hpp\"\n\n"
                      "namespace shell::generated {\nstd::span<const Asset> assets();\nPermissionTable permissions();\n}\n\n"
                      "namespace {\n";
    src += fmt::format("const std::uint8_t icon[] = {};\n", byte_list(rgba));
    src += fmt::format("const std::uint8_t notification_icon[] = {};\n}}\n\n", byte_list(large_rgba));
    src += "namespace shell {\n\nContext generate_context()\n{\n    Context context;\n";
    src += fmt::format("    context.identity.product_name = {};\n", literal(config.at("productName").get<std::string>()));
    src += fmt::format("    context.identity.version = {};\n", literal(config.at("version").get<std::string>()));
    src += fmt::format("    context.identity.identifier = {};\n", literal(config.at("identifier").get<std::string>()));
    src += fmt::format("    context.identity.package_name = {};\n", literal(config.value("packageName", "")));
    src += fmt::format("    context.identity.description = {};\n", literal(config.value("description", "")));
    for (auto const& author : config.value("authors", std::vector<std::string> {}))
        src += fmt::format("    context.identity.authors.push_back({});\n", literal(author));
    src += fmt::format("    context.scheme = {};\n", literal(config.value("scheme", "velmora")));
    auto const& build = config.value("build", json::object());
    if (development && build.contains("devUrl"))
        src += fmt::format("    context.dev_url = {};\n", literal(build["devUrl"].get<std::string>()));
    for (auto const& w : config.at("app").at("windows"))
        src += window_source(w);
    src += fmt::format("    context.default_icon = Icon {{ {}, {}, icon }};\n", width, height);
    src += fmt::format("    context.notification_icon = Icon {{ {}, {}, notification_icon }};\n", large_width, large_height);
    src += "    context.assets = generated::assets();\n    context.permissions = generated::permissions();\n"
           "    return context;\n}\n\n}\n";
    return write_if_changed(output, src) ? 0 : 1;
}

}
