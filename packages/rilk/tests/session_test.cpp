// The session object on an in-memory link with a virtual clock.
#include <gtest/gtest.h>

#include <set>

#include "rilk/rtc.hpp"
#include "rilk/testing/rtc_test_access.hpp"
#include "rilk/testing/session_link.hpp"
#include "rtc/session.hpp"

using namespace rilk;
using rilk::testing::Dir;
using rilk::testing::SessionLink;
using namespace std::chrono_literals;

namespace {

// The tests share these identifiers: the 0x111x streams are sent by the session under test, 0x2222
// is received from the simulated peer, and 111 is the payload type of the first entry in the
// default codec table, as RtcConfig.DefaultsAndConstruction asserts.
const Ssrc kOurAudio{0x1111};
const Ssrc kOurRtx{0x1112};
const Ssrc kPeerAudio{0x2222};
const Pt kOpus{111};

// Opus with a repair payload type, so NACKs can be answered.
RtcConfig config_with_opus_rtx() {
    // Entry 0 is the audio entry with payload type 111. Giving it 112 for repairs makes a packet
    // with type 112 a retransmission, so tests that use this config feed Pt(112) on a repair SSRC.
    RtcConfig c = RtcConfig::new_().set_rtp_mode(true);
    c.codec_config[0].resend = Pt(112);
    return c;
}

// Taking ints lets a test write plain literals such as 0xFE without a cast on each one. The cast
// keeps the low eight bits, so a value above 255 would wrap silently.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Folds the result into one string, so a table can hold error texts and datagram kinds in the same
// column. The last return is a fall-through: whatever is not one of the three alternatives tested
// above it is reported as rtcp.
std::string classify_text(const std::vector<std::uint8_t>& b) {
    auto r = DatagramContents::classify(b);
    if (!r) return r.error();
    if (std::holds_alternative<StunMessage>(r->value)) return "stun";
    if (std::holds_alternative<DatagramContents::Dtls>(r->value)) return "dtls";
    if (std::holds_alternative<DatagramContents::Rtp>(r->value)) return "rtp";
    return "rtcp";
}

}  // namespace

// Pins the ranges of the first byte: 20 to 63 is DTLS, 128 to 191 is RTP or RTCP, and 64 to 127
// and 192 are refused. Within the RTP range the second byte decides with its top bit ignored: 0xC8
// and 0x48 both give rtcp, 0xE0 and 0x60 both give rtp. Two bytes are too few even when both would
// match.
TEST(RtcClassify, FirstAndSecondByteDecide) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string want;
    };
    // A STUN header is 20 bytes long. Nineteen zeros are therefore refused before any parsing,
    // while twenty reach the STUN parser and fail there on the magic cookie, which gives a
    // different error text.
    std::vector<std::uint8_t> stun19(19, 0), stun20(20, 0);
    const std::vector<Case> cases = {
        {{}, "Empty datagram"},
        {stun19, "Unknown datagram"},
        {stun20, "magic cookie mismatch"},
        {bytes_of({20, 0, 0}), "dtls"},
        {bytes_of({63, 0, 0}), "dtls"},
        {bytes_of({64, 0, 0}), "Unknown datagram"},
        {bytes_of({127, 0, 0}), "Unknown datagram"},
        {bytes_of({128, 0xC8, 0}), "rtcp"},
        {bytes_of({191, 0x48, 0}), "rtcp"},
        {bytes_of({128, 0xE0, 0}), "rtp"},
        {bytes_of({128, 0x60, 0}), "rtp"},
        {bytes_of({128, 0x60}), "Unknown datagram"},
        {bytes_of({192, 0x60, 0}), "Unknown datagram"},
    };
    // A failure prints only the length of the input, so several three-byte rows look alike in the
    // log; the expected text tells them apart.
    for (const auto& c : cases) EXPECT_EQ(classify_text(c.bytes), c.want) << c.bytes.size();
}

TEST(RtcConfig, DefaultsAndConstruction) {
    RtcConfig a = RtcConfig::new_();
    RtcConfig b = RtcConfig::new_();
    ASSERT_EQ(a.codec_config.size(), 13u);
    // Two fresh configs compare equal because nothing in the codec table is random. The random
    // values appear once a session is created, as the credential checks below show.
    EXPECT_EQ(a.codec_config, b.codec_config);
    int audio = 0;
    for (const auto& p : a.codec_config) audio += is_audio_codec(p.codec) ? 1 : 0;
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(a.codec_config[0].pt, Pt(111));
    EXPECT_FALSE(a.rtp_mode);
    EXPECT_FALSE(a.stats_interval);

    const Instant t0 = std::chrono::steady_clock::now();
    Rtc r1 = RtcConfig::new_().create_rtc(t0);
    Rtc r2 = RtcConfig::new_().create_rtc(t0);
    const IceCredentials c1 = r1.direct_api().own_ice_credentials();
    const IceCredentials c2 = r2.direct_api().own_ice_credentials();
    EXPECT_EQ(c1.ufrag.size(), 16u);
    EXPECT_EQ(c1.pwd.size(), 22u);
    EXPECT_NE(c1.ufrag, c2.ufrag);
    EXPECT_NE(c1.pwd, c2.pwd);
    EXPECT_NE(r1.ice_agent().tie_breaker(), r2.ice_agent().tie_breaker());
    // Generated credentials contain neither w nor W. The rule binds generated values only: the
    // password supplied further down contains a w and is kept.
    for (const auto& s : {c1.ufrag, c1.pwd, c2.ufrag, c2.pwd})
        EXPECT_EQ(s.find_first_of("wW"), std::string::npos);
    EXPECT_FALSE(r1.ice_agent().controlling());
    EXPECT_GE(r1.random_value(), 1u);
    // The upper bound is 2^62 - 1, so together with the line above the value is non-zero and
    // leaves the top two bits clear.
    EXPECT_LE(r1.random_value(), 0x3fffffffffffffffull);
    EXPECT_EQ(r1.local_fingerprint().hash_func, "sha-256");
    EXPECT_EQ(r1.local_fingerprint().bytes.size(), 32u);
    EXPECT_NE(r1.local_fingerprint(), r2.local_fingerprint());

    RtcConfig given = RtcConfig::new_();
    // Supplied credentials are used exactly as given. A one-letter ufrag and a password with a
    // colon and a space pass through creation without being checked, escaped or replaced.
    given.local_ice_credentials = IceCredentials{"u", "a:b w"};
    Rtc r3 = std::move(given).create_rtc(t0);
    EXPECT_EQ(r3.direct_api().own_ice_credentials(), (IceCredentials{"u", "a:b w"}));

    // Polled before any input: a timeout no earlier than the construction instant.
    auto out = r1.poll_output();
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->timeout());
    EXPECT_GE(out->timeout()->at, t0);
}

namespace {

// What a session drew from its random sources: credentials, tie-breaker, identifiers,
// starting sequence numbers and the first STUN transaction id it sent.
struct Draws {
    IceCredentials creds;
    std::uint64_t tie_breaker = 0;
    std::uint64_t random_value = 0;
    std::string cname;
    std::uint16_t first_seq = 0;
    TransactionId first_transaction{};
    // The defaulted comparison covers every field, so a field added to Draws joins the replay
    // check by itself. The checks for different seeds in TestSeedReplaysEveryRandomDraw name their
    // fields one by one and have to be extended by hand.
    friend bool operator==(const Draws&, const Draws&) = default;
};

// Runs a fixed script against a new session, so two calls with the same seed make their draws in
// the same order. The start instant differs between calls, and the equality check in the test
// below therefore also shows that no recorded value depends on the clock.
Draws draws_of(std::optional<std::uint64_t> seed) {
    RtcConfig config = RtcConfig::new_();
    if (seed) RtcConfigTestAccess::set_random_seed(config, *seed);
    const Instant t0 = std::chrono::steady_clock::now();
    Rtc rtc = std::move(config).create_rtc(t0);
    Draws d;
    d.creds = rtc.direct_api().own_ice_credentials();
    d.tie_breaker = rtc.ice_agent().tie_breaker();
    d.random_value = rtc.random_value();
    d.cname = rtc.direct_api().add_media(Mid::from("a"), MediaType::Audio).cname;
    d.first_seq = static_cast<std::uint16_t>(
        rtc.direct_api()
            .declare_stream_tx(kOurAudio, std::nullopt, Mid::from("a"), std::nullopt)
            .next_seq());
    // One candidate on each side plus the peer's credentials is enough for the agent to start a
    // connectivity check, and the timeout input then lets it send the first binding request.
    IceAgent& ice = rtc.ice_agent();
    ice.add_own_candidate(Candidate::host(*SocketAddr::parse("10.0.0.1:4000")));
    ice.add_peer_candidate(Candidate::host(*SocketAddr::parse("10.0.0.2:5000")));
    // These credentials are not recorded in Draws, so they need not repeat from one run to the
    // next.
    ice.set_peer_credentials(IceCredentials::new_());
    EXPECT_TRUE(rtc.handle_input(RtcInput::timeout(t0)));
    // The bound ends the loop if the session yields neither a timeout nor a datagram within twenty
    // polls. In that case, as after an early timeout, first_transaction keeps its default value,
    // which the calling test rejects.
    for (int i = 0; i < 20; ++i) {
        auto out = rtc.poll_output();
        if (!out || out->timeout()) break;
        if (auto* s = out->send()) {
            auto m = StunMessage::parse(s->contents);
            EXPECT_TRUE(m);
            if (m) d.first_transaction = m->transaction_id;
            break;
        }
    }
    return d;
}

}  // namespace

TEST(RtcConfig, TestSeedReplaysEveryRandomDraw) {
    const Draws a = draws_of(42);
    EXPECT_EQ(a, draws_of(42));
    // Without this line two runs that sent no STUN packet at all would compare equal on their
    // default transaction ids, and the replay check above would prove nothing about that draw.
    EXPECT_NE(a.first_transaction, TransactionId{});
    // Another seed, and the unseeded sources, give other values in every field.
    for (const Draws& other : {draws_of(43), draws_of(std::nullopt)}) {
        // first_seq is not among the fields compared here. It lies between 1 and 32767, as
        // RtcDirect.MediasStreamsAndExtensionFilter asserts, so two seeds could produce the same
        // number by chance.
        EXPECT_NE(a.creds.ufrag, other.creds.ufrag);
        EXPECT_NE(a.creds.pwd, other.creds.pwd);
        EXPECT_NE(a.tie_breaker, other.tie_breaker);
        EXPECT_NE(a.random_value, other.random_value);
        EXPECT_NE(a.cname, other.cname);
        EXPECT_NE(a.first_transaction, other.first_transaction);
    }
    // Two unseeded sessions differ: production keeps its random sources.
    EXPECT_NE(draws_of(std::nullopt).creds, draws_of(std::nullopt).creds);
}

TEST(RtcDirect, MediasStreamsAndExtensionFilter) {
    Rtc rtc = RtcConfig::new_().create_rtc(std::chrono::steady_clock::now());
    DirectChange api = rtc.direct_api();
    Media& a = api.add_media(Mid::from("a"), MediaType::Audio);
    EXPECT_EQ(a.index, 0u);
    std::set<int> audio_ids, video_ids;
    // Probing each id from 1 to 16 turns the media's extension map into a set. Audio and video
    // share 2, 3, 4, 10 and 11; id 1 is found for audio only and id 13 for video only.
    for (std::uint8_t id = 1; id <= 16; ++id) {
        if (a.extensions.lookup(id)) audio_ids.insert(id);
    }
    Media& v = api.add_media(Mid::from("v"), MediaType::Video);
    EXPECT_EQ(v.index, 1u);
    for (std::uint8_t id = 1; id <= 16; ++id) {
        if (v.extensions.lookup(id)) video_ids.insert(id);
    }
    EXPECT_EQ(audio_ids, (std::set<int>{1, 2, 3, 4, 10, 11}));
    EXPECT_EQ(video_ids, (std::set<int>{2, 3, 4, 10, 11, 13}));
    // Adding a mid that exists already does not replace or merge: a third media with index 2
    // appears. Lookup by mid then finds the earlier entry, which is why the stream declared below
    // is audio although this one is video.
    Media& again = api.add_media(Mid::from("a"), MediaType::Video);
    EXPECT_EQ(again.index, 2u);
    EXPECT_EQ(rtc.medias()[0].cname.size(), 20u);
    EXPECT_EQ(rtc.medias()[0].stream_id.size(), 30u);

    StreamTx& tx = api.declare_stream_tx(kOurAudio, std::nullopt, Mid::from("a"), std::nullopt);
    EXPECT_EQ(tx.kind(), MediaType::Audio);  // the first media with the mid
    EXPECT_EQ(tx.rtx_cache().max_packets(), 50u);
    // next_seq only reads the number and does not advance it: the call after the second
    // declaration returns the same value because nothing was written in between.
    const std::uint64_t seq = tx.next_seq();
    EXPECT_GE(seq, 1u);
    // Starting in the lower half of the 16-bit range leaves at least 32768 packets before the
    // number on the wire wraps for the first time, provided the caller counts up by one.
    EXPECT_LE(seq, 32767u);
    // Declaring it again keeps the numbers and only replaces the cache.
    StreamTx& same = api.declare_stream_tx(kOurAudio, kOurRtx, Mid::from("a"), std::nullopt);
    // The same address shows that the second declaration returns the existing stream. A reference
    // taken from the first one stays usable and sees the new repair SSRC.
    EXPECT_EQ(&same, &tx);
    EXPECT_EQ(same.next_seq(), seq);
    EXPECT_EQ(same.rtx(), kOurRtx);

    api.declare_stream_rx(Mid::from("v"), kPeerAudio, std::nullopt, std::nullopt);
    ASSERT_NE(rtc.streams().rx(kPeerAudio), nullptr);
    // A stream declared through the API has NACK on even without a repair SSRC. A stream that the
    // session declares itself from an incoming packet can have it off, as
    // UnknownSsrcDeclaresOnlyAfterAuthentication shows.
    EXPECT_TRUE(rtc.streams().rx(kPeerAudio)->nack_enabled());

    // Writing with a payload type that has no codec entry is refused.
    auto bad =
        tx.write_rtp(Pt(77), seq, 0, std::chrono::steady_clock::now(), false, {}, false, {1, 2});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), RtcError::unknown_pt(Pt(77)));
    EXPECT_TRUE(
        tx.write_rtp(kOpus, 0x1'0005, 0, std::chrono::steady_clock::now(), false, {}, false, {1}));
    // The caller chooses the extended number, and the header carries its low 16 bits: 0x10005 is
    // 65541, and 65541 - 65536 = 5. That this packet is at the head also shows that the refused
    // write queued nothing.
    EXPECT_EQ(tx.send_queue().head()->seq_no, 0x1'0005u);
    EXPECT_EQ(tx.send_queue().head()->header.sequence_number, 5u);
}

// An undeclared mid is a programming error that ends the process instead of returning a result.
// GoogleTest runs the statement in a child process and matches the text against its stderr, and it
// runs suites whose names end in DeathTest before the others.
TEST(RtcDirectDeathTest, StreamOnUndeclaredMid) {
    Rtc rtc = RtcConfig::new_().create_rtc(std::chrono::steady_clock::now());
    EXPECT_DEATH(
        rtc.direct_api().declare_stream_tx(kOurAudio, std::nullopt, Mid::from("x"), std::nullopt),
        "No media declared for mid: x");
}

TEST(RtcSession, ConnectsThroughIceAndDtls) {
    SessionLink link;
    // Nothing but ICE leaves before a route is nominated.
    bool dtls_before_route = false;
    // The filter only observes and returns true each time. It looks at datagrams in both
    // directions, so the direction test comes first, and 20 to 63 is the first-byte range that
    // RtcClassify pins for DTLS. The route is read at the moment the datagram passes, not after
    // the connection is up.
    link.filter = [&](Dir d, std::vector<std::uint8_t>& b) {
        if (d == Dir::ToPeer && !b.empty() && b[0] >= 20 && b[0] <= 63 && !link.rtc->send_route()) {
            dtls_before_route = true;
        }
        return true;
    };
    ASSERT_TRUE(link.connect());
    EXPECT_FALSE(link.error);
    EXPECT_FALSE(dtls_before_route);
    EXPECT_EQ(link.events_of<event::Connected>().size(), 1u);
    std::vector<IceState> states;
    for (auto* e : link.events_of<event::IceStateChanged>()) states.push_back(e->state);
    ASSERT_FALSE(states.empty());
    // Only the first state is fixed. The states that follow depend on how the checks proceed and
    // are left open on purpose by looking at front() alone.
    EXPECT_EQ(states.front(), IceState::Checking);
    ASSERT_TRUE(link.rtc->send_route());
    EXPECT_EQ(link.rtc->send_route()->second.first, link.local);
    EXPECT_EQ(link.rtc->send_route()->second.second, link.remote);
    // A second begin_dtls does nothing.
    const std::size_t before = link.to_peer.size();
    EXPECT_TRUE(link.rtc->direct_api().begin_dtls());
    link.drain_rtc();
    EXPECT_EQ(link.to_peer.size(), before);
}

// Sends the same fatal alert from several source addresses, during or after the handshake. Only an
// alert from the selected peer address during the handshake may end the session; from another port
// or host it must leave both the session and the incoming media untouched.
TEST(RtcSession, ForgedDtlsAlertsFromOtherAddresses) {
    // A fatal handshake_failure alert in a plaintext epoch-0 record: 15 bytes.
    const std::vector<std::uint8_t> alert =
        bytes_of({21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40});
    struct Case {
        std::string name;
        bool during_handshake;
        // Maps the real peer address to the source address written on the injected datagram, so
        // each row is expressed relative to whatever address the link uses.
        std::function<SocketAddr(const SocketAddr&)> from;
        bool kills;
    };
    const auto other_port = [](const SocketAddr& a) {
        SocketAddr b = a;
        // The cast keeps the port within 16 bits, so 65535 would become 0, which is still
        // different from the original.
        b.port = static_cast<std::uint16_t>(a.port + 1);
        return b;
    };
    const auto other_host = [](const SocketAddr&) { return *SocketAddr::parse("10.9.9.9:5000"); };
    const auto same = [](const SocketAddr& a) { return a; };
    const std::vector<Case> cases = {
        {"during, other port", true, other_port, false},
        {"during, other host", true, other_host, false},
        {"after, other port", false, other_port, false},
        {"after, other host", false, other_host, false},
        // The same bytes from the selected peer do end the handshake: the forgery is real.
        {"during, the peer itself", true, same, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionLink link;
        // Makes the injection happen once per case, because the filter runs for every datagram.
        // The last checks also read it, so a case in which the alert was never delivered cannot
        // pass unnoticed.
        bool injected = false;
        // Hands the alert straight to the session with a source address of its own, bypassing the
        // link's queues and filter. The error has to be copied into link.error by hand for that
        // reason, and only the first one is kept.
        const auto inject = [&] {
            injected = true;
            auto contents = DatagramContents::classify(alert);
            // A failed ASSERT inside a lambda returns from the lambda only. The test would carry
            // on with injected already true but no alert delivered.
            ASSERT_TRUE(contents);
            auto r = link.rtc->handle_input(RtcInput::incoming(
                link.now,
                IncomingDatagram{Protocol::Udp, c.from(link.remote), link.local, *contents}));
            if (!r && !link.error) link.error = r.error();
        };
        if (c.during_handshake) {
            // Just before the peer's first flight reaches the session.
            link.filter = [&](Dir dir, std::vector<std::uint8_t>& b) {
                // The injection runs inside the filter, before this datagram is passed on, so the
                // alert arrives ahead of the peer's DTLS answer while the handshake is still open.
                if (dir == Dir::ToRtc && !injected && !b.empty() && b[0] >= 20 && b[0] <= 63)
                    inject();
                return true;
            };
        }
        const bool connected = link.connect();
        if (c.kills) {
            EXPECT_TRUE(injected);
            EXPECT_FALSE(connected);
            EXPECT_TRUE(link.error);
            // The session is dead in this case, so the media checks below do not apply.
            continue;
        }
        ASSERT_TRUE(connected);
        if (!c.during_handshake) inject();
        EXPECT_TRUE(injected);
        EXPECT_FALSE(link.error);
        EXPECT_TRUE(link.rtc->is_alive());
        // Media still flows both ways.
        link.rtc->direct_api().add_media(Mid::from("m"), MediaType::Audio);
        link.rtc->direct_api().declare_stream_rx(Mid::from("m"), kPeerAudio, std::nullopt,
                                                 std::nullopt);
        link.events.clear();
        // Decrypting a packet from the peer shows that the SRTP keys survived the alert, which
        // is_alive alone would not prove.
        link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 1, 0, {1}));
        link.drain_rtc();
        EXPECT_EQ(link.events_of<event::RtpPacket>().size(), 1u);
    }
}

// One full handshake yields the peer's keys, and two later sessions start from them without
// repeating it. Both certificates are created once and reused throughout, so every session has the
// same two identities, and the second round shows that the first did not use the keys up.
TEST(RtcSession, KeysKeptFromOneHandshakeConnectLaterSessions) {
    const auto provider = CryptoProvider::new_default();
    const DtlsCert ours = *provider->dtls_provider->generate_certificate();
    const DtlsCert theirs = *provider->dtls_provider->generate_certificate();
    RtcConfig first = RtcConfig::new_().set_rtp_mode(true);
    first.set_dtls_cert(ours);
    SessionLink handshake(std::move(first), theirs);
    ASSERT_TRUE(handshake.connect());
    ASSERT_TRUE(handshake.peer_keys);
    for (int round = 0; round < 2; ++round) {
        RtcConfig config = RtcConfig::new_().set_rtp_mode(true);
        config.set_dtls_cert(ours);
        // The false argument goes together with connect_with_keys below: this link takes the
        // stored keys where the other tests call connect.
        SessionLink link(std::move(config), theirs, false);
        link.rtc->direct_api().add_media(Mid::from("a"), MediaType::Audio);
        link.rtc->direct_api().declare_stream_rx(Mid::from("a"), kPeerAudio, std::nullopt,
                                                 std::nullopt);
        ASSERT_TRUE(link.connect_with_keys(*handshake.peer_keys));
        link.events.clear();
        link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 1, 0, {7}));
        link.drain_rtc();
        auto got = link.events_of<event::RtpPacket>();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->packet.payload, bytes_of({7}));
        // And the session's own packets reach the peer with the same keys.
        StreamTx& tx = link.rtc->direct_api().declare_stream_tx(kOurAudio, std::nullopt,
                                                                Mid::from("a"), std::nullopt);
        ASSERT_TRUE(tx.write_rtp(kOpus, tx.next_seq(), 0, link.now, false, {}, true, {1, 2}));
        // A written packet leaves only after a timer run, so virtual time has to advance before
        // the peer can have it; WrittenPacketsLeaveAfterTheNextTimerRun tests that rule by itself.
        link.run_for(20ms);
        ASSERT_FALSE(link.peer_rtp.empty());
        EXPECT_EQ(link.peer_rtp.back().payload, bytes_of({1, 2}));
    }
}

// Every mismatch must end the session with the same error, whatever the kind of difference, and a
// missing expected fingerprint must end it with another. After the error the session is neither
// alive nor connected, and no Connected event has been reported.
TEST(RtcSession, FingerprintChecks) {
    struct Case {
        std::string name;
        std::function<std::optional<Fingerprint>(const Fingerprint&)> expected;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"other digest",
         [](const Fingerprint& f) {
             Fingerprint g = f;
             // Changes one bit in the last of the 32 digest bytes, so a comparison that stopped
             // early would be noticed.
             g.bytes[31] ^= 1;
             return std::optional<Fingerprint>(g);
         },
         "remote fingerprint no match"},
        {"upper-case name",
         [](const Fingerprint& f) {
             // The digest is right and only the case of the hash name differs: the name is
             // compared exactly, and own fingerprints spell it sha-256.
             return std::optional<Fingerprint>(Fingerprint{"SHA-256", f.bytes});
         },
         "remote fingerprint no match"},
        {"short digest",
         [](const Fingerprint& f) {
             return std::optional<Fingerprint>(
                 Fingerprint{"sha-256", {f.bytes.begin(), f.bytes.end() - 1}});
         },
         "remote fingerprint no match"},
    };
    for (const auto& c : cases) {
        SessionLink link;
        link.begin(c.expected(link.peer_fingerprint));
        link.run_for(3s);
        ASSERT_TRUE(link.error) << c.name;
        EXPECT_EQ(link.error->kind(), RtcError::Kind::RemoteSdp) << c.name;
        EXPECT_EQ(link.error->text(), "remote sdp: " + c.text) << c.name;
        EXPECT_FALSE(link.rtc->is_alive());
        EXPECT_FALSE(link.rtc->is_connected());
        auto out = link.rtc->poll_output();
        ASSERT_TRUE(out && out->timeout());
        // A dead session still answers a poll, with a timeout at the not_happening instant, so a
        // driver that sleeps until the next timeout needs no special case for it.
        EXPECT_EQ(out->timeout()->at, not_happening());
        EXPECT_EQ(link.events_of<event::Connected>().size(), 0u);
    }
    // No expected fingerprint at all.
    SessionLink link;
    // The call itself succeeds without an expected fingerprint. The error comes up only while the
    // link runs, which is why it is checked after run_for and not here.
    ASSERT_TRUE(link.rtc->direct_api().begin_dtls());
    link.run_for(3s);
    ASSERT_TRUE(link.error);
    EXPECT_EQ(link.error->text(), "remote sdp: no a=fingerprint before dtls");
    EXPECT_FALSE(link.rtc->is_alive());
}

TEST(RtcSession, ReceivesDeclaredStreamsInRtpMode) {
    SessionLink link;
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("peer"), MediaType::Audio);
    api.declare_stream_rx(Mid::from("peer"), kPeerAudio, std::nullopt, std::nullopt);
    // Packets before the keys exist are dropped without a trace.
    ASSERT_TRUE(link.connect());
    link.events.clear();
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 100, 960, {1, 2, 3}));
    link.drain_rtc();
    auto got = link.events_of<event::RtpPacket>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->packet.payload, bytes_of({1, 2, 3}));
    EXPECT_EQ(got[0]->packet.seq_no, 100u);
    EXPECT_EQ(got[0]->packet.header.ssrc, kPeerAudio);
    EXPECT_EQ(got[0]->packet.header.timestamp, 960u);
    // The first packet of a stream also reports a pause change; FeedbackAndStreamEvents shows that
    // its value is false, meaning the stream is running.
    EXPECT_EQ(link.events_of<event::StreamPaused>().size(), 1u);

    // Two packets without a poll between them: only the second is delivered.
    link.events.clear();
    // The stream holds one packet for delivery, so feeding 102 before any poll replaces 101. A
    // driver has to poll after each datagram if it wants every packet.
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 101, 1920, {4}));
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 102, 2880, {5}));
    link.drain_rtc();
    got = link.events_of<event::RtpPacket>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->packet.seq_no, 102u);

    // A duplicate, a tampered packet and an unknown payload type give nothing.
    link.events.clear();
    // Number 102 was accepted above, so this copy is a replay. Clearing the events first makes the
    // empty result below cover all three rejected packets together.
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 102, 2880, {5}));
    auto tampered = link.peer_packet(kPeerAudio, kOpus, 103, 3840, {6});
    // One flipped bit is enough, because the authentication covers the payload and the tag is
    // compared with it.
    tampered[tampered.size() - 11] ^= 0x40;
    link.feed_rtc(tampered);
    link.feed_rtc(link.peer_packet(kPeerAudio, Pt(77), 104, 4800, {7}));
    link.drain_rtc();
    EXPECT_TRUE(link.events_of<event::RtpPacket>().empty());
    // Past the wrap the packets are authenticated with the next roll-over count.
    const Ssrc late{0x2233};
    link.rtc->direct_api().declare_stream_rx(Mid::from("peer"), late, std::nullopt, std::nullopt);
    // The header carries the low 16 bits while the last argument is the full index used for
    // protection: 65536 travels as sequence number 0. The session has to infer the roll-over from
    // the numbers before it, so the run starts at 65534 on a fresh SSRC instead of jumping there
    // from 104.
    for (std::uint64_t index : {65534u, 65535u, 65536u}) {
        link.feed_rtc(
            link.peer_packet(late, kOpus, static_cast<std::uint16_t>(index), 0, {9}, {}, index));
        link.drain_rtc();
    }
    link.events.clear();
    link.feed_rtc(link.peer_packet(late, kOpus, 1, 0, {10}, {}, 65537));
    link.drain_rtc();
    got = link.events_of<event::RtpPacket>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->packet.payload, bytes_of({10}));
    // Header number 1 after the wrap is reported as 65536 + 1 = 65537, so seq_no keeps increasing
    // where the wire number started again.
    EXPECT_EQ(got[0]->packet.seq_no, 65537u);
}

// A packet from an unknown SSRC may create a receive stream only if it authenticates and its mid
// names a declared media. Each attempt uses a new sequence number, 7 to 10, so none of them can be
// refused as a replay of an earlier one.
TEST(RtcSession, UnknownSsrcDeclaresOnlyAfterAuthentication) {
    SessionLink link;
    link.rtc->direct_api().add_media(Mid::from("m"), MediaType::Audio);
    ASSERT_TRUE(link.connect());
    const Ssrc fresh{0x5555};
    ExtensionSet ext;
    ext.mid = Mid::from("m");
    auto forged = link.peer_packet(fresh, kOpus, 7, 0, {1}, ext);
    // The forged packet names the right mid, so failed authentication is the only thing that stops
    // it from creating a stream.
    forged.back() ^= 1;  // fails authentication
    link.feed_rtc(forged);
    EXPECT_EQ(link.rtc->streams().rx(fresh), nullptr);
    // Another mid, or no mid at all: not declared either.
    ExtensionSet other;
    other.mid = Mid::from("zz");
    link.feed_rtc(link.peer_packet(fresh, kOpus, 8, 0, {1}, other));
    link.feed_rtc(link.peer_packet(fresh, kOpus, 9, 0, {1}));
    EXPECT_EQ(link.rtc->streams().rx(fresh), nullptr);

    link.events.clear();
    link.feed_rtc(link.peer_packet(fresh, kOpus, 10, 0, {2}, ext));
    ASSERT_NE(link.rtc->streams().rx(fresh), nullptr);
    EXPECT_EQ(link.rtc->streams().rx(fresh)->mid(), Mid::from("m"));
    // Opus has no repair payload type here: the declared stream sends no NACKs.
    EXPECT_FALSE(link.rtc->streams().rx(fresh)->nack_enabled());
    link.drain_rtc();
    ASSERT_EQ(link.events_of<event::RtpPacket>().size(), 1u);

    // A new SSRC for the same mid takes the stream over.
    const Ssrc next{0x6666};
    link.feed_rtc(link.peer_packet(next, kOpus, 500, 0, {3}, ext));
    // The old SSRC can no longer be looked up once the new one has taken over; the link between
    // them survives only as previous_ssrc on the new stream.
    EXPECT_EQ(link.rtc->streams().rx(fresh), nullptr);
    ASSERT_NE(link.rtc->streams().rx(next), nullptr);
    EXPECT_EQ(link.rtc->streams().rx(next)->previous_ssrc(), fresh);
}

// A peer that keeps changing its SSRC must not make the registry grow without limit. The limit may
// be held only by freeing streams created from packets, so the stream declared by the driver has
// to survive although it receives nothing during the loop.
TEST(RtcSession, SsrcChangesBackAndForthKeepReceiveStreamsBounded) {
    SessionLink link;
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("m"), MediaType::Audio);
    api.add_media(Mid::from("d"), MediaType::Audio);
    // The driver's own stream is never freed.
    api.declare_stream_rx(Mid::from("d"), kPeerAudio, std::nullopt, std::nullopt);
    ASSERT_TRUE(link.connect());
    ExtensionSet ext;
    ext.mid = Mid::from("m");
    // Each new SSRC takes the stream over; going back to the one before makes a new stream.
    std::uint16_t seq = 1;
    // Three times the limit guarantees that the loop goes well past the point where old streams
    // have to be freed.
    const std::uint32_t count = 3 * Streams::kMaxRxStreams;
    link.feed_rtc(link.peer_packet(Ssrc(0x10000), kOpus, seq++, 0, {1}, ext));
    for (std::uint32_t i = 0; i < count; ++i) {
        // Steps forward one SSRC and then back to the one before. With i = 0 the order is 0x10001,
        // 0x10000, and with i = 1 it is 0x10002, 0x10001, so each pass both introduces a new SSRC
        // and returns to a previous one.
        for (const std::uint32_t ssrc : {0x10000 + i + 1, 0x10000 + i}) {
            // Moves the clock between packets, so no two takeovers happen at the same instant.
            link.now += 1ms;
            link.feed_rtc(link.peer_packet(Ssrc(ssrc), kOpus, seq++, 0, {1}, ext));
        }
        ASSERT_LE(link.rtc->streams().rx_streams().size(), Streams::kMaxRxStreams);
    }
    EXPECT_NE(link.rtc->streams().rx(kPeerAudio), nullptr);
    // The latest SSRCs still deliver.
    link.drain_rtc();
    link.events.clear();
    // The loop ended on 0x10000 + count - 1, so this packet continues the current stream, and the
    // one two feeds later switches to the other SSRC again. A drain follows each feed, so that no
    // packet can displace another that is still waiting.
    link.feed_rtc(link.peer_packet(Ssrc(0x10000 + count - 1), kOpus, seq++, 0, {2}, ext));
    link.drain_rtc();
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 1, 0, {3}));
    link.drain_rtc();
    link.feed_rtc(link.peer_packet(Ssrc(0x10000 + count), kOpus, seq++, 0, {4}, ext));
    link.drain_rtc();
    std::vector<std::vector<std::uint8_t>> got;
    for (auto* e : link.events_of<event::RtpPacket>()) got.push_back(e->packet.payload);
    EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{{2}, {3}, {4}}));
}

TEST(RtcSession, EveryRtpDropIsCountedByReason) {
    // The feeds without a capture list spell this value out as Ssrc(0x2223). A change here has to
    // be made there as well, or those rows would no longer hit the declared repair stream.
    const Ssrc rtx{0x2223};
    // An RTP packet from the peer, protected or not, with the padding bit as asked.
    const auto packet = [](SessionLink& link, Ssrc ssrc, Pt pt, std::uint16_t seq,
                           std::vector<std::uint8_t> payload, bool padding, bool protect,
                           ExtensionSet ext = {}) {
        RtpHeader h;
        h.payload_type = pt;
        h.sequence_number = seq;
        h.ssrc = ssrc;
        h.has_padding = padding;
        h.ext_vals = std::move(ext);
        h.has_extension = true;
        std::vector<std::uint8_t> buf(1500);
        const std::size_t hl = h.write_to(buf, link.peer_ids);
        std::copy(payload.begin(), payload.end(), buf.begin() + static_cast<std::ptrdiff_t>(hl));
        buf.resize(hl + payload.size());
        // The sequence number doubles as the packet index, which means a roll-over count of zero.
        // That holds for the small numbers used in the table.
        return protect ? link.peer_srtp_tx->protect_rtp(buf, hl, seq) : buf;
    };
    struct Case {
        RtpDropReason reason;
        bool rtp_mode = true;
        bool before_keys = false;
        // Each feed must cause exactly one drop. Packets that only prepare the state, such as the
        // first of two duplicates, have to be accepted, because the total is compared with 1 as
        // well.
        std::function<void(SessionLink&)> feed;
    };
    ExtensionSet mid;
    mid.mid = Mid::from("b");
    const std::vector<Case> cases = {
        {RtpDropReason::InvalidHeader, true, false,
         [](SessionLink& l) {
             // Enough bytes to be classified as RTP, which takes three, but fewer than the 12
             // bytes of a fixed RTP header.
             l.feed_rtc(bytes_of({0x80, 0x60, 0, 0, 0}));
         }},
        {RtpDropReason::UnknownSsrc, true, false,
         [](SessionLink& l) { l.feed_rtc(l.peer_packet(Ssrc(0x7777), kOpus, 1, 0, {1})); }},
        {RtpDropReason::NoSrtpKeys, true, true,
         [&](SessionLink& l) { l.feed_rtc(packet(l, kPeerAudio, kOpus, 1, {1}, false, false)); }},
        {RtpDropReason::UnknownPayloadType, true, false,
         [](SessionLink& l) { l.feed_rtc(l.peer_packet(kPeerAudio, Pt(50), 1, 0, {1})); }},
        {RtpDropReason::RepairSsrcMismatch, true, false,
         [](SessionLink& l) {
             // 112 is the repair payload type, but it arrives on the main SSRC and not on the
             // repair one.
             l.feed_rtc(l.peer_packet(kPeerAudio, Pt(112), 1, 0, {0, 1, 2}));
         }},
        {RtpDropReason::StaleOrDuplicate, true, false,
         [](SessionLink& l) {
             l.feed_rtc(l.peer_packet(kPeerAudio, kOpus, 5, 0, {1}));
             l.feed_rtc(l.peer_packet(kPeerAudio, kOpus, 5, 0, {1}));
         }},
        {RtpDropReason::UnprotectFailed, true, false,
         [](SessionLink& l) {
             auto b = l.peer_packet(kPeerAudio, kOpus, 1, 0, {1, 2, 3});
             b.back() ^= 1;
             l.feed_rtc(b);
         }},
        {RtpDropReason::BadPadding, true, false,
         [&](SessionLink& l) {
             // The last payload byte claims 200 bytes of padding while the payload has two. The
             // packet is properly protected, so it passes authentication and fails only on the
             // padding.
             l.feed_rtc(packet(l, kPeerAudio, kOpus, 1, {1, 200}, true, true));
         }},
        {RtpDropReason::StreamLimit, true, false,
         [&](SessionLink& l) {
             // The driver's own streams fill the registry; they are never freed.
             l.rtc->direct_api().add_media(Mid::from("b"), MediaType::Audio);
             // The loop has no bound of its own and ends when the registry is full. Since media b
             // exists and the packet names it, the full registry is the only reason left to refuse
             // the new SSRC.
             for (std::uint32_t i = 0;
                  l.rtc->streams().rx_streams().size() < Streams::kMaxRxStreams; ++i)
                 l.rtc->direct_api().declare_stream_rx(Mid::from("a"), Ssrc(0x9000 + i),
                                                       std::nullopt, std::nullopt);
             l.feed_rtc(l.peer_packet(Ssrc(0x7777), kOpus, 1, 0, {1}, mid));
         }},
        {RtpDropReason::RtxTooShort, true, false,
         [&](SessionLink& l) { l.feed_rtc(l.peer_packet(rtx, Pt(112), 1, 0, {0x12})); }},
        {RtpDropReason::NotNew, true, false,
         [](SessionLink& l) {
             l.feed_rtc(l.peer_packet(kPeerAudio, kOpus, 10, 0, {1}));
             // The repair's first two bytes are 0 and 10, so it restores number 10, which the line
             // above has already delivered.
             l.feed_rtc(l.peer_packet(Ssrc(0x2223), Pt(112), 1, 0, {0, 10, 1}));
         }},
        {RtpDropReason::ProbeOnly, true, false,
         [](SessionLink& l) {
             l.feed_rtc(l.peer_packet(Ssrc(0), Pt(127), 1, 0, {0, 0}));
         }},
        {RtpDropReason::NotReceiving, false, false,
         [](SessionLink& l) {
             // The row runs with RTP mode off and turns the media to send-only through the
             // returned reference, so the packet belongs to a known stream whose media does not
             // receive.
             l.rtc->direct_api().add_media(Mid::from("s"), MediaType::Audio).direction =
                 Direction::SendOnly;
             l.rtc->direct_api().declare_stream_rx(Mid::from("s"), Ssrc(0x3333), std::nullopt,
                                                   std::nullopt);
             l.feed_rtc(l.peer_packet(Ssrc(0x3333), kOpus, 1, 0, {1}));
         }},
    };
    // A new drop reason without a row here fails at once. Only the number of rows is compared, so
    // two rows for one reason would not be noticed.
    ASSERT_EQ(cases.size(), kRtpDropReasons);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        RtcConfig config = config_with_opus_rtx();
        config.set_rtp_mode(c.rtp_mode).set_stats_interval(1s);
        // Each case gets its own session, so the counters start at zero and the total belongs to
        // this case alone.
        SessionLink link(std::move(config));
        auto api = link.rtc->direct_api();
        api.add_media(Mid::from("a"), MediaType::Audio);
        api.declare_stream_rx(Mid::from("a"), kPeerAudio, rtx, std::nullopt);
        if (c.before_keys) {
            // begin starts the link without waiting for the handshake to finish, so the packet
            // arrives while no keys exist. The connect below then completes the session, and the
            // drop must still be on the counter.
            link.begin();
            c.feed(link);
        }
        ASSERT_TRUE(link.connect());
        if (!c.before_keys) c.feed(link);
        // A reference to the session's live counters, not a snapshot, so the comparison at the end
        // is against their state after the statistics were produced.
        const RtpDropCounts& drops = link.rtc->rtp_drops();
        EXPECT_EQ(drops[c.reason], 1u);
        EXPECT_EQ(drops.total(), 1u);
        // The statistics carry the counters.
        link.events.clear();
        link.run_for(1100ms);
        auto stats = link.events_of<PeerStats>();
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats.back()->rtp_drops, drops);
    }
}

TEST(RtcSession, ProbePacketsAreCountedNeverDelivered) {
    SessionLink link;
    ASSERT_TRUE(link.connect());
    link.events.clear();
    ExtensionSet ext;
    // The transport-wide numbers run from 0xFFFF across the 16-bit wrap to 1, skipping 0. Both
    // packets must be counted whatever that jump means for the numbering.
    ext.transport_cc = 0xFFFF;
    link.feed_rtc(link.peer_packet(Ssrc(0), Pt(127), 1, 0, {0, 0}, ext));
    ext.transport_cc = 0x0001;
    link.feed_rtc(link.peer_packet(Ssrc(0), Pt(127), 2, 0, {0, 0}, ext));
    link.drain_rtc();
    EXPECT_TRUE(link.events_of<event::RtpPacket>().empty());
    EXPECT_TRUE(link.events_of<event::StreamPaused>().empty());
    // No media or stream was declared in this test, so the stream for SSRC 0 comes from the
    // session itself. Its register is the place where probes show up, as they raise no event.
    StreamRx* probe = link.rtc->streams().rx(Ssrc(0));
    ASSERT_NE(probe, nullptr);
    EXPECT_FALSE(probe->nack_enabled());
    ASSERT_NE(probe->register_main(), nullptr);
    EXPECT_EQ(probe->register_main()->received(), 2u);
}

// The 16-bit number is extended to the value closest to the highest one seen. After 0xFFFF, 1
// becomes 0x10001, two ahead; after 0x10001, 0xFFFE stays 0xFFFE, three behind and in the previous
// cycle. With nothing seen before, the number is taken as it is.
TEST(RtcSession, TransportWideNumbersExtend) {
    struct Case {
        std::optional<std::uint64_t> highest;
        std::uint16_t seq;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0xFFFF, 0xFFFF}, {0xFFFF, 0x0001, 0x1'0001},   {0x1'0001, 0xFFFE, 0xFFFE},
        {0x1'8000, 0x8001, 0x1'8001},   {0x2'0010, 0x0005, 0x2'0005},
    };
    for (const auto& c : cases) EXPECT_EQ(extend_twcc_seq(c.highest, c.seq), c.want) << c.seq;
}

TEST(RtcSession, SendsSrtpAndAnswersNacksWithRetransmissions) {
    SessionLink link(config_with_opus_rtx());
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("mic"), MediaType::Audio);
    StreamTx& tx = api.declare_stream_tx(kOurAudio, kOurRtx, Mid::from("mic"), std::nullopt);
    ASSERT_TRUE(link.connect());
    // Read once before the loop, since next_seq moves on with each write and the later checks need
    // the starting number.
    const std::uint64_t first = tx.next_seq();
    for (std::uint64_t i = 0; i < 5; ++i) {
        ExtensionSet ext;
        ext.audio_level = -30;
        ext.voice_activity = true;
        // 960 timestamp units are 20 ms at Opus's 48 kHz clock, matching the 20 ms the link runs
        // after each write. The index in the first payload byte makes every packet different.
        ASSERT_TRUE(tx.write_rtp(kOpus, first + i, static_cast<std::uint32_t>(960 * i), link.now,
                                 false, ext, true, {static_cast<std::uint8_t>(i), 0xAB}));
        link.run_for(20ms);
    }
    std::vector<std::uint16_t> seqs;
    for (const auto& p : link.peer_rtp) {
        if (p.header.ssrc != kOurAudio) continue;
        seqs.push_back(p.header.sequence_number);
        EXPECT_EQ(p.payload.size(), 2u);
        EXPECT_EQ(p.payload[1], 0xAB);
        EXPECT_EQ(p.header.ext_vals.audio_level, -30);
        // The written extensions contain only the level and the voice flag, so the mid was added
        // by the session.
        EXPECT_EQ(p.header.ext_vals.mid, Mid::from("mic"));
    }
    ASSERT_EQ(seqs.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seqs[i], static_cast<std::uint16_t>(first + i));

    // The peer asks for two of them again.
    Nack nack;
    nack.sender_ssrc = kPeerAudio;
    nack.ssrc = kOurAudio;
    // Bit b of the mask stands for pid + b + 1. With pid = first + 1 and mask 0b10, bit 1 is set
    // and means first + 3, while first + 2 is not requested.
    nack.reports.push(
        NackEntry{static_cast<std::uint16_t>(first + 1), 0b10});  // first+1 and first+3
    link.feed_rtc(link.peer_rtcp_packet({RtcpPacket(nack)}));
    // The repairs leave at once, without waiting for more media.
    link.drain_rtc();
    link.run_for(1ms);
    std::vector<std::uint16_t> osns;
    for (const auto& p : link.peer_rtp) {
        if (p.header.ssrc != kOurRtx) continue;
        EXPECT_EQ(p.header.payload_type, Pt(112));
        ASSERT_GE(p.payload.size(), 2u);
        // The original sequence number leads the repair payload, high byte first. The shift binds
        // tighter than the or, so no further parentheses are needed.
        osns.push_back(static_cast<std::uint16_t>(p.payload[0] << 8 | p.payload[1]));
    }
    EXPECT_EQ(osns, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(first + 1),
                                                static_cast<std::uint16_t>(first + 3)}));
    EXPECT_EQ(tx.packets_resent(), 2u);
}

TEST(RtcSession, ReceiverReportsAndNacksForInjectedLoss) {
    SessionLink link(config_with_opus_rtx());
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("peer"), MediaType::Audio);
    api.declare_stream_rx(Mid::from("peer"), kPeerAudio, Ssrc(0x2223), std::nullopt);
    ASSERT_TRUE(link.connect());
    for (std::uint16_t seq = 10; seq < 30; ++seq) {
        // Leaves out 14 and 15, which fit in one NACK entry, and 21, which is lost later by
        // itself. No repair is ever sent, so all three stay lost until the report.
        if (seq == 14 || seq == 15 || seq == 21) continue;
        link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, seq, seq * 960u, {1}));
        link.run_for(20ms);
    }
    link.run_for(1500ms);
    std::set<std::uint16_t> nacked;
    bool report = false;
    for (const auto& p : link.peer_rtcp) {
        if (auto* n = p.get_if<Nack>()) {
            EXPECT_EQ(n->ssrc, kPeerAudio);
            for (const auto& e : n->reports) {
                nacked.insert(e.pid);
                // Unfolds an entry into single numbers: pid 14 with mask 1 gives 14 and 15. The
                // set absorbs repeated requests for the same number, so the test does not depend
                // on how often the session asks.
                for (int b = 0; b < 16; ++b) {
                    if (e.blp & (1u << b)) nacked.insert(static_cast<std::uint16_t>(e.pid + b + 1));
                }
            }
        }
        // Receiver and sender reports carry the same blocks, so one generic lambda reads both.
        // Every block about this stream must show the final state, which means that none may leave
        // during the 17 * 20 = 340 ms of feeding.
        auto check = [&](const auto& reports) {
            for (const auto& r : reports) {
                if (r.ssrc != kPeerAudio) continue;
                report = true;
                EXPECT_EQ(r.max_seq, 29u);
                EXPECT_EQ(r.packets_lost, 3u);
            }
        };
        if (auto* rr = p.get_if<ReceiverReport>()) check(rr->reports);
        if (auto* sr = p.get_if<SenderReport>()) check(sr->reports);
    }
    EXPECT_EQ(nacked, (std::set<std::uint16_t>{14, 15, 21}));
    EXPECT_TRUE(report);
}

TEST(RtcSession, StatisticsEveryInterval) {
    RtcConfig c = RtcConfig::new_().set_rtp_mode(true).set_stats_interval(1s);
    SessionLink link(std::move(c));
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("peer"), MediaType::Audio);
    api.declare_stream_rx(Mid::from("peer"), kPeerAudio, std::nullopt, std::nullopt);
    ASSERT_TRUE(link.connect());
    link.events.clear();
    ExtensionSet ext;
    for (std::uint16_t i = 0; i < 10; ++i) {
        // Nine of the ten numbers from 100 to 109 arrive, so the loss is 1 / 10 = 0.1. The packets
        // are fed without a poll in between, and all nine still count because counting does not
        // depend on delivery.
        if (i == 4) continue;
        ext.transport_cc = static_cast<std::uint16_t>(100 + i);
        link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, static_cast<std::uint16_t>(50 + i),
                                       i * 960u, {1, 2}, ext));
    }
    // Long enough for two intervals of one second: the first snapshot covers the packets above,
    // the second an interval without media.
    link.run_for(2100ms);
    auto peers = link.events_of<PeerStats>();
    ASSERT_GE(peers.size(), 2u);
    ASSERT_TRUE(peers[0]->ingress_loss_fraction);
    EXPECT_FLOAT_EQ(*peers[0]->ingress_loss_fraction, 0.1f);
    EXPECT_FALSE(peers[1]->ingress_loss_fraction);  // nothing new expected
    EXPECT_GE(peers[1]->timestamp - peers[0]->timestamp, 1s);
    EXPECT_GT(peers[0]->peer_bytes_rx, 0u);
    EXPECT_GT(peers[0]->peer_bytes_tx, 0u);
    EXPECT_EQ(peers[0]->selected_candidate_pair, std::make_pair(link.local, link.remote));
    auto ingress = link.events_of<MediaIngressStats>();
    ASSERT_FALSE(ingress.empty());
    EXPECT_EQ(ingress[0]->packets, 9u);
    // Nine packets with two payload bytes each give 18, so headers and authentication tags are not
    // included in this figure.
    EXPECT_EQ(ingress[0]->bytes, 18u);
    EXPECT_EQ(peers[0]->bytes_rx, 18u);
}

TEST(RtcTimers, EarlierInstantChangesNothing) {
    const Instant t0 = std::chrono::steady_clock::now();
    RtcConfig c = RtcConfig::new_();
    c.stats_interval = 1s;
    Rtc rtc = std::move(c).create_rtc(t0);
    ASSERT_TRUE(rtc.handle_input(RtcInput::timeout(t0 + 1s)));
    // The session has already been told t0 + 1s. Input with an older instant is accepted without
    // an error but must not turn its clock back, which the next timeout shows.
    ASSERT_TRUE(rtc.handle_input(RtcInput::timeout(t0 + 500ms)));
    for (;;) {
        auto out = rtc.poll_output();
        ASSERT_TRUE(out);
        if (!out->timeout()) continue;
        EXPECT_GE(out->timeout()->at, t0 + 1s);
        break;
    }
    // Snapshots at each interval; the first call only records the time.
    int stats = 0;
    // Twenty steps of 100 ms cover two seconds after the first accepted instant, so with an
    // interval of one second exactly two snapshots are due. The inner loop polls until a timeout,
    // so that no snapshot is left behind uncounted.
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(rtc.handle_input(RtcInput::timeout(t0 + 1s + i * 100ms)));
        for (;;) {
            auto o = rtc.poll_output();
            ASSERT_TRUE(o);
            if (o->timeout()) break;
            if (o->event() && o->event()->get_if<PeerStats>()) ++stats;
        }
    }
    EXPECT_EQ(stats, 2);
}

TEST(RtcTimers, NextTimeoutReasons) {
    const Instant t0 = std::chrono::steady_clock::now();
    {
        Rtc rtc = RtcConfig::new_().create_rtc(t0);
        ASSERT_TRUE(rtc.handle_input(RtcInput::timeout(t0)));
        (void)rtc.poll_output();
        // The reason is compared as a bare number. Renumbering the reasons affects this line, the
        // 12 below and the 16 in WrittenPacketsLeaveAfterTheNextTimerRun.
        EXPECT_EQ(rtc.last_timeout_reason(), 8);
    }
    {
        // One audio send stream: its sender report is due 5 s after the last one.
        Rtc rtc = RtcConfig::new_().create_rtc(t0);
        rtc.direct_api().add_media(Mid::from("a"), MediaType::Audio);
        rtc.direct_api().declare_stream_tx(kOurAudio, std::nullopt, Mid::from("a"), std::nullopt);
        auto out = rtc.poll_output();
        ASSERT_TRUE(out && out->timeout());
        EXPECT_EQ(rtc.last_timeout_reason(), 12);
        EXPECT_EQ(out->timeout()->at, t0);  // the last report lies at the beginning of time
    }
    {
        // A receive stream with NACK on: the feedback tick.
        Rtc rtc = RtcConfig::new_().create_rtc(t0);
        rtc.direct_api().add_media(Mid::from("a"), MediaType::Audio);
        rtc.direct_api().declare_stream_rx(Mid::from("a"), kPeerAudio, std::nullopt, std::nullopt);
        for (int i = 0; i < 5; ++i) {
            const Instant t = t0 + i * 10ms;
            ASSERT_TRUE(rtc.handle_input(RtcInput::timeout(t)));
            std::optional<Instant> at;
            for (;;) {
                auto o = rtc.poll_output();
                ASSERT_TRUE(o);
                if (o->timeout()) {
                    at = o->timeout()->at;
                    break;
                }
            }
            // The clock moves in steps of 10 ms, and after every step the next wake-up must still
            // be at most 33 ms away, not only after the first. Dereferencing is fine because the
            // loop ends only on a timeout or a failed assertion.
            EXPECT_LE(*at, t + 33ms);
        }
    }
}

TEST(RtcSession, DiscoveredAddressesAreBounded) {
    SessionLink link;
    ASSERT_TRUE(link.connect());
    const IceCredentials ours = link.rtc->direct_api().own_ice_credentials();
    const IceCredentials theirs = link.peer_ice.local_credentials();
    const std::string user = ours.ufrag + ":" + theirs.ufrag;
    // Ports 6000 to 6020 are 21 new addresses against a list of 20, so at least one entry has to
    // go even without counting the peer's real address.
    for (std::uint16_t port = 6000; port < 6021; ++port) {
        // Imitates a connectivity check from the peer. The username puts the receiver's ufrag
        // first, and the integrity is keyed with the receiver's password, so the session accepts
        // the request and learns its source address.
        StunMessage m = StunMessage::binding(StunClass::Request);
        m.username = user;
        m.priority = 0x6E0001FF;
        m.ice_controlling = link.peer_ice.tie_breaker();
        std::vector<std::uint8_t> buf(1200);
        auto n = m.to_bytes(
            buf, ByteView(reinterpret_cast<const std::uint8_t*>(ours.pwd.data()), ours.pwd.size()),
            *link.provider->sha1_hmac_provider);
        ASSERT_TRUE(n);
        // The buffer is cut to the encoded length before it is classified, since trailing zeros
        // would not belong to the message.
        buf.resize(*n);
        auto contents = DatagramContents::classify(buf);
        ASSERT_TRUE(contents);
        SocketAddr from = link.remote;
        from.port = port;
        ASSERT_TRUE(link.rtc->handle_input(RtcInput::incoming(
            link.now, IncomingDatagram{Protocol::Udp, from, link.local, std::move(*contents)})));
        link.drain_rtc();
    }
    const auto& d = link.rtc->discovered_addresses();
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(d.back().second.port, 6020);
    for (const auto& [proto, addr] : d) EXPECT_NE(addr, link.remote);  // the oldest went first
}

TEST(RtcSession, FeedbackAndStreamEvents) {
    RtcConfig c = RtcConfig::new_().set_rtp_mode(true);
    // Needed for the count of raw RTCP records further down.
    c.raw_packet_events = true;
    SessionLink link(std::move(c));
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("mic"), MediaType::Audio);
    api.add_media(Mid::from("peer"), MediaType::Audio);
    api.declare_stream_tx(kOurAudio, std::nullopt, Mid::from("mic"), std::nullopt);
    api.declare_stream_rx(Mid::from("peer"), kPeerAudio, std::nullopt, std::nullopt);
    link.run_for(10ms);
    // Medias are announced only once the keys exist.
    EXPECT_TRUE(link.events_of<event::MediaAdded>().empty());
    ASSERT_TRUE(link.connect());
    auto added = link.events_of<event::MediaAdded>();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]->mid, Mid::from("mic"));
    EXPECT_EQ(added[1]->mid, Mid::from("peer"));
    EXPECT_EQ(added[1]->direction, Direction::SendRecv);

    link.events.clear();
    // The two reports differ only in the packet count, which is how the check below can tell which
    // of them was kept.
    SenderReport sr1;
    sr1.sender_info.ssrc = kPeerAudio;
    sr1.sender_info.rtp_time = MediaTime(1000, Frequency::kOne);
    sr1.sender_info.sender_packet_count = 1;
    SenderReport sr2 = sr1;
    sr2.sender_info.sender_packet_count = 2;
    Pli pli;
    pli.sender_ssrc = kPeerAudio;
    pli.ssrc = kOurAudio;
    Remb remb;
    remb.sender_ssrc = kPeerAudio;
    // 64000 fits the 18-bit mantissa of the REMB format, so it comes back exactly and can be
    // compared without a tolerance.
    remb.bitrate = 64000.0f;
    remb.ssrcs = {kOurAudio};
    // The two datagrams are fed without a drain in between, so the second sender report replaces
    // the first while it is still waiting.
    link.feed_rtc(link.peer_rtcp_packet({RtcpPacket(sr1)}));
    link.feed_rtc(link.peer_rtcp_packet({RtcpPacket(sr2), RtcpPacket(pli), RtcpPacket(remb)}));
    link.drain_rtc();
    auto infos = link.events_of<event::SenderInfoReceived>();
    ASSERT_EQ(infos.size(), 1u);  // the later report only
    EXPECT_EQ(infos[0]->info.sender_packet_count, 2u);
    // Sender information is matched by the sender's SSRC and thus belongs to the receiving media,
    // while the keyframe request and the estimate name our SSRC and belong to the sending one.
    EXPECT_EQ(infos[0]->mid, Mid::from("peer"));
    auto kf = link.events_of<event::KeyframeRequest>();
    ASSERT_EQ(kf.size(), 1u);
    EXPECT_EQ(kf[0]->kind, KeyframeKind::Pli);
    EXPECT_EQ(kf[0]->mid, Mid::from("mic"));
    auto est = link.events_of<event::EgressBitrateEstimate>();
    ASSERT_EQ(est.size(), 1u);
    EXPECT_EQ(est[0]->mid, Mid::from("mic"));
    EXPECT_DOUBLE_EQ(est[0]->bitrate.as_f64(), 64000.0);
    std::size_t rtcp_received = 0;
    for (auto* r : link.events_of<event::RawPacket>()) {
        if (r->record->kind == RawPacketRecord::Kind::RtcpReceived) ++rtcp_received;
    }
    // Records are made per RTCP packet and not per datagram: one from the first datagram and three
    // from the second. The replaced sender report still has its record.
    EXPECT_EQ(rtcp_received, 4u);

    // A stream goes quiet: paused after 1.5 s, and resumed by its next packet.
    link.events.clear();
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 1, 0, {1}));
    link.drain_rtc();
    // 1400 ms is just short of the limit and the further 200 ms pass it. The events are not
    // cleared between the checks, so each rebuilt list contains the whole history since the first
    // packet.
    link.run_for(1400ms);
    std::vector<bool> paused;
    for (auto* p : link.events_of<event::StreamPaused>()) paused.push_back(p->paused);
    EXPECT_EQ(paused, (std::vector<bool>{false}));
    link.run_for(200ms);
    paused.clear();
    for (auto* p : link.events_of<event::StreamPaused>()) paused.push_back(p->paused);
    EXPECT_EQ(paused, (std::vector<bool>{false, true}));
    link.feed_rtc(link.peer_packet(kPeerAudio, kOpus, 2, 960, {1}));
    link.drain_rtc();
    paused.clear();
    for (auto* p : link.events_of<event::StreamPaused>()) paused.push_back(p->paused);
    EXPECT_EQ(paused, (std::vector<bool>{false, true, false}));
}

TEST(RtcSession, WrittenPacketsLeaveAfterTheNextTimerRun) {
    SessionLink link;
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("mic"), MediaType::Audio);
    StreamTx& tx = api.declare_stream_tx(kOurAudio, std::nullopt, Mid::from("mic"), std::nullopt);
    ASSERT_TRUE(link.connect());
    // A written packet is unseen by the timers: the next timeout is at once.
    ASSERT_TRUE(tx.write_rtp(kOpus, tx.next_seq(), 0, link.now, true, {}, false, {1}));
    // Outputs that are still waiting from the connection come before the timeout, so polling goes
    // on until the timeout itself appears.
    auto out = link.rtc->poll_output();
    while (out && !out->timeout()) out = link.rtc->poll_output();
    ASSERT_TRUE(out);
    // A timeout equal to the current time asks the driver for a timer run right away. Polling
    // alone did not send the packet; the run below does, and the peer then has exactly one more.
    EXPECT_EQ(out->timeout()->at, link.now);
    EXPECT_EQ(link.rtc->last_timeout_reason(), 16);
    const std::size_t before = link.peer_rtp.size();
    link.run_for(1ms);
    EXPECT_EQ(link.peer_rtp.size(), before + 1);
    EXPECT_TRUE(link.peer_rtp.back().header.marker);
}

namespace {

// A DTLS provider whose instances cannot be created.
class FailingDtls final : public DtlsProvider {
  public:
    explicit FailingDtls(std::shared_ptr<const DtlsProvider> real) : real_(std::move(real)) {}
    std::string_view debug() const override { return "FailingDtls"; }
    std::optional<DtlsCert> generate_certificate() const override {
        return real_->generate_certificate();
    }
    std::expected<std::unique_ptr<DtlsInstance>, CryptoError> create_dtls_instance(
        const DtlsCert&, Instant, DtlsVersion) const override {
        return std::unexpected(CryptoError::other("no DTLS today"));
    }

  private:
    std::shared_ptr<const DtlsProvider> real_;
};

}  // namespace

TEST(RtcConfigDeathTest, FailedDtlsCreationIsADtlsError) {
    auto base = CryptoProvider::new_default();
    // Copies the default provider and swaps only its DTLS part, so every other piece of
    // cryptography remains real and the original is left unchanged.
    auto provider = std::make_shared<CryptoProvider>(*base);
    provider->dtls_provider = std::make_shared<FailingDtls>(base->dtls_provider);
    RtcConfig c = RtcConfig::new_();
    c.crypto_provider = provider;
    // The config is passed without a move and is used once more below. This entry point returns
    // the error, while create_rtc ends the process on the same failure.
    auto rtc = Rtc::new_from_config(c, std::chrono::steady_clock::now());
    ASSERT_FALSE(rtc);
    EXPECT_EQ(rtc.error().kind(), RtcError::Kind::Dtls);
    EXPECT_EQ(rtc.error().text(), "no DTLS today");
    EXPECT_DEATH((void)std::move(c).create_rtc(std::chrono::steady_clock::now()),
                 "Failed to create Rtc from config");
}
