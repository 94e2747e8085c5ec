// Our session object against an independent peer (aioice for ICE, pyOpenSSL as the DTLS
// server, pylibsrtp for SRTP/SRTCP) over one real UDP 5-tuple on loopback. The driver below is
// the one a media session task runs: every Send goes out of the socket, every datagram goes in,
// and the session's own Timeout sets the wait.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/tree_path.hpp"
#include "child_process.hpp"
#include "rilk/rtc.hpp"

#ifndef RILK_SESSION_PEER_SCRIPT
#error "RILK_SESSION_PEER_SCRIPT must name the peer script"
#endif

namespace rilk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Four different SSRCs, so that every packet and every line of the peer can be put down to one
// stream and direction. They go to the peer as decimal text.
constexpr std::uint32_t kOurSsrc = 0x0A0D1001;
constexpr std::uint32_t kOurRtx = 0x0A0D1002;
constexpr std::uint32_t kPeerSsrc = 0x5EED0001;
constexpr std::uint32_t kPeerRtx = 0x5EED0002;
constexpr std::uint8_t kOpus = 111;
constexpr std::uint8_t kOpusRtx = 112;  // free in the default table
constexpr std::uint64_t kOurFirstSeq = 1000;
constexpr int kOurPackets = 20;
// The peer's stream crosses the 16-bit wrap; four numbers are held back at first.
constexpr std::uint16_t kPeerFirstSeq = 65530;
// The numbers run from 65530 to 65535 and on from 0 to 13, so the last one has the extended value
// 65549.
constexpr int kPeerPackets = 20;
// None of these is the first or last number, so a later packet shows each gap. The set sorts by
// value, which gives the order 0, 5, 65533, 65535 when the list is written out.
const std::set<std::uint16_t> kPeerHeldBack = {65533, 65535, 0, 5};

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string fingerprint_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Room for a colon, two digits and the closing zero. Only the first byte goes without the
    // colon: 0xAB, 0x0C gives AB:0C.
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// The reverse of fingerprint_text. std::stoul throws on a part that does not start with a hex
// number, so such a line ends the test with an exception, not with a short result.
std::vector<std::uint8_t> parse_fingerprint(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        out.push_back(static_cast<std::uint8_t>(std::stoul(part, nullptr, 16)));
    return out;
}

// The words "k=v" of one peer line.
std::map<std::string, std::string> fields(const std::string& line) {
    // Splits at the first equals sign, so a value may hold more of them. Words without one are
    // dropped, like the leading rtp in "rtp ssrc=7 seq=1000", and a repeated key keeps its last
    // value.
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        auto eq = w.find('=');
        if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

// A missing key gives the largest 64-bit number instead of throwing, so the comparison in the test
// fails and can print the line. A value that does not start with a number still throws.
std::uint64_t num(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? ~0ull : std::stoull(it->second);
}

std::set<std::uint64_t> number_list(const std::string& text) {
    std::set<std::uint64_t> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.insert(std::stoull(part));
    return out;
}

// The payload of our packet i.
std::vector<std::uint8_t> our_payload(int i) {
    // Length and content both depend on i, so that a mixed-up payload shows: packet 7 has 42 bytes
    // that begin 92, 95, 98. The checks compute it again instead of keeping copies.
    std::vector<std::uint8_t> p(40 + static_cast<std::size_t>(i % 5));
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 13 + j * 3 + 1);
    return p;
}

using test::from_sockaddr;
using test::to_sockaddr;

// The peer script with pipes on its standard input and output (its errors go to the output).
class PeerProcess : public test::Child {
  public:
    explicit PeerProcess(const std::vector<std::string>& extra) : Child(command(extra), 1000ms) {}

    // Reads what has arrived; complete lines are appended to lines().
    void pump() {
        // The base class returns all text so far, and seen_ marks how much of it was taken. If
        // "rea" comes first and "dy" with a newline later, the first call adds no line and the
        // second adds "ready".
        const std::string& text = Child::pump();
        partial_.append(text, seen_, std::string::npos);
        seen_ = text.size();
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    const std::vector<std::string>& lines() const { return lines_; }
    // Callers that match an SSRC end the prefix with a space, so that 12 does not also match 123.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    bool has_line(const std::string& prefix) const { return !lines_starting(prefix).empty(); }
    bool wait_for_line(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        // Pumps before the first check, so a line that is already here costs no wait. The short
        // poll of 10 ms keeps the limit nearly exact. This reads the peer only; the session gets
        // no input meanwhile.
        for (pump(); !has_line(prefix) && Clock::now() < end; pump()) {
            pollfd p{fd(), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return has_line(prefix);
    }
    std::string transcript() const {
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out + partial_;
    }
    // ASSERT_TRUE leaves only this function: a failed write is recorded, but the calling test runs
    // on to its next check.
    void write_line(const std::string& line) { ASSERT_TRUE(Child::write_line(line)); }

  private:
    // Static because it runs while the base class is being built, before the members below exist.
    static std::vector<std::string> command(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         tavro::testing::tree_path(RILK_SESSION_PEER_SCRIPT)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (std::getenv("RILK_SESSION_PEER_LOG") != nullptr) argv.emplace_back("--log");
        return argv;
    }

    std::size_t seen_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
};

// What the peer announced before connecting.
struct PeerOffer {
    IceCredentials credentials;
    Candidate candidate;
    SocketAddr address;
    std::vector<std::uint8_t> fingerprint;
};

// Reads each line by its first word, in any order, and passes over words it does not know. The
// result is empty if the candidate, the user fragment or a 32-byte SHA-256 fingerprint is missing,
// if the address does not parse, or if there is more than one candidate.
std::optional<PeerOffer> read_offer(const PeerProcess& peer) {
    PeerOffer offer;
    bool have_candidate = false;
    for (const auto& line : peer.lines()) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "ufrag") {
            words >> offer.credentials.ufrag;
        } else if (key == "pwd") {
            words >> offer.credentials.pwd;
        } else if (key == "cand") {
            std::string foundation, transport, ip, typ, kind;
            unsigned component = 0, port = 0;
            std::uint32_t priority = 0;
            words >> foundation >> component >> transport >> priority >> ip >> port >> typ >> kind;
            auto addr = IpAddr::parse(ip);
            if (!addr || have_candidate) return std::nullopt;
            offer.address = SocketAddr{*addr, static_cast<std::uint16_t>(port)};
            offer.candidate = Candidate::host(offer.address);
            // Candidate::host is given the address alone, so the foundation and priority the peer
            // announced are put in afterwards.
            offer.candidate.foundation = foundation;
            offer.candidate.priority = priority;
            have_candidate = true;
        } else if (key == "fingerprint") {
            std::string algo, text;
            words >> algo >> text;
            if (algo != "sha-256") return std::nullopt;
            offer.fingerprint = parse_fingerprint(text);
        }
    }
    if (!have_candidate || offer.fingerprint.size() != 32 || offer.credentials.ufrag.empty())
        return std::nullopt;
    return offer;
}

// Drives one Rtc over one UDP socket, the way the media session task does.
class Driver {
  public:
    Driver() {
        // Non-blocking, because turn reads until the socket is empty and must not wait there.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return;
        // Port 0 lets the kernel choose a free port; getsockname then tells which one, and that
        // address becomes our candidate.
        sockaddr_in bind_to = to_sockaddr(*SocketAddr::parse("127.0.0.1:0"));
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            close(fd_);
            // Makes ok() false and keeps the destructor from closing the descriptor a second time.
            fd_ = -1;
            return;
        }
        local_ = from_sockaddr(bound);
    }
    ~Driver() {
        if (fd_ >= 0) close(fd_);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool ok() const { return fd_ >= 0; }
    const SocketAddr& local() const { return local_; }

    // Polls until Timeout; false once the session returned an error.
    bool drain(Rtc& rtc) {
        // Polling must go on until the timeout, which is the only output that ends a round well.
        // The bound turns a session that never gives one into a test failure instead of a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            auto out = rtc.poll_output();
            if (!out) {
                error_ = out.error();
                // Tells an error that came out of polling from one that handle_input returned in
                // turn.
                error_from_poll_ = true;
                return false;
            }
            if (auto* t = out->timeout()) {
                next_ = t->at;
                return true;
            }
            if (auto* s = out->send()) {
                if (s->source != local_) ++foreign_sources_;
                sockaddr_in to = to_sockaddr(s->destination);
                sendto(fd_, s->contents.data(), s->contents.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++datagrams_sent_;
                trace("out", s->contents);
                continue;
            }
            events_.push_back(std::move(*out->event()));
        }
        ADD_FAILURE() << "poll_output never came to a Timeout";
        return false;
    }

    // One turn: waits for a datagram (or the session's deadline, at most `limit`), feeds every
    // datagram that arrived and the timeout when it is due, and polls after each input.
    bool turn(Rtc& rtc, int peer_fd, std::chrono::milliseconds limit) {
        // An error is final: after it no input reaches the session through this driver.
        if (error_) return false;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - Clock::now());
        // A deadline 50 ms away with a limit of 20 ms waits 20 ms, and one already past waits 0.
        // Part of a millisecond is cut off, so poll may wake before the deadline; the check
        // against next_ below keeps the timeout from going in early.
        wait = std::clamp(wait, 0ms, limit);
        // The peer's pipe is only watched, to end the wait as soon as it writes; run_until reads
        // it through pump.
        pollfd p[2] = {{fd_, POLLIN, 0}, {peer_fd, POLLIN, 0}};
        poll(p, 2, static_cast<int>(wait.count()));
        for (;;) {
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            // Normally the end of the queue, as the socket does not block. An empty datagram stops
            // the loop too, and the rest is read in the next turn.
            if (n <= 0) break;
            ++datagrams_received_;
            trace("in", ByteView(buf, static_cast<std::size_t>(n)));
            auto contents = DatagramContents::classify(ByteView(buf, static_cast<std::size_t>(n)));
            if (!contents) continue;  // the driver drops what does not classify
            IncomingDatagram d{Protocol::Udp, from_sockaddr(from), local_, std::move(*contents)};
            auto r = rtc.handle_input(RtcInput::incoming(Clock::now(), std::move(d)));
            if (!r) {
                error_ = r.error();
                return false;
            }
            // Answers go out before the next datagram is read, and next_ is brought up to date for
            // the check after the loop.
            if (!drain(rtc)) return false;
        }
        // Read after the datagrams, because handling them takes time and may have moved next_.
        const auto now = Clock::now();
        if (now >= next_) {
            auto r = rtc.handle_input(RtcInput::timeout(now));
            if (!r) {
                error_ = r.error();
                return false;
            }
            if (!drain(rtc)) return false;
        }
        return true;
    }

    std::vector<RtcEvent>& events() { return events_; }
    const std::optional<RtcError>& error() const { return error_; }
    bool error_from_poll() const { return error_from_poll_; }
    Instant next_timeout() const { return next_; }
    std::size_t foreign_sources() const { return foreign_sources_; }
    std::size_t datagrams_sent() const { return datagrams_sent_; }
    std::size_t datagrams_received() const { return datagrams_received_; }

    template <class T>
    std::vector<const T*> events_of() const {
        // The pointers lead into events_, which may move when another event is added, so they are
        // good only until the next drain. Callers ask again after each run.
        std::vector<const T*> out;
        for (const auto& e : events_)
            if (const T* v = e.get_if<T>()) out.push_back(v);
        return out;
    }

  private:
    // With RILK_SESSION_PEER_LOG set: one line per datagram (time, direction, kind, first bytes).
    void trace(const char* dir, ByteView bytes) const {
        if (!tracing_ || bytes.empty()) return;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born_).count();
        // The kind is judged by the first byte alone, as usual where STUN, DTLS and RTP share a
        // port: 22, a DTLS handshake record, falls in 20 to 63, and 128, an RTP header without
        // padding or extension, in 128 to 191.
        const std::uint8_t b0 = bytes[0];
        const char* kind = b0 < 2                   ? "stun"
                           : b0 >= 20 && b0 <= 63   ? "dtls"
                           : b0 >= 128 && b0 <= 191 ? "rtp/rtcp"
                                                    : "?";
        std::fprintf(stderr, "%lld %s %s len=%zu head=%s\n", static_cast<long long>(ms), dir, kind,
                     bytes.size(),
                     hex(bytes.first(std::min<std::size_t>(bytes.size(), 12))).c_str());
    }
    bool tracing_ = std::getenv("RILK_SESSION_PEER_LOG") != nullptr;
    Clock::time_point born_ = Clock::now();
    int fd_ = -1;
    SocketAddr local_;
    Instant next_ = Clock::now();
    std::vector<RtcEvent> events_;
    std::optional<RtcError> error_;
    bool error_from_poll_ = false;
    std::size_t foreign_sources_ = 0;
    std::size_t datagrams_sent_ = 0;
    std::size_t datagrams_received_ = 0;
};

struct SessionSetup {
    Mid mid_out = Mid::from("out");
    Mid mid_in = Mid::from("in");
    std::vector<PayloadSpec> codecs;  // what the session was configured with
};

// The call engine's set-up, with an RTX payload type on the Opus entry so that audio is
// kept for retransmission.
Rtc make_session(Instant start, Driver& driver, const PeerOffer& offer,
                 std::vector<std::uint8_t> fingerprint, SessionSetup& names,
                 bool peer_candidate = true) {
    RtcConfig config = RtcConfig::new_();
    // RTP mode gives single packets as events instead of frames, and the interval makes the first
    // statistics come one second after the start.
    config.set_rtp_mode(true).set_stats_interval(std::chrono::seconds(1));
    for (PayloadSpec& codec : config.codec_config)
        if (codec.pt == Pt(kOpus)) codec.resend = Pt(kOpusRtx);
    // Copied before the move in the next line empties config.
    names.codecs = config.codec_config;
    Rtc rtc = std::move(config).create_rtc(start);

    // EXPECT, not ASSERT, as in the rest of this function: ASSERT cannot be used where a value is
    // returned.
    EXPECT_TRUE(rtc.ice_agent().add_own_candidate(Candidate::host(driver.local())));
    if (peer_candidate) {
        EXPECT_TRUE(rtc.ice_agent().add_peer_candidate(offer.candidate));
    }
    rtc.ice_agent().set_peer_credentials(offer.credentials);
    // The fingerprint is a parameter of its own, so that a test can give a wrong one beside an
    // otherwise true offer.
    rtc.direct_api().set_peer_fingerprint(Fingerprint{"sha-256", std::move(fingerprint)});
    EXPECT_TRUE(rtc.direct_api().begin_dtls().has_value());

    // Each media is added before the stream that names its mid. Both streams get an RTX SSRC,
    // which the repairs in both directions need.
    rtc.direct_api().add_media(names.mid_out, MediaType::Audio);
    rtc.direct_api().declare_stream_tx(Ssrc(kOurSsrc), Ssrc(kOurRtx), names.mid_out, std::nullopt);
    rtc.direct_api().add_media(names.mid_in, MediaType::Audio);
    rtc.direct_api().declare_stream_rx(names.mid_in, Ssrc(kPeerSsrc), Ssrc(kPeerRtx), std::nullopt);
    return rtc;
}

void send_answer(PeerProcess& peer, Rtc& rtc, const Driver& driver) {
    // These values are taken from the finished session, so the answer has to follow make_session.
    // The lines have the form that read_offer takes from the peer.
    const IceCredentials own = rtc.direct_api().own_ice_credentials();
    peer.write_line("ufrag " + own.ufrag);
    peer.write_line("pwd " + own.pwd);
    const Candidate& c = rtc.ice_agent().local_candidates().at(0);
    peer.write_line("cand 1 1 udp " + std::to_string(c.prio()) + " " +
                    driver.local().ip.to_string() + " " + std::to_string(driver.local().port) +
                    " typ host");
    peer.write_line("fingerprint sha-256 " + fingerprint_text(rtc.local_fingerprint().bytes));
    peer.write_line("media " + std::to_string(kOurSsrc) + " " + std::to_string(kOurRtx));
    peer.write_line("go");
}

// Runs the driver until `done` holds, the session fails or the time is up.
bool run_until(Rtc& rtc, Driver& driver, PeerProcess& peer, Clock::time_point deadline,
               const std::function<bool()>& done) {
    while (Clock::now() < deadline) {
        peer.pump();
        // Asked before the failure checks, so a result that arrives together with the peer's
        // "failed" line still counts.
        if (done()) return true;
        if (peer.has_line("failed")) return false;
        if (!driver.turn(rtc, peer.fd(), 20ms)) return false;
    }
    // One last look, since the final turn may have brought what done waits for.
    peer.pump();
    return done();
}

struct SessionCase {
    const char* name;
    const char* tie_breaker;  // the peer's: "low" loses every role conflict, "high" wins it
    const char* profile;
    bool peer_checks_first;  // else the peer waits for our first check
    bool peer_candidate;     // else our agent learns the peer from its checks
    bool we_control;         // the role our agent ends with
    bool media;              // run the media, feedback and statistics part
};

// GoogleTest finds this by its name and prints the case name in messages instead of the bytes of
// the struct.
void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionPeer : public ::testing::TestWithParam<SessionCase> {};

// The parts build on each other: connection and roles, media both ways with the peer's gaps
// repaired, a resend that the peer asks for, then reports and statistics. Later checks count on
// the exact traffic before them, so an added packet or request changes the expected totals further
// down.
TEST_P(SessionPeer, ConnectsThroughTheRoleConflictAndCarriesMediaBothWays) {
    const SessionCase& param = GetParam();
    Driver driver;
    ASSERT_TRUE(driver.ok());
    // One profile per case, so the profile the handshake must settle on is known in advance.
    std::vector<std::string> args = {"--tie-breaker", param.tie_breaker,
                                     "--profiles",    param.profile,
                                     "--ssrc",        std::to_string(kPeerSsrc),
                                     "--rtx-ssrc",    std::to_string(kPeerRtx),
                                     "--pt",          std::to_string(kOpus),
                                     "--rtx-pt",      std::to_string(kOpusRtx),
                                     "--deadline",    "15"};
    if (param.peer_checks_first) args.emplace_back("--check-first");
    PeerProcess peer(args);
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_line("ready", 5s)) << peer.transcript();
    auto offer = read_offer(peer);
    ASSERT_TRUE(offer) << peer.transcript();

    const auto start = Clock::now();
    // Each phase has its own bound, so that a failing one does not eat the time of the rest.
    auto within = [](std::chrono::milliseconds d) { return Clock::now() + d; };
    SessionSetup names;
    Rtc rtc = make_session(start, driver, *offer, offer->fingerprint, names, param.peer_candidate);
    send_answer(peer, rtc, driver);
    ASSERT_TRUE(driver.drain(rtc));

    // ICE through the role conflict, then DTLS as client with the fingerprint check.
    const bool connected = run_until(rtc, driver, peer, within(3000ms), [&] {
        // All three are needed: the peer's line shows that its SRTP side is ready for what we send
        // next, and the event must have come out through the driver, as the checks below read it.
        return rtc.is_connected() && peer.has_line("srtp ready") &&
               !driver.events_of<event::Connected>().empty();
    });
    ASSERT_TRUE(connected) << "error: " << (driver.error() ? driver.error()->text() : "none")
                           << "\n"
                           << peer.transcript();
    const auto connected_at = Clock::now();
    EXPECT_EQ(driver.events_of<event::Connected>().size(), 1u);
    EXPECT_TRUE(rtc.is_alive());
    EXPECT_EQ(rtc.ice_agent().controlling(), param.we_control);
    // The peer prints its own role, so its flag is the opposite of ours.
    EXPECT_TRUE(
        peer.has_line(std::string("ice connected controlling=") + (param.we_control ? "0" : "1")))
        << peer.transcript();
    EXPECT_TRUE(peer.has_line(std::string("dtls connected profile=") + param.profile))
        << peer.transcript();
    ASSERT_TRUE(rtc.send_route().has_value());
    EXPECT_EQ(rtc.send_route()->first, Protocol::Udp);
    EXPECT_EQ(rtc.send_route()->second.first, driver.local());
    EXPECT_EQ(rtc.send_route()->second.second, offer->address);
    std::vector<IceState> states;
    for (const auto* s : driver.events_of<event::IceStateChanged>()) states.push_back(s->state);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), IceState::Checking);
    EXPECT_TRUE(states.back() == IceState::Connected || states.back() == IceState::Completed);
    if (!param.peer_candidate) {
        // The peer became known through its checks.
        bool learned = false;
        // Peer-reflexive is the ICE kind for an address learned from an incoming check. The
        // address must match too, so some other learned candidate does not pass.
        for (const Candidate& c : rtc.ice_agent().remote_candidates())
            learned =
                learned || (c.kind == CandidateKind::PeerReflexive && c.address == offer->address);
        EXPECT_TRUE(learned);
    }
    if (!param.media) {
        peer.write_line("end");
        return;
    }

    // Both streams: ours, then the peer's with four numbers held back.
    for (int i = 0; i < kOurPackets; ++i) {
        StreamTx* tx = rtc.direct_api().stream_tx(Ssrc(kOurSsrc));
        ASSERT_NE(tx, nullptr);
        // Numbers go up by 1 and timestamps by 960, which is 20 ms at Opus's 48 kHz. Only the
        // first packet has the marker. All are written before the session is polled again.
        auto r = tx->write_rtp(Pt(kOpus), kOurFirstSeq + static_cast<std::uint64_t>(i),
                               48000u + 960u * static_cast<std::uint32_t>(i), Clock::now(), i == 0,
                               ExtensionSet{}, true, our_payload(i));
        ASSERT_TRUE(r.has_value());
    }
    std::string held_back;
    for (std::uint16_t s : kPeerHeldBack)
        held_back += (held_back.empty() ? "" : ",") + std::to_string(s);
    peer.write_line("send " + std::to_string(kPeerFirstSeq) + " " + std::to_string(kPeerPackets) +
                    " " + held_back);
    // Written packets wait for the session's timers: polling now asks for a timeout at once.
    ASSERT_TRUE(driver.drain(rtc));
    EXPECT_LE(driver.next_timeout(), Clock::now());

    auto received = [&] {
        // Keyed by the extended number, so a packet delivered twice would hide here; the test
        // compares the number of events with the size of this map for that.
        std::map<std::uint64_t, const event::RtpPacket*> by_seq;
        for (const auto* e : driver.events_of<event::RtpPacket>()) by_seq[e->packet.seq_no] = e;
        return by_seq;
    };
    auto peer_got_ours = [&] {
        std::set<std::uint64_t> seqs;
        for (const auto& l : peer.lines_starting("rtp ssrc=" + std::to_string(kOurSsrc) + " "))
            seqs.insert(num(fields(l), "seq"));
        return seqs;
    };
    // The time also covers the repair: the four numbers held back must be missed, asked for and
    // sent again before the map has 20 entries.
    const bool media_done = run_until(rtc, driver, peer, within(1500ms), [&] {
        return received().size() >= static_cast<std::size_t>(kPeerPackets) &&
               peer_got_ours().size() >= static_cast<std::size_t>(kOurPackets);
    });
    EXPECT_TRUE(media_done) << "error: " << (driver.error() ? driver.error()->text() : "none")
                            << "\n"
                            << peer.transcript();

    // The peer decrypted every one of our packets, unchanged.
    const std::string mid_ext =
        "4:" + hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("out"), 3));
    {
        std::map<std::uint64_t, std::string> ours;
        for (const auto& l : peer.lines_starting("rtp ssrc=" + std::to_string(kOurSsrc) + " ")) {
            auto f = fields(l);
            EXPECT_EQ(num(f, "pt"), kOpus) << l;
            const std::uint64_t seq = num(f, "seq");
            EXPECT_FALSE(ours.contains(seq)) << "delivered twice: " << l;
            ours[seq] = f["data"];
            const int i = static_cast<int>(seq - kOurFirstSeq);
            EXPECT_EQ(num(f, "marker"), i == 0 ? 1u : 0u) << l;
            // The media id rides along (id 4 of the default map) until the peer reports on us.
            if (i == 0) {
                // The bytes of "out" are 6f 75 74, so the text looked for is 4:6f7574.
                EXPECT_NE(f["ext"].find(mid_ext), std::string::npos) << l;
            }
            // Sequence number 1003 gives i = 3 and the timestamp 48000 + 2880 = 50880.
            EXPECT_EQ(num(f, "ts"), 48000u + 960u * static_cast<std::uint64_t>(i)) << l;
        }
        ASSERT_EQ(ours.size(), static_cast<std::size_t>(kOurPackets)) << peer.transcript();
        for (int i = 0; i < kOurPackets; ++i)
            EXPECT_EQ(ours[kOurFirstSeq + static_cast<std::uint64_t>(i)], hex(our_payload(i))) << i;
    }

    // Every packet of the peer reached us once, with its payload, audio level and extended
    // sequence number; the held-back ones came through RTX after our NACKs.
    {
        std::map<std::uint64_t, std::map<std::string, std::string>> sent;
        for (const auto& l : peer.lines_starting("sent ssrc=" + std::to_string(kPeerSsrc) + " ")) {
            auto f = fields(l);
            std::uint64_t seq = num(f, "seq");
            // Undoes the wrap so that the keys match ours: 3 becomes 65539 and 65533 stays. This
            // works because the stream has far fewer than 65530 numbers.
            sent[seq < kPeerFirstSeq ? seq + 65536 : seq] = f;
        }
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPeerPackets)) << peer.transcript();
        auto got = received();
        EXPECT_EQ(driver.events_of<event::RtpPacket>().size(), got.size())
            << "a packet was delivered twice";
        for (const auto& [ext, f] : sent) {
            auto it = got.find(ext);
            ASSERT_NE(it, got.end()) << "missing extended seq " << ext << "\n" << peer.transcript();
            const ReceivedPacket& p = it->second->packet;
            // The header keeps the number as sent, so the extended value is cut back: 65539 gives
            // 3.
            EXPECT_EQ(p.header.sequence_number, static_cast<std::uint16_t>(ext));
            EXPECT_EQ(p.header.ssrc, Ssrc(kPeerSsrc));
            EXPECT_EQ(p.header.payload_type, Pt(kOpus));
            EXPECT_EQ(p.header.timestamp, num(f, "ts"));
            EXPECT_EQ(p.header.marker, num(f, "marker") == 1);
            EXPECT_EQ(hex(p.payload), f.at("data")) << ext;
            EXPECT_EQ(p.was_rtx, kPeerHeldBack.contains(static_cast<std::uint16_t>(ext))) << ext;
            ASSERT_TRUE(p.header.ext_vals.audio_level.has_value()) << ext;
            // The peer prints the level without its sign and the header value is negative: 30
            // there is -30 here.
            EXPECT_EQ(static_cast<int>(*p.header.ext_vals.audio_level),
                      -static_cast<int>(num(f, "level")))
                << ext;
        }
    }

    // Our NACKs named exactly the held-back numbers, for the peer's SSRC, from our SSRC.
    {
        // Requests may be repeated, so their numbers are gathered in a set. NACK uses 16-bit
        // numbers, as the held-back list does, so no extension is needed. The comparison fails on
        // a missing number and on a needless one.
        std::set<std::uint64_t> nacked;
        const auto nacks = peer.lines_starting("rtcp nack ");
        EXPECT_FALSE(nacks.empty()) << peer.transcript();
        for (const auto& l : nacks) {
            auto f = fields(l);
            EXPECT_EQ(num(f, "sender"), kOurSsrc) << l;
            EXPECT_EQ(num(f, "media"), kPeerSsrc) << l;
            for (auto s : number_list(f["seqs"])) nacked.insert(s);
        }
        EXPECT_EQ(nacked, std::set<std::uint64_t>(kPeerHeldBack.begin(), kPeerHeldBack.end()))
            << peer.transcript();
    }

    // The peer NACKs three of ours (with an SR and SDES in front): the RTX stream carries them.
    const std::set<std::uint64_t> lost_at_peer = {kOurFirstSeq + 3, kOurFirstSeq + 7,
                                                  kOurFirstSeq + 8};
    {
        std::string list;
        // The peer has these three already, as the checks above showed, so the request alone
        // brings the resends about.
        for (auto s : lost_at_peer) list += (list.empty() ? "" : ",") + std::to_string(s);
        peer.write_line("nack " + list);
    }
    auto peer_got_rtx = [&] {
        std::map<std::uint64_t, std::vector<std::string>> by_osn;
        for (const auto& l : peer.lines_starting("rtx ssrc=" + std::to_string(kOurRtx) + " "))
            by_osn[num(fields(l), "osn")].push_back(l);
        return by_osn;
    };
    const bool resent =
        run_until(rtc, driver, peer, within(1000ms), [&] { return peer_got_rtx().size() >= 3; });
    EXPECT_TRUE(resent) << peer.transcript();
    {
        auto rtx = peer_got_rtx();
        std::set<std::uint64_t> osns;
        std::set<std::uint64_t> rtx_seqs;
        for (const auto& [osn, ls] : rtx) {
            osns.insert(osn);
            for (const auto& l : ls) {
                auto f = fields(l);
                EXPECT_EQ(num(f, "pt"), kOpusRtx) << l;
                EXPECT_NE(f["ext"].find(mid_ext), std::string::npos) << l;
                // The second part of insert's result is false for a number already there. Resends
                // have a sequence of their own, so even two resends of one packet need different
                // numbers.
                EXPECT_TRUE(rtx_seqs.insert(num(f, "seq")).second)
                    << "RTX sequence number reused: " << l;
                EXPECT_EQ(f["data"], hex(our_payload(static_cast<int>(osn - kOurFirstSeq)))) << l;
            }
        }
        EXPECT_EQ(osns, lost_at_peer) << peer.transcript();
    }

    // A receiver report about the peer's stream (its RTX SSRC makes it due every second) and
    // the first statistics, one second after start.
    auto rr_blocks = [&] {
        return peer.lines_starting("rtcp rb from=" + std::to_string(kOurSsrc) +
                                   " ssrc=" + std::to_string(kPeerSsrc) + " ");
    };
    // Both are due one second after the start.
    const bool reported =
        run_until(rtc, driver, peer, std::max(within(300ms), start + 1800ms),
                  [&] { return !rr_blocks().empty() && !driver.events_of<PeerStats>().empty(); });
    EXPECT_TRUE(reported) << peer.transcript();
    const auto reported_at = Clock::now();
    {
        const auto blocks = rr_blocks();
        ASSERT_FALSE(blocks.empty()) << peer.transcript();
        // The newest block is used, as earlier ones may date from before the repairs. The highest
        // number must be 65530 + 20 - 1 = 65549, which is 13 after the wrap.
        auto f = fields(blocks.back());
        // The extended highest number: one wrap past the start.
        EXPECT_EQ(num(f, "highest"), std::uint64_t{kPeerFirstSeq} + kPeerPackets - 1)
            << blocks.back();
        // Zero although four packets were held back: the repaired ones count as received.
        EXPECT_EQ(f["lost"], "0") << blocks.back();
        EXPECT_TRUE(peer.has_line("rtcp rr ssrc=" + std::to_string(kOurSsrc) + " "))
            << peer.transcript();
    }
    {
        const auto stats = driver.events_of<PeerStats>();
        ASSERT_FALSE(stats.empty());
        const PeerStats& s = *stats.front();
        EXPECT_GE(s.timestamp, start + 1s);
        EXPECT_GT(s.peer_bytes_rx, 0u);
        EXPECT_GT(s.peer_bytes_tx, 0u);
        ASSERT_TRUE(s.selected_candidate_pair.has_value());
        EXPECT_EQ(s.selected_candidate_pair->first, driver.local());
        EXPECT_EQ(s.selected_candidate_pair->second, offer->address);
        // Without this flag the loop would pass when no entry for our stream came at all; ingress
        // does the same below.
        bool egress = false;
        for (const auto* e : driver.events_of<MediaEgressStats>()) {
            if (e->mid != names.mid_out) continue;
            egress = true;
            // Must be three in every entry, so a packet resent twice fails here even though the
            // check of the RTX lines allows it.
            EXPECT_EQ(e->packets_resent, lost_at_peer.size());
            EXPECT_GE(e->packets, static_cast<std::uint64_t>(kOurPackets));
        }
        EXPECT_TRUE(egress);
        bool ingress = false;
        for (const auto* e : driver.events_of<MediaIngressStats>()) {
            if (e->mid != names.mid_in) continue;
            ingress = true;
            // Every packet of the peer once, the repaired ones included.
            EXPECT_EQ(e->packets, static_cast<std::uint64_t>(kPeerPackets));
            EXPECT_GE(e->nacks, 1u);
        }
        EXPECT_TRUE(ingress);
    }
    // The peer's sender report reached the receive stream.
    {
        bool info = false;
        for (const auto* e : driver.events_of<event::SenderInfoReceived>())
            if (e->info.ssrc == Ssrc(kPeerSsrc)) info = e->mid == names.mid_in;
        EXPECT_TRUE(info);
    }
    EXPECT_EQ(driver.foreign_sources(), 0u) << "a datagram named another source address";
    // The message is evaluated only when the expectation fails, so an empty error is not read.
    EXPECT_FALSE(driver.error().has_value()) << driver.error()->text();
    EXPECT_FALSE(peer.has_line("srtp-error")) << peer.transcript();
    EXPECT_FALSE(peer.has_line("srtcp-error")) << peer.transcript();

    peer.write_line("end");
    std::printf(
        "[ timing ] %s: connected after %lld ms, reports after %lld ms, %zu datagrams out, %zu "
        "in\n",
        param.name,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(connected_at - start).count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(reported_at - start).count()),
        driver.datagrams_sent(), driver.datagrams_received());
    if (const auto stats = driver.events_of<PeerStats>(); !stats.empty()) {
        const PeerStats& s = *stats.front();
        auto opt = [](const std::optional<float>& v) {
            return v ? std::to_string(*v) : std::string("none");
        };
        // The strings made here live until printf returns, so the c_str() pointers stay valid. The
        // round trip time is in microseconds.
        std::printf(
            "[ stats  ] peer: rtt %s, ingress loss %s, egress loss %s, bytes %llu in / %llu out\n",
            s.rtt ? std::to_string(
                        std::chrono::duration_cast<std::chrono::microseconds>(*s.rtt).count())
                        .c_str()
                  : "none",
            opt(s.ingress_loss_fraction).c_str(), opt(s.egress_loss_fraction).c_str(),
            static_cast<unsigned long long>(s.peer_bytes_rx),
            static_cast<unsigned long long>(s.peer_bytes_tx));
        for (const auto* e : driver.events_of<MediaIngressStats>())
            std::printf(
                "[ stats  ] ingress %s: %llu packets, %llu bytes, %llu nacks, loss %s, rtt %s\n",
                e->mid.debug().c_str(), static_cast<unsigned long long>(e->packets),
                static_cast<unsigned long long>(e->bytes),
                static_cast<unsigned long long>(e->nacks), opt(e->loss).c_str(),
                e->rtt ? "set" : "none");
        for (const auto* e : driver.events_of<MediaEgressStats>())
            std::printf(
                "[ stats  ] egress %s: %llu packets, %llu resent, %llu nacks, loss %s, rtt %s\n",
                e->mid.debug().c_str(), static_cast<unsigned long long>(e->packets),
                static_cast<unsigned long long>(e->packets_resent),
                static_cast<unsigned long long>(e->nacks), opt(e->loss).c_str(),
                e->rtt ? "set" : "none");
    }
}

// Between them the cases cover both role outcomes, three SRTP profiles, and a peer known in
// advance or learned from its checks. The last argument turns the case names into test names,
// which GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Roles, SessionPeer,
    ::testing::Values(
        SessionCase{"WeWinTheRoleConflict", "low", "SRTP_AES128_CM_SHA1_80", false, true, true,
                    true},
        SessionCase{"PeerWinsTheRoleConflict", "high", "SRTP_AEAD_AES_128_GCM", false, true, false,
                    true},
        // Two controlled agents, the peer's check first: ours holds the larger tie-breaker,
        // answers 487 and stays controlled; the peer takes the controlling role.
        SessionCase{"PeerChecksFirstConnectOnly", "low", "SRTP_AEAD_AES_256_GCM", true, false,
                    false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Only our side gets a wrong fingerprint; the peer is told the right one of ours. The session must
// end with an error from polling, send no media and stay dead.
TEST(SessionPeerFingerprint, WrongExpectedFingerprintEndsTheSession) {
    Driver driver;
    ASSERT_TRUE(driver.ok());
    PeerProcess peer({"--tie-breaker", "low", "--deadline", "10"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_line("ready", 5s)) << peer.transcript();
    auto offer = read_offer(peer);
    ASSERT_TRUE(offer) << peer.transcript();

    std::vector<std::uint8_t> wrong = offer->fingerprint;
    // One bit in the last byte: the length stays 32, which read_offer has made sure of, so only
    // the comparison can fail.
    wrong[31] ^= 0x01;
    const auto start = Clock::now();
    SessionSetup names;
    Rtc rtc = make_session(start, driver, *offer, wrong, names);
    // Media written early waits for keys that must never come.
    for (int i = 0; i < 5; ++i) {
        // make_session has declared this stream. The writes must be accepted although no keys
        // exist yet.
        auto r = rtc.direct_api()
                     .stream_tx(Ssrc(kOurSsrc))
                     ->write_rtp(Pt(kOpus), kOurFirstSeq + static_cast<std::uint64_t>(i),
                                 960u * static_cast<std::uint32_t>(i), start, false, ExtensionSet{},
                                 true, our_payload(i));
        ASSERT_TRUE(r.has_value());
    }
    send_answer(peer, rtc, driver);
    ASSERT_TRUE(driver.drain(rtc));

    // The result is ignored because run_until returns false as soon as a turn fails, which is the
    // outcome wanted here; the error is checked by itself.
    run_until(rtc, driver, peer, start + 4s, [&] { return driver.error().has_value(); });
    ASSERT_TRUE(driver.error().has_value()) << peer.transcript();
    EXPECT_TRUE(driver.error_from_poll());
    EXPECT_EQ(driver.error()->kind(), RtcError::Kind::RemoteSdp) << driver.error()->debug();
    ASSERT_NE(driver.error()->get_if<std::string>(), nullptr);
    EXPECT_EQ(*driver.error()->get_if<std::string>(), "remote fingerprint no match");
    EXPECT_FALSE(rtc.is_alive());
    EXPECT_FALSE(rtc.is_connected());
    EXPECT_TRUE(driver.events_of<event::Connected>().empty());

    // Dead: inputs change nothing and the only output is a timeout far away.
    ASSERT_TRUE(rtc.handle_input(RtcInput::timeout(Clock::now())).has_value());
    auto out = rtc.poll_output();
    ASSERT_TRUE(out.has_value());
    ASSERT_NE(out->timeout(), nullptr);
    // More than a year ahead, so a caller that sleeps until the timeout is not woken by a dead
    // session.
    EXPECT_GT(out->timeout()->at, Clock::now() + std::chrono::hours(24 * 365));
    // Nothing was protected for a peer whose certificate failed the check (the peer itself
    // completes its handshake and would decrypt what came).
    peer.wait_for_line("dtls connected", 300ms);
    // The wait above reads the peer but does not drive the session, so whatever shows here was
    // sent before. The space in the prefix keeps "srtcp-error" lines out of the second check.
    EXPECT_FALSE(peer.has_line("rtp ")) << peer.transcript();
    EXPECT_FALSE(peer.has_line("srtcp ")) << peer.transcript();
    peer.write_line("end");
}

}  // namespace
}  // namespace rilk
