// Time from a Join command to the "connected" state on the loopback voice service (TLS
// signaling, ICE, DTLS, producer and slots), over several joins into fresh rooms.
//
//   bench-sylde_join [JOINS]   (default 15)

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/audio/testing/fake.hpp"
#include "sylde_call_rig.hpp"

namespace pa = tavro::platform::audio;
using namespace bench;
using Cmd = sylde::ControllerCommand;

namespace {

void add_devices(pa::FakeHost& host) {
    host.add_device(pa::fake_microphone("mic"));
    host.add_device(pa::fake_speaker("speaker"));
    host.set_default_input("mic");
    host.set_default_output("speaker");
}

// One join and leave; the time from the command to "connected".
double join_once(Party& party, const std::string& url, int n) {
    const std::size_t from = party.mark();
    const auto sent = Clock::now();
    party.send(Cmd{Cmd::Join{url, fmt::format("bench-{}", n), room_id(1000 + n)}});
    const auto up = party.wait_state(from, sylde::ConnectionState::Connected);
    if (!is_state(up, sylde::ConnectionState::Connected)) {
        std::fprintf(stderr, "join %d did not connect\n", n);
        std::exit(1);
    }
    const std::size_t after = party.mark();
    party.send(Cmd{Cmd::Leave{}});
    if (!is_state(party.wait_state(after, sylde::ConnectionState::Idle),
                  sylde::ConnectionState::Idle)) {
        std::fprintf(stderr, "leave %d did not end idle\n", n);
        std::exit(1);
    }
    return ms(up->at - sent);
}

}  // namespace

int main(int argc, char** argv) {
    const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    auto host = pa::FakeHost::create();
    add_devices(*host);
    pa::HostTestAccess::set_current_host(host);
    LoopbackService service;
    Party party;

    // The first join also brings up the runtime's threads and the libraries' lazy state.
    const double first = join_once(party, service.url, 0);
    std::vector<double> times;
    for (int i = 1; i <= joins; ++i) times.push_back(join_once(party, service.url, i));

    std::printf("join to connected, first join: %.1f ms\n", first);
    std::printf("join to connected, median of %d: %.1f ms\n", joins, quantile(times, 0.5));
    std::printf("join to connected, p95 of %d: %.1f ms\n", joins, quantile(times, 0.95));
    std::printf("join to connected, max of %d: %.1f ms\n", joins, quantile(times, 1.0));
    std::printf("join to connected, goal: 300 ms\n");
    std::fflush(stdout);
    pa::HostTestAccess::set_current_host(nullptr);
    std::_Exit(0);
}
