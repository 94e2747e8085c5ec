// Screen-share control on the controller: starting the own share against the server and
// the media session, its failures, stopping it (also when the call ends), and the
// watchers of remote shares and of the own share.

#include "controller_rig.hpp"
#include "gpu/testing/lavapipe.hpp"
#include "signaling_test_access.hpp"

using namespace rig;
using S = ScreenCommand;

namespace {

// Fixture for share commands. A start waits for the server's answer, so start_share runs it in the
// background, takes the request off the sent queue, plays the server's reply and then waits for
// the command to end.
class Screen : public ControllerRig {
  protected:
    void TearDown() override {
        // A test may end with a share still running. Setting its flag, the same one the controller
        // sets when it stops a share, ends it before the base class tears down the rest.
        if (controller->share && *controller->share) (*controller->share)->store(true);
        ControllerRig::TearDown();
    }

    ScreenCommand external_start() {
        auto [tx, rx] = tavro::channel<ShareEvent>();
        // The fixture keeps the sending end, so the share's channel stays open after this function
        // returns. A second call replaces it and drops the earlier sender.
        frames.emplace(std::move(tx));
        return S{S::Start{ShareSource{
            ShareSource::External{std::make_shared<tavro::Receiver<ShareEvent>>(std::move(rx))}}}};
    }

    // Starts a share and answers its SCREEN_SHARE_START with `reply`; gives what was sent.
    std::optional<SignalJson> start_share(std::optional<SignalingMessage> reply,
                                          bool portal = false) {
        auto handled = start(controller->handle_screen_command(
            portal ? S{S::Start{ShareSource{ShareSource::Portal{"screen:0"}}}} : external_start()));
        auto request = sent->recv_for(5000ms);
        EXPECT_TRUE(request.has_value());
        if (!request) return std::nullopt;
        EXPECT_EQ(request->op, "SCREEN_SHARE_START");
        // Without a reply the command has to give up by itself within the 20 seconds allowed
        // below.
        if (reply) {
            EXPECT_TRUE(server->send(std::move(*reply)));
        }
        EXPECT_TRUE(finished(handled, 20000ms));
        // A value here says that the request went out, not that the share started, so the failure
        // tests can assert on it as well.
        return request->d;
    }

    static SignalingMessage created(std::string mid = "7") {
        return message("PRODUCER_CREATED",
                       R"({"producer_id":")" + text(60) + R"(","mid":")" + mid + R"("})");
    }

    std::vector<SessionInput::AddSendStream> send_streams() {
        std::vector<SessionInput::AddSendStream> out;
        // This empties the session's queue and discards inputs of other kinds, so a second call
        // returns just what was queued since the first.
        while (auto m = session->try_recv())
            if (auto* a = std::get_if<SessionInput::AddSendStream>(&m->input)) out.push_back(*a);
        return out;
    }

    std::optional<tavro::Sender<ShareEvent>> frames;
};

}  // namespace

TEST_F(Screen, StartSendsTheRequestRegistersTheStreamAndStoresTheShare) {
    open_call();
    auto request = start_share(created("7"));
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(request->is_object());
    // The ssrc is read back from the request because the test does not know it beforehand.
    // Comparing the whole text also catches an extra or missing field.
    EXPECT_EQ(request->dump(), fmt::format(R"({{"ssrc":{},"transport_id":"{}"}})",
                                           (*request)["ssrc"].get<std::uint32_t>(), text(1002)));
    const auto ssrc = (*request)["ssrc"].get<std::uint32_t>();
    auto streams = send_streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].kind, 1);
    // The stream given to the media session has to carry the ssrc announced to the server and the
    // mid the server answered with, or the two sides would describe different streams.
    EXPECT_EQ(streams[0].ssrc, ssrc);
    EXPECT_EQ(streams[0].mid, "7");
    ASSERT_TRUE(controller->share.has_value());
    EXPECT_EQ(take_events(), std::vector<std::string>{"sharing true"});

    // A second start is refused.
    screen(external_start());
    EXPECT_EQ(take_events(),
              std::vector<std::string>{"error screen.error.already_sharing: " +
                                       ScreenShareError::already_sharing().to_string()});

    // The sender ended on its own without a reason: the share stops, no error.
    auto handle = *controller->share;
    screen(S{S::ShareEnded{std::nullopt}});
    EXPECT_TRUE(handle->load());
    EXPECT_FALSE(controller->share.has_value());
    EXPECT_EQ(take_sent(), std::vector<std::string>{"SCREEN_SHARE_STOP null"});
    EXPECT_EQ(take_events(), std::vector<std::string>{"sharing false"});

    // Once more: nothing happens.
    screen(S{S::ShareEnded{std::string("late")}});
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(Screen, ShareEndedWithAReasonReportsTheCaptureError) {
    open_call();
    ASSERT_TRUE(start_share(created()).has_value());
    // Discards the "sharing true" event of the start, so that the comparison below sees just what
    // the end of the share produced.
    take_events();
    // The reason does not replace the normal stop: the server is told and "sharing false" comes
    // first, then the error carries the reason.
    screen(S{S::ShareEnded{std::string("encoder stalled")}});
    EXPECT_EQ(take_sent(), std::vector<std::string>{"SCREEN_SHARE_STOP null"});
    EXPECT_EQ(take_events(), (std::vector<std::string>{
                                 "sharing false", "error screen.error.capture: encoder stalled"}));
}

TEST_F(Screen, StartRefusalsSendNothing) {
    struct Case {
        const char* name;
        bool call;
        bool video;
        bool sharing;
        std::string event;
    } cases[] = {
        {"no call", false, true, false,
         "error voice.error.not_in_call: " + VoiceError::not_in_call().to_string()},
        {"already sharing", true, true, true,
         "error screen.error.already_sharing: " + ScreenShareError::already_sharing().to_string()},
        {"no H.264 in the room", true, false, false,
         "error screen.error.video_unsupported: " +
             ScreenShareError::video_unsupported().to_string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use one controller, so each begins without the call of the case before it.
        controller->call.reset();
        if (c.call) open_call(c.video);
        // A bare flag is enough to count as a running share here; no capture or stream stands
        // behind it.
        if (c.sharing) controller->share = std::make_shared<std::atomic<bool>>(false);
        screen(external_start());
        EXPECT_EQ(take_events(), std::vector<std::string>{c.event});
        EXPECT_TRUE(take_sent().empty());
        // Without this reset the next case would find a share in place and could be refused for
        // the wrong reason.
        controller->share.reset();
    }
}

// What matters is whether the server may hold a producer. After a PRODUCER_CREATED, even an
// unreadable one, a failure has to send SCREEN_SHARE_STOP; after an ERROR reply there is nothing
// to withdraw and nothing more is sent.
TEST_F(Screen, AFailureAfterProducerCreatedWithdrawsTheShare) {
    struct Case {
        const char* name;
        SignalingMessage reply;
        bool session_gone;
        bool portal;
        std::string event;
        std::vector<std::string> sent;
    } cases[] = {
        {"bad reply",
         message("PRODUCER_CREATED", R"({"mid":"7"})"),
         false,
         false,
         "error voice.error.protocol: " +
             VoiceError::protocol("bad PRODUCER_CREATED payload").to_string(),
         {"SCREEN_SHARE_STOP null"}},
        {"media session gone",
         created(),
         true,
         false,
         "error voice.error.internal: " +
             VoiceError::internal("media session task gone").to_string(),
         {"SCREEN_SHARE_STOP null"}},
        {"server refuses",
         message("ERROR", R"({"code":409,"message":"busy"})"),
         false,
         false,
         "error voice.error.server_rejected: " +
             VoiceError::server_rejected(409, "busy").to_string(),
         {}},
        {"the source does not start",
         created(),
         false,
         true,
         "error screen.error.capture: " +
             ScreenShareError::capture("no graphics driver here encodes H.264, a share would "
                                       "cost the game its frames")
                 .to_string(),
         {"SCREEN_SHARE_STOP null"}},
    };
    // Stays in place until the test ends, so it covers the portal case, whose expected error is
    // that no driver encodes H.264.
    tavro::gpu::testing::LoaderEnvironment lavapipe_only;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_call();
        // Drops the test's end of the session queue after the call has opened, so the start fails
        // at the point where it hands over its stream.
        if (c.session_gone) session.reset();
        ASSERT_TRUE(start_share(std::move(c.reply), c.portal).has_value());
        EXPECT_FALSE(controller->share.has_value());
        // start_share already took SCREEN_SHARE_START off the queue, so this list holds what the
        // failure itself sent.
        EXPECT_EQ(take_sent(), c.sent);
        EXPECT_EQ(take_events(), std::vector<std::string>{c.event});
    }
}

TEST_F(Screen, AStartWhoseReplyTimesOutLeavesWhatArrivedForTheController) {
    Signaling::Limits limits;
    limits.reply = 500ms;
    // The shortened limit has to be in place before the command starts waiting; it makes the
    // timeout come after 500 ms.
    ScopedSignalingLimits shortened(limits);
    open_call();
    auto handled = start(controller->handle_screen_command(external_start()));
    ASSERT_TRUE(next_sent().has_value());
    // Neither message is the awaited PRODUCER_CREATED, so the start goes on waiting until its
    // limit passes.
    ASSERT_TRUE(server->send(message("RECEPTION", R"({"listeners":[]})")));
    ASSERT_TRUE(server->send(SignalingMessage::new_("ROOM_CLOSED")));
    ASSERT_TRUE(finished(handled));
    EXPECT_FALSE(controller->share.has_value());
    EXPECT_EQ(take_events(),
              std::vector<std::string>{
                  "error voice.error.protocol: " +
                  VoiceError::protocol("timeout waiting for PRODUCER_CREATED").to_string()});
    // What arrived during the wait is kept in order of arrival. If the start discarded it, the
    // controller would never learn that the room was closed.
    ASSERT_EQ(controller->pending.size(), 2u);
    EXPECT_EQ(controller->pending[0].op, "RECEPTION");
    EXPECT_EQ(controller->pending[1].op, "ROOM_CLOSED");
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(Screen, StopWithoutACallOrAShareDoesNothing) {
    screen(S{S::Stop{}});
    open_call();
    screen(S{S::Stop{}});
    // With a call but no share, even an end that gives a reason is ignored and reports no error.
    screen(S{S::ShareEnded{std::string("gone")}});
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(take_events().empty());
}

// A call can end by the user's command, by the server's signal or by a failure inside the
// controller. In each case SCREEN_SHARE_STOP goes out before the room is left, and "sharing false"
// comes before the new state.
TEST_F(Screen, TheShareStopsWhenItsCallEnds) {
    struct Case {
        const char* name;
        std::function<void(VoiceController&)> end;
        std::vector<std::string> sent;
        std::vector<std::string> events;
    } cases[] = {
        {"leave",
         [](VoiceController& c) {
             run(c.handle_command(ControllerCommand{ControllerCommand::Leave{}}));
         },
         {"SCREEN_SHARE_STOP null", kLeaveRoom},
         {"sharing false", "state idle room - code -"}},
        {"room closed",
         [](VoiceController& c) { run(c.handle_signal(SignalingMessage::new_("ROOM_CLOSED"))); },
         {"SCREEN_SHARE_STOP null", kLeaveRoom},
         {"sharing false", "state idle room - code -"}},
        {"failure",
         [](VoiceController& c) { c.end_call(VoiceError::udp_blocked()); },
         {"SCREEN_SHARE_STOP null", kLeaveRoom},
         {"sharing false", "state failed room - code voice.error.udp_blocked"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ended its call, so each case needs a new one.
        open_call();
        ASSERT_TRUE(start_share(created()).has_value());
        take_events();
        auto handle = *controller->share;
        c.end(*controller);
        EXPECT_TRUE(handle->load());
        EXPECT_FALSE(controller->share.has_value());
        EXPECT_EQ(take_sent(), c.sent);
        EXPECT_EQ(take_events(), c.events);
        auto snapshot_sharing = controller->snapshot().sharing;
        EXPECT_FALSE(snapshot_sharing);
    }
}

TEST_F(Screen, WatchersAreReplacedDroppedAndRemoved) {
    // Each sink keeps its token alive and records the frames it gets.
    struct Tap {
        std::vector<std::vector<std::uint8_t>> frames;
    };
    auto first = std::make_shared<Tap>(), second = std::make_shared<Tap>();
    auto sink = [](std::shared_ptr<Tap> tap) {
        return FrameSink([tap](std::span<const std::uint8_t> bytes) {
            tap->frames.emplace_back(bytes.begin(), bytes.end());
            return true;
        });
    };
    // Without a call the sink is dropped at once.
    screen(S{S::Watch{id(3), sink(first)}});
    // The sink's lambda holds a copy of the pointer, so the count tells whether a sink is still
    // alive: 1 means the test holds the last reference, 2 means one sink does too.
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_TRUE(controller->watchers.empty());

    open_call();
    // The consumer in this entry has the ssrc 4242. The media events below carry the same number,
    // which ties them to producer id(3), the key the sinks watch.
    controller->call->producers[id(3)] =
        ProducerEntry{ConsumerCreatedPayload{id(4), id(3), MediaKind::Screen, 4242, "3", 102},
                      id(2), MediaKind::Screen, false};
    // Indexing creates an empty reassembly entry for the stream, which the packets below need to
    // be put together into a frame.
    controller->reassembly[4242];
    screen(S{S::Watch{id(3), sink(first)}});
    screen(S{S::Watch{id(3), sink(second)}});
    EXPECT_EQ(first.use_count(), 1) << "the first sink was replaced";
    EXPECT_EQ(second.use_count(), 2);
    ASSERT_EQ(controller->watchers.size(), 1u);

    // A key frame of that producer's stream (its SPS, then its IDR) reaches the second sink only.
    controller->handle_session_event(
        SessionEvent{SessionEvent::Media{{0x67, 0x42}, 1, 4242, 0x01020304, false}});
    // Both packets have the timestamp 0x01020304 and follow each other as 1 and 2. The flag set on
    // this one completes the frame.
    controller->handle_session_event(
        SessionEvent{SessionEvent::Media{{0x65, 0x88, 0x80}, 2, 4242, 0x01020304, true}});
    EXPECT_TRUE(first->frames.empty());
    // One frame of 18 bytes comes out: a leading 1, the timestamp as 1 2 3 4 with the high byte
    // first, then each of the two payloads behind its own 0 0 0 1 start code.
    EXPECT_EQ(second->frames,
              (std::vector<std::vector<std::uint8_t>>{
                  {1, 1, 2, 3, 4, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0x80}}));

    // Unwatch works with or without a call.
    Call::leave(controller->call);
    // The call is already gone, so removing the watcher must not depend on finding its producer in
    // a call.
    screen(S{S::Unwatch{id(3)}});
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_TRUE(controller->watchers.empty());
    EXPECT_TRUE(take_events().empty());
}

TEST_F(Screen, TheOwnShareCallableSitsInTheSlotUnlessTheLockIsPoisoned) {
    ASSERT_TRUE(controller->own_share);
    // Each call makes a separate object, and the checks below compare pointers, so they tell which
    // callable is in the slot without running it.
    auto callable = [](int n) {
        return std::make_shared<std::function<bool(std::span<const std::uint8_t>)>>(
            [n](std::span<const std::uint8_t>) { return n > 0; });
    };
    auto one = callable(1), two = callable(2);
    screen(S{S::WatchOwn{one}});
    EXPECT_EQ(*controller->own_share->lock(), one);
    screen(S{S::WatchOwn{two}});
    EXPECT_EQ(*controller->own_share->lock(), two);
    // Replacing the callable also released it: the last reference is the test's own.
    EXPECT_EQ(one.use_count(), 1);
    screen(S{S::UnwatchOwn{}});
    EXPECT_EQ(*controller->own_share->lock(), nullptr);

    screen(S{S::WatchOwn{one}});
    // From here on the slot is frozen. Both setting and clearing leave the old callable where it
    // is, and neither command fails or blocks.
    controller->own_share->poison_for_test();
    screen(S{S::WatchOwn{two}});
    EXPECT_EQ(*controller->own_share->lock(), one);
    EXPECT_EQ(two.use_count(), 1) << "the new callable was dropped";
    screen(S{S::UnwatchOwn{}});
    EXPECT_EQ(*controller->own_share->lock(), one);
}
