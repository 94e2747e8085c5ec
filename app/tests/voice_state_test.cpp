// The state query, the event forwarder and the device lists: exact JSON, against the real
// controller idle and in a call on the loopback voice service (tests/peers/voice_service.py),
// and the device lists over the fake audio host.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel_async.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/runtime_asio.hpp"
#include "base/testing/log_capture.hpp"
#include "desktop/testing/fake.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/controller/controller.hpp"

#include "base/testing/tree_path.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/commands.hpp"

using tavro::desktop::Json;
namespace pa = tavro::platform::audio;
namespace voice = tavro::voice;

namespace {

using namespace std::chrono_literals;

// Tests compare this text whole, so member order, spacing and the spelling of numbers count as
// much as the values.
std::string dumped(const Json& j) {
    return tavro::json::dump(j).value();
}

// The parse result is dereferenced unchecked, so pass only text that is known to be a well-formed
// UUID.
tavro::Uuid uuid(const char* s) {
    return *tavro::Uuid::parse(s);
}

// The server process, spoken to only over the network once it has announced its URL.
class VoiceService {
  public:
    // Does not throw on a failed start: each early return, and a bad announcement, leaves
    // plain_url empty, and tests must assert on that before they use the service.
    VoiceService() {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 puts on
        // descriptor 1 does not carry the flag, so the child still has a working standard output.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script =
            (std::filesystem::path(tavro::testing::tree_path(TAVRO_SOURCE_DIR)) /
             "tests/peers/voice_service.py")
                .string();
        std::vector<std::string> args = {"/usr/bin/python3", script,          "--no-stdin",
                                         "--plain",          "--max-seconds", "300"};
        // posix_spawn wants a null-terminated array of mutable C strings. The pointers lead into
        // the strings of `args`, so `args` must neither change nor go away before the spawn call.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write end so that a child which dies early causes end of file.
        // With this end still open, the read loop below would sit out its full timeout instead.
        close(out[1]);
        // The pid is not specified after a failed spawn, so it is set back to -1 to keep the
        // destructor from signalling some other process.
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        // Reads one byte at a time up to the first newline. The 30 seconds apply to each byte, not
        // to the whole line; a timeout, an error or end of file ends the loop with whatever has
        // arrived.
        std::string line;
        char c = 0;
        pollfd pfd{out[0], POLLIN, 0};
        while (poll(&pfd, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // With exceptions off, a cut or empty line parses to a discarded value, which is not an
        // object, so the URL simply stays empty.
        auto announced = Json::parse(line, nullptr, false);
        if (announced.is_object() && announced.value("event", "") == "listening")
            plain_url = announced.value("plain_url", "");
    }
    // Blocks until the child has exited, because waitpid must reap it or it would stay behind as a
    // zombie.
    ~VoiceService() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // A copy would signal and reap the same pid a second time.
    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;

    // Empty means that the server did not start or did not announce itself.
    std::string plain_url;

  private:
    // Positive only while there is a child to stop. The destructor tests for this because kill()
    // treats zero and negative pids as process groups or as every process it may signal.
    pid_t pid_ = -1;
};

// What a command came back with. `value` holds the result when ok is true and the error otherwise;
// the default, a failure with a null value, also stands for no answer at all.
struct Answer {
    bool ok = false;
    Json value;
};

// The application over the fake desktop with a page "main" that listens to every voice
// event; the controller and the forwarder run only when a test starts them.
struct VoiceApp : ::testing::Test {
    tavro::desktop::FakeDesktop fake;
    std::shared_ptr<pa::FakeHost> host = pa::FakeHost::create();

    void SetUp() override {
        host->add_device(pa::fake_microphone("mic", "Fake Mic"));
        host->add_device(pa::fake_speaker("spk"));
        // With no direction given, the headset is listed among both the inputs and the outputs,
        // which the device list test relies on.
        pa::FakeDeviceSpec both;
        both.name = "headset";
        both.description = "Fake Headset";
        both.direction = pa::HintDirection::Unspecified;
        host->add_device(both);
        host->set_default_input("mic");
        host->set_default_output("spk");
        // The current host is set through a static call and is not tied to this fixture's life, so
        // TearDown has to clear it again.
        pa::HostTestAccess::set_current_host(host);

        tavro::desktop::Builder b;
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.voice-state-test";
        ctx.version = "0.1.0";
        tavro::desktop::WindowSettings main;
        main.label = "main";
        ctx.windows.push_back(main);
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
        // The page must be listening before a test causes any event, since events() and
        // wait_event() look only at what was delivered to it.
        for (auto name : voice::kVoiceEventNames)
            ASSERT_EQ(fake.invoke("main", "plugin:event|listen", Json{{"event", name}})["ok"],
                      true);
    }
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }

    // Starts a command through the application's table; the answer lands in the slot.
    struct Slot {
        // Guards `answer`, which the resolver writes and the test thread polls; the two need not
        // be on the same thread.
        std::mutex mutex;
        std::optional<Answer> answer;
    };
    // Returns without waiting, so a test can have many commands under way at once. If dispatch
    // refuses the command, the test is marked as failed but still gets a slot, which may never be
    // filled.
    std::shared_ptr<Slot> start(const std::string& name, Json args = Json::object()) {
        auto slot = std::make_shared<Slot>();
        tavro::desktop::Invoke inv;
        inv.command = name;
        inv.payload = std::move(args);
        inv.webview = {fake.app, "main", "main"};
        // The resolver shares ownership of the slot, so an answer that comes after the test has
        // stopped waiting still has somewhere to land.
        inv.resolver = tavro::desktop::Resolver([slot](tavro::desktop::Resolver::Answer a) {
            std::lock_guard lock(slot->mutex);
            using K = tavro::desktop::Resolver::Answer::Kind;
            // Any kind of answer other than Value counts as a failure, with the error carried in
            // the same member.
            slot->answer = Answer{a.kind == K::Value, std::move(a.value)};
        });
        EXPECT_TRUE(tavro::dispatch(tavro::command_table(), inv)) << name;
        return slot;
    }
    static bool answered(const std::shared_ptr<Slot>& slot) {
        std::lock_guard lock(slot->mutex);
        return slot->answer.has_value();
    }
    // Keeps the fake desktop's loop turning while it waits. A timeout records a test failure and
    // yields the default Answer, so callers that assert on `ok` stop there.
    Answer wait(const std::shared_ptr<Slot>& slot, std::chrono::seconds limit = 60s) {
        EXPECT_TRUE(fake.drain_until([&] { return answered(slot); }, limit)) << "no answer";
        std::lock_guard lock(slot->mutex);
        return slot->answer.value_or(Answer{});
    }
    Answer call(const std::string& name, Json args = Json::object()) {
        return wait(start(name, std::move(args)));
    }

    // The payloads of one event that reached the page, as the page got them.
    std::vector<Json> events(std::string_view name) {
        // Drains first so that deliveries still queued for the page are counted too.
        fake.drain();
        return fake.events("main", std::string(name));
    }
    // Waits until the page got an event of `name` whose payload passes pred.
    // With `talking`, the audio clock runs meanwhile (20 ms of sound per turn).
    template <typename Pred>
    std::optional<Json> wait_event(std::string_view name, Pred pred,
                                   std::chrono::seconds limit = 60s, bool talking = false) {
        // Each turn searches all events delivered so far, not just new ones, so an event that came
        // before the call can match; pred has to rule out earlier ones that are not meant. The
        // first match is returned. A timeout gives nullopt without failing the test, which leaves
        // the check to the caller.
        std::optional<Json> found;
        fake.drain_until(
            [&] {
                // 960 samples at 48000 per second are the 20 ms. The clock moves once for each
                // check of this predicate, so the sound does not keep pace with real time.
                if (talking) host->advance(960);
                for (auto& e : fake.events("main", std::string(name)))
                    if (pred(e)) {
                        found = e;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
};

}  // namespace

// Calls the conversion directly, with no controller or page. It covers a snapshot of defaults and
// one that mixes set, unset and non-finite members.
TEST(VoiceJson, SnapshotMembersInOrderParticipantsLastWithNullForWhatIsMissing) {
    sylde::VoiceSnapshot idle;
    EXPECT_EQ(
        dumped(voice::voice_snapshot_json(idle)),
        R"({"state":"idle","roomId":null,"muted":false,"sharing":false,)"
        R"("inputDeviceId":null,"outputDeviceId":null,"spatialAudio":false,"participants":[]})");

    sylde::VoiceSnapshot full;
    full.state = sylde::ConnectionState::Connected;
    // Given in upper case here, and in braces for the first participant below, yet both are
    // expected in lower case without braces.
    full.room_id = uuid("2D1E3F4A-5B6C-4D7E-8F90-A1B2C3D4E5F6");
    full.muted = true;
    full.sharing = true;
    full.input_device_id = "alsa:tavro_mic";
    full.spatial_audio = true;
    sylde::ParticipantView a;
    a.user_id = uuid("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    a.producers = {
        {uuid("00000000-0000-4000-8000-000000000001"), sylde::MediaKind::Audio, false},
        {uuid("00000000-0000-4000-8000-000000000002"), sylde::MediaKind::ScreenAudio, true}};
    a.azimuth_deg = -72.0f;
    // The float nearest to 0.0125 is not exactly that number. The expected text has the short
    // form, so the value must not be written as a plainly widened double.
    a.volume = 0.0125f;
    sylde::ParticipantView b;
    b.user_id = uuid("00000000-0000-4000-8000-0000000000bb");
    // JSON has no infinity or NaN, so both are expected as null, just like the azimuth that
    // participant c never sets.
    b.azimuth_deg = std::numeric_limits<float>::infinity();
    b.volume = std::nanf("");
    b.muted_for_me = true;
    sylde::ParticipantView c;
    c.user_id = uuid("00000000-0000-4000-8000-0000000000cc");
    // Widened to double this would read 0.10000000149011612; the expected text is 0.1.
    c.volume = 0.1f;
    full.participants = {a, b, c};
    EXPECT_EQ(
        dumped(voice::voice_snapshot_json(full)),
        R"({"state":"connected","roomId":"2d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6",)"
        R"("muted":true,"sharing":true,"inputDeviceId":"alsa:tavro_mic","outputDeviceId":null,)"
        R"("spatialAudio":true,"participants":[)"
        R"({"userId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","producers":[)"
        R"({"producerId":"00000000-0000-4000-8000-000000000001","kind":"audio","paused":false},)"
        R"({"producerId":"00000000-0000-4000-8000-000000000002","kind":"screen_audio","paused":true}],)"
        R"("azimuthDeg":-72.0,"volume":0.0125,"mutedForMe":false},)"
        R"({"userId":"00000000-0000-4000-8000-0000000000bb","producers":[],"azimuthDeg":null,)"
        R"("volume":null,"mutedForMe":true},)"
        R"({"userId":"00000000-0000-4000-8000-0000000000cc","producers":[],"azimuthDeg":null,)"
        R"("volume":0.1,"mutedForMe":false}]})");
}

// Every kind reaches the page as its "voice://" event with its payload, in queue order; a
// payload that cannot be written costs that event only, with one warning; the task ends
// when the queue does.
TEST_F(VoiceApp, TheForwarderTurnsEveryKindIntoItsEventAndEndsWithTheQueue) {
    // The installed logger is shared, so it is cleared first: the counts below must come from this
    // test alone.
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    const auto user = uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const auto producer = uuid("00000000-0000-4000-8000-000000000001");
    const auto room = uuid("2d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6");
    const std::string u = R"("userId":"6f9619ff-8b86-d011-b42d-00c04fc964ff")";
    // Each event is paired with its exact payload, in the order of sending. Besides the 12 kinds,
    // the list covers missing optionals, NaN, negative infinity, empty lists and the largest
    // 64-bit count, which would lose digits if it passed through a double.
    const std::vector<std::pair<sylde::VoiceEvent, std::string>> cases = {
        {sylde::ConnectionStateEvent{sylde::ConnectionState::Idle, std::nullopt, std::nullopt},
         R"({"type":"connectionState","state":"idle","roomId":null,"errorCode":null})"},
        {sylde::ConnectionStateEvent{sylde::ConnectionState::Failed, room,
                                     "voice.error.udp_blocked"},
         R"({"type":"connectionState","state":"failed","roomId":"2d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6","errorCode":"voice.error.udp_blocked"})"},
        {sylde::ParticipantProducerEvent{user, producer, sylde::MediaKind::Screen, true},
         R"({"type":"participantProducer",)" + u +
             R"(,"producerId":"00000000-0000-4000-8000-000000000001","kind":"screen","paused":true})"},
        {sylde::ParticipantProducerClosedEvent{user, producer},
         R"({"type":"participantProducerClosed",)" + u +
             R"(,"producerId":"00000000-0000-4000-8000-000000000001"})"},
        {sylde::ParticipantSeatEvent{user, 44.0f},
         R"({"type":"participantSeat",)" + u + R"(,"azimuthDeg":44.0})"},
        {sylde::ParticipantSeatEvent{user, std::nanf("")},
         R"({"type":"participantSeat",)" + u + R"(,"azimuthDeg":null})"},
        {sylde::PersonMixEvent{user, 0.0125f, true},
         R"({"type":"personMix",)" + u + R"(,"volume":0.0125,"muted":true})"},
        {sylde::PersonMixEvent{user, -std::numeric_limits<float>::infinity(), false},
         R"({"type":"personMix",)" + u + R"(,"volume":null,"muted":false})"},
        {sylde::ReceptionEvent{{{user, 0.25f, true}}},
         R"({"type":"reception","listeners":[{)" + u + R"(,"loss":0.25,"poor":true}]})"},
        {sylde::ReceptionEvent{}, R"({"type":"reception","listeners":[]})"},
        {sylde::ActiveSpeakersEvent{{{user, -12}}},
         R"({"type":"activeSpeakers","speakers":[{)" + u + R"(,"volumeDbov":-12}]})"},
        {sylde::ActiveSpeakersEvent{}, R"({"type":"activeSpeakers","speakers":[]})"},
        {sylde::SelfLevelEvent{-127, false},
         R"({"type":"selfLevel","dbov":-127,"speaking":false})"},
        {sylde::CallStatsEvent{std::nullopt, 0.5f, std::nullopt, 18446744073709551615ull, 3, 0},
         R"({"type":"callStats","rttMs":null,"ingressLoss":0.5,"egressLoss":null,)"
         R"("frames":18446744073709551615,"concealed":3,"reconstructed":0})"},
        {sylde::SelfStateEvent{true}, R"({"type":"selfState","muted":true})"},
        {sylde::SelfScreenShareEvent{false}, R"({"type":"selfScreenShare","active":false})"},
        {sylde::ErrorEvent{"voice.error.already_in_call", "already in a Drop"},
         R"({"type":"error","code":"voice.error.already_in_call","message":"already in a Drop"})"},
    };
    auto [tx, rx] = tavro::channel<sylde::VoiceEvent>();
    // Held by shared_ptr because the task may still be running when a failed assertion leaves the
    // test body.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    // The lambda has parameters instead of captures on purpose. A coroutine copies its parameters
    // into its own frame, while captures live in the lambda object, a temporary that is gone once
    // this statement ends.
    tavro::runtime::spawn([](tavro::desktop::App app, tavro::Receiver<sylde::VoiceEvent> rx,
                             std::shared_ptr<std::promise<void>> ended) -> tavro::Task<> {
        co_await voice::emit_voice_event(std::move(app), std::move(rx));
        // Reached only when emit_voice_event returns, so a ready future means that the forwarder
        // has finished.
        ended->set_value();
    }(fake.app, std::move(rx), ended));

    std::set<std::string> kinds;
    std::size_t want = 0;
    for (const auto& [event, payload] : cases) {
        ASSERT_TRUE(tx.send(event));
        // Not valid UTF-8: this one cannot be written, the next one still goes.
        if (want == 4) {
            // Goes out right after the fifth case, between the two seat events. `want` is not
            // raised for it, so 18 events are sent and 17 are expected at the page.
            ASSERT_TRUE(tx.send(sylde::ErrorEvent{"voice.error.protocol", "bad \xff"}));
        }
        ++want;
        kinds.insert(std::string(voice::voice_event_channel(event)));
    }
    // 17 cases share 12 channels because five kinds appear twice. A kind that was mapped to
    // another's channel would lower this number.
    EXPECT_EQ(kinds.size(), 12u);
    std::vector<std::pair<std::string, std::string>> got;
    ASSERT_TRUE(fake.drain_until([&] {
        // Each turn reads the whole delivery list again, so without the clear the earlier entries
        // would be added twice.
        got.clear();
        for (const auto& m : fake.shared->windows["main"].delivered)
            if (m.value("kind", "") == "event")
                got.emplace_back(m["event"].get<std::string>(), dumped(m["payload"]));
        return got.size() >= want;
    }));
    // The wait above accepts `want` or more; this asserts the exact number, so an extra event
    // fails here and the indexing below stays in range.
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].first, voice::voice_event_channel(cases[i].first)) << i;
        EXPECT_EQ(got[i].second, cases[i].second) << i;
    }
    // The single warning belongs to the message with the stray byte, and it names that event's
    // channel.
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "voice event emit failed on voice://error: "), 1u);

    { auto gone = std::move(tx); }
    // The sender was moved into the inner block and destroyed there, which ends the queue. The
    // forwarder has to return from that alone, with no other signal to stop.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the forwarder outlived its queue";
    // Drains and counts once more, to show that the end of the queue sent nothing further to the
    // page.
    fake.drain();
    std::size_t events_after = 0;
    for (const auto& m : fake.shared->windows["main"].delivered)
        if (m.value("kind", "") == "event") ++events_after;
    EXPECT_EQ(events_after, cases.size());
    // Still the one warning from the invalid text, now matched by a wider pattern.
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "voice event"), 1u) << "the end logs nothing";
}

// Runs without a voice controller, so the device lists must not depend on one. Ids are the host's
// names behind "alsa:", and the speaker, which was given no description, shows its name as its
// label.
TEST_F(VoiceApp, DeviceListsCarryTheHostsDevicesInBothDirectionsAndItsFailures) {
    EXPECT_EQ(dumped(call("voice_list_devices").value),
              R"({"inputs":[{"id":"alsa:mic","label":"Fake Mic","isDefault":true},)"
              R"({"id":"alsa:headset","label":"Fake Headset","isDefault":false}],)"
              R"("outputs":[{"id":"alsa:spk","label":"spk","isDefault":true},)"
              R"({"id":"alsa:headset","label":"Fake Headset","isDefault":false}]})");
    // Having no default device is not an error: the command still succeeds, and no entry is marked
    // as default.
    host->set_default_input(std::nullopt);
    host->set_default_output(std::nullopt);
    Answer none = call("voice_list_devices");
    ASSERT_TRUE(none.ok);
    for (const auto& list : {none.value["inputs"], none.value["outputs"]})
        for (const auto& d : list) EXPECT_EQ(d["isDefault"], false) << d;

    // A failed enumeration turns the whole answer into an error with a code and a message, not
    // into an empty or partial list.
    host->fail_enumeration(pa::AudioError{pa::ErrorKind::BackendSpecific, "no card"});
    Answer failed = call("voice_list_devices");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, (Json{{"code", "voice.error.device"},
                                  {"message", "audio device error: input enumeration: no card"}}));
}

TEST_F(VoiceApp, CaptureSourcesAreTheTwoPortalEntriesAndNoSourceHasAPreview) {
    // Asked twice, to show that a second query gives the same entries as the first.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(dumped(call("voice_list_capture_sources").value),
                  R"([{"id":"display:portal","name":"Choose a screen…","isDisplay":true},)"
                  R"({"id":"window:portal","name":"Choose a window…","isDisplay":false}])");
    // 4294967295 is the largest 32-bit unsigned value and must be accepted. A source without a
    // preview answers null as a success.
    Answer none =
        call("voice_capture_source_preview", {{"sourceId", "x"}, {"maxSide", 4294967295u}});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.value, nullptr);
    // A negative number, a fraction, one past the 32-bit maximum and a number in a string must all
    // be refused. The refusal is a plain string that names the argument, unlike the code and
    // message object of a device error.
    for (const Json& bad : {Json(-1), Json(1.5), Json(4294967296ull), Json("8")}) {
        Answer refused =
            call("voice_capture_source_preview", {{"sourceId", "x"}, {"maxSide", bad}});
        EXPECT_FALSE(refused.ok) << bad;
        EXPECT_TRUE(refused.value.is_string() &&
                    refused.value.get<std::string>().starts_with(
                        "invalid args `maxSide` for command `voice_capture_source_preview`"))
            << refused.value;
    }
}

// The program's controller and forwarder: idle state as exact JSON; then in a call with a
// second participant, many state queries sent during the join wait without holding a
// runtime worker (the join needs them), and are all answered after it.
TEST_F(VoiceApp, StateQueriesAnswerTheControllersSnapshotIdleAndDuringARealCall) {
    // Declared first and so destroyed last: the server outlives every other local of the test.
    VoiceService service;
    ASSERT_FALSE(service.plain_url.empty()) << "the voice service did not start";
    tavro::start_voice_controller(fake.app);
    EXPECT_EQ(
        dumped(call("voice_get_state").value),
        R"({"state":"idle","roomId":null,"muted":false,"sharing":false,)"
        R"("inputDeviceId":null,"outputDeviceId":null,"spatialAudio":false,"participants":[]})");

    // The other participant: a second controller in this process.
    auto [bob, bob_rx] = sylde::controller_channel();
    auto [bob_events, bob_event_rx] = sylde::event_channel();
    tavro::runtime::spawn(
        sylde::Controller::run("tavro-test", std::move(bob_rx), std::move(bob_events), bob));
    const std::string room = "2d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6";
    // Bob is connected before the application joins, so the application has somebody to hear about
    // in the call.
    ASSERT_TRUE(bob.send(sylde::ControllerCommand{
        sylde::ControllerCommand::Join{service.plain_url, "bob", uuid(room.c_str())}}));
    // Skips unrelated events until the connection is up. The 60 seconds apply to each event, and a
    // reported failure ends the test at once with its code.
    for (;;) {
        auto e = bob_event_rx.recv_for(60s);
        ASSERT_TRUE(e) << "bob never connected";
        auto* s = std::get_if<sylde::ConnectionStateEvent>(&*e);
        if (s && s->state == sylde::ConnectionState::Connected) break;
        ASSERT_FALSE(s && s->state == sylde::ConnectionState::Failed) << *s->error_code;
    }

    // Success here does not yet mean connected; the outcome comes later as a connection-state
    // event, which leaves time to queue the queries below.
    ASSERT_TRUE(call("voice_join",
                     {{"roomId", room}, {"gatewayUrl", service.plain_url}, {"token", "alice"}})
                    .ok);
    // Four queries for each worker. If a waiting query held its worker, these would take them all
    // and the join could never finish.
    const std::size_t n = 4 * tavro::runtime::worker_count();
    std::vector<std::shared_ptr<Slot>> pending;
    for (std::size_t i = 0; i < n; ++i) pending.push_back(start("voice_get_state"));
    // Takes the first state that is not "connecting", so a failed join shows up in the next
    // assertion instead of after a full timeout.
    auto connected = wait_event("voice://connection-state",
                                [](const Json& p) { return p["state"] != "connecting"; });
    ASSERT_TRUE(connected);
    ASSERT_EQ((*connected)["state"], "connected") << *connected;
    for (std::size_t i = 0; i < n; ++i) {
        Answer a = wait(pending[i]);
        ASSERT_TRUE(a.ok) << i;
        EXPECT_EQ(a.value["state"], "connected") << "queued during the join, answered after it";
    }

    // Bob is the only other participant, so this event supplies the user and producer ids used in
    // the rest of the test.
    auto producer = wait_event("voice://participant-producer", [](const Json&) { return true; });
    ASSERT_TRUE(producer);
    // Both sides speak (one fake microphone): the server then gives each the other's seat.
    std::vector<float> speech(48000 * 60);
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // A 220 Hz tone with a weaker one at 990 Hz, swelling and fading with a 3 Hz sine so that
        // it is not a steady hum. The peak cannot pass 0.3 * 1.5 = 0.45, well within the range of
        // -1 to 1.
        speech[i] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * 3 * t) *
                               (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 990 * t)));
    }
    host->set_input_signal("mic", std::move(speech));
    // `talking` is needed here: without it nothing moves the fake host's clock while the test
    // waits. The seat must also have arrived before the final snapshot, which expects an azimuth.
    ASSERT_TRUE(wait_event(
        "voice://participant-seat", [](const Json&) { return true; }, 60s, true));
    ASSERT_TRUE(
        call("voice_set_person_volume", {{"userId", (*producer)["userId"]}, {"volume", 0.0125}})
            .ok);
    ASSERT_TRUE(
        call("voice_set_person_muted", {{"userId", (*producer)["userId"]}, {"muted", true}}).ok);
    ASSERT_TRUE(call("voice_set_mute", {{"muted", true}}).ok);
    const std::string user = (*producer)["userId"];
    // Shows the two mutes apart: "muted" is the application's own microphone, "mutedForMe" is its
    // choice about bob, whose producer stays unpaused. The device ids are null because no device
    // was chosen.
    EXPECT_EQ(dumped(call("voice_get_state").value),
              R"({"state":"connected","roomId":")" + room +
                  R"(","muted":true,"sharing":false,"inputDeviceId":null,"outputDeviceId":null,)"
                  R"("spatialAudio":false,"participants":[{"userId":")" +
                  user + R"(","producers":[{"producerId":")" +
                  (*producer)["producerId"].get<std::string>() +
                  R"(","kind":"audio","paused":false}],"azimuthDeg":-72.0,"volume":0.0125,)"
                  R"("mutedForMe":true}]})");

    ASSERT_TRUE(call("voice_leave").ok);
    ASSERT_TRUE(bob.send(sylde::ControllerCommand{sylde::ControllerCommand::Leave{}}));
    // The answer to voice_leave is not the end of the call for the page; the idle event must
    // follow.
    EXPECT_TRUE(
        wait_event("voice://connection-state", [](const Json& p) { return p["state"] == "idle"; }));
}

// A watched share's frames reach the watching page as frame messages; once that page's
// window is gone the sink answers false and the controller forgets the watch, while the
// share goes on (a later watch from another page gets its frames).
TEST_F(VoiceApp, AClosedWatchingPageEndsItsWatchAndTheShareGoesOn) {
    // The last log check expects exactly one warning, so entries left by earlier tests must go.
    tavro::testing::CapturingLogger::installed().clear();
    VoiceService service;
    ASSERT_FALSE(service.plain_url.empty()) << "the voice service did not start";
    tavro::start_voice_controller(fake.app);
    const std::string room = "3d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6";
    ASSERT_TRUE(call("voice_join",
                     {{"roomId", room}, {"gatewayUrl", service.plain_url}, {"token", "carol"}})
                    .ok);
    ASSERT_TRUE(wait_event("voice://connection-state",
                           [](const Json& p) { return p["state"] == "connected"; }));

    // The sharer: a second controller in this process, sharing frames handed in encoded.
    using Cmd = sylde::ControllerCommand;
    auto [dave, dave_rx] = sylde::controller_channel();
    auto [dave_events, dave_event_rx] = sylde::event_channel();
    tavro::runtime::spawn(
        sylde::Controller::run("tavro-test", std::move(dave_rx), std::move(dave_events), dave));
    ASSERT_TRUE(dave.send(Cmd{Cmd::Join{service.plain_url, "dave", uuid(room.c_str())}}));
    auto sent = std::make_shared<std::atomic<int>>(0);
    // The sharer's view of its own share, used as proof that frames still flow. It returns true
    // each time because a false would end this watch as well.
    auto own = std::make_shared<sylde::FrameSink>([sent](std::span<const std::uint8_t>) {
        ++*sent;
        return true;
    });
    for (;;) {
        auto e = dave_event_rx.recv_for(60s);
        ASSERT_TRUE(e) << "dave never connected";
        auto* s = std::get_if<sylde::ConnectionStateEvent>(&*e);
        if (s && s->state == sylde::ConnectionState::Connected) break;
    }
    auto [frames_tx, frames_rx] = tavro::channel<sylde::ShareEvent>();
    ASSERT_TRUE(dave.send(Cmd{Cmd::Screen{sylde::ScreenCommand{
        sylde::ScreenCommand::Start{sylde::ShareSource{sylde::ShareSource::External{
            std::make_shared<tavro::Receiver<sylde::ShareEvent>>(std::move(frames_rx))}}}}}}));
    ASSERT_TRUE(
        dave.send(Cmd{Cmd::Screen{sylde::ScreenCommand{sylde::ScreenCommand::WatchOwn{own}}}}));
    const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0, 0x5C};
    std::atomic<bool> stop{false};
    // The thread owns the sender, so the frame queue stays open until the thread ends. The result
    // of send is ignored so that the loop keeps going when nobody receives any more. The number
    // given with each frame grows by a fixed 33,333,333 (0, then 33,333,333, then 66,666,666),
    // whatever the real sleep was.
    std::thread feeder([&, tx = std::move(frames_tx)]() mutable {
        for (std::int64_t i = 0; !stop; ++i) {
            (void)tx.send(sylde::ShareEvent{
                sylde::ShareEvent::Frame{sylde::EncodedFrame{unit, i * 33'333'333}}});
            std::this_thread::sleep_for(30ms);
        }
    });
    // A failed ASSERT returns from the test at once, and destroying a thread that is still
    // joinable calls std::terminate. This guard is declared after the flag and the thread, so it
    // runs before either is destroyed; the join takes about one sleep at most.
    struct Stop {
        std::atomic<bool>& stop;
        std::thread& feeder;
        ~Stop() {
            stop = true;
            feeder.join();
        }
    } stopper{stop, feeder};

    // Filtered by kind, because a participant can have producers other than the shared screen.
    auto producer = wait_event("voice://participant-producer",
                               [](const Json& p) { return p["kind"] == "screen"; });
    ASSERT_TRUE(producer);
    tavro::desktop::WindowSettings watcher;
    watcher.label = "watcher";
    ASSERT_TRUE(fake.app.create_window(watcher).has_value());
    // This invocation is never dispatched. It serves to get a channel bound to the "watcher" page,
    // whose id 5 is checked on the delivered messages.
    tavro::desktop::Invoke inv;
    inv.command = "voice_watch_screen_share";
    inv.payload = Json{{"frames", "__CHANNEL__:5"}};
    inv.webview = {fake.app, "watcher", "watcher"};
    auto channel = inv.channel("frames");
    ASSERT_TRUE(channel.has_value());
    // The program's sink, counted on its way.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto refusals = std::make_shared<std::atomic<int>>(0);
    auto sink = std::make_shared<voice::ChannelFrameSink>(*channel);
    auto handle = fake.app.state<sylde::ControllerHandle>();
    ASSERT_TRUE(handle);
    // Sent straight to the controller instead of through voice_watch_screen_share, so that the
    // real sink can be wrapped and its calls counted.
    ASSERT_TRUE(handle->send(Cmd{Cmd::Screen{sylde::ScreenCommand{sylde::ScreenCommand::Watch{
        *tavro::Uuid::parse((*producer)["producerId"].get<std::string>()),
        [sink, calls, refusals](std::span<const std::uint8_t> frame) {
            // Counted before the send, so by the time a refusal can be seen its call is already
            // included in `calls`.
            ++*calls;
            bool kept = sink->send(frame);
            if (!kept) ++*refusals;
            return kept;
        }}}}}));
    ASSERT_TRUE(fake.drain_until(
        [&] { return fake.shared->windows["watcher"].channel_bytes.size() >= 3; }, 60s));
    for (const auto& [id, bytes] : fake.shared->windows["watcher"].channel_bytes) {
        EXPECT_EQ(id, 5u);
        // At least five bytes must come ahead of the encoded unit. The size is asserted first
        // because the checks below index the front and step back from the end.
        ASSERT_GE(bytes.size(), 5u + unit.size());
        EXPECT_EQ(bytes[0], 1) << "a key frame";
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(unit.size()),
                                            bytes.end()),
                  unit);
    }

    // Nothing tells the controller directly that the page is gone; it learns of it when the sink
    // refuses a later frame.
    fake.request_close("watcher");
    ASSERT_TRUE(fake.drain_until([&] { return refusals->load() == 1; }, 60s));
    // Read after the refusal was seen, so it includes the refused call and must never grow again.
    const int at_refusal = calls->load();
    const int shared_then = sent->load();
    // Ten more frames in the sharer's own view prove that the share goes on. They also give a
    // watch that was wrongly kept time to call its sink again, which the later check on `calls`
    // would catch.
    ASSERT_TRUE(fake.drain_until([&] { return sent->load() >= shared_then + 10; }, 60s))
        << "the share stopped";
    // This time through the real command, from the "main" page and with another channel id.
    ASSERT_TRUE(call("voice_watch_screen_share",
                     {{"producerId", (*producer)["producerId"]}, {"frames", "__CHANNEL__:6"}})
                    .ok);
    ASSERT_TRUE(
        fake.drain_until([&] { return !fake.shared->windows["main"].channel_bytes.empty(); }, 60s))
        << "a new watch gets the share";
    EXPECT_EQ(calls->load(), at_refusal) << "the closed page's sink was called after its false";
    EXPECT_EQ(refusals->load(), 1);
    // The ended watch is logged once, not once for each later frame.
    EXPECT_EQ(tavro::testing::CapturingLogger::installed().count(tavro::log::Level::Warn,
                                                                 "watched screen share ended"),
              1u);

    // The feeder may still be sending while both sides leave; the guard stops it when the test
    // body ends, before the server is shut down.
    ASSERT_TRUE(dave.send(Cmd{Cmd::Leave{}}));
    ASSERT_TRUE(call("voice_leave").ok);
}
