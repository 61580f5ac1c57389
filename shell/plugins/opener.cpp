// The opener plug-in and the links plug-in: addresses and files go to the
// system's default application through GIO.

#include <fmt/format.h>
#include <gio/gio.h>

#include "common.hpp"
#include "shell/plugins.hpp"

namespace shell {

namespace opener {

// Hands the address to GIO's default handler for its scheme. GIO's error text is copied into the
// result, and the GError is freed before returning.
std::expected<void, Error> open_url(std::string const& url)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        Error e { fmt::format("failed to open {}: {}", url, error ? error->message : "unknown error") };
        g_clear_error(&error);
        return std::unexpected(e);
    }
    return {};
}

// Turns a local path into a file URI through GFile, so the path is escaped as a URI, and then
// opens it like any address.
std::expected<void, Error> open_path(std::filesystem::path const& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string text = uri;
    g_free(uri);
    return open_url(text);
}

// Opens the containing folder rather than selecting the item. A bare name such as 'notes.txt' has
// an empty parent, so the current directory '.' is opened instead.
std::expected<void, Error> reveal_item_in_dir(std::filesystem::path const& path)
{
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    return open_path(folder);
}

}

namespace plugins {

namespace {

// Turns an opener result into the page's answer: null on success, and the error message otherwise.
void answer(PluginCall& call, std::expected<void, Error> const& result)
{
    if (result)
        call.responder.resolve(nullptr);
    else
        call.responder.reject(result.error().message);
}

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    bool handle(PluginCall& call) override
    {
        if (call.command == "open_url") {
            auto url = detail::string_arg(call, "url");
            if (!url)
                return true;
            // Addresses are opened only when a scope exists and its url entries admit this one;
            // otherwise the page gets a refusal naming the address.
            if (!call.scope || !scope_admits(*call.scope, "url", *url))
                call.responder.reject(fmt::format("Not allowed to open url {}", *url));
            else
                answer(call, opener::open_url(*url));
            return true;
        }
        if (call.command == "open_path" || call.command == "reveal_item_in_dir") {
            auto path = detail::string_arg(call, "path");
            if (!path)
                return true;
            // The page may open only paths its grant names; ours names none.
            if (!call.scope || !scope_admits(*call.scope, "path", *path)) {
                // The refusal quotes the path exactly as the page sent it, unnormalised.
                call.responder.reject(fmt::format("Not allowed to open path {}", *path));
                return true;
            }
            // open_path opens the item itself; reveal_item_in_dir opens its folder.
            answer(call, call.command == "open_path" ? opener::open_path(*path) : opener::reveal_item_in_dir(*path));
            return true;
        }
        return false;
    }
};

bool is_link_address(std::string const& url)
{
    auto has_body = [&](std::string_view prefix) { return url.starts_with(prefix) && url.size() > prefix.size(); };
    return has_body("https://") || has_body("http://") || has_body("mailto:") || has_body("tel:");
}

class LinksPlugin final : public Plugin {
public:
    // Registered as shell, which is the name the page script below calls through as
    // plugin:shell|open.
    std::string_view name() const override { return "shell"; }
    bool handle(PluginCall& call) override
    {
        if (call.command != "open")
            return false;
        auto path = detail::string_arg(call, "path");
        if (!path)
            return true;
        // Anything that is not a plain link address is refused before GIO sees it, so file paths
        // and other schemes cannot be opened through this command.
        if (!is_link_address(*path))
            call.responder.reject(fmt::format("Scoped command argument at position 0 was found, but failed regex validation: {}", *path));
        else
            answer(call, opener::open_url(*path));
        return true;
    }
    // Script for each page: a capturing click listener catches unhandled left clicks on links
    // whose target is _blank and whose href is http(s), mailto or tel. It stops the page from
    // navigating, sends the link to plugin:shell|open, and logs any refusal to the console.
    std::string page_script() const override
    {
        return R"JS((function () {
  function external(a) {
    return /^(https?:\/\/|mailto:|tel:)/i.test(a.href) && a.target === '_blank';
  }
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || !external(a)) return;
    e.preventDefault();
    window.__SHELL_IPC__.invoke('plugin:shell|open', { path: a.href }).catch(function (err) { console.error(err); });
  }, true);
})();)JS";
    }
};

}

std::shared_ptr<Plugin> opener() { return std::make_shared<OpenerPlugin>(); }
std::shared_ptr<Plugin> links() { return std::make_shared<LinksPlugin>(); }

}

}
