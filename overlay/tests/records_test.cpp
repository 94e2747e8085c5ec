// The overlay records' JSON forms: the written line, round trips in every form, and the
// reader's acceptance and refusal rules.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "overlay/json_text.hpp"
#include "overlay/records.hpp"

namespace {

using namespace tavro::overlay;
using nlohmann::ordered_json;

// Sets four fields and leaves the rest at the record's defaults, so a caller that needs speaking,
// sharing, azimuth or the per-listener flags sets them on the returned value.
OverlayParticipant person(std::string name, float level, bool muted, bool self) {
    OverlayParticipant p;
    p.name = std::move(name);
    p.level = level;
    p.muted = muted;
    p.is_self = self;
    return p;
}

// Gives each field of the state and of its settings a value other than its default, so a field
// that the writer or reader forgets shows up as a difference after a round trip. The participants
// share the optional flags between them. Add a value here when a record gains a field.
OverlayState busy_state() {
    OverlayState s;
    s.in_call = true;
    s.connecting = true;
    auto a = person("Ann \"the\" \\ best\nline two — Ærø 日本", 0.75f, false, true);
    a.speaking = true;
    a.sharing = true;
    a.azimuth = -112.5f;
    auto b = person("Bo", 0.1f, true, false);
    b.muted_for_me = true;
    b.cannot_hear_you = true;
    // Replaces the 0.1f passed above with a level far too small for a few fixed decimals: text
    // rounded to, say, six places would read back as 0.
    b.level = 3.0e-9f;
    // Mixes control characters that have a short JSON escape with two that do not, and carries a
    // negative zero as its level.
    s.participants = {a, b, person("\x01\x1f tabs\tand\rcr\b\f", -0.0f, false, false)};
    // The largest value an unsigned 32-bit field can hold; one more is refused by the reader.
    s.loss_percent = 4294967295u;
    // Zero is a measured value here and must stay distinct from an absent one, which the line
    // writes as null.
    s.rtt_ms = 0;
    s.settings.who = OverlayWho::Quiet;
    s.settings.names = OverlayNames::Speaking;
    s.settings.how = OverlayHow::Dot;
    s.settings.size = OverlaySize::Large;
    s.settings.opacity = OverlayOpacity::Dimmed;
    s.settings.placement = {Corner::BottomLeft, 0.3333333f, 1e-7f};
    s.settings.clickable = false;
    s.arranging = true;
    return s;
}

// The array form of a written object, recursively, by the field order of each record.
ordered_json to_array_form(const ordered_json& v, int depth = 0) {
    // The array form has no keys, so position alone says which field a value belongs to. This
    // works because ordered_json keeps members in the order they were written:
    // {"anchor":"top_left","dx":0,"dy":1} becomes ["top_left",0,1]. With a plain json object the
    // members would come back sorted by key and land in the wrong fields.
    if (v.is_object()) {
        // Enumerations in object form stay as they are (they are not records).
        ordered_json a = ordered_json::array();
        for (const auto& [k, member] : v.items()) {
            // This member is an array and not an object, so the object branch below would miss it
            // and leave its records in object form. Its elements are converted one by one and the
            // list is then added as a single element.
            if (k == "participants") {
                ordered_json list = ordered_json::array();
                for (const auto& p : member) list.push_back(to_array_form(p, depth + 1));
                a.push_back(list);
            } else if (member.is_object()) {
                a.push_back(to_array_form(member, depth + 1));
            } else {
                // Nulls are copied as well. Dropping a null lossPercent, for instance, would move
                // rttMs into its place and shift the fields after it.
                a.push_back(member);
            }
        }
        return a;
    }
    return v;
}

// Compares the whole line byte for byte, which fixes the key order, the nulls for absent loss and
// rtt, the enumeration texts and the closing line feed. A change to a default or to the field
// order must be matched here.
TEST(OverlayLine, DefaultStateIsOneLineInFieldOrder) {
    const std::string line = serialize_overlay_line(OverlayState{});
    EXPECT_EQ(line,
              "{\"inCall\":false,\"connecting\":false,\"participants\":[],\"lossPercent\":null,"
              "\"rttMs\":null,\"settings\":{\"who\":\"everyone\",\"names\":\"always\",\"how\":"
              "\"avatar_and_name\",\"size\":\"small\",\"opacity\":\"solid\",\"placement\":{"
              "\"anchor\":\"top_right\",\"dx\":0.0125,\"dy\":0.022},\"clickable\":true},"
              "\"arranging\":false}\n");
    // Looks at the defaults in the record itself, so a wrong default and a wrong float text can be
    // told apart.
    const OverlayState d;
    EXPECT_EQ(d.settings.placement.dx, 0.0125f);
    EXPECT_EQ(d.settings.placement.dy, 0.022f);
}

// Sends four states through the text reader, the reader of parsed values and the array form, and
// expects the same state from each. The states cover the defaults, all fields changed, quality
// figures without participants, and a longer list.
TEST(OverlayLine, RoundTripsInEveryForm) {
    OverlayState only_quality;
    only_quality.in_call = true;
    only_quality.loss_percent = 12;
    only_quality.rtt_ms = 480;
    OverlayState many;
    many.in_call = true;
    // Levels rise from 0 to 0.77, people 0, 3, 6 and 9 are muted and person 4 is the local user,
    // so swapped or reordered participants would compare unequal.
    for (int i = 0; i < 12; ++i)
        many.participants.push_back(person("p" + std::to_string(i), i * 0.07f, i % 3 == 0, i == 4));
    const OverlayState cases[] = {OverlayState{}, busy_state(), only_quality, many};
    for (const auto& state : cases) {
        const std::string line = serialize_overlay_line(state);
        SCOPED_TRACE(line);
        // find gives the first line feed, so finding it at the last position proves that there is
        // exactly one and that it ends the line. A line without any would give npos and fail too.
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        // The line as text, with a "\r" before the line feed as some writers send it.
        auto back = deserialize_overlay_state(line);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, state);
        // The substr drops the final line feed, so the carriage return goes in front of it and not
        // after it.
        auto crlf = deserialize_overlay_state(line.substr(0, line.size() - 1) + "\r\n");
        ASSERT_TRUE(crlf) << crlf.error();
        EXPECT_EQ(*crlf, state);
        // Parsed by an independent parser, then read from the value.
        const auto parsed = ordered_json::parse(line);
        // Here the numbers arrive as doubles already parsed by the library, and the reader has to
        // narrow them to the same floats that it gets from the text.
        auto from_value = deserialize_overlay_state(parsed);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, state);
        // Every record in array form.
        const auto arrays = to_array_form(parsed);
        auto from_arrays = deserialize_overlay_state(arrays.dump());
        ASSERT_TRUE(from_arrays) << from_arrays.error() << " " << arrays.dump();
        EXPECT_EQ(*from_arrays, state);
        // Written again, the same bytes.
        EXPECT_EQ(serialize_overlay_line(*back), line);
    }
}

// A reader that splits its input at line feeds depends on this: a line feed inside a name has to
// leave as the two characters \n, or one state would arrive as two broken lines.
TEST(OverlayLine, TextIsEscapedAndStaysOneLine) {
    const OverlayState s = busy_state();
    const std::string line = serialize_overlay_line(s);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_NE(line.find("\\\"the\\\" \\\\ best\\nline two"), std::string::npos);
    EXPECT_NE(line.find("\\u0001\\u001f tabs\\tand\\rcr\\b\\f"), std::string::npos);
    // Non-ASCII is written as it is.
    EXPECT_NE(line.find("Ærø 日本"), std::string::npos);
    const auto parsed = ordered_json::parse(line);
    EXPECT_EQ(parsed["participants"][0]["name"].get<std::string>(), s.participants[0].name);
    // Invalid UTF-8 in a name still gives valid JSON.
    OverlayState bad;
    // The literal is split before the b because b is a hex digit: written together, \xc3b would be
    // read as one escape. The bytes are a stray 0xff, a two-byte lead with no continuation after
    // it, and a surrogate encoded in three bytes, which UTF-8 forbids.
    bad.participants.push_back(person(std::string("a\xff\xc3") + "b\xed\xa0\x80", 0, false, false));
    const std::string bad_line = serialize_overlay_line(bad);
    const auto reparsed = ordered_json::parse(bad_line);
    // Five replacement characters are expected, one for each bad byte: two between a and b, and
    // three after b, because the encoded surrogate counts as three separate errors. The valid a
    // and b survive, so a bad lead byte must not swallow the character after it.
    EXPECT_EQ(reparsed["participants"][0]["name"].get<std::string>(),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// JSON has no text for NaN or an infinity, so the writer puts null. Whether that null can be read
// back depends on the field: an optional azimuth takes it as absent, while a level has to be a
// number.
TEST(OverlayLine, NonFiniteFloatsAreNullAndLevelNullIsRefused) {
    OverlayState s;
    s.in_call = true;
    auto p = person("x", std::numeric_limits<float>::quiet_NaN(), false, false);
    p.azimuth = std::numeric_limits<float>::infinity();
    s.participants.push_back(p);
    s.settings.placement.dx = -std::numeric_limits<float>::infinity();
    const std::string line = serialize_overlay_line(s);
    const auto parsed = ordered_json::parse(line);
    EXPECT_TRUE(parsed["participants"][0]["level"].is_null());
    EXPECT_TRUE(parsed["participants"][0]["azimuth"].is_null());
    EXPECT_TRUE(parsed["settings"]["placement"]["dx"].is_null());
    // Participants come before settings in the line, and level before azimuth, so the null level
    // is what the reader meets first and reports. The null dx is not reached.
    auto back = deserialize_overlay_state(line);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "invalid type: null, expected f32");

    // An azimuth beyond the f32 range reads as an infinity, is written as null and reads
    // back as absent.
    auto far = deserialize_overlay_state(
        R"({"inCall":true,"connecting":false,"participants":[{"name":"a","level":1e39,"muted":false,"isSelf":false,"azimuth":1e39}]})");
    // 1e39 fits a double but is above the largest float, about 3.4e38. The reader accepts it and
    // stores an infinity in both fields where it might have refused the line.
    ASSERT_TRUE(far) << far.error();
    EXPECT_TRUE(std::isinf(far->participants[0].level));
    ASSERT_TRUE(far->participants[0].azimuth);
    EXPECT_EQ(*far->participants[0].azimuth, std::numeric_limits<float>::infinity());
    // An infinite level would be written as null and refused on the second read, before the
    // azimuth could be checked, so it is made finite first.
    far->participants[0].level = 0.5f;
    auto again = deserialize_overlay_state(serialize_overlay_line(*far));
    ASSERT_TRUE(again) << again.error();
    // The round trip loses information here: infinity was written as null, and null reads as no
    // azimuth.
    EXPECT_FALSE(again->participants[0].azimuth);
}

// The float text of the line is the program's JSON writer's, and reads back to the same bits.
TEST(OverlayLine, FloatTextIsShortestAndRoundTrips) {
    // Picked by hand for the edges: both zeros, the largest float, the smallest subnormal and
    // smallest normal, the placement defaults, and sizes where a writer may switch between plain
    // and exponent notation.
    std::vector<float> values = {0.0125f,
                                 0.022f,
                                 1.0f,
                                 -0.0f,
                                 0.0f,
                                 1e-7f,
                                 0.1f,
                                 123456789.0f,
                                 3.4028235e38f,
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(),
                                 -2.5e-30f,
                                 1e20f};
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    while (values.size() < 20000) {
        // The generator yields 32 bits at a time, and using them as a float's bit pattern spreads
        // the values over all exponents, which a uniform range of numbers would not do. Patterns
        // that are NaN or an infinity are dropped because they have no number text. With the 13
        // values above, 19,987 come from here.
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (std::isfinite(f)) values.push_back(f);
    }
    for (const float f : values) {
        std::string ours;
        append_f32(ours, f);
        // The line's own float writer must give the same text as the shared JSON writer, so output
        // from either one looks alike.
        auto theirs = tavro::json::dump(tavro::json::f32(f));
        ASSERT_TRUE(theirs);
        ASSERT_EQ(ours, *theirs) << f;
        OverlayState s;
        // The same value goes into a participant's level and into the placement, which tests the
        // float in two different records of one line.
        s.participants.push_back(person("f", f, false, false));
        s.settings.placement.dy = f;
        auto back = deserialize_overlay_state(serialize_overlay_line(s));
        ASSERT_TRUE(back) << back.error();
        // Compares bits because == would accept 0.0f for -0.0f. The ASSERT also ends the test at
        // the first mismatch, so a broken writer does not report thousands of failures.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back->participants[0].level),
                  std::bit_cast<std::uint32_t>(f))
            << ours;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back->settings.placement.dy),
                  std::bit_cast<std::uint32_t>(f));
    }
}

// Holds just the four keys a participant must have. Leaving one out is refused, and the keys
// missing here take their defaults.
constexpr const char* kParticipantFull = R"({"name":"a","level":0.5,"muted":false,"isSelf":false})";

// Pastes both arguments in as raw JSON, without escaping or checking, so a test can plant
// malformed or repeated content. The extra part brings its own leading comma: state_with("",
// R"(,"rttMs":7)") gives {"inCall":true,"connecting":false,"participants":[],"rttMs":7}.
std::string state_with(std::string_view participants, std::string_view extra = "") {
    std::string s = R"({"inCall":true,"connecting":false,"participants":[)";
    s += participants;
    s += "]";
    s += extra;
    s += "}";
    return s;
}

// Returns a member with its leading comma, ready to be the extra part of state_with. The who
// argument is raw JSON with its own quotes, so it can just as well be an object, a number or null.
// The settings leave out clickable and give dx as an integer, and the tests rely on both.
std::string settings_with(std::string_view who, std::string_view tail = "") {
    std::string s = R"(,"settings":{"who":)";
    s += who;
    s +=
        R"(,"names":"always","how":"dot","size":"medium","opacity":"dimmed","placement":{"anchor":"bottom_right","dx":1,"dy":0.5})";
    s += tail;
    s += "}";
    return s;
}

// Each case is read once as text and once as a parsed value. The check runs on the text result,
// and the final comparison extends it to the other.
TEST(OverlayReader, AcceptsAndFillsDefaults) {
    struct Case {
        std::string name;
        std::string text;
        std::function<void(const OverlayState&)> check;
    };
    const std::vector<Case> cases = {
        {"participant without optional keys", state_with(kParticipantFull),
         [](const OverlayState& s) {
             const auto& p = s.participants.at(0);
             EXPECT_FALSE(p.speaking);
             EXPECT_FALSE(p.sharing);
             EXPECT_FALSE(p.azimuth);
             EXPECT_FALSE(p.muted_for_me);
             EXPECT_FALSE(p.cannot_hear_you);
             EXPECT_EQ(p.level, 0.5f);
         }},
        {"state without settings or arranging", state_with(""),
         [](const OverlayState& s) {
             EXPECT_EQ(s.settings, OverlaySettings{});
             EXPECT_FALSE(s.arranging);
             EXPECT_FALSE(s.loss_percent);
             EXPECT_FALSE(s.rtt_ms);
         }},
        {"settings without clickable, integer dx", state_with("", settings_with(R"("speaking")")),
         [](const OverlayState& s) {
             // The key is absent and this default is true, so a reader that filled missing
             // booleans with false would fail here.
             EXPECT_TRUE(s.settings.clickable);
             EXPECT_EQ(s.settings.who, OverlayWho::Speaking);
             EXPECT_EQ(s.settings.how, OverlayHow::Dot);
             EXPECT_EQ(s.settings.placement.anchor, Corner::BottomRight);
             // An integer is accepted for a float field. The reverse does not hold: 12.0 is
             // refused for lossPercent.
             EXPECT_EQ(s.settings.placement.dx, 1.0f);
             // The expected text is built with the writer instead of being spelled out. The comma
             // after it makes the match cover the whole number, so a dx that merely began with the
             // same digits would not pass.
             std::string one;
             append_f32(one, 1.0f);
             EXPECT_NE(serialize_overlay_line(s).find("\"dx\":" + one + ","), std::string::npos);
             EXPECT_EQ(*tavro::json::dump(tavro::json::f32(1.0f)), one);
         }},
        {"enumeration as an object with one null member",
         state_with("", settings_with(R"({"quiet":null})")),
         [](const OverlayState& s) { EXPECT_EQ(s.settings.who, OverlayWho::Quiet); }},
        {"loss and rtt at the ends of the range",
         state_with("", R"(,"lossPercent":0,"rttMs":4294967295)"),
         [](const OverlayState& s) {
             // An empty optional does not equal 0u, so this also proves that the zero was read as
             // a value and not as absent.
             EXPECT_EQ(s.loss_percent, 0u);
             EXPECT_EQ(s.rtt_ms, 4294967295u);
         }},
        {"loss and rtt null", state_with("", R"(,"lossPercent":null,"rttMs":null)"),
         [](const OverlayState& s) {
             EXPECT_FALSE(s.loss_percent);
             EXPECT_FALSE(s.rtt_ms);
         }},
        {"unknown keys everywhere are skipped",
         R"({"zz":{"deep":[1,{"x":null}]},"inCall":true,"connecting":true,"participants":[{"extra":[],"name":"n","level":-3,"muted":true,"isSelf":true,"azimuth":null,"more":"x"}],"settings":{"who":"everyone","names":"never","how":"name_only","size":"large","opacity":"solid","placement":{"anchor":"top_left","dx":0,"dy":0,"z":1},"what":false},"arranging":true,"later":1.5})",
         [](const OverlayState& s) {
             // Unknown keys sit in the state, the participant, the settings and the placement,
             // some with nested values that must be skipped whole for the next key to be found.
             EXPECT_TRUE(s.connecting);
             EXPECT_TRUE(s.arranging);
             // The reader does not clamp a level to any range; code that uses the level has to
             // cope with negative and large values.
             EXPECT_EQ(s.participants.at(0).level, -3.0f);
             EXPECT_FALSE(s.participants.at(0).azimuth);
             EXPECT_EQ(s.settings.names, OverlayNames::Never);
             EXPECT_EQ(s.settings.placement.anchor, Corner::TopLeft);
         }},
        {"array form with trailing defaults", R"([true,false,[["n",0.25,false,true]],null,7])",
         [](const OverlayState& s) {
             EXPECT_EQ(s.participants.at(0).name, "n");
             EXPECT_TRUE(s.participants.at(0).is_self);
             EXPECT_FALSE(s.loss_percent);
             // The null in the fourth place still counts as an element, so 7 falls to rttMs.
             // Settings and arranging are past the end of the array and take their defaults.
             EXPECT_EQ(s.rtt_ms, 7u);
             EXPECT_EQ(s.settings, OverlaySettings{});
         }},
        {"array settings and placement",
         state_with("",
                    R"(,"settings":["quiet","speaking","dot","small","solid",["top_left",0.5,2]])"),
         [](const OverlayState& s) {
             // Forms can be mixed: an object state holds array settings, which hold an array
             // placement. The six elements end at the placement, so clickable, the seventh, keeps
             // its default.
             EXPECT_EQ(s.settings.who, OverlayWho::Quiet);
             EXPECT_EQ(s.settings.placement.dy, 2.0f);
             EXPECT_TRUE(s.settings.clickable);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = deserialize_overlay_state(c.text);
        ASSERT_TRUE(text) << text.error();
        c.check(*text);
        auto value = deserialize_overlay_state(ordered_json::parse(c.text));
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(*value, *text);
    }
}

// Checks the exact message, so that a line is refused for the intended reason and not for some
// other mistake in the test's text.
TEST(OverlayReader, RefusesWithTheReadersMessage) {
    struct Case {
        std::string text;
        std::string message;
        bool text_only = false;  // repeats cannot survive a parsed value
    };
    const std::string p = kParticipantFull;
    // Together with the accepted forms, the length cases mark out the array sizes: 5 to 7 elements
    // for the state, 4 to 9 for a participant, 6 or 7 for settings and exactly 3 for a placement.
    // Enumeration texts are matched by case, so Quiet is not quiet.
    const std::vector<Case> cases = {
        {state_with(R"({"name":"a","level":0.5,"muted":false})"), "missing field `isSelf`"},
        {R"({"inCall":true,"connecting":false})", "missing field `participants`"},
        {R"({"connecting":false,"participants":[]})", "missing field `inCall`"},
        {state_with(
             "",
             R"(,"settings":{"who":"everyone","names":"always","how":"dot","size":"small","opacity":"solid"})"),
         "missing field `placement`"},
        {state_with(
             "",
             R"(,"settings":{"who":"everyone","names":"always","how":"dot","size":"small","opacity":"solid","placement":{"anchor":"top_left","dx":0}})"),
         "missing field `dy`"},
        {state_with("", R"(,"lossPercent":12.0)"),
         "invalid type: floating point `12.0`, expected u32"},
        {state_with("", R"(,"lossPercent":0.5)"),
         "invalid type: floating point `0.5`, expected u32"},
        {state_with("", R"(,"lossPercent":-1)"), "invalid value: integer `-1`, expected u32"},
        {state_with("", R"(,"rttMs":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {state_with("", R"(,"rttMs":100000000000000000000000)"),
         "invalid value: integer `100000000000000000000000`, expected u32", true},
        {state_with("", R"(,"rttMs":"5")"), "invalid type: string \"5\", expected u32"},
        {state_with("", settings_with(R"("Quiet")")),
         "unknown variant `Quiet`, expected one of `everyone`, `speaking`, `quiet`"},
        {state_with(
             "",
             R"(,"settings":{"who":"everyone","names":"always","how":"dot","size":"small","opacity":"clear","placement":{"anchor":"top_left","dx":0,"dy":0}})"),
         "unknown variant `clear`, expected `solid` or `dimmed`"},
        {state_with("", settings_with(R"({"quiet":null,"speaking":null})")),
         "invalid value: map, expected map with a single key"},
        {state_with("", settings_with(R"({"quiet":1})")),
         "invalid type: integer `1`, expected unit variant"},
        {state_with("", settings_with("1")), "invalid type: integer `1`, expected enum OverlayWho"},
        {state_with("", settings_with("null")), "invalid type: null, expected enum OverlayWho"},
        {R"({"inCall":null,"connecting":false,"participants":[]})",
         "invalid type: null, expected a boolean"},
        {R"({"inCall":1,"connecting":false,"participants":[]})",
         "invalid type: integer `1`, expected a boolean"},
        {state_with(R"({"name":5,"level":0.5,"muted":false,"isSelf":false})"),
         "invalid type: integer `5`, expected a string"},
        {state_with(R"({"name":"a","level":"loud","muted":false,"isSelf":false})"),
         "invalid type: string \"loud\", expected f32"},
        {R"({"inCall":true,"connecting":false,"participants":null})",
         "invalid type: null, expected a sequence"},
        {R"({"inCall":true,"connecting":false,"participants":{}})",
         "invalid type: map, expected a sequence"},
        {state_with("null"), "invalid type: null, expected struct OverlayParticipant"},
        {state_with("", R"(,"settings":null)"),
         "invalid type: null, expected struct OverlaySettings"},
        {state_with(
             "",
             R"(,"settings":{"who":"everyone","names":"always","how":"dot","size":"small","opacity":"solid","placement":"x"})"),
         "invalid type: string \"x\", expected struct Placement"},
        {"7", "invalid type: integer `7`, expected struct OverlayState"},
        {"null", "invalid type: null, expected struct OverlayState"},
        {state_with("", R"(,"arranging":null)"), "invalid type: null, expected a boolean"},
        // Array forms: too long, too short, and the state's loss and rtt required there.
        {R"([true,false,[],null,null,null,false,1])",
         "invalid length 8, expected struct OverlayState with 7 elements"},
        {R"([true,false,[],null])",
         "invalid length 4, expected struct OverlayState with 7 elements"},
        {state_with(R"(["a",1,false])"),
         "invalid length 3, expected struct OverlayParticipant with 9 elements"},
        {state_with(R"(["a",1,false,true,false,false,null,false,false,0])"),
         "invalid length 10, expected struct OverlayParticipant with 9 elements"},
        {state_with("", R"(,"settings":["quiet","always","dot","small","solid"])"),
         "invalid length 5, expected struct OverlaySettings with 7 elements"},
        {state_with("", R"(,"settings":["quiet","always","dot","small","solid",["top_left",1]])"),
         "invalid length 2, expected struct Placement with 3 elements"},
        {state_with("",
                    R"(,"settings":["quiet","always","dot","small","solid",["top_left",1,2,3]])"),
         "invalid length 4, expected struct Placement with 3 elements"},
        {state_with("", R"(,"settings":["quiet","always","dot","small","solid",[null,1,2]])"),
         "invalid type: null, expected enum Corner"},
        // Repeated keys in each record.
        {R"({"inCall":true,"inCall":false,"connecting":false,"participants":[]})",
         "duplicate field `inCall`", true},
        {state_with(R"({"name":"a","level":0.5,"muted":false,"isSelf":false,"name":"b"})"),
         "duplicate field `name`", true},
        {state_with(
             "",
             R"(,"settings":{"who":"everyone","who":"quiet","names":"always","how":"dot","size":"small","opacity":"solid","placement":{"anchor":"top_left","dx":0,"dy":0}})"),
         "duplicate field `who`", true},
        {state_with(
             "",
             R"(,"settings":{"who":"everyone","names":"always","how":"dot","size":"small","opacity":"solid","placement":{"anchor":"top_left","dx":0,"dy":0,"dx":1}})"),
         "duplicate field `dx`", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = deserialize_overlay_state(c.text);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), c.message);
        // The 24-digit integer is skipped here as well: it fits no 64-bit integer, so the parser
        // stores it as a double and the digits quoted in the message are gone.
        if (!c.text_only) {
            auto value = deserialize_overlay_state(ordered_json::parse(c.text));
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), c.message);
        }
    }
}

TEST(OverlayReader, RefusesTextThatIsNotOneJsonValue) {
    // The key x is unknown and its value would otherwise be skipped, so the nesting alone makes
    // this text fail. The limit therefore holds for skipped values too: 200 arrays inside the
    // outer object exceed the 128 levels allowed.
    std::string deep = R"({"inCall":true,"connecting":false,"participants":[],"x":)";
    deep += std::string(200, '[') + std::string(200, ']') + "}";
    // The 0xff byte can occur nowhere in UTF-8. The writer replaces such a byte in a name, but the
    // reader refuses the whole text.
    const std::string name_bad_utf8 =
        state_with("{\"name\":\"a\xff\",\"level\":0,\"muted\":false,\"isSelf\":false}");
    const std::string valid = state_with("");
    // Covers nothing at all, white space alone, an unfinished object, a second value, trailing
    // text, bad UTF-8 and excessive depth. Two complete values in a row are refused instead of the
    // first being taken.
    const std::string cases[] = {"", "\r", "{", valid + valid, valid + " x", name_bad_utf8, deep};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        auto r = deserialize_overlay_state(text);
        ASSERT_FALSE(r);
        // Asks for a message but not for its wording; the nesting limit below is the one whose
        // text is fixed.
        EXPECT_FALSE(r.error().empty());
    }
    EXPECT_EQ(deserialize_overlay_state(deep).error(), "JSON nested deeper than 128 levels");
    // Leading and trailing white space is fine.
    EXPECT_TRUE(deserialize_overlay_state(" \t" + valid + " \r"));
}

TEST(OverlayForms, SettingsPlacementAndPlacedObjects) {
    OverlaySettings s;
    s.how = OverlayHow::NameOnly;
    // The NaN shows that settings written on their own follow the same rule as the line, with null
    // for a float that is not finite.
    s.placement = {Corner::BottomLeft, 0.25f, std::numeric_limits<float>::quiet_NaN()};
    const auto settings = ordered_json::parse(serialize_overlay_settings(s));
    // The keys are collected in the order ordered_json met them, so the comparison covers their
    // order as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : settings.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"who", "names", "how", "size", "opacity", "placement",
                                              "clickable"}));
    EXPECT_EQ(settings["how"], "name_only");
    EXPECT_TRUE(settings["placement"]["dy"].is_null());

    const std::string placement = serialize_placement({Corner::TopLeft, 0.5f, 0.022f});
    // The exact match also shows that a placement on its own has no line feed at the end, unlike
    // the overlay line.
    EXPECT_EQ(placement, R"({"anchor":"top_left","dx":0.5,"dy":0.022})");
    auto read = deserialize_placement(ordered_json::parse(placement));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (Placement{Corner::TopLeft, 0.5f, 0.022f}));

    // The quotes in the monitor name have to be escaped by the writer, or the parse below would
    // fail.
    const OverlayPlaced placed{"DP-1 \"left\"", {Corner::BottomRight, 0.0125f, 0.5f}};
    const auto p = ordered_json::parse(serialize_overlay_placed(placed));
    EXPECT_EQ(p.begin().key(), "monitor");
    EXPECT_EQ(p["monitor"], placed.monitor);
    // Both sides pass through the same parser and dump, so this compares keys, order and values: a
    // placement inside the placed record must be written just as it is alone.
    EXPECT_EQ(p["placement"].dump(),
              ordered_json::parse(serialize_placement(placed.placement)).dump());
}

// The two texts are not interchangeable. The lowercase form with underscores is what the records
// write and read, while the display form is refused on input, as the "Quiet" case above shows.
TEST(OverlayForms, EnumerationTexts) {
    EXPECT_EQ(json_text(OverlayHow::AvatarAndName), "avatar_and_name");
    EXPECT_EQ(display_text(OverlayHow::AvatarAndName), "AvatarAndName");
    EXPECT_EQ(json_text(Corner::BottomRight), "bottom_right");
    EXPECT_EQ(display_text(Corner::BottomRight), "BottomRight");
    EXPECT_EQ(json_text(OverlayOpacity::Dimmed), "dimmed");
    EXPECT_EQ(display_text(OverlayNames::Speaking), "Speaking");
    EXPECT_EQ(display_text(OverlaySize::Medium), "Medium");
}

}  // namespace
