// The controller's loop on a call over raw queues: pending messages first and commands in
// arrival order, the ends of the call's queues, statistics and received media, the frames
// of watched streams, and the end of a call on error.

#include "sylde/testing/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/time_scale.hpp"
#include "rilk/packet/packetizer.hpp"
#include "sylde/testing/call_fixture.hpp"
#include "voice_controller.hpp"

using namespace sylde;
namespace st = sylde::testing;
using namespace std::chrono_literals;
using st::describe_all;
using st::id;

namespace {

// Turns an event into one comparable line, with "-" for an absent value. A mix line leaves out the
// mute flag, so tests here cannot see it.
std::string describe(const VoiceEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ConnectionStateEvent>)
                return fmt::format("state {} room {} code {}", connection_state_name(e.state),
                                   e.room_id ? e.room_id->to_string() : "-",
                                   e.error_code.value_or("-"));
            if constexpr (std::is_same_v<T, ErrorEvent>)
                return fmt::format("error {} {}", e.code, e.message);
            if constexpr (std::is_same_v<T, PersonMixEvent>)
                return fmt::format("mix {} {}", e.user_id.to_string(), e.volume);
            if constexpr (std::is_same_v<T, SelfScreenShareEvent>)
                return fmt::format("share {}", e.active);
            if constexpr (std::is_same_v<T, SelfLevelEvent>)
                return fmt::format("level {} {}", e.dbov, e.speaking);
            if constexpr (std::is_same_v<T, CallStatsEvent>) {
                // Keeps an unmeasured value, "-", distinct from a measured zero, "0".
                auto f = [](const std::optional<float>& v) {
                    return v ? fmt::format("{}", *v) : std::string("-");
                };
                return fmt::format("stats rtt {} in {} out {} frames {} concealed {} rebuilt {}",
                                   f(e.rtt_ms), f(e.ingress_loss), f(e.egress_loss), e.frames,
                                   e.concealed, e.reconstructed);
            }
            // Reached by event types without a branch above. They still show up in a comparison,
            // so an unexpected event fails the test instead of vanishing.
            return "other";
        },
        event);
}

// A controller whose event queue and command queue the test holds, with a call over raw
// queues stored in it.
struct Rig {
    // There are two command channels. serve() reads the one whose handle the test holds, while the
    // controller's own handle belongs to another, so nothing the controller sends to itself comes
    // back to this loop.
    Rig() {
        auto [event_tx, event_rx] = event_channel();
        auto [handle, receiver] = controller_channel();
        events.emplace(std::move(event_rx));
        commands.emplace(std::move(receiver));
        // The controller's own handle feeds a queue of its own, so that dropping the test's
        // handle ends the loop.
        controller.emplace("test-agent", std::move(event_tx),
                           ControllerHandle(tavro::channel<ControllerCommand>().first));
        own.emplace(std::move(handle));
        fixture.call->room_id = id(1);
        controller->call = std::move(fixture.call);
    }

    // Serves in the background; the test's handle is the command queue's only sender.
    void start() { running = st::start(controller->serve(*commands)); }
    // Ends the command queue (the commands in it are still handled) and waits for the end.
    void finish() {
        // After this, own is empty and can no longer be used to send; whatever a test wants
        // handled must be queued before finish().
        own.reset();
        // A failed ASSERT returns from this function alone, so the calling test goes on after a
        // timeout.
        ASSERT_EQ(running.wait_for(15s), std::future_status::ready) << "the loop did not end";
    }
    // For tests that queue their input beforehand. The sender is dropped right after the start,
    // and calling code sees the controller again once the loop has ended.
    void serve() {
        start();
        finish();
    }
    // The next event, waiting for it.
    std::string next_event() {
        // "none" stands for a timeout as well as an ended queue. Loops that wait for a certain
        // event must also stop on it.
        auto e = events->recv_for(15s);
        return e ? describe(*e) : "none";
    }

    // Does not wait, so while the loop runs it may return too little. Call it after finish() for a
    // complete list.
    std::vector<std::string> take_events() {
        std::vector<std::string> out;
        while (auto e = events->try_recv()) out.push_back(describe(*e));
        return out;
    }

    // Keeps the far ends of the call's queues after the call itself has been moved into the
    // controller, so tests can feed the call and read what it sent.
    st::CallFixture fixture;
    std::optional<tavro::Receiver<VoiceEvent>> events;
    std::optional<CommandReceiver> commands;
    std::optional<ControllerHandle> own;
    std::optional<VoiceController> controller;
    std::future<void> running;
};

// The controller's warnings logged since the last call.
std::vector<std::string> controller_warnings() {
    // take() empties the log, including the lines this filter skips. Tests also call it with the
    // result ignored, to discard warnings left by an earlier case.
    std::vector<std::string> out;
    for (const auto& line : tavro::testing::CapturingLogger::installed().take())
        if (line.level == tavro::log::Level::Warn && line.target == "sylde::controller")
            out.push_back(line.message);
    return out;
}

// Announces audio producers id(10'000) ... id(10'000 + count - 1), each from user id(2).
void announce_producers(st::CallFixture& fixture, std::size_t count) {
    // The payload is an array read by position: producer id, user id, kind. The ids start high to
    // stay clear of the small ones used elsewhere.
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(fixture.server_sends(
            "NEW_PRODUCER", SignalJson::array({id(static_cast<int>(10'000 + i)).to_string(),
                                               id(2).to_string(), "audio"})));
    }
}

// The controller reports such a message as voice.error.server_rejected with the text, so the text
// marks which message was handled and when.
SignalingMessage error_message(const std::string& text) {
    return SignalingMessage::new_("ERROR", SignalJson{{"code", 500}, {"message", text}});
}

// Its mix event appears with or without a call, which makes it a handy probe for whether the loop
// still handles commands.
ControllerCommand volume(int user, float v) {
    return ControllerCommand{ControllerCommand::SetPersonVolume{id(user), v}};
}

// The parameters are in a different order from the fields of Media: the SSRC comes first here and
// third there.
SessionEvent media(std::uint32_t ssrc, std::uint64_t seq, std::vector<std::uint8_t> payload,
                   std::uint32_t rtp_time = 0, bool marker = false) {
    return SessionEvent{SessionEvent::Media{std::move(payload), seq, ssrc, rtp_time, marker}};
}

}  // namespace

// The order is fixed within a source but not between sources. Pending messages are the exception:
// they must come before everything else.
TEST(ControllerLoop, PendingMessagesFirstThenEverySourceInItsOwnOrder) {
    Rig rig;
    rig.controller->pending.push_back(error_message("pending 1"));
    rig.controller->pending.push_back(error_message("pending 2"));
    // A burst of commands and messages queued while the pending ones wait.
    for (int i = 0; i < 4; ++i) {
        // Commands and server messages are queued alternately, so both sources are ready when the
        // loop gets past the pending ones.
        ASSERT_TRUE(rig.own->send(volume(10 + i, 0.5f)));
        ASSERT_TRUE(rig.fixture.server_sends(
            "ERROR", SignalJson{{"code", 500}, {"message", fmt::format("inbound {}", i)}}));
    }
    rig.serve();

    const auto events = rig.take_events();
    // Two pending errors and four mix events are certain. The loop may end before it has read the
    // inbound messages, so up to four more may follow.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0], "error voice.error.server_rejected pending 1");
    EXPECT_EQ(events[1], "error voice.error.server_rejected pending 2");
    // Split by source, since how the two interleave is not promised.
    std::vector<std::string> mixes, inbound;
    for (std::size_t i = 2; i < events.size(); ++i)
        (events[i].starts_with("mix") ? mixes : inbound).push_back(events[i]);
    EXPECT_EQ(mixes,
              (std::vector<std::string>{
                  "mix " + id(10).to_string() + " 0.5", "mix " + id(11).to_string() + " 0.5",
                  "mix " + id(12).to_string() + " 0.5", "mix " + id(13).to_string() + " 0.5"}));
    // The queue ended with the call still there; the inbound messages may wait in it.
    for (std::size_t i = 0; i < inbound.size(); ++i)
        EXPECT_EQ(inbound[i], fmt::format("error voice.error.server_rejected inbound {}", i));
    EXPECT_TRUE(rig.controller->call.has_value());
    // The end of the command queue ends the loop but does not leave the call: no LEAVE_ROOM goes
    // out.
    EXPECT_TRUE(rig.fixture.sent_ops().empty());
}

// Each way of losing the call has its own code, and the failed state is the first event seen, so
// no error event comes before it.
TEST(ControllerLoop, TheEndOfACallQueueEndsTheCallWithItsErrorAndNoErrorEvent) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*end)(st::CallFixture&);
        std::string code;
    } cases[] = {
        {"inbound signaling closed", [](st::CallFixture& f) { f.close_inbound(); },
         "voice.error.signaling_closed"},
        {"session events closed", [](st::CallFixture& f) { f.close_session_events(); },
         "voice.error.internal"},
        {"session failed",
         [](st::CallFixture& f) {
             ASSERT_TRUE(
                 f.session_reports(SessionEvent{SessionEvent::Failed{VoiceError::udp_blocked()}}));
         },
         "voice.error.udp_blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        c.end(rig.fixture);
        EXPECT_EQ(rig.next_event(), "state failed room - code " + c.code);
        // The loop goes on without the call.
        ASSERT_TRUE(rig.own->send(volume(5, 1.5f)));
        rig.finish();
        EXPECT_FALSE(rig.controller->call.has_value());
        EXPECT_EQ(rig.take_events(), std::vector<std::string>{"mix " + id(5).to_string() + " 1.5"});
        // The call was left: the session closed, LEAVE_ROOM queued, the playback stopped.
        EXPECT_EQ(describe_all(rig.fixture.take_session_inputs()),
                  std::vector<std::string>{"close"});
        // The call is left in the usual way even when its signaling queue was what ended: the
        // message is still queued for the server.
        EXPECT_EQ(rig.fixture.sent_ops(), std::vector<std::string>{"LEAVE_ROOM"});
        EXPECT_EQ(describe_all(rig.fixture.take_playback()), std::vector<std::string>{"stop"});
    }
}

TEST(ControllerLoop, WithoutACallStalePendingMessagesAreDropped) {
    Rig rig;
    // Leaving empties controller->call without an event, so the loop starts with a pending message
    // and no call to handle it for.
    Call::leave(rig.controller->call);
    rig.controller->pending.push_back(error_message("stale"));
    ASSERT_TRUE(rig.own->send(volume(5, 1.5f)));
    rig.serve();
    EXPECT_EQ(rig.take_events(), std::vector<std::string>{"mix " + id(5).to_string() + " 1.5"});
    EXPECT_TRUE(rig.controller->pending.empty());
}

// The first drop is written at once and opens an interval of 10 seconds; later drops are counted
// until report_due at the due time, a drop after it, or a flush writes them. The counts over all
// warnings must add up to the drops.
TEST(ControllerDropWarning, EveryDropIsCountedInSomeWarning) {
    using Clock = std::chrono::steady_clock;
    // Times are passed in as offsets from this point, so intervals of many seconds are tested
    // without waiting.
    const auto t0 = Clock::now();
    enum class Step { Drop, ReportDue, Flush };
    // In the row about the next interval, the drop held at 1 ms is written at 12,000 ms, and the
    // due time moves to 22,000 ms, not 20,000. The drop at 13,000 ms is therefore still held at
    // 21,999 ms and written one millisecond later.
    struct Case {
        const char* name;
        std::vector<std::pair<Step, std::chrono::milliseconds>> steps;  // time after t0
        std::vector<std::string> warnings;
        // A due time exists just while counted drops are waiting to be written. Once they are out
        // there is nothing to wake up for, and it is empty.
        std::optional<std::chrono::milliseconds> due;  // after t0, at the end
    } cases[] = {
        {"one drop", {{Step::Drop, 0ms}}, {"voice controller: 1 things dropped"}, std::nullopt},
        {"a burst within the interval waits for its due time",
         {{Step::Drop, 0ms}, {Step::Drop, 1ms}, {Step::Drop, 2ms}, {Step::ReportDue, 9'999ms}},
         {"voice controller: 1 things dropped"},
         10'000ms},
        {"a burst is written when due",
         {{Step::Drop, 0ms}, {Step::Drop, 1ms}, {Step::Drop, 2ms}, {Step::ReportDue, 10'000ms}},
         {"voice controller: 1 things dropped", "voice controller: 2 things dropped"},
         std::nullopt},
        {"the next interval runs from the written warning",
         {{Step::Drop, 0ms},
          {Step::Drop, 1ms},
          {Step::ReportDue, 12'000ms},
          {Step::Drop, 13'000ms},
          {Step::ReportDue, 21'999ms},
          {Step::ReportDue, 22'000ms}},
         {"voice controller: 1 things dropped", "voice controller: 1 things dropped",
          "voice controller: 1 things dropped"},
         std::nullopt},
        {"a drop after the interval writes the whole count",
         {{Step::Drop, 0ms}, {Step::Drop, 1ms}, {Step::Drop, 2ms}, {Step::Drop, 10'000ms}},
         {"voice controller: 1 things dropped", "voice controller: 3 things dropped"},
         std::nullopt},
        {"flush writes the rest and starts afresh",
         {{Step::Drop, 0ms},
          {Step::Drop, 1ms},
          {Step::Drop, 2ms},
          {Step::Flush, 3ms},
          {Step::Drop, 4ms}},
         {"voice controller: 1 things dropped", "voice controller: 2 things dropped",
          "voice controller: 1 things dropped"},
         std::nullopt},
        {"nothing to flush", {{Step::Flush, 0ms}, {Step::ReportDue, 20'000ms}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Throws away warnings from the previous row, which would otherwise count here.
        controller_warnings();
        DropWarning warning("things");
        for (const auto& [step, at] : c.steps) {
            switch (step) {
                case Step::Drop:
                    warning.dropped(t0 + at);
                    break;
                case Step::ReportDue:
                    warning.report_due(t0 + at);
                    break;
                case Step::Flush:
                    // Takes no time: it writes what is waiting and forgets the interval. That is
                    // why the drop at 4 ms in the flush row is written at once.
                    warning.flush();
                    break;
            }
        }
        EXPECT_EQ(controller_warnings(), c.warnings);
        if (c.due)
            EXPECT_EQ(warning.due(), t0 + *c.due);
        else
            EXPECT_EQ(warning.due(), std::nullopt);
    }
}

namespace {

// The producers counted in warnings about dropped producers; -1 for any other warning.
long long producers_dropped(const std::vector<std::string>& warnings) {
    // Adds up the counts, so two warnings of 1 and 9 give 10, and no warnings give 0. How the
    // drops were split over warnings does not matter to the callers.
    long long total = 0;
    for (const auto& line : warnings) {
        unsigned long long n = 0;
        char tail[64] = {};
        // Both conversions must succeed and the rest of the line must match, or the result is -1.
        // The width of 63 leaves room for the terminating zero in the buffer of 64.
        if (std::sscanf(line.c_str(), "voice controller: %llu producers past the call's %63[^\n]",
                        &n, tail) != 2 ||
            std::string(tail) != "limit dropped")
            return -1;
        total += static_cast<long long>(n);
    }
    return total;
}

}  // namespace

TEST(ControllerDropWarning, TheLoopWritesABurstsCountWhenDueAndWhenTheCallEnds) {
    // The announcements exceed the call's limit by this number, so exactly ten producers are
    // dropped in each block below.
    constexpr long long kOver = 10;
    const auto burst = kCallProducerLimit + static_cast<std::size_t>(kOver);
    {
        SCOPED_TRACE("due while the call goes on");
        Rig rig;
        controller_warnings();
        // The interval is cut to 50 ms so that the due time passes while the call is still up. The
        // other two blocks keep the default, where the held count must come out at the end of the
        // call or the loop.
        rig.controller->dropped_producers =
            DropWarning("producers past the call's limit", std::chrono::milliseconds(50));
        // Queued before the loop starts, so the burst is waiting in full and is read in one go.
        announce_producers(rig.fixture, burst);
        rig.start();
        // Each read empties the log, so the lines are gathered here and the total is taken over
        // all of them.
        std::vector<std::string> seen;
        const auto limit = std::chrono::steady_clock::now() + tavro::testing::scaled(15s);
        // Stops at the full count or at the scaled time limit. The wait for an event inside serves
        // as a short pause between looks at the log.
        while (producers_dropped(seen) < kOver && std::chrono::steady_clock::now() < limit) {
            for (auto& line : controller_warnings()) seen.push_back(std::move(line));
            (void)rig.events->recv_for(10ms);
        }
        // The first drop warns at once; a slow machine may split the rest over more intervals.
        EXPECT_EQ(producers_dropped(seen), kOver);
        // Guards the access to the first element after a run that timed out with no warning.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0], "voice controller: 1 producers past the call's limit dropped");
        rig.finish();
        EXPECT_TRUE(rig.controller->call.has_value());
    }
    {
        SCOPED_TRACE("the call ends within the interval");
        Rig rig;
        controller_warnings();
        announce_producers(rig.fixture, burst);
        // Queued behind the burst, so the drops have been counted by the time the room closes and
        // the call ends.
        ASSERT_TRUE(rig.fixture.server_sends("ROOM_CLOSED"));
        rig.start();
        std::string event;
        // Passes over the events of the accepted producers until the idle state. "none" ends the
        // wait if that state does not come.
        while ((event = rig.next_event()) != "none" && !event.starts_with("state idle")) {
        }
        rig.finish();
        EXPECT_FALSE(rig.controller->call.has_value());
        const auto warnings = controller_warnings();
        EXPECT_EQ(producers_dropped(warnings), kOver) << ::testing::PrintToString(warnings);
    }
    {
        SCOPED_TRACE("the loop ends during the call");
        Rig rig;
        controller_warnings();
        announce_producers(rig.fixture, burst);
        // Serves as an end mark: the loop reaches it after the whole burst, and unlike ROOM_CLOSED
        // it leaves the call up.
        ASSERT_TRUE(rig.fixture.server_sends(
            "ERROR", SignalJson{{"code", 500}, {"message", "after the burst"}}));
        rig.start();
        // The server's messages are served in order: the burst is done once this is seen.
        std::string event;
        while ((event = rig.next_event()) != "none" && !event.ends_with("after the burst")) {
        }
        // Ending the loop must write the held count, since nothing will wake up later to do it.
        rig.finish();
        EXPECT_TRUE(rig.controller->call.has_value());
        const auto warnings = controller_warnings();
        EXPECT_EQ(producers_dropped(warnings), kOver) << ::testing::PrintToString(warnings);
    }
}

TEST(ControllerSessionEvents, StatisticsBecomeCallStatsWithTheRoundTripInMilliseconds) {
    Rig rig;
    // These are the counters the call's playback reports from. The test writes them once, so the
    // same three numbers must appear in each of the stats events.
    auto stats = rig.controller->call->playback.stats();
    stats->frames = 500;
    stats->concealed = 7;
    stats->reconstructed = 3;
    // The round trip arrives in nanoseconds and leaves in milliseconds: 250,000,000 ns becomes 250
    // and 1,500,000,000 ns becomes 1500. Values that are absent stay absent and are not turned
    // into 0.
    rig.controller->handle_session_event(
        SessionEvent{SessionEvent::Stats{0.25f, std::nullopt, 250'000'000ns}});
    rig.controller->handle_session_event(
        SessionEvent{SessionEvent::Stats{std::nullopt, 0.5f, std::nullopt}});
    rig.controller->handle_session_event(
        SessionEvent{SessionEvent::Stats{0.0f, 0.0f, 1'500'000'000ns}});
    // Neither of these two gives an event, as the exact list below shows.
    rig.controller->handle_session_event(SessionEvent{SessionEvent::Connected{}});
    rig.controller->handle_session_event(SessionEvent{SessionEvent::Closed{}});
    EXPECT_EQ(
        rig.take_events(),
        (std::vector<std::string>{"stats rtt 250 in 0.25 out - frames 500 concealed 7 rebuilt 3",
                                  "stats rtt - in - out 0.5 frames 500 concealed 7 rebuilt 3",
                                  "stats rtt 1500 in 0 out 0 frames 500 concealed 7 rebuilt 3"}));
    Call::leave(rig.controller->call);
    (void)rig.take_events();
    // With the call gone there is no playback to take counters from, and the statistics are
    // dropped.
    rig.controller->handle_session_event(SessionEvent{SessionEvent::Stats{0.25f, 0.5f, 1ms}});
    EXPECT_TRUE(rig.take_events().empty());
}

TEST(ControllerSessionEvents, AudioGoesToPlaybackAndWatchedStreamsToTheirSink) {
    Rig rig;
    auto& controller = *rig.controller;
    // Media arrives by SSRC while watchers are keyed by producer. The consumer payload in this
    // entry is the link: SSRC 4242 leads to producer id(30).
    controller.call->producers[id(30)] =
        ProducerEntry{ConsumerCreatedPayload{id(31), id(30), MediaKind::Screen, 4242, "v1", 102},
                      id(7), MediaKind::Screen, false};
    // Indexing creates the reassembly state. A stream that has such an entry is treated as video;
    // SSRC 11 below has none and goes to playback.
    controller.reassembly[4242];
    controller.reassembly[5151];  // a consumed stream nobody watches

    // Received audio moves into the playback queue.
    controller.handle_session_event(media(11, 3, {1, 2, 3}));
    EXPECT_EQ(describe_all(rig.fixture.take_playback()),
              std::vector<std::string>{"packet ssrc 11 seq 3 bytes 3"});

    std::vector<std::vector<std::uint8_t>> seen;
    bool keep = true;
    // The sink's answer decides whether it stays registered. The bytes are copied because the span
    // is just a view of them.
    controller.watchers[id(30)] = [&](std::span<const std::uint8_t> bytes) {
        seen.emplace_back(bytes.begin(), bytes.end());
        return keep;
    };
    rilk::H264Packetizer packetizer;
    std::map<std::uint32_t, std::uint64_t> next_seq;
    // Splits an access unit into packets as a sender would: numbers run on per SSRC from 1, the
    // packets share one timestamp, and the last one alone carries the marker that ends the frame.
    auto send_frame = [&](std::uint32_t ssrc, std::vector<std::uint8_t> au, std::uint32_t ts) {
        auto payloads = packetizer.packetize(rilk::kFrameMtu, au);
        for (std::size_t i = 0; i < payloads.size(); ++i)
            controller.handle_session_event(media(ssrc, ++next_seq[ssrc], std::move(payloads[i]),
                                                  ts, i + 1 == payloads.size()));
    };
    // A key frame opening with its parameter sets: a stream is heard from the start of an
    // access unit.
    const std::vector<std::uint8_t> idr = {0,    0,    0, 1, 0x67, 0x42, 0,    0, 0, 1,
                                           0x68, 0xce, 0, 0, 0,    1,    0x65, 1, 2, 3};
    // The timestamp has four different bytes, so the check below also fixes their order.
    send_frame(4242, idr, 0x0a0b0c0d);
    ASSERT_EQ(seen.size(), 1u);
    // A sink gets a five-byte header and then the access unit: 1 for a key frame, followed by the
    // RTP timestamp with its most significant byte first.
    std::vector<std::uint8_t> key = {1, 0x0a, 0x0b, 0x0c, 0x0d};
    key.insert(key.end(), idr.begin(), idr.end());
    EXPECT_EQ(seen[0], key);
    // A stream without a watcher: its frames are dropped, nothing reaches playback.
    send_frame(5151, idr, 9);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(rig.fixture.take_playback().empty());

    // The sink answers false: it gets that frame, then it is forgotten.
    keep = false;
    send_frame(4242, {0, 0, 0, 1, 0x41, 9}, 2);
    ASSERT_EQ(seen.size(), 2u);
    // The first header byte is 0 for a frame that is not a key frame.
    EXPECT_EQ(seen[1][0], 0);
    EXPECT_FALSE(controller.watchers.contains(id(30)));
    // Sent after the sink was forgotten: the frame is dropped and does not fall through to
    // playback.
    send_frame(4242, {0, 0, 0, 1, 0x41, 8}, 3);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(rig.fixture.take_playback().empty());
}

// The order matters on both sides: the server hears SCREEN_SHARE_STOP while the user is still in
// the room, and the share's end is reported before the failed state.
TEST(ControllerEndCall, StopsTheOwnShareBeforeLeavingThenReportsFailed) {
    Rig rig;
    // Starts false; the controller raises it to tell the share to stop. The test keeps its own
    // pointer because the controller lets go of its copy.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    rig.controller->share = flag;
    rig.controller->end_call(VoiceError::disconnected("bye"));
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(rig.controller->share.has_value());
    EXPECT_FALSE(rig.controller->call.has_value());
    EXPECT_EQ(rig.fixture.sent_ops(),
              (std::vector<std::string>{"SCREEN_SHARE_STOP", "LEAVE_ROOM"}));
    EXPECT_EQ(rig.take_events(),
              (std::vector<std::string>{"share false",
                                        "state failed room - code voice.error.disconnected"}));
    // Nothing more once the call is gone.
    rig.controller->end_call(VoiceError::udp_blocked());
    EXPECT_EQ(rig.take_events(),
              std::vector<std::string>{"state failed room - code voice.error.udp_blocked"});
    EXPECT_TRUE(rig.fixture.sent_ops().empty());
}
