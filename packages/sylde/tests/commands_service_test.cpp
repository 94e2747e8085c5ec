// The controller's commands in calls through the loopback voice service, each checked by
// what it changes: the frames and audio packets the server gets (mute, push-to-talk,
// whisper), the devices the fake host plays (device choices, spatial audio, fall-backs),
// what one caller hears of another (per-person volume and mute), and the state snapshot.

#include <algorithm>
#include <cmath>
#include <map>

#include "service_rig.hpp"

using namespace svc;
using C = ControllerCommand;

namespace {

class CommandsService : public ServiceTest {
  protected:
    // Joins and waits for the connected state; the service's view of the caller.
    Caller join(BackgroundController& controller, const std::string& token, int room,
                bool muted = false) {
        EXPECT_TRUE(controller.send(C{C::Join{url(), token, id(room)}}));
        const auto connected = controller.next_starting("state connected", 60s);
        EXPECT_EQ(connected, "state connected room " + id(room).to_string() + " code -");
        EXPECT_EQ(controller.next(), std::string("self muted ") + (muted ? "true" : "false"));
        Caller caller = next_caller();
        EXPECT_NE(caller.conn, 0);
        return caller;
    }
    void leave(BackgroundController& controller) {
        ASSERT_TRUE(controller.send(C{C::Leave{}}));
        EXPECT_EQ(controller.next_starting("state idle"), "state idle room - code -");
    }

    // The producer id of the user's audio producer, as the service has it.
    static std::string producer_of(const std::string& user) {
        auto answer = service->command(Json{{"cmd", "producers"}});
        if (!answer) return "";
        for (const auto& p : (*answer)["detail"])
            if (p.value("user_id", "") == user && p.value("kind", "") == "audio")
                return p.value("producer_id", "");
        return "";
    }

    // Plays until the service has `more` packets of the user beyond what it had.
    bool packets_flow(const std::string& user, std::int64_t more = 10) {
        const std::int64_t from = packets_from(user);
        return play_until([&] { return packets_from(user) >= from + more; });
    }

    // Speech into the microphone until the capture has reported speaking `reports` times,
    // then silence until it has reported silence twice (it is past the speech).
    void speak(BackgroundController& controller, const std::string& mic = "mic",
               std::size_t reports = 4) {
        static const std::vector<float> words = iotest::speech(
            "the quick brown fox jumps over the lazy dog, pack my box with five dozen jugs", 48000,
            1, 0.1f);
        // What the device takes in before the capture's stream plays is not heard.
        EXPECT_TRUE(iotest::wait_until([&] { return host->playing_count(mic) >= 1; }))
            << "the capture's stream does not play";
        host->set_input_signal(mic, words);
        (void)controller.take();
        const std::size_t from = controller.speaking;
        EXPECT_TRUE(play_paced_by(controller, [&] {
            return controller.speaking >= from + reports;
        })) << "the capture reported no speech";
        host->set_input_signal(mic, {});
        const std::size_t quiet = controller.silent;
        EXPECT_TRUE(play_paced_by(controller, [&] { return controller.silent >= quiet + 2; }))
            << "the capture reported no silence after the speech";
    }

    // The user speaks and the service gets voice packets, then the silence after them; none
    // of the user's voice packets came while its producer was paused (so the speech of a
    // muted phase before, sent before this one's, was not sent).
    bool heard(BackgroundController& controller, const std::string& user) {
        const std::int64_t from = packets_from(user, "voice_packets");
        speak(controller);
        const bool got =
            play_until([&] { return packets_from(user, "voice_packets") >= from + 5; });
        // Half a second of silence after the speech arrives too (longer than the pauses
        // between its words): every voice packet is in.
        EXPECT_TRUE(play_until([&] { return packets_from(user, "silent_run") >= 25; }));
        EXPECT_EQ(packets_from(user, "paused_voice_packets"), 0);
        return got;
    }

    static const inline std::vector<std::string> kProducerOps = {"PAUSE_PRODUCER",
                                                                 "RESUME_PRODUCER", "WHISPER"};
};

// The events that start with the text.
std::vector<std::string> only(std::vector<std::string> events, std::string_view start) {
    std::erase_if(events, [&](const std::string& e) { return !e.starts_with(start); });
    return events;
}

std::string pause_of(const std::string& producer) {
    return "PAUSE_PRODUCER {\"id\":\"" + producer + "\"}";
}
std::string resume_of(const std::string& producer) {
    return "RESUME_PRODUCER {\"id\":\"" + producer + "\"}";
}

}  // namespace

TEST_F(CommandsService, MuteAndPushToTalkGateWhatTheServerGets) {
    BackgroundController a;
    const Caller me = join(a, "talker", 40);
    const std::string producer = producer_of(me.user);
    ASSERT_FALSE(producer.empty());
    EXPECT_TRUE(heard(a, me.user)) << "no speech reached the service";

    // Mute: paused at the server; the capture goes on reporting its level, but what it
    // hears is not sent (checked by the next heard()).
    ASSERT_TRUE(a.send(C{C::SetMute{true}}));
    EXPECT_EQ(received(me.conn, kProducerOps), pause_of(producer));
    EXPECT_TRUE(a.state().muted);
    EXPECT_EQ(only(a.take(), "self"), std::vector<std::string>{"self muted true"});
    speak(a);
    ASSERT_TRUE(a.send(C{C::SetMute{false}}));
    EXPECT_EQ(received(me.conn, kProducerOps), resume_of(producer));
    EXPECT_FALSE(a.state().muted);
    EXPECT_EQ(only(a.take(), "self"), std::vector<std::string>{"self muted false"});
    EXPECT_TRUE(heard(a, me.user));

    // Push-to-talk: the first press changes nothing (the next frame the server gets is the
    // release's PAUSE_PRODUCER); released, nothing is sent; pressed again, speech flows.
    ASSERT_TRUE(a.send(C{C::PushToTalk{true}}));
    ASSERT_TRUE(a.send(C{C::PushToTalk{false}}));
    EXPECT_EQ(received(me.conn, kProducerOps), pause_of(producer));
    EXPECT_FALSE(a.state().muted);
    speak(a);
    ASSERT_TRUE(a.send(C{C::PushToTalk{true}}));
    EXPECT_EQ(received(me.conn, kProducerOps), resume_of(producer));
    EXPECT_TRUE(heard(a, me.user));

    // Push-to-talk while muted is only recorded: the unmute's RESUME_PRODUCER is the next
    // frame, and the press before it lets speech through again.
    ASSERT_TRUE(a.send(C{C::SetMute{true}}));
    EXPECT_EQ(received(me.conn, kProducerOps), pause_of(producer));
    ASSERT_TRUE(a.send(C{C::PushToTalk{false}}));
    ASSERT_TRUE(a.send(C{C::PushToTalk{true}}));
    speak(a);
    ASSERT_TRUE(a.send(C{C::SetMute{false}}));
    EXPECT_EQ(received(me.conn, kProducerOps), resume_of(producer));
    EXPECT_TRUE(heard(a, me.user));
    EXPECT_FALSE(a.state().muted);
    EXPECT_TRUE(a.state().participants.empty());
    leave(a);
}

TEST_F(CommandsService, JoinedMutedTheFirstUnmuteStartsTheCapture) {
    BackgroundController a;
    ASSERT_TRUE(a.send(C{C::SetMute{true}}));
    const Caller me = join(a, "quiet", 41, true);
    const std::string producer = producer_of(me.user);
    EXPECT_EQ(received(me.conn, kProducerOps), pause_of(producer));
    EXPECT_EQ(host->stream_count("mic"), 0u);
    EXPECT_EQ(packets_from(me.user), 0);
    ASSERT_TRUE(a.send(C{C::SetMute{false}}));
    EXPECT_EQ(received(me.conn, kProducerOps), resume_of(producer));
    // The capture thread opens and plays the stream after the unmute has answered.
    EXPECT_TRUE(iotest::wait_until([&] { return host->playing_count("mic") == 1; }));
    EXPECT_TRUE(packets_flow(me.user));
    leave(a);
}

TEST_F(CommandsService, DeviceAndSpatialChoicesMoveTheStreamsAndBadOnesAreReported) {
    BackgroundController a;
    const Caller me = join(a, "mover", 42);
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("mic") == 1; }));
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk") == 1; }));

    // Input: the capture moves to the chosen microphone and the packets keep coming.
    ASSERT_TRUE(a.send(C{C::SetInputDevice{"alsa:mic2"}}));
    EXPECT_EQ(a.state().input_device_id, "alsa:mic2");
    EXPECT_TRUE(iotest::wait_until(
        [&] { return host->playing_count("mic2") == 1 && host->stream_count("mic") == 0; }));
    EXPECT_TRUE(packets_flow(me.user));
    ASSERT_TRUE(a.send(C{C::SetInputDevice{"alsa:badmic"}}));
    EXPECT_EQ(a.state().input_device_id, "alsa:badmic");
    EXPECT_EQ(only(a.take(), "error"),
              std::vector<std::string>{"error voice.error.device: " +
                                       VoiceError::device("input config: unplugged").to_string()});

    // Output: the playback moves; a device that cannot start is reported and the running
    // playback stays.
    ASSERT_TRUE(a.send(C{C::SetOutputDevice{"alsa:spk2"}}));
    EXPECT_EQ(a.state().output_device_id, "alsa:spk2");
    EXPECT_TRUE(iotest::wait_until(
        [&] { return host->playing_count("spk2") == 1 && host->stream_count("spk") == 0; }));
    ASSERT_TRUE(a.send(C{C::SetOutputDevice{"alsa:badspk"}}));
    EXPECT_EQ(a.state().output_device_id, "alsa:badspk");
    EXPECT_EQ(only(a.take(), "error"),
              std::vector<std::string>{"error voice.error.device: " +
                                       VoiceError::device("output config: unplugged").to_string()});
    EXPECT_EQ(host->playing_count("spk2"), 1u);

    // Spatial audio on and off: each time a new playback on the call's output device.
    ASSERT_TRUE(a.send(C{C::SetOutputDevice{"alsa:spk2"}}));
    ASSERT_FALSE(a.state().spatial_audio);
    ASSERT_TRUE(iotest::wait_until([&] { return host->streams_built("spk2") == 2; }));
    for (bool spatial : {true, false}) {
        SCOPED_TRACE(spatial);
        const std::size_t built = host->streams_built("spk2");
        ASSERT_TRUE(a.send(C{C::SetSpatialAudio{spatial}}));
        EXPECT_EQ(a.state().spatial_audio, spatial);
        EXPECT_TRUE(iotest::wait_until([&] { return host->streams_built("spk2") == built + 1; }));
        EXPECT_TRUE(iotest::wait_until([&] { return host->playing_count("spk2") == 1; }));
        EXPECT_TRUE(iotest::wait_until([&] { return host->stream_count("spk2") == 1; }));
    }

    // While muted a new input is only stored; the unmute opens it.
    ASSERT_TRUE(a.send(C{C::SetMute{true}}));
    ASSERT_TRUE(a.send(C{C::SetInputDevice{"alsa:mic"}}));
    EXPECT_EQ(a.state().input_device_id, "alsa:mic");
    EXPECT_EQ(host->stream_count("mic"), 0u);
    ASSERT_TRUE(a.send(C{C::SetMute{false}}));
    EXPECT_EQ(a.state().input_device_id, "alsa:mic");
    EXPECT_TRUE(iotest::wait_until([&] { return host->playing_count("mic") == 1; }));
    EXPECT_TRUE(packets_flow(me.user));
    leave(a);
}

TEST_F(CommandsService, DeviceFailuresFallBackToTheDefaultThreeTimesPerCallAndDirection) {
    BackgroundController a;
    ASSERT_TRUE(a.send(C{C::SetInputDevice{"alsa:mic2"}}));
    ASSERT_TRUE(a.send(C{C::SetOutputDevice{"alsa:spk2"}}));
    const Caller me = join(a, "unlucky", 43);
    const pa::AudioError pulled{pa::ErrorKind::DeviceNotAvailable, "pulled"};
    const std::string switched = "error voice.error.device_switched";
    const std::string device = "error voice.error.device:";

    struct Direction {
        const char* chosen;
        const char* fallback;
        bool input;
    } directions[] = {{"mic2", "mic", true}, {"spk2", "spk", false}};
    for (const auto& d : directions) {
        SCOPED_TRACE(d.chosen);
        ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count(d.chosen) == 1; }));
        // The chosen device fails, then three times the default it fell back to.
        const char* failing = d.chosen;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const std::size_t built = host->streams_built(d.fallback);
            host->inject_error(failing, pulled);
            const auto e = a.next_starting("error");
            EXPECT_TRUE(e.starts_with(i < 3 ? switched : device)) << e;
            const auto s = a.state();
            EXPECT_EQ(d.input ? s.input_device_id : s.output_device_id, std::nullopt);
            if (i < 3) {
                // A new stream on the system default.
                EXPECT_TRUE(iotest::wait_until(
                    [&] { return host->streams_built(d.fallback) == built + 1; }));
                EXPECT_TRUE(
                    iotest::wait_until([&] { return host->playing_count(d.fallback) == 1; }));
            } else {
                EXPECT_EQ(host->streams_built(d.fallback), built);
            }
            failing = d.fallback;
        }
        EXPECT_TRUE(only(a.take(), "error").empty());
    }
    EXPECT_TRUE(packets_flow(me.user));
    leave(a);

    // A new call allows fall-backs again.
    join(a, "unlucky", 44);
    for (const char* failing : {"mic", "spk"}) {
        SCOPED_TRACE(failing);
        ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count(failing) == 1; }));
        host->inject_error(failing, pulled);
        const auto e = a.next_starting("error");
        EXPECT_TRUE(e.starts_with(switched)) << e;
    }
    leave(a);
}

TEST_F(CommandsService, WhisperPersonMixAndTheSnapshotWithASecondCaller) {
    // B speaks on its own devices; A listens on "spk".
    BackgroundController a, b;
    ASSERT_TRUE(b.send(C{C::SetInputDevice{"alsa:micB"}}));
    ASSERT_TRUE(b.send(C{C::SetOutputDevice{"alsa:spkB"}}));
    ASSERT_TRUE(a.send(C{C::SetMute{true}}));
    const Caller me = join(a, "listener", 45, true);
    const Caller other = join(b, "speaker", 45);
    const tavro::Uuid them = other.uuid();
    EXPECT_EQ(received(me.conn, kProducerOps), pause_of(producer_of(me.user)));
    // B says something, and A's device plays sound.
    auto peak = [](const std::vector<float>& v) {
        float p = 0.0f;
        for (float x : v) p = std::max(p, std::fabs(x));
        return p;
    };
    auto a_hears_b = [&] {
        for (int attempt = 0; attempt < 5; ++attempt) {
            on_spk.clear();
            speak(b, "micB");
            if (play_until([&] { return peak(on_spk) > 0.01f; }, 500)) return true;
        }
        return false;
    };

    // A hears B: B's slot is assigned to B, B gets a seat, and A's device plays sound.
    EXPECT_TRUE(a_hears_b()) << "A does not hear B";
    const auto seated = a.take();
    EXPECT_TRUE(std::any_of(seated.begin(), seated.end(), [&](const std::string& e) {
        return e.starts_with("seat " + them.to_string());
    })) << "B was never seated";

    auto snapshot = a.state();
    EXPECT_EQ(snapshot.state, ConnectionState::Connected);
    EXPECT_EQ(snapshot.room_id, id(45));
    EXPECT_TRUE(snapshot.muted);
    ASSERT_EQ(snapshot.participants.size(), 1u);
    const ParticipantView& view = snapshot.participants[0];
    EXPECT_EQ(view.user_id, them);
    ASSERT_EQ(view.producers.size(), 1u);
    EXPECT_EQ(view.producers[0].kind, MediaKind::Audio);
    EXPECT_EQ(view.producers[0].producer_id.to_string(), producer_of(other.user));
    EXPECT_FALSE(view.producers[0].paused);
    EXPECT_TRUE(view.azimuth_deg.has_value());
    EXPECT_EQ(view.volume, 1.0f);
    EXPECT_FALSE(view.muted_for_me);

    // Per-person mute silences B for A; a volume change while muted keeps B silent; unmuted
    // at half volume, B is heard again.
    ASSERT_TRUE(a.send(C{C::SetPersonMuted{them, true}}));
    ASSERT_TRUE(a.send(C{C::SetPersonVolume{them, 3.5f}}));
    snapshot = a.state();
    ASSERT_EQ(snapshot.participants.size(), 1u);
    EXPECT_EQ(snapshot.participants[0].volume, 2.0f);
    EXPECT_TRUE(snapshot.participants[0].muted_for_me);
    EXPECT_EQ(only(a.take(), "mix"), (std::vector<std::string>{
                                         "mix " + them.to_string() + " 1 muted true",
                                         "mix " + them.to_string() + " 2 muted true",
                                     }));
    // What the playback had rendered before the mute is still played first; after it, A's
    // device plays nothing while A's playback decodes B's speech.
    (void)play_until([] { return false; }, 20);
    on_spk.clear();
    (void)a.take();
    const std::uint64_t decoded = a.decoded;
    speak(b, "micB");
    EXPECT_TRUE(play_until([&] {
        (void)a.take();
        return a.decoded >= decoded + 20;
    })) << "A's playback decoded nothing of B";
    EXPECT_EQ(peak(on_spk), 0.0f) << "A still hears B";
    ASSERT_TRUE(a.send(C{C::SetPersonVolume{them, 0.5f}}));
    ASSERT_TRUE(a.send(C{C::SetPersonMuted{them, false}}));
    EXPECT_EQ(a.state().participants.at(0).volume, 0.5f);
    EXPECT_TRUE(a_hears_b()) << "A does not hear B again";

    // Whisper: the server gets the list and its end.
    ASSERT_TRUE(a.send(C{C::Whisper{std::vector<tavro::Uuid>{them}}}));
    EXPECT_EQ(received(me.conn, kProducerOps),
              "WHISPER {\"user_ids\":[\"" + other.user + "\"],\"whispering\":true}");
    ASSERT_TRUE(a.send(C{C::Whisper{std::nullopt}}));
    EXPECT_EQ(received(me.conn, kProducerOps), "WHISPER {\"user_ids\":[],\"whispering\":false}");

    leave(b);
    leave(a);
    EXPECT_TRUE(a.state().participants.empty());
}

TEST_F(CommandsService, CommandsAreServedWhileAConsumeWaitsAndLeaveEndsTheWait) {
    BackgroundController controller;
    ASSERT_TRUE(controller.send(C{C::Join{url("no-reply@CONSUME"), "tok-consume", id(41)}}));
    ASSERT_EQ(controller.next_starting("state connected", 60s),
              "state connected room " + id(41).to_string() + " code -");
    EXPECT_EQ(controller.next(), "self muted false");
    const Caller me = next_caller();
    ASSERT_NE(me.conn, 0);
    // Five screen shares of someone else; the service never answers their CONSUME.
    for (int i = 0; i < 5; ++i) {
        Json d{{"producer_id", id(900 + i).to_string()},
               {"user_id", id(77).to_string()},
               {"kind", "screen"}};
        auto sent = service->command(
            Json{{"cmd", "send"}, {"user", me.user}, {"op", "NEW_PRODUCER"}, {"d", d}});
        ASSERT_TRUE(sent && sent->value("ok", false));
    }
    ASSERT_EQ(received(me.conn, {"CONSUME"}),
              "CONSUME {\"producer_id\":\"" + id(900).to_string() + "\"}");

    // While it waits: a command that answers, one that changes the call, and the leave.
    EXPECT_TRUE(controller.state().participants.empty()) << "the producer is not recorded yet";
    ASSERT_TRUE(controller.send(C{C::SetMute{true}}));
    EXPECT_EQ(received(me.conn, {"PAUSE_PRODUCER", "CONSUME", "LEAVE_ROOM"}).substr(0, 14),
              "PAUSE_PRODUCER");
    ASSERT_TRUE(controller.send(C{C::Leave{}}));
    std::vector<std::string> before_idle;
    for (std::string e = controller.next(); e != "none"; e = controller.next()) {
        if (e.starts_with("state idle")) break;
        before_idle.push_back(e);
    }
    EXPECT_EQ(before_idle, (std::vector<std::string>{"self muted true"}))
        << "the leave came before any consume gave up";
    EXPECT_EQ(received(me.conn, {"CONSUME", "LEAVE_ROOM"}),
              "LEAVE_ROOM {\"room_id\":\"" + id(41).to_string() + "\"}")
        << "and no other producer was asked for";
    // The next call starts without anything of the last one's waits.
    ASSERT_TRUE(controller.send(C{C::Join{url(), "tok-consume-2", id(42)}}));
    EXPECT_EQ(controller.next_starting("state connected", 60s),
              "state connected room " + id(42).to_string() + " code -");
    EXPECT_TRUE(controller.state().participants.empty());
    leave(controller);
}
