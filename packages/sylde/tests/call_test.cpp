// Consuming a producer and leaving a call, on a call over raw queues: what reaches the
// server, the media session and playback, the errors, and what a leave still does when
// the connection is gone.

#include "sylde/testing/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "sylde/call/call.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/testing/call_fixture.hpp"

using namespace sylde;
namespace st = sylde::testing;
using st::describe_all;
using st::id;

namespace {

// Runs the task to its end.
template <typename T>
T run(tavro::Task<T> task) {
    // An empty result means the task did not finish. The helper returns a value, so it can't use
    // ASSERT; it records the failure and hands back an error instead, which requires T to be
    // constructible from std::unexpect and a VoiceError.
    auto result = st::run(std::move(task));
    EXPECT_TRUE(result.has_value()) << "the task did not end";
    return result ? std::move(*result) : T(std::unexpect, VoiceError::internal("no end"));
}

// The producer here is id(9) while the tests ask for id(1), so a result shows whether its id came
// from the reply or from the request.
SignalJson consumer_created(const char* kind, std::uint32_t ssrc) {
    return SignalJson{{"consumer_id", id(2).to_string()},
                      {"producer_id", id(9).to_string()},
                      {"kind", kind},
                      {"ssrc", ssrc},
                      {"mid", "m7"},
                      {"payload_type", 102}};
}

}  // namespace

// The whole server side is queued before consume() runs, so the task finds its reply without a
// live peer. Both picture kinds must open a kind 1 stream and leave playback alone; both sound
// kinds must open a kind 0 stream and also add the SSRC to playback.
TEST(CallConsume, WiresTheStreamByKindAndKeepsWhatArrivedBeforeTheReply) {
    struct Case {
        const char* kind;
        std::string stream;
        std::vector<std::string> playback;
    } cases[] = {
        {"video", "receive kind 1 ssrc 77 mid m7", {}},
        {"screen", "receive kind 1 ssrc 77 mid m7", {}},
        {"audio", "receive kind 0 ssrc 77 mid m7", {"add 77"}},
        {"screen_audio", "receive kind 0 ssrc 77 mid m7", {"add 77"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        st::CallFixture f;
        ASSERT_TRUE(f.server_sends("NEW_PRODUCER", SignalJson{{"producer_id", id(5).to_string()}}));
        // An acknowledgement ahead of the reply neither ends the wait nor is kept: only
        // NEW_PRODUCER is found in pending afterwards.
        ASSERT_TRUE(f.server_sends("HEARTBEAT_ACK"));
        ASSERT_TRUE(f.server_sends("CONSUMER_CREATED", consumer_created(c.kind, 77)));
        std::vector<SignalingMessage> pending;
        auto consumer = run(Call::consume(*f.call, pending, id(1)));
        ASSERT_TRUE(consumer.has_value()) << consumer.error().to_string();
        EXPECT_EQ(consumer->ssrc, 77u);
        EXPECT_EQ(consumer->producer_id, id(9));  // not compared with the one asked for
        const auto sent = f.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].op, "CONSUME");
        ASSERT_TRUE(sent[0].d.has_value());
        // fmt reads doubled braces as literal ones, so the expected text is a JSON object with the
        // single key producer_id.
        EXPECT_EQ(sent[0].d->dump(), fmt::format(R"({{"producer_id":"{}"}})", id(1).to_string()));
        EXPECT_EQ(describe_all(f.take_session_inputs()), std::vector<std::string>{c.stream});
        EXPECT_EQ(describe_all(f.take_playback()), c.playback);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].op, "NEW_PRODUCER");
    }
}

TEST(CallConsume, WhatArrivesBeforeTheReplyIsKeptUpToTheLimit) {
    st::CallFixture f;
    // A hundred more than the limit, so that the cut-off shows at the end of the kept list.
    const std::size_t flood = kSetAsideLimit + 100;
    for (std::size_t i = 0; i < flood; ++i)
        ASSERT_TRUE(f.server_sends(
            "NEW_PRODUCER", SignalJson{{"producer_id", id(static_cast<int>(10 + i)).to_string()}}));
    // Queued behind the flood: consume() has to go on reading after pending is full, or it would
    // never reach this reply.
    ASSERT_TRUE(f.server_sends("CONSUMER_CREATED", consumer_created("screen", 77)));
    std::vector<SignalingMessage> pending;
    auto consumer = run(Call::consume(*f.call, pending, id(1)));
    ASSERT_TRUE(consumer.has_value()) << consumer.error().to_string();
    EXPECT_EQ(consumer->ssrc, 77u) << "the reply after the flood still ends the wait";
    ASSERT_EQ(pending.size(), kSetAsideLimit);
    const auto producer_of = [](const SignalingMessage& m) {
        return m.d ? m.d->value("producer_id", std::string()) : std::string();
    };
    // Message i carries id(10 + i). The kept ones are i = 0 to kSetAsideLimit - 1, so the list
    // starts at id(10), and the last 100 messages are the ones dropped.
    EXPECT_EQ(producer_of(pending.front()), id(10).to_string());
    EXPECT_EQ(producer_of(pending.back()),
              id(static_cast<int>(10 + kSetAsideLimit - 1)).to_string())
        << "the first ones, in order";
}

// Each case puts the queues into a broken state first and then runs the same consume(). The full
// error text is compared, so the prefix that tells a server refusal from a protocol, internal or
// closed-connection error is checked too.
TEST(CallConsume, Failures) {
    struct Case {
        const char* name;
        // A plain function pointer: the set-up lambdas can't capture anything and work only on the
        // fixture they are given.
        void (*set_up)(st::CallFixture&);
        std::string error;
    } cases[] = {
        {"server error",
         [](st::CallFixture& f) {
             f.server_sends("ERROR", SignalJson{{"code", 404}, {"message", "no such producer"}});
         },
         "server rejected (404): no such producer"},
        {"no payload", [](st::CallFixture& f) { f.server_sends("CONSUMER_CREATED"); },
         "signaling protocol error: bad CONSUMER_CREATED"},
        {"bad payload",
         [](st::CallFixture& f) {
             // The id is a number where a valid reply has a string, and the other fields are
             // absent. This must end as the same protocol error as a reply with no payload at all.
             f.server_sends("CONSUMER_CREATED", SignalJson{{"consumer_id", 5}});
         },
         "signaling protocol error: bad CONSUMER_CREATED"},
        {"media session gone",
         [](st::CallFixture& f) {
             // The reply itself is valid, so the failure can only come from handing the stream to
             // the media session, whose receiver is gone.
             f.server_sends("CONSUMER_CREATED", consumer_created("audio", 1));
             f.session.reset();
         },
         "internal: media session task gone"},
        {"writer ended", [](st::CallFixture& f) { f.close_writer(); },
         "signaling closed: send on closed signaling"},
        {"connection closed", [](st::CallFixture& f) { f.close_inbound(); },
         "signaling closed: closed during join"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st::CallFixture f;
        c.set_up(f);
        std::vector<SignalingMessage> pending;
        auto consumer = run(Call::consume(*f.call, pending, id(1)));
        ASSERT_FALSE(consumer.has_value());
        EXPECT_EQ(consumer.error().to_string(), c.error);
        // This matters most for the audio case above: a stream the session never accepted must not
        // have been added to playback.
        EXPECT_TRUE(f.take_playback().empty());
    }
}

// Runs the same leave twice, with the connection's writer alive and with it ended. Everything
// local has to happen in both rounds; only the LEAVE_ROOM message depends on the writer.
TEST(CallLeave, StopsCaptureReportsSilenceClosesTheSessionLeavesAndReleases) {
    // Both channels outlive the loop, so each round has to read its own level report. One left
    // over would be taken for the next round's.
    auto [event_tx, event_rx] = event_channel();
    auto [handle, commands] = controller_channel();
    for (bool writer_alive : {true, false}) {
        SCOPED_TRACE(writer_alive ? "connected" : "writer ended");
        st::CallFixture f;
        f.call->room_id = id(3);
        f.call->capture_sink = make_capture_sink(event_tx, handle);
        // The test keeps its own shares of the flag and the wake, because the handle holding the
        // others goes away with the call.
        auto running = std::make_shared<std::atomic<bool>>(true);
        auto wake = std::make_shared<tavro::Wake>();
        f.call->capture.handle = CaptureHandle{running, std::make_shared<std::atomic<bool>>(true),
                                               std::make_shared<RtpCounters>(1), wake};
        if (!writer_alive) f.close_writer();
        // Moving from an optional doesn't empty it, so f.call still has a value. The closed-queue
        // checks below count on the queue ends having gone to the holder.
        std::optional<Call> holder = std::move(f.call);

        // Called directly rather than run as a task: all effects are expected to be in place when
        // it returns.
        Call::leave(holder);
        EXPECT_FALSE(holder.has_value());
        EXPECT_FALSE(running->load());
        EXPECT_EQ(wake->notified(), 1u) << "the capture thread was not woken to stop";
        auto level = event_rx.try_recv();
        ASSERT_TRUE(level.has_value());
        auto* report = std::get_if<SelfLevelEvent>(&*level);
        ASSERT_NE(report, nullptr);
        // One below the -127 that frame_level gives for silence, so this report can't be mistaken
        // for a measured frame.
        EXPECT_EQ(report->dbov, -128);
        EXPECT_FALSE(report->speaking);
        EXPECT_EQ(describe_all(f.take_session_inputs()), std::vector<std::string>{"close"});
        // Released: the session's queue and the server's feed have no call behind them.
        EXPECT_TRUE(f.session->is_closed());
        // The send fails because the call held the receiving end of the server's feed.
        EXPECT_FALSE(f.server_sends("HEARTBEAT_ACK"));
        EXPECT_EQ(describe_all(f.take_playback()), std::vector<std::string>{"stop"});
        // With the writer ended there is no message to look for, but the steps checked above must
        // have happened all the same.
        if (writer_alive) {
            const auto sent = f.take_sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].op, "LEAVE_ROOM");
            EXPECT_EQ(sent[0].d->dump(), fmt::format(R"({{"room_id":"{}"}})", id(3).to_string()));
            EXPECT_TRUE(f.outgoing->is_closed());
        }

        // An empty holder: nothing at all.
        Call::leave(holder);
        // A repeated leave must not report silence a second time.
        EXPECT_FALSE(event_rx.try_recv().has_value());
    }
}
