// Rebuilding a call's playback: the new playback on the fake audio host gets the call's
// voices, seats and gains, the old one is stopped, and a failed start changes nothing.

// g++ 12 reports moves of std::optional<std::variant<...>> out of the queue as
// maybe-uninitialized (a known false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/testing/call_fixture.hpp"
#include "sylde/testing/helpers.hpp"
#include "sylde/testing/playback_test_access.hpp"
#include "vanto/testing/raw_opus.hpp"
#include "voice_controller.hpp"

using namespace sylde;
namespace pa = tavro::platform::audio;
using sylde::testing::describe;
using sylde::testing::id;
using sylde::testing::TestPlayback;

namespace {

std::vector<std::string> drain(tavro::Receiver<PlaybackInput>& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_recv()) out.push_back(describe(*m));
    return out;
}

// Slots, seats, gains and producers of a call with five people:
//   user 1 in slot ssrc 11 with seat 105 and gain 0.5; user 2 in ssrc 12 with seat 102;
//   nobody in ssrc 13; user 3 in ssrc 14 with seat 103 and gain 0 (muted for the listener);
//   user 4 has a seat and a gain but no slot; a video and a screen producer were consumed
//   (receive streams 21 and 22), an audio producer was not.
Call make_call(PlaybackHandle playback, std::shared_ptr<PlaybackFailureSink> sink) {
    Call call = std::move(*sylde::testing::CallFixture(std::move(playback)).call);
    call.playback_failure_sink = std::move(sink);
    call.slots[id(201)] = VoiceSlot{11, id(1)};
    call.slots[id(202)] = VoiceSlot{12, id(2)};
    call.slots[id(203)] = VoiceSlot{13, std::nullopt};
    call.slots[id(204)] = VoiceSlot{14, id(3)};
    call.seats = {{id(1), 105}, {id(2), 102}, {id(3), 103}, {id(4), 107}};
    call.gains = {{id(1), 0.5f}, {id(3), 0.0f}, {id(4), 0.25f}};
    call.producers[id(301)] =
        ProducerEntry{ConsumerCreatedPayload{id(401), id(301), MediaKind::Video, 21, "v", 102},
                      id(5), MediaKind::Video, false};
    call.producers[id(302)] = ProducerEntry{std::nullopt, id(5), MediaKind::Audio, false};
    call.producers[id(303)] =
        ProducerEntry{ConsumerCreatedPayload{id(403), id(303), MediaKind::Screen, 22, "s", 102},
                      id(5), MediaKind::Screen, false};
    call.jitter_min = 1;
    call.jitter_max = 4;
    return call;
}

const std::vector<std::string> kReplay = {
    "add 11",
    "place 11 seat 105",
    "volume 11 0.5",
    "add 12",
    "place 12 seat 102",
    "add 13",
    "add 14",
    "place 14 seat 103",
    "volume 14 0",
    "add 21",
    "add 22",
};

// A stand-in binaural renderer per seat that passes the voice through and records how much
// signal reached each seat's renderers.
struct SeatTap {
    std::mutex mutex;
    std::vector<std::uint64_t> built;
    std::map<std::uint64_t, double> signal;
};

class TapRenderer final : public SeatRenderer {
  public:
    TapRenderer(std::uint64_t seat, std::shared_ptr<SeatTap> tap)
        : seat_(seat), tap_(std::move(tap)) {}
    std::expected<void, std::string> render(std::span<const float> input, std::span<float> left,
                                            std::span<float> right) override {
        double sum = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            left[i] = right[i] = input[i];
            sum += std::fabs(input[i]);
        }
        std::lock_guard lock(tap_->mutex);
        tap_->signal[seat_] += sum;
        return {};
    }

  private:
    std::uint64_t seat_;
    std::shared_ptr<SeatTap> tap_;
};

class TapHrtf final : public HrtfRenderers {
  public:
    explicit TapHrtf(std::shared_ptr<SeatTap> tap) : tap_(std::move(tap)) {}
    std::expected<std::unique_ptr<SeatRenderer>, std::string> build_voice_renderer(
        std::uint64_t seat) override {
        {
            std::lock_guard lock(tap_->mutex);
            tap_->built.push_back(seat);
        }
        return std::make_unique<TapRenderer>(seat, tap_);
    }

  private:
    std::shared_ptr<SeatTap> tap_;
};

// 20 ms Opus packets of a steady tone.
std::vector<std::vector<std::uint8_t>> tone_packets(std::size_t count) {
    std::vector<float> pcm(count * 960);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        pcm[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    auto packets = vanto::testing::raw_opus_encode(pcm);
    EXPECT_TRUE(packets.has_value()) << "libopus error " << (packets ? 0 : packets.error());
    return packets.value_or(std::vector<std::vector<std::uint8_t>>{});
}

using iotest::speaker;

class RebuildPlayback : public ::testing::Test {
  protected:
    void SetUp() override {
        iotest::logger();
        host = pa::FakeHost::create();
        host->add_device(speaker("spk"));
        host->add_device(speaker("spk2"));
        auto noconfig = speaker("noconfig");
        noconfig.config_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"};
        host->add_device(noconfig);
        host->set_default_output("spk");
        pa::HostTestAccess::set_current_host(host);
        auto [h, c] = controller_channel();
        sink = make_playback_failure_sink(h);
        commands.emplace(std::move(c));
    }
    void TearDown() override {
        PlaybackTestAccess::set_hrtf_loader({});
        pa::HostTestAccess::set_current_host(nullptr);
    }

    std::shared_ptr<pa::FakeHost> host;
    std::shared_ptr<PlaybackFailureSink> sink;
    std::optional<CommandReceiver> commands;
};

}  // namespace

TEST(ReplayVoices, SlotsThenReceiveStreamsWithTheirSeatsAndGains) {
    TestPlayback old;
    Call call = make_call(std::move(*old.handle), nullptr);
    TestPlayback fresh;
    VoiceController::replay_voices(call, *fresh.handle);
    EXPECT_EQ(drain(*fresh.rx), kReplay);
    EXPECT_TRUE(drain(*old.rx).empty());

    // A playback whose thread has ended: the sends fail and are ignored.
    fresh.rx.reset();
    VoiceController::replay_voices(call, *fresh.handle);
}

TEST_F(RebuildPlayback, NewPlaybackOnTheChosenDeviceCarriesTheCallsVoicesAndTheOldOneStops) {
    auto first = start_playback(PlaybackConfig{std::nullopt, sink, 2, 10}, build_mixer(false));
    ASSERT_TRUE(first.has_value());
    const auto old_stats = first->stats();
    Call call = make_call(std::move(*first), sink);
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk") == 1; }));

    auto tap = std::make_shared<SeatTap>();
    PlaybackTestAccess::set_hrtf_loader(
        [tap]() -> std::expected<std::unique_ptr<HrtfRenderers>, std::string> {
            return std::make_unique<TapHrtf>(tap);
        });
    call.output_device_id = "alsa:spk2";
    call.spatial_audio = true;
    ASSERT_TRUE(VoiceController::rebuild_playback(call).has_value());
    EXPECT_NE(call.playback.stats(), old_stats);
    EXPECT_EQ(call.output_device_id, "alsa:spk2");

    // The old thread got Stop: its device stream is gone and it let go of its counters.
    EXPECT_TRUE(iotest::wait_until([&] { return host->stream_count("spk") == 0; }));
    iotest::wait_released(old_stats);
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("spk2") == 1; }));

    // The same tone into every replayed voice and into an SSRC the call does not know.
    const std::size_t n = 40;
    const auto packets = tone_packets(n);
    const std::uint32_t ssrcs[] = {11, 12, 13, 14, 21, 22, 99};
    for (std::size_t b = 0; b < n + 10; ++b) {
        if (b < n) {
            for (std::uint32_t ssrc : ssrcs) {
                ASSERT_TRUE(call.playback.send(
                    PlaybackInput{PlaybackInput::VoicePacket{packets[b], b + 1, ssrc}}));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        host->advance(960);
        (void)host->take_output("spk2");
    }
    const auto stats = call.playback.stats();
    // The device keeps running while the playback thread catches up (it lags under load).
    ASSERT_TRUE(iotest::wait_until(
        [&] {
            host->advance(960);
            (void)host->take_output("spk2");
            return stats->frames.load() >= 6 * (n - 3);
        },
        30000));
    // Six voices decoded their packets; the unknown SSRC's were dropped.
    EXPECT_LE(stats->frames.load(), 6 * n);

    std::lock_guard lock(tap->mutex);
    // Placements came in slot order, only for users with a slot and a seat. (Unplaced
    // voices take the mixer's own seats 0, 1, 2, ...)
    std::vector<std::uint64_t> placed;
    for (std::uint64_t seat : tap->built)
        if (seat >= 100) placed.push_back(seat);
    EXPECT_EQ(placed, (std::vector<std::uint64_t>{105, 102, 103}));
    // Sound reached three unplaced voices (13, 21 and 22), each on its own seat; none for 99.
    std::size_t unplaced_with_sound = 0;
    for (const auto& [seat, signal] : tap->signal)
        unplaced_with_sound += seat < 100 && signal > 0.0;
    EXPECT_EQ(unplaced_with_sound, 3u);
    // The gains reached the voices: half for user 1, nothing of the muted user 3.
    ASSERT_GT(tap->signal[102], 0.0);
    EXPECT_NEAR(tap->signal[105] / tap->signal[102], 0.5, 0.1);
    EXPECT_EQ(tap->signal[103], 0.0);
    EXPECT_FALSE(commands->raw().try_recv().has_value()) << "no playback failure";
}

TEST_F(RebuildPlayback, AFailedStartLeavesTheCallAndItsPlaybackAsTheyWere) {
    TestPlayback old;
    const auto old_stats = old.handle->stats();
    Call call = make_call(std::move(*old.handle), sink);
    struct Case {
        std::optional<std::string> device;
        std::optional<std::string> default_device;
        VoiceError error;
    } cases[] = {
        {"alsa:noconfig", "spk", VoiceError::device("output config: gone")},
        {std::nullopt, std::nullopt, VoiceError::output_unavailable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.to_string());
        host->set_default_output(c.default_device);
        call.output_device_id = c.device;
        auto result = VoiceController::rebuild_playback(call);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(call.playback.stats(), old_stats);
        EXPECT_EQ(call.output_device_id, c.device);
        EXPECT_EQ(call.slots.size(), 4u);
        // Nothing was sent to the old playback, and it still takes messages.
        EXPECT_TRUE(drain(*old.rx).empty());
        EXPECT_TRUE(call.playback.send(PlaybackInput{PlaybackInput::ResetVoice{11}}));
        EXPECT_EQ(drain(*old.rx), std::vector<std::string>{"reset 11"});
    }

    // Once the device is back, the rebuild replaces the old playback: it hears Stop, then
    // its queue closes.
    host->set_default_output("spk");
    call.output_device_id.reset();
    ASSERT_TRUE(VoiceController::rebuild_playback(call).has_value());
    EXPECT_NE(call.playback.stats(), old_stats);
    EXPECT_EQ(drain(*old.rx), std::vector<std::string>{"stop"});
    EXPECT_TRUE(old.rx->is_closed());
    auto stats = call.playback.stats();
    { auto gone = std::move(call.playback); }
    iotest::wait_released(stats);
}
