// Candidates, priorities, credentials and pair formation of the ICE agent.

#include <gtest/gtest.h>

#include <set>

#include "rilk/core/id.hpp"
#include "rilk/crypto/ossl.hpp"
#include "rilk/ice/agent.hpp"

namespace rilk {
namespace {

// A malformed literal is reported with its text and the caller goes on with an empty address.
// googletest allows ASSERT_TRUE only in functions returning void, so value_or is what keeps a
// failed parse from being dereferenced.
SocketAddr addr(const char* text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr{});
}

// Other kinds start as host candidates and get their kind overwritten; a test sets further fields,
// such as the priority or server_address, itself.
Candidate cand(const char* a, CandidateKind kind = CandidateKind::Host,
               Protocol proto = Protocol::Udp) {
    Candidate c = Candidate::host(addr(a), proto);
    c.kind = kind;
    return c;
}

std::size_t active(const std::vector<Candidate>& v) {
    return static_cast<std::size_t>(
        std::count_if(v.begin(), v.end(), [](const Candidate& c) { return !c.discarded; }));
}

TEST(IceCandidates, PrioritiesAndPreferences) {
    // The value packs type preference, local preference and 256 minus the component into 8, 16 and
    // 8 bits: 126 is 0x7E, an IPv4 host gets 0xFFFE and component 1 gives 0xFF. IPv6 gets 0xFFFF
    // and so ranks just above.
    EXPECT_EQ(cand("10.0.0.1:5000").prio(), 0x7EFFFEFFu);
    EXPECT_EQ(cand("[2001:db8::1]:5000").prio(), 0x7EFFFFFFu);
    struct Case {
        CandidateKind kind;
        Protocol proto;
        std::uint32_t pref;
    };
    // The transport counts as well as the kind: a host candidate drops from 126 over UDP to 90
    // over TCP, below a server-reflexive one over TCP at 100.
    for (const Case& c : {Case{CandidateKind::Host, Protocol::Udp, 126},
                          Case{CandidateKind::Host, Protocol::Tcp, 90},
                          Case{CandidateKind::Host, Protocol::Tls, 90},
                          Case{CandidateKind::PeerReflexive, Protocol::Udp, 110},
                          Case{CandidateKind::PeerReflexive, Protocol::SslTcp, 80},
                          Case{CandidateKind::ServerReflexive, Protocol::Tcp, 100},
                          Case{CandidateKind::Relayed, Protocol::Udp, 2},
                          Case{CandidateKind::Relayed, Protocol::Tcp, 1},
                          Case{CandidateKind::Relayed, Protocol::Tls, 0}}) {
        EXPECT_EQ(type_preference(c.kind, c.proto), c.pref);
    }
    Candidate explicit_prio = cand("10.0.0.1:1");
    explicit_prio.priority = 12345;
    EXPECT_EQ(explicit_prio.prio(), 12345u);
    // As peer-reflexive: same local preference and component, type preference 110.
    EXPECT_EQ(cand("10.0.0.1:1").prio_as_peer_reflexive(), (110u << 24) | (0xFFFEu << 8) | 255u);

    Candidate h = cand("10.0.0.1:1");
    // The preference falls by two per step of the counter, and IPv4 takes one more off, so IPv6
    // keeps the odd values: 0xFFFF - 2 * 2 - 1 = 0xFFFA. The kinds start 0x4000 apart, so
    // server-reflexive with counter 1 gives 0x7FFF - 2 - 1 = 0x7FFC.
    EXPECT_EQ(default_local_preference(h, 2), 0xFFFAu);
    EXPECT_EQ(default_local_preference(cand("[::1]:1"), 0), 0xFFFFu);
    EXPECT_EQ(default_local_preference(cand("10.0.0.1:1", CandidateKind::PeerReflexive), 0),
              0xBFFEu);
    EXPECT_EQ(default_local_preference(cand("10.0.0.1:1", CandidateKind::ServerReflexive), 1),
              0x7FFCu);
    Candidate relay = cand("10.0.0.1:1", CandidateKind::Relayed);
    // An IPv4 relay address reached through an IPv6 server loses 1000; with an IPv4 server it
    // loses just the 1 for its own family.
    relay.server_address = addr("[2001:db8::9]:3478");
    EXPECT_EQ(default_local_preference(relay, 0), 0x3FFFu - 1000 - 1);
    relay.server_address = addr("10.9.9.9:3478");
    EXPECT_EQ(default_local_preference(relay, 0), 0x3FFFu - 1);

    // The first argument is the controlling side's priority. The smaller value goes into the upper
    // 32 bits, twice the larger is added, and the final 1 appears when the first argument is the
    // larger one.
    EXPECT_EQ(pair_priority(0x7EFFFEFF, 0x64FFFEFF),
              (std::uint64_t{0x64FFFEFF} << 32) + 2ull * 0x7EFFFEFF + 1);
    EXPECT_EQ(pair_priority(0x64FFFEFF, 0x7EFFFEFF),
              (std::uint64_t{0x64FFFEFF} << 32) + 2ull * 0x7EFFFEFF);

    // The port plays no part in the foundation but the address does. A computed foundation must
    // also differ from the marker that a learned peer-reflexive candidate carries.
    EXPECT_NE(cand("10.0.0.1:1").foundation_text(), kTmpPrflxFoundation);
    EXPECT_EQ(cand("10.0.0.1:1").foundation_text(), cand("10.0.0.1:2").foundation_text());
    EXPECT_NE(cand("10.0.0.1:1").foundation_text(), cand("10.0.0.2:1").foundation_text());
}

TEST(IceCandidatesDeathTest, OutOfRangePriorityOfOurOwnIsAnInvariant) {
    Candidate c = cand("10.0.0.1:1");
    // One past the top, since valid values run from 1 to 0x7FFFFFFF. From a peer the same number
    // is turned down with false, as PeerCandidatesAreValidated shows; here it aborts. EXPECT_DEATH
    // matches a regular expression, hence the escaped parentheses.
    c.priority = 0x80000000u;
    EXPECT_DEATH((void)c.prio(), "assertion failed: prio >= 1 && prio < 2_u32.pow\\(31\\)");
}

TEST(IceCredentialsTest, FreshCredentialsFromTheAlphabet) {
    std::set<std::string> seen;
    std::set<std::uint64_t> ties;
    for (int i = 0; i < 50; ++i) {
        IceCredentials c = IceCredentials::new_();
        EXPECT_EQ(c.ufrag.size(), 16u);
        EXPECT_EQ(c.pwd.size(), 22u);
        for (char ch : c.ufrag + c.pwd)
            EXPECT_NE(kIdAlphabet.find(ch), std::string_view::npos) << ch;
        seen.insert(c.ufrag);
        ties.insert(IceAgent().tie_breaker());
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(ties.size(), 50u);
}

TEST(IceAgentAuth, UsernamesAndPasswords) {
    IceAgent a(IceCredentials{"localufrag", "localpwd"});
    a.set_peer_credentials(IceCredentials{"remoteufrag", "remotepwd"});
    // With false the result is for a request we send: the peer's fragment comes first and the
    // peer's password signs it. With true it is for a reply, which is signed with our own
    // password.
    EXPECT_EQ(a.stun_auth(false),
              (std::pair<std::string, std::string>{"remoteufrag:localufrag", "remotepwd"}));
    EXPECT_EQ(a.stun_auth(true),
              (std::pair<std::string, std::string>{"not_used:not_used", "localpwd"}));
}

TEST(IceAgentAuth, IntegrityUsesThePasswordOfTheDirection) {
    OsslSha1HmacProvider hmac;
    IceAgent a(IceCredentials{"lu", "localpwd"});
    // One message shape serves both classes: parsing a request needs the username and the
    // priority, parsing a success reply needs the mapped address. The buffer starts large enough
    // and is then cut to the length to_bytes returned.
    auto sign = [&](StunClass cls, std::string_view pwd) {
        StunMessage m = StunMessage::binding(cls);
        m.username = "lu:ru";
        m.priority = 1;
        m.xor_mapped_address = SocketAddr::parse("10.0.0.1:1");
        std::vector<std::uint8_t> buf(1150);
        buf.resize(*m.to_bytes(
            buf, ByteView(reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()), hmac));
        return buf;
    };
    auto req = sign(StunClass::Request, "localpwd");
    auto resp = sign(StunClass::Success, "remotepwd");
    // The parsed messages borrow from req and resp, so both buffers have to outlive the checks
    // below.
    auto req_msg = *StunMessage::parse(req);
    auto resp_msg = *StunMessage::parse(resp);
    // The peer signs its requests with our password, so this check works before the peer's
    // credentials are set.
    EXPECT_TRUE(check_integrity(req_msg, a, true, hmac));
    // A response before the peer's credentials are known is refused, not an assertion.
    EXPECT_FALSE(check_integrity(resp_msg, a, false, hmac));
    a.set_peer_credentials(IceCredentials{"ru", "remotepwd"});
    EXPECT_TRUE(check_integrity(resp_msg, a, false, hmac));
    EXPECT_FALSE(check_integrity(resp_msg, a, true, hmac));
}

TEST(IceAgentAuthDeathTest, RequestsNeedRemoteCredentials) {
    IceAgent a;
    // Missing peer credentials are a caller's error here and abort, unlike in check_integrity,
    // which returns false.
    EXPECT_DEATH((void)a.stun_auth(false), "Remote ICE credentials");
}

TEST(IcePairs, LocalCandidatesGetPreferencesAndPairInPriorityOrder) {
    IceAgent a;
    a.set_controlling(true);
    ASSERT_TRUE(a.add_peer_candidate(cand("192.0.2.10:3478")));
    ASSERT_TRUE(a.add_peer_candidate(cand("[2001:db8::10]:3478")));
    ASSERT_TRUE(a.add_own_candidate(cand("10.0.0.1:5000")));
    ASSERT_TRUE(a.add_own_candidate(cand("10.0.0.2:5000")));
    ASSERT_TRUE(a.add_own_candidate(cand("10.0.0.3:5000")));
    ASSERT_TRUE(a.add_own_candidate(cand("[2001:db8::1]:5000")));
    const auto& l = a.local_candidates();
    ASSERT_EQ(l.size(), 4u);
    // The counter runs per IP family: the three IPv4 candidates get 0xFFFE, 0xFFFC and 0xFFFA,
    // while the IPv6 one added last still starts at 0xFFFF.
    EXPECT_EQ(*l[0].local_preference, 0xFFFEu);
    EXPECT_EQ(*l[1].local_preference, 0xFFFCu);
    EXPECT_EQ(*l[2].local_preference, 0xFFFAu);
    EXPECT_EQ(*l[3].local_preference, 0xFFFFu);
    EXPECT_EQ(*l[0].ufrag, a.local_credentials().ufrag);
    // Pairs only within an IP family, sorted by priority.
    ASSERT_EQ(a.pairs().size(), 4u);
    // Three IPv4 locals with one IPv4 peer and one IPv6 local with one IPv6 peer make four pairs.
    // We are controlling, so the local priority is the first argument of pair_priority.
    for (std::size_t i = 0; i < a.pairs().size(); ++i) {
        const CandidatePair& p = a.pairs()[i];
        EXPECT_EQ(l[p.local].address.ip.family, a.remote_candidates()[p.remote].address.ip.family);
        EXPECT_EQ(p.id.size(), 20u);
        EXPECT_EQ(p.state, PairState::Waiting);
        EXPECT_EQ(p.nomination_state, NominationState::None);
        if (i > 0) {
            EXPECT_GE(a.pairs()[i - 1].priority, p.priority);
        }
        EXPECT_EQ(p.priority,
                  pair_priority(l[p.local].prio(), a.remote_candidates()[p.remote].prio()));
    }
    EXPECT_EQ(l[a.pairs()[0].local].address, addr("[2001:db8::1]:5000"));

    // A role change recomputes and re-sorts.
    a.set_controlling(false);
    for (const CandidatePair& p : a.pairs())
        EXPECT_EQ(p.priority,
                  pair_priority(a.remote_candidates()[p.remote].prio(), l[p.local].prio()));
}

TEST(IcePairs, SameLocalCandidateTwiceLeavesOneCandidateAndOneSetOfPairs) {
    IceAgent a;
    a.add_peer_candidate(cand("192.0.2.10:3478"));
    a.add_peer_candidate(cand("192.0.2.11:3478"));
    for (int i = 0; i < 3; ++i) a.add_own_candidate(cand("10.0.0.1:5000"));
    EXPECT_EQ(active(a.local_candidates()), 1u);
    EXPECT_EQ(a.pairs().size(), 2u);
    // A lower-priority candidate at the same place is dropped.
    Candidate worse = cand("10.0.0.1:5000");
    worse.priority = 1000;
    EXPECT_FALSE(a.add_own_candidate(worse));
    EXPECT_EQ(a.pairs().size(), 2u);
}

TEST(IcePairs, PeerCandidatesAreValidated) {
    IceAgent a;
    a.set_peer_credentials(IceCredentials{"theirs", "pwd"});
    // A local candidate is in place first, so a wrongly accepted peer candidate would form a pair
    // and break the empty check below.
    a.add_own_candidate(cand("10.0.0.1:5000"));
    Candidate second = cand("192.0.2.1:1");
    second.component = 2;
    EXPECT_FALSE(a.add_peer_candidate(second));
    Candidate wrong_ufrag = cand("192.0.2.2:1");
    wrong_ufrag.ufrag = "other";
    EXPECT_FALSE(a.add_peer_candidate(wrong_ufrag));
    for (std::uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        Candidate c = cand("192.0.2.3:1");
        c.priority = bad;
        EXPECT_FALSE(a.add_peer_candidate(c));
    }
    Candidate bad_pref = cand("192.0.2.4:1");
    bad_pref.local_preference = 0x10000;
    EXPECT_FALSE(a.add_peer_candidate(bad_pref));
    EXPECT_TRUE(a.pairs().empty());

    Candidate good = cand("192.0.2.5:1");
    good.ufrag = "theirs";
    EXPECT_TRUE(a.add_peer_candidate(good));
    // The fragment is checked on entry and not kept in the stored candidate.
    EXPECT_FALSE(a.remote_candidates().back().ufrag);
    EXPECT_FALSE(a.add_peer_candidate(cand("192.0.2.5:1")));  // same candidate again
    EXPECT_EQ(a.pairs().size(), 1u);
}

TEST(IcePairs, LearnedPeerReflexiveIsOverwrittenInPlace) {
    // learned priority above the signalled one: the pair stays; below: it is replaced in place.
    for (std::uint32_t learned_prio : {0x7FFFFFF0u, 0x6E0001FFu}) {
        IceAgent a;
        a.add_own_candidate(cand("10.0.0.1:5000"));
        Candidate learned = cand("192.0.2.7:4000", CandidateKind::PeerReflexive);
        learned.foundation = std::string(kTmpPrflxFoundation);
        learned.priority = learned_prio;
        ASSERT_TRUE(a.add_peer_candidate(learned));
        ASSERT_EQ(a.pairs().size(), 1u);
        const CandidatePair before = a.pairs()[0];
        ASSERT_TRUE(a.add_peer_candidate(cand("192.0.2.7:4000")));
        ASSERT_EQ(a.remote_candidates().size(), 1u);
        EXPECT_EQ(a.remote_candidates()[0].kind, CandidateKind::Host);
        ASSERT_EQ(a.pairs().size(), 1u);
        const CandidatePair& after = a.pairs()[0];
        EXPECT_EQ(after.remote, 0u);
        EXPECT_EQ(after.remote_kind, CandidateKind::Host);
        const std::uint64_t signalled =
            pair_priority(a.remote_candidates()[0].prio(), a.local_candidates()[0].prio());
        if (before.priority >= signalled) {
            EXPECT_EQ(after.id, before.id);
            EXPECT_EQ(after.priority, before.priority);
        } else {
            EXPECT_NE(after.id, before.id);
            EXPECT_EQ(after.priority, signalled);
        }
    }
}

TEST(IcePairs, LiteAgentIgnoresNonHostLocals) {
    IceAgent a;
    a.set_ice_lite(true);
    EXPECT_FALSE(a.add_own_candidate(cand("203.0.113.1:5000", CandidateKind::ServerReflexive)));
    EXPECT_TRUE(a.add_own_candidate(cand("10.0.0.1:5000")));
}

TEST(IcePairs, PairLimitDropsTheLowestPriorities) {
    IceAgent a;
    a.set_controlling(true);
    a.add_own_candidate(cand("10.0.0.1:5000"));
    for (int i = 0; i < 101; ++i) {
        Candidate r = cand(("192.0.2.1:" + std::to_string(1000 + i)).c_str());
        // 101 is prime, so i * 37 modulo 101 takes every value from 0 to 100 once: 1000, 1037,
        // 1074, 1010 and so on. The lowest comes first, so the limit of 100 has to push out a pair
        // that is already there, not just refuse the newest.
        r.priority = static_cast<std::uint32_t>(1000 + (i * 37) % 101);  // distinct, shuffled
        ASSERT_TRUE(a.add_peer_candidate(r));
    }
    ASSERT_EQ(a.pairs().size(), 100u);
    EXPECT_TRUE(a.pairs_truncated());
    for (const CandidatePair& p : a.pairs())
        EXPECT_NE(a.remote_candidates()[p.remote].prio(), 1000u);

    IceAgent small;
    small.set_max_pairs(2);
    small.add_own_candidate(cand("10.0.0.1:5000"));
    small.add_peer_candidate(cand("192.0.2.1:1"));
    small.add_peer_candidate(cand("192.0.2.2:1"));
    // Two pairs fill the limit exactly, and the flag stays off until a pair is dropped. The
    // relayed peer, with type preference 2, is the one that goes.
    EXPECT_FALSE(small.pairs_truncated());
    small.add_peer_candidate(cand("192.0.2.3:1", CandidateKind::Relayed));
    EXPECT_TRUE(small.pairs_truncated());
    ASSERT_EQ(small.pairs().size(), 2u);
    for (const CandidatePair& p : small.pairs())
        EXPECT_EQ(small.remote_candidates()[p.remote].kind, CandidateKind::Host);
}

TEST(IceAddr, ParseAndPrint) {
    EXPECT_EQ(addr("192.0.2.1:80").to_string(), "192.0.2.1:80");
    EXPECT_EQ(addr("[2001:db8::1]:443").to_string(), "[2001:db8::1]:443");
    for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:70000", "[1.2.3.4]:1",
                            "2001:db8::1:80", "[::1:1", "x:1"})
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}

}  // namespace
}  // namespace rilk
