#include "sylde/audio/jitter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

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
    JitterPull pull() { return buffer.pop(); }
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

TEST(JitterEstimate, TargetDepthIsTwiceTheJitterWithinBounds) {
    struct Case {
        std::chrono::milliseconds deviation;
        std::uint64_t settled;
    };
    // A steady alternation of early and late arrivals keeps the estimate at the deviation.
    const Case cases[] = {{45ms, 5}, {150ms, 10}, {5ms, 2}};
    for (const auto& c : cases) {
        Feed feed;
        feed.arrive(0);
        for (std::uint64_t s = 1; s < 400; ++s) feed.arrive(s, 20ms + c.deviation);
        EXPECT_EQ(feed.buffer.target_depth(), c.settled) << c.deviation.count();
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
        if (i % 3 == 0) (void)hostile.pop();
    }
}

TEST(JitterPlayout, InvertedBoundsAreRepaired) {
    JitterBuffer buffer(12, 4);
    EXPECT_EQ(buffer.min_depth(), 4u);
    EXPECT_EQ(buffer.target_depth(), 4u);
}

}  // namespace
}  // namespace sylde
