// The voice commands through the router: what each queues on the controller's queue, the
// errors it answers, and the frame sink of watched shares.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/log_capture.hpp"
#include "desktop/testing/fake.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/screen_share/share.hpp"

#include "tavro/router.hpp"
#include "tavro/voice/commands.hpp"

using sylde::ControllerCommand;
using sylde::ScreenCommand;
using sylde::VoiceError;
using tavro::CommandError;
using tavro::desktop::Bytes;
using tavro::desktop::Json;

namespace {

using namespace std::chrono_literals;

// The same UUID in both cases. Tests send the upper-case form and expect the lower-case one back,
// which shows that ids are parsed and not passed on as text.
constexpr const char* kUser = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* kUserLower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Builds the full text of an argument error, so the rows below give only the command, the key and
// the reason.
std::string inv_msg(const std::string& cmd, const std::string& key, const std::string& why) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + why;
}
// The reason itself names the command and the key again, so both appear twice in the message: for
// voice_join and gatewayUrl it ends in "command voice_join missing required key gatewayUrl".
std::string missing(const std::string& cmd, const std::string& key) {
    return inv_msg(cmd, key, "command " + cmd + " missing required key " + key);
}

// ok is true only for an answer of kind Value; otherwise value holds the error. The defaults,
// false and null, are also what a call that timed out returns.
struct Answer {
    bool ok = false;
    Json value;
};

// The fixture holds the receiving end of the controller's queue and runs no controller, so
// whatever a command sends stays there until queued() takes it out. Each test gets a new queue and
// a new app.
struct VoiceRouter : ::testing::Test {
    tavro::desktop::FakeDesktop fake;
    // Optional so that a test can destroy the receiver with reset(), which stands for a controller
    // that has stopped. After that queued() must not be called.
    std::optional<sylde::CommandReceiver> queue;

    void SetUp() override {
        // The two ends part here: the handle goes to the app, where the commands send through it,
        // and the receiver stays with the test.
        auto [handle, receiver] = sylde::controller_channel();
        queue.emplace(std::move(receiver));
        tavro::desktop::Builder b;
        b.manage(std::make_shared<sylde::ControllerHandle>(std::move(handle)));
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.voice-test";
        tavro::desktop::WindowSettings main;
        // This label has to match the default window of call() and the window that the frame sink
        // test closes.
        main.label = "main";
        ctx.windows.push_back(main);
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
    }

    // Dispatches through the application's table and waits for the one answer.
    Answer call(const std::string& name, Json args, const std::string& window = "main") {
        // The resolver shares ownership of the slot and the mutex, so an answer that comes after
        // call() has given up still writes to live memory and not to a finished stack frame.
        auto slot = std::make_shared<std::optional<Answer>>();
        auto mutex = std::make_shared<std::mutex>();
        tavro::desktop::Invoke inv;
        inv.command = name;
        inv.payload = std::move(args);
        inv.webview = {fake.app, window, window};
        inv.resolver = tavro::desktop::Resolver([slot, mutex](tavro::desktop::Resolver::Answer a) {
            // The answer may be given on another thread than the one polling, so both sides take
            // the mutex around the slot.
            std::lock_guard lock(*mutex);
            using K = tavro::desktop::Resolver::Answer::Kind;
            *slot = Answer{a.kind == K::Value, std::move(a.value)};
        });
        // A true result says only that the command was taken; what it answers arrives through the
        // resolver, at once or later.
        EXPECT_TRUE(tavro::dispatch(tavro::command_table(), inv)) << name;
        auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                // The lock ends with this inner block, before the drain and the sleep. A resolver
                // that runs during the drain takes the same mutex, and holding it there would
                // deadlock.
                std::lock_guard lock(*mutex);
                if (*slot) return **slot;
            }
            // After ten seconds the call is recorded as a failure and a default Answer is
            // returned, so a command that never answers cannot hang the test run.
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << name << " never answered";
                return {};
            }
            // No event loop runs in the test, so each round drains the fake backend by hand to let
            // work waiting there go on.
            fake.drain();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Takes out what is queued now and does not wait for more. It is meant to be called after
    // call() has returned, and it leaves the queue empty, so the next row sees only its own
    // commands.
    std::vector<ControllerCommand> queued() {
        std::vector<ControllerCommand> out;
        while (auto c = queue->raw().try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

// Returns null when the command holds another alternative. The pointer leads into c and is good
// only as long as c lives.
template <typename T>
const T* as(const ControllerCommand& c) {
    return std::get_if<T>(&c.command);
}
// Screen share commands are nested: the controller command holds a Screen, whose own variant holds
// the actual request. Null means that either level did not match.
template <typename T>
const T* screen_as(const ControllerCommand& c) {
    auto* s = as<ControllerCommand::Screen>(c);
    return s ? std::get_if<T>(&s->command.command) : nullptr;
}

}  // namespace

// Covers the conversions from voice and screen share errors and the plain internal error. The code
// is what a page can test for, while the message carries the details, such as the 4001 of a
// rejection.
TEST(CommandErrors, ConversionsKeepTheCodeAndTheDisplayText) {
    struct Case {
        CommandError got;
        const char* code;
        const char* message;
    };
    // Two rows near the end differ from the pattern. A voice error wrapped in a screen share error
    // keeps its voice code and text, and CommandError::internal takes its message as it stands,
    // without the "internal: " that a converted VoiceError::internal has.
    const Case cases[] = {
        {CommandError::from_voice(VoiceError::connect_failed("refused")),
         "voice.error.connect_failed", "signaling connect failed: refused"},
        {CommandError::from_voice(VoiceError::protocol("bad op")), "voice.error.protocol",
         "signaling protocol error: bad op"},
        {CommandError::from_voice(VoiceError::signaling_closed("eof")),
         "voice.error.signaling_closed", "signaling closed: eof"},
        {CommandError::from_voice(VoiceError::server_rejected(4001, "authentication failed")),
         "voice.error.server_rejected", "server rejected (4001): authentication failed"},
        {CommandError::from_voice(VoiceError::udp_blocked()), "voice.error.udp_blocked",
         "ICE/DTLS handshake timed out, UDP path blocked"},
        {CommandError::from_voice(VoiceError::mic_unavailable()), "voice.error.mic_unavailable",
         "no input device / microphone permission denied"},
        {CommandError::from_voice(VoiceError::output_unavailable()),
         "voice.error.output_unavailable", "no output device available"},
        {CommandError::from_voice(VoiceError::device("busy")), "voice.error.device",
         "audio device error: busy"},
        {CommandError::from_voice(VoiceError::device_switched("gone")),
         "voice.error.device_switched", "audio device error, switched to the system default: gone"},
        {CommandError::from_voice(VoiceError::codec("opus")), "voice.error.codec",
         "audio codec error: opus"},
        {CommandError::from_voice(VoiceError::not_in_call()), "voice.error.not_in_call",
         "not connected to a Drop"},
        {CommandError::from_voice(VoiceError::already_in_call()), "voice.error.already_in_call",
         "already connected to a Drop"},
        {CommandError::from_voice(VoiceError::disconnected("kicked")), "voice.error.disconnected",
         "disconnected by the server: kicked"},
        {CommandError::from_voice(VoiceError::internal("voice controller gone")),
         "voice.error.internal", "internal: voice controller gone"},
        {CommandError::from_screen(sylde::ScreenShareError::already_sharing()),
         "screen.error.already_sharing", "already sharing a screen"},
        {CommandError::from_screen(sylde::ScreenShareError::video_unsupported()),
         "screen.error.video_unsupported", "this Drop does not carry video"},
        {CommandError::from_screen(sylde::ScreenShareError::permission_denied("no")),
         "screen.error.permission_denied",
         "the operating system has not granted screen recording: no"},
        {CommandError::from_screen(sylde::ScreenShareError::capture("lost")),
         "screen.error.capture", "screen capture error: lost"},
        {CommandError::from_screen(sylde::ScreenShareError::voice(VoiceError::not_in_call())),
         "voice.error.not_in_call", "not connected to a Drop"},
        {CommandError::internal("device enumeration task failed: x"), "voice.error.internal",
         "device enumeration task failed: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.code, c.code);
        EXPECT_EQ(c.got.text(), c.message);
        // Compared as dumped text rather than as JSON values, so the order of the keys and the
        // spacing count too.
        EXPECT_EQ(tavro::json::dump(c.got.serialize()).value(),
                  (Json{{"code", c.code}, {"message", c.message}}.dump()))
            << "code first, then message";
    }
}

// Each command queues exactly the controller command its arguments make, or refuses
// them with the framework's argument error and queues nothing.
TEST_F(VoiceRouter, EachCommandQueuesItsControllerCommandOrRefusesItsArguments) {
    using Check = std::function<void(const ControllerCommand&)>;
    // One row for a command that must succeed. The check runs only after the test has found
    // exactly one queued command.
    struct Queues {
        const char* cmd;
        Json args;
        Check check;  // of the one command queued; the answer is null
    };
    // One row for a call that must fail while its arguments are decoded, before anything reaches
    // the queue.
    struct Refuses {
        const char* cmd;
        Json args;
        std::string refused;  // the argument error; nothing is queued
        bool prefix = false;  // refused is a prefix (the decoder's reason follows)
    };
    // Already in lower case, so the parsed id must print as exactly this text.
    const std::string room = "2d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6";
    // A channel reference travels as a string that ends in the channel's id, here 3. The frame
    // sink test uses 9 and 10 and finds its frames under those numbers.
    const Json ch = "__CHANNEL__:3";
    // A command may have several rows, one for each form of its arguments. An ASSERT inside a
    // check returns from that lambda alone, which is enough to keep the lines after it from using
    // a null pointer.
    const std::vector<Queues> queues = {
        {"voice_join",
         {{"roomId", room}, {"gatewayUrl", "wss://voice.example/v"}, {"token", "t0k"}},
         [&](const ControllerCommand& c) {
             // The join row also shows the mapping of names: roomId, gatewayUrl and token in the
             // page's arguments become room_id, gateway_url and token in the command.
             auto* j = as<ControllerCommand::Join>(c);
             ASSERT_TRUE(j);
             EXPECT_EQ(j->gateway_url, "wss://voice.example/v");
             EXPECT_EQ(j->token, "t0k");
             EXPECT_EQ(j->room_id.to_string(), room);
         }},
        {"voice_leave", Json::object(),
         [](const ControllerCommand& c) { EXPECT_TRUE(as<ControllerCommand::Leave>(c)); }},
        {"voice_set_mute",
         {{"muted", true}},
         [](const ControllerCommand& c) {
             auto* m = as<ControllerCommand::SetMute>(c);
             ASSERT_TRUE(m);
             EXPECT_TRUE(m->muted);
         }},
        {"voice_set_input_device",
         {{"deviceId", "alsa:tavro_mic"}},
         [](const ControllerCommand& c) {
             auto* d = as<ControllerCommand::SetInputDevice>(c);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->device_id, "alsa:tavro_mic");
         }},
        {"voice_set_input_device",
         {{"deviceId", nullptr}},
         [](const ControllerCommand& c) {
             // An explicit null leaves the device id empty instead of being refused as a wrong
             // type.
             auto* d = as<ControllerCommand::SetInputDevice>(c);
             ASSERT_TRUE(d);
             EXPECT_FALSE(d->device_id);
         }},
        {"voice_set_input_device", Json::object(),
         [](const ControllerCommand& c) {
             // Leaving the key out gives the same result as null. The device id is optional, so
             // there is no missing-key error here, unlike for userId or sourceId.
             auto* d = as<ControllerCommand::SetInputDevice>(c);
             ASSERT_TRUE(d);
             EXPECT_FALSE(d->device_id);
         }},
        {"voice_set_output_device",
         {{"deviceId", "alsa:tavro_speaker"}},
         [](const ControllerCommand& c) {
             auto* d = as<ControllerCommand::SetOutputDevice>(c);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->device_id, "alsa:tavro_speaker");
         }},
        {"voice_set_output_device", Json::object(),
         [](const ControllerCommand& c) {
             // The output device follows the same rule as the input device: without the key, the
             // id is empty.
             auto* d = as<ControllerCommand::SetOutputDevice>(c);
             ASSERT_TRUE(d);
             EXPECT_FALSE(d->device_id);
         }},
        {"voice_set_spatial_audio",
         {{"enabled", false}},
         [](const ControllerCommand& c) {
             auto* s = as<ControllerCommand::SetSpatialAudio>(c);
             ASSERT_TRUE(s);
             EXPECT_FALSE(s->enabled);
         }},
        {"voice_set_person_volume",
         {{"userId", kUser}, {"volume", 2}},
         [](const ControllerCommand& c) {
             // The id is sent in upper case and comes out in lower case. The volume is sent as the
             // integer 2, so a whole number must be accepted where a float is expected.
             auto* v = as<ControllerCommand::SetPersonVolume>(c);
             ASSERT_TRUE(v);
             EXPECT_EQ(v->user_id.to_string(), kUserLower);
             EXPECT_EQ(v->volume, 2.0f);
         }},
        {"voice_set_person_volume",
         {{"userId", kUser}, {"volume", 0.1}},
         [](const ControllerCommand& c) {
             // JSON carries 0.1 as a double, which differs from the float 0.1f. The equality holds
             // only if the value has been narrowed to a float on the way.
             auto* v = as<ControllerCommand::SetPersonVolume>(c);
             ASSERT_TRUE(v);
             EXPECT_EQ(v->volume, 0.1f) << "the nearest f32";
         }},
        {"voice_set_person_muted",
         {{"userId", kUserLower}, {"muted", true}},
         [](const ControllerCommand& c) {
             auto* m = as<ControllerCommand::SetPersonMuted>(c);
             ASSERT_TRUE(m);
             EXPECT_EQ(m->user_id.to_string(), kUserLower);
             EXPECT_TRUE(m->muted);
         }},
        {"voice_screen_share_start",
         {{"sourceId", "display:portal"}},
         [](const ControllerCommand& c) {
             // The source id selects the Portal alternative, and the whole text is kept in it,
             // with the part before the colon.
             auto* s = screen_as<ScreenCommand::Start>(c);
             ASSERT_TRUE(s);
             auto* portal = std::get_if<sylde::ShareSource::Portal>(&s->source.source);
             ASSERT_TRUE(portal);
             EXPECT_EQ(portal->source_id, "display:portal");
         }},
        {"voice_screen_share_stop", Json::object(),
         [](const ControllerCommand& c) { EXPECT_TRUE(screen_as<ScreenCommand::Stop>(c)); }},
        {"voice_watch_screen_share",
         {{"producerId", kUser}, {"frames", ch}},
         [](const ControllerCommand& c) {
             // The frames argument has become a callable sink by the time the command is queued,
             // so the controller needs to know nothing of channels or windows.
             auto* w = screen_as<ScreenCommand::Watch>(c);
             ASSERT_TRUE(w);
             EXPECT_EQ(w->producer_id.to_string(), kUserLower);
             EXPECT_TRUE(w->sink);
         }},
        {"voice_unwatch_screen_share",
         {{"producerId", kUser}},
         [](const ControllerCommand& c) {
             auto* u = screen_as<ScreenCommand::Unwatch>(c);
             ASSERT_TRUE(u);
             EXPECT_EQ(u->producer_id.to_string(), kUserLower);
         }},
        {"voice_watch_own_share",
         {{"frames", ch}},
         [](const ControllerCommand& c) {
             // The sink is wrapped once more here than in Watch, so two things are checked: that
             // the wrapper holds something, and that what it holds can be called.
             auto* w = screen_as<ScreenCommand::WatchOwn>(c);
             ASSERT_TRUE(w);
             EXPECT_TRUE(w->sink && *w->sink);
         }},
        {"voice_unwatch_own_share", Json::object(),
         [](const ControllerCommand& c) { EXPECT_TRUE(screen_as<ScreenCommand::UnwatchOwn>(c)); }}};
    // Values are not converted between types: 1 is no boolean and "2" is no number. An optional
    // argument of the wrong type is refused too, as the false for deviceId shows. The first row
    // lacks two more keys, yet the error names roomId, so that argument is decoded first.
    const std::vector<Refuses> refusals = {
        {"voice_join",
         {{"roomId", "lobby"}},
         inv_msg("voice_join", "roomId", "UUID parsing failed: "),
         true},
        {"voice_join",
         {{"roomId", room}, {"gatewayUrl", "u"}, {"token", 5}},
         inv_msg("voice_join", "token", "invalid type: integer `5`, expected a string")},
        {"voice_set_mute",
         {{"muted", 1}},
         inv_msg("voice_set_mute", "muted", "invalid type: integer `1`, expected a boolean")},
        {"voice_set_output_device",
         {{"deviceId", false}},
         inv_msg("voice_set_output_device", "deviceId",
                 "invalid type: boolean `false`, expected a string")},
        {"voice_set_person_volume",
         {{"userId", kUser}, {"volume", "2"}},
         inv_msg("voice_set_person_volume", "volume", "invalid type: string \"2\", expected f32")},
        {"voice_set_person_muted", {{"muted", true}}, missing("voice_set_person_muted", "userId")},
        {"voice_screen_share_start", Json::object(),
         missing("voice_screen_share_start", "sourceId")},
        {"voice_watch_screen_share",
         {{"producerId", kUser}, {"frames", 3}},
         inv_msg("voice_watch_screen_share", "frames",
                 "invalid type: integer `3`, expected an IPC channel reference")},
        {"voice_watch_screen_share",
         {{"frames", ch}},
         missing("voice_watch_screen_share", "producerId")},
        {"voice_join", {{"roomId", room}, {"token", "t"}}, missing("voice_join", "gatewayUrl")},
        {"voice_watch_own_share", Json::object(), missing("voice_watch_own_share", "frames")}};
    // A set, because several rows may name the same command: the 18 rows above cover 14 different
    // ones.
    std::set<std::string> covered;
    for (const auto& c : queues) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        covered.insert(c.cmd);
        Answer a = call(c.cmd, c.args);
        EXPECT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value, nullptr);
        // Read after the answer has arrived, so this relies on a command being in the queue before
        // it answers.
        auto got = queued();
        // ASSERT and not EXPECT, since the next line reads the first element. Two queued commands
        // would fail here as well as none.
        ASSERT_EQ(got.size(), 1u);
        c.check(got[0]);
    }
    for (const auto& c : refusals) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        Answer a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok);
        ASSERT_TRUE(a.value.is_string()) << a.value.dump();
        // Only the UUID row compares a prefix, because the parser's own reason follows it. The
        // other messages must match to the last character.
        if (c.prefix)
            EXPECT_TRUE(a.value.get<std::string>().starts_with(c.refused)) << a.value.dump();
        else
            EXPECT_EQ(a.value, c.refused);
        // A command left behind would also show up in a later row, so the queue is looked at after
        // each refusal.
        EXPECT_TRUE(queued().empty()) << "an argument error queues nothing";
    }
    // Guards the table itself: if the last row of a command is taken out, the count falls below 14
    // and the test fails. A new command with a row here needs a higher number.
    EXPECT_EQ(covered.size(), 14u);
}

// Once the controller has stopped, every command answers the internal error, the state
// query included, and nothing hangs.
TEST_F(VoiceRouter, WithTheControllerGoneEveryCommandAnswersTheInternalError) {
    // Destroys the receiving end only. The handle stays in the app's state, so the commands still
    // find it, and it is their sending that fails.
    queue.reset();
    // The same code and text that a converted VoiceError::internal("voice controller gone") gives
    // in the conversion test.
    const Json expected{{"code", "voice.error.internal"},
                        {"message", "internal: voice controller gone"}};
    // The arguments must be valid in each row, or the argument error would come first and hide the
    // one looked for. voice_get_state appears here and not in the table of queued commands, which
    // brings the rows to 15.
    const std::pair<const char*, Json> calls[] = {
        {"voice_join",
         {{"roomId", "2d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6"}, {"gatewayUrl", "u"}, {"token", "t"}}},
        {"voice_leave", Json::object()},
        {"voice_set_mute", {{"muted", false}}},
        {"voice_set_input_device", Json::object()},
        {"voice_set_output_device", Json::object()},
        {"voice_set_spatial_audio", {{"enabled", true}}},
        {"voice_set_person_volume", {{"userId", kUser}, {"volume", 1}}},
        {"voice_set_person_muted", {{"userId", kUser}, {"muted", false}}},
        {"voice_screen_share_start", {{"sourceId", "window:portal"}}},
        {"voice_screen_share_stop", Json::object()},
        {"voice_watch_screen_share", {{"producerId", kUser}, {"frames", "__CHANNEL__:1"}}},
        {"voice_unwatch_screen_share", {{"producerId", kUser}}},
        {"voice_watch_own_share", {{"frames", "__CHANNEL__:2"}}},
        {"voice_unwatch_own_share", Json::object()},
        {"voice_get_state", Json::object()},
    };
    for (const auto& [name, args] : calls) {
        // A command that waited for the missing controller would run into the time limit of call()
        // and fail there, so this line also shows that nothing hangs.
        Answer a = call(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value, expected) << name;
    }
}

// The frame sink of a watch: frames reach the watching page as bytes, unchanged; an
// oversized frame is dropped with one warning per sink and the watch goes on; once the
// page's window is gone the sink says false.
TEST_F(VoiceRouter, FrameSinksCarryBytesWarnOncePerWatchAndSeeTheWindowGo) {
    // The capturing logger is shared, so lines from earlier tests are cleared before the counts
    // below mean anything.
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    // The two watches use different channel ids, 9 and 10, so that each delivered frame can be
    // traced to its sink.
    ASSERT_TRUE(
        call("voice_watch_screen_share", {{"producerId", kUser}, {"frames", "__CHANNEL__:9"}}).ok);
    ASSERT_TRUE(call("voice_watch_own_share", {{"frames", "__CHANNEL__:10"}}).ok);
    auto got = queued();
    ASSERT_EQ(got.size(), 2u);
    // The sinks are copied out and then called directly, as the controller would do. The queue
    // keeps the order of the calls, so the first entry is the remote watch and the second the own
    // share.
    auto remote = screen_as<ScreenCommand::Watch>(got[0])->sink;
    auto own = screen_as<ScreenCommand::WatchOwn>(got[1])->sink;

    // A key frame at one second of media time.
    const Bytes frame{1, 0, 1, 0x5F, 0x90, 0, 0, 0, 1, 0x65, 0xAA};
    // A sink's result tells whether the watch should go on, not whether this frame was delivered:
    // the oversized frames below are dropped and still answer true.
    EXPECT_TRUE(remote(frame));
    EXPECT_TRUE((*own)(frame));
    // One byte over the channel's limit, the smallest size that must be dropped.
    const Bytes big(tavro::desktop::kMaxChannelBytes + 1, 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(remote(big)) << "an oversized frame keeps the watch";
    // The own share's sink drops its first oversized frame here. It has to warn for itself, even
    // though the remote sink has already done so.
    EXPECT_TRUE((*own)(big));
    // The backend is drained before the window's list is read, so that frames still waiting in it
    // are counted.
    fake.drain();
    // A reference into the window's own record, so the checks that use it come before the window
    // is closed.
    const auto& delivered = fake.shared->windows["main"].channel_bytes;
    // Of six sink calls, two carried a frame that fits; the four oversized ones must leave no
    // trace here, not even an empty entry.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], (std::pair<std::uint64_t, Bytes>{9, frame}));
    EXPECT_EQ(delivered[1], (std::pair<std::uint64_t, Bytes>{10, frame}));
    // Four frames were dropped, three by one sink and one by the other, yet two lines are
    // expected: each sink warns at its first drop and then stays quiet.
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "watched screen share frame dropped"), 2u)
        << "one line per watch";

    // From here on the sinks outlive the window they deliver to, which they can notice only when
    // they are next called.
    fake.request_close("main");
    EXPECT_FALSE(remote(frame));
    EXPECT_FALSE((*own)(frame));
    // The remote sink is called a second time after the close. It must answer false again but log
    // nothing more, so three refused frames give two lines.
    EXPECT_FALSE(remote(frame));
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "watched screen share ended"), 2u)
        << "one line per watch";
}
