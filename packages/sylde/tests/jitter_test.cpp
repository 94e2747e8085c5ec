#include "sylde/audio/jitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

namespace sylde {
namespace {

using namespace std::chrono_literals;
using Clock = JitterBuffer::Clock;
using Kind = JitterPull::Kind;

std::vector<std::uint8_t> payload(std::uint64_t seq) {
    return {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8), 0xAB};
}

// Feeds packets and clocks like the playback thread does.
struct Feed {
    JitterBuffer buffer;
    Clock::time_point now = Clock::time_point{} + 1000s;

    explicit Feed(std::uint64_t min = 2, std::uint64_t max = 10) : buffer(min, max) {}

    void arrive(std::uint64_t seq, std::chrono::nanoseconds after = 20ms) {
        now += after;
        buffer.insert(seq, payload(seq), now);
    }
    JitterPull pull() { return buffer.pop(now); }
};

void expect_packet(const JitterPull& pull, std::uint64_t seq) {
    ASSERT_EQ(pull.kind, Kind::Packet);
    EXPECT_EQ(pull.payload, payload(seq));
}

TEST(JitterDepthBounds, FollowPlayoutPolicy) {
    struct Case {
        std::uint64_t min_ms, max_ms, want_min, want_max;
    };
    const Case cases[] = {
        {0, 0, 2, 10}, {40, 0, 2, 10},  {40, 200, 2, 10},
        {0, 10, 0, 1}, {100, 60, 3, 3}, {59, 79, 2, 3},
    };
    for (const auto& c : cases) {
        const auto [min, max] = jitter_depth_bounds(c.min_ms, c.max_ms);
        EXPECT_EQ(min, c.want_min) << c.min_ms << "/" << c.max_ms;
        EXPECT_EQ(max, c.want_max) << c.min_ms << "/" << c.max_ms;
    }
}

TEST(JitterEstimate, FollowsArrivalDeviationWithOneSixteenthGain) {
    Feed feed;
    feed.arrive(1);
    EXPECT_EQ(feed.buffer.jitter_ms(), 0.0f);  // first packet: nothing to compare
    EXPECT_EQ(feed.buffer.target_depth(), 2u);

    // One packet 100 ms late: the gap is 120 ms.
    feed.arrive(2, 120ms);
    EXPECT_FLOAT_EQ(feed.buffer.jitter_ms(), 100.0f / 16.0f);
    // Its burst follows with gaps near 0: each moves the estimate by (20 - jitter) / 16.
    float want = 100.0f / 16.0f;
    for (std::uint64_t s = 3; s < 8; ++s) {
        feed.arrive(s, 0ns);
        want = want + (20.0f - want) * 0.0625f;
        EXPECT_NEAR(feed.buffer.jitter_ms(), want, 1e-4f);
    }
    // Regular arrivals let it decay and the target settle at the minimum.
    for (std::uint64_t s = 8; s < 200; ++s) feed.arrive(s);
    EXPECT_LT(feed.buffer.jitter_ms(), 0.01f);
    EXPECT_EQ(feed.buffer.target_depth(), 2u);
}

TEST(JitterTarget, FollowsTheNinetyFifthPercentileOfLatenessAndForgetsIt) {
    struct Case {
        std::uint64_t every;  // every n-th packet is late ...
        std::chrono::milliseconds late;
        std::uint64_t settled;  // ... and the target depth settles here
    };
    // Lateness of the 95th percentile, in 4 ms steps, asks for that much audio on top of the
    // packet being played.
    const Case cases[] = {
        {10, 45ms, 4},    // 10 % at 45 ms: 44 ms -> 3 packets + 1
        {5, 100ms, 6},    // 20 % at 100 ms: 100 ms -> 5 + 1
        {10, 300ms, 10},  // clamped to the bound
        {50, 300ms, 2},   // 2 % late stays above the percentile
        {1, 0ms, 2},      // on time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.late.count());
        JitterBuffer buffer(2, 10);
        const auto start = Clock::time_point{} + 1000s;
        std::uint64_t seq = 0;
        // Packets sent every 20 ms from `start`, pulled every 20 ms at 10 ms past a slot, in
        // the order things happen.
        auto send = [&](std::uint64_t count, bool late) {
            std::multimap<Clock::time_point, std::uint64_t> arrivals;
            const std::uint64_t first = seq;
            for (; seq < first + count; ++seq) {
                const auto slot = start + seq * 20ms;
                arrivals.emplace(late && seq % c.every == 0 ? slot + c.late : slot, seq);
            }
            for (std::uint64_t s = first; s < seq + 20; ++s) {
                const auto now = start + s * 20ms + 10ms;
                while (!arrivals.empty() && arrivals.begin()->first <= now) {
                    buffer.insert(arrivals.begin()->second, payload(arrivals.begin()->second),
                                  arrivals.begin()->first);
                    arrivals.erase(arrivals.begin());
                }
                (void)buffer.pop(now);
            }
            seq += 20;
        };
        // The first 5 s of a call already show it: the start counts as 0.4 s of packets on
        // time, not as a whole memory of them (which kept the target at 2 for half a minute).
        send(250, true);
        EXPECT_EQ(buffer.target_depth(), c.settled);
        send(3000, true);
        EXPECT_EQ(buffer.target_depth(), c.settled);
        // Ten minutes on time later, the late packets are forgotten.
        send(30000, false);
        EXPECT_EQ(buffer.target_depth(), 2u);
    }
}

TEST(JitterPlayout, StartsAtTargetDepthAndPlaysInOrderAfterReordering) {
    Feed feed;
    EXPECT_EQ(feed.pull().kind, Kind::Idle);  // nothing stored
    feed.arrive(11);
    EXPECT_EQ(feed.pull().kind, Kind::Idle);  // one of two
    feed.arrive(10);                          // reordered
    feed.arrive(13);
    feed.arrive(12);
    expect_packet(feed.pull(), 10);
    EXPECT_TRUE(feed.buffer.primed());
    expect_packet(feed.pull(), 11);
    expect_packet(feed.pull(), 12);
    expect_packet(feed.pull(), 13);
    EXPECT_EQ(feed.pull().kind, Kind::Lost);
}

TEST(JitterPlayout, LatePacketsAreDroppedAndDuplicatesReplaced) {
    Feed feed;
    feed.arrive(5);
    feed.arrive(6);
    expect_packet(feed.pull(), 5);
    feed.arrive(4);  // below the playout position
    EXPECT_EQ(feed.buffer.stored(), 1u);
    feed.buffer.insert(7, {0x01}, feed.now);
    feed.buffer.insert(7, {0x02}, feed.now);
    EXPECT_EQ(feed.buffer.stored(), 2u);
    expect_packet(feed.pull(), 6);
    auto seventh = feed.pull();
    ASSERT_EQ(seventh.kind, Kind::Packet);
    EXPECT_EQ(seventh.payload, std::vector<std::uint8_t>{0x02});
}

TEST(JitterPlayout, MissingPacketIsRecoveredFromTheNextStoredOne) {
    struct Case {
        std::uint64_t later;
        Kind first;
        std::uint32_t distance;
    };
    const Case cases[] = {
        {101, Kind::Recover, 1}, {125, Kind::Recover, 25}, {126, Kind::Packet, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        Feed feed;
        feed.arrive(99);
        feed.arrive(98);
        expect_packet(feed.pull(), 98);
        expect_packet(feed.pull(), 99);  // 100 is expected next
        feed.arrive(c.later);
        auto pull = feed.pull();
        ASSERT_EQ(pull.kind, c.first);
        EXPECT_EQ(pull.payload, payload(c.later));
        if (c.first == Kind::Recover) {
            EXPECT_EQ(pull.distance, c.distance);
            EXPECT_EQ(*feed.buffer.next_expected(), 101u);
            EXPECT_EQ(feed.buffer.stored(), 1u);  // the later packet stays
            EXPECT_EQ(feed.buffer.misses(), 1u);
        } else {
            // Too far: playout jumps to the stored packet and plays it.
            EXPECT_EQ(*feed.buffer.next_expected(), c.later + 1);
            EXPECT_EQ(feed.buffer.misses(), 0u);
        }
    }
}

TEST(JitterPlayout, RecoverPullsCountMissesUntilTheLaterPacketPlays) {
    Feed feed;
    feed.arrive(1);
    feed.arrive(2);
    expect_packet(feed.pull(), 1);
    expect_packet(feed.pull(), 2);
    feed.arrive(6);  // 3, 4, 5 lost
    for (std::uint32_t d = 3; d >= 1; --d) {
        auto pull = feed.pull();
        ASSERT_EQ(pull.kind, Kind::Recover);
        EXPECT_EQ(pull.distance, d);
        EXPECT_EQ(feed.buffer.misses(), 4 - d);
    }
    expect_packet(feed.pull(), 6);
    EXPECT_EQ(feed.buffer.misses(), 0u);
}

TEST(JitterPlayout, EmptyStoreConcealsThenResetsAtTheTwentySixthMiss) {
    Feed feed;
    feed.arrive(1);
    feed.arrive(2);
    expect_packet(feed.pull(), 1);
    expect_packet(feed.pull(), 2);
    for (int i = 1; i <= 25; ++i) ASSERT_EQ(feed.pull().kind, Kind::Lost) << i;
    EXPECT_EQ(feed.pull().kind, Kind::Idle);
    EXPECT_FALSE(feed.buffer.primed());
    EXPECT_FALSE(feed.buffer.next_expected().has_value());

    // Playout restarts only with target-depth packets, at the smallest one.
    feed.arrive(50);
    EXPECT_EQ(feed.pull().kind, Kind::Idle);
    feed.arrive(40);
    expect_packet(feed.pull(), 40);
    EXPECT_EQ(feed.pull().kind, Kind::Recover);  // 41..49 missing, 50 stored
}

TEST(JitterPlayout, DelayedPacketIsStillPlayedAfterLostPulls) {
    Feed feed;
    feed.arrive(1);
    feed.arrive(2);
    expect_packet(feed.pull(), 1);
    expect_packet(feed.pull(), 2);
    EXPECT_EQ(feed.pull().kind, Kind::Lost);
    EXPECT_EQ(feed.pull().kind, Kind::Lost);
    feed.arrive(3, 60ms);
    expect_packet(feed.pull(), 3);
}

TEST(JitterBound, StoreNeverExceedsItsBoundAndKeepsTheNewestPackets) {
    Feed feed;
    // A sender far ahead of the render clock.
    for (std::uint64_t s = 1; s <= 1000; ++s) feed.arrive(s, 0ns);
    EXPECT_EQ(feed.buffer.stored(), JitterBuffer::kMaxStored);
    // An old packet cannot push out a newer one.
    feed.arrive(3, 0ns);
    EXPECT_EQ(feed.buffer.stored(), JitterBuffer::kMaxStored);
    expect_packet(feed.pull(), 1000 - JitterBuffer::kMaxStored + 1);

    // Oversized payloads are refused.
    JitterBuffer sized(1, 10);
    sized.insert(1, std::vector<std::uint8_t>(JitterBuffer::kMaxPayloadBytes + 1), feed.now);
    EXPECT_EQ(sized.stored(), 0u);
    sized.insert(1, std::vector<std::uint8_t>(JitterBuffer::kMaxPayloadBytes), feed.now);
    EXPECT_EQ(sized.stored(), 1u);

    // Random sequence numbers from a hostile peer stay bounded too, and pulling never fails.
    std::mt19937_64 rng(11);
    JitterBuffer hostile(2, 10);
    auto now = Clock::now();
    for (int i = 0; i < 5000; ++i) {
        hostile.insert(rng(), std::vector<std::uint8_t>(rng() % 64), now);
        ASSERT_LE(hostile.stored(), JitterBuffer::kMaxStored);
        if (i % 3 == 0) (void)hostile.pop(now += 20ms, i % 2 == 0);
        if (i % 7 == 0) (void)hostile.shed();
    }
}

// ---- arrival patterns in simulated time -----------------------------------------------

using Ns = std::chrono::nanoseconds;

// One voice over a simulated call. The sender sends a packet every 20 ms of its own clock,
// talking 1.2 s and quiet 0.6 s in turn; the network adds 5 ms and what the pattern says; the
// playback thread pulls every 20 ms of ours and drops quiet blocks offered as excess, as the
// playback engine does. A stall of the thread delivers what arrived meanwhile at its end and
// renders two blocks at once (the device's ring ran dry).
struct Pattern {
    const char* name;
    Ns length = 60s;
    double sender_speed = 1.0;              // sender clock against ours
    std::function<Ns(Ns sent)> extra = {};  // added network delay of the packet sent at `sent`
    std::function<std::uint64_t(std::uint64_t n)> number = {};  // number of the n-th packet
    Ns silent_from{0}, silent_to{0};  // the sender sends nothing in between
    bool duplicates = false;          // every packet arrives twice, 7 ms apart
    Ns stall_at{0}, stall_for{0};     // the playback thread stalls
    // The disturbance, and what must hold: outside [from, to + settle] every played packet is
    // at most `steady` old and nothing is concealed; inside at most `worst` and `concealed`.
    Ns from{0}, to{0}, settle{0};
    // The delay's band (10 to 30 ms here: the target depth's 20 ms, less 10) or where priming
    // put it (20 to 40 ms), and the network's 5 ms.
    Ns steady = 45ms;
    Ns worst = 50ms;
    int concealed = 0;
};

struct Outcome {
    int concealed_outside = 0, concealed_inside = 0;
    Ns worst_outside{0}, worst_inside{0};
    std::size_t played = 0, shed = 0, held = 0, sent = 0;
    int out_of_order = 0;
};

constexpr Ns kNetwork = 5ms;
constexpr Ns kTickPhase = 13ms;
constexpr int kShedPerTick = 4;  // as the playback engine

bool quiet_packet(std::uint64_t n) {
    return n % 90 >= 60;
}

Outcome simulate(const Pattern& p) {
    struct Arrival {
        Ns at;
        std::uint64_t seq, n;
    };
    std::vector<Arrival> arrivals;
    std::map<std::uint64_t, Ns> sent_at;
    const Ns period = Ns(static_cast<std::int64_t>(20e6 / p.sender_speed));
    for (std::uint64_t n = 0;; ++n) {
        const Ns sent = period * static_cast<std::int64_t>(n);
        if (sent >= p.length) break;
        if (sent >= p.silent_from && sent < p.silent_to) continue;
        const std::uint64_t seq = p.number ? p.number(n) : n + 1000;
        sent_at[seq] = sent;
        Ns at = sent + kNetwork + (p.extra ? p.extra(sent) : Ns(0));
        const Ns stall_end = p.stall_at + p.stall_for;
        auto stamp = [&](Ns t) { return t >= p.stall_at && t < stall_end ? stall_end : t; };
        arrivals.push_back({stamp(at), seq, n});
        if (p.duplicates) arrivals.push_back({stamp(at + 7ms), seq, n});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    std::vector<Ns> ticks;
    for (Ns t = kTickPhase; t < p.length; t += 20ms) {
        if (p.stall_for > Ns(0) && t >= p.stall_at && t < p.stall_at + p.stall_for) {
            const Ns end = p.stall_at + p.stall_for;
            ticks.push_back(end);
            ticks.push_back(end);
            for (t = end + 20ms; t < p.length; t += 20ms) ticks.push_back(t);
            break;
        }
        ticks.push_back(t);
    }

    Outcome out;
    out.sent = sent_at.size();
    JitterBuffer buffer(2, 10);
    const auto origin = Clock::time_point{} + 5000s;
    std::size_t next_arrival = 0;
    bool quiet = true;
    std::uint64_t last_played = 0;
    for (Ns tick : ticks) {
        for (; next_arrival < arrivals.size() && arrivals[next_arrival].at <= tick;
             ++next_arrival) {
            const auto& a = arrivals[next_arrival];
            buffer.insert(a.seq, {quiet_packet(a.n) ? std::uint8_t{1} : std::uint8_t{0}},
                          origin + a.at);
        }
        const auto now = origin + tick;
        const bool inside = tick >= p.from && tick <= p.to + p.settle;
        auto pull = buffer.pop(now, quiet);
        for (int shed = 0; pull.kind == Kind::Packet && pull.excess && pull.payload[0] == 1 &&
                           shed < kShedPerTick;
             ++shed) {
            ++out.shed;
            pull = buffer.shed();
        }
        switch (pull.kind) {
            case Kind::Packet: {
                ++out.played;
                quiet = pull.payload[0] == 1;
                const std::uint64_t seq = *buffer.next_expected() - 1;
                if (last_played != 0 && seq <= last_played && last_played - seq < 1000)
                    ++out.out_of_order;
                last_played = seq;
                const Ns age = tick - sent_at.at(seq);
                auto& worst = inside ? out.worst_inside : out.worst_outside;
                worst = std::max(worst, age);
                break;
            }
            case Kind::Recover:
            case Kind::Lost:
                ++(inside ? out.concealed_inside : out.concealed_outside);
                quiet = false;
                break;
            case Kind::Idle:
                if (buffer.primed()) ++out.held;
                quiet = true;
                break;
        }
    }
    return out;
}

TEST(JitterPatterns, DelayStaysBoundedAndNothingOnTimeIsConcealed) {
    const auto burst = [](Ns at, Ns length) {
        // Everything sent during the burst arrives at its end.
        return
            [=](Ns sent) { return sent >= at && sent < at + length ? at + length - sent : Ns(0); };
    };
    const Pattern cases[] = {
        {.name = "steady"},
        {.name = "late burst 200 ms",
         .extra = burst(20s, 200ms),
         .from = 20s,
         .to = 20200ms,
         .settle = 2s,
         .worst = 260ms,
         .concealed = 11},
        {.name = "late burst 500 ms",
         .extra = burst(20s, 500ms),
         .from = 20s,
         .to = 20500ms,
         .settle = 3s,
         .worst = 560ms,
         .concealed = 26},
        {.name = "stall 100 ms",
         .stall_at = 20s,
         .stall_for = 100ms,
         .from = 20s,
         .to = 20100ms,
         .settle = 2s,
         .worst = 160ms},
        {.name = "stall 300 ms",
         .stall_at = 20s,
         .stall_for = 300ms,
         .from = 20s,
         .to = 20300ms,
         .settle = 2s,
         .worst = 360ms},
        // Ten minutes of a sender clock 0.5 % off: the store neither grows nor runs dry.
        // Shedding waits for a quiet block: a talk spell of 1.2 s adds 6 ms of drift on top.
        {.name = "sender 0.5 % fast", .length = 600s, .sender_speed = 1.005, .steady = 48ms},
        {.name = "sender 0.5 % slow", .length = 600s, .sender_speed = 0.995},
        {.name = "numbering jumps forward",
         .number = [](std::uint64_t n) { return n < 1000 ? n + 1000 : n + 50000; }},
        {.name = "numbering jumps back",
         .number = [](std::uint64_t n) { return n < 1000 ? n + 50000 : n + 1000; }},
        {.name = "duplicates", .duplicates = true},
        // Muted for three seconds: the stream's end is concealed until the reset, then the
        // first packet after it plays at once.
        {.name = "silent, then resuming",
         .number = [](std::uint64_t n) { return n < 1000 ? n + 1000 : n + 850; },
         .silent_from = 20s,
         .silent_to = 23s,
         .from = 20s,
         .to = 20600ms,
         .concealed = 25},
        // A short pause: the position waits, then moves on with the clock.
        {.name = "silent 300 ms, then resuming",
         .number = [](std::uint64_t n) { return n < 1000 ? n + 1000 : n + 985; },
         .silent_from = 20s,
         .silent_to = 20300ms,
         .from = 20s,
         .to = 20300ms,
         .concealed = 15},
        // The same pause where the numbering went on through it.
        {.name = "silent 300 ms, numbering went on",
         .silent_from = 20s,
         .silent_to = 20300ms,
         .from = 20s,
         .to = 20300ms,
         .concealed = 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = simulate(c);
        EXPECT_EQ(o.concealed_outside, 0);
        EXPECT_LE(o.concealed_inside, c.concealed);
        EXPECT_LE(o.worst_outside, c.steady) << "ms: " << o.worst_outside.count() / 1000000;
        EXPECT_LE(o.worst_inside, c.worst) << "ms: " << o.worst_inside.count() / 1000000;
        EXPECT_EQ(o.out_of_order, 0);
        // Only quiet blocks are dropped or held, and every packet is played once otherwise.
        EXPECT_GE(o.played + o.shed + 3, o.sent - (c.from < c.to ? 30 : 0));
    }
}

// In a call on a busy machine the playback thread stopped for seconds; the store filled to its
// bound, and from then on every arrival pushed out the packet due next, so that nearly every
// tick was concealed while packets kept arriving, for as long as the call lasted.
TEST(JitterPatterns, AStoreFilledByALongStallDoesNotConcealForTheRestOfTheCall) {
    Pattern episode{.name = "3 s stall, then 20 minutes of arrivals 0..10 ms late"};
    episode.length = 1230s;
    episode.extra = [](Ns sent) {
        const auto n = static_cast<std::uint64_t>(sent.count() / 20'000'000);
        return Ns(static_cast<std::int64_t>((n * 2654435761u) % 11) * 1'000'000);
    };
    episode.stall_at = 10s;
    episode.stall_for = 3s;
    episode.from = 10s;
    episode.to = 13s;
    // Only quiet blocks go: a third of this talk pattern, so 2.5 s of excess takes seconds.
    episode.settle = 10s;
    episode.worst = 3100ms;
    episode.steady = 55ms;  // the band, the network and up to 10 ms of arrival jitter
    const Outcome o = simulate(episode);
    EXPECT_EQ(o.concealed_outside, 0);
    EXPECT_EQ(o.concealed_inside, 0);
    EXPECT_LE(o.worst_outside, episode.steady) << o.worst_outside.count() / 1000000 << " ms";
    EXPECT_LE(o.worst_inside, episode.worst) << o.worst_inside.count() / 1000000 << " ms";
    EXPECT_GE(o.played, o.sent * 99 / 100);
}

// ---- losses at the buffer -------------------------------------------------------------

// One voice in simulated time: packet n (numbered from 1) is sent at n x 20 ms and arrives
// 5 ms later plus what the case adds, unless it is lost; the thread pulls every 20 ms at the
// case's phase and, as the playback engine does, drops quiet blocks offered as excess (here
// packets 40..59 of every 100 are quiet). The player rebuilds a frame from the next packet
// (distance 1) when the sender sends FEC, conceals otherwise, and where a rebuilt frame was
// already concealed while the position waited and cannot be rebuilt, plays the next packet at
// once.
struct LossCase {
    const char* name;
    std::set<std::uint64_t> lost = {};
    std::map<std::uint64_t, Ns> late = {};  // packets that arrive this much later
    Ns phase = 13ms;                        // of the ticks: 13 ms leaves a packet spare
    // What the player does, with FEC and without: frames rebuilt, concealed, played.
    std::array<std::uint64_t, 3> with_fec = {}, without_fec = {};
};

struct LossCount {
    std::uint64_t rebuilt = 0, concealed = 0, played = 0, missing = 0;
};

bool quiet_in_loss_run(std::uint64_t seq) {
    return seq % 100 >= 40 && seq % 100 < 60;
}

LossCount play_loss_case(const LossCase& c, bool fec) {
    constexpr std::uint64_t kPackets = 300;
    struct Arrival {
        Ns at;
        std::uint64_t seq;
    };
    std::vector<Arrival> arrivals;
    for (std::uint64_t n = 1; n <= kPackets; ++n) {
        if (c.lost.contains(n)) continue;
        const auto late = c.late.find(n);
        arrivals.push_back({Ns(n * 20ms) + 5ms + (late != c.late.end() ? late->second : Ns(0)), n});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    JitterBuffer buffer(2, 10);
    const auto origin = Clock::time_point{} + 7000s;
    LossCount out;
    std::size_t next = 0;
    bool quiet = true;
    std::set<std::uint64_t> missing;  // seen missing at their turn
    for (Ns tick = c.phase; tick < Ns(kPackets * 20ms) + 400ms; tick += 20ms) {
        // The thread takes each packet as it comes (it waits for messages between ticks).
        for (; next < arrivals.size() && arrivals[next].at <= tick; ++next)
            buffer.insert(arrivals[next].seq, payload(arrivals[next].seq),
                          origin + arrivals[next].at);
        if (next == arrivals.size() && buffer.stored() == 0) break;  // the stream's end
        const std::optional<std::uint64_t> due = buffer.next_expected();
        auto pull = buffer.pop(origin + tick, quiet);
        if (due && (pull.kind == Kind::Lost || pull.kind == Kind::Recover)) {
            // Every position passed over or held here had no packet stored.
            for (std::uint64_t s = *due; s < std::max(*due + 1, *buffer.next_expected()); ++s)
                missing.insert(s);
        }
        auto play = [&](JitterPull p) {
            for (;;) {
                const std::uint64_t seq = *buffer.next_expected() - 1;
                ++out.played;
                quiet = quiet_in_loss_run(seq);
                if (!(p.excess && quiet)) return;
                p = buffer.shed();
                if (p.kind != Kind::Packet) return;
            }
        };
        switch (pull.kind) {
            case Kind::Packet:
                play(std::move(pull));
                break;
            case Kind::Recover:
                if (pull.distance == 1 && fec) {
                    ++out.rebuilt;
                } else if (pull.concealed_before) {
                    auto p = buffer.shed();
                    EXPECT_EQ(p.kind, Kind::Packet) << "tick " << tick.count() / 1000000;
                    if (p.kind == Kind::Packet) play(std::move(p));
                    break;
                } else {
                    ++out.concealed;
                }
                quiet = false;
                break;
            case Kind::Lost:
                ++out.concealed;
                quiet = false;
                break;
            case Kind::Idle:
                quiet = true;
                break;
        }
    }
    out.missing = missing.size();
    return out;
}

TEST(JitterLosses, EachMissingPacketCostsAtMostOneConcealedFrame) {
    const auto late = [](std::initializer_list<std::uint64_t> seqs, Ns by) {
        std::map<std::uint64_t, Ns> out;
        for (auto s : seqs) out[s] = by;
        return out;
    };
    const LossCase cases[] = {
        {.name = "single losses",
         .lost = {70, 120, 170, 220},
         .with_fec = {4, 0, 296},
         .without_fec = {0, 4, 296}},
        // Here the next packet is not there yet at a lost one's turn: the position waits one
        // tick (concealed), then the frame is rebuilt, or passed over for the next packet. From
        // then on the voice keeps a packet to spare for a few seconds.
        {.name = "single losses, no packet to spare",
         .lost = {70, 120, 170, 220},
         .phase = 3ms,
         .with_fec = {4, 1, 296},
         .without_fec = {0, 4, 296}},
        {.name = "pairs",
         .lost = {70, 71, 170, 171},
         .with_fec = {2, 2, 296},
         .without_fec = {0, 4, 296}},
        {.name = "pairs, no packet to spare",
         .lost = {70, 71, 170, 171},
         .phase = 3ms,
         .with_fec = {2, 3, 296},
         .without_fec = {0, 4, 296}},
        {.name = "bursts of 3",
         .lost = {70, 71, 72, 170, 171, 172},
         .with_fec = {2, 4, 294},
         .without_fec = {0, 6, 294}},
        {.name = "bursts of 5",
         .lost = {70, 71, 72, 73, 74, 170, 171, 172, 173, 174},
         .phase = 3ms,
         .with_fec = {2, 9, 290},
         .without_fec = {0, 10, 290}},
        // A retransmission that comes before its turn plays; one after it, while the position
        // waits for it, plays late; one after the position moved on is dropped.
        {.name = "repaired before its turn",
         .late = late({70, 170}, 15ms),
         .with_fec = {0, 0, 300},
         .without_fec = {0, 0, 300}},
        {.name = "repaired while the position waits",
         .late = late({70, 170}, 25ms),
         .phase = 3ms,
         .with_fec = {0, 2, 300},
         .without_fec = {0, 2, 300}},
        {.name = "repaired after the position moved on",
         .late = late({70, 170}, 120ms),
         .with_fec = {2, 0, 298},
         .without_fec = {0, 2, 298}},
        {.name = "repaired after the position moved on, no packet to spare",
         .late = late({70, 170}, 120ms),
         .phase = 3ms,
         .with_fec = {2, 1, 298},
         .without_fec = {0, 2, 298}},
        // Reordered: a packet after the next one (by one) still comes before its turn here;
        // after the next two it does not, but once one was missing a packet is kept to spare.
        {.name = "reordered by one",
         .late = late({70, 170}, 21ms),
         .with_fec = {0, 0, 300},
         .without_fec = {0, 0, 300}},
        {.name = "reordered by two",
         .late = late({70, 170}, 41ms),
         .with_fec = {1, 0, 299},
         .without_fec = {0, 1, 299}},
        // Right after the start's excess is shed in the first quiet blocks (40..59).
        {.name = "losses right after a shed block",
         .lost = {60, 61, 62},
         .phase = 3ms,
         .with_fec = {1, 3, 297},
         .without_fec = {0, 3, 297}},
    };
    for (const auto& c : cases) {
        for (const bool fec : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fec ? ", FEC" : ", no FEC"));
            const LossCount got = play_loss_case(c, fec);
            const auto& want = fec ? c.with_fec : c.without_fec;
            EXPECT_EQ(got.rebuilt, want[0]);
            EXPECT_EQ(got.concealed, want[1]);
            EXPECT_EQ(got.played, want[2]);
            // Never more concealed than missing at their turn; every packet played or missing.
            EXPECT_LE(got.concealed, got.missing);
            EXPECT_GE(got.missing, c.lost.size());
            EXPECT_GE(got.played + got.missing, 300u);
        }
    }
}

TEST(JitterPlayout, InvertedBoundsAreRepaired) {
    JitterBuffer buffer(12, 4);
    EXPECT_EQ(buffer.min_depth(), 4u);
    EXPECT_EQ(buffer.target_depth(), 4u);
}

}  // namespace
}  // namespace sylde
