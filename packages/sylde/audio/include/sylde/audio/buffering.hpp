#pragma once
// The pieces between the audio threads and the device callbacks: the lock-free
// sample ring, the device period, the data and error callbacks, drain_samples and the
// far-end reference queue.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/wake.hpp"
#include "platform/audio/audio.hpp"
#include "sylde/audio/reports.hpp"

namespace sylde {

namespace audio = tavro::platform::audio;

// Single-producer single-consumer ring of float samples; neither side ever waits.
class SampleRing {
    struct Shared {
        explicit Shared(std::size_t cap) : storage(cap), capacity(cap) {}
        std::vector<float> storage;
        std::size_t capacity;
        alignas(64) std::atomic<std::size_t> read{0};
        alignas(64) std::atomic<std::size_t> write{0};
    };

  public:
    class Producer {
      public:
        // Copies as many samples as fit and drops the rest; returns the count taken.
        std::size_t push(std::span<const float> samples);
        // Samples written and not yet consumed.
        std::size_t occupancy() const;
        std::size_t capacity() const { return s_->capacity; }

      private:
        friend class SampleRing;
        explicit Producer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        std::shared_ptr<Shared> s_;
        std::size_t cached_read_ = 0;
    };

    class Consumer {
      public:
        // Copies up to n samples into out; the rest of out[0..n) becomes silence.
        std::size_t pop_into(std::span<float> out, std::size_t n);

        // Samples written by the producer and not yet consumed.
        std::size_t occupancy() const;

      private:
        friend class SampleRing;
        explicit Consumer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        std::shared_ptr<Shared> s_;
        std::size_t cached_write_ = 0;
    };

    static std::pair<Producer, Consumer> new_(std::size_t capacity);
};

// 20 ms of frames at the rate, clamped into the supported range; absent means the
// layer's default (no range, or a range whose minimum exceeds its maximum).
std::optional<std::uint32_t> choose_buffer_size(const std::optional<audio::BufferSizeRange>& range,
                                                std::uint32_t sample_rate);

// Input data callbacks: convert to float and push mono frames; return the samples taken.
std::size_t push_input_frames(SampleRing::Producer& ring, std::span<const float> samples,
                              std::uint16_t channels);
std::size_t on_input_f32(SampleRing::Producer& ring, std::uint16_t channels,
                         std::span<const float> data);
std::size_t on_input_i16(SampleRing::Producer& ring, std::uint16_t channels,
                         std::span<const std::int16_t> data);
std::size_t on_input_u16(SampleRing::Producer& ring, std::uint16_t channels,
                         std::span<const std::uint16_t> data);

// How a device callback wakes the thread on the other side of its ring. The input
// callback notifies each time the samples it has pushed complete another `samples`
// (the thread's next frame); the output callback notifies while fewer than `samples`
// are left in the ring (the thread's low-water mark). Neither takes a lock or waits.
struct RingWake {
    std::shared_ptr<tavro::Wake> wake;
    std::size_t samples = 0;
};

// Builds the device input callback for the format; absent for any other format.
std::optional<audio::InputCallback> make_input_callback(audio::SampleFormat format,
                                                        SampleRing::Producer ring,
                                                        std::uint16_t channels, RingWake wake = {});

// Output data callbacks of call playback: interleaved stereo ring to device channels.
void fill_output_f32(SampleRing::Consumer& ring, std::uint16_t channels, std::span<float> out,
                     std::vector<float>& scratch);
void fill_output_i16(SampleRing::Consumer& ring, std::uint16_t channels,
                     std::span<std::int16_t> out, std::vector<float>& scratch);
// Output data callbacks of voice-note playback: mono ring to every device channel.
void fill_note_output_f32(SampleRing::Consumer& ring, std::uint16_t channels, std::span<float> out,
                          std::vector<float>& scratch);
void fill_note_output_i16(SampleRing::Consumer& ring, std::uint16_t channels,
                          std::span<std::int16_t> out, std::vector<float>& scratch);

// Device output callbacks for the format (call playback's stereo ring, a note's mono one);
// absent for any other format.
std::optional<audio::OutputCallback> make_output_callback(audio::SampleFormat format,
                                                          SampleRing::Consumer ring,
                                                          std::uint16_t channels,
                                                          RingWake wake = {});
std::optional<audio::OutputCallback> make_note_output_callback(audio::SampleFormat format,
                                                               SampleRing::Consumer ring,
                                                               std::uint16_t channels);

bool is_benign(audio::ErrorKind kind);

// Error callbacks: benign kinds are logged at info; others at error and reported.
void on_input_stream_error(const std::shared_ptr<CaptureSink>& sink,
                           const audio::AudioError& error);
void on_output_stream_error(const std::shared_ptr<PlaybackFailureSink>& sink,
                            const audio::AudioError& error);
void on_note_input_stream_error(std::atomic<bool>& stream_failed,
                                const std::function<void(std::string)>& failure,
                                const audio::AudioError& error);
void on_note_output_stream_error(const std::function<void(std::string)>& failure,
                                 const audio::AudioError& error);

// Cuts the first n samples out of the buffer; the rest move to its front.
std::vector<float> drain_samples(std::vector<float>& buffer, std::size_t n);

// The far-end reference of a call: the 960-sample mono blocks of the mix, in the order the
// playback thread sent them to the device, handed to the capture thread's echo canceller.
// The playback thread is the only publisher and never waits; any number of readers
// (successive capture runs may overlap for a moment) each keep their own position. Every
// block is a seqlock over relaxed atomics, so a reader that the publisher laps sees it
// and skips ahead instead of reading a torn block.
class RenderReferenceQueue {
  public:
    static constexpr std::size_t kBlock = 960;
    // How far a reader may fall behind before its oldest blocks are dropped: 80 ms, so that
    // the canceller never gets a block whose echo has long passed.
    static constexpr std::size_t kCapacity = 4;

    RenderReferenceQueue() = default;
    RenderReferenceQueue(const RenderReferenceQueue&) = delete;
    RenderReferenceQueue& operator=(const RenderReferenceQueue&) = delete;

    // Appends one block (shorter ones are padded with silence, longer ones cut). Publisher only.
    void publish(std::span<const float> block);
    // A copy of the newest block; absent before the first.
    std::optional<std::vector<float>> latest() const;

    std::uint64_t published() const { return written_.load(std::memory_order_acquire); }
    // Blocks that readers lost by falling more than kCapacity behind.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Blocks that readers found not yet published and replaced by silence.
    std::uint64_t missing() const { return missing_.load(std::memory_order_relaxed); }

  private:
    friend class RenderReferenceReader;
    static constexpr std::size_t kSlots = 2 * kCapacity;
    struct alignas(64) Slot {
        // 2n + 1 while block n is written into the slot, 2n + 2 once it is complete.
        std::atomic<std::uint64_t> seq{0};
        std::array<std::atomic<float>, kBlock> samples{};
    };
    // Copies block n into out; false when the publisher overwrote it meanwhile.
    bool read(std::uint64_t n, std::span<float> out) const;

    std::array<Slot, kSlots> slots_{};
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) mutable std::atomic<std::uint64_t> dropped_{0};
    mutable std::atomic<std::uint64_t> missing_{0};
};

using RenderReference = std::shared_ptr<RenderReferenceQueue>;

// One reader of a call's far-end reference. It starts at the newest block already published
// (or the first one, if none is yet): one block behind the publisher from the start, so a
// capture period that runs at the same moment as the playback period publishing its block
// still finds one waiting, instead of losing it and shifting the canceller's far-end stream.
class RenderReferenceReader {
  public:
    enum class Take {
        None,     // nothing published yet (or no queue)
        Block,    // the next block in order
        Silence,  // the next block is not there yet: silence, counted as missing
    };
    explicit RenderReferenceReader(RenderReference queue);
    // Fills out (960 samples) with the next block; bounded, never waits.
    Take take(std::span<float> out);

  private:
    RenderReference queue_;
    std::uint64_t next_ = 0;
    bool started_ = false;
};

RenderReference make_render_reference();
// A copy of the newest block; absent when none was published yet.
std::optional<std::vector<float>> take_render_reference(const RenderReference& slot);
// Appends the block to the reference.
void publish_render_reference(const RenderReference& slot, std::span<const float> block);

}  // namespace sylde
