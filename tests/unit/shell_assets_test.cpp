// Serving the embedded assets: lookup with its fallbacks, content types, decoding.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/assets.hpp"

namespace {

// Builds an asset list from plain bodies by compressing each one with Brotli. std::deque keeps
// references to existing elements valid when appending, so the keys and bytes that earlier Asset
// entries refer to stay in place.
class Table {
public:
    void add(std::string key, std::string body)
    {
        // The buffer is sized at Brotli's maximum output plus 16 bytes. size goes in as the
        // capacity and comes back as the compressed length, which the resize then applies.
        auto& packed = m_bodies.emplace_back(BrotliEncoderMaxCompressedSize(body.size()) + 16);
        std::size_t size = packed.size();
        EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
            reinterpret_cast<std::uint8_t const*>(body.data()), &size, packed.data()));
        packed.resize(size);
        auto& k = m_keys.emplace_back(std::move(key));
        // Each entry records the key, the compressed bytes and the uncompressed length;
        // RecordedSizeMustMatch relies on that length.
        m_assets.push_back({ k, packed, body.size() });
    }
    std::span<const shell::Asset> assets() const { return m_assets; }

private:
    std::deque<std::vector<std::uint8_t>> m_bodies;
    std::deque<std::string> m_keys;
    std::vector<shell::Asset> m_assets;
};

// A root page, a plain page, a nested index, a stylesheet and a 200000-byte script cover each
// lookup path and a large decompression.
Table site()
{
    Table t;
    t.add("/index.html", "<!doctype html><title>Velmora</title>");
    t.add("/acerca.html", "acerca");
    t.add("/docs/index.html", "docs");
    t.add("/assets/index-ZAGHRLc2.css", "body{}");
    t.add("/assets/index-kKyBo_Vb.js", std::string(200000, 'x'));
    return t;
}

// Lookup tries the exact key, then path + ".html", then path/index.html (with or without a
// trailing slash), and otherwise falls back to /index.html. A path without its leading slash also
// finds /index.html.
TEST(ShellAssets, LookupFallsBackInOrder)
{
    auto t = site();
    struct Case {
        char const* path;
        char const* key;
    };
    Case const cases[] = {
        { "/index.html", "/index.html" },
        { "/assets/index-ZAGHRLc2.css", "/assets/index-ZAGHRLc2.css" },
        { "/acerca", "/acerca.html" },
        { "/docs", "/docs/index.html" },
        { "/docs/", "/docs/index.html" },
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/historial", "/index.html" },
        { "/assets/missing.js", "/index.html" },
        { "index.html", "/index.html" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const* asset = shell::assets::find(t.assets(), c.path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->key, c.key);
    }
}

TEST(ShellAssets, NoPageNoFallback)
{
    Table t;
    t.add("/app.js", "1");
    // Without /index.html there is nothing to fall back to, so find gives null and serve fails.
    EXPECT_EQ(shell::assets::find(t.assets(), "/other"), nullptr);
    EXPECT_FALSE(shell::assets::serve(t.assets(), "/other"));
}

TEST(ShellAssets, ServedDecompressedWithItsContentType)
{
    auto t = site();
    auto js = shell::assets::serve(t.assets(), "/assets/index-kKyBo_Vb.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, std::string(200000, 'x'));
    EXPECT_EQ(js->content_type, "text/javascript");
    // Served through the fallback, the body reports /index.html as its key and gets the HTML type.
    auto page = shell::assets::serve(t.assets(), "/ajustes");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_EQ(page->body, "<!doctype html><title>Velmora</title>");
}

TEST(ShellAssets, ContentTypes)
{
    struct Case {
        char const* key;
        char const* type;
    };
    Case const cases[] = {
        { "/index.html", "text/html" },
        { "/assets/a.css", "text/css" },
        { "/assets/a.js", "text/javascript" },
        { "/a.json", "application/json" },
        { "/icon.svg", "image/svg+xml" },
        { "/icon.png", "image/png" },
        { "/favicon.ico", "image/x-icon" },
        { "/f.woff2", "font/woff2" },
        { "/LICENSE", "application/octet-stream" },
        { "/dir.v2/file", "application/octet-stream" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(shell::assets::content_type(c.key), c.type);
    }
}

TEST(ShellAssets, DamagedBodyIsAnError)
{
    static const std::uint8_t junk[] = { 1, 2, 3, 4, 5 };
    // Five bytes that are not a valid Brotli stream cannot be decoded; the error names the asset's
    // key.
    shell::Asset asset { "/index.html", junk, 10 };
    auto body = shell::assets::decompress(asset);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "the embedded asset /index.html is damaged");
}

TEST(ShellAssets, RecordedSizeMustMatch)
{
    auto t = site();
    auto asset = t.assets()[1];
    // The bytes are intact, but a recorded size one larger than the decoded body is still refused.
    asset.size += 1;
    EXPECT_FALSE(shell::assets::decompress(asset));
}

}
