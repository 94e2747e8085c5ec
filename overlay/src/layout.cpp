/*
 * Turns an overlay state into a panel: a list of typed rows, a size estimated from character
 * counts, and a position on the display. Participants are filtered and capped first, the other
 * rows are added around them, and the widest row then sets the panel's width. Person rows hold
 * indices into the state's participants, so a layout must be read together with the state it was
 * made from. The last part writes the state and its layout as one JSON object, with a null layout
 * when there is no panel to show.
 */
#include "overlay/layout.hpp"

#include <cmath>

#include "overlay/json_text.hpp"

namespace tavro::overlay {

namespace {

// Unicode scalar values of valid UTF-8; an invalid byte counts as one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

float text_width(std::size_t chars, const LayoutMetrics& m) {
    // No font is measured: a character is taken as 0.55 of the font size, so ten characters at
    // size 12 count as 66.
    return static_cast<float>(chars) * m.font * 0.55f;
}

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

bool is_bottom(Corner c) {
    return c == Corner::BottomLeft || c == Corner::BottomRight;
}

}  // namespace

LayoutMetrics layout_metrics(OverlaySize size) {
    switch (size) {
        case OverlaySize::Small:
            return {22, 16, 12, 8, 4, 3, 10};
        case OverlaySize::Medium:
            return {28, 22, 14, 10, 6, 4, 12};
        case OverlaySize::Large:
            return {36, 28, 17, 12, 8, 5, 14};
    }
    // Reached by a value outside the enumerators, which gets the same metrics as Small.
    return {22, 16, 12, 8, 4, 3, 10};
}

// Everyone admits all participants. Any other setting admits those who speak, plus the local user
// while muted, so that a muted microphone stays visible.
bool layout_candidate(const OverlaySettings& settings, const OverlayParticipant& p) {
    return settings.who == OverlayWho::Everyone || p.speaking || (p.is_self && p.muted);
}

std::string_view layout_kind_name(const LayoutItem& item) {
    // Indexed by the variant's active alternative, so the order here must follow the order of the
    // alternatives in LayoutItem.
    static constexpr std::string_view kNames[] = {"person", "more",  "ownMute",    "quality",
                                                  "shelf",  "empty", "connecting", "strip"};
    return kNames[item.index()];
}

// Estimates the width of one row without the panel's padding. std::visit picks the overload for
// the row's type, so a new alternative in LayoutItem needs one here before this compiles.
float layout_item_width(const LayoutItem& line, const OverlayState& state, const LayoutMetrics& m) {
    struct Width {
        const OverlayState& state;
        const LayoutMetrics& m;
        float operator()(const item::Person& p) const {
            // An index that does not fit this state counts as no width instead of reading past the
            // participants.
            if (p.index >= state.participants.size()) return 0.0f;
            const auto& who = state.participants[p.index];
            float w = p.dot ? 0.5f * m.row : m.meter_width;
            // Counts the pieces standing side by side, starting with the dot or meter, because 6
            // units go between neighbours. A meter, an avatar and a name make three parts and so
            // two gaps, 12 units.
            int parts = 1;
            auto part = [&](float add) {
                w += add;
                ++parts;
            };
            if (p.with_avatar) part(m.avatar);
            if (who.azimuth) part(16.0f);
            if (who.sharing) part(12.0f);
            if (who.muted_for_me) part(16.0f);
            if (who.cannot_hear_you) part(16.0f);
            if (who.muted) part(16.0f);
            if (state.settings.clickable && who.is_self) part(6.0f + 2.0f * m.row);
            // The name counts as a part here, but its width joins the other characters below.
            if (p.with_name) ++parts;
            w += 6.0f * static_cast<float>(parts - 1);
            std::size_t chars = p.with_name ? char_count(who.name) : 0;
            // The flags bring fixed texts besides their icons, counted here in characters even
            // when the name itself is hidden.
            if (who.muted_for_me) chars += 16;
            if (who.cannot_hear_you) chars += 22;
            if (who.muted) chars += 16;
            return w + text_width(chars, m);
        }
        float operator()(const item::More& v) const {
            // Six characters of fixed text plus the number: a count of 12 is measured as eight
            // characters.
            return text_width(6 + decimal_digits(v.count), m);
        }
        float operator()(const item::OwnMute&) const { return 18.0f + text_width(16, m); }
        float operator()(const item::Quality&) const { return text_width(60, m); }
        float operator()(const item::Shelf&) const { return 6.0f + 2.0f * m.row; }
        float operator()(const item::Empty&) const { return text_width(20, m); }
        float operator()(const item::Connecting&) const { return text_width(26, m); }
        float operator()(const item::Strip& s) const {
            return text_width(char_count(s.label) + char_count(s.value) + char_count(s.key) + 6, m);
        }
    };
    return std::visit(Width{state, m}, line);
}

// Gives the name to draw in a person row: empty when the row shows none or its index does not fit
// the state, whole when the row fits the panel, otherwise cut and ended with dots. It measures
// with layout_item_width, so it agrees with the width the panel was sized by.
std::string layout_person_name(const item::Person& row, const OverlayState& state,
                               const LayoutMetrics& m, float panel_width) {
    if (!row.with_name || row.index >= state.participants.size()) return {};
    const std::string& name = state.participants[row.index].name;
    const float room = panel_width - 2.0f * m.pad;
    const float full = layout_item_width(row, state, m);
    // Written as a negation so that a comparison with a value that is not a number keeps the whole
    // name.
    if (!(full > room)) return name;
    // Cut to leave two characters' room besides: drawn texts and spaces run a little wider
    // than the estimate.
    const float per_char = text_width(1, m);
    const float over = full - room + 2.0f * per_char;
    const std::size_t chars = char_count(name);
    // Suppose a name of 20 characters whose row is 1.5 characters too wide. With the two spare
    // ones that is 3.5, rounded up to 4 dropped; three more make way for the dots, so 13 are kept.
    const auto drop = static_cast<std::size_t>(std::ceil(over / per_char));
    // The ellipsis is three dots, which every font of the HUD has.
    const std::size_t keep = chars > drop + 3 ? chars - drop - 3 : 0;
    std::size_t end = 0;
    // Stops at the first byte of the character after the kept ones, so a multi-byte character is
    // not split. Continuation bytes fail the first test and leave the count alone. With nothing to
    // keep, the loop ends at once and only the dots remain.
    for (std::size_t seen = 0; end < name.size(); ++end) {
        if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80 && seen++ == keep) break;
    }
    return name.substr(0, end) + "...";
}

// Returns no layout outside a call unless the user is arranging, and also when no row came up. Row
// order is the order of the appends below, so moving a block moves its row in the panel.
std::optional<OverlayWindowLayout> layout_panel(const OverlayState& state, float display_width,
                                                float display_height, bool interactive) {
    if (!state.in_call && !state.arranging) return std::nullopt;
    const auto& settings = state.settings;
    OverlayWindowLayout out;
    out.metrics = layout_metrics(settings.size);
    const LayoutMetrics& m = out.metrics;
    auto& rows = out.rows;

    if (state.connecting) rows.emplace_back(item::Connecting{});

    // Holds indices, not copies, so that rows can point back into the state.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < state.participants.size(); ++i) {
        if (layout_candidate(settings, state.participants[i])) candidates.push_back(i);
    }

    const bool shelf = interactive && !state.arranging;
    // The shelf goes before the people in a bottom corner and after them in a top one.
    if (shelf && is_bottom(settings.placement.anchor)) rows.emplace_back(item::Shelf{});

    // Remembers whether the local user got a row, which decides about the OwnMute row further
    // down.
    bool self_row = false;
    const std::size_t shown = std::min(candidates.size(), kMaxPersonRows);
    for (std::size_t k = 0; k < shown; ++k) {
        const auto& p = state.participants[candidates[k]];
        item::Person row;
        row.index = candidates[k];
        row.dot = settings.how == OverlayHow::Dot;
        if (!row.dot) {
            switch (settings.names) {
                case OverlayNames::Always:
                    row.with_name = true;
                    break;
                case OverlayNames::Speaking:
                    row.with_name = p.speaking;
                    break;
                case OverlayNames::Never:
                    row.with_name = false;
                    break;
            }
            // A row without a name gets an avatar even under NameOnly, otherwise nothing but the
            // meter would tell whose it is.
            row.with_avatar = settings.how == OverlayHow::AvatarAndName || !row.with_name;
        }
        self_row = self_row || p.is_self;
        rows.emplace_back(row);
    }

    if (shelf && !is_bottom(settings.placement.anchor)) rows.emplace_back(item::Shelf{});

    if (candidates.size() > kMaxPersonRows)
        rows.emplace_back(item::More{candidates.size() - kMaxPersonRows});

    bool self_muted = false;
    for (const auto& p : state.participants) self_muted = self_muted || (p.is_self && p.muted);
    // A muted local user is always a candidate, so this row appears just when the cap on person
    // rows left them out.
    if (self_muted && !self_row) rows.emplace_back(item::OwnMute{});

    // Needs both figures; one alone gives no row.
    if (state.loss_percent && state.rtt_ms)
        rows.emplace_back(item::Quality{*state.loss_percent, *state.rtt_ms});

    // The shelf counts as a row, so an interactive panel with nobody in it shows the shelf and not
    // this text.
    if (rows.empty() && state.in_call && settings.who == OverlayWho::Everyone)
        rows.emplace_back(item::Empty{});

    // Must come before the strips are added. From here on at least one row exists, which the
    // height formula relies on.
    if (rows.empty() && !state.arranging) return std::nullopt;

    if (state.arranging) {
        rows.emplace_back(item::Strip{"Who", std::string(display_text(settings.who)), "1"});
        rows.emplace_back(item::Strip{"Names", std::string(display_text(settings.names)), "2"});
        rows.emplace_back(item::Strip{"How", std::string(display_text(settings.how)), "3"});
        rows.emplace_back(item::Strip{"Size", std::string(display_text(settings.size)), "+ / -"});
        rows.emplace_back(
            item::Strip{"Corner", std::string(display_text(settings.placement.anchor)), "Tab"});
    }

    float widest = 0.0f;
    for (const auto& row : rows) {
        const float w = layout_item_width(row, state, m);
        if (w > widest) widest = w;  // a width that is not a number never wins
    }
    const float n = static_cast<float>(rows.size());
    // Lowered to 0.4 W, then raised to two rows: on a surface too narrow for both bounds
    // the lower bound wins.
    out.width = std::fmax(std::fmin(widest + 2.0f * m.pad, 0.4f * display_width), 2.0f * m.row);
    // Gaps lie between rows, not around them: three rows take three row heights, two gaps and the
    // padding at both ends.
    out.height = n * m.row + (n - 1.0f) * m.gap + 2.0f * m.pad;

    const float W = display_width;
    const float H = display_height;
    const auto& pl = settings.placement;
    // The offsets are fractions of the display, measured inward from the anchored corner. With a
    // display 1000 wide, dx 0.02 and a panel 200 wide, left is 20 and right is 1000 - 20 - 200 =
    // 780.
    const float left = pl.dx * W;
    const float right = W - pl.dx * W - out.width;
    const float top = pl.dy * H;
    const float bottom = H - pl.dy * H - out.height;
    switch (pl.anchor) {
        case Corner::TopLeft:
            out.x = left;
            out.y = top;
            break;
        case Corner::TopRight:
            out.x = right;
            out.y = top;
            break;
        case Corner::BottomLeft:
            out.x = left;
            out.y = bottom;
            break;
        case Corner::BottomRight:
            out.x = right;
            out.y = bottom;
            break;
    }
    // Catches negative values and values that are not numbers alike. A panel larger than the space
    // before its anchor thus starts at the display's edge.
    if (!(out.x >= 0.0f)) out.x = 0.0f;
    if (!(out.y >= 0.0f)) out.y = 0.0f;

    out.arranging = state.arranging;
    out.alpha = settings.opacity == OverlayOpacity::Solid ? 0.86f : 0.55f;
    return out;
}

// ---- the frame's forms ----

void append_layout_metrics(std::string& out, const LayoutMetrics& m) {
    out += '{';
    append_key(out, "row", true);
    append_f32(out, m.row);
    append_key(out, "avatar");
    append_f32(out, m.avatar);
    append_key(out, "font");
    append_f32(out, m.font);
    append_key(out, "pad");
    append_f32(out, m.pad);
    append_key(out, "gap");
    append_f32(out, m.gap);
    append_key(out, "meterWidth");
    append_f32(out, m.meter_width);
    append_key(out, "radius");
    append_f32(out, m.radius);
    out += '}';
}

// Writes the rows as an array of objects tagged by kind. Kinds without data of their own, such as
// the shelf, carry just the tag. The tag is written by hand as the first member, so the keys after
// it need their leading comma.
void append_layout_rows(std::string& out, const std::vector<LayoutItem>& rows) {
    out += '[';
    bool first = true;
    for (const auto& row : rows) {
        if (!first) out += ',';
        first = false;
        out += "{\"kind\":\"";
        out += layout_kind_name(row);
        out += '"';
        if (const auto* p = std::get_if<item::Person>(&row)) {
            append_key(out, "index");
            append_u64(out, p->index);
            append_key(out, "withName");
            append_bool(out, p->with_name);
            append_key(out, "withAvatar");
            append_bool(out, p->with_avatar);
            append_key(out, "dot");
            append_bool(out, p->dot);
        } else if (const auto* more = std::get_if<item::More>(&row)) {
            append_key(out, "count");
            append_u64(out, more->count);
        } else if (const auto* q = std::get_if<item::Quality>(&row)) {
            append_key(out, "lossPercent");
            append_u64(out, q->loss_percent);
            append_key(out, "rttMs");
            append_u64(out, q->rtt_ms);
        } else if (const auto* s = std::get_if<item::Strip>(&row)) {
            append_key(out, "label");
            append_json_string(out, s->label);
            append_key(out, "value");
            append_json_string(out, s->value);
            append_key(out, "key");
            append_json_string(out, s->key);
        }
        out += '}';
    }
    out += ']';
}

std::string serialize_overlay_frame(const OverlayState& state,
                                    const std::optional<OverlayWindowLayout>& layout,
                                    std::string_view monitor, bool interactive) {
    std::string out;
    // A starting capacity to spare regrowth, not a limit; longer names still fit.
    out.reserve(512 + 192 * state.participants.size());
    out += '{';
    append_key(out, "state", true);
    append_overlay_state(out, state);
    append_key(out, "layout");
    if (layout) {
        out += '{';
        append_key(out, "x", true);
        append_f32(out, layout->x);
        append_key(out, "y");
        append_f32(out, layout->y);
        append_key(out, "width");
        append_f32(out, layout->width);
        append_key(out, "height");
        append_f32(out, layout->height);
        append_key(out, "metrics");
        append_layout_metrics(out, layout->metrics);
        append_key(out, "rows");
        append_layout_rows(out, layout->rows);
        append_key(out, "arranging");
        append_bool(out, layout->arranging);
        append_key(out, "alpha");
        append_f32(out, layout->alpha);
        out += '}';
    } else {
        out += "null";
    }
    append_key(out, "monitor");
    append_json_string(out, monitor);
    append_key(out, "interactive");
    append_bool(out, interactive);
    out += '}';
    return out;
}

}  // namespace tavro::overlay
