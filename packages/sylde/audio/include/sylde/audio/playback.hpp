#pragma once
// The playback side of a call: the "voice-playback" thread turns the received Opus
// packets of every remote voice into the stereo signal of the output device.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/seam.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/audio/jitter.hpp"
#include "sylde/audio/leveling.hpp"
#include "sylde/audio/reports.hpp"
#include "sylde/audio/spatial.hpp"
#include "sylde/core/error.hpp"
#include "vanto/decoder.hpp"

namespace sylde {

struct PlaybackInput {
    struct AddVoice {
        std::uint32_t ssrc = 0;
    };
    struct RemoveVoice {
        std::uint32_t ssrc = 0;
    };
    struct PlaceVoice {
        std::uint64_t seat = 0;
        std::uint32_t ssrc = 0;
    };
    struct SetVolume {
        std::uint32_t ssrc = 0;
        float gain = 1.0f;
    };
    struct ResetVoice {
        std::uint32_t ssrc = 0;
    };
    struct VoicePacket {
        std::vector<std::uint8_t> payload;
        std::uint64_t seq = 0;
        std::uint32_t ssrc = 0;
    };
    struct Stop {};
    std::variant<AddVoice, RemoveVoice, PlaceVoice, SetVolume, ResetVoice, VoicePacket, Stop> input;
};

struct PlaybackStats {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> concealed{0};
    std::atomic<std::uint64_t> reconstructed{0};
};

struct PlaybackConfig {
    std::optional<std::string> output_device;
    std::shared_ptr<PlaybackFailureSink> failure_sink;
    std::uint64_t jitter_min = 2;
    std::uint64_t jitter_max = 10;
};

// The call's end of its playback; dropping it sends Stop.
class PlaybackHandle {
  public:
    PlaybackHandle(tavro::Sender<PlaybackInput> tx, RenderReference reference,
                   std::shared_ptr<PlaybackStats> stats)
        : tx_(std::move(tx)), reference_(std::move(reference)), stats_(std::move(stats)) {}
    PlaybackHandle(PlaybackHandle&& other) noexcept;
    PlaybackHandle& operator=(PlaybackHandle&& other) noexcept;
    PlaybackHandle(const PlaybackHandle&) = delete;
    PlaybackHandle& operator=(const PlaybackHandle&) = delete;
    ~PlaybackHandle();

    // Queues a message; false when the thread has ended.
    bool send(PlaybackInput input) const;
    const RenderReference& reference() const { return reference_; }
    const std::shared_ptr<PlaybackStats>& stats() const { return stats_; }

  private:
    void stop();
    mutable std::optional<tavro::Sender<PlaybackInput>> tx_;
    RenderReference reference_;
    std::shared_ptr<PlaybackStats> stats_;
};

struct PlaybackTestAccess;

// Loads the HRTF data set for the spatial mixer: the built-in set (load_builtin_hrtf) unless
// a test set another loader (PlaybackTestAccess); empty: the built-in one.
using HrtfLoader = std::function<std::expected<std::unique_ptr<HrtfRenderers>, std::string>()>;
extern tavro::Seam<HrtfLoader, PlaybackTestAccess> hrtf_loader_override;

// The spatial mixer when asked for and the HRTF set loads, the flat mixer otherwise.
std::unique_ptr<PlaybackMixer> build_mixer(bool spatial);

std::expected<PlaybackHandle, VoiceError> start_playback(PlaybackConfig config,
                                                         std::unique_ptr<PlaybackMixer> mixer);

// The voice state, mixing, limiting and far-end reference of the thread, without the
// device: one message at a time, one 960-frame block at a time.
class PlaybackEngine {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kBlock = 960;
    // Bounds of what remote producers can make the thread hold.
    static constexpr std::size_t kMaxVoices = 64;
    static constexpr std::size_t kMaxVolumes = 256;
    static constexpr std::size_t kMaxPayload = vanto::kMaxPacketBytes;
    // Quiet blocks a voice in excess may drop per tick.
    static constexpr int kMaxShedPerTick = 4;

    PlaybackEngine(std::unique_ptr<PlaybackMixer> mixer, std::uint64_t jitter_min,
                   std::uint64_t jitter_max, RenderReference reference,
                   std::shared_ptr<PlaybackStats> stats);
    ~PlaybackEngine();

    // Handles one message; false for Stop.
    bool handle(PlaybackInput input, Clock::time_point now);
    // Renders the next block into left and right (960 each) and publishes the reference;
    // `now` is the render time the voices' playout delay is measured at.
    void render(std::span<float> left, std::span<float> right, Clock::time_point now);
    void render(std::span<float> left, std::span<float> right) {
        render(left, right, Clock::now());
    }

    std::size_t voice_count() const;
    bool has_deep_redundancy(std::uint32_t ssrc) const;

    struct Voice;

  private:
    void add_voice(std::uint32_t ssrc);
    void render_voice(std::uint32_t ssrc, Voice& voice, bool& contributes, Clock::time_point now);

    std::unique_ptr<PlaybackMixer> mixer_;
    std::uint64_t jitter_min_;
    std::uint64_t jitter_max_;
    RenderReference reference_;
    std::shared_ptr<PlaybackStats> stats_;
    std::unordered_map<std::uint32_t, std::unique_ptr<Voice>> voices_;
    std::unordered_map<std::uint32_t, float> volumes_;
    std::unordered_map<std::uint32_t, VoiceLevel> leveller_;
    OutputLimiter limiter_;
    std::vector<float> mono_;
    std::vector<VoiceBlock> blocks_;
};

// The warnings on what this libopus lacks (bandwidth extension, deep redundancy) come once
// per process: each is true until it was said (a test may have them said again,
// PlaybackTestAccess).
struct PlaybackNotices {
    tavro::Seam<bool, PlaybackTestAccess> no_bandwidth_extension{true};
    tavro::Seam<bool, PlaybackTestAccess> no_deep_redundancy{true};
};
extern PlaybackNotices playback_notices;

// The thread's body: set-up on the device, then the loop. Device failures of the set-up
// are also reported to the failure sink.
std::expected<void, VoiceError> run_playback(tavro::Receiver<PlaybackInput>& rx,
                                             const AudioDevice& device,
                                             const audio::SupportedConfig& stream,
                                             const PlaybackConfig& config,
                                             std::unique_ptr<PlaybackMixer> mixer,
                                             RenderReference reference,
                                             std::shared_ptr<PlaybackStats> stats);

}  // namespace sylde
