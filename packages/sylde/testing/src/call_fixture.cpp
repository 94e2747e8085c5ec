// g++ 12 reports moves of variants into the queues' refusals as maybe-uninitialized (a
// known false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "sylde/testing/call_fixture.hpp"

#include <utility>

#include "sylde/audio/buffering.hpp"

namespace sylde::testing {

// Opens one playback channel and keeps both ends: the handle goes to a call, and rx stays with the
// test, which later reads there what the call told playback.
TestPlayback::TestPlayback() {
    auto [tx, r] = tavro::channel<PlaybackInput>();
    rx.emplace(std::move(r));
    handle.emplace(std::move(tx), make_render_reference(), std::make_shared<PlaybackStats>());
}

CallFixture::CallFixture() : CallFixture(TestPlayback()) {}

// The handle moves out through the delegated constructor first and rx follows in the body. They
// are separate members, so taking one leaves the other intact.
CallFixture::CallFixture(TestPlayback test) : CallFixture(std::move(*test.handle)) {
    playback = std::move(test.rx);
}

// Each channel is split between the two sides: the call gets one end and the fixture keeps the
// opposite one. Built directly from a handle, the fixture has no playback receiver, and
// take_playback() then returns an empty list.
CallFixture::CallFixture(PlaybackHandle handle) {
    auto [out_tx, out_rx] = tavro::channel<SignalingMessage>();
    auto [in_tx, in_rx] = tavro::channel<SignalingMessage>();
    auto [session_tx, session_rx] = session_input_channel();
    auto [events_tx, events_rx] = tavro::channel<SessionEvent>();
    outgoing.emplace(std::move(out_rx));
    inbound.emplace(std::move(in_tx));
    session.emplace(std::move(session_rx));
    events.emplace(std::move(events_tx));
    Signaling signaling({}, SignalingSender(std::move(out_tx)), tavro::Uuid::new_v4(),
                        SignalingReceiver(std::move(in_rx)));
    call.emplace(std::move(handle), std::move(events_rx), std::move(session_tx),
                 std::move(signaling));
}

bool CallFixture::server_sends(std::string op, std::optional<SignalJson> d) {
    // A sender that was reset gives the same false as a send into a closed queue.
    if (!inbound) return false;
    return inbound->send(SignalingMessage{std::move(op), std::move(d)}).has_value();
}

bool CallFixture::session_reports(SessionEvent event) {
    if (!events) return false;
    return events->send(std::move(event)).has_value();
}

// Takes what is queued at this moment without waiting, and removes it, so a second call returns
// only newer messages.
std::vector<SignalingMessage> CallFixture::take_sent() {
    std::vector<SignalingMessage> out;
    if (!outgoing) return out;
    while (auto m = outgoing->try_recv()) out.push_back(std::move(*m));
    return out;
}

// Goes through take_sent(), so the messages are consumed and their payloads are lost to a later
// take_sent().
std::vector<std::string> CallFixture::sent_ops() {
    std::vector<std::string> ops;
    for (auto& m : take_sent()) ops.push_back(std::move(m.op));
    return ops;
}

std::vector<SessionInput> CallFixture::take_session_inputs() {
    std::vector<SessionInput> out;
    // A test may reset the session receiver to play a dead media session; there is nothing to read
    // then.
    if (!session) return out;
    while (auto m = session->try_recv()) out.push_back(std::move(*m));
    return out;
}

std::vector<PlaybackInput> CallFixture::take_playback() {
    std::vector<PlaybackInput> out;
    if (!playback) return out;
    while (auto m = playback->try_recv()) out.push_back(std::move(*m));
    return out;
}

}  // namespace sylde::testing
