// The overlay panel's lines, metrics, size and position.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "overlay/layout.hpp"

namespace {

using namespace tavro::overlay;

// Exercises layout_panel, which turns an overlay state, a surface size and an interactive flag
// into an optional layout with rows, metrics, a rectangle and an alpha. The helpers build a state
// with default settings, a test changes what it is about, lays the panel out and compares the
// result. Rows are variant items, read back with std::get or named through kinds. The expected
// sizes are worked out in float with the same terms as the layout and are mostly compared exactly,
// so the order of a sum can matter. The last test serializes a layout and checks the JSON's form
// and key order.
OverlayParticipant person(std::string name, bool speaking = false, bool self = false,
                          bool muted = false) {
    OverlayParticipant p;
    p.name = std::move(name);
    p.speaking = speaking;
    p.is_self = self;
    p.muted = muted;
    return p;
}

// Leaves every field but these two at its default, and the tests lean on those defaults: the Small
// metrics, the top right corner and the 0.86 alpha are expected without being set.
OverlayState in_call(std::vector<OverlayParticipant> people) {
    OverlayState s;
    s.in_call = true;
    s.participants = std::move(people);
    return s;
}

// Gives "(none)" for a missing layout, so a table can expect "no panel" in the same form as a list
// of rows. A layout with no rows would give an empty list, which is a different answer.
std::vector<std::string> kinds(const std::optional<OverlayWindowLayout>& l) {
    std::vector<std::string> k;
    if (!l) return {"(none)"};
    for (const auto& row : l->rows) k.emplace_back(layout_kind_name(row));
    return k;
}

TEST(PanelLayout, MetricsAndOpacityTables) {
    struct Row {
        OverlaySize size;
        LayoutMetrics m;
    };
    // The metrics are positional: row, avatar, font, pad, gap, meter width, radius. A new field in
    // the middle of LayoutMetrics would shift the numbers here.
    const Row table[] = {
        {OverlaySize::Small, {22, 16, 12, 8, 4, 3, 10}},
        {OverlaySize::Medium, {28, 22, 14, 10, 6, 4, 12}},
        {OverlaySize::Large, {36, 28, 17, 12, 8, 5, 14}},
    };
    for (const auto& r : table) {
        auto s = in_call({person("a")});
        s.settings.size = r.size;
        auto l = layout_panel(s, 1920, 1080, false);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->metrics, r.m);
        // The same numbers must come from the layout and from the direct lookup, since the width
        // estimates below take metrics from either.
        EXPECT_EQ(layout_metrics(r.size), r.m);
    }
    auto s = in_call({person("a")});
    EXPECT_EQ(layout_panel(s, 800, 600, false)->alpha, 0.86f);
    s.settings.opacity = OverlayOpacity::Dimmed;
    EXPECT_EQ(layout_panel(s, 800, 600, false)->alpha, 0.55f);
}

TEST(PanelLayout, LinesForEachSituation) {
    std::vector<OverlayParticipant> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(person("p" + std::to_string(i)));
    std::vector<OverlayParticipant> self_last;
    for (int i = 0; i < 7; ++i) self_last.push_back(person("p" + std::to_string(i)));
    // The muted self comes after seven others, which puts it beyond the six person rows. That is
    // what brings out the ownMute row.
    self_last.push_back(person("me", false, true, true));

    struct Case {
        std::string name;
        OverlayState state;
        bool interactive;
        std::vector<std::string> rows;
    };
    // Takes the state by value and returns it, so each case edits its own copy and the table can
    // be written as expressions.
    auto with = [](OverlayState s, auto change) {
        change(s);
        return s;
    };
    // Six person rows are the limit: seven people give six rows and a "more" row. ownMute appears
    // when the muted self has no row of its own, so the case with self first lacks it and the case
    // with self eighth has it. An empty call gets a panel with who at Everyone but none with
    // Speaking.
    const std::vector<Case> cases = {
        {"not in call, not arranging", OverlayState{}, false, {"(none)"}},
        {"nobody, who everyone", in_call({}), false, {"empty"}},
        {"nobody, who speaking",
         with(in_call({}), [](auto& s) { s.settings.who = OverlayWho::Speaking; }),
         false,
         {"(none)"}},
        {"seven people",
         in_call(seven),
         false,
         {"person", "person", "person", "person", "person", "person", "more"}},
        {"self muted first",
         in_call({person("me", false, true, true), person("b")}),
         false,
         {"person", "person"}},
        {"self muted eighth of eight",
         in_call(self_last),
         false,
         {"person", "person", "person", "person", "person", "person", "more", "ownMute"}},
        {"only loss percent",
         with(in_call({person("a")}), [](auto& s) { s.loss_percent = 5; }),
         false,
         {"person"}},
        {"loss and rtt",
         with(in_call({person("a")}),
              [](auto& s) {
                  // Both numbers are needed for a quality row; the case before this one sets the
                  // loss alone and gets none.
                  s.loss_percent = 5;
                  s.rtt_ms = 300;
              }),
         false,
         {"person", "quality"}},
        {"connecting and arranging, nobody",
         with(in_call({}),
              [](auto& s) {
                  // The call has nobody in it, yet no "empty" row is expected beside the
                  // connecting and strip rows.
                  s.connecting = true;
                  s.arranging = true;
              }),
         false,
         {"connecting", "strip", "strip", "strip", "strip", "strip"}},
        {"arranging outside a call",
         with(OverlayState{}, [](auto& s) { s.arranging = true; }),
         false,
         {"strip", "strip", "strip", "strip", "strip"}},
        {"who quiet keeps speakers and the muted self",
         with(in_call({person("a"), person("b", true), person("me", false, true, true)}),
              [](auto& s) { s.settings.who = OverlayWho::Quiet; }),
         false,
         {"person", "person"}},
        {"who speaking, nobody speaks",
         with(in_call({person("a")}), [](auto& s) { s.settings.who = OverlayWho::Speaking; }),
         false,
         {"(none)"}},
        {"interactive, top corner: shelf below the rows",
         with(in_call({person("a")}), [](auto& s) { s.connecting = true; }),
         true,
         {"connecting", "person", "shelf"}},
        {"interactive, bottom corner: shelf after connecting, above the rows",
         with(in_call({person("a"), person("b")}),
              [](auto& s) {
                  // A bottom corner moves the shelf above the people, while the connecting row
                  // stays first.
                  s.connecting = true;
                  s.settings.placement.anchor = Corner::BottomLeft;
              }),
         true,
         {"connecting", "shelf", "person", "person"}},
        {"interactive while arranging: no shelf",
         with(in_call({person("a")}), [](auto& s) { s.arranging = true; }),
         true,
         {"person", "strip", "strip", "strip", "strip", "strip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kinds(layout_panel(c.state, 1920, 1080, c.interactive)), c.rows);
    }
    auto l = layout_panel(in_call(self_last), 1920, 1080, false);
    // Eight people less the six with rows leaves 2; the hidden self is counted here as well as
    // having its ownMute row.
    EXPECT_EQ(std::get<item::More>(l->rows[6]).count, 2u);
    // Index 7 is the "loss and rtt" case. A case inserted before it would shift the index and make
    // the std::get below look at the wrong state.
    auto q = layout_panel(cases[7].state, 1920, 1080, false);
    EXPECT_EQ(std::get<item::Quality>(q->rows[1]), (item::Quality{5, 300}));
}

TEST(PanelLayout, PersonRowFlags) {
    struct Case {
        OverlayHow how;
        OverlayNames names;
        bool speaking;
        item::Person row;
    };
    // The row's fields are index, with name, with avatar, dot. Dot wins over any names setting.
    // When NameOnly has no name to show, because names are Never or the person is silent under
    // Speaking, the avatar takes its place, so a row is not left blank.
    const Case cases[] = {
        {OverlayHow::Dot, OverlayNames::Always, true, {0, false, false, true}},
        {OverlayHow::Dot, OverlayNames::Speaking, true, {0, false, false, true}},
        {OverlayHow::AvatarAndName, OverlayNames::Always, false, {0, true, true, false}},
        {OverlayHow::AvatarAndName, OverlayNames::Speaking, false, {0, false, true, false}},
        {OverlayHow::AvatarAndName, OverlayNames::Speaking, true, {0, true, true, false}},
        {OverlayHow::NameOnly, OverlayNames::Always, false, {0, true, false, false}},
        {OverlayHow::NameOnly, OverlayNames::Never, false, {0, false, true, false}},
        {OverlayHow::NameOnly, OverlayNames::Speaking, false, {0, false, true, false}},
    };
    for (const auto& c : cases) {
        auto s = in_call({person("a", c.speaking)});
        s.settings.how = c.how;
        s.settings.names = c.names;
        auto l = layout_panel(s, 1920, 1080, false);
        ASSERT_TRUE(l);
        EXPECT_EQ(std::get<item::Person>(l->rows.at(0)), c.row)
            << json_text(c.how) << " " << json_text(c.names) << " " << c.speaking;
    }
}

TEST(PanelLayout, ArrangeLegend) {
    // The state is outside a call, so the five strips are the whole panel. Each setting here feeds
    // the value column of one strip.
    OverlayState s;
    s.arranging = true;
    s.settings.who = OverlayWho::Quiet;
    s.settings.names = OverlayNames::Never;
    s.settings.how = OverlayHow::NameOnly;
    s.settings.size = OverlaySize::Large;
    s.settings.placement.anchor = Corner::BottomLeft;
    auto l = layout_panel(s, 1920, 1080, false);
    ASSERT_TRUE(l);
    // Stops the test before the loop indexes rows that may not exist.
    ASSERT_EQ(l->rows.size(), 5u);
    const item::Strip want[] = {{"Who", "Quiet", "1"},
                                {"Names", "Never", "2"},
                                {"How", "NameOnly", "3"},
                                {"Size", "Large", "+ / -"},
                                {"Corner", "BottomLeft", "Tab"}};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<item::Strip>(l->rows[i]), want[i]);
    EXPECT_TRUE(l->arranging);
}

// Widths by the estimate, sizes and positions, all in f32.
TEST(PanelLayout, Geometry) {
    const float font = 12.0f;
    // "Ann": meter 3 + avatar 16 + name part; 2 gaps of 6; 3 characters.
    auto one = in_call({person("Ann")});
    auto l = layout_panel(one, 1920, 1080, false);
    ASSERT_TRUE(l);
    // 3 + 16 + 12 + 3 * 6.6 gives 50.8. With a pad of 8 on each side the panel is 66.8 wide, and
    // one row of 22 makes it 38 high.
    const float ann = 3.0f + 16.0f + 6.0f * 2.0f + 3.0f * font * 0.55f;
    EXPECT_EQ(layout_item_width(l->rows[0], one, l->metrics), ann);
    EXPECT_EQ(l->width, ann + 16.0f);
    EXPECT_EQ(l->height, 22.0f + 16.0f);
    // Top right with dx 0.0125 on 1920 pixels: 24 pixels from the right edge.
    EXPECT_EQ(l->x + l->width, 1896.0f);
    // The vertical margin is a fraction of the surface height: 0.022 of 1080 is 23.76 pixels.
    EXPECT_EQ(l->y, 0.022f * 1080.0f);

    // A name of three characters, one of two bytes, counts three.
    auto accented = in_call({person("Ané")});
    auto la = layout_panel(accented, 1920, 1080, false);
    EXPECT_EQ(layout_item_width(la->rows[0], accented, la->metrics), ann);

    // Every decoration: self, clickable, muted for me, cannot hear, muted, azimuth, sharing.
    auto full = person("Zoë", false, true, true);
    full.muted_for_me = true;
    full.cannot_hear_you = true;
    full.azimuth = 30.0f;
    full.sharing = true;
    auto busy = in_call({full});
    auto lb = layout_panel(busy, 1920, 1080, false);
    // The fixed parts add up to 193, of which 48 are eight gaps of 6. The 57 characters at 6.6
    // each add 376.2, so the row is estimated at 569.2.
    const float busy_w = 3.0f + 16.0f + 16.0f + 12.0f + 16.0f + 16.0f + 16.0f +
                         (6.0f + 2.0f * 22.0f) + 6.0f * 8.0f +
                         static_cast<float>(3 + 16 + 22 + 16) * font * 0.55f;
    // The own row decides: ownMute is not added (the muted self has a row).
    ASSERT_EQ(kinds(lb), (std::vector<std::string>{"person"}));
    EXPECT_EQ(layout_item_width(lb->rows[0], busy, lb->metrics), busy_w);

    // Other lines' estimates.
    const OverlayState any;
    // These items are measured against a default state with no participants, so the numbers follow
    // from the item and the metrics.
    const LayoutMetrics m = layout_metrics(OverlaySize::Small);
    EXPECT_EQ(layout_item_width(item::More{123}, any, m), 9.0f * font * 0.55f);
    EXPECT_EQ(layout_item_width(item::OwnMute{}, any, m), 18.0f + 16.0f * font * 0.55f);
    EXPECT_EQ(layout_item_width(item::Quality{1, 2}, any, m), 60.0f * font * 0.55f);
    EXPECT_EQ(layout_item_width(item::Shelf{}, any, m), 6.0f + 44.0f);
    EXPECT_EQ(layout_item_width(item::Empty{}, any, m), 20.0f * font * 0.55f);
    EXPECT_EQ(layout_item_width(item::Connecting{}, any, m), 26.0f * font * 0.55f);
    // The three strings hold 4 + 5 + 5 = 14 characters and the estimate counts 20, so six more are
    // allowed for around them.
    EXPECT_EQ(layout_item_width(item::Strip{"Size", "Large", "+ / -"}, any, m),
              20.0f * font * 0.55f);
    // A dot row starts at half a row.
    auto dots = in_call({person("Ann")});
    dots.settings.how = OverlayHow::Dot;
    auto ld = layout_panel(dots, 1920, 1080, false);
    EXPECT_EQ(layout_item_width(ld->rows[0], dots, ld->metrics), 11.0f);
    // The width never goes below two rows.
    EXPECT_EQ(ld->width, 44.0f);
}

TEST(PanelLayout, BoundsOfThePanel) {
    std::vector<OverlayParticipant> many;
    for (int i = 0; i < 6; ++i) many.push_back(person(std::string(80, 'w')));
    auto s = in_call(many);
    s.loss_percent = 1;
    s.rtt_ms = 2;
    s.arranging = true;
    s.settings.placement = {Corner::BottomRight, 0.0125f, 0.022f};
    // Width capped at 0.4 W; the height is not limited, and a bottom panel then starts at 0.
    auto l = layout_panel(s, 1000, 200, false);
    ASSERT_TRUE(l);
    // A name of 80 characters alone needs 528 pixels, well over the cap of 400.
    EXPECT_EQ(l->width, 0.4f * 1000.0f);
    const float n = 12.0f;
    // The twelve rows are six people, one quality row and five strips: 264 + 44 + 16 = 324. That
    // is taller than the 200 pixel surface, so the bottom anchored y would be negative and becomes
    // 0.
    EXPECT_EQ(l->height, n * 22.0f + (n - 1.0f) * 4.0f + 16.0f);
    EXPECT_EQ(l->y, 0.0f);
    EXPECT_EQ(l->x, 1000.0f - 0.0125f * 1000.0f - l->width);
    // A surface too narrow for both bounds still gets a panel.
    auto narrow = layout_panel(s, 100, 200, false);
    ASSERT_TRUE(narrow);
    // The cap would be 0.4 * 100 = 40, below the minimum of 44; the minimum wins.
    EXPECT_EQ(narrow->width, 44.0f);
    EXPECT_EQ(narrow->x, 100.0f - 0.0125f * 100.0f - 44.0f);
    // Margins that are not numbers or push the panel off the left or top give 0.
    s.settings.placement = {Corner::TopLeft, std::numeric_limits<float>::quiet_NaN(), -0.5f};
    // The NaN goes to x and the negative margin to y, where it would otherwise give -1000.
    auto off = layout_panel(s, 1000, 2000, false);
    EXPECT_EQ(off->x, 0.0f);
    EXPECT_EQ(off->y, 0.0f);
    s.settings.placement = {Corner::BottomLeft, 0.5f, 0.1f};
    auto mid = layout_panel(s, 1000, 2000, false);
    EXPECT_EQ(mid->x, 500.0f);
    EXPECT_EQ(mid->y, 2000.0f - 0.1f * 2000.0f - mid->height);
    // Not limited on the right.
    s.settings.placement = {Corner::TopLeft, 2.0f, 0.0f};
    // A margin of twice the width puts the panel wholly outside the 1000 pixel surface and is
    // still kept as it is.
    EXPECT_EQ(layout_panel(s, 1000, 2000, false)->x, 2000.0f);
}

TEST(PanelLayout, ALongNameIsCutSoTheRowFits) {
    struct Case {
        std::string name;
        bool muted;
        std::string shown;  // empty: cut, checked below
    };
    const std::string long_latin(200, 'n');
    // Two-byte and four-byte characters: a cut never splits one.
    std::string long_greek, long_emoji;
    for (int i = 0; i < 200; ++i) long_greek += "\u03bb";
    // 100 characters are 660 pixels by the estimate, already over the 512 pixel cap of a 1280
    // surface, so the shorter string must be cut too.
    for (int i = 0; i < 100; ++i) long_emoji += "\U0001F600";
    const std::vector<Case> cases = {
        {"Ada", true, "Ada"},   {long_latin, true, ""}, {long_latin, false, ""},
        {long_greek, true, ""}, {long_emoji, true, ""},
    };
    for (const auto& c : cases) {
        auto p = person(c.name, false, false, c.muted);
        // The azimuth takes room in the row, as the mute does, so the name must be cut to what is
        // left beside them and not to the full panel width.
        p.azimuth = 8.0f;
        auto s = in_call({p});
        const auto l = layout_panel(s, 1280, 720, false);
        ASSERT_TRUE(l);
        const auto& row = std::get<item::Person>(l->rows[0]);
        const std::string shown = layout_person_name(row, s, l->metrics, l->width);
        if (!c.shown.empty()) {
            EXPECT_EQ(shown, c.shown);
            continue;
        }
        // Must hold before the last three bytes are taken off as the ellipsis below.
        ASSERT_TRUE(shown.ends_with("...")) << shown;
        const std::string kept = shown.substr(0, shown.size() - 3);
        EXPECT_TRUE(c.name.starts_with(kept)) << "a cut inside a character";
        EXPECT_FALSE(kept.empty());
        // c.name[kept.size()] is the first byte dropped. In UTF-8 a byte of the form 10xxxxxx
        // continues a character, so finding one here means the cut fell inside it: for the
        // two-byte letter, keeping an odd number of bytes would do that. The prefix check above
        // cannot see this.
        EXPECT_TRUE(kept.empty() ||
                    (static_cast<unsigned char>(c.name[kept.size()]) & 0xC0) != 0x80)
            << "a cut inside a character";
        auto cut = s;
        cut.participants[0].name = shown;
        // Measures the same row again with the shortened name in a copy of the state. The limit is
        // the panel less its two pads, here 512 - 16 = 496.
        EXPECT_LE(layout_item_width(row, cut, l->metrics), l->width - 2.0f * l->metrics.pad)
            << c.name.size() << " bytes";
    }
    // Rows without a name draw none.
    auto s = in_call({person(long_latin)});
    s.settings.names = OverlayNames::Never;
    const auto l = layout_panel(s, 1280, 720, false);
    ASSERT_TRUE(l);
    EXPECT_EQ(layout_person_name(std::get<item::Person>(l->rows[0]), s, l->metrics, l->width), "");
}

TEST(PanelLayout, FrameForm) {
    auto s = in_call({person("a", true, true), person("b")});
    s.loss_percent = 3;
    s.rtt_ms = 250;
    s.arranging = true;
    auto l = layout_panel(s, 1280, 720, false);
    // ordered_json keeps the keys in the order they were written, where plain json would sort
    // them. The key lists below therefore check the order as well as the names.
    const auto frame = nlohmann::ordered_json::parse(serialize_overlay_frame(s, l, "HDMI-1", true));
    std::vector<std::string> keys;
    for (const auto& [k, v] : frame.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "layout", "monitor", "interactive"}));
    // The state inside a frame must match what serialize_overlay_line writes on its own; both go
    // through parse and dump, so spacing does not count.
    EXPECT_EQ(frame["state"].dump(),
              nlohmann::ordered_json::parse(serialize_overlay_line(s)).dump());
    std::vector<std::string> layout_keys;
    for (const auto& [k, v] : frame["layout"].items()) layout_keys.push_back(k);
    EXPECT_EQ(layout_keys, (std::vector<std::string>{"x", "y", "width", "height", "metrics", "rows",
                                                     "arranging", "alpha"}));
    EXPECT_EQ(
        frame["layout"]["metrics"].dump(),
        R"({"row":22.0,"avatar":16.0,"font":12.0,"pad":8.0,"gap":4.0,"meterWidth":3.0,"radius":10.0})");
    const auto& rows = frame["layout"]["rows"];
    // Two people take rows 0 and 1, quality is row 2 and the strips start at row 3.
    EXPECT_EQ(rows[0].dump(),
              R"({"kind":"person","index":0,"withName":true,"withAvatar":true,"dot":false})");
    EXPECT_EQ(rows[2].dump(), R"({"kind":"quality","lossPercent":3,"rttMs":250})");
    EXPECT_EQ(rows[3].dump(), R"({"kind":"strip","label":"Who","value":"Everyone","key":"1"})");
    // Compared as a double: 0.86f widened directly would be about 0.8600000143 and fail, so the
    // text has to carry the short decimal.
    EXPECT_EQ(frame["layout"]["alpha"].get<double>(), 0.86);
    EXPECT_TRUE(frame["interactive"].get<bool>());
    EXPECT_EQ(frame["monitor"], "HDMI-1");

    const auto none = nlohmann::ordered_json::parse(
        serialize_overlay_frame(OverlayState{}, std::nullopt, "primary", false));
    // A missing layout is written as an explicit null under its key; indexing a const json object
    // requires the key to exist.
    EXPECT_TRUE(none["layout"].is_null());
}

}  // namespace
