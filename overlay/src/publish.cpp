/*
 * Writes the overlay state as one line of JSON kept within limits on names, entries and bytes.
 * Participants with a row in the panel are written in full; others follow in a short array form
 * while there is room, the local user first.
 */
#include "overlay/publish.hpp"

#include <vector>

#include "overlay/json_text.hpp"
#include "overlay/layout.hpp"
#include "overlay/socket.hpp"

namespace tavro::overlay {

namespace {

// What follows the participants in the line ("lossPercent" to the line feed) is well
// under this.
constexpr std::size_t kTailBytes = 512;

// Cuts on a character boundary. The byte limit also stops runs of continuation bytes, which do not
// count as characters.
std::string cut_name(const std::string& name) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(name[i]) & 0xC0) != 0x80;
        if (i == 4 * kMaxPublishedNameChars || (starts && chars == kMaxPublishedNameChars))
            return name.substr(0, i);
        if (starts) ++chars;
    }
    return name;
}

// name "", level (1 for the local user muted and talking, else 0), muted, isSelf, and
// speaking when set.
void append_short(std::string& out, const OverlayParticipant& p) {
    // The positions follow the participant's array form, where later fields may be left out.
    out += "[\"\",";
    out += p.is_self && p.muted && p.level > 0.05f ? '1' : '0';
    out += ',';
    append_bool(out, p.muted);
    out += ',';
    append_bool(out, p.is_self);
    if (p.speaking) out += ",true";
    out += ']';
}

}  // namespace

std::string serialize_published_line(const OverlayState& state) {
    std::vector<std::size_t> rows;
    std::vector<std::size_t> selves;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < state.participants.size(); ++i) {
        const OverlayParticipant& p = state.participants[i];
        const bool candidate = layout_candidate(state.settings, p);
        if (candidate && rows.size() < kMaxPersonRows)
            rows.push_back(i);
        else if (p.is_self)
            selves.push_back(i);
        else if (candidate)
            others.push_back(i);
    }
    std::string out;
    out.reserve(1024 + 256 * rows.size() + 24 * (selves.size() + others.size()));
    append_overlay_state_with(out, state, [&](std::string& o) {
        bool first = true;
        for (const std::size_t i : rows) {
            if (!first) o += ',';
            first = false;
            // Shortens a copy, leaving the state untouched.
            OverlayParticipant p = state.participants[i];
            p.name = cut_name(p.name);
            append_overlay_participant(o, p);
        }
        std::size_t written = 0;
        std::string entry;
        for (const auto* list : {&selves, &others}) {
            for (const std::size_t i : *list) {
                if (written == kMaxPublishedOthers) return;
                entry.clear();
                if (!first) entry += ',';
                append_short(entry, state.participants[i]);
                // Checked before appending, so no entry is cut midway. Returning early still
                // leaves valid JSON, because the caller closes the array and writes the tail.
                if (o.size() + entry.size() + kTailBytes > kMaxOverlayLineBytes) return;
                o += entry;
                first = false;
                ++written;
            }
        }
    });
    out += '\n';
    return out;
}

}  // namespace tavro::overlay
