// Cost of the signal pieces of a call, per unit of work: voice processing per 10 ms, Opus
// encode and decode per 20 ms, levelling + mixing + limiting of 8 voices per 20 ms.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/resampler.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/audio/jitter.hpp"
#include "sylde/audio/leveling.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/audio/processing.hpp"
#include "sylde/audio/spatial.hpp"
#include "vanto/decoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A voiced, syllable-rate modulated signal with breath noise: speech-like for the codec and
// the canceller.
std::vector<float> voice_like(std::size_t n, double pitch, unsigned seed) {
    // A fixed seed gives the same samples on every run, so results can be compared between runs.
    std::mt19937 rng(seed);
    std::normal_distribution<float> breath(0.0f, 0.01f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // Swings between 0 and 1 four times a second, so the signal has both loud and nearly
        // silent stretches.
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
        double s = 0.0;
        for (int h = 1; h <= 8; ++h) s += std::sin(2.0 * std::numbers::pi * pitch * h * t) / h;
        // The harmonics add up to at most 1 + 1/2 + ... + 1/8, about 2.72, so the voiced part
        // stays within 0.15 x 2.72 = 0.41 and leaves headroom below full scale for the noise.
        v[i] = static_cast<float>(0.15 * envelope * s) + breath(rng);
    }
    return v;
}

// Averages over all calls, with only two clock readings. The body gets the call's index to choose
// its input; whatever it does besides the work of interest, such as copying, is part of the
// result.
template <typename F>
double micros_per_call(std::size_t calls, F&& body) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) body(i);
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return elapsed / static_cast<double>(calls);
}

// A stand-in binaural renderer with the cost shape of a short FIR per ear.
class FirRenderer final : public sylde::SeatRenderer {
  public:
    // Decaying taps whose sign depends on the seat, so that seats sound different at equal cost:
    // for seat 1, taps 2, 5, 8 and so on are negative. The history has room for one tap length of
    // old samples followed by one mix block.
    explicit FirRenderer(std::uint64_t seat) : taps_(128) {
        for (std::size_t k = 0; k < taps_.size(); ++k)
            taps_[k] = std::exp(-0.05f * static_cast<float>(k)) * (((k + seat) % 3) ? 0.1f : -0.1f);
        history_.assign(taps_.size() + sylde::kMixBlock, 0.0f);
    }
    std::expected<void, std::string> render(std::span<const float> in, std::span<float> left,
                                            std::span<float> right) override {
        // Moves the newest samples to the front before the new block overwrites them; in the other
        // order the filter would lose its past at every block border. This relies on each input
        // being exactly kMixBlock long: a longer one would not fit, and after a shorter one the
        // tail would not be the latest samples.
        const std::size_t h = taps_.size();
        std::copy(history_.end() - static_cast<std::ptrdiff_t>(h), history_.end(),
                  history_.begin());
        std::copy(in.begin(), in.end(), history_.begin() + static_cast<std::ptrdiff_t>(h));
        for (std::size_t i = 0; i < in.size(); ++i) {
            float l = 0.0f, r = 0.0f;
            for (std::size_t k = 0; k < h; ++k) {
                // Index h is the first new sample. For i = 0, tap 0 reads that sample and tap 127
                // reads history_[1], which is 127 samples earlier and belongs to the previous
                // block.
                const float x = history_[h + i - k];
                l += taps_[k] * x;
                // The right ear runs the same taps in reverse, which gives it a different signal
                // for the same number of multiplications.
                r += taps_[h - 1 - k] * x;
            }
            left[i] = l;
            right[i] = r;
        }
        return {};
    }

  private:
    std::vector<float> taps_;
    std::vector<float> history_;
};

class FirHrtf final : public sylde::HrtfRenderers {
  public:
    std::expected<std::unique_ptr<sylde::SeatRenderer>, std::string> build_voice_renderer(
        std::uint64_t seat) override {
        return std::make_unique<FirRenderer>(seat);
    }
};

}  // namespace

int main() {
    const std::size_t seconds = 10;
    // Different pitches and seeds keep the far end and the microphone signal unrelated.
    const auto far = voice_like(48000 * seconds, 120.0, 1);
    const auto near = voice_like(48000 * seconds, 210.0, 2);

    // Voice processing: one 10 ms block with its reference block.
    {
        auto processor = sylde::VoiceProcessor::new_();
        // A copy, because the processor gets a writable span and the untouched signal is still
        // needed as input for the Opus encoder.
        std::vector<float> capture(near);
        // 480 samples are 10 ms at 48 kHz, so 10 s make 1000 blocks.
        const std::size_t blocks = capture.size() / 480;
        const double us = micros_per_call(blocks, [&](std::size_t b) {
            processor->process(std::span(capture).subspan(b * 480, 480),
                               std::span<const float>(far).subspan(b * 480, 480));
        });
        std::printf("voice processing per 10 ms: %.1f us\n", us);
    }

    // Opus encode and decode of 20 ms at the call settings.
    std::vector<std::vector<std::uint8_t>> packets;
    {
        auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
        if (!encoder) return 1;
        (void)encoder->set(vanto::kSetBitrateRequest, 64000);
        (void)encoder->set(vanto::kSetInbandFecRequest, 1);
        (void)encoder->set(vanto::kSetPacketLossPercRequest, 10);
        (void)encoder->set(vanto::kSetComplexityRequest, 10);
        std::vector<std::uint8_t> out(vanto::kMaxPacketBytes);
        const std::size_t frames = near.size() / 960;
        const double us = micros_per_call(frames, [&](std::size_t f) {
            auto n =
                encoder->encode_float(1, std::span<const float>(near).subspan(f * 960, 960), out);
            // The packets are kept as input for the decoder and jitter buffer measurements. A
            // failed encode is stored as an empty packet, so there is still one entry per frame.
            packets.emplace_back(out.begin(),
                                 out.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
        });
        std::printf("opus encode per 20 ms: %.1f us\n", us);
    }
    {
        auto decoder = vanto::OpusDecoder::new_();
        if (!decoder) return 1;
        std::vector<float> pcm(960);
        const double us = micros_per_call(packets.size(), [&](std::size_t p) {
            (void)decoder->decode_float(packets[p], pcm, 960, false);
        });
        std::printf("opus decode per 20 ms: %.1f us\n", us);
        // An empty packet tells an Opus decoder that the frame was lost. The same decoder goes on
        // from the real packets above, so it has decoded speech to extrapolate from.
        const double conceal = micros_per_call(
            packets.size(), [&](std::size_t) { (void)decoder->decode_float({}, pcm, 960, false); });
        std::printf("opus concealment per 20 ms: %.1f us\n", conceal);
    }

    // Jitter buffer: insert + pull of one packet.
    {
        sylde::JitterBuffer jitter(2, 10);
        auto now = Clock::now();
        // The sequence number keeps rising while the packets repeat: 500 packets make 2000
        // inserts. Time moves on by 20 ms per step, so to the buffer this is a steady stream with
        // no loss or jitter.
        const double us = micros_per_call(packets.size() * 4, [&](std::size_t i) {
            now += std::chrono::milliseconds(20);
            jitter.insert(i, packets[i % packets.size()], now);
            (void)jitter.pop(now);
        });
        std::printf("jitter insert and pull per 20 ms: %.2f us\n", us);
    }

    // The polynomial resampler per 20 ms of input; lowering the rate adds the low-pass.
    {
        struct Case {
            const char* name;
            double in_rate, out_rate;
            std::size_t channels;
        } cases[] = {{"44.1 to 48 kHz mono", 44100, 48000, 1},
                     {"48 to 44.1 kHz stereo", 48000, 44100, 2},
                     {"48 to 16 kHz mono", 48000, 16000, 1}};
        for (const auto& c : cases) {
            // 20 ms of input: 882 samples at 44.1 kHz and 960 at 48 kHz.
            const auto chunk = static_cast<std::size_t>(c.in_rate / 50);
            // The last argument is output rate over input rate, about 1.088 for 44.1 to 48 kHz and
            // 0.333 for 48 to 16 kHz. A case whose resampler cannot be set up prints no line.
            auto r = dsp::Resampler::new_(chunk, c.channels, c.out_rate / c.in_rate);
            if (!r) continue;
            const auto voice = voice_like(chunk * 50, 140.0, 3);
            std::vector<std::span<const float>> planes(c.channels);
            float sink = 0.0f;
            const double us = micros_per_call(500, [&](std::size_t i) {
                // Goes round the 50 prepared chunks, ten times in 500 calls. Every channel reads
                // the same samples, so stereo needs no second signal.
                const std::size_t at = (i % 50) * chunk;
                for (auto& p : planes) p = std::span<const float>(voice).subspan(at, chunk);
                auto out = r->process(planes);
                if (out && !(*out)[0].empty()) sink += (*out)[0][0];
            });
            // Checking the sum gives the output a use and reports a result that went to infinity
            // or NaN.
            if (!std::isfinite(sink)) std::fprintf(stderr, "bad resampler output\n");
            std::printf("resample %s per 20 ms: %.1f us\n", c.name, us);
        }
    }

    // Mixing 8 voices: leveller per voice, mix, limiter.
    std::vector<std::vector<float>> voices;
    // Eight voices of 2 s each with pitches from 100 to 275 Hz, each with its own noise.
    for (unsigned v = 0; v < 8; ++v)
        voices.push_back(voice_like(48000 * 2, 100.0 + 25.0 * v, 10 + v));
    // Every call makes its own limiter and gains, so no mixer is measured with levels left over
    // from the one before.
    auto mix_bench = [&](sylde::PlaybackMixer& mixer) {
        sylde::OutputLimiter limiter;
        std::vector<sylde::VoiceLevel> gains(8);
        std::vector<std::vector<float>> blocks(8, std::vector<float>(960));
        std::vector<float> left(960), right(960);
        // 100 blocks per voice; the 500 calls below go through them five times.
        const std::size_t per_voice = voices[0].size() / 960;
        return micros_per_call(per_voice * 5, [&](std::size_t b) {
            const std::size_t at = (b % per_voice) * 960;
            sylde::VoiceBlock list[8];
            for (std::uint32_t v = 0; v < 8; ++v) {
                // Levelling works on a copy, so the recording stays as it was and each pass starts
                // from the same samples. The gains are not reset, since each voice's level carries
                // over from block to block.
                std::copy_n(voices[v].begin() + static_cast<std::ptrdiff_t>(at), 960,
                            blocks[v].begin());
                sylde::level_voice(blocks[v], gains[v]);
                list[v] = {v + 1, blocks[v]};
            }
            // The limiter has to come after the mix, because it is the sum of eight voices that
            // can exceed full scale.
            mixer.mix(list, left, right);
            limiter.process(left, right);
        });
    };
    {
        sylde::FlatMixer flat;
        std::printf("flat mix of 8 voices per 20 ms: %.1f us\n", mix_bench(flat));
        sylde::SpatialMixer spatial(std::make_unique<FirHrtf>());
        std::printf("spatial mix of 8 voices (128-tap stand-in renderer) per 20 ms: %.1f us\n",
                    mix_bench(spatial));
        auto builtin = sylde::build_mixer(true);
        // build_mixer returns the general mixer type, so the cast tells whether a spatial mixer
        // really came back. Without this check, the cost of some other mixer could be printed as
        // that of the HRTF set; a failure is only reported and does not change the exit code.
        if (dynamic_cast<sylde::SpatialMixer*>(builtin.get()) != nullptr) {
            std::printf("spatial mix of 8 voices (built-in HRTF set) per 20 ms: %.1f us\n",
                        mix_bench(*builtin));
        } else {
            std::fprintf(stderr, "built-in HRTF set did not load\n");
        }
    }
    return 0;
}
