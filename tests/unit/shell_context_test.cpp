// The program's generated application context: identity, window "main", icon.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace {

// Reads width bytes starting at at, least significant first, by looping from the last byte down
// and shifting. For example, bytes 06 00 with width 2 give 6.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Reads four bytes most significant first, which is how PNG stores the IHDR width and height.
std::uint32_t big_endian(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(ShellContext, Identity)
{
    auto context = shell::generate_context();
    EXPECT_EQ(context.identity.product_name, "Velmora");
    EXPECT_EQ(context.identity.version, "0.2.0");
    EXPECT_EQ(context.identity.identifier, "com.velmoralabs.velmora");
    EXPECT_EQ(context.identity.package_name, "velmora");
    EXPECT_EQ(context.identity.description,
        "Cuida la batería de tu portátil con un solo programa: monitor en tiempo real y límite de carga por hardware. "
        "Más información en velmora.dev.");
    EXPECT_EQ(context.identity.authors, std::vector<std::string> { "Velmora Labs <hola@velmora.dev>" });
    EXPECT_FALSE(context.dev_url.has_value());
}

TEST(ShellContext, TheMainWindow)
{
    auto context = shell::generate_context();
    ASSERT_EQ(context.windows.size(), 1u);
    auto const& w = context.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velmora");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1000, 720));
    EXPECT_EQ(w.min_width, 820);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_FALSE(w.max_width || w.max_height);
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
    EXPECT_TRUE(w.focus && w.visible && w.decorations && w.drag_drop);
    EXPECT_FALSE(w.zoom_hotkeys);
    EXPECT_EQ(std::tuple(w.background.red, w.background.green, w.background.blue, w.background.alpha), std::tuple(11, 15, 20, 255));
}

TEST(ShellContext, DefaultIconIs16By16Rgba)
{
    auto context = shell::generate_context();
    EXPECT_EQ(context.default_icon.width, 16);
    EXPECT_EQ(context.default_icon.height, 16);
    EXPECT_EQ(context.default_icon.rgba.size(), 1024u);
}

// Notification services show a notice's picture at 32 to 128 pixels.
TEST(ShellContext, NotificationIconIs128By128Rgba)
{
    auto context = shell::generate_context();
    EXPECT_EQ(context.notification_icon.width, 128);
    EXPECT_EQ(context.notification_icon.height, 128);
    EXPECT_EQ(context.notification_icon.rgba.size(), 128u * 128 * 4);
}

// The executable's icon is built from this file, so each of its six sizes must be
// a PNG: the directory entry's data is the PNG file itself.
TEST(ShellContext, IconFileHoldsSixSizesEachStoredAsPng)
{
    auto file = platform::read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "icons" / "icon.ico");
    ASSERT_TRUE(file) << file.error().message();
    std::string_view ico = *file;
    ASSERT_GE(ico.size(), 6u);
    // The icon header holds reserved 0, type 1 and an entry count of 6. Each 16-byte directory
    // entry follows the 6-byte header.
    EXPECT_EQ(little_endian(ico, 0, 2), 0u);
    EXPECT_EQ(little_endian(ico, 2, 2), 1u) << "type 1 is an icon";
    ASSERT_EQ(little_endian(ico, 4, 2), 6u);

    constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
    constexpr std::uint32_t SIZES[] = { 16, 32, 48, 64, 128, 256 };
    ASSERT_GE(ico.size(), 6u + 16 * std::size(SIZES));
    for (std::size_t i = 0; i < std::size(SIZES); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        std::size_t entry = 6 + 16 * i;
        // The one-byte width and height fields cannot hold 256, so 256 % 256 = 0 is expected for
        // the last entry.
        std::uint32_t side = SIZES[i] % 256; // 0 stands for 256
        EXPECT_EQ(little_endian(ico, entry, 1), side);
        EXPECT_EQ(little_endian(ico, entry + 1, 1), side);
        // In each entry, bytes 8 to 11 hold the data size and bytes 12 to 15 hold its offset in
        // the file.
        std::uint32_t size = little_endian(ico, entry + 8, 4);
        std::uint32_t offset = little_endian(ico, entry + 12, 4);
        // The sum is computed in 64 bits so that offset + size cannot wrap around and pass the
        // bound check.
        ASSERT_LE(std::uint64_t { offset } + size, ico.size());
        // 24 bytes cover the 8-byte signature, the 4-byte chunk length, the "IHDR" type and the 8
        // bytes of width and height read below.
        ASSERT_GE(size, 24u);
        auto data = ico.substr(offset, size);
        EXPECT_EQ(data.substr(0, 8), PNG_SIGNATURE);
        EXPECT_EQ(data.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian(data, 16), SIZES[i]) << "width";
        EXPECT_EQ(big_endian(data, 20), SIZES[i]) << "height";
    }
}

// The interface's build keeps one script: code the page loads later (the history
// chart) stays inside it instead of becoming assets of its own.
TEST(ShellContext, EmbedsThePageOneStylesheetAndOneScript)
{
    auto context = shell::generate_context();
    std::vector<std::string> scripts, sheets, pages;
    for (auto const& asset : context.assets) {
        std::string key(asset.key);
        // Scripts and stylesheets are recognized only under /assets/; every other key counts as a
        // page.
        if (key.starts_with("/assets/") && key.ends_with(".js"))
            scripts.push_back(key);
        else if (key.starts_with("/assets/") && key.ends_with(".css"))
            sheets.push_back(key);
        else
            pages.push_back(key);
    }
    ASSERT_EQ(pages, std::vector<std::string> { "/index.html" });
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(sheets.size(), 1u);
    auto page = shell::assets::serve(context.assets, "/index.html");
    ASSERT_TRUE(page);
    // The served page must reference each asset by its exact key, as src or href.
    EXPECT_NE(page->body.find("src=\"" + scripts[0] + "\""), std::string::npos);
    EXPECT_NE(page->body.find("href=\"" + sheets[0] + "\""), std::string::npos);
}

TEST(ShellContext, BuiltOnAThreadOfItsOwn)
{
    // Building the context on a separate thread must give the same identity and a non-empty asset
    // list.
    auto context = shell::generate_context_on_thread(8 * 1024 * 1024);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->identity.product_name, "Velmora");
    EXPECT_FALSE(context->assets.empty());
}

}
