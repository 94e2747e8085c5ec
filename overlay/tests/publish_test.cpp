// The overlay line the program publishes to the layers: within what a layer reads, and
// read back to the panel the whole state gives, for rooms up to and past the caps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/layout.hpp"
#include "overlay/publish.hpp"
#include "overlay/socket.hpp"

namespace {

using namespace tavro::overlay;

// A name of n characters mixing one-, two- and four-byte characters and a control.
std::string long_name(std::size_t n) {
    static const char* const kParts[] = {"a", "\xc3\xa9", "\xf0\x9f\x8e\xa7", "\t"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kParts[i % 4];
    return s;
}

struct Room {
    const char* what;
    OverlayWho who;
    std::size_t people;
    std::size_t name_chars;
    std::size_t self_at;  // the local user's place (people: none)
    bool self_muted;
    float self_level;
};

OverlayState room_of(const Room& r) {
    OverlayState s;
    s.in_call = true;
    s.settings.who = r.who;
    s.loss_percent = 4;
    s.rtt_ms = 120;
    for (std::size_t i = 0; i < r.people; ++i) {
        OverlayParticipant p;
        p.name = std::to_string(i) + long_name(r.name_chars);
        p.level = static_cast<float>(i % 10) / 10.0f;
        p.speaking = i % 3 == 0;
        p.sharing = i % 5 == 0;
        p.muted_for_me = i % 7 == 0;
        p.azimuth = static_cast<float>(i % 8) * 45.0f - 180.0f;
        if (i == r.self_at) {
            p.is_self = true;
            p.muted = r.self_muted;
            p.level = r.self_level;
            p.speaking = false;
        }
        s.participants.push_back(p);
    }
    return s;
}

// What the panel shows of one line: its kind, and for a row the person in it (the name
// as published).
std::string shown(const LayoutItem& item, const OverlayState& state) {
    std::string out(layout_kind_name(item));
    if (const auto* p = std::get_if<item::Person>(&item)) {
        const auto& who = state.participants.at(p->index);
        out += " " + who.name.substr(0, 24) + (who.muted ? " muted" : "") +
               (who.speaking ? " speaking" : "") + (who.sharing ? " sharing" : "") +
               (who.is_self ? " self" : "") + (who.azimuth ? " seat" : "");
    } else if (const auto* m = std::get_if<item::More>(&item)) {
        out += " " + std::to_string(m->count);
    }
    return out;
}

bool talking_while_muted(const OverlayState& s) {
    for (const auto& p : s.participants)
        if (p.is_self && p.muted && p.level > 0.05f) return true;
    return false;
}

TEST(PublishedLine, StaysWithinWhatTheLayerReadsAndShowsTheSamePanel) {
    const std::size_t cap = kMaxPersonRows + kMaxPublishedOthers;
    const Room rooms[] = {
        {"empty", OverlayWho::Everyone, 0, 8, 0, false, 0},
        {"six, self first and talking", OverlayWho::Everyone, 6, 8, 0, true, 0.3f},
        {"seven", OverlayWho::Everyone, 7, 8, 99, false, 0},
        {"400 with long names, self eighth", OverlayWho::Everyone, 400, 300, 7, true, 0.3f},
        {"400 speaking only, self quiet", OverlayWho::Speaking, 400, 300, 200, true, 0.01f},
        {"400 quiet, self not muted", OverlayWho::Quiet, 400, 40, 13, false, 0.5f},
        {"at the cap", OverlayWho::Everyone, cap, 300, cap - 1, true, 0.9f},
        {"one past the cap", OverlayWho::Everyone, cap + 1, 300, cap, true, 0.9f},
        {"5,000 with the longest names", OverlayWho::Everyone, 5000, 2000, 4999, true, 0.9f},
    };
    for (const auto& r : rooms) {
        const OverlayState whole = room_of(r);
        const std::string line = serialize_published_line(whole);
        ASSERT_EQ(line.back(), '\n') << r.what;
        EXPECT_LE(line.size() - 1, kMaxOverlayLineBytes) << r.what;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << r.what;
        const auto read = deserialize_overlay_state(line);
        ASSERT_TRUE(read) << r.what << ": " << read.error();

        const auto want = layout_panel(whole, 3840, 2160, false);
        const auto got = layout_panel(*read, 3840, 2160, false);
        ASSERT_EQ(want.has_value(), got.has_value()) << r.what;
        if (!want) continue;
        EXPECT_EQ(got->x, want->x) << r.what;
        EXPECT_EQ(got->y, want->y) << r.what;
        EXPECT_EQ(got->width, want->width) << r.what;
        EXPECT_EQ(got->height, want->height) << r.what;
        ASSERT_EQ(got->rows.size(), want->rows.size()) << r.what;
        const bool past_cap = r.people > cap;
        for (std::size_t i = 0; i < want->rows.size(); ++i) {
            std::string expected = shown(want->rows[i], whole);
            // Beyond the cap the count stops at what was published.
            if (past_cap && std::holds_alternative<item::More>(want->rows[i]))
                expected = "more " + std::to_string(kMaxPublishedOthers);
            EXPECT_EQ(shown(got->rows[i], *read), expected) << r.what << ", line " << i;
        }
        EXPECT_EQ(talking_while_muted(*read), talking_while_muted(whole)) << r.what;
    }
}

TEST(PublishedLine, SmallRoomsAreTheWholeLine) {
    // Everyone has a row and no name is cut: the line is the state's own.
    OverlayState s = room_of({"six", OverlayWho::Everyone, 6, 30, 2, true, 0.3f});
    EXPECT_EQ(serialize_published_line(s), serialize_overlay_line(s));
    // With who speaking, those that no panel shows or counts are left out.
    s.settings.who = OverlayWho::Speaking;
    const auto read = deserialize_overlay_state(serialize_published_line(s));
    ASSERT_TRUE(read);
    const auto before = s.participants.size();
    std::erase_if(s.participants, [](const auto& p) { return !p.speaking && !p.is_self; });
    ASSERT_LT(s.participants.size(), before);
    EXPECT_EQ(*read, s);
}

TEST(PublishedLine, NamesInRowsAreCutByCharacters) {
    OverlayState s;
    s.in_call = true;
    OverlayParticipant p;
    p.name = long_name(kMaxPublishedNameChars + 40);
    s.participants.push_back(p);
    const auto read = deserialize_overlay_state(serialize_published_line(s));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->participants.at(0).name, long_name(kMaxPublishedNameChars));
}

}  // namespace
