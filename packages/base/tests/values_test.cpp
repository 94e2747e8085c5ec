/*
 * Pins down the observable behaviour of the value helpers in `base`: saturating number casts, UUID
 * text, Base64 and the JSON readers and writers. The tests keep no shared state, so they can run
 * in any order. The later JSON tests feed generated text (deep nesting, very wide objects) to
 * several readers and compare value, error kind and exact message, often with the nlohmann
 * library's own parser as the reference. Small builders such as `nested_arrays` and `wide_object`
 * produce that text, and their counts are chosen to land exactly on a limit or one past it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/sat_cast.hpp"
#include "base/uuid.hpp"

namespace {

// A float outside the target range must give the nearest bound, and NaN, which has no nearest
// bound, must give 0. A plain `static_cast` would be undefined behaviour for such values.
TEST(SatCast, NanZeroAndClamping) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(tavro::sat_cast<std::int8_t>(std::nanf("")), 0);
    EXPECT_EQ(tavro::sat_cast<std::int8_t>(-1000.0f), -128);
    EXPECT_EQ(tavro::sat_cast<std::int8_t>(127.9f), 127);
    EXPECT_EQ(tavro::sat_cast<std::int8_t>(-54.7f), -54);  // truncates toward zero
    EXPECT_EQ(tavro::sat_cast<std::uint32_t>(-1.0), 0u);
    EXPECT_EQ(tavro::sat_cast<std::uint32_t>(5e9), 4294967295u);
    // 2147483648.0f is 2^31, one past the largest int32. A float cannot hold 2147483647 itself, so
    // a range check that converts that maximum to float rounds it up to 2^31 and has to treat
    // equality as out of range.
    EXPECT_EQ(tavro::sat_cast<std::int32_t>(2147483648.0f), 2147483647);
    EXPECT_EQ(tavro::sat_cast<std::int64_t>(inf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(tavro::sat_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
    // The same boundary for 64 bits: the literal is exactly 2^64, one more than the largest
    // uint64, and must clamp instead of wrapping to 0.
    EXPECT_EQ(tavro::sat_cast<std::uint64_t>(1.8446744073709552e19),
              std::numeric_limits<std::uint64_t>::max());
}

// Hyphenated, plain, braced and URN spellings must all give the same value, and `to_string` must
// return the lower-case hyphenated form whatever was read.
TEST(Uuid, ParsesEveryFormInAnyCase) {
    const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
          "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
        auto u = tavro::Uuid::parse(text);
        // The assertion has to stop the test here, because the next line dereferences the result.
        ASSERT_TRUE(u.has_value()) << text << ": " << u.error().message;
        EXPECT_EQ(u->to_string(), want) << text;
    }
}

TEST(Uuid, RejectsMalformedTextWithReasons) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The messages are compared in full, so their counting is fixed too. Groups count from 0: the
    // short last group is "group 4". Characters count from 1: the `g` in "67e5504g" is "at 8".
    // Text without hyphens is measured against the 32 digits of the simple form, and an opening
    // brace without its partner is reported as a bad character, not as a bad length.
    const Case cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c",
         "invalid length: expected length 32 for simple format, found 31"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c",
         "invalid group length in group 4: expected 12, found 11"},
        {"67e5504g-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
         "found `g` at 8"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` "
         "followed by [0-9a-fA-F-], found `{` at 1"},
    };
    for (const auto& c : cases) {
        auto u = tavro::Uuid::parse(c.text);
        ASSERT_FALSE(u.has_value()) << c.text;
        EXPECT_EQ(u.error().message, c.message) << c.text;
    }
}

TEST(Uuid, RandomV4HasVersionVariantAndIsUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto u = tavro::Uuid::new_v4();
        // The version is the high four bits of byte 6 and must read 4.
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        // The variant is the top two bits of byte 8, binary 10, so the shift leaves 2.
        EXPECT_EQ(u.bytes()[8] >> 6, 2);
        seen.insert(u.to_string());
    }
    // Version and variant fix 6 of the 128 bits. With 122 random bits left, a repeat among 1000
    // ids points to a broken generator, not to bad luck.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Base64, RoundTripsAndMatchesKnownVectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // Lengths 0 to 6 reach each padding case twice: one byte left over after the groups of three
    // gives "==", two give "=", none gives no padding.
    for (auto c :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(tavro::base64_encode(std::string_view(c.plain)), c.encoded);
        auto d = tavro::base64_decode(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
    }
    // All 256 byte values, so zero and bytes above 127 make the round trip as well. 256 is 85
    // groups of three plus one byte, so the encoded text also ends in padding.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(tavro::base64_decode(tavro::base64_encode(all)).value(), all);
}

TEST(Base64, RejectsBadInput) {
    // Decoding is strict: padding may not be short or absent, and white space is refused. "Zh=="
    // has the right shape, but `h` is 33, binary 100001, and its low four bits belong to no byte.
    // Ignoring them would let "Zg==" and "Zh==" both decode to "f".
    for (const char* bad : {"Zg=", "Zm9", "Zm9v!A==", "Zh==", "Z===", "Zm 9v"}) {
        EXPECT_FALSE(tavro::base64_decode(bad).has_value()) << bad;
    }
    // Byte 33 is `!` in ASCII, and the offset counts from 0, so the four characters of "Zm9v" come
    // before it.
    EXPECT_EQ(tavro::base64_decode("Zm9v!A==").error().message, "invalid byte 33, offset 4.");
}

// The keys are inserted in an order that is not alphabetical, so an object type that sorts its
// members would fail here.
TEST(Json, OrderedOutputKeepsFieldOrder) {
    tavro::Json j;
    j["zeta"] = 1;
    j["alpha"] = "x";
    j["mid"] = nullptr;
    EXPECT_EQ(tavro::json::dump(j).value(), R"({"zeta":1,"alpha":"x","mid":null})");
}

TEST(Json, F32NumbersAreWrittenAsTheFloatsShortestText) {
    struct Case {
        float value;
        const char* text;
    };
    // Widening 0.1f to double and printing that would give 0.10000000149011612, so the text must
    // come from the float itself. Whole numbers keep ".0", the sign of negative zero survives, and
    // NaN and infinity become null because JSON has no number for them.
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {1e10f, "1e+10"},
        {1.0000001e-06f, "1.0000001e-06"},  // nlohmann's own writer gives 17 digits here
        {-1.1872045e+20f, "-1.1872045e+20"},
        {3.4028235e+38f, "3.4028235e+38"},
        {1.1754944e-38f, "1.1754944e-38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavro::json::dump(tavro::json::f32(c.value)).value(), c.text) << c.text;
    }
    // The float text must also be used inside objects and arrays, next to an ordinary integer,
    // which stays without ".0", and an ordinary double.
    EXPECT_EQ(tavro::json::dump(tavro::Json{{"a", tavro::json::f32(0.3f)},
                                            {"b", tavro::Json::array({tavro::json::f32(2.5f), 7})},
                                            {"c", 0.1}})
                  .value(),
              R"({"a":0.3,"b":[2.5,7],"c":0.1})");

    // A sweep over the bit patterns: every finite float comes back exactly, and one with a
    // fraction or an exponent in at most the nine significant digits a float needs (large
    // whole numbers are shorter written out in full).
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 65521) {
        // The loop counter is 64 bits wide because a 32-bit one would wrap before it reached 2^32.
        // The step is odd, so the low mantissa bits vary along with the exponent and sign; about
        // 65,500 patterns are visited.
        const auto raw = static_cast<std::uint32_t>(bits);
        float value;
        // Copying the bytes reinterprets the pattern as a float without breaking the aliasing
        // rules.
        std::memcpy(&value, &raw, sizeof value);
        // NaN and infinity are written as null, which `strtof` could not read back.
        if (!std::isfinite(value)) continue;
        const std::string text = tavro::json::dump(tavro::json::f32(value)).value();
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        if (text.ends_with(".0")) continue;
        // Only the part before the exponent holds significant digits. Without an `e`, `find`
        // returns npos and `substr` keeps the whole text.
        const std::string mantissa = text.substr(0, text.find('e'));
        std::string digits;
        for (char ch : mantissa)
            if (ch >= '0' && ch <= '9') digits += ch;
        // Leading zeros only place the decimal point and are not significant: 0.00125 gives
        // "000125", which becomes "125".
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        if (const auto last = digits.find_last_not_of('0'); last != std::string::npos)
            digits.erase(last + 1);
        EXPECT_LE(digits.size(), 9u) << text;
    }
}

// The readers do not convert between kinds, and the error text names what was found and what was
// expected.
TEST(Json, StrictReadersDescribeTheFault) {
    using tavro::Json;
    struct Case {
        Json value;
        std::string got;
    };
    EXPECT_EQ(tavro::json::as_u32(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
    // 4294967296 is 2^32, the first integer that does not fit; 4294967295 is accepted below.
    EXPECT_EQ(tavro::json::as_u32(Json(4294967296ull)).error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(tavro::json::as_u32(Json(1.5)).error(),
              "invalid type: floating point `1.5`, expected u32");
    // A floating point value is refused even when it is whole, so 2.0 does not pass as 2. The
    // other direction is looser: `as_f32` accepts the integer 3.
    EXPECT_EQ(tavro::json::as_u32(Json(2.0)).error(),
              "invalid type: floating point `2.0`, expected u32");
    EXPECT_EQ(tavro::json::as_u32(Json(4294967295u)).value(), 4294967295u);
    EXPECT_EQ(tavro::json::as_string(Json(5)).error(),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(tavro::json::as_string(Json(nullptr)).error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(tavro::json::as_bool(Json("yes")).error(),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(tavro::json::as_bool(Json::array()).error(),
              "invalid type: sequence, expected a boolean");
    EXPECT_EQ(tavro::json::as_f32(Json::object()).error(), "invalid type: map, expected f32");
    EXPECT_FLOAT_EQ(tavro::json::as_f32(Json(3)).value(), 3.0f);

    Json obj = Json::parse(R"({"a":"x","n":null,"b":true})");
    EXPECT_EQ(tavro::json::string_field(obj, "a").value(), "x");
    EXPECT_EQ(tavro::json::string_field(obj, "missing").error(), "missing field `missing`");
    // Null and absent both read as no value, but a member of the wrong type is still an error, as
    // `b` shows.
    EXPECT_EQ(tavro::json::optional_string_field(obj, "n").value(), std::nullopt);
    EXPECT_EQ(tavro::json::optional_string_field(obj, "absent").value(), std::nullopt);
    EXPECT_EQ(tavro::json::optional_string_field(obj, "b").error(),
              "invalid type: boolean `true`, expected a string");
}

TEST(Json, DumpAndParseReportErrorsInsteadOfThrowing) {
    // The byte 0xFF cannot occur in UTF-8. The library's own `dump` throws on such a string, and
    // the wrapper has to turn that into an error result.
    tavro::Json bad = std::string("\xff\xfe");
    EXPECT_FALSE(tavro::json::dump(bad).has_value());
    EXPECT_FALSE(tavro::json::parse("{\"a\":").has_value());
    EXPECT_TRUE(tavro::json::parse("[1,2]").has_value());
}

// `levels` counts the arrays around the 1, so `nested_arrays(2)` is "[[1]]" and its depth equals
// the argument.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}
// `nested_objects(2)` gives {"a":{"a":1}}. Each level has a single member, so no name repeats
// within an object.
std::string nested_objects(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
    return out + "1" + std::string(levels, '}');
}
// Arrays and objects in turn around a 0.
std::string nested_mixed(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        // Even levels are arrays, so the outermost one is an array: three levels give [{"k":[0]}].
        open += i % 2 ? "{\"k\":" : "[";
        // Closers go in at the front because the innermost level, opened last, must be closed
        // first.
        close.insert(0, i % 2 ? "}" : "]");
    }
    return open + "0" + close;
}

TEST(Json, BoundedParseRefusesNestingBeyondTheLimit) {
    using Kind = tavro::json::ParseError::Kind;
    struct Case {
        const char* name;
        std::string text;
        // Empty means that the text must parse; otherwise it holds the kind of error expected.
        std::optional<Kind> refused;
    };
    // Depth is the number of containers open at once, not the number opened. The siblings case
    // opens 100,000 arrays but is never more than 101 deep, and brackets inside a string open
    // nothing. The unclosed case is also a syntax error, but the depth limit is crossed long
    // before the end of the text.
    const Case cases[] = {
        {"scalar", "7", std::nullopt},
        {"arrays at the limit", nested_arrays(128), std::nullopt},
        {"arrays one past", nested_arrays(129), Kind::TooDeep},
        {"objects at the limit", nested_objects(128), std::nullopt},
        {"objects one past", nested_objects(129), Kind::TooDeep},
        {"mixed at the limit", nested_mixed(128), std::nullopt},
        {"mixed one past", nested_mixed(129), Kind::TooDeep},
        {"50,000 arrays", nested_arrays(50'000), Kind::TooDeep},
        {"50,000 objects", nested_objects(50'000), Kind::TooDeep},
        {"50,000 mixed", nested_mixed(50'000), Kind::TooDeep},
        {"50,000 unclosed", std::string(50'000, '['), Kind::TooDeep},
        {"brackets inside a string", "[\"" + std::string(50'000, '[') + "\"]", std::nullopt},
        {"siblings do not add up",
         "[" +
             [] {
                 std::string s;
                 for (int i = 0; i < 1000; ++i) s += (i ? "," : "") + nested_arrays(100);
                 return s;
             }() +
             "]",
         std::nullopt},
        {"syntax error", "{\"a\":", Kind::Syntax},
        {"syntax error below the limit", nested_arrays(10) + "]", Kind::Syntax},
    };
    for (const auto& c : cases) {
        auto r = tavro::json::parse_bounded(c.text);
        // This has to stop the test on a mismatch, since the branches below read either the error
        // or the value.
        ASSERT_EQ(r.has_value(), !c.refused) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().kind, *c.refused) << c.name;
            if (*c.refused == Kind::TooDeep) {
                EXPECT_EQ(r.error().message, "JSON nested deeper than 128 levels") << c.name;
            }
        } else {
            EXPECT_EQ(*r, tavro::Json::parse(c.text)) << c.name;
        }
    }
    // A limit passed by the caller replaces the default of 128 and appears in the message.
    EXPECT_TRUE(tavro::json::parse_bounded(nested_arrays(3), 3).has_value());
    EXPECT_EQ(tavro::json::parse_bounded(nested_arrays(4), 3).error().message,
              "JSON nested deeper than 3 levels");
}

TEST(Json, ShallowParseKeepsTopLevelScalarsOnly) {
    // The payload is 50,000 levels deep and is still accepted, since nested values are skipped and
    // not built. `payload` and `o` are dropped, while null counts as a scalar and stays.
    auto m = tavro::json::parse_shallow(R"({"id":7,"payload":)" + nested_mixed(50'000) +
                                        R"(,"cmd":"x","o":{"a":1},"n":null})");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (tavro::Json{{"id", 7}, {"cmd", "x"}, {"n", nullptr}}));
    // The outermost value must be an object, and a skipped value must still be complete: the
    // unclosed `[[` makes the whole read fail.
    EXPECT_FALSE(tavro::json::parse_shallow("[1]").has_value());
    EXPECT_FALSE(tavro::json::parse_shallow(R"({"id":7,"p":[[)").has_value());
    EXPECT_FALSE(tavro::json::parse_shallow(std::string(50'000, '{')).has_value());
}

TEST(Json, BoundedParseNamesRepeatedTopLevelKeys) {
    struct Case {
        const char* text;
        std::vector<std::string> repeated;
        const char* value;  // the parsed value, as compact text
    };
    // A name is listed once, at its first repeat: in b, a, b, a, b the second `b` comes before the
    // second `a`, and the third `b` adds nothing. Only members of an outermost object are noted,
    // so repeats deeper down or inside an array leave the list empty, though the last value still
    // wins there.
    const Case cases[] = {
        {R"({"a":1,"b":2})", {}, R"({"a":1,"b":2})"},
        {R"({"a":1,"a":2})", {"a"}, R"({"a":2})"},
        {R"({"b":1,"a":2,"b":3,"a":4,"b":5})", {"b", "a"}, R"({"b":5,"a":4})"},
        {R"( {"a":{"x":1,"x":2},"y":[{"z":1,"z":2}]} )", {}, R"({"a":{"x":2},"y":[{"z":2}]})"},
        {R"([{"a":1,"a":2},3])", {}, R"([{"a":2},3])"},
        {R"({"":0,"":1})", {""}, R"({"":1})"},
        {R"("a")", {}, R"("a")"},
    };
    for (const auto& c : cases) {
        auto r = tavro::json::parse_bounded_noting_repeats(c.text);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->repeated_keys, c.repeated) << c.text;
        EXPECT_EQ(r->value.dump(), c.value) << c.text;
    }
    using Kind = tavro::json::ParseError::Kind;
    EXPECT_EQ(tavro::json::parse_bounded_noting_repeats(nested_objects(129)).error().kind,
              Kind::TooDeep);
    EXPECT_TRUE(tavro::json::parse_bounded_noting_repeats(nested_objects(128)).has_value());
    // A syntax error after a repeat still fails the whole read; the names noted so far do not
    // rescue it.
    EXPECT_EQ(tavro::json::parse_bounded_noting_repeats(R"({"a":1,"a":2} x)").error().kind,
              Kind::Syntax);
}

// An object of `n` members k0 .. k<n-1> (values 0 .. n-1), then `extra` as written.
std::string wide_object(std::size_t n, const std::string& extra = {}) {
    // `extra` follows the last member directly, so it has to bring its own leading comma:
    // `wide_object(2, ",\"x\":1")` gives {"k0":0,"k1":1,"x":1}.
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return out + extra + "}";
}

// The readers build the tree the library's own parser builds: the same values, members in
// the same order (a repeated name keeps its first place and takes its last value), the
// same syntax messages, and the depth error exactly one level past each limit.
TEST(JsonReaders, BuildTheLibrarysTreeAndMessages) {
    const std::string texts[] = {
        "null",
        "true",
        "-0",
        "18446744073709551615",
        "-9223372036854775808",
        "1.5e300",
        R"("a\"b\\c\u00e9\ud83d\ude00")",
        "[]",
        "{}",
        "[[],{},[{}],{\"\":[]}]",
        R"({"b":1,"a":2,"b":3,"a":4,"b":5})",
        R"([{"id":1,"on":true},{"id":2,"on":false},{"id":3,"x":[1,2,{"y":null}]}])",
        wide_object(7, R"(,"k3":"x")"),  // repeats found by looking through the members
        wide_object(8, R"(,"k0":"x")"),  // the name index starts with the ninth member
        wide_object(40, R"(,"k39":"x","new":1,"k0":[0],"new":{"z":2})"),
        wide_object(3000, R"(,"k2999":"x","k0":"y","k1234":[1])"),  // after the index grew 8 times
        R"({"o":)" + wide_object(30, R"(,"k7":7.5)") + R"(,"a":[)" + wide_object(12) + "]}",
        " \n\t[1 , 2 ]\r\n ",
    };
    for (const std::string& text : texts) {
        const tavro::Json want = tavro::Json::parse(text);
        auto bounded = tavro::json::parse_bounded(text);
        ASSERT_TRUE(bounded.has_value()) << text;
        // Comparing the written text checks the order of the members as well as their values.
        EXPECT_EQ(bounded->dump(), want.dump()) << text;
        auto noting = tavro::json::parse_bounded_noting_repeats(text);
        ASSERT_TRUE(noting.has_value()) << text;
        EXPECT_EQ(noting->value.dump(), want.dump()) << text;
        auto nested = tavro::json::parse_bounded_noting_nested_repeats(text, 3);
        ASSERT_TRUE(nested.has_value()) << text;
        EXPECT_EQ(nested->value.dump(), want.dump()) << text;
        auto sorted = tavro::json::parse_bounded_noting_nested_repeats_sorted(text, 3);
        ASSERT_TRUE(sorted.has_value()) << text;
        // The sorted reader is compared with plain `nlohmann::json`, which keeps members ordered
        // by name, not by insertion.
        EXPECT_EQ(sorted->value, nlohmann::json::parse(text)) << text;
    }

    // Syntax errors carry the library's own message, also after a wide or deep start.
    const std::string bad[] = {
        "",
        "{\"a\":",
        "[1,]",
        "{\"a\" 1}",
        "[1] x",
        "{\"a\":1}{}",
        "\"\x01\"",
        "[tru]",
        "\xEF\xBB\xBF[]x",
        wide_object(20, ",\"k1\":"),
        nested_arrays(100) + ",",
        "[\"" + std::string(70'000, 'a'),
        "{\"a\":1,\"a\":2} x",
    };
    for (const std::string& text : bad) {
        std::string want;
        try {
            const tavro::Json read = tavro::Json::parse(text);
            // Each text in the list must be one that the library refuses; if it accepts one, there
            // is no message to compare with and the test stops.
            FAIL() << "the library read " << read.dump();
        } catch (const tavro::Json::exception& e) {
            want = e.what();
        }
        const auto kind = tavro::json::ParseError::Kind::Syntax;
        auto r1 = tavro::json::parse_bounded(text);
        ASSERT_FALSE(r1.has_value()) << text;
        EXPECT_EQ(r1.error().kind, kind) << text;
        EXPECT_EQ(r1.error().message, want) << text;
        auto r2 = tavro::json::parse_bounded_noting_repeats(text);
        ASSERT_FALSE(r2.has_value()) << text;
        EXPECT_EQ(r2.error().kind, kind) << text;
        EXPECT_EQ(r2.error().message, want) << text;
        auto r3 = tavro::json::parse_bounded_noting_nested_repeats_sorted(text, 2);
        ASSERT_FALSE(r3.has_value()) << text;
        EXPECT_EQ(r3.error().message, want) << text;
    }

    // Depth: the limit itself reads, one more level is refused, whichever reader; the
    // first fault in the text decides between a syntax and a depth error.
    using Kind = tavro::json::ParseError::Kind;
    struct DepthCase {
        std::string text;
        std::size_t limit;
        std::optional<Kind> refused;
    };
    // A scalar has depth 0 and passes a limit of 0, while an empty array already needs 1. In
    // "[[[x" the third bracket passes the limit of 2 before `x` is reached, so depth is reported;
    // in "[x,[[[" the bad `x` comes first and the error is a syntax one.
    const DepthCase depths[] = {
        {"1", 0, std::nullopt},
        {"[]", 0, Kind::TooDeep},
        {"[1,2]", 1, std::nullopt},
        {"[1,[2]]", 1, Kind::TooDeep},
        {"{\"a\":{}}", 1, Kind::TooDeep},
        {nested_mixed(2), 2, std::nullopt},
        {"[" + wide_object(50) + ",[" + wide_object(9) + "]]", 2, Kind::TooDeep},
        {nested_mixed(128), 128, std::nullopt},
        {nested_mixed(129), 128, Kind::TooDeep},
        {"[[[x", 2, Kind::TooDeep},
        {"[x,[[[", 2, Kind::Syntax},
        {std::string(500'000, '['), 128, Kind::TooDeep},
    };
    for (const DepthCase& c : depths) {
        // The trace is cut to 60 characters because one of the texts is 500,000 brackets long.
        SCOPED_TRACE(c.text.substr(0, 60) + " limit " + std::to_string(c.limit));
        const std::string message =
            "JSON nested deeper than " + std::to_string(c.limit) + " levels";
        // The parameter is generic because the readers return different result types. A failed
        // `ASSERT` leaves only this lambda, so the remaining readers are still checked.
        auto check = [&](const auto& r) {
            ASSERT_EQ(r.has_value(), !c.refused);
            if (!r) {
                EXPECT_EQ(r.error().kind, *c.refused);
                if (*c.refused == Kind::TooDeep) {
                    EXPECT_EQ(r.error().message, message);
                }
            }
        };
        check(tavro::json::parse_bounded(c.text, c.limit));
        check(tavro::json::parse_bounded_noting_repeats(c.text, c.limit));
        // The 2 is the number of levels in which repeats are noted; the depth limit comes after
        // it.
        check(tavro::json::parse_bounded_noting_nested_repeats(c.text, 2, c.limit));
        check(tavro::json::parse_bounded_noting_nested_repeats_sorted(c.text, 2, c.limit));
    }
}

// Each reader builds at most its budget of values (scalars, arrays and objects, the outer
// one included; names do not count) and refuses text with more at the value too many,
// whatever its shape; the shallow read keeps at most as many members.
TEST(JsonReaders, ValuesPastTheBudgetAreRefused) {
    // `n` items in `open` ... `close`, the i-th given by `item(i)`.
    const auto repeat = [](std::size_t n, const char* open, const char* close, auto item) {
        std::string s = open;
        for (std::size_t i = 0; i < n; ++i) {
            if (i) s += ',';
            s += item(i);
        }
        return s + close;
    };
    const auto zero = [](std::size_t) { return std::string("0"); };
    const auto empty = [](std::size_t) { return std::string("[]"); };
    const auto member = [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; };
    // The names cycle through k0, k1 and k2, so 40 members leave three names but still cost 40
    // values.
    const auto zero_named = [](std::size_t i) { return "\"k" + std::to_string(i % 3) + "\":0"; };
    struct Case {
        std::string name;
        std::size_t budget;
        std::string text;
        bool refused;
    };
    constexpr std::size_t kMax = tavro::json::kMaxValues;
    // The outer container counts too: 39 items make 40 values and fit, 40 items make 41 and do
    // not. The nested case has only 39 members, but the array and the object around them bring it
    // to 41.
    const Case cases[] = {
        {"scalars at the budget", 40, repeat(39, "[", "]", zero), false},
        {"scalars past it", 40, repeat(40, "[", "]", zero), true},
        {"arrays at the budget", 40, repeat(39, "[", "]", empty), false},
        {"arrays past it", 40, repeat(40, "[", "]", empty), true},
        {"members at the budget", 40, repeat(39, "{", "}", member), false},
        {"members past it", 40, repeat(40, "{", "}", member), true},
        {"past it in a nested object", 40, "[" + repeat(39, "{", "}", member) + "]", true},
        {"repeated members count each value", 40, repeat(40, "{", "}", zero_named), true},
        {"the default budget", kMax, repeat(kMax - 1, "[", "]", zero), false},
        {"past the default budget", kMax, repeat(kMax, "[", "]", zero), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = "JSON of more than " + std::to_string(c.budget) + " values";
        auto check = [&](const auto& r) {
            ASSERT_EQ(r.has_value(), !c.refused);
            if (!r) {
                EXPECT_EQ(r.error().kind, tavro::json::ParseError::Kind::TooLarge);
                EXPECT_EQ(r.error().message, message);
            }
        };
        // The budget is left out here on purpose, so that the default argument itself is tested.
        if (c.budget == kMax) {
            check(tavro::json::parse_bounded(c.text));
            continue;
        }
        const std::size_t depth = tavro::json::kMaxDepth;
        check(tavro::json::parse_bounded(c.text, depth, c.budget));
        check(tavro::json::parse_bounded_noting_repeats(c.text, depth, c.budget));
        check(tavro::json::parse_bounded_noting_nested_repeats(c.text, 2, depth, c.budget));
        check(tavro::json::parse_bounded_noting_nested_repeats_sorted(c.text, 2, depth, c.budget));
    }
    // The shallow read: members, each name once.
    auto at = tavro::json::parse_shallow(repeat(40, "{", "}", member), 40);
    ASSERT_TRUE(at.has_value());
    // The shallow limit counts members without the object around them, so 40 fit in 40, where the
    // other readers would need 41.
    EXPECT_EQ(at->size(), 40u);
    EXPECT_FALSE(tavro::json::parse_shallow(repeat(41, "{", "}", member), 40).has_value());
    // 41 members share ten names and hold arrays, which are not kept, so a limit of 40 on kept
    // members is not reached.
    const auto twice = [](std::size_t i) { return "\"k" + std::to_string(i % 10) + "\":[0]"; };
    EXPECT_TRUE(tavro::json::parse_shallow(repeat(41, "{", "}", twice), 40).has_value());
}

TEST(JsonReaders, RepeatsInWideObjectsAreNamedOnce) {
    struct Case {
        std::string text;
        std::vector<std::string> top;                  // noting repeats
        std::vector<tavro::json::RepeatedKey> nested;  // two levels
    };
    // `k29` occurs three times and is named once, while `k40` is new and not named. A nested entry
    // carries the path to its object, with array positions written as text, such as "0". Order
    // follows the text: the repeat of `k11` inside `t` is met before `t` itself repeats.
    const Case cases[] = {
        {wide_object(30, R"(,"k29":1,"k2":1,"k29":2,"k40":0)"),
         {"k29", "k2"},
         {{{}, "k29"}, {{}, "k2"}}},
        {"{\"t\":" + wide_object(12, R"(,"k11":0,"k11":1)") + R"(,"t":0})",
         {"t"},
         {{{"t"}, "k11"}, {{}, "t"}}},
        {"[" + wide_object(9, R"(,"k8":0)") + "]", {}, {{{"0"}, "k8"}}},
        {wide_object(100), {}, {}},
        {wide_object(5000, R"(,"k4999":0,"k1":0,"k2":0,"k2047":1,"k2500":1,"k1":2)"),
         {"k4999", "k1", "k2", "k2047", "k2500"},
         {{{}, "k4999"}, {{}, "k1"}, {{}, "k2"}, {{}, "k2047"}, {{}, "k2500"}}},
    };
    for (const Case& c : cases) {
        auto top = tavro::json::parse_bounded_noting_repeats(c.text);
        ASSERT_TRUE(top.has_value()) << c.text;
        EXPECT_EQ(top->repeated_keys, c.top) << c.text;
        auto nested = tavro::json::parse_bounded_noting_nested_repeats(c.text, 2);
        ASSERT_TRUE(nested.has_value()) << c.text;
        EXPECT_EQ(nested->repeated_keys, c.nested) << c.text;
        auto sorted = tavro::json::parse_bounded_noting_nested_repeats_sorted(c.text, 2);
        ASSERT_TRUE(sorted.has_value()) << c.text;
        EXPECT_EQ(sorted->repeated_keys, c.nested) << c.text;
    }
}

TEST(JsonReaders, ShallowReadKeepsTheLastScalarOfEachName) {
    struct Case {
        std::string text;
        std::optional<std::string> kept;  // compact text
    };
    // The last value decides whether a name is kept: in the second case the later array removes
    // the earlier 1. In the third, `p` starts as an array and ends as 4, and it still takes the
    // first place in the output.
    const Case cases[] = {
        {R"({"id":1,"cmd":"a","id":2})", R"({"id":2,"cmd":"a"})"},
        {R"({"id":1,"id":[2]})", "{}"},
        {R"({"p":[1],"id":3,"p":4})", R"({"p":4,"id":3})"},
        {"{\"a\":" + std::string(10'000, '{'), std::nullopt},
        {"5", std::nullopt},
        {"{} x", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = tavro::json::parse_shallow(c.text);
        ASSERT_EQ(r.has_value(), c.kept.has_value()) << c.text.substr(0, 80);
        if (r) {
            EXPECT_EQ(r->dump(), *c.kept) << c.text;
        }
    }
    std::string big = wide_object(20, R"(,"k5":"x","big":)" + nested_arrays(10'000));
    auto wide = tavro::json::parse_shallow(big);
    ASSERT_TRUE(wide.has_value());
    // The 20 generated members remain: `k5` was replaced, not added, and `big` was dropped for
    // being an array.
    EXPECT_EQ(wide->size(), 20u);
    EXPECT_EQ((*wide)["k5"], "x");
    EXPECT_FALSE(wide->contains("big"));
}

TEST(JsonRepeats, NestedObjectsNameTheirPath) {
    using tavro::json::RepeatedKey;
    struct Case {
        const char* text;
        std::size_t levels;
        std::vector<RepeatedKey> repeated;
    };
    // `levels` counts containers from the outermost, arrays included. The repeated `x` under `t`
    // and `v` sits in the third level, so 2 misses it and 3 reports it with the path t, v. Array
    // positions count every element, not just objects, hence "3" for the last item. Equal names in
    // sibling objects are not repeats.
    const Case cases[] = {
        {R"({"a":1,"a":2})", 1, {{{}, "a"}}},
        {R"({"t":{"r":1,"r":2}})", 1, {}},
        {R"({"t":{"r":1,"r":2}})", 2, {{{"t"}, "r"}}},
        {R"({"t":{"r":1,"v":{"x":1,"x":2}}})", 2, {}},
        {R"({"t":{"r":1,"v":{"x":1,"x":2}}})", 3, {{{"t", "v"}, "x"}}},
        {R"([{"a":1},{"b":1,"b":2,"b":3}])", 2, {{{"1"}, "b"}}},
        {R"([1,[2,3],"s",{"k":0,"k":1}])", 2, {{{"3"}, "k"}}},
        {R"({"x":[{"k":0}],"y":{"k":0,"k":1},"x":{}})", 2, {{{"y"}, "k"}, {{}, "x"}}},
        {R"({"a":{"k":1},"b":{"k":1}})", 2, {}},
        {R"(5)", 3, {}},
    };
    for (const auto& c : cases) {
        auto r = tavro::json::parse_bounded_noting_nested_repeats(c.text, c.levels);
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->repeated_keys, c.repeated) << c.text;
    }
    using Kind = tavro::json::ParseError::Kind;
    // Noting repeats in only two levels does not relax the depth limit, which still applies to the
    // whole text.
    EXPECT_EQ(tavro::json::parse_bounded_noting_nested_repeats(nested_objects(129), 2).error().kind,
              Kind::TooDeep);
    EXPECT_EQ(tavro::json::parse_bounded_noting_nested_repeats(R"({"a":1} x)", 1).error().kind,
              Kind::Syntax);
}

}  // namespace
