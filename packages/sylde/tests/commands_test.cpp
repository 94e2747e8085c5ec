// The controller's commands on a call: mute and push-to-talk with the transmit gate and
// PAUSE/RESUME_PRODUCER, whispering, person mix, device choices and fall-backs, leaving,
// and the state snapshot.

#include "controller_rig.hpp"

using namespace rig;
using C = ControllerCommand;

namespace {

// Both helpers reach through controller->call without checking it, so a test must have run
// open_call() and not yet have left the call. The rig starts with no capture running: a test that
// wants one unmutes first.
class Commands : public ControllerRig {
  protected:
    // Needs a capture handle as well as a call, because the gate lives in the handle. Tests
    // therefore establish capturing() before they read it.
    bool gate() const { return controller->call->capture.handle->transmit_gate->load(); }
    bool capturing() const { return controller->call->capture.handle.has_value(); }
};

// The rig's own producer is id(1001). The strings have the shape describe gives a signaling
// message: the op, a space, then the dumped JSON, so a change in the payload's fields breaks the
// comparison.
const std::string kPause = "PAUSE_PRODUCER {\"id\":\"" + text(1001) + "\"}";
const std::string kResume = "RESUME_PRODUCER {\"id\":\"" + text(1001) + "\"}";

}  // namespace

// The refused room is id(77) while the rig's call is in id(1000), so the room check tells whether
// the first call survived. The empty send queue shows that the refusal did not leave the old room
// either.
TEST_F(Commands, JoinWhileInACallIsRefusedAndChangesNothing) {
    open_call();
    command(C{C::Join{"wss://example.invalid/gw", "token", id(77)}});
    EXPECT_EQ(take_events(),
              std::vector<std::string>{"error voice.error.already_in_call: already in a Drop"});
    ASSERT_TRUE(controller->call.has_value());
    EXPECT_EQ(controller->call->room_id, id(1000));
    EXPECT_TRUE(take_sent().empty());
}

// The gateway address is loopback port 1, where the connection is expected to fail. The failure
// shows once, as the code of the failed state; an additional error event would make the exact list
// comparison fail. The room appears while connecting and is gone from the failed state.
TEST_F(Commands, AFailedJoinEndsFailedWithItsCodeAndNoErrorEvent) {
    command(C{C::Join{"ws://127.0.0.1:1/gateway", "token", id(77)}});
    EXPECT_FALSE(controller->call.has_value());
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"state connecting room " + text(77) + " code -",
                                        "state failed room - code voice.error.connect_failed"}));
}

// With no choice stored, the fake host's default input starts and the producer is resumed. With
// "alsa:badmic", which has no configuration, the error comes before the mute event and nothing is
// sent to the server.
TEST_F(Commands, UnmuteWithoutACaptureStartsItOrReportsTheStartFailure) {
    struct Case {
        std::optional<std::string> input;
        bool started;
        std::vector<std::string> sent;
        std::vector<std::string> events;
    } cases[] = {
        {std::nullopt, true, {kResume}, {"self muted false"}},
        {"alsa:badmic",
         false,
         {},
         {"error voice.error.device: audio device error: input config: unplugged",
          "self muted false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.value_or("default"));
        // The settings go into the controller before open_call(), which copies them into the new
        // call. Set afterwards, they would leave the call with the values of the previous case.
        controller->muted = true;
        controller->input_device = c.input;
        open_call();
        ASSERT_FALSE(capturing());
        command(C{C::SetMute{false}});
        EXPECT_EQ(capturing(), c.started);
        // In the failing case there is no handle, and gate() would dereference an empty optional.
        if (c.started) {
            EXPECT_TRUE(gate());
        }
        EXPECT_EQ(take_sent(), c.sent);
        EXPECT_EQ(take_events(), c.events);
        // The unmute holds even when the device could not start: both the controller's setting and
        // the call's copy are cleared in either case.
        EXPECT_FALSE(controller->muted);
        EXPECT_FALSE(controller->call->muted);
    }
}

// Muting keeps the capture and only closes its gate: gate() still reads the handle after the mute.
// Each change gives one message to the server and one event.
TEST_F(Commands, MuteClosesTheGateAndPausesUnmuteReopensAndResumes) {
    open_call();
    command(C{C::SetMute{false}});  // starts the capture
    ASSERT_TRUE(capturing());
    // Starting the capture has already queued a resume and a mute event. Both queues are emptied
    // so that the exact comparisons below see just their own command.
    take_sent();
    take_events();

    command(C{C::SetMute{true}});
    EXPECT_FALSE(gate());
    EXPECT_TRUE(controller->call->muted);
    EXPECT_EQ(take_sent(), std::vector<std::string>{kPause});
    EXPECT_EQ(take_events(), std::vector<std::string>{"self muted true"});

    command(C{C::SetMute{false}});
    EXPECT_TRUE(gate());
    EXPECT_EQ(take_sent(), std::vector<std::string>{kResume});
    EXPECT_EQ(take_events(), std::vector<std::string>{"self muted false"});

    // Without a call only the setting changes and is reported.
    Call::leave(controller->call);
    take_sent();
    command(C{C::SetMute{true}});
    EXPECT_TRUE(controller->muted);
    EXPECT_EQ(take_events(), std::vector<std::string>{"self muted true"});
}

// The gate and the pause or resume message follow changes of the held state, not the number of
// commands. Push-to-talk also reports no event, which the check after the loop covers for the
// whole sequence.
TEST_F(Commands, PushToTalkFirstPressChangesNothingThenReleaseAndPressToggleTransmission) {
    open_call();
    command(C{C::SetMute{false}});
    ASSERT_TRUE(capturing());
    take_sent();
    take_events();

    // The rows run against one call, so each starts from the state the row before it left.
    // Reordering them changes what counts as a change: the second release is silent because the
    // first already closed the gate.
    struct Step {
        bool held;
        bool gate;
        std::vector<std::string> sent;
    } steps[] = {
        {true, true, {}},  // the call starts with push-to-talk open
        {false, false, {kPause}},
        {false, false, {}},  // no change
        {true, true, {kResume}},
    };
    for (const auto& s : steps) {
        command(C{C::PushToTalk{s.held}});
        EXPECT_EQ(controller->call->ptt_open, s.held);
        EXPECT_EQ(gate(), s.gate);
        EXPECT_EQ(take_sent(), s.sent);
    }
    EXPECT_TRUE(take_events().empty());
}

// The gate is open only while the call is both unmuted and held open. Mute has already paused the
// producer, so push-to-talk has nothing to tell the server, but its state must be kept for the
// later unmute.
TEST_F(Commands, PushToTalkWhileMutedIsRecordedButSendsNothingAndKeepsTheGateClosed) {
    open_call();
    command(C{C::SetMute{false}});
    command(C{C::SetMute{true}});
    ASSERT_TRUE(capturing());
    take_sent();
    take_events();
    // Release comes first because the call starts with push-to-talk open. That way both rounds are
    // real changes, and the silence is due to the mute.
    for (bool held : {false, true}) {
        command(C{C::PushToTalk{held}});
        EXPECT_EQ(controller->call->ptt_open, held);
        EXPECT_FALSE(gate());
    }
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(take_events().empty());
}

// Covers the three outcomes of a whisper: dropped without a call, sent as a start or stop payload,
// and reported as an error when the signaling queue has no receiver.
TEST_F(Commands, WhisperStartAndStopPayloadsAndAClosedWriter) {
    command(C{C::Whisper{std::vector<tavro::Uuid>{id(2)}}});  // no call: dropped
    EXPECT_TRUE(take_events().empty());

    open_call();
    // The ids are given as 3 then 2 and expected in that order, so sorting the list would fail
    // here. An empty optional means stop and becomes an empty list with whispering false.
    command(C{C::Whisper{std::vector<tavro::Uuid>{id(3), id(2)}}});
    command(C{C::Whisper{std::nullopt}});
    EXPECT_EQ(take_sent(),
              (std::vector<std::string>{"WHISPER {\"user_ids\":[\"" + text(3) + "\",\"" + text(2) +
                                            "\"],\"whispering\":true}",
                                        "WHISPER {\"user_ids\":[],\"whispering\":false}"}));
    EXPECT_TRUE(take_events().empty());

    // The writer has ended: each failed send is an error event.
    sent.reset();
    // The second command is a release from the open state, a real change, so it also tries to
    // send. That makes two failed sends and two identical errors, with no capture running.
    command(C{C::Whisper{std::nullopt}});
    command(C{C::PushToTalk{false}});
    const auto closed = "error voice.error.signaling_closed: " +
                        VoiceError::signaling_closed("send on closed signaling").to_string();
    EXPECT_EQ(take_events(), (std::vector<std::string>{closed, closed}));
}

// Volume is held to the range 0 to 2 (3.5 becomes 2, -1 becomes 0). Mute is kept apart from
// volume: the event shows the stored volume, while the gain passed to playback is 0 as long as the
// person is muted.
TEST_F(Commands, PersonVolumeIsClampedAndMuteKeepsTheGainAtZero) {
    // Without a call only the setting and its event.
    command(C{C::SetPersonVolume{id(7), 3.5f}});
    EXPECT_EQ(controller->person_mix[id(7)].volume, 2.0f);
    EXPECT_EQ(take_events(), std::vector<std::string>{"mix " + text(7) + " 2 muted false"});

    open_call();
    // Slot id(501 + i) has SSRC 1001 + i, so user 7 owns 1001 and 1003 and user 8 owns 1002. Each
    // change must reach both of user 7's streams and leave 1002 alone.
    controller->call->slots[id(501)].user = id(7);
    controller->call->slots[id(503)].user = id(7);
    controller->call->slots[id(502)].user = id(8);
    // The rows build on each other. Volume 0.5 set while muted is stored but leaves the gain at 0;
    // the unmute in the last row then brings in 0.5, not the earlier 1.5.
    struct Step {
        C command;
        float gain;
        std::string event;
    } steps[] = {
        {C{C::SetPersonVolume{id(7), -1.0f}}, 0.0f, "mix " + text(7) + " 0 muted false"},
        {C{C::SetPersonVolume{id(7), 1.5f}}, 1.5f, "mix " + text(7) + " 1.5 muted false"},
        {C{C::SetPersonMuted{id(7), true}}, 0.0f, "mix " + text(7) + " 1.5 muted true"},
        {C{C::SetPersonVolume{id(7), 0.5f}}, 0.0f, "mix " + text(7) + " 0.5 muted true"},
        {C{C::SetPersonMuted{id(7), false}}, 0.5f, "mix " + text(7) + " 0.5 muted false"},
    };
    // Not const, because the command is moved out of the row.
    for (auto& s : steps) {
        SCOPED_TRACE(s.event);
        command(std::move(s.command));
        EXPECT_EQ(controller->call->gains.at(id(7)), s.gain);
        EXPECT_EQ(take_playback(),
                  (std::vector<std::string>{fmt::format("volume 1001 {}", s.gain),
                                            fmt::format("volume 1003 {}", s.gain)}));
        EXPECT_EQ(take_events(), std::vector<std::string>{s.event});
    }
    // No command touched user 8, so no gain entry was made for that user.
    EXPECT_EQ(controller->call->gains.count(id(8)), 0u);
}

// Capture and playback count their fall-backs separately. The first three failures in a call
// switch to the default device and report device_switched; the fourth is reported as a plain
// device error.
TEST_F(Commands, DeviceFailuresFallBackThreeTimesPerCallThenAreOnlyReported) {
    struct Case {
        bool capture;
        const char* message;
    } cases[] = {{true, "mic pulled"}, {false, "speaker pulled"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        controller->input_device = "alsa:mic";
        controller->output_device = "alsa:spk";
        open_call();
        // open_call() builds the call directly and does not touch these counters, so each case
        // clears them itself.
        controller->capture_fallbacks = 0;
        controller->playback_fallbacks = 0;
        const auto switched = fmt::format("error voice.error.device_switched: {}",
                                          VoiceError::device_switched(c.message).to_string());
        const auto device =
            fmt::format("error voice.error.device: {}", VoiceError::device(c.message).to_string());
        for (int i = 0; i < 4; ++i) {
            if (c.capture) {
                command(C{C::CaptureFailed{c.message}});
            } else {
                command(C{C::PlaybackFailed{c.message}});
            }
            EXPECT_EQ(take_events(), std::vector<std::string>{i < 3 ? switched : device}) << i;
        }
        // Falling back clears the chosen device in the controller and in the call, where an empty
        // choice means the default. The other direction keeps its choice. The capture is running
        // here although the rig opened the call without one.
        if (c.capture) {
            EXPECT_EQ(controller->input_device, std::nullopt);
            EXPECT_EQ(controller->call->input_device_id, std::nullopt);
            EXPECT_TRUE(capturing());
            EXPECT_EQ(controller->output_device, "alsa:spk");
        } else {
            EXPECT_EQ(controller->output_device, std::nullopt);
            EXPECT_EQ(controller->call->output_device_id, std::nullopt);
            EXPECT_EQ(controller->input_device, "alsa:mic");
            // The first rebuild replaced the test's playback: its thread heard Stop.
            EXPECT_EQ(take_playback(), std::vector<std::string>{"stop"});
        }
        // Holding the sink past the leave lets the test wait until the capture thread has let go
        // of it, before the next case builds a new call.
        auto sink = controller->call->capture_sink;
        Call::leave(controller->call);
        iotest::wait_released(sink);
        take_sent();
    }
}

// Two limits of the fall-back: a muted call must not open a microphone because of a failure, and a
// fall-back whose default device cannot start reports both errors.
TEST_F(Commands, DeviceFailureWhileMutedOrWithoutADefaultDevice) {
    // Muted: only reported, and the choice stays.
    controller->muted = true;
    controller->input_device = "alsa:mic";
    open_call();
    command(C{C::CaptureFailed{"gone"}});
    EXPECT_EQ(take_events(), std::vector<std::string>{"error voice.error.device: " +
                                                      VoiceError::device("gone").to_string()});
    EXPECT_EQ(controller->input_device, "alsa:mic");
    EXPECT_EQ(controller->capture_fallbacks, 0);
    EXPECT_FALSE(capturing());

    // Allowed but the default cannot start: the device error, then the start error.
    controller->muted = false;
    // The flags are written directly, since a SetMute command would start a capture by itself and
    // hide what the failure does.
    controller->call->muted = false;
    host->set_default_input(std::nullopt);
    command(C{C::CaptureFailed{"gone"}});
    EXPECT_EQ(
        take_events(),
        (std::vector<std::string>{
            "error voice.error.device: " + VoiceError::device("gone").to_string(),
            "error voice.error.mic_unavailable: " + VoiceError::mic_unavailable().to_string()}));
    // The attempt counts and the choice is cleared even though nothing started, so repeated
    // failures still use up the three tries.
    EXPECT_EQ(controller->input_device, std::nullopt);
    EXPECT_EQ(controller->capture_fallbacks, 1);

    // Without a call a failure is only reported.
    Call::leave(controller->call);
    command(C{C::PlaybackFailed{"gone"}});
    EXPECT_EQ(take_events(), std::vector<std::string>{"error voice.error.device: " +
                                                      VoiceError::device("gone").to_string()});
}

// Choices made without a call are stored unchecked, here with two devices that cannot start. The
// errors appear once a call has to use them.
TEST_F(Commands, DeviceAndSpatialChoicesAreStoredAndAppliedToTheCall) {
    // Without a call: stored only.
    command(C{C::SetInputDevice{"alsa:badmic"}});
    command(C{C::SetOutputDevice{"alsa:badspk"}});
    command(C{C::SetSpatialAudio{true}});
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(controller->input_device, "alsa:badmic");
    EXPECT_EQ(controller->output_device, "alsa:badspk");
    EXPECT_TRUE(controller->spatial_audio);

    open_call();
    const auto unplugged = [](const char* what) {
        return fmt::format(
            "error voice.error.device: {}",
            VoiceError::device(fmt::format("{} config: unplugged", what)).to_string());
    };
    // A playback that cannot start: reported, the running one stays.
    command(C{C::SetSpatialAudio{false}});
    // Changing spatial audio rebuilds the playback, and the call took over "alsa:badspk", so the
    // rebuild fails. The new setting is kept all the same, and the old playback gets no stop.
    EXPECT_EQ(take_events(), std::vector<std::string>{unplugged("output")});
    EXPECT_FALSE(controller->call->spatial_audio);
    EXPECT_TRUE(take_playback().empty());
    command(C{C::SetOutputDevice{"alsa:spk"}});
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(controller->call->output_device_id, "alsa:spk");
    // A working device lets the rebuild succeed, and just then is the replaced playback told to
    // stop.
    EXPECT_EQ(take_playback(), std::vector<std::string>{"stop"});

    // The input: started unless muted, reported when it fails.
    command(C{C::SetInputDevice{"alsa:badmic"}});
    EXPECT_EQ(take_events(), std::vector<std::string>{unplugged("input")});
    EXPECT_FALSE(capturing());
    command(C{C::SetMute{true}});
    take_sent();
    take_events();
    // While muted the choice is recorded in the call without opening the device. The unmute below
    // starts the capture and resumes the producer.
    command(C{C::SetInputDevice{"alsa:mic"}});
    EXPECT_FALSE(capturing());
    EXPECT_EQ(controller->call->input_device_id, "alsa:mic");
    command(C{C::SetMute{false}});
    EXPECT_TRUE(capturing());
    EXPECT_EQ(take_sent(), std::vector<std::string>{kResume});
}

// Idle is reported even when there was nothing to leave, so a caller can wait for it after any
// Leave. LEAVE_ROOM goes out for a real call.
TEST_F(Commands, LeaveEndsTheCallAndReportsIdleInEveryCase) {
    command(C{C::Leave{}});
    EXPECT_EQ(take_events(), std::vector<std::string>{"state idle room - code -"});

    open_call();
    command(C{C::Leave{}});
    EXPECT_FALSE(controller->call.has_value());
    EXPECT_EQ(take_events(), std::vector<std::string>{"state idle room - code -"});
    EXPECT_EQ(take_sent(), std::vector<std::string>{kLeaveRoom});
}

TEST_F(Commands, GetStateGroupsProducersByUserWithSeatsAndMix) {
    // command() runs the handler to its end, so the reply must already be there for try_recv. The
    // empty fallback snapshot lets the test go on after a failed expectation.
    auto ask = [&] {
        auto [tx, rx] = tavro::oneshot<VoiceSnapshot>();
        command(C{C::GetState{std::move(tx)}});
        auto snapshot = rx.try_recv();
        EXPECT_TRUE(snapshot.has_value());
        return snapshot.value_or(VoiceSnapshot{});
    };
    controller->input_device = "alsa:mic";
    auto idle = ask();
    EXPECT_EQ(idle.state, ConnectionState::Idle);
    EXPECT_EQ(idle.room_id, std::nullopt);
    EXPECT_TRUE(idle.participants.empty());
    EXPECT_EQ(idle.input_device_id, "alsa:mic");

    open_call();
    auto& producers = controller->call->producers;
    // Users 1 and 2 have two producers each, one without a consumer and one with. Both kinds must
    // appear in the snapshot.
    producers[id(31)] = ProducerEntry{std::nullopt, id(1), MediaKind::Audio, false};
    producers[id(32)] =
        ProducerEntry{ConsumerCreatedPayload{id(41), id(32), MediaKind::Screen, 77, "1", 102},
                      id(1), MediaKind::Screen, true};
    producers[id(33)] = ProducerEntry{std::nullopt, id(2), MediaKind::Audio, false};
    producers[id(34)] =
        ProducerEntry{ConsumerCreatedPayload{id(42), id(34), MediaKind::Screen, 78, "2", 102},
                      id(2), MediaKind::Screen, false};
    controller->call->seats[id(1)] = 1;
    controller->person_mix[id(2)] = PersonMixSetting{0.25f, true};
    // Set after open_call() copied the settings, so the snapshot must take the mute from the
    // controller and not from the call's older copy.
    controller->muted = true;
    controller->spatial_audio = true;
    controller->share = std::make_shared<std::atomic<bool>>(false);

    auto s = ask();
    EXPECT_EQ(s.state, ConnectionState::Connected);
    EXPECT_EQ(s.room_id, id(1000));
    EXPECT_TRUE(s.muted);
    EXPECT_TRUE(s.spatial_audio);
    EXPECT_TRUE(s.sharing);
    ASSERT_EQ(s.participants.size(), 2u);
    // Participants are looked up by user because their order is not checked. Within one
    // participant the order is: id(31) must come before id(32).
    std::map<tavro::Uuid, ParticipantView> by_user;
    for (auto& p : s.participants) by_user[p.user_id] = p;
    const auto& one = by_user.at(id(1));
    ASSERT_EQ(one.producers.size(), 2u);
    EXPECT_EQ(one.producers[0].producer_id, id(31));
    EXPECT_EQ(one.producers[1].kind, MediaKind::Screen);
    EXPECT_TRUE(one.producers[1].paused);
    // The azimuth comes from the seat: user 1 in seat 1 gets -31 degrees, user 2 has no seat and
    // gets none. User 1 has no stored mix and so gets volume 1 and no mute.
    EXPECT_EQ(one.azimuth_deg, -31.0f);
    EXPECT_EQ(one.volume, 1.0f);
    EXPECT_FALSE(one.muted_for_me);
    const auto& two = by_user.at(id(2));
    ASSERT_EQ(two.producers.size(), 2u);
    EXPECT_EQ(two.azimuth_deg, std::nullopt);
    EXPECT_EQ(two.volume, 0.25f);
    EXPECT_TRUE(two.muted_for_me);
    controller->share.reset();

    // A requester that has gone: the snapshot is dropped.
    auto [tx, rx] = tavro::oneshot<VoiceSnapshot>();
    { auto gone = std::move(rx); }
    command(C{C::GetState{std::move(tx)}});
    EXPECT_TRUE(take_events().empty());
}
