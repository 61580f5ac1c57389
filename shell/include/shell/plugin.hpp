#pragma once
// A shell plug-in: a name, its commands under "plugin:NAME|COMMAND" (reached only
// through the permission grant), an optional page script, and hooks.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace shell {

struct PluginCall {
    std::string command;        // the part after '|'
    nlohmann::json args;        // always an object
    std::string window_label;
    Scope const* scope = nullptr; // the plug-in's whole-plug-in scope from the grant, if any
    Responder responder;
    AppHandle app;
    std::string plugin;          // NAME, so that texts can name the whole key
    std::string key() const { return "plugin:" + plugin + "|" + command; }
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Main thread, when the event loop is ready, before the setup hook.
    virtual void initialize(AppHandle const&) { }
    // Returns false when the plug-in has no such command.
    virtual bool handle(PluginCall&) { return false; }
    // A script the plug-in adds to every page (top frame, document start).
    virtual std::string page_script() const { return {}; }
    // Main thread, for every run event, before the program's callback.
    virtual void on_run_event(AppHandle const&, RunEvent&) { }
};

}
