#pragma once
// The shell's own plug-ins. (Tray, notification and start at login live in
// shell/tray.hpp, shell/notification.hpp and shell/autostart.hpp.)

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/log.hpp"
#include "shell/plugin.hpp"

namespace shell::plugins {

// Logging: applies the configuration and routes GLib/GTK/WebKit records in.
std::shared_ptr<Plugin> log(log::Config);
// "shell": the page script that sends clicked external links with a new target to the browser.
std::shared_ptr<Plugin> links();
std::shared_ptr<Plugin> opener();
std::shared_ptr<Plugin> store();
std::shared_ptr<Plugin> dialog();
std::shared_ptr<Plugin> fs();
std::shared_ptr<Plugin> os();

}

namespace shell::opener {

// Opens with the system's default application; for the program's own use (the page
// goes through "plugin:opener|…" and its scope).
std::expected<void, Error> open_url(std::string const& url);
std::expected<void, Error> open_path(std::filesystem::path const& path);
std::expected<void, Error> reveal_item_in_dir(std::filesystem::path const& path);

}

