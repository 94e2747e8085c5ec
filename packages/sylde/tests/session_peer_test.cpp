// A whole media session against an independent server side on loopback: aioice as the
// controlling agent, pyOpenSSL as the DTLS server and pylibsrtp (tests/peers).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/testing/time_scale.hpp"
#include "base/testing/tree_path.hpp"
#include "rilk/testing/child_process.hpp"
#include "session_fixture.hpp"

#ifndef SYLDE_SESSION_PEER_SCRIPT
#error "SYLDE_SESSION_PEER_SCRIPT must name the peer script"
#endif

namespace sylde {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSendSsrc = 0x11110001;
constexpr std::uint32_t kRecvSsrc = 0x22220001;
constexpr std::uint32_t kUnknownSsrc = 0x33330001;
constexpr std::uint8_t kOpus = 111;

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t x : b) {
        out.push_back(digits[x >> 4]);
        out.push_back(digits[x & 15]);
    }
    return out;
}

std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        auto eq = w.find('=');
        if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

// The errors of the Failed events among `events`, for a failure's message.
std::string failures(const std::vector<SessionEvent>& events) {
    std::string out;
    for (const auto& e : events)
        if (const auto* f = std::get_if<SessionEvent::Failed>(&e.event))
            out += f->error.to_string() + "; ";
    return out;
}

// The server script, its output read line by line.
class ServerPeer : public rilk::testing::Child {
  public:
    ServerPeer()
        : Child({"/usr/bin/python3", tavro::testing::tree_path(SYLDE_SESSION_PEER_SCRIPT),
                 "--deadline", "40"},
                1000ms) {}

    void write(const std::string& line) { ASSERT_TRUE(write_line(line)); }
    const std::string& output() { return pump(); }
};

// A started session that the server peer has connected to.
struct Connected {
    ServerPeer peer;
    std::optional<SessionStart> start;
    Clock::time_point connected_at;
    std::vector<SessionEvent> early;  // events before Connected

    // Starts the session toward the peer and waits until it reports the transport up.
    void connect(SessionOptions options) {
        // The peer makes its certificate first, slow on a crowded machine.
        auto described = peer.line("transport ", tavro::testing::scaled(30s));
        ASSERT_TRUE(described.has_value()) << peer.output();
        auto f = fields(*described);
        TransportInfo t =
            test::transport_to(f["address"], static_cast<std::uint32_t>(std::stoul(f["port"])),
                               {{"sha-256", f["fingerprint"]}});
        t.ice_parameters = {f["ufrag"], f["pwd"], false};
        auto started = test::start_blocking(t, std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        start.emplace(std::move(*started));
        peer.write("client ufrag=" + start->local_ice.username_fragment +
                   " pwd=" + start->local_ice.password +
                   " fingerprint=" + start->local_dtls.fingerprints.at(0).value);
        auto c = test::wait_for_event<SessionEvent::Connected>(start->events, 5000ms, &early);
        ASSERT_TRUE(c.has_value()) << peer.output();
        connected_at = Clock::now();
        ASSERT_TRUE(peer.line("dtls connected", 2000ms).has_value()) << peer.output();
        for (const auto& e : early)
            ASSERT_FALSE(std::holds_alternative<SessionEvent::Failed>(e.event));
    }

    void send(SessionInput input) {
        auto r = start->session.send(std::move(input));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
};

std::vector<std::uint8_t> frame_payload(int i) {
    std::vector<std::uint8_t> p(20 + static_cast<std::size_t>(i));
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 29 + j * 7);
    return p;
}

TEST(MediaSessionPeer, CarriesAudioBothWaysWithStatsAndClosesLast) {
    Connected s;
    s.connect({CONSENT_LIMIT, nullptr});
    if (HasFatalFailure()) return;

    s.send({SessionInput::AddSendStream{0, kSendSsrc, "0"}});
    s.send({SessionInput::AddReceiveStream{0, kRecvSsrc, "1"}});
    // A frame of a stream nobody announced goes nowhere.
    s.send({SessionInput::AudioFrame{kOpus, -20, true, kUnknownSsrc, 0, 50, frame_payload(9)}});
    for (int i = 1; i <= 5; ++i)
        s.send({SessionInput::AudioFrame{kOpus, static_cast<std::int8_t>(-10 * i), i % 2 == 1,
                                         kSendSsrc, static_cast<std::uint32_t>(960 * (i - 1)),
                                         static_cast<std::uint64_t>(i), frame_payload(i)}});
    ASSERT_TRUE(s.peer.line("rtp ssrc=" + std::to_string(kSendSsrc) + " pt=111 seq=5 ", 3000ms))
        << s.peer.output();
    std::map<int, std::map<std::string, std::string>> got;
    for (const auto& l : s.peer.lines()) {
        if (!l.starts_with("rtp ")) continue;
        auto f = fields(l);
        EXPECT_EQ(f["ssrc"], std::to_string(kSendSsrc)) << l;
        got[std::stoi(f["seq"])] = f;
    }
    ASSERT_EQ(got.size(), 5u) << s.peer.output();
    for (int i = 1; i <= 5; ++i) {
        auto& f = got[i];
        EXPECT_EQ(f["pt"], "111");
        EXPECT_EQ(f["ts"], std::to_string(960 * (i - 1)));
        EXPECT_EQ(f["marker"], "0");
        EXPECT_EQ(f["level"], std::to_string(-10 * i));
        EXPECT_EQ(f["voice"], i % 2 == 1 ? "1" : "0");
        EXPECT_EQ(f["data"], hex(frame_payload(i)));
    }

    // The server's packets come out as Media, one per packet, in order.
    const std::vector<std::uint8_t> back = {0xde, 0xad, 0xbe, 0xef, 0x01};
    s.peer.write("send " + std::to_string(kRecvSsrc) + " 111 100 48000 1 " + hex(back) + " 3");
    std::vector<SessionEvent> others;
    std::vector<SessionEvent::Media> media;
    for (int i = 0; i < 3; ++i) {
        auto m = test::wait_for_event<SessionEvent::Media>(s.start->events, 3000ms, &others);
        ASSERT_TRUE(m.has_value()) << s.peer.output();
        media.push_back(std::move(*m));
    }
    for (std::size_t i = 0; i < media.size(); ++i) {
        EXPECT_EQ(media[i].payload, back);
        EXPECT_EQ(media[i].ssrc, kRecvSsrc);
        EXPECT_EQ(media[i].seq_no & 0xffff, 100 + i);
        EXPECT_EQ(media[i].rtp_time, 48000 + 960 * i);
        EXPECT_TRUE(media[i].marker);
    }

    // Statistics about once a second.
    auto count_stats = [&] {
        std::size_t n = 0;
        for (const auto* list : {&s.early, &others})
            for (const auto& e : *list) n += std::holds_alternative<SessionEvent::Stats>(e.event);
        return n;
    };
    while (count_stats() < 2) {
        auto st = test::wait_for_event<SessionEvent::Stats>(s.start->events, 3000ms, &others);
        ASSERT_TRUE(st.has_value()) << "stats so far: " << count_stats();
        others.push_back({std::move(*st)});
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - s.connected_at).count() + 1.0;
    EXPECT_LE(static_cast<double>(count_stats()), seconds + 1.0);
    for (const auto& e : others) {
        EXPECT_FALSE(std::holds_alternative<SessionEvent::Failed>(e.event));
        EXPECT_FALSE(std::holds_alternative<SessionEvent::Connected>(e.event));
    }

    // Close: frames queued behind it are never written, Closed is the last event.
    s.send({SessionInput::Close{}});
    for (int i = 6; i <= 8; ++i)
        (void)s.start->session.send({SessionInput::AudioFrame{
            kOpus, -10, true, kSendSsrc, static_cast<std::uint32_t>(960 * (i - 1)),
            static_cast<std::uint64_t>(i), frame_payload(i)}});
    std::vector<SessionEvent> tail;
    ASSERT_TRUE(test::wait_queue_end(s.start->events, 2000ms, &tail));
    ASSERT_FALSE(tail.empty());
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Closed>(tail.back().event));
    std::this_thread::sleep_for(300ms);
    for (const auto& l : s.peer.lines()) {
        if (!l.starts_with("rtp ")) continue;
        EXPECT_NE(fields(l)["ssrc"], std::to_string(kUnknownSsrc)) << l;
        EXPECT_LE(std::stoi(fields(l)["seq"]), 5) << l;
    }
}

// A written frame leaves in the wake that brought it: the transport's timeouts that follow
// (its packet to stamp, the pacer's look after the send) are served at once, not after a
// sleep of their own.
TEST(MediaSessionPeer, AFramesPacketLeavesWithoutASleepForTheTimeoutsItCauses) {
    auto probe = std::make_shared<SessionProbe>();
    Connected s;
    s.connect({CONSENT_LIMIT, probe});
    if (HasFatalFailure()) return;
    s.send({SessionInput::AddSendStream{0, kSendSsrc, "0"}});

    constexpr int kFrames = 20;
    const std::uint64_t slept_before = probe->slept_when_due.load();
    for (int i = 1; i <= kFrames; ++i) {
        s.send({SessionInput::AudioFrame{kOpus, -20, true, kSendSsrc,
                                         static_cast<std::uint32_t>(960 * (i - 1)),
                                         static_cast<std::uint64_t>(i), frame_payload(i)}});
        ASSERT_TRUE(s.peer.line(
            "rtp ssrc=" + std::to_string(kSendSsrc) + " pt=111 seq=" + std::to_string(i) + " ",
            tavro::testing::scaled(3000ms)))
            << "frame " << i << "\n"
            << s.peer.output();
    }
    EXPECT_EQ(probe->slept_when_due.load() - slept_before, 0u);

    s.send({SessionInput::Close{}});
    EXPECT_TRUE(test::wait_queue_end(s.start->events, tavro::testing::scaled(2000ms)));
}

// A session thread that ran late (a busy machine) reads the datagrams that came meanwhile
// before it judges the path: held past the limit while packets keep coming every 100 ms, it
// keeps the call and hands out every packet.
TEST(MediaSessionPeer, PacketsThatCameWhileTheSessionRanLateKeepTheCall) {
    const auto limit = 1500ms;
    struct Stall {
        std::atomic<bool> armed{false};
        std::atomic<bool> began{false};
    };
    auto stall = std::make_shared<Stall>();
    auto probe = std::make_shared<SessionProbe>();
    probe->before_watch = [stall, held = limit + limit / 2] {
        if (!stall->armed.exchange(false)) return;
        stall->began = true;
        stall->began.notify_all();
        std::this_thread::sleep_for(held);
    };
    Connected s;
    s.connect({limit, probe});
    if (HasFatalFailure()) return;
    s.send({SessionInput::AddReceiveStream{0, kRecvSsrc, "1"}});

    constexpr int kPackets = 40;
    s.peer.write("send " + std::to_string(kRecvSsrc) + " 111 1 0 0 0102 " +
                 std::to_string(kPackets) + " 100");
    std::vector<SessionEvent> during;
    auto first = test::wait_for_event<SessionEvent::Media>(s.start->events,
                                                           tavro::testing::scaled(3000ms), &during);
    ASSERT_TRUE(first.has_value()) << s.peer.output();
    stall->armed = true;
    stall->began.wait(false);
    for (int i = 1; i < kPackets; ++i) {
        auto m = test::wait_for_event<SessionEvent::Media>(s.start->events,
                                                           tavro::testing::scaled(5000ms), &during);
        ASSERT_TRUE(m.has_value()) << "media " << i << ": " << failures(during) << "\n"
                                   << s.peer.output();
        EXPECT_EQ(m->seq_no & 0xffff, static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_EQ(failures(during), "");
    s.send({SessionInput::Close{}});
    EXPECT_TRUE(test::wait_queue_end(s.start->events, tavro::testing::scaled(2000ms)));
}

// A pass that ran late finds an input and datagrams waiting: the stream added before the
// packets came knows them, and none is dropped as of an unknown stream.
TEST(MediaSessionPeer, AStreamAddedBeforeALatePassGetsItsFirstPackets) {
    struct Stall {
        std::atomic<bool> armed{false};
        std::atomic<bool> began{false};
        std::atomic<bool> release{false};
    };
    auto stall = std::make_shared<Stall>();
    auto probe = std::make_shared<SessionProbe>();
    probe->before_watch = [stall] {
        if (!stall->armed.exchange(false)) return;
        stall->began = true;
        stall->began.notify_all();
        stall->release.wait(false);
    };
    Connected s;
    s.connect({CONSENT_LIMIT, probe});
    if (HasFatalFailure()) return;
    // Any input wakes the session; the pass after it is held.
    stall->armed = true;
    s.send({SessionInput::AddSendStream{0, kSendSsrc, "0"}});
    stall->began.wait(false);
    s.send({SessionInput::AddReceiveStream{0, kRecvSsrc, "1"}});
    constexpr int kPackets = 3;
    s.peer.write("send " + std::to_string(kRecvSsrc) + " 111 1 0 0 0102 " +
                 std::to_string(kPackets) + " 100");
    const bool sent = s.peer.line("sent count=", tavro::testing::scaled(3000ms)).has_value();
    stall->release = true;
    stall->release.notify_all();
    ASSERT_TRUE(sent) << s.peer.output();
    std::vector<SessionEvent> during;
    for (int i = 1; i <= kPackets; ++i) {
        auto m = test::wait_for_event<SessionEvent::Media>(s.start->events,
                                                           tavro::testing::scaled(3000ms), &during);
        ASSERT_TRUE(m.has_value()) << "media " << i << ": " << failures(during);
        EXPECT_EQ(m->seq_no & 0xffff, static_cast<std::uint64_t>(i));
    }
    s.send({SessionInput::Close{}});
    EXPECT_TRUE(test::wait_queue_end(s.start->events, tavro::testing::scaled(2000ms)));
}

TEST(MediaSessionPeer, AServerThatFallsSilentEndsTheCall) {
    const auto limit = 1500ms;
    Connected s;
    s.connect({limit, nullptr});
    if (HasFatalFailure()) return;
    s.send({SessionInput::AddReceiveStream{0, kRecvSsrc, "1"}});

    // Packets every 100 ms keep the path alive for longer than the limit.
    constexpr int kPackets = 20;
    s.peer.write("send " + std::to_string(kRecvSsrc) + " 111 1 0 0 0102 " +
                 std::to_string(kPackets) + " 100");
    std::vector<SessionEvent> during;
    for (int i = 0; i < kPackets; ++i) {
        auto m = test::wait_for_event<SessionEvent::Media>(s.start->events, 3000ms, &during);
        ASSERT_TRUE(m.has_value()) << "media " << i << ": " << failures(during) << "\n"
                                   << s.peer.output();
    }
    ASSERT_EQ(failures(during), "");

    s.peer.write("silent");
    ASSERT_TRUE(s.peer.line("silent", 2000ms).has_value());
    const auto silent_at = Clock::now();
    auto failed = test::wait_for_event<SessionEvent::Failed>(s.start->events, 5000ms);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error.kind(), VoiceError::Kind::Disconnected);
    EXPECT_EQ(failed->error.code(), "voice.error.disconnected");
    // The limit counts from the last datagram, which came a little before the silence began.
    EXPECT_GE(Clock::now() - silent_at, limit / 2);
    EXPECT_TRUE(test::wait_queue_end(s.start->events, 2000ms));
}

// Only traffic that passed its check keeps a silent server's path: datagrams anyone could
// send from its address (garbage, forged STUN, DTLS or SRTP/SRTCP, a replayed packet) let
// the path be lost while they keep coming, even a flood that a slow session never gets to
// the end of; authentic ones keep it for as long as they come.
TEST(MediaSessionPeer, OnlyAuthenticatedTrafficKeepsThePath) {
    const auto limit = tavro::testing::scaled(800ms);
    // The datagrams keep coming for four limits after the server fell silent.
    const auto forging = 4 * limit;
    struct Case {
        const char* name;
        const char* kind;
        bool keeps;
        std::chrono::milliseconds interval = 50ms;
        int burst = 1;
        bool slow_session = false;  // each pass of the session takes 2 ms more
    } cases[] = {
        {"garbage", "garbage", false},
        {"garbage flood", "garbage", false, 10ms, 20, true},
        {"dtls", "dtls", false},
        {"stun signed with another password", "stun-bad-integrity", false},
        {"srtp with a bad tag", "srtp-bad-tag", false},
        {"srtp replayed", "srtp-replay", false},
        {"srtcp with a bad tag", "srtcp-bad-tag", false},
        {"stun", "stun", true},
        {"srtp", "srtp", true},
        {"srtcp", "srtcp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_shared<SessionProbe>();
        auto slow = std::make_shared<std::atomic<bool>>(false);
        probe->before_watch = [slow] {
            if (*slow) std::this_thread::sleep_for(2ms);
        };
        Connected s;
        s.connect({limit, probe});
        if (HasFatalFailure()) return;
        s.send({SessionInput::AddReceiveStream{0, kRecvSsrc, "1"}});
        s.peer.write("silent");
        ASSERT_TRUE(s.peer.line("silent", 2000ms).has_value()) << s.peer.output();
        const auto silent_at = Clock::now();
        *slow = c.slow_session;
        s.peer.write(std::string("forge ") + c.kind + " " + std::to_string(kRecvSsrc) + " " +
                     std::to_string(forging / c.interval) + " " +
                     std::to_string(c.interval.count()) + " " + std::to_string(c.burst));
        std::vector<SessionEvent> during;
        if (!c.keeps) {
            // Lost about a limit after the last authentic datagram, well before they stop.
            auto failed = test::wait_for_event<SessionEvent::Failed>(
                s.start->events, forging + tavro::testing::scaled(5s), &during);
            ASSERT_TRUE(failed.has_value()) << s.peer.output();
            EXPECT_EQ(failed->error.code(), "voice.error.disconnected");
            EXPECT_LT(Clock::now() - silent_at, forging) << s.peer.output();
        } else {
            ASSERT_TRUE(
                s.peer.line("forged count=", forging + tavro::testing::scaled(5s)).has_value())
                << s.peer.output();
            while (auto e = s.start->events.try_recv()) during.push_back(std::move(*e));
            EXPECT_EQ(failures(during), "") << s.peer.output();
            // Once they stop, the path is lost as well.
            auto failed = test::wait_for_event<SessionEvent::Failed>(
                s.start->events, limit + tavro::testing::scaled(5s), &during);
            ASSERT_TRUE(failed.has_value()) << s.peer.output();
            EXPECT_EQ(failed->error.code(), "voice.error.disconnected");
        }
        *slow = false;
        EXPECT_TRUE(test::wait_queue_end(s.start->events, tavro::testing::scaled(2000ms)));
    }
}

}  // namespace
}  // namespace sylde
