/*
 * Answers the built-in event, window, app and path commands of a PluginCall. Each handler returns
 * true once it has answered the call, resolved or rejected, and returns false for a command it
 * does not know, leaving the caller to try elsewhere. Event commands go to AppCore's listener
 * registry and emit. Window and app commands go to the backend and the context's configured
 * windows. Path commands are pure string work with std::filesystem.
 */
#include "core_commands.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace shell::detail {

namespace {

// Rejects the call itself when the key is missing or not a string, so a caller that sees nullopt
// just returns true.
std::optional<std::string> string_arg(PluginCall& call, char const* key)
{
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) {
        call.responder.reject(invalid_args_text(call.key(), key, "expected a string"));
        return std::nullopt;
    }
    return it->get<std::string>();
}

void answer(PluginCall& call, std::expected<void, Error> const& result)
{
    if (result)
        call.responder.resolve(nullptr);
    else
        call.responder.reject(result.error().message);
}

WindowConfig const* window_config(AppCore& core, std::string const& label)
{
    for (auto const& w : core.context().windows)
        if (w.label == label)
            return &w;
    return nullptr;
}

}

bool event_command(AppCore& core, PluginCall& call)
{
    if (call.command == "listen") {
        auto event = string_arg(call, "event");
        if (!event)
            return true;
        // A missing handler counts as 0; only an integer is kept as the page's callback number,
        // and the reply is the new listener id.
        auto handler = call.args.value("handler", nlohmann::json(0));
        if (!handler.is_number_integer()) {
            call.responder.reject(invalid_args_text("plugin:event|listen", "handler", "expected an integer"));
            return true;
        }
        call.responder.resolve(core.listen(*event, call.window_label, handler.get<std::int64_t>()));
        return true;
    }
    if (call.command == "unlisten") {
        auto event = string_arg(call, "event");
        if (!event)
            return true;
        auto id = call.args.value("eventId", nlohmann::json());
        // A missing eventId reads as null and is rejected.
        if (!id.is_number_unsigned() && !id.is_number_integer()) {
            call.responder.reject(invalid_args_text("plugin:event|unlisten", "eventId", "expected an integer"));
            return true;
        }
        core.unlisten(*event, id.get<std::uint64_t>());
        call.responder.resolve(nullptr);
        return true;
    }
    if (call.command == "emit" || call.command == "emit_to") {
        std::optional<std::string> target;
        // The target may be a label string or an object with a string "label"; any other shape
        // leaves target empty, and emit then reaches the listeners of every window.
        if (call.command == "emit_to") {
            auto t = call.args.value("target", nlohmann::json());
            if (t.is_string())
                target = t.get<std::string>();
            else if (t.is_object() && t.value("label", nlohmann::json()).is_string())
                target = t["label"].get<std::string>();
        }
        auto event = string_arg(call, "event");
        if (!event)
            return true;
        // A missing payload is sent as null; emit receives the payload as JSON text.
        answer(call, core.emit(*event, json_text(call.args.value("payload", nlohmann::json())), target));
        return true;
    }
    return false;
}

bool window_command(AppCore& core, PluginCall& call)
{
    // A page acts on its own window unless it names another.
    std::string label = call.args.value("label", call.window_label);
    // Each of these answers null on success or the backend's error message.
    static const std::map<std::string, WindowOp> ops {
        { "show", WindowOp::Show }, { "hide", WindowOp::Hide }, { "unminimize", WindowOp::Unminimize },
        { "set_focus", WindowOp::SetFocus }, { "close", WindowOp::Close },
    };
    if (auto op = ops.find(call.command); op != ops.end()) {
        answer(call, core.backend().window_op(label, op->second));
        return true;
    }
    if (call.command == "is_visible") {
        call.responder.resolve(core.backend().window_visible(label));
        return true;
    }
    if (call.command == "title") {
        auto const* config = window_config(core, label);
        // A label with no configured window gets an empty title.
        call.responder.resolve(config ? config->title : "");
        return true;
    }
    // Only configured windows that the backend still has are listed, in configuration order.
    if (call.command == "get_all_windows" || call.command == "get_all_webviews") {
        auto labels = nlohmann::json::array();
        for (auto const& w : core.context().windows)
            if (core.backend().window_exists(w.label))
                labels.push_back(w.label);
        call.responder.resolve(labels);
        return true;
    }
    return false;
}

bool app_command(AppCore& core, PluginCall& call)
{
    auto const& identity = core.context().identity;
    if (call.command == "version")
        call.responder.resolve(identity.version);
    else if (call.command == "name")
        call.responder.resolve(identity.product_name);
    else if (call.command == "shell_version")
        call.responder.resolve(shell_version);
    else if (call.command == "identifier")
        call.responder.resolve(identity.identifier);
    else if (call.command == "bundle_type")
        call.responder.resolve(nullptr);
    else if (call.command == "app_show" || call.command == "app_hide") {
        auto op = call.command == "app_show" ? WindowOp::Show : WindowOp::Hide;
        // Failures on single windows are ignored, and the call resolves null either way.
        for (auto const& w : core.context().windows)
            if (core.backend().window_exists(w.label))
                (void)core.backend().window_op(w.label, op);
        call.responder.resolve(nullptr);
    } else
        return false;
    return true;
}

bool path_command(AppCore&, PluginCall& call)
{
    namespace fs = std::filesystem;
    auto path_arg = [&]() -> std::optional<fs::path> {
        auto p = string_arg(call, "path");
        return p ? std::optional<fs::path>(*p) : std::nullopt;
    };
    if (call.command == "join") {
        auto paths = call.args.value("paths", nlohmann::json::array());
        fs::path joined;
        // Joining uses path's operator/=, so an absolute part replaces what came before: ["a",
        // "/b"] gives "/b", and a missing list gives an empty string.
        for (auto const& p : paths) {
            if (!p.is_string()) {
                call.responder.reject(invalid_args_text("plugin:path|join", "paths", "expected strings"));
                return true;
            }
            joined /= p.get<std::string>();
        }
        call.responder.resolve(joined.string());
        return true;
    }
    static const std::vector<std::string> unary { "dirname", "basename", "extname", "is_absolute", "normalize" };
    // Checked before the path argument is read, so an unknown command returns false without
    // answering.
    if (std::find(unary.begin(), unary.end(), call.command) == unary.end())
        return false;
    auto path = path_arg();
    if (!path)
        return true;
    // Worked on "/a/b.tar.gz": dirname is "/a", basename is "b.tar.gz" and extname is "gz" without
    // its dot. "/a/b/" has an empty basename, and normalize turns "a/./b/../c" into "a/c".
    if (call.command == "dirname")
        call.responder.resolve(path->parent_path().string());
    else if (call.command == "basename")
        call.responder.resolve(path->filename().string());
    else if (call.command == "extname")
        call.responder.resolve(path->has_extension() ? path->extension().string().substr(1) : "");
    else if (call.command == "is_absolute")
        call.responder.resolve(path->is_absolute());
    else
        call.responder.resolve(path->lexically_normal().string());
    return true;
}

}
