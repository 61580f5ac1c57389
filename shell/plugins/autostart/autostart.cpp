/*
 * Manages a per-user start-at-login entry: a desktop-entry file named after the identifier, in the
 * autostart folder of the configuration home. entry_path resolves that file for enable, disable
 * and is_enabled, and each of them fails with text when the identifier is not a plain file name or
 * no configuration home is found. enable writes the entry with an Exec line for the configured or
 * running executable and its arguments, and is_enabled reads it back through GKeyFile.
 */
#include "shell/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "desktop_entry.hpp"
#include "platform/folder.hpp"

namespace shell {

namespace {

// Prefers an absolute XDG_CONFIG_HOME, then HOME/.config, and refuses a relative HOME as well;
// e.g. XDG_CONFIG_HOME="cfg" with HOME="/home/u" gives /home/u/.config.
std::expected<std::filesystem::path, std::string> config_home()
{
    // The base-directory rules ignore a relative XDG_CONFIG_HOME.
    if (char const* value = std::getenv("XDG_CONFIG_HOME"); value && value[0] == '/')
        return std::filesystem::path(value);
    if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".config";
    return std::unexpected(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
}

// Resolved through the Linux /proc/self/exe link, so the Exec line names the binary that is
// running.
std::expected<std::filesystem::path, std::string> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(fmt::format("cannot find the running executable: {}", error.message()));
    return path;
}

// Keeps the entry directly inside the autostart folder: "com.example.app" passes, while "", ".",
// "..", "a/b" or a name holding NUL is refused.
bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// Lets a unique_ptr release the key file on every return path of is_enabled.
struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};

}

Autostart::Autostart(AutostartConfig config)
    : m_config(std::move(config))
{
}

std::expected<std::filesystem::path, std::string> Autostart::entry_path() const
{
    if (!is_plain_file_name(m_config.identifier))
        return std::unexpected(fmt::format("unusable autostart identifier \"{}\"", m_config.identifier));
    std::filesystem::path base;
    if (m_config.config_home) {
        base = *m_config.config_home;
    } else {
        auto found = config_home();
        if (!found)
            return std::unexpected(found.error());
        base = *found;
    }
    return base / "autostart" / (m_config.identifier + ".desktop");
}

std::expected<void, std::string> Autostart::enable() const
{
    auto path = entry_path();
    if (!path)
        return std::unexpected(path.error());
    std::filesystem::path executable;
    if (m_config.executable) {
        executable = *m_config.executable;
    } else {
        auto found = running_executable();
        if (!found)
            return std::unexpected(found.error());
        executable = *found;
    }

    // An empty display name falls back to the identifier, which entry_path has already checked is
    // non-empty, so Name is never empty.
    std::string const& name = m_config.name.empty() ? m_config.identifier : m_config.name;
    // Name is string-escaped here, while desktop_exec_value quotes each argument and then escapes
    // the whole Exec value.
    std::string const content = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_entry::escape_string(name), desktop_exec_value(executable.string(), m_config.args));

    // The autostart folder may not exist yet, and the write below does not create folders.
    if (auto made = platform::create_private_folders(path->parent_path()); !made)
        return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), made.error().message()));

    // Written through a temporary file and a rename, so a session that starts
    // meanwhile never reads half an entry.
    GError* g_error = nullptr;
    // On failure GLib sets g_error, so its message is copied before the error is freed.
    if (!g_file_set_contents(path->c_str(), content.data(), static_cast<gssize>(content.size()), &g_error)) {
        std::string message = g_error->message;
        g_error_free(g_error);
        return std::unexpected(message);
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const
{
    auto path = entry_path();
    if (!path)
        return std::unexpected(path.error());
    std::error_code error;
    // The error_code overload treats an absent file as no error, so disabling twice succeeds.
    std::filesystem::remove(*path, error);
    if (error)
        return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), error.message()));
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const
{
    auto path = entry_path();
    if (!path)
        return std::unexpected(path.error());

    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    GError* g_error = nullptr;
    if (!g_key_file_load_from_file(file.get(), path->c_str(), G_KEY_FILE_NONE, &g_error)) {
        bool const absent = g_error_matches(g_error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        // Any key-file parse error counts here, while other failures, such as a permission error,
        // are reported.
        bool const unparsable = g_error->domain == G_KEY_FILE_ERROR;
        std::string message = g_error->message;
        g_error_free(g_error);
        // A session skips an entry it cannot parse, so that one starts nothing either.
        if (absent || unparsable)
            return false;
        return std::unexpected(fmt::format("cannot read {}: {}", path->string(), message));
    }

    // Reads a boolean of the Desktop Entry group, and a missing or non-boolean value gives the
    // fallback; e.g. an entry without X-GNOME-Autostart-enabled still counts as enabled.
    auto flag = [&](char const* key, bool fallback) {
        GError* ignored = nullptr;
        gboolean value = g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, key, &ignored);
        if (ignored) {
            g_error_free(ignored);
            return fallback;
        }
        return value != FALSE;
    };
    // Hidden=true is how a user's entry masks one; GNOME also honours its own switch.
    return !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
}

}
