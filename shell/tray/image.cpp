/*
 * Turns encoded picture bytes into tightly packed 8-bit RGBA pixels, and turns those pixels into
 * the D-Bus pixmap value that a tray item publishes. RgbaImage::decode runs the bytes through a
 * GdkPixbuf loader and copies the rows out. pixmap_variant reorders each pixel and wraps the
 * result as an a(iiay) array holding at most one picture.
 */
#include <climits>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "tray_internal.hpp"

namespace shell {

std::expected<RgbaImage, TrayError> RgbaImage::decode(std::span<std::uint8_t const> bytes)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // The whole input is written in one go, and closing the loader finishes decoding; the && skips
    // the close when the write already failed.
    bool const loaded = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error)
        && gdk_pixbuf_loader_close(loader, &error);
    // A failed write or a failed close both land here. The loader is closed once more with its
    // error ignored, then released, and GdkPixbuf's own text goes into the message when it gave
    // one.
    if (!loaded) {
        std::string message = error ? error->message : "unreadable picture";
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return std::unexpected(TrayError { "tray picture: " + message });
    }

    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    // Bring every picture to 8-bit RGBA, whatever channels the file had.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    if (!rgba)
        return std::unexpected(TrayError { "tray picture: cannot convert to RGBA" });

    RgbaImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    // Pixbuf rows may be padded past width * 4 bytes, so each row is copied on its own; a picture
    // 3 pixels wide keeps 12 bytes per row whatever the stride is.
    auto const stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
    guint8 const* pixels = gdk_pixbuf_read_pixels(rgba);
    std::size_t const row = static_cast<std::size_t>(image.width) * 4;
    image.rgba.resize(row * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::copy_n(pixels + y * stride, row, image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row));
    g_object_unref(rgba);
    return image;
}

}

namespace shell::tray_detail {

GVariant* pixmap_variant(std::optional<RgbaImage> const& picture)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // No picture, or a picture with no pixels, gives an empty array.
    if (picture && !picture->rgba.empty()) {
        std::vector<std::uint8_t> argb(picture->rgba.size());
        // Each pixel goes from R,G,B,A order to A,R,G,B order: the bytes 10,20,30,255 become
        // 255,10,20,30.
        for (std::size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
            argb[i] = picture->rgba[i + 3];
            argb[i + 1] = picture->rgba[i];
            argb[i + 2] = picture->rgba[i + 1];
            argb[i + 3] = picture->rgba[i + 2];
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(picture->width),
            static_cast<gint32>(picture->height), bytes);
    }
    return g_variant_builder_end(&builder);
}

}
