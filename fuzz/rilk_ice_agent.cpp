// libFuzzer target for the ICE agent: arbitrary datagrams parsed as STUN are fed to an agent
// with candidates and credentials, interleaved with timer steps. No input may abort.
//
// Input: records of [op][len][bytes...]; op bit 0 picks the source address, bit 1 a timer
// step after the datagram, bits 2-7 the time advanced (10 ms units).

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "rilk/ice/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    static const rilk::IceCredentials local{"fuzzlocalufrag16", "fuzzlocalpassword22chr"};
    static const rilk::IceCredentials remote{"fuzzremoteufrag1", "fuzzremotepassword22ch"};
    const auto ours = *rilk::SocketAddr::parse("192.0.2.1:5000");
    const auto theirs = *rilk::SocketAddr::parse("192.0.2.2:6000");
    const auto stranger = *rilk::SocketAddr::parse("203.0.113.5:7000");

    rilk::IceAgent agent(local);
    agent.add_own_candidate(rilk::Candidate::host(ours));
    agent.add_peer_candidate(rilk::Candidate::host(theirs));
    if (size > 0 && (data[0] & 1)) agent.set_controlling(true);
    if (size > 0 && (data[0] & 2)) agent.set_peer_credentials(remote);
    rilk::Instant now = rilk::Instant{} + 1h;
    agent.handle_timeout(now);

    std::size_t at = size > 0 ? 1 : 0;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at];
        const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
        const rilk::ByteView bytes(data + at + 2, len);
        at += 2 + len;
        now += std::chrono::milliseconds(10 * (op >> 2));
        if (auto m = rilk::StunMessage::parse(bytes))
            agent.handle_packet(now, *m, (op & 1) ? stranger : theirs, ours, rilk::Protocol::Udp);
        if (op & 2) {
            agent.set_peer_credentials(remote);
            agent.handle_timeout(now);
        }
        while (agent.poll_transmit()) {
        }
        while (agent.poll_event()) {
        }
        (void)agent.next_wakeup();
    }
    for (int i = 0; i < 50; ++i) {
        now += 500ms;
        agent.handle_timeout(now);
        while (agent.poll_transmit()) {
        }
    }
    return 0;
}
