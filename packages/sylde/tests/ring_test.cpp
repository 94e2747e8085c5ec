// The lock-free sample ring between an audio thread and a device callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "sylde/audio/buffering.hpp"

using namespace sylde;

// The samples of two rounds (10) exceed the capacity of 8, so the second round already has to
// reuse space freed by the first.
TEST(SampleRingTest, WrapsKeepsOrderAndDropsTheNewestWhenFull) {
    auto [p, c] = SampleRing::new_(8);
    std::vector<float> out(8);
    for (int round = 0; round < 5; ++round) {
        float in[5] = {1, 2, 3, 4, 5};
        // The offset gives each round its own values, such as 21 to 25 in the third, so a sample
        // left over from an earlier round fails the comparison.
        for (float& v : in) v += round * 10.0f;
        ASSERT_EQ(p.push(in), 5u);
        ASSERT_EQ(p.occupancy(), 5u);
        ASSERT_EQ(c.pop_into(out, 5), 5u);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(out[i], in[i]);
    }
    float many[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(p.push(many), 8u);
    EXPECT_EQ(p.push(many), 0u);
    std::vector<float> all(10, -1.0f);
    // Ten are asked for and eight are there: the return value counts the real samples, and the two
    // places behind them change from -1 to 0.
    EXPECT_EQ(c.pop_into(all, 10), 8u);
    EXPECT_EQ(all, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
    std::vector<float> empty(4, 9.0f);
    // The count bounds the zero fill, not the size of the span, so the fourth element keeps its 9.
    EXPECT_EQ(c.pop_into(empty, 3), 0u);
    EXPECT_EQ(empty, (std::vector<float>{0, 0, 0, 9}));
    // Empty spans (null data) move nothing.
    EXPECT_EQ(p.push(std::span<const float>{}), 0u);
    EXPECT_EQ(c.pop_into(std::span<float>{}, 4), 0u);
    EXPECT_EQ(p.occupancy(), 0u);
}

TEST(SampleRingTest, ConcurrentProducerAndConsumerSeeEverySampleInOrder) {
    auto [p, c] = SampleRing::new_(256);
    // A float holds each integer up to this total exactly, so the samples can be compared with ==.
    constexpr int kTotal = 200000;
    std::thread producer([&p = p] {
        int next = 0;
        while (next < kTotal) {
            float block[37];
            int n = std::min(37, kTotal - next);
            for (int i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
            // A ring that is nearly full takes part of a block. Advancing by the accepted count
            // rebuilds the rest in the next pass: with next at 100 and 20 of 37 taken, the next
            // block starts at 120.
            next += static_cast<int>(p.push(std::span<const float>(block, n)));
        }
    });
    int expect = 0;
    std::vector<float> out(64);
    while (expect < kTotal) {
        std::size_t n = c.pop_into(out, 64);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<float>(expect++));
    }
    producer.join();
}

TEST(RenderReferenceQueueTest, AReaderRacingThePublisherSeesWholeBlocksInOrder) {
    auto queue = make_render_reference();
    constexpr int kBlocks = 20000;
    RenderReferenceReader reader(queue);
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        std::vector<float> block(RenderReferenceQueue::kBlock);
        for (int n = 1; n <= kBlocks; ++n) {
            // One value fills the whole block, so two different values in a block that was read
            // mean a torn copy.
            std::fill(block.begin(), block.end(), static_cast<float>(n));
            queue->publish(block);
            if (n % 64 == 0) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<float> out(RenderReferenceQueue::kBlock);
    std::uint64_t blocks = 0, silences = 0;
    float last = 0.0f;
    bool torn = false, backwards = false;
    for (;;) {
        // The flag is read before take(). If it were read afterwards, the last blocks could be
        // published between an empty take and the load, and the loop would end without reading
        // them.
        const bool finished = done.load();
        const auto t = reader.take(out);
        if (t == RenderReferenceReader::Take::Block) {
            ++blocks;
            torn |= std::any_of(out.begin(), out.end(), [&](float v) { return v != out[0]; });
            backwards |= out[0] <= last;
            last = out[0];
        } else if (t == RenderReferenceReader::Take::Silence) {
            ++silences;
            if (finished) break;
        } else if (finished && queue->published() == kBlocks) {
            break;
        }
    }
    publisher.join();
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(last, static_cast<float>(kBlocks));
    // Every block was read or counted as dropped; every silence was counted as missing.
    EXPECT_EQ(blocks + queue->dropped(), static_cast<std::uint64_t>(kBlocks));
    EXPECT_EQ(silences, queue->missing());
}
