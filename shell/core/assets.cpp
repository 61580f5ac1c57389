/*
 * Serves files from an embedded table of Brotli-compressed assets. find maps a request path to a
 * table entry, content_type picks the media type from that entry's key, and decompress restores
 * the body. serve joins the three and reports the key actually found rather than the path asked
 * for.
 */
#include "shell/assets.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace shell::assets {

namespace {

Asset const* exact(std::span<const Asset> table, std::string_view key)
{
    for (auto const& asset : table)
        if (asset.key == key)
            return &asset;
    return nullptr;
}

}

Asset const* find(std::span<const Asset> table, std::string_view path)
{
    std::string key(path);
    // A path without a leading slash gets one, so "app.js" and "/app.js" find the same key; an
    // empty path becomes "/".
    if (key.empty() || key.front() != '/')
        key.insert(key.begin(), '/');
    if (auto const* a = exact(table, key))
        return a;
    if (auto const* a = exact(table, key + ".html"))
        return a;
    // A key that already ends in a slash gets only "index.html" added, so both "/docs/" and
    // "/docs" look up "/docs/index.html".
    if (auto const* a = exact(table, key.ends_with('/') ? key + "index.html" : key + "/index.html"))
        return a;
    // Any other path falls back to the root page, so nullptr comes only from a table that has no
    // "/index.html".
    return exact(table, "/index.html");
}

std::string_view content_type(std::string_view key)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types { {
        { ".html", "text/html" }, { ".htm", "text/html" }, { ".js", "text/javascript" }, { ".mjs", "text/javascript" },
        { ".css", "text/css" }, { ".json", "application/json" }, { ".map", "application/json" },
        { ".svg", "image/svg+xml" }, { ".png", "image/png" }, { ".jpg", "image/jpeg" }, { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" }, { ".webp", "image/webp" }, { ".ico", "image/x-icon" }, { ".woff", "font/woff" },
        { ".woff2", "font/woff2" }, { ".ttf", "font/ttf" }, { ".txt", "text/plain" }, { ".wasm", "application/wasm" },
    } };
    auto slash = key.rfind('/');
    auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    // The extension comes from the last path segment only and is compared case-sensitively:
    // "/a.d/readme" has none, and "/logo.PNG" falls through to octet-stream.
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        auto ext = name.substr(dot);
        for (auto const& [e, type] : types)
            if (e == ext)
                return type;
    }
    return "application/octet-stream";
}

std::expected<std::string, Error> decompress(Asset const& asset)
{
    std::string body(asset.size, '\0');
    std::size_t decoded = body.size();
    auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
        reinterpret_cast<std::uint8_t*>(body.data()));
    // The buffer is exactly the recorded size, so a body that decodes shorter, or does not fit,
    // counts as damaged.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return std::unexpected(Error { fmt::format("the embedded asset {} is damaged", asset.key) });
    return body;
}

std::expected<Served, Error> serve(std::span<const Asset> table, std::string_view path)
{
    auto const* asset = find(table, path);
    if (!asset)
        return std::unexpected(Error { fmt::format("asset not found: {}", path) });
    auto body = decompress(*asset);
    if (!body)
        return std::unexpected(body.error());
    return Served { std::string(asset->key), std::string(content_type(asset->key)), std::move(*body) };
}

}
