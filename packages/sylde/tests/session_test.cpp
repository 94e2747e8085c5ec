// The media session's start and the task against a scripted UDP server that never completes
// a handshake: refused inputs, dropped datagrams, the ways the task ends.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "session_fixture.hpp"

namespace sylde {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::fingerprint_value;
using test::start_blocking;
using test::transport_to;
using Clock = std::chrono::steady_clock;

// Each row gives a fingerprint list and the exact error text expected, or an empty string when the
// parse must succeed. The rows also fix the order of the checks: a first entry of sha-1 with value
// "zz" fails as not colon-hex, so the hex is judged before the algorithm and the length.
TEST(ServerFingerprint, TakesOnlyColonHexSha256OfTheFirstEntry) {
    const std::string upper = fingerprint_value(0xAB);
    const std::string lower = fingerprint_value(0xAB, false);
    const std::string not_hex = "server fingerprint is not colon-hex";
    const std::string not_sha = "server fingerprint is not sha-256";
    struct Case {
        std::vector<DtlsFingerprint> list;
        std::string error;  // empty: taken
    };
    // The row with '+' rewrites the first two pieces as "+AB:0AB" and leaves the rest, so the list
    // still has 32 pieces and must give the same 32 bytes. The sha-1 row near the end cuts the
    // text to 20 * 3 - 1 = 59 characters, 20 whole pieces with no trailing colon, so that only the
    // digest's kind is wrong and not its form.
    const std::vector<Case> cases = {
        {{{"sha-256", upper}}, ""},
        {{{"sha-256", lower}}, ""},
        {{{"SHA-256", upper}}, ""},
        // Pieces may carry a '+' and leading zeros.
        {{{"sha-256", "+" + upper.substr(0, 2) + ":0" + upper.substr(3)}}, ""},
        // Only the first entry counts.
        {{{"sha-256", upper}, {"sha-1", "zz"}}, ""},
        {{{"sha-1", "zz"}, {"sha-256", upper}}, not_hex},
        {{}, "server transport carries no fingerprint"},
        {{{"sha-256", ""}}, not_hex},
        {{{"sha-256", "AB:CD:"}}, not_hex},
        {{{"sha-256", "AB::CD"}}, not_hex},
        {{{"sha-256", "ABCD"}}, not_hex},
        {{{"sha-256", "+"}}, not_hex},
        {{{"sha-256", "-1:AB"}}, not_hex},
        {{{"sha-256", upper.substr(0, upper.size() - 1) + "G"}}, not_hex},
        // Well-formed but not what the transport checks: fail closed.
        {{{"sha-256", "AB:CD:EF"}}, not_sha},
        {{{"sha-256", upper + ":00"}}, not_sha},
        {{{"sha-512", upper}}, not_sha},
        {{{"sha-1", upper.substr(0, 20 * 3 - 1)}}, not_sha},
        {{{"", upper}}, not_sha},
    };
    for (const auto& c : cases) {
        const auto got = parse_server_fingerprint(c.list);
        // The empty list is a row too, so the label must not touch list[0] before checking for it.
        const std::string shown =
            c.list.empty() ? "(none)" : c.list[0].algorithm + " " + c.list[0].value;
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().to_string();
            EXPECT_EQ(got->hash_func, "sha-256") << shown;
            EXPECT_EQ(got->digest, std::vector<std::uint8_t>(32, 0xAB)) << shown;
        } else {
            ASSERT_FALSE(got.has_value()) << shown;
            EXPECT_EQ(got.error(), VoiceError::protocol(c.error)) << shown;
        }
    }
}

// The bytes i * 37 + 5 are all different, so a swapped or repeated byte would show. They also
// include values below 16: i = 0 gives 05, and i = 7 gives 264, which wraps to 08, so the leading
// zero of a piece is covered.
TEST(ServerFingerprint, UpperAndLowerCaseGiveTheSameBytes) {
    std::vector<std::uint8_t> d(32);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const std::string upper = colon_hex(d);
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With digits alone both texts would be equal and the lower-case parse would prove nothing.
    // The byte for i = 1 is 42, "2A", so there are letters to change.
    ASSERT_NE(upper, lower);
    EXPECT_EQ(parse_server_fingerprint({{"sha-256", upper}})->digest, d);
    EXPECT_EQ(parse_server_fingerprint({{"sha-256", lower}})->digest, d);
    // A literal checks the writer on its own: a round trip would not notice a missing leading zero
    // or lower-case digits, since the parser takes both.
    EXPECT_EQ(colon_hex({0x0A, 0xFF}), "0A:FF");
}

// Protocol names are matched without regard to case, and an unknown or empty one is refused. A
// refused address appears in the error without its port or brackets.
TEST(HostCandidate, RefusesProtocolsAndAddressesNoPeerCanUse) {
    struct Case {
        std::string address;
        std::string protocol;
        std::string error;  // empty: a host candidate
    };
    const std::vector<Case> cases = {
        {"192.0.2.1:5000", "udp", ""},
        {"192.0.2.1:5000", "UDP", ""},
        {"192.0.2.1:5000", "tcp", ""},
        {"192.0.2.1:5000", "SslTcp", ""},
        {"192.0.2.1:5000", "tls", ""},
        {"127.0.0.1:5000", "udp", ""},
        {"[2001:db8::1]:5000", "udp", ""},
        {"192.0.2.1:5000", "sctp", "invalid protocol"},
        {"192.0.2.1:5000", "", "invalid protocol"},
        {"0.0.0.0:5000", "udp", "invalid ip 0.0.0.0"},
        {"255.255.255.255:5000", "udp", "invalid ip 255.255.255.255"},
        {"169.254.1.1:5000", "udp", "invalid ip 169.254.1.1"},
        {"224.0.0.1:5000", "udp", "invalid ip 224.0.0.1"},
        {"239.255.255.255:5000", "udp", "invalid ip 239.255.255.255"},
        {"223.255.255.255:5000", "udp", ""},
        {"240.0.0.1:5000", "udp", ""},
        {"[::]:5000", "udp", "invalid ip ::"},
        {"[ff02::1]:5000", "udp", "invalid ip ff02::1"},
        {"[fe80::1]:5000", "udp", ""},
    };
    for (const auto& c : cases) {
        const auto addr = rilk::SocketAddr::parse(c.address);
        // Every address in the table must parse, the refused ones included. This way a typo in a
        // row stops here and is not mistaken for a refusal by host_candidate.
        ASSERT_TRUE(addr) << c.address;
        const auto got = host_candidate(*addr, c.protocol);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.address << " " << c.protocol << ": " << got.error();
            EXPECT_EQ(got->address, *addr);
            EXPECT_EQ(got->kind, rilk::CandidateKind::Host);
        } else {
            ASSERT_FALSE(got.has_value()) << c.address << " " << c.protocol;
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // The loop compares only address and kind, so this checks that the protocol named in the text
    // ends up in the candidate.
    EXPECT_EQ(host_candidate(*rilk::SocketAddr::parse("192.0.2.1:1"), "tls")->protocol,
              rilk::Protocol::Tls);
}

// Both times are passed in, so nothing here sleeps or depends on the machine's speed. A timeout
// already past gives 1 ms, never zero or a negative wait, and one 3 s away is cut to 50 ms.
TEST(SessionSleep, ClampsTheWaitToOneToFiftyMilliseconds) {
    const auto now = Clock::now();
    struct Case {
        std::chrono::nanoseconds until_timeout;
        std::chrono::nanoseconds sleep;
    };
    const std::vector<Case> cases = {
        {-3s, 1ms},   {0ns, 1ms},   {500us, 1ms}, {1ms, 1ms}, {20ms, 20ms},
        {49ms, 49ms}, {50ms, 50ms}, {51ms, 50ms}, {3s, 50ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sleep_toward(now + c.until_timeout, now), c.sleep) << c.until_timeout.count();
}

// The third argument counts the timer inputs already given one after another. An empty result
// means the timeout is served now; a duration means the thread sleeps first.
TEST(SessionSleep, ATimeoutThatHasComeIsServedWithoutASleepAFewTimesInARow) {
    const auto now = Clock::now();
    constexpr unsigned most = DUE_TIMEOUTS_IN_A_ROW;
    // With a limit of 1, the second due timeout of a frame would already get the 1 ms sleep. The
    // rows below are built from this constant, so they follow it when it changes: a count of most
    // - 1 is the last one served at once, most the first that sleeps.
    static_assert(most >= 2, "an audio frame needs two: its packet stamped, the pacer's look");
    struct Case {
        std::chrono::nanoseconds until_timeout;
        unsigned given_in_a_row;
        std::optional<std::chrono::nanoseconds> sleep;  // none: the timer input now
    };
    const std::vector<Case> cases = {
        {-3s, 0, std::nullopt},
        {0ns, 0, std::nullopt},
        {-1ns, most - 1, std::nullopt},
        // Past the run of timer inputs, the 1 ms sleep: a timeout that stays due never spins.
        {0ns, most, 1ms},
        {-3s, most + 5, 1ms},
        // Not come yet: the sleep, even when it is close.
        {1ns, 0, 1ms},
        {500us, 0, 1ms},
        {20ms, 0, 20ms},
        {20ms, most, 20ms},
        {3s, 0, 50ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wait_before_timeout(now + c.until_timeout, now, c.given_in_a_row), c.sleep)
            << c.until_timeout.count() << " ns, " << c.given_in_a_row << " given";
}

// All rows fit one rule: the old timer is kept if it is still ahead of now, no later than the
// sleep's end, and no earlier than the timeout or the end, whichever comes first. For example,
// with a timeout at 500 us and an end at 1 ms, a timer at 800 us is kept and one at 300 us is not.
TEST(SessionSleep, TheTimerOfAnEarlierPassIsKeptOnlyWhenItsWakeIsTheOneAsked) {
    const auto now = Clock::now();
    struct Case {
        std::chrono::nanoseconds alarm, timeout, end;
        bool keep;
    };
    const std::vector<Case> cases = {
        {20ms, 20ms, 20ms, true},
        // The transport's timeout moved later: the old timer would wake the thread for nothing.
        {10ms, 20ms, 20ms, false},
        {1ms, 3s, 50ms, false},
        // It moved earlier: the old timer would come late.
        {30ms, 20ms, 20ms, false},
        // The 50 ms ceiling: only a timer at the sleep's own end.
        {50ms, 3s, 50ms, true},
        {40ms, 3s, 50ms, false},
        // A timeout less than 1 ms ahead (or one still due after a run of timer inputs): a
        // timer between it and the 1 ms sleep's end serves it.
        {800us, 500us, 1ms, true},
        {800us, -1ms, 1ms, true},
        {300us, 500us, 1ms, false},
        // Run out already: never waited on again.
        {0ns, -1ms, 1ms, false},
        {-1ms, -1ms, 1ms, false},
    };
    // Alarm, timeout and end are offsets from the same instant, so a value of zero or less means
    // that the time has come.
    for (const auto& c : cases)
        EXPECT_EQ(keep_alarm(now + c.alarm, now + c.timeout, now + c.end, now), c.keep)
            << "alarm " << c.alarm.count() << " timeout " << c.timeout.count() << " end "
            << c.end.count();
}

// Every case uses the same server socket. The single receive after the loop therefore covers them
// all: a datagram sent by any failed start would be waiting there.
TEST(MediaSessionStart, RefusesWhatItCannotReach) {
    FakeServer server;
    const std::uint32_t port = server.port();
    const std::string no_address = "server candidate is not an address";
    struct Case {
        std::string name;
        TransportInfo transport;
        VoiceError::Kind kind;
        std::string text;  // the whole detail, or its start when it ends with "*"
    };
    TransportInfo no_candidate = transport_to("127.0.0.1", port);
    no_candidate.ice_candidates.clear();
    std::vector<Case> cases = {
        {"no candidate", no_candidate, VoiceError::Kind::Protocol,
         "server transport carries no candidate"},
        {"host name", transport_to("localhost", port), VoiceError::Kind::Protocol, no_address},
        {"IPv6 without brackets", transport_to("::1", port), VoiceError::Kind::Protocol,
         no_address},
        {"port 70000", transport_to("127.0.0.1", 70000), VoiceError::Kind::Protocol, no_address},
        {"empty address", transport_to("", port), VoiceError::Kind::Protocol, no_address},
        {"IPv6 from an IPv4 socket", transport_to("[::1]", port), VoiceError::Kind::Device,
         "udp connect: *"},
        // Linux connects 0.0.0.0 as loopback; the candidate rule still refuses it.
        {"server candidate refused", transport_to("0.0.0.0", port), VoiceError::Kind::Internal,
         "remote candidate: invalid ip 0.0.0.0"},
        {"no fingerprint", transport_to("127.0.0.1", port), VoiceError::Kind::Protocol,
         "server transport carries no fingerprint"},
        {"trailing colon", transport_to("127.0.0.1", port, {{"sha-256", "AB:CD:"}}),
         VoiceError::Kind::Protocol, "server fingerprint is not colon-hex"},
        {"wrong algorithm", transport_to("127.0.0.1", port, {{"sha-1", fingerprint_value(1)}}),
         VoiceError::Kind::Protocol, "server fingerprint is not sha-256"},
    };
    // Index 7 is the "no fingerprint" row, which was built with the default fingerprint like its
    // neighbours. The index depends on the row order: a row inserted above it would make this line
    // empty another case's list.
    cases[7].transport.dtls_parameters.fingerprints.clear();
    for (const auto& c : cases) {
        const auto got = start_blocking(c.transport);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().to_string();
        // A text ending in '*' is compared only up to the star; what follows "udp connect: " is
        // left open.
        if (c.text.ends_with('*'))
            EXPECT_TRUE(got.error().detail().starts_with(c.text.substr(0, c.text.size() - 1)))
                << c.name << ": " << got.error().detail();
        else
            EXPECT_EQ(got.error().detail(), c.text) << c.name;
    }
    // Nothing was sent toward the server by a start that failed.
    EXPECT_FALSE(server.receive(100ms).has_value());
}

// The start returns the local ICE and DTLS parameters although the server has not answered
// anything, so the caller can announce them first.
TEST(MediaSessionStart, AnnouncesItselfAndStartsChecking) {
    FakeServer server;
    const TransportInfo transport = transport_to("127.0.0.1", server.port());
    auto start = start_blocking(transport);
    ASSERT_TRUE(start.has_value()) << start.error().to_string();
    EXPECT_EQ(start->transport_id, transport.id);
    EXPECT_FALSE(start->local_ice.username_fragment.empty());
    EXPECT_FALSE(start->local_ice.password.empty());
    EXPECT_FALSE(start->local_ice.ice_lite);
    EXPECT_EQ(start->local_dtls.role, DtlsRole::Client);
    ASSERT_EQ(start->local_dtls.fingerprints.size(), 1u);
    const DtlsFingerprint& fp = start->local_dtls.fingerprints[0];
    EXPECT_EQ(fp.algorithm, "sha-256");
    // 32 bytes: two upper-case digits each, colons between.
    ASSERT_EQ(fp.value.size(), 32u * 3 - 1);
    // In 95 characters the colons stand at 2, 5 and so on up to 92. The last index, 94, leaves
    // remainder 1 and so must be a digit.
    for (std::size_t i = 0; i < fp.value.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(fp.value[i], ':') << i;
        else
            EXPECT_TRUE(std::isdigit(fp.value[i]) || (fp.value[i] >= 'A' && fp.value[i] <= 'F'))
                << fp.value;
    }

    // The first ICE check carries our username fragment after the server's.
    auto check = server.receive(1000ms);
    ASSERT_TRUE(check.has_value());
    // The datagram must first be recognised as STUN. The username attribute is plain text inside
    // the message, so the raw bytes can then be searched for it without decoding attributes.
    auto contents = rilk::DatagramContents::classify(*check);
    ASSERT_TRUE(contents.has_value());
    ASSERT_TRUE(std::holds_alternative<rilk::StunMessage>(contents->value));
    const std::string text(check->begin(), check->end());
    EXPECT_NE(text.find("srvufrag:" + start->local_ice.username_fragment), std::string::npos);

    ASSERT_TRUE(start->session.send({SessionInput::Close{}}).has_value());
    EXPECT_TRUE(test::wait_queue_end(start->events, 2000ms));
}

// The first byte is set apart because it decides which protocol a datagram is taken for. With n =
// 0 there is no first byte to set, and the result is an empty datagram.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> b(n, fill);
    if (n) b[0] = first;
    return b;
}

// An RTP-shaped datagram (version 2, payload type 111) of n bytes.
std::vector<std::uint8_t> rtp_shaped(std::size_t n) {
    // The second byte is written without a check, so n must be at least 2. The smallest size used
    // here is 12, the fixed RTP header.
    std::vector<std::uint8_t> b = bytes(n, 0x80);
    b[1] = 111;
    return b;
}

TEST(MediaSessionTask, DropsUnusableDatagramsAndGivesUpFiveSecondsAfterStart) {
    // The logger is shared with other tests in the process, so old messages are cleared before the
    // check for silence below.
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    FakeServer server;
    auto probe = std::make_shared<SessionProbe>();
    // Taken before the start, so the measured time includes all of the task's own wait and cannot
    // come out shorter than the limit.
    const auto started = Clock::now();
    auto start = start_blocking(transport_to("127.0.0.1", server.port()), {CONSENT_LIMIT, probe});
    ASSERT_TRUE(start.has_value()) << start.error().to_string();
    ASSERT_TRUE(server.receive(1000ms).has_value());

    std::vector<std::uint8_t> bad_cookie = bytes(20, 0x00, 0);
    bad_cookie[1] = 0x01;  // a binding request, length 0, but no magic cookie
    // The first bytes 2, 19, 64, 127, 192 and 255 sit at the edges of the gaps between STUN (0 and
    // 1 here), DTLS (20 to 63) and RTP or RTCP (128 to 191). The next rows have a valid first byte
    // but too little data: 19 bytes is one short of a STUN header.
    const std::vector<std::vector<std::uint8_t>> unusable = {
        {},
        bytes(24, 2),
        bytes(24, 19),
        bytes(24, 64),
        bytes(24, 127),
        bytes(24, 192),
        bytes(24, 255),
        bytes(19, 0),
        bytes(10, 1),
        bytes(2, 128),
        bytes(2, 191),
        bad_cookie,
    };
    for (const auto& d : unusable) ASSERT_TRUE(server.send(d));
    // Longer than the receive buffer: dropped whole, never passed on cut.
    ASSERT_TRUE(server.send(rtp_shaped(3000)));
    // One byte over the limit, to pair with the 2048 bytes that must still pass.
    ASSERT_TRUE(server.send(rtp_shaped(2049)));
    // These fit and reach the transport (which drops them itself: no keys yet).
    ASSERT_TRUE(server.send(rtp_shaped(2048)));
    ASSERT_TRUE(server.send(rtp_shaped(12)));

    // The two datagrams that fit are sent last. Once both have been handed on, the earlier ones
    // have been dealt with too, and the other counters can be read once. The time limit turns a
    // missing datagram into a failed check instead of a hang.
    const auto limit = Clock::now() + 2s;
    while (probe->handed_rtp.load() < 2 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(probe->handed_rtp.load(), 2u);
    EXPECT_EQ(probe->unclassified.load(), unusable.size());
    EXPECT_EQ(probe->oversized.load(), 2u);
    EXPECT_EQ(probe->handed_stun.load() + probe->handed_dtls.load() + probe->handed_rtcp.load(),
              0u);
    // Dropped datagrams are counted by the probe but must not write a log line each.
    EXPECT_TRUE(log.messages(SESSION_TARGET).empty());

    // No answer ever comes: the handshake deadline ends the task.
    std::vector<SessionEvent> before;
    // The 8 s wait is also the upper bound on giving up; the lower bound is checked against
    // HANDSHAKE_LIMIT.
    auto failed = test::wait_for_event<SessionEvent::Failed>(start->events, 8000ms, &before);
    const auto elapsed = Clock::now() - started;
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error, VoiceError::udp_blocked());
    EXPECT_GE(elapsed, HANDSHAKE_LIMIT);
    for (const auto& e : before)
        EXPECT_FALSE(std::holds_alternative<SessionEvent::Connected>(e.event));
    // Failed ends the event queue by itself: no Closed follows it.
    std::vector<SessionEvent> after;
    EXPECT_TRUE(test::wait_queue_end(start->events, 2000ms, &after));
    EXPECT_TRUE(after.empty());
}

TEST(MediaSessionTask, CloseIsTheLastEventAndLaterSendsFail) {
    FakeServer server;
    auto start = start_blocking(transport_to("127.0.0.1", server.port()));
    ASSERT_TRUE(start.has_value()) << start.error().to_string();
    SessionSender& tx = start->session;
    ASSERT_TRUE(tx.send({SessionInput::AddSendStream{0, 1234, "0"}}).has_value());
    ASSERT_TRUE(tx.send({SessionInput::AudioFrame{111, -30, true, 1234, 0, 1, {1, 2, 3}}}));
    // The frame sent after this races with the end of the task and may be accepted or refused, so
    // its result is ignored.
    ASSERT_TRUE(tx.send({SessionInput::Close{}}).has_value());
    (void)tx.send({SessionInput::AudioFrame{111, -30, true, 1234, 960, 2, {4, 5, 6}}});

    std::vector<SessionEvent> events;
    ASSERT_TRUE(test::wait_queue_end(start->events, 2000ms, &events));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Closed>(events.back().event));
    // Together with the check on the last event this proves that Closed comes exactly once.
    // Writing i + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_FALSE(std::holds_alternative<SessionEvent::Closed>(events[i].event));

    // The input queue goes right after the event queue.
    std::expected<void, VoiceError> sent;
    const auto limit = Clock::now() + 1s;
    // The events may end a moment before the input queue does, so a send can still succeed at
    // first. It is repeated every 5 ms for up to 1 s until one is refused, and only that error is
    // compared.
    do {
        sent = tx.send({SessionInput::AudioFrame{111, -30, true, 1234, 1920, 3, {7}}});
        if (sent) std::this_thread::sleep_for(5ms);
    } while (sent && Clock::now() < limit);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), VoiceError::internal("media session task gone"));
}

TEST(MediaSessionTask, DroppingEverySenderCloses) {
    FakeServer server;
    auto start = start_blocking(transport_to("127.0.0.1", server.port()));
    ASSERT_TRUE(start.has_value()) << start.error().to_string();
    {
        // The copy is made before the move, while the original still holds a sender. At the end of
        // the block both are destroyed and start->session has been moved from, so no sender is
        // left, while start itself stays alive for its events.
        SessionSender copy = start->session;
        SessionSender gone = std::move(start->session);
    }
    std::vector<SessionEvent> events;
    ASSERT_TRUE(test::wait_queue_end(start->events, 2000ms, &events));
    ASSERT_FALSE(events.empty());
    // Losing the last sender ends the task just as an explicit Close does, with Closed and not
    // Failed.
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Closed>(events.back().event));
}

}  // namespace
}  // namespace sylde
