/*
 * Checks the tray menu velmora builds: its entries and texts, how a limit entry's id is read back
 * to a percentage, and the size of the embedded tray picture.
 */
#include <gtest/gtest.h>

#include "tray.hpp"

using shell::MenuEntry;

TEST(TrayMenu, EntriesInOrderWithTheirTexts)
{
    auto menu = velmora::tray_menu();
    // Five top-level entries: the panel item, the charge-limit submenu with three items, the
    // report item, a separator and quit. All are enabled.
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].kind, MenuEntry::Kind::Item);
    EXPECT_EQ(menu[0].id, "show");
    EXPECT_EQ(menu[0].text, "Abrir panel");
    EXPECT_EQ(menu[1].kind, MenuEntry::Kind::Submenu);
    EXPECT_EQ(menu[1].text, "Límite de carga");
    ASSERT_EQ(menu[1].children.size(), 3u);
    const std::pair<const char*, const char*> limits[] = {
        { "limit_60", "60 % (máxima vida)" }, { "limit_80", "80 % (balance)" }, { "limit_100", "100 % (sin límite)" }
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(menu[1].children[i].id, limits[i].first);
        EXPECT_EQ(menu[1].children[i].text, limits[i].second);
    }
    EXPECT_EQ(menu[2].id, "report");
    EXPECT_EQ(menu[2].text, "Generar informe");
    EXPECT_EQ(menu[3].kind, MenuEntry::Kind::Separator);
    EXPECT_EQ(menu[4].id, "quit");
    EXPECT_EQ(menu[4].text, "Salir");
    for (auto const& entry : menu)
        EXPECT_TRUE(entry.enabled);
}

TEST(TrayMenu, LimitIdsReadAnUnsignedByte)
{
    // Takes the exact, case-sensitive prefix "limit_" followed by a decimal number from 0 to 255,
    // allowing a leading + and leading zeros. Empty digits, a sign alone, a minus, spaces,
    // letters, and values above 255 give nullopt. So does twenty nines, which is past the largest
    // 64-bit value.
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        { "limit_60", 60 }, { "limit_080", 80 }, { "limit_+60", 60 }, { "limit_255", 255 }, { "limit_0", 0 },
        { "limit_256", std::nullopt }, { "limit_", std::nullopt }, { "limit_+", std::nullopt }, { "limit_-", std::nullopt },
        { "limit_-5", std::nullopt }, { "limit_ 80", std::nullopt }, { "limit_80 ", std::nullopt }, { "limit_8a", std::nullopt },
        { "limit_99999999999999999999", std::nullopt }, { "Limit_80", std::nullopt }, { "show", std::nullopt },
    };
    for (auto const& [id, expected] : cases)
        EXPECT_EQ(velmora::parse_limit_id(id), expected) << id;
}

TEST(TrayMenu, PictureIsTheEmbedded256Square)
{
    auto image = velmora::tray_icon_image();
    EXPECT_EQ(image.width, 256u);
    EXPECT_EQ(image.height, 256u);
    // 256 × 256 pixels at four bytes each is 262144 bytes.
    EXPECT_EQ(image.rgba.size(), 256u * 256u * 4u);
}
