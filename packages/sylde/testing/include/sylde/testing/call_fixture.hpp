#pragma once
// A Call assembled from raw queues, with the far end of each queue in the test's hands:
// what the call sends to the server and to the media session, and the feeds of the
// server's messages and of the media session's events.
//
//   sylde::testing::CallFixture f;             // playback messages readable in f.playback
//   f.server_sends("NEW_PRODUCER", {...});     // reaches f.call->signaling.inbound()
//   Call::leave(f.call);
//   EXPECT_EQ(f.sent_ops(), (std::vector<std::string>{"LEAVE_ROOM"}));

#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "sylde/call/call.hpp"

namespace sylde::testing {

// A playback handle whose queue the test reads instead of a playback thread.
struct TestPlayback {
    TestPlayback();
    std::optional<PlaybackHandle> handle;
    std::optional<tavro::Receiver<PlaybackInput>> rx;
};

struct CallFixture {
    // With a test playback (its messages in `playback`).
    CallFixture();
    // With the given playback handle (a real playback, for example); `playback` is empty.
    explicit CallFixture(PlaybackHandle handle);

    // Queues a server message on the call's inbound queue (false once the call is gone).
    bool server_sends(std::string op, std::optional<SignalJson> d = std::nullopt);
    // Queues a media session event (false once the call is gone).
    bool session_reports(SessionEvent event);
    // Ends the signaling reader's side: the call's inbound queue closes once drained.
    void close_inbound() { inbound.reset(); }
    // Ends the media session's side: the call's event queue closes once drained.
    void close_session_events() { events.reset(); }
    // Ends the writer: sends on the call's connection fail from now on.
    void close_writer() { outgoing.reset(); }

    // What the call has sent so far, taken from the queues.
    std::vector<SignalingMessage> take_sent();
    std::vector<std::string> sent_ops();
    std::vector<SessionInput> take_session_inputs();
    std::vector<PlaybackInput> take_playback();

    std::optional<Call> call;
    std::optional<tavro::Receiver<SignalingMessage>> outgoing;  // the writer's end
    std::optional<tavro::Sender<SignalingMessage>> inbound;     // the reader's end
    std::optional<tavro::Receiver<SessionInput>> session;       // the media session's input
    std::optional<tavro::Sender<SessionEvent>> events;          // the media session's events
    std::optional<tavro::Receiver<PlaybackInput>> playback;     // with a test playback only

  private:
    explicit CallFixture(TestPlayback test);
};

}  // namespace sylde::testing
