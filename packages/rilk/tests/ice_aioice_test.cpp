// Our agent, controlling, against aioice's controlled ICE agent over real UDP on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "rilk/ice/agent.hpp"

namespace rilk {
namespace {

using namespace std::chrono_literals;

// The Python peer with pipes on both its standard input and output.
class Peer : public test::Child {
  public:
    Peer() : Child({"/usr/bin/python3", "tests/ice_aioice.py", "1.0"}) {}
    // ASSERT_TRUE returns from this helper alone, so a failed write marks the test as failed while
    // the test body carries on.
    void write_line(const std::string& line) { ASSERT_TRUE(Child::write_line(line)); }
};

using test::from_sockaddr;
using test::to_sockaddr;

// The agent does no network I/O here: the test moves datagrams between one UDP socket and the
// agent, passes it the current time, and trades credentials and candidates with the Python process
// as text lines.
TEST(IceAioice, ControllingAgentCompletesAgainstAioice) {
    // Non-blocking, so that the receive loop below ends once the socket is drained.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the kernel choose. The real port is read back with getsockname before `local` is
    // used, since it is advertised to the peer and later compared with the nominated source.
    SocketAddr local = *SocketAddr::parse("127.0.0.1:0");
    sockaddr_in bind_to = to_sockaddr(local);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    local = from_sockaddr(bound);

    Peer peer;
    ASSERT_TRUE(peer.started());
    // The parsing below works on the output collected so far, so the credential and candidate
    // lines must have arrived by the time "ready" is seen.
    ASSERT_TRUE(peer.wait_for("ready\n", 5000ms)) << peer.pump();

    IceAgent agent;
    agent.set_controlling(true);
    ASSERT_TRUE(agent.add_own_candidate(Candidate::host(local)));
    IceCredentials remote;
    std::size_t remote_candidates = 0;
    std::istringstream lines(peer.pump());
    // The first word of a line selects its meaning. Lines with other keywords, "ready" among them,
    // are passed over.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "ufrag") {
            words >> remote.ufrag;
        } else if (key == "pwd") {
            words >> remote.pwd;
        } else if (key == "cand") {
            std::string foundation, transport, ip, typ, kind;
            unsigned component = 0, port = 0;
            std::uint32_t priority = 0;
            // The fields follow the order of an ICE candidate attribute. Component, transport and
            // type are read just to step over them.
            words >> foundation >> component >> transport >> priority >> ip >> port >> typ >> kind;
            auto ipaddr = IpAddr::parse(ip);
            ASSERT_TRUE(ipaddr) << line;
            Candidate c = Candidate::host(SocketAddr{*ipaddr, static_cast<std::uint16_t>(port)});
            // The peer's own foundation and priority replace those that Candidate::host filled in.
            c.foundation = foundation;
            c.priority = priority;
            if (agent.add_peer_candidate(c)) ++remote_candidates;
        }
    }
    // Exactly one accepted candidate is required, which lets the check after the loop compare the
    // nominated destination with the first remote candidate.
    ASSERT_EQ(remote_candidates, 1u) << peer.pump();
    agent.set_peer_credentials(remote);

    peer.write_line("ufrag " + agent.local_credentials().ufrag);
    peer.write_line("pwd " + agent.local_credentials().pwd);
    // Foundation 1, component 1, then the same field order as the line parsed above.
    peer.write_line("cand 1 1 udp " + std::to_string(agent.local_candidates()[0].prio()) + " " +
                    local.ip.to_string() + " " + std::to_string(local.port) + " typ host");
    peer.write_line("end");

    std::optional<AgentEvent::NominatedSend> nominated;
    std::vector<IceState> states;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Time goes in first, because handling a timeout can queue checks to send. Transmits and
    // events are then polled until the agent has none left. If several nominations arrive, the
    // last one is kept.
    auto step = [&] {
        agent.handle_timeout(std::chrono::steady_clock::now());
        while (auto t = agent.poll_transmit()) {
            sockaddr_in to = to_sockaddr(t->destination);
            sendto(fd, t->contents.data(), t->contents.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        while (auto e = agent.poll_event()) {
            if (auto* n = std::get_if<AgentEvent::NominatedSend>(&e->value)) nominated = *n;
            if (auto* s = std::get_if<AgentEvent::StateChange>(&e->value))
                states.push_back(s->state);
        }
    };
    // Runs once before the first wait so that the opening checks go out at once.
    step();
    while (std::chrono::steady_clock::now() < deadline) {
        // Both ends must agree: our agent has a nominated pair and a connected state, and the peer
        // has printed its own "connected" line.
        const bool done =
            nominated &&
            (agent.state() == IceState::Connected || agent.state() == IceState::Completed) &&
            peer.pump().find("connected\n") != std::string::npos;
        if (done) break;
        auto wake = agent.next_wakeup().value_or(std::chrono::steady_clock::now() + 50ms);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            wake - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The wait is kept between 0 and 20 ms. A wake-up 35 ms away waits 20, and one already 5
        // ms late waits 0, where a negative timeout would make poll block without limit. The upper
        // bound also gets the peer's output looked at regularly, since poll watches the socket
        // alone.
        poll(&p, 1, static_cast<int>(std::clamp<long>(wait.count(), 0, 20)));
        for (;;) {
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // An empty non-blocking socket returns -1, which ends the draining.
            if (n <= 0) break;
            // Datagrams that do not parse as STUN are dropped.
            auto m = StunMessage::parse(ByteView(buf, static_cast<std::size_t>(n)));
            if (m)
                agent.handle_packet(std::chrono::steady_clock::now(), *m, from_sockaddr(from),
                                    local, Protocol::Udp);
        }
        // Sends the answers to what was just received before the next wait.
        step();
    }
    close(fd);

    // A run that hit the deadline fails here, with the peer's output as the message.
    EXPECT_NE(peer.pump().find("connected\n"), std::string::npos) << peer.pump();
    ASSERT_TRUE(nominated.has_value());
    EXPECT_EQ(nominated->source, local);
    EXPECT_EQ(nominated->destination, agent.remote_candidates()[0].address);
    EXPECT_TRUE(agent.state() == IceState::Connected || agent.state() == IceState::Completed);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), IceState::Checking);
    // Checks must have worked in both directions: the peer answered ours, and we handled its
    // requests.
    EXPECT_GE(agent.binding_responses_received(), 1u);
    EXPECT_GE(agent.binding_requests_handled(), 1u);
}

}  // namespace
}  // namespace rilk
