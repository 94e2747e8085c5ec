// The JSON text of every voice event and of the state snapshot, and their channel names.

#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"
#include "sylde/core/queues.hpp"

using namespace sylde;

namespace {

// Upper-case input: the text must come out lower-case.
tavro::Uuid id(const char* text) {
    // Parsing happens as each case is built, so the events hold real ids and the printed text
    // comes from the id, not from the string given here.
    return tavro::Uuid::parse(text).value();
}
// The three inputs use three spellings: bare, in braces, and with a urn prefix. The macros below
// hold the same digits in plain lower-case form, so a prefix, brace or capital that survived into
// the JSON would fail a comparison.
const char* kRoom = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const char* kUser = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";
const char* kProducer = "urn:uuid:A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11";
// These are macros because the compiler joins only adjacent string literals. That lets an id sit
// between two raw strings in an expected text, which a const char* could not do.
#define ROOM "6f9619ff-8b86-d011-b42d-00c04fc964ff"
#define USER "0e984725-c51c-4bf4-9960-e1c80e27aba0"
#define PRODUCER "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"

// JSON has no notation for NaN or infinity, so the cases that use these two expect null in their
// place.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The result is compact text without spaces, and the tests compare it character for character.
std::string dumped(const tavro::Json& j) {
    return tavro::json::dump(j).value();
}

TEST(VoiceEventJson, EveryVariant) {
    // Since json is the whole text, a changed member order or number format fails a row just as a
    // wrong value does.
    struct Case {
        VoiceEvent event;
        const char* name;
        const char* json;
    };
    // The rows cover optional members both set and absent, and an absent one is written as null
    // rather than left out. A float prints in short form: 0.7f gives 0.7, not the digits of its
    // double value, and 0.0f keeps its decimal point. The frame count 18446744073709551615 is 2^64
    // - 1, which a double cannot hold exactly, so it must be written as an integer.
    const std::vector<Case> cases = {
        {ConnectionStateEvent{ConnectionState::Connecting, id(kRoom), std::nullopt},
         "connection-state",
         R"({"type":"connectionState","state":"connecting","roomId":")" ROOM
         R"(","errorCode":null})"},
        {ConnectionStateEvent{ConnectionState::Failed, std::nullopt, "voice.error.udp_blocked"},
         "connection-state",
         R"({"type":"connectionState","state":"failed","roomId":null,"errorCode":"voice.error.udp_blocked"})"},
        {ConnectionStateEvent{ConnectionState::Idle, std::nullopt, std::nullopt},
         "connection-state",
         R"({"type":"connectionState","state":"idle","roomId":null,"errorCode":null})"},
        {ParticipantProducerEvent{id(kUser), id(kProducer), MediaKind::ScreenAudio, true},
         "participant-producer",
         R"({"type":"participantProducer","userId":")" USER R"(","producerId":")" PRODUCER
         R"(","kind":"screen_audio","paused":true})"},
        {ParticipantProducerClosedEvent{id(kUser), id(kProducer)}, "participant-producer-closed",
         R"({"type":"participantProducerClosed","userId":")" USER R"(","producerId":")" PRODUCER
         R"("})"},
        {ParticipantSeatEvent{id(kUser), -37.5f}, "participant-seat",
         R"({"type":"participantSeat","userId":")" USER R"(","azimuthDeg":-37.5})"},
        {ParticipantSeatEvent{id(kUser), kInf}, "participant-seat",
         R"({"type":"participantSeat","userId":")" USER R"(","azimuthDeg":null})"},
        {PersonMixEvent{id(kUser), 0.7f, false}, "person-mix",
         R"({"type":"personMix","userId":")" USER R"(","volume":0.7,"muted":false})"},
        {ReceptionEvent{{{id(kUser), 0.1f, true}, {id(kProducer), kNaN, false}}}, "reception",
         R"({"type":"reception","listeners":[{"userId":")" USER
         R"(","loss":0.1,"poor":true},{"userId":")" PRODUCER R"(","loss":null,"poor":false}]})"},
        {ReceptionEvent{}, "reception", R"({"type":"reception","listeners":[]})"},
        {ActiveSpeakersEvent{{{id(kUser), -12}, {id(kProducer), -127}}}, "active-speakers",
         R"({"type":"activeSpeakers","speakers":[{"userId":")" USER
         R"(","volumeDbov":-12},{"userId":")" PRODUCER R"(","volumeDbov":-127}]})"},
        {SelfLevelEvent{-3, true}, "self-level",
         R"({"type":"selfLevel","dbov":-3,"speaking":true})"},
        {CallStatsEvent{std::nullopt, 0.02f, kNaN, 18446744073709551615ull, 7, 0}, "call-stats",
         R"({"type":"callStats","rttMs":null,"ingressLoss":0.02,"egressLoss":null,)"
         R"("frames":18446744073709551615,"concealed":7,"reconstructed":0})"},
        {CallStatsEvent{41.3f, 0.0f, 1.0f, 1, 2, 3}, "call-stats",
         R"({"type":"callStats","rttMs":41.3,"ingressLoss":0.0,"egressLoss":1.0,)"
         R"("frames":1,"concealed":2,"reconstructed":3})"},
        {SelfStateEvent{true}, "self-state", R"({"type":"selfState","muted":true})"},
        {SelfScreenShareEvent{false}, "self-screen-share",
         R"({"type":"selfScreenShare","active":false})"},
        {ErrorEvent{"voice.error.already_in_call", "already connected to a \"Drop\""}, "error",
         R"({"type":"error","code":"voice.error.already_in_call","message":"already connected to a \"Drop\""})"},
    };
    // Every variant has a row.
    std::vector<bool> seen(std::variant_size_v<VoiceEvent>, false);
    for (const auto& c : cases) {
        // index() is the position of the held alternative. Several rows may set the same flag, as
        // the three connection states do.
        seen[c.event.index()] = true;
        EXPECT_EQ(voice_event_name(c.event), c.name) << c.json;
        EXPECT_EQ(dumped(voice_event_json(c.event)), c.json);
    }
    // The flags are sized from the variant itself, so an alternative added to VoiceEvent without a
    // row leaves its flag false and fails here with its index.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(VoiceEventJson, ErrorEventOfAVoiceError) {
    // Here the event is made by the channel from a VoiceError instead of by hand. The status 403
    // and the reason "room full" end up in one message, "server rejected (403): room full", while
    // the code names only the kind of error.
    auto [events, rx] = event_channel();
    events.send_error(VoiceError::server_rejected(403, "room full"));
    const auto event = rx.try_recv();
    // This has to be an ASSERT, because the next check dereferences the optional.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(
        dumped(voice_event_json(*event)),
        R"({"type":"error","code":"voice.error.server_rejected","message":"server rejected (403): room full"})");
}

TEST(VoiceSnapshotJson, MemberNamesAndOrder) {
    // A default snapshot is idle. Its empty participant list prints as [] and its unset ids as
    // null, so a reader finds the same members in each snapshot.
    VoiceSnapshot empty;
    EXPECT_EQ(dumped(voice_snapshot_json(empty)),
              R"({"state":"idle","roomId":null,"participants":[],"muted":false,"sharing":false,)"
              R"("inputDeviceId":null,"outputDeviceId":null,"spatialAudio":false})");

    VoiceSnapshot full;
    full.state = ConnectionState::Connected;
    full.room_id = id(kRoom);
    // The first participant has both optional values and two producers, which fixes the order
    // inside the nested objects. The room id serves as the second producer id simply to have
    // another distinct value.
    full.participants.push_back(
        ParticipantView{id(kUser),
                        {ProducerView{id(kProducer), MediaKind::Audio, false},
                         ProducerView{id(kRoom), MediaKind::Screen, true}},
                        90.0f,
                        1.5f,
                        true});
    // Azimuth is absent and volume is NaN, two different causes that both print as null. The empty
    // producer list still prints as [].
    full.participants.push_back(ParticipantView{id(kProducer), {}, std::nullopt, kNaN, false});
    full.muted = true;
    full.sharing = true;
    // Only the input device is set, so the expected text shows that the two device members are
    // independent.
    full.input_device_id = "alsa:mic";
    full.spatial_audio = true;
    EXPECT_EQ(dumped(voice_snapshot_json(full)),
              R"({"state":"connected","roomId":")" ROOM R"(","participants":[)"
              R"({"userId":")" USER R"(","producers":[)"
              R"({"producerId":")" PRODUCER R"(","kind":"audio","paused":false},)"
              R"({"producerId":")" ROOM R"(","kind":"screen","paused":true}],)"
              R"("azimuthDeg":90.0,"volume":1.5,"mutedForMe":true},)"
              R"({"userId":")" PRODUCER R"(","producers":[],"azimuthDeg":null,"volume":null,)"
              R"("mutedForMe":false}],"muted":true,"sharing":true,)"
              R"("inputDeviceId":"alsa:mic","outputDeviceId":null,"spatialAudio":true})");
}

}  // namespace
