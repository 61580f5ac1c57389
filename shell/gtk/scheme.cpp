#include <future>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend.hpp"
#include "shell/assets.hpp"
#include "shell/log.hpp"

namespace shell::gtk {

namespace {

struct Served {
    GBytes* body;
    std::string content_type;
};

// Every body of the table, in the table's order.
std::vector<std::expected<Served, Error>> decompress_all(std::span<const Asset> table)
{
    std::vector<std::expected<Served, Error>> bodies;
    bodies.reserve(table.size());
    for (auto const& asset : table) {
        auto body = assets::decompress(asset);
        if (!body) {
            bodies.emplace_back(std::unexpected(body.error()));
            continue;
        }
        auto* text = new std::string(std::move(*body));
        GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, text);
        bodies.emplace_back(Served { bytes, std::string(assets::content_type(asset.key)) });
    }
    return bodies;
}

class AssetCache {
public:
    // Decompressed on a thread of its own while the web process starts, so the
    // page's first requests find their bodies ready instead of waiting for the
    // main thread to decompress the script. Without a thread to spare, the first
    // request decompresses them.
    explicit AssetCache(detail::AppCore& core)
        : m_table(core.context().assets)
        , m_bodies(std::async(std::launch::async | std::launch::deferred, decompress_all, m_table))
    {
    }

    std::expected<Served, Error> get(std::string_view path)
    {
        auto const* asset = assets::find(m_table, path);
        if (!asset)
            return std::unexpected(Error { fmt::format("asset not found: {}", path) });
        return m_bodies.get()[static_cast<std::size_t>(asset - m_table.data())];
    }

private:
    std::span<const Asset> m_table;
    std::shared_future<std::vector<std::expected<Served, Error>>> m_bodies;
};

void on_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* cache = static_cast<AssetCache*>(data);
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto served = cache->get(path && *path ? path : "/");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(served->body);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(served->body)));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The page sees the content type in its own requests' headers too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(served->body)).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}

void register_asset_scheme(WebKitWebContext* context, detail::AppCore& core)
{
    auto* cache = new AssetCache(core); // lives as long as the context serves requests
    auto const& scheme = core.context().scheme;
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, cache,
        [](gpointer data) { delete static_cast<AssetCache*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}
