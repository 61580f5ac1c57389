// What the tray builder settles before it goes near the session bus, and the
// picture decoding it relies on.

#include <array>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/tray.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A whole PNG file as bytes. Its first 16 bytes are reused at 415 to make a file cut short after
// the header.
constexpr std::array<std::uint8_t, 91> RGBA_2X2_PNG { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00,
    0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00,
    0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
    0x1f, 0x08, 0x1b, 0x18, 0x40, 0x34, 0x97, 0x88, 0x9c, 0x06, 0x00, 0x36, 0xa9, 0x04, 0xe1, 0x66, 0x07, 0x05, 0x49,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };

// A second PNG file, decoded below to a 2 by 1 picture without an alpha channel.
constexpr std::array<std::uint8_t, 72> RGB_2X1_PNG { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b,
    0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x64, 0x62, 0xfe, 0xf5,
    0xfb, 0x0f, 0x00, 0x06, 0x03, 0x02, 0xf8, 0x4e, 0x96, 0xad, 0xb6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
    0xae, 0x42, 0x60, 0x82 };

TEST(RgbaImage, DecodesAPngWithItsAlphaUntouched)
{
    auto image = shell::RgbaImage::decode(RGBA_2X2_PNG);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    // Pixels run row by row at four bytes each. The third pixel keeps its blue 255 at alpha 0, and
    // the second keeps its green at alpha 128, so colours are not multiplied by alpha.
    EXPECT_THAT(image->rgba, ElementsAre(255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40));
}

TEST(RgbaImage, GivesAPictureWithoutAlphaAnOpaqueOne)
{
    auto image = shell::RgbaImage::decode(RGB_2X1_PNG);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    // Each three-channel pixel gets alpha 255 appended, so 2 pixels give 8 bytes.
    EXPECT_THAT(image->rgba, ElementsAre(1, 2, 3, 255, 250, 251, 252, 255));
}

TEST(RgbaImage, RejectsBytesThatAreNoPicture)
{
    std::array<std::uint8_t, 16> header_only {};
    std::copy_n(RGBA_2X2_PNG.begin(), header_only.size(), header_only.begin());
    std::array<std::uint8_t, 5> const text { 'h', 'e', 'l', 'l', 'o' };

    // Three inputs: the first 16 bytes of a real file, five ASCII bytes, and an empty span. Each
    // must fail rather than yield an empty picture. SCOPED_TRACE prints 16, 5 or 0 to tell them
    // apart.
    for (auto bytes : { std::span<std::uint8_t const>(header_only), std::span<std::uint8_t const>(text),
             std::span<std::uint8_t const>() }) {
        SCOPED_TRACE(bytes.size());
        auto image = shell::RgbaImage::decode(bytes);
        ASSERT_FALSE(image);
        EXPECT_THAT(image.error().message, HasSubstr("tray picture"));
    }
}

TEST(TrayIconBuilder, RefusesAPictureWhosePixelsDoNotMatchItsSize)
{
    struct Case {
        char const* name;
        shell::RgbaImage picture;
    };
    // build() needs rgba to hold exactly width × height × 4 bytes; 2 by 2 needs 16, so 15 and 17
    // fail. A zero side fails even though the empty buffer then matches 0 bytes. 0x80000000 is
    // 2^31, one above the largest signed 32-bit integer. Times 1 times 4 it is 2^33, which wraps
    // to 0 in 32-bit arithmetic, the same as the size of the empty buffer given.
    Case const cases[] = {
        { "too few bytes", { .rgba = std::vector<std::uint8_t>(15), .width = 2, .height = 2 } },
        { "too many bytes", { .rgba = std::vector<std::uint8_t>(17), .width = 2, .height = 2 } },
        { "no width", { .rgba = {}, .width = 0, .height = 2 } },
        { "no height", { .rgba = {}, .width = 2, .height = 0 } },
        { "beyond the protocol's integers", { .rgba = {}, .width = 0x80000000u, .height = 1 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole chain runs, so the refusal comes from build(), not from icon().
        auto icon = shell::TrayIconBuilder("main").icon(c.picture).build();
        ASSERT_FALSE(icon);
        EXPECT_THAT(icon.error().message, HasSubstr("tray picture"));
    }
}

TEST(TrayIconBuilder, RefusesAnIconWithoutId)
{
    // An empty id is refused in build() even when a tooltip is set.
    auto icon = shell::TrayIconBuilder("").tooltip("Velmora").build();
    ASSERT_FALSE(icon);
    EXPECT_THAT(icon.error().message, HasSubstr("id"));
}

}
