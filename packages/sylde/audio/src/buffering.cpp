/*
 * Moves audio between device callbacks and the threads behind them. Input callbacks turn device
 * samples into mono floats and push them into a SampleRing; output callbacks pop from one, fill a
 * shortfall with silence and convert to the device's format. A ring has one thread at each end,
 * which stores its own index with release and loads the other's with acquire, so no lock is
 * needed. RenderReferenceQueue separately hands blocks from one publisher to readers that may fall
 * behind, and stream errors are split into those that are logged and those that are also reported.
 */
#include "sylde/audio/buffering.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/log.hpp"

namespace sylde {

// ---- SampleRing -------------------------------------------------------------

std::pair<SampleRing::Producer, SampleRing::Consumer> SampleRing::new_(std::size_t capacity) {
    auto shared = std::make_shared<Shared>(std::max<std::size_t>(capacity, 1));
    return {Producer(shared), Consumer(shared)};
}

// Copies as many samples as fit and returns that count; the input callbacks drop the rest. Indices
// run from 0 to 2 * capacity - 1, not to capacity - 1, so that a full ring (difference equal to
// capacity) differs from an empty one (difference 0).
std::size_t SampleRing::Producer::push(std::span<const float> samples) {
    const std::size_t cap = s_->capacity;
    const std::size_t w = s_->write.load(std::memory_order_relaxed);
    // Adding 2 * cap first keeps the unsigned value from going below zero: with cap 4, w 1 and a
    // read index of 7, (1 + 8 - 7) % 8 gives 2 samples in use.
    std::size_t used = (w + 2 * cap - cached_read_) % (2 * cap);
    if (used + samples.size() > cap) {
        // The cached index can lag behind the consumer but not run ahead, so it may understate the
        // free room and is refreshed when that looks too small. Acquire pairs with the release in
        // pop_into: the consumer has finished with the slots about to be overwritten.
        cached_read_ = s_->read.load(std::memory_order_acquire);
        used = (w + 2 * cap - cached_read_) % (2 * cap);
    }
    const std::size_t n = std::min(samples.size(), cap - used);
    if (n == 0) return 0;  // also an empty span, whose data() may be null
    const std::size_t slot = w % cap;
    const std::size_t first = std::min(n, cap - slot);
    std::memcpy(s_->storage.data() + slot, samples.data(), first * sizeof(float));
    std::memcpy(s_->storage.data(), samples.data() + first, (n - first) * sizeof(float));
    // Release makes the copied samples visible before the new index; stored earlier, the index
    // would let the consumer read unfinished slots.
    s_->write.store((w + n) % (2 * cap), std::memory_order_release);
    return n;
}

std::size_t SampleRing::Producer::occupancy() const {
    const std::size_t cap = s_->capacity;
    const std::size_t w = s_->write.load(std::memory_order_relaxed);
    const std::size_t r = s_->read.load(std::memory_order_acquire);
    return (w + 2 * cap - r) % (2 * cap);
}

// Fills the first n samples of out, cut to its length, and returns how many came from the ring.
// The others become silence, so a result below n marks an underrun while out is still complete.
std::size_t SampleRing::Consumer::pop_into(std::span<float> out, std::size_t n) {
    n = std::min(n, out.size());
    const std::size_t cap = s_->capacity;
    const std::size_t r = s_->read.load(std::memory_order_relaxed);
    std::size_t avail = (cached_write_ + 2 * cap - r) % (2 * cap);
    if (avail < n) {
        cached_write_ = s_->write.load(std::memory_order_acquire);
        avail = (cached_write_ + 2 * cap - r) % (2 * cap);
    }
    const std::size_t k = std::min(n, avail);
    if (n == 0) return 0;  // an empty span's data() may be null
    const std::size_t slot = r % cap;
    const std::size_t first = std::min(k, cap - slot);
    std::memcpy(out.data(), s_->storage.data() + slot, first * sizeof(float));
    std::memcpy(out.data() + first, s_->storage.data(), (k - first) * sizeof(float));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(k),
              out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    s_->read.store((r + k) % (2 * cap), std::memory_order_release);
    return k;
}

std::size_t SampleRing::Consumer::occupancy() const {
    const std::size_t cap = s_->capacity;
    const std::size_t w = s_->write.load(std::memory_order_acquire);
    const std::size_t r = s_->read.load(std::memory_order_relaxed);
    return (w + 2 * cap - r) % (2 * cap);
}

// ---- device period ----------------------------------------------------------

std::optional<std::uint32_t> choose_buffer_size(const std::optional<audio::BufferSizeRange>& range,
                                                std::uint32_t sample_rate) {
    // Frames in 20 ms: 48000 Hz gives 960 and 44100 Hz gives 882. The product is formed in 64 bits
    // because it would overflow 32 bits for very large rates.
    const std::uint64_t product = static_cast<std::uint64_t>(sample_rate) * 20;
    const std::uint32_t sat =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(product, 0xFFFFFFFFull));
    const std::uint32_t frames = sat / 1000;
    if (!range) return std::nullopt;
    // std::clamp is undefined when its lower bound exceeds the upper, so an empty range is treated
    // like an unknown one.
    if (range->min > range->max) {
        TAVRO_DEBUG("sylde::buffering", "device buffer range {}..{} is empty; using the default",
                    range->min, range->max);
        return std::nullopt;
    }
    return std::clamp(frames, range->min, range->max);
}

// ---- input callbacks --------------------------------------------------------

std::size_t push_input_frames(SampleRing::Producer& ring, std::span<const float> samples,
                              std::uint16_t channels) {
    if (channels <= 1) return ring.push(samples);
    const std::size_t frames = samples.size() / channels;
    std::size_t taken = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        const float mono = sum / static_cast<float>(channels);
        // Adds 0 when the ring is full and that frame is lost. The total counts accepted mono
        // samples, which is what InputState::took expects.
        taken += ring.push(std::span<const float>(&mono, 1));
    }
    return taken;
}

std::size_t on_input_f32(SampleRing::Producer& ring, std::uint16_t channels,
                         std::span<const float> data) {
    return push_input_frames(ring, data, channels);
}

// Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0, so no input leaves that
// range.
std::size_t on_input_i16(SampleRing::Producer& ring, std::uint16_t channels,
                         std::span<const std::int16_t> data) {
    std::vector<float> f(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) f[i] = static_cast<float>(data[i]) / 32768.0f;
    return push_input_frames(ring, f, channels);
}

std::size_t on_input_u16(SampleRing::Producer& ring, std::uint16_t channels,
                         std::span<const std::uint16_t> data) {
    std::vector<float> f(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        f[i] = (static_cast<float>(data[i]) - 32768.0f) / 32768.0f;
    return push_input_frames(ring, f, channels);
}

namespace {

// The producer half of an input callback with its wake.
struct InputState {
    SampleRing::Producer ring;
    RingWake wake;
    std::uint64_t pushed = 0;  // samples taken so far

    // Notifies when the running total passes a multiple of wake.samples. With 960 and a total of
    // 900, taking 480 makes 1380 and wakes the thread; 480 more make 1860 and do not. Passing
    // several multiples at once gives one notification, so the woken thread has to drain more than
    // one frame.
    void took(std::size_t n) {
        if (!wake.wake || wake.samples == 0 || n == 0) return;
        const std::uint64_t before = pushed / wake.samples;
        pushed += n;
        if (pushed / wake.samples != before) wake.wake->notify();
    }
};

}  // namespace

std::optional<audio::InputCallback> make_input_callback(audio::SampleFormat format,
                                                        SampleRing::Producer ring,
                                                        std::uint16_t channels, RingWake wake) {
    // A std::function can be copied, so the state sits behind a shared pointer: copies of the
    // callback then share one producer and one sample count.
    auto s = std::make_shared<InputState>(InputState{std::move(ring), std::move(wake)});
    switch (format) {
        case audio::SampleFormat::F32:
            return audio::InputCallback(std::function<void(std::span<const float>)>(
                [s, channels](std::span<const float> d) {
                    s->took(on_input_f32(s->ring, channels, d));
                }));
        case audio::SampleFormat::I16:
            return audio::InputCallback(std::function<void(std::span<const std::int16_t>)>(
                [s, channels](std::span<const std::int16_t> d) {
                    s->took(on_input_i16(s->ring, channels, d));
                }));
        case audio::SampleFormat::U16:
            return audio::InputCallback(std::function<void(std::span<const std::uint16_t>)>(
                [s, channels](std::span<const std::uint16_t> d) {
                    s->took(on_input_u16(s->ring, channels, d));
                }));
        default:
            return std::nullopt;
    }
}

// ---- output callbacks -------------------------------------------------------

namespace {

// Scales by 32767 and cuts fractions towards zero: 1.0 becomes 32767 and -1.0 becomes -32767.
// Louder input is held at the limits, so -1.5 becomes -32768.
std::int16_t to_device_i16(float v) {
    float x = v * 32767.0f;
    // True for NaN alone, which std::clamp would pass through and whose conversion to an integer
    // is undefined.
    if (!(x == x)) x = 0.0f;
    x = std::clamp(x, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(std::trunc(x));
}

// Pops interleaved left/right pairs: a single device channel gets their average, two get left and
// right, further ones get silence. The ring has to be filled in whole pairs, because nothing in it
// marks which side a sample belongs to.
template <typename T, typename Conv>
void fill_stereo(SampleRing::Consumer& ring, std::uint16_t channels, std::span<T> out,
                 std::vector<float>& scratch, Conv conv) {
    const std::size_t ch = std::max<std::uint16_t>(channels, 1);
    const std::size_t frames = out.size() / ch;
    // Without this, pop_into would cut the request to the scratch length and the loop would read
    // past the end. The buffer keeps its largest size, so later callbacks reuse it.
    if (scratch.size() < 2 * frames) scratch.resize(2 * frames);
    ring.pop_into(scratch, 2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const float l = scratch[2 * f];
        const float r = scratch[2 * f + 1];
        T* frame = out.data() + f * ch;
        if (ch == 1) {
            frame[0] = conv((l + r) * 0.5f);
        } else {
            frame[0] = conv(l);
            frame[1] = conv(r);
            for (std::size_t c = 2; c < ch; ++c) frame[c] = conv(0.0f);
        }
    }
}

template <typename T, typename Conv>
void fill_mono(SampleRing::Consumer& ring, std::uint16_t channels, std::span<T> out,
               std::vector<float>& scratch, Conv conv) {
    const std::size_t ch = std::max<std::uint16_t>(channels, 1);
    const std::size_t frames = out.size() / ch;
    if (scratch.size() < frames) scratch.resize(frames);
    ring.pop_into(scratch, frames);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < ch; ++c) out[f * ch + c] = conv(scratch[f]);
    }
}

}  // namespace

void fill_output_f32(SampleRing::Consumer& ring, std::uint16_t channels, std::span<float> out,
                     std::vector<float>& scratch) {
    fill_stereo(ring, channels, out, scratch, [](float v) { return v; });
}
void fill_output_i16(SampleRing::Consumer& ring, std::uint16_t channels,
                     std::span<std::int16_t> out, std::vector<float>& scratch) {
    fill_stereo(ring, channels, out, scratch, to_device_i16);
}
void fill_note_output_f32(SampleRing::Consumer& ring, std::uint16_t channels, std::span<float> out,
                          std::vector<float>& scratch) {
    fill_mono(ring, channels, out, scratch, [](float v) { return v; });
}
void fill_note_output_i16(SampleRing::Consumer& ring, std::uint16_t channels,
                          std::span<std::int16_t> out, std::vector<float>& scratch) {
    fill_mono(ring, channels, out, scratch, to_device_i16);
}

namespace {

using FillF32 = void (*)(SampleRing::Consumer&, std::uint16_t, std::span<float>,
                         std::vector<float>&);
using FillI16 = void (*)(SampleRing::Consumer&, std::uint16_t, std::span<std::int16_t>,
                         std::vector<float>&);

std::optional<audio::OutputCallback> output_callback(audio::SampleFormat format,
                                                     SampleRing::Consumer ring,
                                                     std::uint16_t channels, FillF32 f32,
                                                     FillI16 i16, RingWake wake) {
    struct State {
        SampleRing::Consumer ring;
        std::vector<float> scratch;
        RingWake wake;

        // Looks at the fill after the pop and notifies on each callback while it is below
        // wake.samples. A feeder that is still behind is therefore woken again, unlike the input
        // side, which notifies as a multiple is passed.
        void popped() {
            if (wake.wake && ring.occupancy() < wake.samples) wake.wake->notify();
        }
    };
    auto s =
        std::make_shared<State>(State{std::move(ring), std::vector<float>(4096), std::move(wake)});
    switch (format) {
        case audio::SampleFormat::F32:
            return audio::OutputCallback(
                std::function<void(std::span<float>)>([s, channels, f32](std::span<float> out) {
                    f32(s->ring, channels, out, s->scratch);
                    s->popped();
                }));
        case audio::SampleFormat::I16:
            return audio::OutputCallback(std::function<void(std::span<std::int16_t>)>(
                [s, channels, i16](std::span<std::int16_t> out) {
                    i16(s->ring, channels, out, s->scratch);
                    s->popped();
                }));
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<audio::OutputCallback> make_output_callback(audio::SampleFormat format,
                                                          SampleRing::Consumer ring,
                                                          std::uint16_t channels, RingWake wake) {
    return output_callback(format, std::move(ring), channels, fill_output_f32, fill_output_i16,
                           std::move(wake));
}

std::optional<audio::OutputCallback> make_note_output_callback(audio::SampleFormat format,
                                                               SampleRing::Consumer ring,
                                                               std::uint16_t channels) {
    return output_callback(format, std::move(ring), channels, fill_note_output_f32,
                           fill_note_output_i16, {});
}

// ---- error callbacks --------------------------------------------------------

bool is_benign(audio::ErrorKind kind) {
    // For these kinds the four handlers below log at info level and return; other kinds are logged
    // as errors and reported.
    return kind == audio::ErrorKind::DeviceBusy || kind == audio::ErrorKind::RouteChanged ||
           kind == audio::ErrorKind::Xrun;
}

// Reports the failure but neither stops the stream nor ends the loop in run_capture, so ending or
// replacing the capture is up to the receiver of the report.
void on_input_stream_error(const std::shared_ptr<CaptureSink>& sink,
                           const audio::AudioError& error) {
    const std::string text = error.text();
    if (is_benign(error.kind)) {
        TAVRO_INFO("sylde::capture", "voice capture: {}", text);
        return;
    }
    TAVRO_ERROR("sylde::capture", "voice capture stream error: {}", text);
    if (sink) (*sink)(CaptureReport{CaptureReport::Failed{text}});
}

void on_output_stream_error(const std::shared_ptr<PlaybackFailureSink>& sink,
                            const audio::AudioError& error) {
    const std::string text = error.text();
    if (is_benign(error.kind)) {
        TAVRO_INFO("sylde::playback", "voice playback: {}", text);
        return;
    }
    TAVRO_ERROR("sylde::playback", "voice playback stream error: {}", text);
    if (sink) (*sink)(text);
}

void on_note_input_stream_error(std::atomic<bool>& stream_failed,
                                const std::function<void(std::string)>& failure,
                                const audio::AudioError& error) {
    const std::string text = error.text();
    if (is_benign(error.kind)) {
        TAVRO_INFO("sylde::notes::recorder", "voice note capture: {}", text);
        return;
    }
    TAVRO_ERROR("sylde::notes::recorder", "voice note capture stream error: {}", text);
    // Set before failure is called, so code reacting to the callback already finds the flag
    // raised.
    stream_failed.store(true);
    if (failure) failure(text);
}

void on_note_output_stream_error(const std::function<void(std::string)>& failure,
                                 const audio::AudioError& error) {
    const std::string text = error.text();
    if (is_benign(error.kind)) {
        TAVRO_INFO("sylde::notes::player", "voice note playback: {}", text);
        return;
    }
    TAVRO_ERROR("sylde::notes::player", "voice note playback stream error: {}", text);
    if (failure) failure(text);
}

// ---- drain_samples ----------------------------------------------------------

std::vector<float> drain_samples(std::vector<float>& buffer, std::size_t n) {
    // Removes and returns the first n samples and moves the remainder to the front: 1000 samples
    // with n 882 leave 118. A larger n takes the whole buffer.
    n = std::min(n, buffer.size());
    std::vector<float> head(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return head;
}

// ---- far-end reference ------------------------------------------------------

void RenderReferenceQueue::publish(std::span<const float> block) {
    // One publisher at a time: the count is read here and stored as n + 1 at the end, so two would
    // write the same slot.
    const std::uint64_t n = written_.load(std::memory_order_relaxed);
    Slot& slot = slots_[n % kSlots];
    // An odd number marks the slot as being written and 2 * n + 2 marks block n as complete: block
    // 3 stores 7, then 8. The number also names the block, so a reader can tell it from a later
    // one in the same slot.
    slot.seq.store(2 * n + 1, std::memory_order_relaxed);
    // Orders the odd mark before the samples, so a reader that picks up a new sample also sees the
    // changed mark in its second check.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kBlock; ++i)
        slot.samples[i].store(i < block.size() ? block[i] : 0.0f, std::memory_order_relaxed);
    slot.seq.store(2 * n + 2, std::memory_order_release);
    written_.store(n + 1, std::memory_order_release);
}

// Copies block n without holding up the publisher. False means the slot holds another block, is
// being written or changed during the copy; out may then contain mixed samples and must not be
// used.
bool RenderReferenceQueue::read(std::uint64_t n, std::span<float> out) const {
    const Slot& slot = slots_[n % kSlots];
    const std::uint64_t before = slot.seq.load(std::memory_order_acquire);
    if (before != 2 * n + 2) return false;
    const std::size_t count = std::min(out.size(), kBlock);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = slot.samples[i].load(std::memory_order_relaxed);
    // Keeps the sample loads ahead of the second look at seq; otherwise a block overwritten during
    // the copy could pass as intact.
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.seq.load(std::memory_order_relaxed) == before;
}

// Keeps no position, so two calls between publications return the same block. A failed read means
// the slot was overwritten, hence the newest number is fetched again.
std::optional<std::vector<float>> RenderReferenceQueue::latest() const {
    std::vector<float> out(kBlock);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint64_t written = published();
        if (written == 0) return std::nullopt;
        if (read(written - 1, out)) return out;
    }
    return std::nullopt;
}

// Starts at the newest block already published: with 10 published, the first take asks for block 9
// and older audio is skipped.
RenderReferenceReader::RenderReferenceReader(RenderReference queue) : queue_(std::move(queue)) {
    const std::uint64_t written = queue_ ? queue_->published() : 0;
    next_ = written > 0 ? written - 1 : 0;
}

// Delivers blocks in order, one per call. None means there is no queue or nothing has arrived for
// this reader yet; Silence means no block could be delivered and out was zeroed. A late block
// leaves next_ in place and comes out on a later call.
RenderReferenceReader::Take RenderReferenceReader::take(std::span<float> out) {
    if (!queue_) return Take::None;
    // Each retry follows a lap of the publisher, which moves the position to the newest
    // kCapacity blocks; two laps within one copy of 960 samples do not happen in practice.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t written = queue_->published();
        if (written == next_) break;
        // Too far behind, the reader gives up the oldest blocks and counts them. Were the capacity
        // 4, position 10 with 15 published would drop block 10 and resume at 11.
        if (written - next_ > RenderReferenceQueue::kCapacity) {
            const std::uint64_t oldest = written - RenderReferenceQueue::kCapacity;
            queue_->dropped_.fetch_add(oldest - next_, std::memory_order_relaxed);
            next_ = oldest;
        }
        if (queue_->read(next_, out)) {
            ++next_;
            started_ = true;
            return Take::Block;
        }
    }
    // A late block is still used by the next frame: the far-end stream shifts by one block
    // (the canceller follows), which leaves room for the same lateness from then on.
    if (!started_ && queue_->published() == next_) return Take::None;
    started_ = true;
    queue_->missing_.fetch_add(1, std::memory_order_relaxed);
    std::fill(out.begin(), out.end(), 0.0f);
    return Take::Silence;
}

RenderReference make_render_reference() {
    return std::make_shared<RenderReferenceQueue>();
}

std::optional<std::vector<float>> take_render_reference(const RenderReference& slot) {
    if (!slot) return std::nullopt;
    return slot->latest();
}

void publish_render_reference(const RenderReference& slot, std::span<const float> block) {
    if (slot) slot->publish(block);
}

}  // namespace sylde
