/*
 * Checks the small value types and helpers of the core headers: fixed-width ids, debug text,
 * random ids, bitrate formatting and clock conversions. Tables compare exact values, while checks
 * that depend on the running clock or on random draws use ranges. The clock checks share one
 * anchor, a pair of a steady instant and a wall time, through which instants turn into system
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"

using namespace rilk;
using namespace std::chrono_literals;

// An id has a fixed width: a character outside the accepted set becomes '_', short input is padded
// with spaces and long input is cut. A Mid holds 16 bytes, so the 20 letters a to t lose the last
// four; a Rid holds 8.
TEST(MidRid, MapsPadsAndTrims) {
    struct Case {
        std::string_view in;
        std::string_view bytes;
    } cases[] = {
        {"audio-0", "audio_0         "},
        {"", "                "},
        {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"caf\xc3\xa9!", "caf__           "},  // one '_' per character, also multi-byte
        {"\xe2\x82\xac"
         "1",
         "_1              "},
        {"\xff"
         "a",
         "_a              "},  // invalid byte counts as one character
    };
    for (const auto& c : cases) {
        const Mid m = Mid::from(c.in);
        // The padding is part of the expected value, so the whole 16 bytes are compared.
        EXPECT_EQ(std::string_view(m.bytes().data(), 16), c.bytes) << c.in;
    }
    const Mid m = Mid::from("audio-0");
    EXPECT_EQ(m.to_string(), "audio_0");
    EXPECT_EQ(m.debug(), "Mid(audio_0)");
    EXPECT_EQ(m, Mid::from("audio_0"));
    EXPECT_NE(m, Mid::from("audio_1"));
    // '-' and '?' both map to '_', so the two inputs give equal ids and must hash alike.
    EXPECT_EQ(std::hash<Mid>{}(m), std::hash<Mid>{}(Mid::from("audio?0")));

    const Rid r = Rid::from("hi");
    EXPECT_EQ(std::string_view(r.bytes().data(), 8), "hi      ");
    EXPECT_EQ(r.to_string(), "hi");
    EXPECT_EQ(r.debug(), "Rid(hi)");
    EXPECT_EQ(std::string_view(Rid::from("0123456789").bytes().data(), 8), "01234567");
}

TEST(SmallTypes, DebugForms) {
    EXPECT_EQ(Pt(96).debug(), "Pt(96)");
    EXPECT_EQ(Ssrc(7).debug(), "Ssrc(7)");
    EXPECT_EQ(Frequency::kVideo.debug(), "Frequency(90000)");
    EXPECT_EQ(MediaTime(100, Frequency::kOpus).debug(), "MediaTime(100, Frequency(48000))");
    // 90000 ticks of the video clock are one second, which is 100 ticks at the new rate.
    EXPECT_EQ(MediaTime(90000, Frequency::kVideo).rebase(Frequency::kHundred),
              MediaTime(100, Frequency::kHundred));
    EXPECT_FALSE(Frequency::from_hz(0).has_value());
}

TEST(RandomId, UsesAlphabetWithoutW) {
    EXPECT_EQ(kIdAlphabet.size(), 60u);
    // Gathers the characters of random_id alone; 2000 rounds of 20 characters average about 667
    // hits for each of the 60.
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = random_id();
        ASSERT_EQ(id.size(), 20u);
        for (char c : id) {
            ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos);
            seen.insert(c);
        }
        const std::string s = secure_random_id_of(22);
        ASSERT_EQ(s.size(), 22u);
        for (char c : s) ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos);
    }
    EXPECT_EQ(seen.count('w') + seen.count('W'), 0u);
    EXPECT_EQ(seen.size(), 60u);  // 40000 draws reach every character
    EXPECT_EQ(random_id_of(16).size(), 16u);
}

TEST(RandomId, GeneratorIsPerThread) {
    // Each thread's generator is seeded separately: two threads do not produce the same stream.
    std::uint64_t a = 0, b = 0;
    // Each thread writes its own variable, and both joins come before the comparison, so there is
    // no race on a or b.
    std::thread t1([&] { a = thread_rng_u64(); });
    std::thread t2([&] { b = thread_rng_u64(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
    for (int i = 0; i < 1000; ++i) {
        const float f = thread_rng_f32();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
    }
}

TEST(BitrateDisplay, Table) {
    struct Case {
        double v;
        std::string_view text;
    } cases[] = {
        {999, "999bit/s"},     {0, "0bit/s"},           {1500000, "1.500Mbit/s"},
        {1000, "1.000kbit/s"}, {12345, "12.345kbit/s"}, {2.5e9, "2.500Gbit/s"},
        {3e12, "3.000Tbit/s"}, {0.5, "0.5bit/s"},       {-5, "-5bit/s"},
    };
    // Below 1000, zero and negatives included, the plain number is printed; from 1000 up it gets
    // three decimals and a prefix.
    for (const auto& c : cases) EXPECT_EQ(Bitrate(c.v).to_string(), c.text) << c.v;
    EXPECT_EQ((Bitrate(5) - Bitrate(2)).as_f64(), 3.0);
    EXPECT_EQ(DataSize(12).as_usize(), 12u);
}

TEST(BitrateDeathTest, SubtractingLargerEndsProgram) {
    // The death test runs the statement in a child process and matches what it prints to stderr,
    // so this process carries on.
    EXPECT_DEATH(
        (void)(Bitrate(1) - Bitrate(2)),
        "Attempted to subtract Bitrates that would result in overflow. lhs=1bit/s, rhs=2bit/s");
    EXPECT_DEATH((void)DataSize(-1).as_usize(), "DataSize i64 value must fit in usize");
}

TEST(TimeAnchor, BeginningOfTimeAndConversions) {
    const auto [i0, s0] = beginning_of_time();
    const auto now = std::chrono::steady_clock::now();
    // About an hour before first use.
    EXPECT_GE(now - i0, 3599s);
    // The distance grows with the time since the anchor was first used; the bound leaves 100 s for
    // that.
    EXPECT_LT(now - i0, 3700s);
    EXPECT_EQ(already_happened(), i0);
    EXPECT_EQ(beginning_of_time(), beginning_of_time());
    EXPECT_GT(not_happening() - now, std::chrono::hours(24 * 36499));

    // Earlier than the anchor converts to the anchor's wall-clock time.
    EXPECT_EQ(instant_to_system_time(i0 - 10s), s0);
    EXPECT_EQ(instant_to_system_time(i0 + 5s), s0 + 5s);
    // The wall clock of "now" through the anchor is close to the real wall clock.
    const auto wall = instant_to_system_time(std::chrono::steady_clock::now());
    EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 2s);

    const Instant t = i0 + 1234567us;
    EXPECT_EQ(unix_duration_to_instant(instant_to_unix_duration(t)), t);
    EXPECT_EQ(unix_duration_to_instant(Duration(0)), i0);
}

TEST(TimeAnchor, NtpConversions) {
    // An NTP value of zero maps to the Unix epoch, as does 2208988800, the seconds from 1900 to
    // 1970.
    EXPECT_EQ(ntp_to_system_time(0), SystemTime{});
    EXPECT_EQ(ntp_to_system_time(std::uint64_t{2208988800} << 32), SystemTime{});
    EXPECT_EQ(ntp_to_system_time(std::uint64_t{2208988801} << 32), SystemTime{} + 1s);
    // The low 32 bits are a binary fraction of a second: 0x80000000 / 2^32 is 0.5.
    EXPECT_EQ(ntp_to_system_time((std::uint64_t{2208988801} << 32) | 0x80000000u),
              SystemTime{} + 1500ms);
    EXPECT_EQ(system_time_to_ntp(SystemTime{} + 1s), std::uint64_t{2208988801} << 32);
    // Times before the Unix epoch give 0 and not an NTP time before 1970.
    EXPECT_EQ(system_time_to_ntp(SystemTime{} - 1s), 0u);
    const SystemTime t = SystemTime{} + std::chrono::seconds(1700000000) + 250ms;
    EXPECT_LT(std::chrono::abs(ntp_to_system_time(system_time_to_ntp(t)) - t), 1us);
}
