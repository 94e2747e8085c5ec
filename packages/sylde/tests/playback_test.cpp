// The playback side: Opus packets made by libopus itself are buffered, decoded, levelled,
// mixed, limited and played on fake and real (ALSA file) devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/testing/thread_stats.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/testing/playback_test_access.hpp"
#include "vanto/testing/raw_opus.hpp"

using namespace sylde;
namespace pa = tavro::platform::audio;
using tavro::log::Level;
using namespace std::chrono_literals;

namespace {

const char* const kSentences[] = {
    "the quick brown fox jumps over the lazy dog",
    "pack my box with five dozen liquor jugs",
    "how vexingly quick daft zebras jump",
    "sphinx of black quartz judge my vow",
    "the five boxing wizards jump quickly",
    "jackdaws love my big sphinx of quartz",
    "a wizard's job is to vex chumps quickly in fog",
    "we promptly judged antique ivory buckles for the next prize",
};

std::vector<std::vector<std::uint8_t>> encode(const std::vector<float>& pcm) {
    vanto::testing::RawEncoderSettings settings;
    settings.bitrate = 64000;
    auto packets = vanto::testing::raw_opus_encode(pcm, settings);
    EXPECT_TRUE(packets.has_value()) << "libopus error " << (packets ? 0 : packets.error());
    return packets.value_or(std::vector<std::vector<std::uint8_t>>{});
}

struct Voices {
    std::vector<std::vector<float>> pcm;
    std::vector<std::vector<std::vector<std::uint8_t>>> packets;
    std::size_t blocks = 0;
};

Voices make_voices(std::size_t count, float rms) {
    Voices v;
    for (std::size_t i = 0; i < count; ++i) {
        v.pcm.push_back(iotest::speech(kSentences[i % 8], 48000, 1, rms));
        v.packets.push_back(encode(v.pcm.back()));
    }
    v.blocks = v.packets[0].size();
    for (auto& p : v.packets) v.blocks = std::min(v.blocks, p.size());
    return v;
}

PlaybackInput add(std::uint32_t ssrc) {
    return PlaybackInput{PlaybackInput::AddVoice{ssrc}};
}
PlaybackInput packet(std::uint32_t ssrc, std::uint64_t seq, std::vector<std::uint8_t> p) {
    return PlaybackInput{PlaybackInput::VoicePacket{std::move(p), seq, ssrc}};
}

// Feeds every voice one packet per block in real packet time and renders the mix.
std::pair<std::vector<float>, std::vector<float>> play(PlaybackEngine& engine, const Voices& v) {
    auto now = PlaybackEngine::Clock::now();
    for (std::size_t i = 0; i < v.packets.size(); ++i)
        engine.handle(add(static_cast<std::uint32_t>(100 + i)), now);
    std::vector<float> l(960), r(960), left, right;
    for (std::size_t b = 0; b < v.blocks + 2; ++b) {
        now += std::chrono::milliseconds(20);
        if (b < v.blocks)
            for (std::size_t i = 0; i < v.packets.size(); ++i)
                engine.handle(packet(static_cast<std::uint32_t>(100 + i), b + 1, v.packets[i][b]),
                              now);
        engine.render(l, r, now);
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
    }
    return {left, right};
}

}  // namespace

TEST(PlaybackMix, VoicesMixAtTheirLevelAndEightLoudOnesNeverClip) {
    iotest::logger();
    struct Case {
        std::size_t voices;
        float rms;
        double expect_db;  // level of the mix
    } cases[] = {
        {1, 0.05f, iotest::db(0.05)},
        {3, 0.05f, iotest::db(0.05 * std::sqrt(3.0))},
        {8, 0.3f, 0.0},  // far over full scale before the limiter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voices);
        auto voices = make_voices(c.voices, c.rms);
        ASSERT_GE(voices.blocks, 40u) << "espeak-ng and sox must make test speech";
        auto stats = std::make_shared<PlaybackStats>();
        auto reference = make_render_reference();
        PlaybackEngine engine(std::make_unique<FlatMixer>(), 2, 10, reference, stats);
        auto [left, right] = play(engine, voices);
        float peak = 0.0f;
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
            ASSERT_EQ(left[i], right[i]);  // the flat mix is centred
            peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
        }
        EXPECT_LE(peak, 1.0f);
        EXPECT_EQ(stats->frames.load(), c.voices * voices.blocks);
        EXPECT_EQ(stats->concealed.load(), c.voices) << "one tick past the last packet";
        const double mix_db = iotest::db(iotest::rms(left));
        if (c.voices < 8) {
            EXPECT_NEAR(mix_db, c.expect_db, 3.0);
        } else {
            EXPECT_GT(peak, 0.85f);              // pulled to the ceiling, not far below it
            EXPECT_GT(mix_db, iotest::db(0.1));  // still loud
        }
        auto ref = take_render_reference(reference);
        ASSERT_TRUE(ref.has_value());
        EXPECT_EQ(ref->size(), 960u);
    }
}

TEST(PlaybackMix, MessagesChangeOnlyTheVoiceTheyName) {
    iotest::logger();
    iotest::clear_log();
    auto voices = make_voices(1, 0.05f);
    ASSERT_GE(voices.blocks, 40u) << "espeak-ng and sox must make test speech";
    auto stats = std::make_shared<PlaybackStats>();
    PlaybackEngine engine(std::make_unique<FlatMixer>(), 2, 10, make_render_reference(), stats);
    auto now = PlaybackEngine::Clock::now();
    std::vector<float> l(960), r(960);

    engine.handle(packet(5, 1, voices.packets[0][0]), now);  // no such voice: dropped
    EXPECT_EQ(engine.voice_count(), 0u);
    PlaybackTestAccess::rearm_playback_notices();
    engine.handle(add(5), now);
    EXPECT_EQ(engine.voice_count(), 1u);
    // This libopus has no deep redundancy: the voice says so and conceals instead.
    EXPECT_FALSE(engine.has_deep_redundancy(5));
    EXPECT_EQ(iotest::count_lines(Level::Warn,
                                  "voice playback: no deep redundancy (Unimplemented feature)"),
              1u);

    engine.handle(PlaybackInput{PlaybackInput::SetVolume{5, 0.0f}}, now);
    for (std::uint64_t s = 1; s <= 10; ++s) {
        if (s != 4) engine.handle(packet(5, s, voices.packets[0][s + 20]), now);  // 4 is lost
    }
    std::vector<std::uint8_t> huge(PlaybackEngine::kMaxPayload + 1, 0xAB);
    engine.handle(packet(5, 11, huge), now);  // over the bound: dropped
    float peak = 0.0f;
    for (int b = 0; b < 11; ++b) {
        engine.render(l, r, now);
        for (float x : l) peak = std::max(peak, std::fabs(x));
    }
    EXPECT_EQ(peak, 0.0f) << "muted for the listener";
    EXPECT_EQ(stats->frames.load(), 9u) << "the muted voice still advances";
    EXPECT_EQ(stats->concealed.load(), 2u) << "the lost packet, then the one never stored";
    EXPECT_EQ(stats->reconstructed.load(), 0u);

    engine.handle(PlaybackInput{PlaybackInput::RemoveVoice{5}}, now);
    EXPECT_EQ(engine.voice_count(), 0u);
    for (std::uint32_t i = 0; i < PlaybackEngine::kMaxVoices + 3; ++i)
        engine.handle(add(1000 + i), now);
    EXPECT_EQ(engine.voice_count(), PlaybackEngine::kMaxVoices);
    // What this libopus lacks was said once, not once per voice (nor by another engine).
    PlaybackEngine other(std::make_unique<FlatMixer>(), 2, 10, make_render_reference(), stats);
    other.handle(add(7), now);
    EXPECT_EQ(iotest::count_lines(Level::Warn, "voice playback: no deep redundancy"), 1u);
    EXPECT_LE(iotest::count_lines(Level::Warn, "voice playback: no bandwidth extension"), 1u);
    EXPECT_FALSE(engine.handle(PlaybackInput{PlaybackInput::Stop{}}, now));
}

// A stall of the playback thread: the packets of 300 ms reach it at once and the device
// missed the blocks meanwhile. The time lost is given back in quiet blocks only: the speech
// comes out whole and, a few seconds later, as early as without the stall.
TEST(PlaybackPlayout, StallIsGivenBackInQuietBlocksOnly) {
    iotest::logger();
    std::vector<float> pcm;
    for (const char* text : {kSentences[0], kSentences[1], kSentences[2]}) {
        auto part = iotest::speech(text, 48000, 1, 0.05f);
        pcm.insert(pcm.end(), part.begin(), part.end());
        pcm.insert(pcm.end(), 48000 / 2, 0.0f);
    }
    const auto packets = encode(pcm);
    ASSERT_GE(packets.size(), 200u) << "espeak-ng and sox must make test speech";

    struct Run {
        std::size_t loud = 0;       // blocks above -40 dBFS
        std::size_t last_tick = 0;  // the tick that played the last packet
    };
    auto run = [&](bool stall) {
        constexpr std::size_t kStallFrom = 60, kStallTicks = 15;
        auto stats = std::make_shared<PlaybackStats>();
        PlaybackEngine engine(std::make_unique<FlatMixer>(), 2, 10, make_render_reference(), stats);
        const auto start = PlaybackEngine::Clock::now();
        engine.handle(add(7), start);
        std::vector<float> l(960), r(960);
        Run out;
        std::size_t handed = 0;
        for (std::size_t tick = 0; tick < packets.size() + 100; ++tick) {
            const auto now = start + tick * 20ms + 10ms;
            const bool stalled = stall && tick >= kStallFrom && tick < kStallFrom + kStallTicks;
            if (stalled) continue;
            for (; handed < packets.size() && start + handed * 20ms <= now; ++handed)
                engine.handle(packet(7, handed + 1, packets[handed]), now);
            // After the stall the device's ring is empty: two blocks at once.
            const int blocks = stall && tick == kStallFrom + kStallTicks ? 2 : 1;
            for (int b = 0; b < blocks; ++b) {
                engine.render(l, r, now);
                if (iotest::rms(l) > 0.01) ++out.loud;
                if (stats->frames.load() == packets.size() && out.last_tick == 0) {
                    out.last_tick = tick;
                    EXPECT_EQ(stats->concealed.load(), 0u);
                }
            }
        }
        return out;
    };
    const Run plain = run(false);
    const Run stalled = run(true);
    EXPECT_GT(plain.loud, 100u);
    EXPECT_EQ(stalled.loud, plain.loud) << "speech dropped";
    EXPECT_LE(stalled.last_tick, plain.last_tick + 1) << "the stall's time was kept";
}

// ---- lost packets ------------------------------------------------------------------

namespace {

// Speech encoded as the call's capture side does (64 kbit/s; in-band FEC with 10 % expected
// loss when asked).
std::vector<std::vector<std::uint8_t>> call_packets(const std::vector<float>& pcm, bool fec) {
    auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
    EXPECT_TRUE(encoder.has_value());
    OpusSettings settings;
    settings.inband_fec = fec;
    EXPECT_TRUE(configure_encoder(*encoder, settings).has_value());
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buffer(vanto::kMaxPacketBytes);
    for (std::size_t at = 0; at + 960 <= pcm.size(); at += 960) {
        auto n = encoder->encode_float(1, std::span(pcm).subspan(at, 960), buffer);
        EXPECT_TRUE(n.has_value());
        out.emplace_back(buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
    }
    return out;
}

struct LossTally {
    std::uint64_t frames = 0, concealed = 0, reconstructed = 0;
    std::vector<std::vector<float>> rebuilt;  // the blocks played where a frame was rebuilt
};

// One voice whose packets (seq = index + 1) reach the engine five ticks ahead of their own,
// but for those in `lost`; ticks until the last packet has played. A depth of at least four
// packets keeps two or more stored behind the one due.
LossTally play_with_losses(const std::vector<std::vector<std::uint8_t>>& packets,
                           const std::set<std::size_t>& lost) {
    auto stats = std::make_shared<PlaybackStats>();
    PlaybackEngine engine(std::make_unique<FlatMixer>(), 4, 10, make_render_reference(), stats);
    const auto start = PlaybackEngine::Clock::now();
    engine.handle(add(9), start);
    std::vector<float> l(960), r(960);
    LossTally out;
    const std::uint64_t delivered = packets.size() - lost.size();
    std::size_t handed = 0;
    for (std::size_t tick = 1; stats->frames.load() < delivered && tick < 4 * packets.size();
         ++tick) {
        const auto now = start + tick * 20ms;
        for (; handed < packets.size() && handed < tick + 5; ++handed)
            if (!lost.contains(handed)) engine.handle(packet(9, handed + 1, packets[handed]), now);
        const std::uint64_t before = stats->reconstructed.load();
        engine.render(l, r, now);
        if (stats->reconstructed.load() > before) out.rebuilt.push_back(l);
    }
    out.frames = stats->frames.load();
    out.concealed = stats->concealed.load();
    out.reconstructed = stats->reconstructed.load();
    return out;
}

double block_correlation(std::span<const float> a, std::span<const float> b) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace

// Without deep redundancy a lost packet is rebuilt from the in-band FEC of the packet after
// it, when that one is stored and carries it; otherwise (and for all but the last of several
// missing in a row) it is concealed. The rebuilt block is what libopus makes of that FEC
// after the same packets, up to the leveller's gain.
TEST(PlaybackLoss, LostFramesAreRebuiltFromTheNextPacketsFec) {
    iotest::logger();
    std::vector<float> pcm;
    for (const char* text : {kSentences[3], kSentences[4]}) {
        auto part = iotest::speech(text, 48000, 1, 0.05f);
        pcm.insert(pcm.end(), part.begin(), part.end());
    }
    struct Case {
        const char* name;
        bool fec;
        std::size_t every, run;  // from packet 20 on, `run` lost in a row out of every `every`
    };
    const Case cases[] = {
        {"single losses, FEC sent", true, 10, 1},
        {"pairs lost, FEC sent", true, 12, 2},
        {"single losses, no FEC sent", false, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packets = call_packets(pcm, c.fec);
        ASSERT_GE(packets.size(), 150u) << "espeak-ng and sox must make test speech";
        std::set<std::size_t> lost;
        for (std::size_t i = 20; i + c.run < packets.size(); i += c.every)
            for (std::size_t k = 0; k < c.run; ++k) lost.insert(i + k);

        // What the voice's decoder must make of it, straight through libopus's decoder.
        auto decoder = vanto::OpusDecoder::new_();
        ASSERT_TRUE(decoder.has_value());
        std::vector<std::vector<float>> expected_rebuilt;
        std::size_t without_fec = 0, next_missing = 0;
        std::vector<float> block(960);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (!lost.contains(i)) {
                ASSERT_TRUE(decoder->decode_float(packets[i], block, 960, false));
                continue;
            }
            const bool next_here = !lost.contains(i + 1) && i + 1 < packets.size();
            const bool from_fec = next_here && vanto::packet_has_fec_frame(packets[i + 1]);
            without_fec += next_here && !from_fec ? 1 : 0;
            next_missing += next_here ? 0 : 1;
            ASSERT_TRUE(decoder->decode_float(
                from_fec ? packets[i + 1] : std::vector<std::uint8_t>{}, block, 960, from_fec));
            if (from_fec) expected_rebuilt.push_back(block);
        }
        if (c.fec) {
            EXPECT_GE(expected_rebuilt.size() * 2, lost.size() / c.run);  // speech carries FEC
        }

        iotest::clear_log();
        const LossTally t = play_with_losses(packets, lost);
        // The voice's account of its losses, logged as it goes.
        const std::string account = fmt::format(
            "voice playback: voice 9: {} frames missing: {} rebuilt, {} whose next packet "
            "carried no FEC, {} whose next packet was missing too",
            lost.size(), expected_rebuilt.size(), without_fec, next_missing);
        EXPECT_EQ(iotest::count_lines(tavro::log::Level::Warn, account), 1u)
            << fmt::format("{}", fmt::join(iotest::logger().messages("sylde::playback"), "\n"));
        EXPECT_EQ(t.frames, packets.size() - lost.size());
        EXPECT_EQ(t.reconstructed, expected_rebuilt.size());
        EXPECT_EQ(t.concealed, lost.size() - expected_rebuilt.size());
        ASSERT_EQ(t.rebuilt.size(), expected_rebuilt.size());
        double least = 1.0;
        for (std::size_t k = 0; k < t.rebuilt.size(); ++k)
            if (iotest::rms(expected_rebuilt[k]) > 1e-3)
                least = std::min(least, block_correlation(t.rebuilt[k], expected_rebuilt[k]));
        EXPECT_GT(least, 0.99);
    }
}

// The same through the engine, with packets arriving as on a path: packet n at n x 20 ms +
// 5 ms (plus what the case adds), handed over as it comes, and ticks at 3 ms past the 20 ms, so
// that once the start's excess is shed in the pause no packet is spare. A missing packet costs
// at most one concealed frame, rebuilt or not.
TEST(PlaybackLoss, EachMissingPacketCostsAtMostOneConcealedFrame) {
    iotest::logger();
    std::vector<float> pcm(48000 / 2, 0.0f);
    for (const char* text : {kSentences[5], kSentences[6]}) {
        auto part = iotest::speech(text, 48000, 1, 0.05f);
        pcm.insert(pcm.end(), part.begin(), part.end());
        pcm.insert(pcm.end(), 48000 / 2, 0.0f);
    }
    struct Case {
        const char* name;
        std::size_t every, run;  // from packet 40 on, `run` missing in a row out of every `every`
        std::chrono::milliseconds late;  // they come this late; 0: lost
    };
    const Case cases[] = {
        {"single losses", 9, 1, 0ms},
        {"bursts of 3", 15, 3, 0ms},
        {"retransmitted 25 ms late", 9, 1, 25ms},
    };
    for (const bool fec : {true, false}) {
        const auto packets = call_packets(pcm, fec);
        ASSERT_GE(packets.size(), 200u) << "espeak-ng and sox must make test speech";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fec ? ", FEC" : ", no FEC"));
            std::set<std::size_t> missing;
            for (std::size_t i = 40; i + c.run < packets.size(); i += c.every)
                for (std::size_t k = 0; k < c.run; ++k) missing.insert(i + k);
            struct Arrival {
                std::chrono::nanoseconds at;
                std::size_t index;
            };
            std::vector<Arrival> arrivals;
            for (std::size_t i = 0; i < packets.size(); ++i) {
                if (missing.contains(i) && c.late == 0ms) continue;
                arrivals.push_back(
                    {(i + 1) * 20ms + 5ms + (missing.contains(i) ? c.late : 0ms), i});
            }
            std::stable_sort(arrivals.begin(), arrivals.end(),
                             [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

            auto stats = std::make_shared<PlaybackStats>();
            PlaybackEngine engine(std::make_unique<FlatMixer>(), 2, 10, make_render_reference(),
                                  stats);
            const auto start = PlaybackEngine::Clock::now();
            engine.handle(add(4), start);
            std::vector<float> l(960), r(960);
            std::size_t next = 0;
            for (auto tick = 3ms;
                 next < arrivals.size() ||
                 stats->frames.load() < arrivals.size() - (c.late == 0ms ? 0 : missing.size());
                 tick += 20ms) {
                ASSERT_LT(tick, (packets.size() + 100) * 20ms) << "stuck";
                for (; next < arrivals.size() && arrivals[next].at <= tick; ++next)
                    engine.handle(
                        packet(4, arrivals[next].index + 1, packets[arrivals[next].index]),
                        start + arrivals[next].at);
                engine.render(l, r, start + tick);
            }
            const std::uint64_t concealed = stats->concealed.load();
            const std::uint64_t rebuilt = stats->reconstructed.load();
            EXPECT_LE(concealed, missing.size());
            if (c.late == 0ms) {
                // Every lost frame is rebuilt or concealed; late ones play (or are rebuilt when
                // the position had to move on).
                EXPECT_EQ(stats->frames.load(), packets.size() - missing.size());
                EXPECT_GE(concealed + rebuilt, missing.size());
            }
            if (fec && c.run == 1 && c.late == 0ms) {
                EXPECT_GE(rebuilt * 2, missing.size());
            }
            if (!fec) {
                EXPECT_EQ(rebuilt, 0u);
            }
            if (c.late == 0ms) {
                // Each lost frame whose next packet came with FEC is rebuilt, whether that
                // packet was stored at the lost one's turn or came after it; the voice's account
                // of the others, logged as it goes, says why.
                std::size_t with_fec = 0, without_fec = 0, next_missing = 0;
                for (const std::size_t i : missing) {
                    const bool next_here = !missing.contains(i + 1) && i + 1 < packets.size();
                    const bool has_fec = next_here && vanto::packet_has_fec_frame(packets[i + 1]);
                    with_fec += has_fec ? 1 : 0;
                    without_fec += next_here && !has_fec ? 1 : 0;
                    next_missing += next_here ? 0 : 1;
                }
                EXPECT_EQ(rebuilt, with_fec);
                iotest::clear_log();
                engine.handle(PlaybackInput{PlaybackInput::RemoveVoice{4}}, start);
                const std::string account = fmt::format(
                    "voice playback: voice 4: {} frames missing: {} rebuilt, {} whose next packet "
                    "carried no FEC, {} whose next packet was missing too",
                    missing.size(), with_fec, without_fec, next_missing);
                EXPECT_EQ(iotest::count_lines(tavro::log::Level::Warn, account), 1u) << fmt::format(
                    "{}", fmt::join(iotest::logger().messages("sylde::playback"), "\n"));
            }
        }
    }
}

// ---- the thread on devices -------------------------------------------------------

namespace {

using iotest::speaker;

class PlaybackThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iotest::logger();
        host = pa::FakeHost::create();
        host->add_device(speaker("spk", pa::SampleFormat::F32, 48000, 2));
        host->add_device(speaker("spk44", pa::SampleFormat::I16, 44100, 2));
        host->add_device(speaker("spk32", pa::SampleFormat::I32, 48000, 2));
        host->set_default_output("spk");
        pa::HostTestAccess::set_current_host(host);
        auto [h, c] = controller_channel();
        handle.emplace(std::move(h));
        commands.emplace(std::move(c));
    }
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }

    PlaybackConfig config(std::optional<std::string> device) {
        return PlaybackConfig{std::move(device), make_playback_failure_sink(*handle), 2, 10};
    }
    // Runs the device for `blocks` periods. The next period plays only once the thread has
    // rendered the block that the last one made room for (seen in its render reference), so
    // the ring never runs dry however slowly the thread is scheduled.
    std::vector<float> run_device(const RenderReference& rendered, const std::string& device,
                                  std::uint32_t period, std::size_t blocks,
                                  const std::function<void(std::size_t)>& each = {}) {
        std::vector<float> out;
        for (std::size_t b = 0; b < blocks; ++b) {
            if (each) each(b);
            const std::uint64_t before = rendered->published();
            host->advance(period);
            EXPECT_TRUE(iotest::wait_until([&] { return rendered->published() > before; }, 20000))
                << "no block rendered after period " << b;
            auto o = host->take_output(device);
            out.insert(out.end(), o.begin(), o.end());
        }
        return out;
    }

    std::shared_ptr<pa::FakeHost> host;
    std::optional<ControllerHandle> handle;
    std::optional<CommandReceiver> commands;
};

}  // namespace

TEST_F(PlaybackThreadTest, PlaysVoicesOnTheDeviceAndStopsWhenTheHandleGoes) {
    auto voices = make_voices(2, 0.05f);
    ASSERT_GE(voices.blocks, 40u) << "espeak-ng and sox must make test speech";
    iotest::clear_log();
    std::shared_ptr<PlaybackStats> stats;
    {
        auto h = start_playback(config(std::nullopt), build_mixer(false));
        ASSERT_TRUE(h.has_value());
        stats = h->stats();
        ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk") == 1; }));
        // No voices yet: silence keeps the device fed.
        auto silent = run_device(h->reference(), "spk", 960, 5);
        ASSERT_EQ(silent.size(), 5u * 960 * 2);
        EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float x) { return x == 0.0f; }));

        h->send(add(1));
        h->send(add(2));
        auto out = run_device(h->reference(), "spk", 960, voices.blocks, [&](std::size_t b) {
            h->send(packet(1, b + 1, voices.packets[0][b]));
            h->send(packet(2, b + 1, voices.packets[1][b]));
        });
        ASSERT_EQ(out.size(), voices.blocks * 960 * 2);
        float peak = 0.0f;
        for (float x : out) peak = std::max(peak, std::fabs(x));
        EXPECT_LE(peak, 1.0f);
        EXPECT_NEAR(iotest::db(iotest::rms(out)), iotest::db(0.05 * std::sqrt(2.0)), 4.0);
        EXPECT_GT(h->stats()->frames.load(), 2 * voices.blocks - 20);
        // Every block the device played found its packet in the buffer.
        EXPECT_EQ(h->stats()->concealed.load(), 0u);
        EXPECT_TRUE(take_render_reference(h->reference()).has_value());
    }
    ASSERT_TRUE(iotest::wait_until([&] { return host->stream_count("spk") == 0; }));
    iotest::wait_released(stats);
    EXPECT_EQ(iotest::count_lines(Level::Error, "voice playback failed"), 0u);
}

// The thread renders when the device's reads take the ring below its low-water mark and
// handles messages as they come; in between it sleeps.
TEST_F(PlaybackThreadTest, TheThreadSleepsUntilTheDeviceReadsOrAMessageComes) {
    auto voices = make_voices(1, 0.05f);
    ASSERT_GE(voices.blocks, 10u) << "espeak-ng and sox must make test speech";
    auto h = start_playback(config(std::nullopt), build_mixer(false));
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk") == 1; }));
    ASSERT_TRUE(iotest::wait_until([&] { return h->reference()->published() >= 2; }));
    // Filled to its low-water mark, the ring holds 40 ms and the device reads nothing: a
    // measurement window, not a wait for an event (a 4 ms poll would see about 25 wake-ups).
    const std::uint64_t before = tavro::testing::thread_switches("voice-playback");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(tavro::testing::thread_switches("voice-playback") - before, 3u);
    EXPECT_EQ(h->reference()->published(), 2u) << "rendered with the ring above low water";

    // Each device period read wakes it for the next block; packets reach the voice.
    h->send(add(1));
    auto out = run_device(h->reference(), "spk", 960, 10,
                          [&](std::size_t b) { h->send(packet(1, b + 1, voices.packets[0][b])); });
    EXPECT_EQ(out.size(), 10u * 960 * 2);
    EXPECT_GE(h->stats()->frames.load(), 5u);
}

TEST_F(PlaybackThreadTest, A44k16BitDeviceGetsResampledOutput) {
    auto voices = make_voices(1, 0.05f);
    ASSERT_GE(voices.blocks, 40u) << "espeak-ng and sox must make test speech";
    // An HRTF set that does not load: the flat mix.
    PlaybackTestAccess::set_hrtf_loader(
        []() -> std::expected<std::unique_ptr<HrtfRenderers>, std::string> {
            return std::unexpected(std::string("Parse error: no such set"));
        });
    auto h = start_playback(config("alsa:spk44"), build_mixer(true));
    PlaybackTestAccess::set_hrtf_loader({});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(
        iotest::count_lines(
            Level::Warn,
            "voice: spatial audio unavailable, falling back to flat mix: Parse error: no such set"),
        1u);
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk44") == 1; }));
    EXPECT_EQ(host->last_stream_config("spk44")->buffer_frames, 882u);
    h->send(add(1));
    auto out = run_device(h->reference(), "spk44", 882, voices.blocks,
                          [&](std::size_t b) { h->send(packet(1, b + 1, voices.packets[0][b])); });
    ASSERT_EQ(out.size(), voices.blocks * 882 * 2);
    for (float& x : out) {
        ASSERT_LE(std::fabs(x), 32767.0f);
        x /= 32767.0f;
    }
    EXPECT_NEAR(iotest::db(iotest::rms(out)), iotest::db(0.05), 4.0);
    auto stats = h->stats();
    { auto gone = std::move(*h); }
    iotest::wait_released(stats);
}

TEST_F(PlaybackThreadTest, DeviceFailuresReachTheController) {
    auto broken = speaker("broken", pa::SampleFormat::F32, 48000, 2);
    broken.build_error = pa::AudioError{pa::ErrorKind::DeviceBusy, std::nullopt};
    host->add_device(broken);
    struct Case {
        const char* device;
        std::string text;
    } cases[] = {
        {"alsa:spk32", "unsupported output sample format I32"},
        {"alsa:broken",
         "output stream: The requested device is temporarily busy. Another application or stream "
         "may be using it."},
    };
    for (const auto& c : cases) {
        iotest::clear_log();
        auto h = start_playback(config(c.device), build_mixer(false));
        ASSERT_TRUE(h.has_value());
        auto cmd = commands->raw().recv_for(std::chrono::seconds(5));
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(std::get<ControllerCommand::PlaybackFailed>(cmd->command).message, c.text);
        EXPECT_TRUE(iotest::wait_until([&] {
            return iotest::count_lines(Level::Error,
                                       "voice playback failed: audio device error: " + c.text) == 1;
        }));
        auto stats = h->stats();
        { auto gone = std::move(*h); }
        iotest::wait_released(stats);
    }

    auto h = start_playback(config(std::nullopt), build_mixer(false));
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk") == 1; }));
    host->inject_error("spk", pa::AudioError{pa::ErrorKind::Xrun, std::nullopt});
    host->inject_error("spk", pa::AudioError{pa::ErrorKind::StreamInvalidated, std::nullopt});
    auto cmd = commands->raw().recv_for(std::chrono::seconds(2));
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(std::get<ControllerCommand::PlaybackFailed>(cmd->command).message,
              "The stream configuration is no longer valid and must be rebuilt.");
    EXPECT_FALSE(commands->raw().try_recv().has_value());
    {
        auto stats = h->stats();
        { auto gone = std::move(*h); }
        iotest::wait_released(stats);
    }

    auto noconfig = speaker("noconfig", pa::SampleFormat::F32, 48000, 2);
    noconfig.config_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"};
    host->add_device(noconfig);
    EXPECT_EQ(start_playback(config("alsa:noconfig"), build_mixer(false)).error().to_string(),
              "audio device error: output config: gone");
    host->set_default_output(std::nullopt);
    EXPECT_EQ(start_playback(config(std::nullopt), build_mixer(false)).error().kind(),
              VoiceError::Kind::OutputUnavailable);
}

TEST(PlaybackAlsa, SpeechPlayedToAnAlsaFilePcmMeasuresRightWithSox) {
    iotest::logger();
    auto dir = iotest::temp_dir();
    auto out_file = dir / "alsa-out.f32";
    {
        std::ofstream rc(dir / "asoundrc");
        rc << "pcm.tavro_speaker {\n type file\n slave.pcm null\n file \"" << out_file.string()
           << "\"\n format raw\n hint { show on description \"Test Speaker|IOIDOutput\" }\n}\n";
    }
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string();
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    pa::HostTestAccess::set_current_host(pa::alsa_host());

    auto voices = make_voices(3, 0.3f);
    ASSERT_GE(voices.blocks, 40u) << "espeak-ng and sox must make test speech";
    voices.blocks = std::min<std::size_t>(voices.blocks, 100);
    auto [handle, commands] = controller_channel();
    {
        auto h = start_playback(
            PlaybackConfig{"alsa:tavro_speaker", make_playback_failure_sink(handle), 2, 10},
            build_mixer(false));
        ASSERT_TRUE(h.has_value());
        for (std::uint32_t v = 0; v < 3; ++v) h->send(add(v));
        for (std::size_t b = 0; b < voices.blocks; ++b)
            for (std::uint32_t v = 0; v < 3; ++v) h->send(packet(v, b + 1, voices.packets[v][b]));
        ASSERT_TRUE(
            iotest::wait_until([&] { return h->stats()->frames.load() >= 3 * voices.blocks; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto stats = h->stats();
        { auto gone = std::move(*h); }
        iotest::wait_released(stats);
    }
    ASSERT_FALSE(commands.raw().try_recv().has_value());
    // The file PCM is not paced, so the device also wrote silent periods between blocks:
    // keep the 20 ms periods that carry sound.
    auto all = iotest::read_f32(out_file);
    std::vector<float> sound;
    for (std::size_t i = 0; i + 1920 <= all.size(); i += 1920) {
        if (std::any_of(all.begin() + i, all.begin() + i + 1920, [](float x) { return x != 0.0f; }))
            sound.insert(sound.end(), all.begin() + i, all.begin() + i + 1920);
    }
    ASSERT_GE(sound.size(), (voices.blocks - 5) * 1920);
    auto sound_file = dir / "alsa-sound.f32";
    {
        std::ofstream f(sound_file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(sound.data()),
                static_cast<std::streamsize>(sound.size() * 4));
    }
    const double sox_level = iotest::sox_rms(sound_file, 48000, 2);
    ASSERT_GT(sox_level, 0.0);
    // Three voices at -10.5 dBFS: the leveller pulls each towards -26 dBFS and squeezes what
    // lies above -14 dBFS, so the mix lands near -10 dBFS, not at the -5.7 dBFS of the raw
    // sum; the limiter and soft clip keep every sample within full scale.
    EXPECT_GT(iotest::db(sox_level), -16.0);
    EXPECT_LT(iotest::db(sox_level), -6.0);
    float peak = 0.0f;
    for (float x : sound) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 1.0f);
    pa::HostTestAccess::set_current_host(nullptr);
}
