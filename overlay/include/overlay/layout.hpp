#pragma once
// The overlay panel's content and geometry for one surface, decided from an overlay
// state alone: text widths are estimated from character counts, nothing is drawn.
// Any thread may call it; it keeps nothing between calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "overlay/records.hpp"

namespace tavro::overlay {

struct LayoutMetrics {
    float row = 0.0f;
    float avatar = 0.0f;
    float font = 0.0f;
    float pad = 0.0f;
    float gap = 0.0f;
    float meter_width = 0.0f;
    float radius = 0.0f;
    bool operator==(const LayoutMetrics&) const = default;
};

// The metrics of a size class.
LayoutMetrics layout_metrics(OverlaySize size);

// At most this many participants get a row; the panel counts the other candidates.
inline constexpr std::size_t kMaxPersonRows = 6;
// Whether p is a candidate for a row under settings: everyone, or with who speaking or
// quiet those speaking and the muted local user.
bool layout_candidate(const OverlaySettings& settings, const OverlayParticipant& p);

namespace item {
struct Person {
    std::uint64_t index = 0;  // position in the state's participants
    bool with_name = false;
    bool with_avatar = false;
    bool dot = false;
    bool operator==(const Person&) const = default;
};
struct More {
    std::uint64_t count = 0;
    bool operator==(const More&) const = default;
};
struct OwnMute {
    bool operator==(const OwnMute&) const = default;
};
struct Quality {
    std::uint32_t loss_percent = 0;
    std::uint32_t rtt_ms = 0;
    bool operator==(const Quality&) const = default;
};
struct Shelf {
    bool operator==(const Shelf&) const = default;
};
struct Empty {
    bool operator==(const Empty&) const = default;
};
struct Connecting {
    bool operator==(const Connecting&) const = default;
};
struct Strip {
    std::string_view label;
    std::string value;
    std::string_view key;
    bool operator==(const Strip&) const = default;
};
}  // namespace item

// One line of the panel; the alternative's position is its kind.
using LayoutItem = std::variant<item::Person, item::More, item::OwnMute, item::Quality, item::Shelf,
                                item::Empty, item::Connecting, item::Strip>;

// The kind names of the frame form ("person", "more", "ownMute", ...), by position.
std::string_view layout_kind_name(const LayoutItem& item);

struct OverlayWindowLayout {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    LayoutMetrics metrics;
    std::vector<LayoutItem> rows;
    bool arranging = false;
    float alpha = 0.0f;
    bool operator==(const OverlayWindowLayout&) const = default;
};

// Nothing when no panel is to be shown. display_width and display_height are the
// surface's size in pixels; interactive is true while the desktop window takes the mouse.
std::optional<OverlayWindowLayout> layout_panel(const OverlayState& state, float display_width,
                                                float display_height, bool interactive);

// The estimated width of one line of a panel laid out from state with metrics m.
float layout_item_width(const LayoutItem& item, const OverlayState& state, const LayoutMetrics& m);

// The name a person row draws in a panel of panel_width: whole when the row fits, else cut
// (at a character) and ended with "..." so that what follows the name (the direction, the
// states) stays inside the panel. Empty for a row without a name.
std::string layout_person_name(const item::Person& row, const OverlayState& state,
                               const LayoutMetrics& m, float panel_width);

// The "metrics" object and the "rows" array of the desktop window's frame.
void append_layout_metrics(std::string& out, const LayoutMetrics& m);
void append_layout_rows(std::string& out, const std::vector<LayoutItem>& rows);
// The frame payload: {"state", "layout" (or null), "monitor", "interactive"}.
std::string serialize_overlay_frame(const OverlayState& state,
                                    const std::optional<OverlayWindowLayout>& layout,
                                    std::string_view monitor, bool interactive);

}  // namespace tavro::overlay
