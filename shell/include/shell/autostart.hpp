#pragma once
// Start at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config when the variable
// is unset or not absolute), whose command line starts the executable with the
// configured arguments.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

struct AutostartConfig {
    std::string identifier;  // file name of the entry, without ".desktop"
    std::string name;        // the entry's Name, as session settings show it
    std::vector<std::string> args;              // e.g. {"--minimized"}
    std::optional<std::filesystem::path> executable; // default: the running executable
    std::optional<std::filesystem::path> config_home; // default: as described above
};

class Autostart {
public:
    explicit Autostart(AutostartConfig);

    // Writes the entry (replacing one that is there) and the folders it needs.
    [[nodiscard]] std::expected<void, std::string> enable() const;
    // Removes the entry; no entry is no failure.
    [[nodiscard]] std::expected<void, std::string> disable() const;
    // True when the entry exists and is not marked Hidden.
    [[nodiscard]] std::expected<bool, std::string> is_enabled() const;

    [[nodiscard]] std::expected<std::filesystem::path, std::string> entry_path() const;

private:
    AutostartConfig m_config;
};

// The value of an Exec key that runs `program` with `args`, each quoted and
// escaped as the desktop-entry rules require.
[[nodiscard]] std::string desktop_exec_value(std::string_view program, std::span<const std::string> args);

// Serves one "plugin:autostart|<command>" call: enable, disable (both answer
// null) and is_enabled (a boolean).
[[nodiscard]] std::expected<nlohmann::json, std::string> handle_autostart_command(
    const Autostart&, std::string_view command, const nlohmann::json& args);

}
