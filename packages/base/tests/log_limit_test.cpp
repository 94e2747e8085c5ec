// The rate limit of repeatable warnings (driven by a test clock) and the cut of outside
// text for log lines and errors.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log_limit.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

TEST(RateLimit, AdmitsABurstPerIntervalAndCountsTheRest) {
    Time now{};
    tavro::log::RateLimit limit(3, 10s, [&] { return now; });
    struct Step {
        std::chrono::milliseconds at;  // since the start
        bool admitted;
        std::uint64_t dropped;  // reported with an admitted line
    };
    const Step steps[] = {
        {0ms, true, 0},      {1ms, true, 0},      {2ms, true, 0},     {3ms, false, 0},
        {9999ms, false, 0},  {10000ms, true, 2},  {10001ms, true, 0}, {10002ms, true, 0},
        {10003ms, false, 0}, {19999ms, false, 0}, {20000ms, true, 2}, {20001ms, true, 0},
        {20002ms, true, 0},  {20003ms, false, 0}, {60000ms, true, 1}, {60001ms, true, 0},
    };
    // An interval starts with the first line at or after the end of the one before.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        now = Time{} + s.at;
        std::uint64_t dropped = 99;
        ASSERT_EQ(limit.admit(dropped), s.admitted);
        if (s.admitted) {
            EXPECT_EQ(dropped, s.dropped);
        }
    }
}

TEST(RateLimit, WritesTheCountBeforeTheNextLine) {
    auto& capture = tavro::testing::CapturingLogger::installed();
    capture.clear();
    Time now{};
    tavro::log::RateLimit limit(2, 1s, [&] { return now; });
    for (int i = 0; i < 50; ++i) {
        tavro::log::write_limited(limit, tavro::log::Level::Warn, "limit::test", __FILE__, __LINE__,
                                  "line {}", i);
    }
    now += 1s;
    tavro::log::write_limited(limit, tavro::log::Level::Warn, "limit::test", __FILE__, __LINE__,
                              "line {}", 50);
    EXPECT_EQ(capture.messages("limit::test"),
              (std::vector<std::string>{"line 0", "line 1", "\u2026 48 similar lines suppressed",
                                        "line 50"}));
    // One limit per call site of the macro.
    for (int i = 0; i < 3 * static_cast<int>(tavro::log::RateLimit::kBurst); ++i) {
        TAVRO_WARN_LIMITED("limit::site", "a {}", i);
        TAVRO_WARN_LIMITED("limit::site", "b {}", i);
    }
    EXPECT_EQ(capture.count(tavro::log::Level::Warn, "a "), tavro::log::RateLimit::kBurst);
    EXPECT_EQ(capture.count(tavro::log::Level::Warn, "b "), tavro::log::RateLimit::kBurst);
}

TEST(OutsideText, IsCutAfter200Characters) {
    const std::string marker = " \u2026[cut]";
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + marker},
        {std::string(3'000'000, 'x'), std::string(200, 'x') + marker},
        // Characters, not bytes: 200 two-byte characters stay whole.
        {[] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\u00e9";
             return s;
         }() +
             marker},
        // Invalid UTF-8 is shown as U+FFFD, one per maximal invalid subpart.
        {"ok\xff\xc3", "ok\ufffd\ufffd"},
    };
    for (const Case& c : cases) EXPECT_EQ(tavro::cut_outside(c.text), c.shown) << c.text.size();
    EXPECT_EQ(tavro::cut_outside("abcdef", 3), "abc" + marker);
}

}  // namespace
