// The frame-cost meter with an injected clock and a captured standard error.

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "cost.hpp"

namespace {

using namespace tavro::overlay::layer;
using namespace std::chrono_literals;

TEST(LayerCost, PercentilesByNearestRank) {
    struct Case {
        std::vector<std::uint32_t> samples;
        Percentiles want;
    };
    std::vector<std::uint32_t> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 1u);
    std::vector<std::uint32_t> ten = {9, 3, 7, 1, 10, 5, 2, 8, 4, 6};
    // Nearest rank rounds p × n / 100 up: for ten samples p50 is the 5th and p95 is 9.5, so the
    // 10th. That row is unsorted to show that input order doesn't matter.
    const Case cases[] = {
        {hundred, {50, 95, 99, 100}},
        {{42}, {42, 42, 42, 42}},
        {ten, {5, 10, 10, 10}},
    };
    for (const auto& c : cases) EXPECT_EQ(Percentiles::from_samples(c.samples), c.want);
    EXPECT_FALSE(Percentiles::from_samples({}));
}

TEST(LayerCost, DurationsInMicroseconds) {
    // Fractions are cut off, negative durations become 0, and 2h, which is 7,200,000,000 µs, stops
    // at the 32-bit maximum.
    EXPECT_EQ(duration_micros(1999ns), 1u);
    EXPECT_EQ(duration_micros(3s + 250us), 3000250u);
    EXPECT_EQ(duration_micros(-5us), 0u);
    EXPECT_EQ(duration_micros(2h), 4294967295u);
}

// Each clock reading moves time on by 1 ms. The callbacks capture this, so a Meter must stay where
// it was built, and now and lines are declared first so that they exist before meter does.
struct Meter {
    explicit Meter(bool enabled)
        : meter(
              enabled, [this] { return now += 1000us; },
              [this](std::string_view line) { lines.emplace_back(line); }) {}
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> lines;
    CostMeter meter;
};

TEST(LayerCost, ReportsEverySixHundredCalls) {
    Meter m(true);
    // Working times 1, 2, 3 ... µs; one millisecond between calls.
    for (int i = 1; i <= 599; ++i) m.meter.record(std::chrono::microseconds(i));
    EXPECT_TRUE(m.lines.empty());
    m.meter.record(600us);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_EQ(m.lines[0],
              "[tavro overlay] cost over 600 frames · draw p50 300 p95 570 p99 594 max 600 µs · "
              "frame p50 1000 p95 1000 p99 1000 µs\n");
    // The first call has no earlier one to measure from, so 600 calls give 599 intervals.
    EXPECT_EQ(m.meter.frame_samples().size(), 599u);

    for (int i = 601; i <= 1100; ++i) m.meter.record(std::chrono::microseconds(i));
    // The buffers hold the latest 1024 samples.
    auto draw = m.meter.draw_samples();
    ASSERT_EQ(draw.size(), 1024u);
    std::sort(draw.begin(), draw.end());
    // Of 1100 samples the oldest 76 are gone, leaving 77 to 1100.
    EXPECT_EQ(draw.front(), 77u);
    EXPECT_EQ(draw.back(), 1100u);
    EXPECT_EQ(m.meter.frame_samples().size(), 1024u);
    for (int i = 1101; i <= 1200; ++i) m.meter.record(std::chrono::microseconds(i));
    ASSERT_EQ(m.lines.size(), 2u);
    // The percentiles cover the whole buffer, not just the last 600 calls: it holds 177 to 1200,
    // so p50 is the 512th value, 176 + 512 = 688.
    EXPECT_EQ(m.lines[1],
              "[tavro overlay] cost over 600 frames · draw p50 688 p95 1149 p99 1190 max 1200 µs "
              "· frame p50 1000 p95 1000 p99 1000 µs\n");
    EXPECT_EQ(m.meter.frames(), 1200u);
}

TEST(LayerCost, DisabledOrPoisonedMeasuresNothing) {
    Meter off(false);
    for (int i = 0; i < 600; ++i) off.meter.record(10us);
    EXPECT_EQ(off.meter.frames(), 0u);
    EXPECT_TRUE(off.lines.empty());

    Meter poisoned(true);
    poisoned.meter.record(10us);
    poisoned.meter.poison_for_test();
    // 700 calls would pass the 600-call report point, yet the sample from before the poisoning
    // stays the only one.
    for (int i = 0; i < 700; ++i) poisoned.meter.record(10us);
    EXPECT_TRUE(poisoned.lines.empty());
    EXPECT_EQ(poisoned.meter.draw_samples().size(), 1u);
}

}  // namespace
