// Frame publication: the desktop overlay window follows the overlay state.

#include "overlay/layout.hpp"

#include "tavro/voice/overlay.hpp"

#include "base/try.hpp"

namespace tavro::voice {

// A window call that fails ends the publication before the frame is emitted.
std::expected<void, std::string> publish_frame_to(const OverlayFrameWindow& window,
                                                  const OverlayState& state, bool interactive) {
    TAVRO_TRY(auto monitor, window.monitor());
    // A scale of zero or less would spoil the divisions below, so 1.0 is used. At scale 2, a
    // 2560x1440 monitor is laid out as 1280x720.
    const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    const double width = monitor.size.width / scale;
    const double height = monitor.size.height / scale;
    const double origin_x = monitor.position.x / scale;
    const double origin_y = monitor.position.y / scale;
    const auto layout = overlay::layout_panel(state, static_cast<float>(width),
                                              static_cast<float>(height), interactive);
    if (layout) {
        // Size and position are set before show, so the panel does not appear at its old place.
        if (auto r = window.set_size(layout->width, layout->height); !r) return r;
        if (auto r = window.set_position(origin_x + layout->x, origin_y + layout->y); !r) return r;
        auto visible = window.is_visible();
        // A failed visibility query counts as hidden here, while the hide branch needs a definite
        // yes.
        if (!visible || !*visible) {
            if (auto r = window.show(); !r) return r;
        }
    } else if (auto visible = window.is_visible(); visible && *visible) {
        if (auto r = window.hide(); !r) return r;
    }
    const std::string name = monitor.name.empty() ? std::string("primary") : monitor.name;
    // Emitted even when there is no layout and the window is hidden.
    return window.emit_frame(overlay::serialize_overlay_frame(state, layout, name, interactive));
}

}  // namespace tavro::voice
