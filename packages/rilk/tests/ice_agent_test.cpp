// Connectivity checks of the ICE agent, driven with a virtual clock: two of our agents
// against each other for the cases a real peer cannot be made to show.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "rilk/crypto/ossl.hpp"
#include "rilk/ice/agent.hpp"

namespace rilk {
namespace {

using namespace std::chrono_literals;

// Drives ICE agents by hand with datagrams, candidates, credentials and instants, then checks what
// they send, report and remember. No socket is opened and no real clock is read: time moves only
// because a test passes a later instant, counted from T0. The usual cycle is handle_timeout to let
// an agent act, drain to take what it queued, and deliver or send_request to parse bytes and pass
// them to handle_packet. Reading the transmit and event queues also empties them, so a test that
// expects an exact count must first clear what earlier steps left behind.
const Instant T0 = Instant{} + 1h;

// Uses EXPECT rather than ASSERT because a gtest ASSERT can't be used in a function that returns a
// value. Bad text is recorded as a failure and the test goes on with a default address.
SocketAddr addr(const char* text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr{});
}

// Polls until the agent has nothing more to send. Some callers ignore the result and use this only
// to clear the queue before the next count.
std::vector<IceTransmit> drain(IceAgent& a) {
    std::vector<IceTransmit> out;
    while (auto t = a.poll_transmit()) out.push_back(std::move(*t));
    return out;
}

// Takes the queued events in order and leaves the queue empty, so a later call shows only what
// happened in between.
std::vector<AgentEvent> events(IceAgent& a) {
    std::vector<AgentEvent> out;
    while (auto e = a.poll_event()) out.push_back(std::move(*e));
    return out;
}

// Keeps the order of the state changes and skips other events, so tests can compare sequences
// without caring what was reported around them.
std::vector<IceState> states(const std::vector<AgentEvent>& evs) {
    std::vector<IceState> out;
    for (const AgentEvent& e : evs)
        if (auto* s = std::get_if<AgentEvent::StateChange>(&e.value)) out.push_back(s->state);
    return out;
}

StunMessage parsed(const IceTransmit& t) {
    auto m = StunMessage::parse(t.contents);
    EXPECT_TRUE(m.has_value());
    return m.value_or(StunMessage{});
}

// Hands a datagram to `to`, as if it came from `source` (default: the sender's address).
void deliver(IceAgent& to, const IceTransmit& t, Instant now,
             std::optional<SocketAddr> source = std::nullopt) {
    // A failed ASSERT leaves only this helper. The calling test continues, with the datagram not
    // delivered.
    auto m = StunMessage::parse(t.contents);
    ASSERT_TRUE(m.has_value());
    to.handle_packet(now, *m, source.value_or(t.source), t.destination, t.protocol);
}

// A Binding request to the agent holding `to`, signed with its pwd.
std::vector<std::uint8_t> request_bytes(const IceCredentials& to, const std::string& from_ufrag,
                                        std::uint8_t tid, std::uint32_t priority) {
    static const OsslSha1HmacProvider hmac;
    StunMessage m = StunMessage::binding(StunClass::Request);
    // Only the last byte of the id varies. A test can therefore read transaction_id[11] from an
    // answer to learn which request it belongs to.
    m.transaction_id.fill(0);
    m.transaction_id[11] = tid;
    // ICE puts the receiver's ufrag first and the sender's second. Swapping them would make the
    // request look as if it were meant for the other side.
    const std::string username = to.ufrag + ":" + from_ufrag;
    m.username = username;
    m.priority = priority;
    m.ice_controlling = 7;  // from a controlling peer: no role conflict with a controlled agent
    // The buffer starts larger than needed and is cut to the encoded length below. If encoding
    // fails, the failure is recorded and an empty vector is returned.
    std::vector<std::uint8_t> out(1150);
    auto n = m.to_bytes(
        out, ByteView(reinterpret_cast<const std::uint8_t*>(to.pwd.data()), to.pwd.size()), hmac);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
}

// Unlike deliver, this lets the caller choose both addresses freely, so a request can come from an
// unknown host or arrive at an address the agent doesn't own.
void send_request(IceAgent& to, const std::vector<std::uint8_t>& bytes, SocketAddr from,
                  SocketAddr dest, Instant now) {
    auto m = StunMessage::parse(bytes);
    ASSERT_TRUE(m.has_value());
    to.handle_packet(now, *m, from, dest, Protocol::Udp);
}

// Two agents that know each other's host candidate and credentials but have not yet been given a
// timeout. Both start as controlled; a test that wants a normal session must make one of them
// controlling first.
struct Peers {
    SocketAddr a_addr = addr("192.0.2.1:5000");
    SocketAddr b_addr = addr("192.0.2.2:6000");
    IceAgent a;
    IceAgent b;

    Peers() {
        a.add_own_candidate(Candidate::host(a_addr));
        b.add_own_candidate(Candidate::host(b_addr));
        a.add_peer_candidate(Candidate::host(b_addr));
        b.add_peer_candidate(Candidate::host(a_addr));
        // Credentials are crossed over: a check is signed with the password of the agent that
        // receives it, so each side needs the other's.
        a.set_peer_credentials(b.local_credentials());
        b.set_peer_credentials(a.local_credentials());
    }
};

// Both agents claim the controlled role, and the tie-breakers decide which one must change. The
// two passes cover a request from the larger side and one from the smaller.
TEST(IceChecks, RoleConflictBetweenTwoControlledAgentsIsResolvedBothWays) {
    for (bool higher_sends : {true, false}) {
        SCOPED_TRACE(higher_sends ? "sender has the larger tie-breaker" : "sender has the smaller");
        Peers p;
        ASSERT_NE(p.a.tie_breaker(), p.b.tie_breaker());
        const bool a_higher = p.a.tie_breaker() > p.b.tie_breaker();
        // The test doesn't choose the tie-breakers, so it picks the sender by comparing them. With
        // a = 5 and b = 9, a_higher is false: the pass with higher_sends true selects b as sender,
        // and the other pass selects a.
        IceAgent& sender = a_higher == higher_sends ? p.a : p.b;
        IceAgent& receiver = a_higher == higher_sends ? p.b : p.a;
        ASSERT_FALSE(sender.controlling());
        ASSERT_FALSE(receiver.controlling());

        sender.handle_timeout(T0);
        auto req = drain(sender);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_TRUE(parsed(req[0]).ice_controlled.has_value());
        deliver(receiver, req[0], T0 + 1ms);
        auto answer = drain(receiver);
        ASSERT_EQ(answer.size(), 1u);
        const StunMessage reply = parsed(answer[0]);
        // The reply must repeat the request's id, as this is how the sender matches it to its
        // outstanding check.
        EXPECT_EQ(reply.transaction_id, parsed(req[0]).transaction_id);

        if (higher_sends) {
            // The receiver gives way, switches to controlling and answers.
            EXPECT_TRUE(receiver.controlling());
            EXPECT_EQ(reply.cls, StunClass::Success);
            deliver(sender, answer[0], T0 + 2ms);
            // The sender had the larger value, so it stays controlled, and this one exchange is
            // enough for its pair to succeed.
            EXPECT_FALSE(sender.controlling());
            EXPECT_EQ(sender.pairs()[0].state, PairState::Succeeded);
        } else {
            // The receiver keeps its role and answers 487; the sender then switches.
            EXPECT_FALSE(receiver.controlling());
            ASSERT_EQ(reply.cls, StunClass::Failure);
            ASSERT_TRUE(reply.error_code.has_value());
            EXPECT_EQ(reply.error_code->code, 487);
            EXPECT_EQ(reply.error_code->reason, "Role Conflict");
            deliver(sender, answer[0], T0 + 2ms);
            EXPECT_TRUE(sender.controlling());
            // Pair priority depends on the role, because the controlling side's candidate priority
            // goes first in the formula. After the switch the sender's local priority must be that
            // first argument.
            const CandidatePair& pair = sender.pairs()[0];
            EXPECT_EQ(pair.priority, pair_priority(sender.local_candidates()[pair.local].prio(),
                                                   sender.remote_candidates()[pair.remote].prio()));
            // A repeated 487 for a request sent in the old role changes nothing.
            deliver(sender, answer[0], T0 + 3ms);
            EXPECT_TRUE(sender.controlling());
        }
    }
}

// Follows one check to a peer that never answers: the retransmissions, the removal of the pair,
// and the idle wakeups afterwards.
TEST(IceChecks, UnansweredChecksBackOffThenThePairIsRemoved) {
    IceAgent a;
    a.add_own_candidate(Candidate::host(addr("192.0.2.1:5000")));
    a.add_peer_candidate(Candidate::host(addr("192.0.2.2:6000")));
    // These credentials belong to no agent. They only allow the check to be built and sent.
    a.set_peer_credentials(IceCredentials::new_());

    std::vector<Instant> sent;
    std::vector<Instant> wakeups;
    std::optional<Instant> removed_at;
    std::vector<std::pair<Instant, IceState>> changes;
    Instant now = T0;
    // The limit leaves room after the removal: the sends span 15.75 s, the pair goes at 18.75 s,
    // and the remaining time shows several idle wakeups.
    while (now < T0 + 40s) {
        a.handle_timeout(now);
        for (const IceTransmit& t : drain(a)) {
            EXPECT_EQ(parsed(t).cls, StunClass::Request);
            sent.push_back(now);
        }
        for (IceState s : states(events(a))) changes.emplace_back(now, s);
        if (!removed_at && a.pairs().empty()) removed_at = now;
        // The removal instant itself is the first entry, so the first gap measured below runs from
        // the removal to the next wakeup.
        if (removed_at) wakeups.push_back(now);
        auto next = a.next_wakeup();
        ASSERT_TRUE(next.has_value());
        // The clock jumps to whatever instant the agent asks for. A wakeup that isn't later than
        // now would keep this loop from ending, so it stops the test.
        ASSERT_GT(*next, now);
        now = *next;
    }
    // One first request and eight repeats. This must be an ASSERT, since the loop below reads up
    // to sent[8].
    ASSERT_EQ(sent.size(), 9u);
    const std::vector<Duration> gaps = {250ms, 500ms, 1s, 2s, 3s, 3s, 3s, 3s};
    for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_EQ(sent[i + 1] - sent[i], gaps[i]) << i;
    ASSERT_TRUE(removed_at.has_value());
    // The last request gets the same 3 s wait as those before it; only then is the pair given up.
    EXPECT_EQ(*removed_at - sent.back(), 3s);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], std::make_pair(T0, IceState::Checking));
    EXPECT_EQ(changes[1], std::make_pair(*removed_at, IceState::Disconnected));
    // Without pairs the agent wakes every 3 s.
    ASSERT_GE(wakeups.size(), 3u);
    for (std::size_t i = 1; i < wakeups.size(); ++i) EXPECT_EQ(wakeups[i] - wakeups[i - 1], 3s);
}

TEST(IceChecks, AgentWithoutCandidatesWakesEveryThreeSeconds) {
    IceAgent a;
    // No timer exists until the first handle_timeout, so the owner has to make that first call
    // unprompted.
    EXPECT_FALSE(a.next_wakeup().has_value());
    a.handle_timeout(T0);
    auto evs = events(a);
    ASSERT_EQ(evs.size(), 2u);
    // The credentials must come before the state change. The pointer refers into evs, which is why
    // the events are held in a variable.
    auto* creds = std::get_if<AgentEvent::LocalCredentials>(&evs[0].value);
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(creds->ufrag, a.local_credentials().ufrag);
    EXPECT_EQ(creds->pwd, a.local_credentials().pwd);
    EXPECT_EQ(states(evs), std::vector<IceState>{IceState::Checking});
    EXPECT_EQ(a.next_wakeup(), T0 + 3s);
    a.handle_timeout(T0 + 3s);
    // A later wakeup with nothing changed must not repeat the credentials or the state.
    EXPECT_TRUE(events(a).empty());
    EXPECT_EQ(a.next_wakeup(), T0 + 6s);
}

// Requests can arrive before the peer's credentials are signalled. They are held in a bounded
// queue, then answered in order and spread over time, unless they have grown too old.
TEST(IceChecks, RequestsBeforeCredentialsAreAnsweredOnceTheyArrive) {
    const SocketAddr b_addr = addr("192.0.2.2:6000");
    const SocketAddr a_addr = addr("192.0.2.1:5000");
    const IceCredentials a_creds = IceCredentials::new_();
    IceAgent b;
    b.add_own_candidate(Candidate::host(b_addr));
    // Sends 101 requests with ids 0 to 100, one more than the queue holds. The oldest, id 0, gives
    // way to the newest.
    for (int i = 0; i <= 100; ++i)
        send_request(b,
                     request_bytes(b.local_credentials(), a_creds.ufrag,
                                   static_cast<std::uint8_t>(i), 0x6EFFFEFF),
                     a_addr, b_addr, T0);
    EXPECT_EQ(b.pending_requests(), 100u);
    b.handle_timeout(T0 + 10ms);
    EXPECT_TRUE(drain(b).empty());

    b.set_peer_credentials(a_creds);
    std::vector<std::uint8_t> answered;
    Instant now = T0 + 20ms;
    // Time is ample: even at one answer per step, the hundredth would leave at step 99, which is
    // T0 + 4.97 s and well inside the check window.
    for (int step = 0; step < 150; ++step, now += 50ms) {
        b.handle_timeout(now);
        std::vector<IceTransmit> out;
        // The agent also checks the pair it learned; keep only the answers.
        for (IceTransmit& t : drain(b))
            if (parsed(t).cls != StunClass::Request) out.push_back(std::move(t));
        if (step == 0) {
            // A hundred requests are waiting, yet the first timeout releases a single answer, so
            // the backlog doesn't go out as a burst.
            EXPECT_EQ(out.size(), 1u);
        }
        for (const IceTransmit& t : out) {
            const StunMessage m = parsed(t);
            EXPECT_EQ(m.cls, StunClass::Success);
            EXPECT_EQ(m.xor_mapped_address, a_addr);
            EXPECT_EQ(t.destination, a_addr);
            answered.push_back(m.transaction_id[11]);
        }
    }
    EXPECT_EQ(b.pending_requests(), 0u);
    ASSERT_EQ(answered.size(), 100u);
    // Ids 1 to 100 come back in arrival order; index 0 holds id 1 because id 0 was pushed out of
    // the queue.
    for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(answered[i], i + 1);

    // A request older than the check window (21.5 s) is dropped unanswered.
    for (auto [age, answers] : {std::pair{21400ms, 1u}, std::pair{21600ms, 0u}}) {
        IceAgent c;
        c.add_own_candidate(Candidate::host(b_addr));
        send_request(c, request_bytes(c.local_credentials(), a_creds.ufrag, 1, 0x6EFFFEFF), a_addr,
                     b_addr, T0);
        c.set_peer_credentials(a_creds);
        c.handle_timeout(T0 + age);
        // Everything drained is counted, not just answers, so this also shows that no check of the
        // learned pair leaves in the same timeout.
        EXPECT_EQ(drain(c).size(), answers) << age.count();
    }
}

// A request from an unknown address creates a temporary remote candidate. When signalling later
// delivers the real candidate for that address, it must replace the temporary one rather than
// stand beside it.
TEST(IceChecks, LearnedPeerReflexiveIsOverwrittenBySignalledCandidate) {
    const SocketAddr b_addr = addr("192.0.2.2:6000");
    const SocketAddr a_addr = addr("192.0.2.1:5000");
    const IceCredentials a_creds = IceCredentials::new_();
    IceAgent b;
    b.add_own_candidate(Candidate::host(b_addr));
    b.set_peer_credentials(a_creds);
    b.handle_timeout(T0);
    // Discards the credentials and the first state change, so that the single event expected
    // further down is the discovery.
    events(b);

    send_request(b, request_bytes(b.local_credentials(), a_creds.ufrag, 1, 0x6EFFFEFF), a_addr,
                 b_addr, T0 + 1ms);
    ASSERT_EQ(b.remote_candidates().size(), 1u);
    // This reference is used only until add_peer_candidate changes the entry; the checks after
    // that index the list afresh.
    const Candidate& learned = b.remote_candidates()[0];
    EXPECT_EQ(learned.kind, CandidateKind::PeerReflexive);
    EXPECT_EQ(learned.foundation, std::optional<std::string>(std::string(kTmpPrflxFoundation)));
    // The learned candidate has no signalled priority, so it takes the one carried in the request.
    EXPECT_EQ(learned.priority, 0x6EFFFEFFu);
    ASSERT_EQ(b.pairs().size(), 1u);
    EXPECT_EQ(b.pairs()[0].remote_requests, 1u);
    auto out = drain(b);
    // The answer is queued straight from handle_packet, with no timeout needed in between.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, b_addr);
    EXPECT_EQ(out[0].destination, a_addr);
    EXPECT_EQ(parsed(out[0]).xor_mapped_address, a_addr);
    auto evs = events(b);
    ASSERT_EQ(evs.size(), 1u);
    auto* d = std::get_if<AgentEvent::DiscoveredRecv>(&evs[0].value);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->source, a_addr);

    Candidate signalled = Candidate::host(a_addr);
    signalled.ufrag = a_creds.ufrag;
    EXPECT_TRUE(b.add_peer_candidate(signalled));
    ASSERT_EQ(b.remote_candidates().size(), 1u);
    EXPECT_EQ(b.remote_candidates()[0].kind, CandidateKind::Host);
    EXPECT_NE(b.remote_candidates()[0].foundation_text(), kTmpPrflxFoundation);
    ASSERT_EQ(b.pairs().size(), 1u);
    // The replacement keeps its place in the list. Pairs refer to candidates by index, so the
    // existing pair now points at the host candidate without being rebuilt.
    EXPECT_EQ(b.pairs()[0].remote, 0u);

    // A second request from the same address is counted, not reported again.
    send_request(b, request_bytes(b.local_credentials(), a_creds.ufrag, 2, 0x6EFFFEFF), a_addr,
                 b_addr, T0 + 2ms);
    EXPECT_EQ(drain(b).size(), 1u);
    EXPECT_TRUE(events(b).empty());
    EXPECT_EQ(b.remote_candidates().size(), 1u);
}

// ICE priorities run from 1 to 2^31 - 1. The values tried are zero, the first one above the range
// and the largest 32-bit number.
TEST(IceChecks, PriorityOutOfRangeFromNewSourceIsIgnored) {
    const SocketAddr b_addr = addr("192.0.2.2:6000");
    const SocketAddr known = addr("192.0.2.1:5000");
    const IceCredentials a_creds = IceCredentials::new_();
    for (std::uint32_t prio : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(prio);
        IceAgent b;
        b.add_own_candidate(Candidate::host(b_addr));
        b.add_peer_candidate(Candidate::host(known));
        b.set_peer_credentials(a_creds);
        const auto req = request_bytes(b.local_credentials(), a_creds.ufrag, 1, prio);
        // An unknown source would have to become a candidate with this priority. As the value is
        // unusable, nothing is learned, no pair is added and no answer is sent.
        send_request(b, req, addr("203.0.113.9:7000"), b_addr, T0);
        EXPECT_EQ(b.remote_candidates().size(), 1u);
        EXPECT_EQ(b.pairs().size(), 1u);
        EXPECT_TRUE(drain(b).empty());
        // From a known candidate the priority is not needed: the request is answered.
        send_request(b, req, known, b_addr, T0);
        EXPECT_EQ(drain(b).size(), 1u);
        // Nothing is asserted afterwards; this runs the agent's timed work once with such a
        // request already handled.
        b.handle_timeout(T0 + 1ms);
    }
}

// Each case breaks one property and keeps the rest valid, so a silent agent can be blamed on that
// property alone.
TEST(IceChecks, RequestsThatFailAuthenticationAreIgnored) {
    const SocketAddr b_addr = addr("192.0.2.2:6000");
    const SocketAddr a_addr = addr("192.0.2.1:5000");
    const IceCredentials a_creds = IceCredentials::new_();
    IceAgent b;
    b.add_own_candidate(Candidate::host(b_addr));
    b.set_peer_credentials(a_creds);
    IceCredentials wrong_pwd = b.local_credentials();
    // Changes one character and keeps the length. The choice between 'a' and 'b' guarantees a
    // difference whatever the first character was.
    wrong_pwd.pwd[0] = wrong_pwd.pwd[0] == 'a' ? 'b' : 'a';
    IceCredentials wrong_ufrag = b.local_credentials();
    wrong_ufrag.ufrag = "someoneelse";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        SocketAddr dest;
    };
    const Case cases[] = {
        {"wrong password", request_bytes(wrong_pwd, a_creds.ufrag, 1, 100), b_addr},
        {"wrong local ufrag", request_bytes(wrong_ufrag, a_creds.ufrag, 1, 100), b_addr},
        {"wrong remote ufrag", request_bytes(b.local_credentials(), "nobody", 1, 100), b_addr},
        {"not our address", request_bytes(b.local_credentials(), a_creds.ufrag, 1, 100),
         addr("192.0.2.2:6001")},
    };
    for (const Case& c : cases) {
        send_request(b, c.bytes, a_addr, c.dest, T0);
        EXPECT_TRUE(drain(b).empty()) << c.name;
        // The source is unknown to the agent, so a request that was wrongly accepted would show up
        // here as a learned candidate.
        EXPECT_TRUE(b.remote_candidates().empty()) << c.name;
    }
}

// A's checks appear to B to come from a translated address. A learns that address from B's
// answers, adds it once as a local candidate and still nominates the pair.
TEST(IceChecks, NewMappedAddressAddsOneLocalPeerReflexiveAndNominates) {
    Peers p;
    // Gives the two agents different roles, which avoids the conflict path and leaves the
    // nomination to A.
    p.a.set_controlling(true);
    // B sees A behind a NAT mapping.
    const SocketAddr mapped = addr("198.51.100.7:4000");
    Instant now = T0;
    bool nominated = false;
    for (int step = 0; step < 20; ++step, now += 50ms) {
        p.a.handle_timeout(now);
        p.b.handle_timeout(now);
        // Only the source address is replaced, so B answers to the mapped address and reports it
        // back inside the response.
        for (const IceTransmit& t : drain(p.a)) deliver(p.b, t, now, mapped);
        for (const IceTransmit& t : drain(p.b))
            if (parsed(t).cls != StunClass::Request) deliver(p.a, t, now);
        for (const AgentEvent& e : events(p.a)) {
            if (auto* n = std::get_if<AgentEvent::NominatedSend>(&e.value)) {
                nominated = true;
                // The nominated source is the address A really sends from, not the mapped one,
                // which exists only as seen from outside.
                EXPECT_EQ(n->source, p.a_addr);
                EXPECT_EQ(n->destination, p.b_addr);
            }
        }
    }
    EXPECT_TRUE(nominated);
    // Several answers carry the same mapped address, but just one candidate is added next to the
    // host candidate.
    ASSERT_EQ(p.a.local_candidates().size(), 2u);
    const Candidate& prflx = p.a.local_candidates()[1];
    EXPECT_EQ(prflx.kind, CandidateKind::PeerReflexive);
    EXPECT_EQ(prflx.address, mapped);
    EXPECT_EQ(prflx.base_or_address(), p.a_addr);
    EXPECT_EQ(prflx.prio(), p.a.local_candidates()[0].prio_as_peer_reflexive());
    const CandidatePair& pair = p.a.pairs()[0];
    // The pair keeps its original local candidate and records the learned one separately, as index
    // 1 in the local list.
    EXPECT_EQ(pair.learned_local, std::optional<std::size_t>(1));
    EXPECT_EQ(pair.nomination_state, NominationState::Success);
    EXPECT_TRUE(p.a.state() == IceState::Connected || p.a.state() == IceState::Completed);
    EXPECT_GE(p.a.binding_responses_received(), 2u);
}

// The same signed request arrives from 5000 source ports. Memory must stay within the agent's
// limits, and the pair already in use must not be evicted to make room.
TEST(IceChecks, ReplayedRequestFromThousandsOfPortsStaysBounded) {
    Peers p;
    p.a.set_controlling(true);
    Instant now = T0;
    for (int step = 0; step < 20; ++step, now += 50ms) {
        p.a.handle_timeout(now);
        p.b.handle_timeout(now);
        for (const IceTransmit& t : drain(p.a)) deliver(p.b, t, now);
        for (const IceTransmit& t : drain(p.b)) deliver(p.a, t, now);
    }
    // Finds the first pair with any nomination progress and returns its remote address, or nullopt
    // if there is none. Comparing addresses rather than indexes keeps the check valid when
    // candidates are removed.
    const auto selected = [](const IceAgent& agent) -> std::optional<SocketAddr> {
        for (const CandidatePair& pair : agent.pairs())
            if (pair.nomination_state != NominationState::None)
                return agent.remote_candidates()[pair.remote].address;
        return std::nullopt;
    };
    ASSERT_EQ(selected(p.b), std::optional<SocketAddr>(p.a_addr));
    events(p.b);

    // One request, captured once, replayed from every port of another host.
    const auto bytes =
        request_bytes(p.b.local_credentials(), p.a.local_credentials().ufrag, 9, 0x6EFFFEFF);
    SocketAddr from = addr("203.0.113.9:1");
    // The clock stands still here, so the limits have to hold without any timeout to clean up.
    for (std::uint16_t port = 1; port <= 5000; ++port) {
        from.port = port;
        send_request(p.b, bytes, from, p.b_addr, now);
        drain(p.b);
        events(p.b);
        // The extra one is A's signalled candidate, which isn't counted among the learned ones.
        ASSERT_LE(p.b.remote_candidates().size(), 1 + IceAgent::kMaxLearnedRemotes);
        ASSERT_LE(p.b.pairs().size(), IceAgent::kDefaultMaxPairs);
        ASSERT_LE(p.b.discovered_remembered(), IceAgent::kMaxDiscovered);
    }
    // The newest sources are the ones kept and answered.
    EXPECT_EQ(p.b.remote_candidates().size(), 1 + IceAgent::kMaxLearnedRemotes);
    // After the loop, from still holds port 5000, the newest source.
    EXPECT_TRUE(std::any_of(p.b.remote_candidates().begin(), p.b.remote_candidates().end(),
                            [&](const Candidate& c) { return c.address == from; }));
    // This total keeps growing past the remembered set: 5000 replayed sources plus A's own
    // address.
    EXPECT_EQ(p.b.discovered_addresses(), 5001u);

    // The selected pair survives and keeps answering checks.
    EXPECT_EQ(selected(p.b), std::optional<SocketAddr>(p.a_addr));
    // Taken as a baseline, so the later comparison proves that new answers arrived after the
    // flood, not just during setup.
    const std::uint64_t answered = p.a.binding_responses_received();
    // Runs another 4 s of virtual time, continuing from the same clock. B may also send checks to
    // learned addresses, so only datagrams meant for A are handed to A.
    for (int step = 0; step < 80; ++step, now += 50ms) {
        p.a.handle_timeout(now);
        p.b.handle_timeout(now);
        for (const IceTransmit& t : drain(p.a)) deliver(p.b, t, now);
        for (const IceTransmit& t : drain(p.b))
            if (t.destination == p.a_addr) deliver(p.a, t, now);
    }
    EXPECT_GT(p.a.binding_responses_received(), answered);
    EXPECT_EQ(selected(p.b), std::optional<SocketAddr>(p.a_addr));
    EXPECT_TRUE(p.b.state() == IceState::Connected || p.b.state() == IceState::Completed);
}

}  // namespace
}  // namespace rilk
