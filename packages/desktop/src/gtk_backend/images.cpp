// Image files through gdk-pixbuf, which needs no display: the GTK backend's image methods,
// and the fake's, which keeps real files too.

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "gtk_backend/shared.hpp"

namespace tavro::desktop {

namespace {

// Copies a pixbuf into tightly packed 8-bit RGBA. The caller's reference to the pixbuf is left as
// it was.
std::expected<RgbaImage, std::string> from_pixbuf(GdkPixbuf* pixbuf, std::uint64_t max_rgba_bytes) {
    // Both branches yield a reference owned here, either an extra one or that of a new pixbuf, so
    // the same unref serves both on the way out.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                          ? GDK_PIXBUF(g_object_ref(pixbuf))
                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (!rgba) return std::unexpected("the image could not be converted to RGBA");
    RgbaImage img;
    int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba),
        stride = gdk_pixbuf_get_rowstride(rgba);
    // The size is worked out in 64 bits, since 40000 by 40000 pixels already need 6.4 billion
    // bytes. It is tested before the reserve below, and an image of exactly the limit passes.
    if (gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4 ||
        std::uint64_t(w) * std::uint64_t(h) * 4 > max_rgba_bytes) {
        g_object_unref(rgba);
        return std::unexpected("the image is too large or of an unusable layout");
    }
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    img.rgba.reserve(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        // Rows are copied one at a time because the stride may be larger than width * 4. The
        // padding must not end up in the packed result.
        const guint8* row = px + std::size_t(y) * std::size_t(stride);
        img.rgba.insert(img.rgba.end(), row, row + std::size_t(w) * 4);
    }
    g_object_unref(rgba);
    return img;
}

}  // namespace

// Feeds all bytes to a loader at once and copies the result out. For an animated image the
// loader's pixbuf is a still picture.
std::expected<RgbaImage, std::string> pixbuf_decode(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t max_rgba_bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    // Closing tells the loader that no more data comes, so a truncated image may only show its
    // error here. Both steps have to succeed before the pixbuf is used.
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) &&
              gdk_pixbuf_loader_close(loader, &err);
    std::expected<RgbaImage, std::string> out = std::unexpected(std::string());
    // The loader owns this pixbuf, so its pixels are copied before the loader is released below.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
        out = from_pixbuf(pixbuf, max_rgba_bytes);
    } else {
        out = std::unexpected(fmt::format("the bytes are no image of a known format: {}",
                                          err ? err->message : "nothing decoded"));
        // A loader has to be closed before its last reference goes. A failed write skips the close
        // above, so it is done here with any further error ignored.
        if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_clear_error(&err);
    g_object_unref(loader);
    return out;
}

std::expected<void, std::string> pixbuf_write_png(const std::string& path, std::uint32_t width,
                                                  std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
    // The width limit keeps the row stride within an int: 536870911 * 4 is 2147483644. The buffer
    // must match exactly, so a 2 by 3 icon needs 24 bytes.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu / 4 || height > 0x7FFFFFFFu ||
        rgba.size() != std::uint64_t(width) * height * 4) {
        return std::unexpected("the icon cannot be encoded");
    }
    // The pixbuf borrows the caller's pixels and has no function to free them. That works because
    // it is released before this function returns.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(width), static_cast<int>(height),
                                                 static_cast<int>(width * 4), nullptr, nullptr);
    if (!pixbuf) return std::unexpected("the icon cannot be encoded");
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        // The message is copied out before the error that owns it is freed.
        std::string msg = err ? err->message : "unknown error";
        g_clear_error(&err);
        return std::unexpected(fmt::format("{}: {}", path, msg));
    }
    return {};
}

// The pixels are copied: GTK keeps the icon for the life of the process.
std::expected<void, std::string> pixbuf_set_default_icon(const RgbaImage& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.width > 0x7FFFFFFFu / 4 ||
        icon.height > 0x7FFFFFFFu ||
        icon.rgba.size() != std::uint64_t(icon.width) * icon.height * 4) {
        return std::unexpected("the icon's pixels do not match its size");
    }
    // g_bytes_new makes the copy, so the caller may drop its image afterwards. The pixbuf takes
    // its own reference to these bytes, which lets the local one go right after.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return std::unexpected("the icon cannot be made into a pixbuf");
    gtk_window_set_default_icon(pixbuf);
    // GTK holds its own reference to the default icon by now, so this gives up only the local one.
    g_object_unref(pixbuf);
    return {};
}

}  // namespace tavro::desktop
