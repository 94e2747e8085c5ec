#pragma once
// The overlay model: what the in-game layer and the desktop overlay window show, with
// its defaults, the one-line JSON form that crosses the overlay socket and the strict
// readers of every form. Built into the program and into the Vulkan layer, so it uses
// no logging, no GUI and no graphics API.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::overlay {

using Json = nlohmann::ordered_json;

enum class OverlayWho { Everyone, Speaking, Quiet };
enum class OverlayNames { Always, Speaking, Never };
enum class OverlayHow { AvatarAndName, NameOnly, Dot };
enum class OverlaySize { Small, Medium, Large };
enum class OverlayOpacity { Solid, Dimmed };
enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// The JSON text of an enumerator ("everyone", "top_right", ...).
std::string_view json_text(OverlayWho v);
std::string_view json_text(OverlayNames v);
std::string_view json_text(OverlayHow v);
std::string_view json_text(OverlaySize v);
std::string_view json_text(OverlayOpacity v);
std::string_view json_text(Corner v);

// The text the arrange legend shows for the current choice ("Everyone", "TopRight", ...).
std::string_view display_text(OverlayWho v);
std::string_view display_text(OverlayNames v);
std::string_view display_text(OverlayHow v);
std::string_view display_text(OverlaySize v);
std::string_view display_text(Corner v);

struct Placement {
    Corner anchor = Corner::TopRight;
    float dx = 0.0125f;  // fraction of the monitor's width, from the anchored corner inwards
    float dy = 0.022f;   // fraction of the monitor's height
    bool operator==(const Placement&) const = default;
};

struct OverlaySettings {
    OverlayWho who = OverlayWho::Everyone;
    OverlayNames names = OverlayNames::Always;
    OverlayHow how = OverlayHow::AvatarAndName;
    OverlaySize size = OverlaySize::Small;
    OverlayOpacity opacity = OverlayOpacity::Solid;
    Placement placement;
    bool clickable = true;
    bool operator==(const OverlaySettings&) const = default;
};

struct OverlayParticipant {
    std::string name;
    float level = 0.0f;  // not clamped
    bool muted = false;
    bool is_self = false;
    bool speaking = false;
    bool sharing = false;
    std::optional<float> azimuth;  // degrees, passed through
    bool muted_for_me = false;
    bool cannot_hear_you = false;
    bool operator==(const OverlayParticipant&) const = default;
};

struct OverlayState {
    bool in_call = false;
    bool connecting = false;
    std::vector<OverlayParticipant> participants;  // in the web UI's order
    std::optional<std::uint32_t> loss_percent;
    std::optional<std::uint32_t> rtt_ms;
    OverlaySettings settings;
    bool arranging = false;
    bool operator==(const OverlayState&) const = default;
};

struct OverlayPlaced {
    std::string monitor;
    Placement placement;
    bool operator==(const OverlayPlaced&) const = default;
};

// ---- writing (compact JSON, keys in field order, shortest f32 text, null when not finite)

// The state as one JSON object followed by one line feed.
std::string serialize_overlay_line(const OverlayState& state);
// The same object without the line feed, appended to out.
void append_overlay_state(std::string& out, const OverlayState& state);
// The same object with the participant array's contents written by `participants`.
void append_overlay_state_with(std::string& out, const OverlayState& state,
                               const std::function<void(std::string&)>& participants);
// One participant's object.
void append_overlay_participant(std::string& out, const OverlayParticipant& participant);
std::string serialize_overlay_settings(const OverlaySettings& settings);
std::string serialize_placement(const Placement& placement);
std::string serialize_overlay_placed(const OverlayPlaced& placed);

// ---- reading
//
// Each record is a JSON object (keys in any order, unknown keys skipped, a repeated key
// refused) or a JSON array of its values in field order. Refusals carry the JSON
// reader's message ("missing field `isSelf`", "duplicate field `who`", "invalid length
// 8, expected struct OverlayState with 7 elements", ...).

// One line of text (a final "\r" is white space). Nesting deeper than 128 levels is
// refused before it is built.
std::expected<OverlayState, std::string> deserialize_overlay_state(std::string_view text);
// A value that is already parsed (a repeated key is no longer visible in it).
std::expected<OverlayState, std::string> deserialize_overlay_value(const Json& value);
// The same, under the name of the text reader (only for a Json, not for text that
// converts to one).
template <std::same_as<Json> J>
std::expected<OverlayState, std::string> deserialize_overlay_state(const J& value) {
    return deserialize_overlay_value(value);
}

std::expected<Placement, std::string> deserialize_placement(const Json& value);

}  // namespace tavro::overlay
