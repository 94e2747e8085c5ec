// The signaling envelope (writing and reading) and the payload records: the one reading
// rule applied to every record family, the payload read's warn line, and the writers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "sylde/signaling/payloads.hpp"
#include "sylde/signaling/signaling.hpp"

using namespace sylde;
using tavro::log::Level;

namespace {

// Two different ids, so a reader that swapped two id fields would show up. The compact upper-case
// id in the ReadyPayload test below is this first one without its hyphens, so the two literals
// must change together.
constexpr const char* kA = "6f1c1a52-27a4-4f0e-9f8b-3d7e0b8e51a1";
constexpr const char* kB = "0b5e8a4c-8d2b-4b57-a7ac-4e3f11d2c9f0";

tavro::Uuid uuid(const char* text) {
    return tavro::Uuid::parse(text).value();
}

// Parses straight to a JSON value without going through SignalingMessage::decode, so the record
// tests depend only on the record reader and not on the envelope rules.
SignalJson j(const std::string& text) {
    return SignalJson::parse(text);
}

// ---- envelope ----------------------------------------------------------------------------

TEST(SignalingEnvelope, EncodeIsCompactOpThenPayload) {
    SignalJson payload = SignalJson::object();
    // The keys go in as b then a and are expected as a then b, so the payload's keys come out
    // sorted whatever the insertion order. The envelope does not follow that sorting: op is
    // written before d although d sorts first.
    payload["b"] = 1;
    payload["a"] = SignalJson::array({true, nullptr});
    struct Case {
        SignalingMessage message;
        const char* text;
    } cases[] = {
        {SignalingMessage::new_("HEARTBEAT"), R"({"op":"HEARTBEAT"})"},
        {SignalingMessage::new_("IDENTIFY", SignalJson{{"token", "t\"o\nk"}}),
         R"({"op":"IDENTIFY","d":{"token":"t\"o\nk"}})"},
        {SignalingMessage::new_("SCREEN_SHARE_STOP", SignalJson(nullptr)),
         R"({"op":"SCREEN_SHARE_STOP","d":null})"},
        {SignalingMessage::new_("X", payload), R"({"op":"X","d":{"a":[true,null],"b":1}})"},
        {SignalingMessage::new_("Ünï", SignalJson("é")), R"({"op":"Ünï","d":"é"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.encode().value(), c.text);

    // Text that is not valid UTF-8 makes encode return an error, in the op as well as deep in the
    // payload. The byte 0xff never occurs in UTF-8, and 0xc3 starts a two-byte character whose
    // second byte is absent here.
    EXPECT_FALSE(SignalingMessage::new_("bad\xff").encode().has_value());
    EXPECT_FALSE(SignalingMessage::new_("X", SignalJson{{"k", "\xc3"}}).encode().has_value());
}

TEST(SignalingEnvelope, DecodeAcceptsObjectsAndPairs) {
    // The expected payload has three states. nullopt means d must be absent, a text must equal the
    // compact dump, and a null pointer means d must be present but its text is not compared, which
    // the deeply nested case uses.
    struct Case {
        std::string text;
        const char* op;
        std::optional<const char*> d;  // compact text of the payload
    } cases[] = {
        {R"({"op":"HEARTBEAT_ACK"})", "HEARTBEAT_ACK", std::nullopt},
        {" \t\r\n{\"op\":\"A\",\"d\":1}\n\r\t ", "A", "1"},
        {R"({"op":"A","d":null})", "A", std::nullopt},
        {R"({"d":{"z":1,"a":2},"op":"A"})", "A", R"({"a":2,"z":1})"},
        {R"({"op":"A","extra":[1,{"x":2}],"d":"v","more":null})", "A", R"("v")"},
        {R"({"op":"A","x":1,"x":2})", "A", std::nullopt},
        {R"({"op":"A","d":{"k":true,"k":false}})", "A", R"({"k":false})"},
        {R"(["A",{"a":1}])", "A", R"({"a":1})"},
        {R"( ["A" , null] )", "A", std::nullopt},
        {R"({"op":"not in any table"})", "not in any table", std::nullopt},
        {R"({"op":""})", "", std::nullopt},
        {"{\"op\":\"A\",\"d\":" + std::string(127, '[') + std::string(127, ']') + "}", "A",
         nullptr},
    };
    // A null d decodes to no payload, in the object form and the pair form alike. Unknown members
    // are skipped even when repeated, and a key repeated inside d keeps its last value, so
    // {"k":true,"k":false} gives false. The nested case sits on the depth limit: 127 arrays inside
    // the envelope's own object make 128 levels.
    for (const auto& c : cases) {
        auto m = SignalingMessage::decode(c.text);
        // This has to be an ASSERT, since the lines after it dereference m. The error text is only
        // evaluated when the check fails, so calling error() here does not touch a successful
        // result.
        ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
        EXPECT_EQ(m->op, c.op) << c.text;
        ASSERT_EQ(m->d.has_value(), c.d.has_value()) << c.text;
        // Both tests are needed: the first asks whether a payload is expected, the second whether
        // its text is given. Without the second, the nested case would compare against a null
        // pointer.
        if (c.d && *c.d) {
            EXPECT_EQ(m->d->dump(), *c.d) << c.text;
        }
    }
}

TEST(SignalingEnvelope, DecodeRefusesEverythingElse) {
    // Unlike unknown members, op and d may each appear only once. The case with two null d members
    // shows that the repeat is noticed by the key having been seen, not by a value being stored,
    // since a null leaves no payload behind. The pair form needs exactly two elements, so even
    // ["A"] without a payload is refused.
    struct Case {
        std::string text;
        const char* error;  // the whole text, or nullptr for the JSON parser's own
    } cases[] = {
        {R"({"d":1})", "missing field `op`"},
        {R"({})", "missing field `op`"},
        {R"({"op":1})", "invalid type: integer `1`, expected a string"},
        {R"({"op":null,"d":1})", "invalid type: null, expected a string"},
        {R"({"op":"A","op":"A"})", "duplicate field `op`"},
        {R"({"op":"A","d":1,"d":1})", "duplicate field `d`"},
        {R"({"op":"A","d":null,"d":null})", "duplicate field `d`"},
        {R"([])", "invalid length 0, expected struct SignalingMessage with 2 elements"},
        {R"(["A"])", "invalid length 1, expected struct SignalingMessage with 2 elements"},
        {R"(["A",1,2])", "invalid length 3, expected fewer elements in array"},
        {R"([1,2])", "invalid type: integer `1`, expected a string"},
        {R"("HEARTBEAT")", "invalid type: string \"HEARTBEAT\", expected struct SignalingMessage"},
        {"null", "invalid type: null, expected struct SignalingMessage"},
        {"12", "invalid type: integer `12`, expected struct SignalingMessage"},
        {"", nullptr},
        {"   ", nullptr},
        {R"({"op":"A"} x)", nullptr},
        {R"({"op":"A"}{})", nullptr},
        {R"({"op":"A"},)", nullptr},
        {"\f{\"op\":\"A\"}", nullptr},
        {"{\"op\":\"A\"}\v", nullptr},
        {"\xEF\xBB\xBF{\"op\":\"A\"}", nullptr},
        {R"({"op":"A")", nullptr},
        {R"({'op':'A'})", nullptr},
        {"{\"op\":\"\xff\"}", nullptr},
        {"{\"op\":\"A\",\"d\":" + std::string(128, '[') + std::string(128, ']') + "}", nullptr},
        {std::string(100'000, '['), nullptr},
    };
    // Where the wording belongs to the JSON parser, only a non-empty error is required. Those
    // cases cover empty input, trailing text, a byte order mark, and form feed and vertical tab,
    // which JSON does not count as whitespace. With 128 arrays inside the object the depth is 129,
    // one past the limit, and 100,000 open brackets must likewise end in an ordinary error result.
    for (const auto& c : cases) {
        auto m = SignalingMessage::decode(c.text);
        ASSERT_FALSE(m.has_value()) << c.text;
        EXPECT_FALSE(m.error().empty()) << c.text;
        if (c.error) {
            EXPECT_EQ(m.error(), c.error) << c.text;
        }
    }
    // The parser's descriptions say where the text went wrong.
    EXPECT_NE(SignalingMessage::decode(R"({"op":"A"} x)").error().find("line 1, column 12"),
              std::string::npos);
}

TEST(SignalingEnvelope, DecodeReadsWhatEncodeWrote) {
    // The payload mixes negative, fractional, nested, null and boolean values. A message whose
    // whole payload is null is not in this list, because encode writes "d":null and decode reads
    // that back as no payload, so the two sides would not be equal.
    SignalJson payload = SignalJson::parse(R"({"list":[1,-2,3.5,"x",{"n":null}],"t":true})");
    // The last message holds a control character, a quote and a backslash, which JSON strings can
    // only carry in escaped form, so it checks that escaping and unescaping undo each other.
    for (const auto& m : {SignalingMessage::new_("HEARTBEAT"), SignalingMessage::new_("X", payload),
                          SignalingMessage::new_("Y", SignalJson("\u0001\"\\"))}) {
        auto back = SignalingMessage::decode(m.encode().value());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->op, m.op);
        // Compares the optionals themselves, so HEARTBEAT must come back without a payload and the
        // other two with an equal one.
        EXPECT_EQ(back->d, m.d);
    }
}

// ---- records -----------------------------------------------------------------------------

// "ok", or the fault's text.
template <typename R>
std::string outcome(const std::string& text) {
    // The result "ok" says only that the record was accepted. Whether the right value landed in
    // the right field has to be checked separately, as the tests do after their case tables.
    auto r = read_record<R>(SignalJson::parse(text));
    return r ? "ok" : r.error();
}

// Holding the read as a std::function hides the record type, so one table can mix cases for
// different records, as the enumeration and default tests do.
struct FaultCase {
    const char* name;
    std::function<std::string()> read;
    std::string expected;
};

void check_cases(const std::vector<FaultCase>& cases) {
    // EXPECT and not ASSERT, so one wrong case does not hide the ones after it; the name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
}

template <typename R>
std::function<std::string()> reading(std::string text) {
    // The text is captured by value because the lambda runs later, from check_cases, when this
    // function's parameter no longer exists.
    return [text] { return outcome<R>(text); };
}

TEST(SignalingRecords, ReadyPayloadFollowsTheRule) {
    // The quotes are part of this string, so it can be spliced into an object or an array as a
    // complete JSON value.
    const std::string id = std::string("\"") + kA + "\"";
    // A record reads from an object by exact member names or from an array by position, here
    // session_id and then heartbeat_interval_ms. A whole number outside the range is an "invalid
    // value": 4294967295 passes and 4294967296 does not. A number written with a fraction or
    // exponent is an "invalid type" even when it is whole, so 96.0 is refused and 1e3 is reported
    // as 1000.0.
    check_cases({
        {"object",
         reading<ReadyPayload>(R"({"session_id":)" + id + R"(,"heartbeat_interval_ms":45000})"),
         "ok"},
        {"extra member",
         reading<ReadyPayload>(R"({"v":1,"session_id":)" + id +
                               R"(,"heartbeat_interval_ms":0,"x":{}})"),
         "ok"},
        {"array", reading<ReadyPayload>("[" + id + ",4294967295]"), "ok"},
        {"array too short", reading<ReadyPayload>("[" + id + "]"),
         "invalid length 1, expected struct ReadyPayload with 2 elements"},
        {"empty array", reading<ReadyPayload>("[]"),
         "invalid length 0, expected struct ReadyPayload with 2 elements"},
        {"array too long", reading<ReadyPayload>("[" + id + ",1,2]"),
         "invalid length 3, expected fewer elements in array"},
        {"missing", reading<ReadyPayload>(R"({"session_id":)" + id + "}"),
         "missing field `heartbeat_interval_ms`"},
        {"letter case counts",
         reading<ReadyPayload>(R"({"Session_id":)" + id + R"(,"heartbeat_interval_ms":1})"),
         "missing field `session_id`"},
        {"negative",
         reading<ReadyPayload>(R"({"session_id":)" + id + R"(,"heartbeat_interval_ms":-1})"),
         "invalid value: integer `-1`, expected u32"},
        {"above u32",
         reading<ReadyPayload>(R"({"session_id":)" + id +
                               R"(,"heartbeat_interval_ms":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"fraction",
         reading<ReadyPayload>(R"({"session_id":)" + id + R"(,"heartbeat_interval_ms":1.5})"),
         "invalid type: floating point `1.5`, expected u32"},
        {"whole float",
         reading<ReadyPayload>(R"({"session_id":)" + id + R"(,"heartbeat_interval_ms":96.0})"),
         "invalid type: floating point `96.0`, expected u32"},
        {"exponent",
         reading<ReadyPayload>(R"({"session_id":)" + id + R"(,"heartbeat_interval_ms":1e3})"),
         "invalid type: floating point `1000.0`, expected u32"},
        {"string number",
         reading<ReadyPayload>(R"({"session_id":)" + id + R"(,"heartbeat_interval_ms":"5"})"),
         "invalid type: string \"5\", expected u32"},
        {"uuid not a string",
         reading<ReadyPayload>(R"({"session_id":7,"heartbeat_interval_ms":1})"),
         "invalid type: integer `7`, expected a formatted UUID string"},
        {"null", reading<ReadyPayload>("null"), "invalid type: null, expected struct ReadyPayload"},
        {"string", reading<ReadyPayload>(R"("x")"),
         "invalid type: string \"x\", expected struct ReadyPayload"},
        {"boolean", reading<ReadyPayload>("true"),
         "invalid type: boolean `true`, expected struct ReadyPayload"},
    });
    // Only the fixed prefix is pinned, because the rest is the UUID parser's own wording. The size
    // check makes sure that some reason does follow the prefix.
    auto bad = outcome<ReadyPayload>(R"({"session_id":"nope","heartbeat_interval_ms":1})");
    EXPECT_TRUE(bad.starts_with("UUID parsing failed: ")) << bad;
    EXPECT_GT(bad.size(), std::string("UUID parsing failed: ").size());

    // The table shows that the array form is accepted; this shows that its elements reach the
    // right fields.
    auto r = read_record<ReadyPayload>(j("[" + id + ",45000]")).value();
    EXPECT_EQ(r.session_id, uuid(kA));
    EXPECT_EQ(r.heartbeat_interval_ms, 45000u);
    // Other UUID text forms than the hyphenated one read the same.
    auto simple = read_record<ReadyPayload>(
        j(R"({"session_id":"6F1C1A5227A44F0E9F8B3D7E0B8E51A1","heartbeat_interval_ms":1})"));
    ASSERT_TRUE(simple.has_value());
    EXPECT_EQ(simple->session_id, uuid(kA));
}

TEST(SignalingRecords, IntegerFloatTextAndBooleanFields) {
    // The integer limits are tested on both sides: 65535 passes for u16 and 70000 does not, -128
    // and 127 pass for i8 and -129 and 128 do not. An f32 field takes whole numbers too, while a
    // boolean field takes neither 0 nor null. When one member is bad and another is missing, the
    // bad one is reported, so {"code":"x"} complains about the code and not about the absent
    // message.
    check_cases({
        {"u16 max", reading<ErrorPayload>(R"({"code":65535,"message":"m"})"), "ok"},
        {"u16 70000", reading<ErrorPayload>(R"({"code":70000,"message":"m"})"),
         "invalid value: integer `70000`, expected u16"},
        {"u16 4.0", reading<ErrorPayload>(R"({"code":4.0,"message":"m"})"),
         "invalid type: floating point `4.0`, expected u16"},
        {"text given a number", reading<ErrorPayload>(R"({"code":1,"message":5})"),
         "invalid type: integer `5`, expected a string"},
        {"a bad member before a missing one", reading<ErrorPayload>(R"({"code":"x"})"),
         "invalid type: string \"x\", expected u16"},
        {"i8 low",
         reading<ActiveSpeakerEntry>(std::string(R"({"user_id":")") + kA +
                                     R"(","volume_dbov":-128})"),
         "ok"},
        {"i8 high",
         reading<ActiveSpeakerEntry>(std::string(R"({"user_id":")") + kA +
                                     R"(","volume_dbov":127})"),
         "ok"},
        {"i8 128",
         reading<ActiveSpeakerEntry>(std::string(R"({"user_id":")") + kA +
                                     R"(","volume_dbov":128})"),
         "invalid value: integer `128`, expected i8"},
        {"i8 -129",
         reading<ActiveSpeakerEntry>(std::string(R"({"user_id":")") + kA +
                                     R"(","volume_dbov":-129})"),
         "invalid value: integer `-129`, expected i8"},
        {"i8 fraction",
         reading<ActiveSpeakerEntry>(std::string(R"({"user_id":")") + kA +
                                     R"(","volume_dbov":-3.5})"),
         "invalid type: floating point `-3.5`, expected i8"},
        {"f32 integer",
         reading<ReceptionEntry>(std::string(R"({"user_id":")") + kA +
                                 R"(","loss":0,"poor":false})"),
         "ok"},
        {"f32 negative",
         reading<ReceptionEntry>(std::string(R"({"user_id":")") + kA +
                                 R"(","loss":-2,"poor":true})"),
         "ok"},
        {"f32 string",
         reading<ReceptionEntry>(std::string(R"({"user_id":")") + kA +
                                 R"(","loss":"x","poor":true})"),
         "invalid type: string \"x\", expected f32"},
        {"boolean given 0",
         reading<ReceptionEntry>(std::string(R"({"user_id":")") + kA + R"(","loss":1,"poor":0})"),
         "invalid type: integer `0`, expected a boolean"},
        {"boolean given null",
         reading<ReceptionEntry>(std::string(R"({"user_id":")") + kA +
                                 R"(","loss":1,"poor":null})"),
         "invalid type: null, expected a boolean"},
    });
    auto e = read_record<ReceptionEntry>(j(std::string(R"([")") + kA + R"(",0.25,true])")).value();
    // 0.25 has an exact binary form, so plain equality is reliable here. A value such as 0.1 would
    // differ between float and double.
    EXPECT_EQ(e.loss, 0.25f);
    EXPECT_TRUE(e.poor);
    // Reads the lowest i8 value back as a number, to show that it keeps its sign and is not merely
    // accepted.
    EXPECT_EQ(
        read_record<ActiveSpeakerEntry>(j(std::string(R"([")") + kA + R"(",-128])"))->volume_dbov,
        -128);
    EXPECT_EQ(read_record<DisconnectedPayload>(j(R"({"reason":"kicked"})"))->reason, "kicked");
    // A name in the wrong letter case counts as an unknown member and is skipped, so the fault is
    // the missing field and does not mention Reason.
    EXPECT_EQ(outcome<DisconnectedPayload>(R"({"Reason":"kicked"})"), "missing field `reason`");
}

TEST(SignalingRecords, EnumerationsByNameOrSingleKeyMap) {
    // The role is spliced in as raw JSON, so a caller can pass a string, an object, a number or an
    // array; a string has to bring its own quotes. The empty fingerprint list is valid, which
    // leaves the role as the only possible fault.
    auto params = [](const std::string& role) {
        return R"({"role":)" + role + R"(,"fingerprints":[]})";
    };
    // A variant is written either as its name or as an object with that name as its single key and
    // null as the value. No key and two keys give the same fault, and any value other than null is
    // refused. Names are matched with their letter case, so CLIENT and Audio are unknown variants.
    check_cases({
        {"name", reading<DtlsParameters>(params(R"("server")")), "ok"},
        {"map", reading<DtlsParameters>(params(R"({"client":null})")), "ok"},
        {"letter case", reading<DtlsParameters>(params(R"("CLIENT")")),
         "unknown variant `CLIENT`, expected one of `auto`, `client`, `server`"},
        {"unknown key", reading<DtlsParameters>(params(R"({"peer":null})")),
         "unknown variant `peer`, expected one of `auto`, `client`, `server`"},
        {"map value", reading<DtlsParameters>(params(R"({"client":1})")),
         "invalid type: integer `1`, expected unit"},
        {"empty map", reading<DtlsParameters>(params("{}")),
         "invalid value: map, expected map with a single key"},
        {"two keys", reading<DtlsParameters>(params(R"({"auto":null,"client":null})")),
         "invalid value: map, expected map with a single key"},
        {"number", reading<DtlsParameters>(params("1")),
         "invalid type: integer `1`, expected string or map"},
        {"null", reading<DtlsParameters>(params("null")),
         "invalid type: null, expected string or map"},
        {"array", reading<DtlsParameters>(params(R"(["client"])")),
         "invalid type: sequence, expected string or map"},
        {"media kind",
         reading<NewProducerPayload>(std::string(R"({"producer_id":")") + kA + R"(","user_id":")" +
                                     kB + R"(","kind":"Audio"})"),
         "unknown variant `Audio`, expected one of `audio`, `video`, `screen`, `screen_audio`"},
    });
    // The map form and the plain name must lead to the right enumerator, which an "ok" in the
    // table above cannot show.
    EXPECT_EQ(read_record<DtlsParameters>(j(params(R"({"client":null})")))->role, DtlsRole::Client);
    EXPECT_EQ(read_record<DtlsParameters>(j(params(R"("auto")")))->role, DtlsRole::Auto);
    struct KindCase {
        const char* text;
        MediaKind kind;
    } kinds[] = {{R"("audio")", MediaKind::Audio},
                 {R"("video")", MediaKind::Video},
                 {R"({"screen":null})", MediaKind::Screen},
                 {R"("screen_audio")", MediaKind::ScreenAudio}};
    // The array order is producer_id, user_id, kind. Two different ids are used so that an
    // exchange of the first two fields would fail the checks. One kind is given in the map form,
    // so that form is covered for this enumeration as well.
    for (const auto& k : kinds) {
        auto p = read_record<NewProducerPayload>(
            j(std::string("[\"") + kA + "\",\"" + kB + "\"," + k.text + "]"));
        ASSERT_TRUE(p.has_value()) << k.text;
        EXPECT_EQ(p->kind, k.kind) << k.text;
        EXPECT_EQ(p->producer_id, uuid(kA));
        EXPECT_EQ(p->user_id, uuid(kB));
    }
}

TEST(SignalingRecords, OptionalFieldsTakeNullAndAbsence) {
    const std::string c = std::string("\"") + kA + "\"";
    const std::string u = std::string("\"") + kB + "\"";
    // In the object form an optional member may simply be left out, and the field then holds
    // nullopt.
    auto a = read_record<SlotAssignment>(j(R"({"consumer_id":)" + c + R"(,"listener":)" + u + "}"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->producer_id, std::nullopt);
    EXPECT_EQ(a->user_id, std::nullopt);
    // The array order is consumer_id, producer_id, user_id, listener. An optional place is left
    // empty with null, and the elements after it keep their positions.
    auto b = read_record<SlotAssignment>(j("[" + c + ",null," + u + "," + u + "]")).value();
    EXPECT_EQ(b.producer_id, std::nullopt);
    EXPECT_EQ(b.user_id, uuid(kB));
    EXPECT_EQ(b.listener, uuid(kB));
    // Being optional does not shorten the array form: all four places must be there, and
    // [consumer_id] alone fails with length 1. An optional field accepts null or a proper value
    // only, so a 3 is refused with the same text as for a required id. The expected text switches
    // to the singular "1 element" for a record with one field.
    check_cases({
        {"listener missing",
         reading<SlotAssignment>(R"({"consumer_id":)" + c + R"(,"user_id":null})"),
         "missing field `listener`"},
        {"optional is no default in the array form", reading<SlotAssignment>("[" + c + "]"),
         "invalid length 1, expected struct SlotAssignment with 4 elements"},
        {"optional given a wrong type",
         reading<SlotAssignment>(R"({"consumer_id":)" + c + R"(,"listener":)" + u +
                                 R"(,"user_id":3})"),
         "invalid type: integer `3`, expected a formatted UUID string"},
        {"required given null",
         reading<SlotAssignment>(R"({"consumer_id":null,"listener":)" + u + "}"),
         "invalid type: null, expected a formatted UUID string"},
        {"list of entries",
         reading<SlotAssignmentPayload>(R"({"assignments":[[)" + c + ",null,null," + u + "]]}"),
         "ok"},
        {"list given a map", reading<SlotAssignmentPayload>(R"({"assignments":{}})"),
         "invalid type: map, expected a sequence"},
        {"one element record as a one element array", reading<PauseResumePayload>("[" + c + "]"),
         "ok"},
        {"one element record, empty array", reading<PauseResumePayload>("[]"),
         "invalid length 0, expected struct PauseResumePayload with 1 element"},
    });
}

// A ROOM_JOINED payload with every member; `extra` is added to every object.
std::string room_joined(const std::string& extra = "") {
    // The comma goes after the extra member because it is put directly behind an opening brace and
    // further members follow there. With no extra text the comma has to go as well, or the JSON
    // would be invalid.
    const std::string x = extra.empty() ? "" : extra + ",";
    // Object and array forms are mixed on purpose: the third candidate and the second producer are
    // arrays, and that producer leaves out paused. The second candidate and the second fingerprint
    // are written without the extra member. room_joined_with searches this text for exact
    // fragments, so a change in spelling, member order or spacing here must be carried over to its
    // callers.
    return "{" + x + R"("room_id":")" + kA + R"(",)" + R"("codec_profile":{)" + x +
           R"("version":1,)" + R"("audio":[{)" + x +
           R"("mime_type":"audio/opus","payload_type":111,"clock_rate":48000,"channels":2,)"
           R"("min_ptime_ms":10,"use_inband_fec":true,"max_average_bitrate":32000,"ptime_ms":20,)"
           R"("use_dtx":true,"use_cbr":false,"stereo":false,"dred_duration_ms":100}],)" +
           R"("video":[{)" + x +
           R"("mime_type":"video/H264","payload_type":102,"clock_rate":90000,"rtcp_feedback":["nack"]}],)" +
           R"("header_extensions":[{)" + x +
           R"("id":1,"uri":"urn:ietf:params:rtp-hdrext:ssrc-audio-level"}],)" + R"("playout":{)" +
           x + R"("min_delay_ms":40,"max_delay_ms":200}},)" + R"("transport":{)" + x + R"("id":")" +
           kB + R"(",)" + R"("ice_parameters":{)" + x +
           R"("username_fragment":"uf","password":"pw","ice_lite":true},)" +
           R"("ice_candidates":[{)" + x +
           R"("foundation":"1","priority":100,"address":"127.0.0.1","port":70000,"protocol":"udp",)"
           R"("candidate_type":"host"},)" +
           R"({"foundation":"2","priority":50,"address":"::1","port":5000,"protocol":"udp","candidate_type":"host"},)"
           R"(["3",10,"10.0.0.1",5001,"udp","host"]],)" +
           R"("dtls_parameters":{)" + x + R"("role":"server","fingerprints":[{)" + x +
           R"("algorithm":"sha-256","value":"AB:CD"},{"algorithm":"sha-512","value":"EF"}]}},)" +
           R"("participants":[{)" + x + R"("user_id":")" + kB + R"(","producers":[{)" + x +
           R"("producer_id":")" + kA + R"(","kind":"video","paused":true},[")" + kB +
           R"(","audio"]]}],)" + R"("turn_credentials":{)" + x +
           R"("urls":["turn:127.0.0.1"],"username":"u","credential":"c"}})";
}

TEST(SignalingRecords, RoomJoinedReadsTheWholeTree) {
    // The same expectations run without an unknown member, with a simple one and with a nested
    // one, so unknown members at the different levels must not change what is read.
    for (const std::string extra : {"", R"("foo":1)", R"("zz":{"deep":[1,{"x":null}]})"}) {
        auto r = read_record<RoomJoinedPayload>(j(room_joined(extra)));
        // A failed ASSERT leaves the whole test, so later variants are not tried. The message
        // names the variant, which tells how far the loop got.
        ASSERT_TRUE(r.has_value()) << extra << ": " << r.error();
        EXPECT_EQ(r->room_id, uuid(kA));
        const auto& cp = r->codec_profile;
        EXPECT_EQ(cp.version, 1u);
        // The size is asserted before indexing, since operator[] on an empty vector is undefined.
        // Where no size is asserted first, as for header_extensions, at(0) is used and throws
        // instead.
        ASSERT_EQ(cp.audio.size(), 1u);
        EXPECT_EQ(cp.audio[0].mime_type, "audio/opus");
        EXPECT_EQ(cp.audio[0].payload_type, 111u);
        EXPECT_EQ(cp.audio[0].channels, 2u);
        EXPECT_TRUE(cp.audio[0].use_inband_fec);
        EXPECT_EQ(cp.audio[0].max_average_bitrate, 32000u);
        EXPECT_EQ(cp.audio[0].ptime_ms, 20u);
        EXPECT_TRUE(cp.audio[0].use_dtx);
        EXPECT_EQ(cp.audio[0].dred_duration_ms, 100u);
        ASSERT_EQ(cp.video.size(), 1u);
        EXPECT_EQ(cp.video[0].rtcp_feedback, std::vector<std::string>{"nack"});
        EXPECT_EQ(cp.header_extensions.at(0).id, 1u);
        EXPECT_EQ(cp.playout.min_delay_ms, 40u);
        EXPECT_EQ(cp.playout.max_delay_ms, 200u);
        const auto& t = r->transport;
        EXPECT_EQ(t.id, uuid(kB));
        EXPECT_EQ(t.ice_parameters.username_fragment, "uf");
        EXPECT_TRUE(t.ice_parameters.ice_lite);
        ASSERT_EQ(t.ice_candidates.size(), 3u);
        // The port field is wider than 16 bits: 70000 is above 65535 and is still kept as it is,
        // so the record reader does no check for a usable port number.
        EXPECT_EQ(t.ice_candidates[0].port, 70000u);
        EXPECT_EQ(t.ice_candidates[2].address, "10.0.0.1");
        EXPECT_EQ(t.dtls_parameters.role, DtlsRole::Server);
        ASSERT_EQ(t.dtls_parameters.fingerprints.size(), 2u);
        EXPECT_EQ(t.dtls_parameters.fingerprints[0].value, "AB:CD");
        ASSERT_EQ(r->participants.size(), 1u);
        const auto& producers = r->participants[0].producers;
        ASSERT_EQ(producers.size(), 2u);
        EXPECT_EQ(producers[0].kind, MediaKind::Video);
        EXPECT_TRUE(producers[0].paused);
        EXPECT_EQ(producers[1].producer_id, uuid(kB));
        // The second producer came as a two-element array, so its paused flag is the default and
        // was not read from the text.
        EXPECT_FALSE(producers[1].paused);
        EXPECT_EQ(r->turn_credentials.credential, "c");
    }
}

// The payload with the first `from` in its text replaced by `to`.
std::string room_joined_with(const std::string& from, const std::string& to) {
    // Only the first match is replaced, so the fragment has to be long enough to pick out the
    // intended place. If it is not found, the EXPECT reports the fragment and the replace call
    // then throws std::out_of_range.
    std::string text = room_joined();
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(SignalingRecords, RoomJoinedFaultsAnywhereFailTheWhole) {
    // The fragment starts with the comma before the member, so cutting it out leaves valid JSON
    // and the test meets a missing field, not a parse error.
    const std::string turn =
        R"(,"turn_credentials":{"urls":["turn:127.0.0.1"],"username":"u","credential":"c"})";
    // To swap a list or object for another value, the old content is kept under an unknown name:
    // "video":[ becomes "video":null,"v":[ and the brackets still balance. An absent video list is
    // fine but a null one is not, so a default replaces absence only. A payload type of 300 passes
    // because only the u32 range is checked here. An empty array given for transport is taken as
    // its array form with no elements.
    check_cases({
        {"turn credentials missing", reading<RoomJoinedPayload>(room_joined_with(turn, "")),
         "missing field `turn_credentials`"},
        {"credential missing",
         reading<RoomJoinedPayload>(room_joined_with(R"(,"credential":"c")", "")),
         "missing field `credential`"},
        {"video absent",
         reading<RoomJoinedPayload>(room_joined_with(
             R"("video":[{"mime_type":"video/H264","payload_type":102,"clock_rate":90000,"rtcp_feedback":["nack"]}],)",
             "")),
         "ok"},
        {"video null",
         reading<RoomJoinedPayload>(room_joined_with(R"("video":[)", R"("video":null,"v":[)")),
         "invalid type: null, expected a sequence"},
        {"playout null",
         reading<RoomJoinedPayload>(room_joined_with(
             R"("playout":{"min_delay_ms":40,"max_delay_ms":200})", R"("playout":null)")),
         "invalid type: null, expected struct PlayoutPolicy"},
        {"audio empty",
         reading<RoomJoinedPayload>(room_joined_with(R"("audio":[{)", R"("audio":[],"a":[{)")),
         "ok"},
        {"payload type 300",
         reading<RoomJoinedPayload>(
             room_joined_with(R"("payload_type":111)", R"("payload_type":300)")),
         "ok"},
        {"payload type -1",
         reading<RoomJoinedPayload>(
             room_joined_with(R"("payload_type":111)", R"("payload_type":-1)")),
         "invalid value: integer `-1`, expected u32"},
        {"payload type 1.5",
         reading<RoomJoinedPayload>(
             room_joined_with(R"("payload_type":111)", R"("payload_type":1.5)")),
         "invalid type: floating point `1.5`, expected u32"},
        {"payload type 96.0",
         reading<RoomJoinedPayload>(
             room_joined_with(R"("payload_type":111)", R"("payload_type":96.0)")),
         "invalid type: floating point `96.0`, expected u32"},
        {"role CLIENT",
         reading<RoomJoinedPayload>(room_joined_with(R"("role":"server")", R"("role":"CLIENT")")),
         "unknown variant `CLIENT`, expected one of `auto`, `client`, `server`"},
        {"paused null",
         reading<RoomJoinedPayload>(room_joined_with(R"("paused":true)", R"("paused":null)")),
         "invalid type: null, expected a boolean"},
        {"bad candidate in the array form",
         reading<RoomJoinedPayload>(room_joined_with(R"(["3",10,)", R"(["3",-10,)")),
         "invalid value: integer `-10`, expected u32"},
        {"short candidate",
         reading<RoomJoinedPayload>(room_joined_with(R"(5001,"udp","host"])", R"(5001,"udp"])")),
         "invalid length 5, expected struct IceCandidate with 6 elements"},
        {"a record given a list",
         reading<RoomJoinedPayload>(
             room_joined_with(R"("transport":{)", R"("transport":[],"t":{)")),
         "invalid length 0, expected struct TransportInfo with 4 elements"},
    });
    // The fragment stops before the closing quote of the id, so the replacement leaves a complete
    // JSON string, "x", which is not a UUID.
    auto bad_id = outcome<RoomJoinedPayload>(
        room_joined_with(std::string(R"("producer_id":")") + kA, R"("producer_id":"x)"));
    EXPECT_TRUE(bad_id.starts_with("UUID parsing failed: ")) << bad_id;
}

TEST(SignalingRecords, DefaultsOnlyForAbsentTrailingFields) {
    // Holds just the six required members of AudioCodec; the six others must then read as zero or
    // false.
    const std::string audio_min =
        R"({"mime_type":"audio/opus","payload_type":111,"clock_rate":48000,"channels":1,"min_ptime_ms":10,"use_inband_fec":false})";
    auto a = read_record<AudioCodec>(j(audio_min)).value();
    EXPECT_EQ(a.max_average_bitrate, 0u);
    EXPECT_EQ(a.ptime_ms, 0u);
    EXPECT_FALSE(a.use_dtx);
    EXPECT_FALSE(a.use_cbr);
    EXPECT_FALSE(a.stereo);
    EXPECT_EQ(a.dred_duration_ms, 0u);
    // Seven elements give the six required fields and the first defaulted one. Elements are
    // matched by position, so a later default can only be overridden by writing out all those
    // before it.
    auto arr = read_record<AudioCodec>(j(R"(["audio/opus",111,48000,1,10,true,64000])")).value();
    EXPECT_TRUE(arr.use_inband_fec);
    EXPECT_EQ(arr.max_average_bitrate, 64000u);
    EXPECT_EQ(arr.ptime_ms, 0u);

    const std::string audio_arr = R"(["audio/opus",111,48000,1,10,true])";
    // A short array is accepted when what it lacks has defaults; otherwise the fault names the
    // full element count, not the smallest accepted one. The reported length is the zero-based
    // place of the first required element not found. For the profile of 2, places 0 and 1 are
    // read, the video list at place 2 takes its default and the header extensions at place 3 are
    // missing, which gives "invalid length 3". An array longer than the record is refused.
    check_cases({
        {"without use_inband_fec",
         reading<AudioCodec>(
             R"({"mime_type":"a","payload_type":1,"clock_rate":1,"channels":1,"min_ptime_ms":1})"),
         "missing field `use_inband_fec`"},
        {"audio array of 5", reading<AudioCodec>(R"(["audio/opus",111,48000,1,10])"),
         "invalid length 5, expected struct AudioCodec with 12 elements"},
        {"audio array of 13",
         reading<AudioCodec>(R"(["a",1,1,1,1,true,0,0,false,false,false,0,0])"),
         "invalid length 13, expected fewer elements in array"},
        {"defaulted given null", reading<AudioCodec>(R"(["a",1,1,1,1,true,null])"),
         "invalid type: null, expected u32"},
        {"profile of 4", reading<CodecProfile>("[1,[" + audio_arr + "],[],[]]"), "ok"},
        {"profile of 2", reading<CodecProfile>("[1,[" + audio_arr + "]]"),
         "invalid length 3, expected struct CodecProfile with 5 elements"},
        {"profile of 6", reading<CodecProfile>("[1,[" + audio_arr + "],[],[],[],0]"),
         "invalid length 6, expected fewer elements in array"},
        {"profile of 5 with playout as an array",
         reading<CodecProfile>("[1,[],[],[[1,\"u\"]],[10]]"), "ok"},
        {"video codec of 3", reading<VideoCodec>(R"(["video/h264",102,90000])"), "ok"},
        {"video codec of 2", reading<VideoCodec>(R"(["video/h264",102])"),
         "invalid length 2, expected struct VideoCodec with 4 elements"},
        {"playout of 0", reading<PlayoutPolicy>("[]"), "ok"},
        {"playout object empty", reading<PlayoutPolicy>("{}"), "ok"},
        {"playout of 3", reading<PlayoutPolicy>("[1,2,3]"),
         "invalid length 3, expected fewer elements in array"},
        {"ice parameters of 2", reading<IceParameters>(R"(["u","p"])"), "ok"},
        {"ice parameters of 1", reading<IceParameters>(R"(["u"])"),
         "invalid length 1, expected struct IceParameters with 3 elements"},
        {"producer of 2", reading<ExistingProducer>(std::string("[\"") + kA + "\",\"screen\"]"),
         "ok"},
        {"producer of 1", reading<ExistingProducer>(std::string("[\"") + kA + "\"]"),
         "invalid length 1, expected struct ExistingProducer with 3 elements"},
        {"fingerprint of 1", reading<DtlsFingerprint>(R"(["sha-256"])"),
         "invalid length 1, expected struct DtlsFingerprint with 2 elements"},
        {"turn of 2", reading<TurnCredentials>(R"([[],"u"])"),
         "invalid length 2, expected struct TurnCredentials with 3 elements"},
    });
    auto cp = read_record<CodecProfile>(j("[1,[" + audio_arr + "],[],[]]")).value();
    EXPECT_EQ(cp.playout.min_delay_ms, 0u);
    EXPECT_EQ(cp.playout.max_delay_ms, 0u);
    EXPECT_TRUE(cp.video.empty());
    // Defaults work at each level separately: the profile has all five elements, but its playout
    // is the array [10], so the minimum is 10 and the maximum falls back to 0.
    auto cp5 = read_record<CodecProfile>(j("[1,[],[],[[1,\"u\"]],[10]]")).value();
    EXPECT_EQ(cp5.playout.min_delay_ms, 10u);
    EXPECT_EQ(cp5.playout.max_delay_ms, 0u);
    EXPECT_EQ(cp5.header_extensions.at(0).uri, "u");
}

TEST(SignalingRecords, JoinRepliesAndNotifications) {
    const std::string c = std::string("\"") + kA + "\"";
    const std::string p = std::string("\"") + kB + "\"";
    // One list may mix both forms: the first slot is an object, the second an array in the order
    // consumer_id, ssrc, mid, payload_type. The first ssrc is the largest u32, which a signed
    // 32-bit field could not hold.
    auto slots = read_record<SlotsOpenedPayload>(
        j(R"({"slots":[{"consumer_id":)" + c +
          R"(,"ssrc":4294967295,"mid":"1","payload_type":111},[)" + p + R"(,7,"2",111]]})"));
    ASSERT_TRUE(slots.has_value()) << slots.error();
    ASSERT_EQ(slots->slots.size(), 2u);
    EXPECT_EQ(slots->slots[0].ssrc, 4294967295u);
    EXPECT_EQ(slots->slots[1].consumer_id, uuid(kB));
    EXPECT_EQ(slots->slots[1].mid, "2");
    // The array order here is consumer_id, producer_id, kind, ssrc, mid, payload_type; checking
    // the third and the last element shows that the places have not shifted.
    auto consumer =
        read_record<ConsumerCreatedPayload>(j("[" + c + "," + p + R"(,"screen",5,"3",102])"));
    ASSERT_TRUE(consumer.has_value()) << consumer.error();
    EXPECT_EQ(consumer->kind, MediaKind::Screen);
    EXPECT_EQ(consumer->payload_type, 102u);
    // The members are given in the opposite order to the usual one, since in the object form only
    // names count.
    auto created =
        read_record<ProducerCreatedPayload>(j(R"({"mid":"0","producer_id":)" + c + "}")).value();
    EXPECT_EQ(created.producer_id, uuid(kA));
    EXPECT_EQ(created.mid, "0");
    auto reception = read_record<ReceptionPayload>(
                         j(R"({"listeners":[{"user_id":)" + c + R"(,"loss":0.5,"poor":true}]})"))
                         .value();
    EXPECT_EQ(reception.listeners.at(0).loss, 0.5f);
    auto speakers =
        read_record<ActiveSpeakerPayload>(j(R"({"speakers":[[)" + c + ",-20]]}")).value();
    EXPECT_EQ(speakers.speakers.at(0).volume_dbov, -20);
    // The two ids differ, so this check fails if producer_id and user_id trade places in the array
    // form.
    EXPECT_EQ(read_record<ProducerClosedPayload>(j("[" + c + "," + p + "]"))->user_id, uuid(kB));
    EXPECT_EQ(read_record<IdentifyPayload>(j(R"({"token":"t"})"))->token, "t");
    // A fault inside a list entry comes out with the same text as for a record on its own, without
    // saying which entry it was in. The misspelled slot member is skipped as unknown, so what gets
    // reported is that slots is missing.
    check_cases({
        {"slot ssrc too big",
         reading<SlotsOpenedPayload>(R"({"slots":[[)" + c + R"(,4294967296,"1",1]]})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"slots missing", reading<SlotsOpenedPayload>(R"({"slot":[]})"), "missing field `slots`"},
        {"consumer without kind",
         reading<ConsumerCreatedPayload>(R"({"consumer_id":)" + c + R"(,"producer_id":)" + p +
                                         R"(,"ssrc":1,"mid":"m","payload_type":1})"),
         "missing field `kind`"},
        {"producer created without mid",
         reading<ProducerCreatedPayload>(R"({"producer_id":)" + c + "}"), "missing field `mid`"},
        {"pause without id", reading<PauseResumePayload>(R"({"producer_id":)" + c + "}"),
         "missing field `id`"},
    });
}

// ---- payload read and writers ------------------------------------------------------------

TEST(SignalingPayload, NoneSilentlyOrAfterAWarnLine) {
    // The capturing logger is shared, so it is cleared first; lines left by earlier code would
    // break the checks for an empty log and for exact counts.
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    // The envelope must decode, or value() has nothing to return. What is left to fail is the
    // payload read, which answers with an empty optional and never with the fault itself.
    auto read = [](const std::string& text) {
        return SignalingMessage::decode(text).value().payload<ErrorPayload>();
    };
    auto ok = read(R"({"op":"ERROR","d":{"code":403,"message":"room full","x":1}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->code, 403);
    EXPECT_EQ(ok->message, "room full");
    EXPECT_FALSE(read(R"({"op":"ERROR"})").has_value());
    EXPECT_FALSE(read(R"({"op":"ERROR","d":null})").has_value());
    // Decoding turns a null d into no payload, but a message built in code can really hold a JSON
    // null. The payload read has to treat that as absent too, without a warning.
    EXPECT_FALSE(
        SignalingMessage::new_("ERROR", SignalJson(nullptr)).payload<ErrorPayload>().has_value());
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(read(R"({"op":"ERROR","d":{"code":70000,"message":"m"}})").has_value());
    EXPECT_FALSE(read(R"(["ERROR",[1,"m",2]])").has_value());
    // Takes the lines out of the log as well as returning them; the last check of this test relies
    // on the log being empty again.
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, Level::Warn);
        EXPECT_EQ(l.target, "sylde::signaling");
    }
    // The warning is the only place where the reason is visible, so the text is pinned in full:
    // the op first, then the record reader's fault unchanged.
    EXPECT_EQ(lines[0].message,
              "voice signaling: bad ERROR payload: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(
        lines[1].message,
        "voice signaling: bad ERROR payload: invalid length 3, expected fewer elements in array");

    // A member written twice is read once, with its last value.
    auto p = SignalingMessage::decode(std::string(R"({"op":"NEW","d":{"producer_id":")") + kA +
                                      R"(","kind":"audio","paused":true,"paused":false}})")
                 .value()
                 .payload<ExistingProducer>();
    // This differs from the envelope, where a repeated op or d is refused. The op NEW also shows
    // that the caller's template argument, not the op, decides which record is read.
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->paused);
    EXPECT_TRUE(log.lines().empty());
}

// What a hostile server sends reaches errors, warn lines and error events cut to 200
// characters; frames over 1 MiB are not read at all.
TEST(SignalingPayload, HostileTextIsCutAndLargeFramesRefused) {
    const std::string cut = " \u2026[cut]";
    // A frame at the limit reads, one byte more does not.
    const std::string head = R"({"op":"A","d":")", tail = "\"}";
    const std::size_t limit = 1024 * 1024;
    // The head is 15 bytes and the tail 2, so 1048576 - 17 = 1048559 filler characters make a
    // frame of exactly the limit. The limit counts the whole frame and not just the payload.
    auto at_limit =
        SignalingMessage::decode(head + std::string(limit - head.size() - tail.size(), 'x') + tail);
    ASSERT_TRUE(at_limit.has_value());
    auto over = SignalingMessage::decode(
        head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "message of 1048577 bytes is larger than 1048576 bytes");

    // The parser's and the readers' descriptions quote the frame: cut.
    for (const std::string& text : {R"({"op":"A","d":")" + std::string(70'000, 'a'),
                                    "\"" + std::string(70'000, 'b') + "\""}) {
        // The first text never closes its string, so the parser itself complains; the second is
        // valid JSON but a bare string, so the envelope reader does. Both paths must shorten their
        // text.
        auto m = SignalingMessage::decode(text);
        ASSERT_FALSE(m.has_value());
        // size() counts bytes, and the cut marker comes on top of the 200, so a shortened error
        // may be slightly longer than 200.
        EXPECT_LE(m.error().size(), 200 + cut.size()) << m.error();
        EXPECT_TRUE(m.error().ends_with(cut)) << m.error();
    }

    // Free text that becomes an error event or a server rejection.
    const std::string long_text(900'000, 'm');
    // 900,000 characters stay below the 1,048,576 byte limit, so the frame decodes and the
    // shortening has to come from the payload read. An overlong message is not a fault: the record
    // is still returned with its text cut.
    auto error =
        SignalingMessage::decode(R"({"op":"ERROR","d":{"code":4,"message":")" + long_text + "\"}}")
            .value()
            .payload<ErrorPayload>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, std::string(200, 'm') + cut);
    auto gone =
        SignalingMessage::decode(R"({"op":"DISCONNECTED","d":{"reason":")" + long_text + "\"}}")
            .value()
            .payload<DisconnectedPayload>();
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->reason, std::string(200, 'm') + cut);
    auto short_one =
        SignalingMessage::decode(R"({"op":"ERROR","d":{"code":4,"message":"full"}})").value();
    // Text within the limit comes through unchanged and without the cut marker.
    EXPECT_EQ(short_one.payload<ErrorPayload>().value().message, "full");

    // The payload warning: the op and the fault cut, and a flood of them rate-limited.
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    // The op is 300 characters, past the cut of 200. The code is a long string where a u16 is
    // expected, so the fault quotes it and has to be cut as well.
    const auto bad =
        SignalingMessage::decode(R"({"op":")" + std::string(300, 'o') + R"(","d":{"code":")" +
                                 std::string(70'000, 'v') + R"(","message":"m"}})")
            .value();
    // The read gives no value each time, whether or not its warning is written; the rate limit
    // affects the log lines only.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(bad.payload<ErrorPayload>().has_value());
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    // The exact number of lines is left open: at least one must appear and at least one must be
    // held back.
    EXPECT_LT(lines.size(), 100u);
    for (const auto& l : lines) {
        // The fixed words take 31 bytes, and the op and the fault at most 200 plus the marker
        // each, about 450 in all. The bound of 600 leaves some room and still fails if either part
        // comes through uncut.
        EXPECT_LE(l.message.size(), 600u) << l.message.substr(0, 100);
        // rfind with position 0 can match only at the very start, so comparing with 0 is a prefix
        // test. Streaming just the first 300 characters keeps a failure report readable.
        EXPECT_EQ(l.message.rfind("voice signaling: bad " + std::string(200, 'o') + cut +
                                      " payload: invalid type: string \"vvv",
                                  0),
                  0u)
            << l.message.substr(0, 300);
    }
}

TEST(SignalingPayload, WritersUseTheReadNamesWithSortedKeys) {
    IceParameters ice{"ufrag", "pass", false};
    // The struct is filled in the order fragment, password, ice_lite, while the written keys are
    // alphabetical, so the output does not depend on the declaration order.
    EXPECT_EQ(to_signal_json(ice).dump(),
              R"({"ice_lite":false,"password":"pass","username_fragment":"ufrag"})");
    DtlsParameters dtls{DtlsRole::Client, {{"sha-256", "AB:CD"}, {"sha-1", "01"}}};
    // Only object keys are sorted; the fingerprints keep the order of the list, with sha-256 still
    // before sha-1. The role is written as its lower-case name and not in the map form.
    EXPECT_EQ(
        to_signal_json(dtls).dump(),
        R"({"fingerprints":[{"algorithm":"sha-256","value":"AB:CD"},{"algorithm":"sha-1","value":"01"}],"role":"client"})");
    EXPECT_EQ(to_signal_json(DtlsFingerprint{"a", "v"}).dump(), R"({"algorithm":"a","value":"v"})");
    EXPECT_EQ(dtls_role_name(DtlsRole::Auto), "auto");
    EXPECT_EQ(dtls_role_name(DtlsRole::Client), "client");
    EXPECT_EQ(dtls_role_name(DtlsRole::Server), "server");

    // Writer and reader each have to use the same member names. Reading the written value back
    // fails with a missing field if the two drift apart.
    auto ice_back = read_record<IceParameters>(to_signal_json(ice)).value();
    EXPECT_EQ(ice_back.username_fragment, "ufrag");
    EXPECT_EQ(ice_back.password, "pass");
    // The reader refuses unknown role names, so going through all three roles proves that each
    // written name is one it accepts and maps back to the same enumerator.
    for (DtlsRole role : {DtlsRole::Auto, DtlsRole::Client, DtlsRole::Server}) {
        auto back =
            read_record<DtlsParameters>(to_signal_json(DtlsParameters{role, dtls.fingerprints}))
                .value();
        EXPECT_EQ(back.role, role);
        ASSERT_EQ(back.fingerprints.size(), 2u);
        EXPECT_EQ(back.fingerprints[1].algorithm, "sha-1");
    }
}

}  // namespace
