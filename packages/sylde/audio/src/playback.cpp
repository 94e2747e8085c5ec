// g++ 12 reports moves of std::optional<std::variant<...>> out of the queue as
// maybe-uninitialized (a known false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "sylde/audio/playback.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/thread.hpp"
#include "base/try.hpp"
#include "dsp/resampler.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/audio/hrtf.hpp"
#include "sylde/audio/ring_stream.hpp"

namespace sylde {
namespace {

constexpr std::string_view kPlaybackLog = "sylde::playback";
// The longest sleep while the ring is above its low-water mark and no message comes (a
// device that stopped reading).
constexpr std::chrono::milliseconds kPlaybackWakeTimeout{100};

}  // namespace

PlaybackNotices playback_notices;
// When a loader is set here, build_mixer calls it in place of load_builtin_hrtf.
tavro::Seam<HrtfLoader, PlaybackTestAccess> hrtf_loader_override;

// ---- handle -----------------------------------------------------------------

PlaybackHandle::PlaybackHandle(PlaybackHandle&& other) noexcept
    : tx_(std::move(other.tx_)),
      reference_(std::move(other.reference_)),
      stats_(std::move(other.stats_)) {
    // Leaves the source without a sender, so its destructor does not send Stop to the thread that
    // now belongs to this handle.
    other.tx_.reset();
}

PlaybackHandle& PlaybackHandle::operator=(PlaybackHandle&& other) noexcept {
    if (this != &other) {
        // The thread this handle controlled so far is told to stop before its sender is replaced.
        stop();
        tx_ = std::move(other.tx_);
        other.tx_.reset();
        reference_ = std::move(other.reference_);
        stats_ = std::move(other.stats_);
    }
    return *this;
}

PlaybackHandle::~PlaybackHandle() {
    stop();
}

// Asks the playback thread to end but does not wait for it. Dropping the sender makes a second
// call do nothing and later send() calls return false.
void PlaybackHandle::stop() {
    if (tx_) (void)tx_->send(PlaybackInput{PlaybackInput::Stop{}});
    tx_.reset();
}

bool PlaybackHandle::send(PlaybackInput input) const {
    if (!tx_) return false;
    return tx_->send(std::move(input)).has_value();
}

// ---- mixer choice -----------------------------------------------------------

std::unique_ptr<PlaybackMixer> build_mixer(bool spatial) {
    if (spatial) {
        HrtfLoader loader = hrtf_loader_override.get();
        auto hrtf = loader ? loader() : load_builtin_hrtf();
        // Two cases fall through to the flat mixer: the loader reported an error, or it succeeded
        // with a null pointer. The warning below tells them apart.
        if (hrtf && *hrtf) return std::make_unique<SpatialMixer>(std::move(*hrtf));
        TAVRO_WARN("sylde::call", "voice: spatial audio unavailable, falling back to flat mix: {}",
                   hrtf ? std::string("no HRTF data set") : hrtf.error());
    }
    return std::make_unique<FlatMixer>();
}

// ---- engine -----------------------------------------------------------------

struct PlaybackEngine::Voice {
    Voice(JitterBuffer j, vanto::OpusDecoder d) : jitter(std::move(j)), decoder(std::move(d)) {}
    JitterBuffer jitter;
    vanto::OpusDecoder decoder;
    // Set together with dred in add_voice, or both left empty when either could not be created.
    std::optional<vanto::OpusDredDecoder> dred_decoder;
    std::optional<vanto::OpusDred> dred;
    std::vector<float> block = std::vector<float>(kBlock, 0.0f);
    // Passed to the jitter buffer's next pop(), which may hold a packet back to refill its store
    // while the voice is quiet.
    bool quiet = true;  // the last block, as decoded
    // Positions played without their own packet, and why those not rebuilt were not.
    struct Losses {
        std::uint64_t missing = 0;
        std::uint64_t rebuilt = 0;
        std::uint64_t without_fec = 0;   // the next packet was at hand but carried no FEC
        std::uint64_t next_missing = 0;  // the next packet was missing too
    } losses;
};

namespace {

// Once per voice, when it goes: what its missing packets became.
void log_losses(std::uint32_t ssrc, const PlaybackEngine::Voice& v) {
    const auto& l = v.losses;
    // A voice that lost nothing leaves no line in the log.
    if (l.missing == 0) return;
    TAVRO_WARN(kPlaybackLog,
               "voice playback: voice {}: {} frames missing: {} rebuilt, {} whose next packet "
               "carried no FEC, {} whose next packet was missing too",
               ssrc, l.missing, l.rebuilt, l.without_fec, l.next_missing);
}

}  // namespace

PlaybackEngine::PlaybackEngine(std::unique_ptr<PlaybackMixer> mixer, std::uint64_t jitter_min,
                               std::uint64_t jitter_max, RenderReference reference,
                               std::shared_ptr<PlaybackStats> stats)
    : mixer_(std::move(mixer)),
      jitter_min_(jitter_min),
      jitter_max_(jitter_max),
      reference_(std::move(reference)),
      stats_(std::move(stats)),
      mono_(kBlock, 0.0f) {
    // Replacing null arguments here lets the render path use mixer_ and stats_ without checking
    // them.
    if (!mixer_) mixer_ = std::make_unique<FlatMixer>();
    if (!stats_) stats_ = std::make_shared<PlaybackStats>();
    // add_voice caps the voices at kMaxVoices, so filling blocks_ during a render does not need to
    // allocate.
    blocks_.reserve(kMaxVoices);
}

// Voices removed earlier were logged by handle(); this covers those still present when playback
// ends.
PlaybackEngine::~PlaybackEngine() {
    for (const auto& [ssrc, voice] : voices_) log_losses(ssrc, *voice);
}

std::size_t PlaybackEngine::voice_count() const {
    return voices_.size();
}

bool PlaybackEngine::has_deep_redundancy(std::uint32_t ssrc) const {
    auto it = voices_.find(ssrc);
    return it != voices_.end() && it->second->dred.has_value();
}

void PlaybackEngine::add_voice(std::uint32_t ssrc) {
    // The cap applies to new voices. Adding a known ssrc passes it and, at the end, replaces that
    // voice with a fresh jitter buffer and decoder, while its volume and leveller entries stay.
    if (!voices_.contains(ssrc) && voices_.size() >= kMaxVoices) {
        TAVRO_WARN(kPlaybackLog, "voice playback: {} voices already; voice {} not added",
                   kMaxVoices, ssrc);
        return;
    }
    auto decoder = vanto::OpusDecoder::new_();
    // On failure the function returns before voices_ is touched, so an existing voice under this
    // ssrc plays on.
    if (!decoder) {
        TAVRO_WARN(kPlaybackLog, "voice playback: opus decoder failed: {}", decoder.error().text());
        return;
    }
    // Optional: a decoder that refuses the request is used anyway. The notice is taken only after
    // a failure, because && tests that first.
    if (auto bwe = decoder->set(vanto::kSetBandwidthExtensionRequest, 1);
        !bwe && playback_notices.no_bandwidth_extension.take()) {
        TAVRO_WARN(kPlaybackLog,
                   "voice playback: no bandwidth extension ({}); speech from senders on a "
                   "poor link stays dull",
                   bwe.error().text());
    }
    auto voice =
        std::make_unique<Voice>(JitterBuffer(jitter_min_, jitter_max_), std::move(*decoder));
    auto dred_decoder = vanto::OpusDredDecoder::new_();
    // Tried only if the first creation worked; otherwise the first error is carried over, so
    // dred.error() below is valid whichever of the two failed.
    auto dred = dred_decoder ? vanto::OpusDred::new_()
                             : std::expected<vanto::OpusDred, vanto::OpusError>(
                                   std::unexpected(dred_decoder.error()));
    if (dred_decoder && dred) {
        voice->dred_decoder = std::move(*dred_decoder);
        voice->dred = std::move(*dred);
    } else if (playback_notices.no_deep_redundancy.take()) {
        TAVRO_WARN(kPlaybackLog,
                   "voice playback: no deep redundancy ({}); losses will be concealed rather "
                   "than reconstructed, and the 80 ms playout ceiling assumes otherwise",
                   dred.error().text());
    }
    voices_[ssrc] = std::move(voice);
}

// Applies one message on the playback thread. False means Stop and ends run_playback's loop;
// messages that are ignored or refused still return true.
bool PlaybackEngine::handle(PlaybackInput input, Clock::time_point now) {
    const auto handlers = tavro::Overloaded{
        [&](PlaybackInput::AddVoice& m) {
            add_voice(m.ssrc);
            return true;
        },
        [&](PlaybackInput::RemoveVoice& m) {
            if (auto it = voices_.find(m.ssrc); it != voices_.end()) {
                log_losses(m.ssrc, *it->second);
                voices_.erase(it);
            }
            // Volume and levelling are forgotten with the voice, so the same ssrc added later
            // starts from defaults.
            volumes_.erase(m.ssrc);
            leveller_.erase(m.ssrc);
            return true;
        },
        [&](PlaybackInput::PlaceVoice& m) {
            mixer_->place_voice(m.ssrc, m.seat);
            return true;
        },
        [&](PlaybackInput::SetVolume& m) {
            // A full table still accepts a new gain for an ssrc it knows. The voice need not exist
            // yet: a volume set before AddVoice is kept and applied once it plays.
            if (volumes_.contains(m.ssrc) || volumes_.size() < kMaxVolumes)
                volumes_[m.ssrc] = m.gain;
            return true;
        },
        [&](PlaybackInput::ResetVoice& m) {
            // Clears the decoder's history and the learned gain. Packets waiting in the jitter
            // buffer and the chosen volume are kept.
            if (auto it = voices_.find(m.ssrc); it != voices_.end()) {
                if (auto r = it->second->decoder.reset(); !r)
                    TAVRO_WARN(kPlaybackLog, "voice playback: decoder reset failed: {}",
                               r.error().text());
            }
            leveller_.erase(m.ssrc);
            return true;
        },
        [&](PlaybackInput::VoicePacket& m) {
            auto it = voices_.find(m.ssrc);
            // Packets for an unknown voice and oversized payloads are dropped without ending
            // playback.
            if (it == voices_.end() || m.payload.size() > kMaxPayload) return true;
            // The arrival time is when this thread took the message from the queue, so time spent
            // in the queue counts as lateness.
            it->second->jitter.insert(m.seq, std::move(m.payload), now);
            return true;
        },
        [](PlaybackInput::Stop&) { return false; },
    };
    return std::visit(handlers, input.input);
}

void PlaybackEngine::render_voice(std::uint32_t ssrc, Voice& v, bool& contributes,
                                  Clock::time_point now) {
    // An Idle pull writes nothing, and the voice then goes to the mixer as silence.
    std::fill(v.block.begin(), v.block.end(), 0.0f);
    contributes = true;
    // Called once per rendered block: pop() moves the playout position and records the delay, so
    // an extra call would skew both.
    JitterPull pull = v.jitter.pop(now, v.quiet);
    // Starts as a success with zero samples, so an Idle pull is not taken for a decode failure
    // below.
    std::expected<std::size_t, vanto::OpusError> decoded = std::size_t{0};
    auto conceal = [&] {
        stats_->concealed.fetch_add(1, std::memory_order_relaxed);
        // An empty payload makes the Opus decoder extrapolate from its own history to fill the
        // gap.
        decoded = v.decoder.decode_float({}, v.block, static_cast<std::int32_t>(kBlock), false);
    };
    auto play = [&](JitterPull p) {
        stats_->frames.fetch_add(1, std::memory_order_relaxed);
        decoded =
            v.decoder.decode_float(p.payload, v.block, static_cast<std::int32_t>(kBlock), false);
        // More audio held than the target: a quiet block is dropped and the next packet
        // plays in its place (decoded all the same, so the decoder stays in step).
        for (int shed = 0;
             decoded && p.excess && shed < kMaxShedPerTick && block_rms(v.block) <= kQuietRms;
             ++shed) {
            p = v.jitter.shed();
            // With nothing left to shed, the quiet block decoded before stays in v.block and is
            // played.
            if (p.kind != JitterPull::Kind::Packet) break;
            stats_->frames.fetch_add(1, std::memory_order_relaxed);
            decoded = v.decoder.decode_float(p.payload, v.block, static_cast<std::int32_t>(kBlock),
                                             false);
        }
    };
    switch (pull.kind) {
        case JitterPull::Kind::Packet:
            play(std::move(pull));
            break;
        case JitterPull::Kind::Recover: {
            bool rebuilt = false;
            // In-band FEC describes only the frame directly before its packet, so it is of no use
            // at a greater distance.
            const bool fec = pull.distance == 1 && vanto::packet_has_fec_frame(pull.payload);
            // Passed positions were concealed by earlier Lost pulls and are counted only now. With
            // 100 expected, two Lost pulls and then packet 104, passed is 2 and distance 2: three
            // more are missing, and all three had a missing successor.
            v.losses.missing += pull.passed + 1;
            v.losses.next_missing += pull.passed + (pull.distance > 1 ? 1 : 0);
            if (pull.distance == 1 && !v.dred && !fec) ++v.losses.without_fec;
            if (fec && !v.dred) {
                // No deep redundancy: the next packet's in-band FEC rebuilds the frame. That
                // packet is decoded again, normally, when it is due.
                auto r = v.decoder.decode_float(pull.payload, v.block,
                                                static_cast<std::int32_t>(kBlock), true);
                if (r) {
                    stats_->reconstructed.fetch_add(1, std::memory_order_relaxed);
                    rebuilt = true;
                }
            } else if (pull.distance <= 20 && v.dred && v.dred_decoder) {
                // 19200 samples at 48000 Hz are 400 ms, or twenty 20 ms packets, which matches the
                // distance limit above.
                auto avail = v.dred_decoder->parse(*v.dred, pull.payload, 19200, 48000, false);
                const auto offset = static_cast<std::int32_t>(pull.distance * kBlock);
                // The offset counts back from the start of the later packet, so the redundancy
                // must reach at least that far: a frame three positions earlier needs three blocks
                // of it.
                if (avail && *avail >= offset) {
                    auto r = v.decoder.dred_decode_float(*v.dred, offset, v.block,
                                                         static_cast<std::int32_t>(kBlock));
                    if (r) {
                        stats_->reconstructed.fetch_add(1, std::memory_order_relaxed);
                        rebuilt = true;
                    }
                }
            }
            if (rebuilt) {
                // The packet used for rebuilding stays in the jitter buffer and is played in its
                // own turn.
                ++v.losses.rebuilt;
                break;
            }
            // Example: 100 is expected, three Lost pulls pass, then 102 arrives. pop() has passed
            // over 100 and set the position to 102, so shed() finds that packet. Concealing once
            // more would only lengthen the delay.
            if (pull.concealed_before) {
                // Concealed already while playout waited for it: the later packet plays now.
                if (JitterPull next = v.jitter.shed(); next.kind == JitterPull::Kind::Packet) {
                    play(std::move(next));
                    break;
                }
            }
            conceal();
            break;
        }
        case JitterPull::Kind::Lost:
            conceal();
            break;
        case JitterPull::Kind::Idle:
            break;
    }
    // Measured before levelling and volume, so a listener's gain cannot make a voice count as
    // quiet.
    v.quiet = block_rms(v.block) <= kQuietRms;
    if (!decoded) {
        TAVRO_WARN(kPlaybackLog, "voice playback decode failed: {}", decoded.error().text());
        // A failed voice is left out of this mix and its gain is not updated, but it stays in
        // voices_ and is tried again at the next block.
        contributes = false;
        return;
    }
    // Finds the gain carried over from the last block, or starts a default one for a new or reset
    // voice.
    auto [g, inserted] = leveller_.try_emplace(ssrc);
    level_voice(v.block, g->second);
    // Applied after levelling; earlier, the leveller would work against the listener's choice.
    if (auto vol = volumes_.find(ssrc); vol != volumes_.end()) {
        for (float& s : v.block) s *= vol->second;
    }
}

void PlaybackEngine::render(std::span<float> left, std::span<float> right, Clock::time_point now) {
    blocks_.clear();
    for (auto& [ssrc, voice] : voices_) {
        bool contributes = false;
        render_voice(ssrc, *voice, contributes, now);
        if (contributes) blocks_.push_back(VoiceBlock{ssrc, voice->block});
    }
    mixer_->mix(blocks_, left, right);
    // Runs on the finished mix, because several voices within range can add up to more than full
    // scale.
    limiter_.process(left, right);
    // Taken after the limiter, so the reference follows what is sent to the output. Averaging
    // keeps it in range: 0.8 and 0.4 give 0.6.
    for (std::size_t i = 0; i < kBlock && i < left.size(); ++i)
        mono_[i] = (left[i] + right[i]) * 0.5f;
    publish_render_reference(reference_, mono_);
}

// ---- thread -----------------------------------------------------------------

namespace {

// Samples the ring does not take are dropped, not retried, so a full ring costs audio but does not
// block the thread.
void push_output(SampleRing::Producer& ring, std::span<const float> samples) {
    const std::size_t taken = ring.push(samples);
    if (taken < samples.size()) {
        TAVRO_WARN(kPlaybackLog, "voice playback: ring took {} of {} samples; playout is behind",
                   taken, samples.size());
    }
}

}  // namespace

// Runs until Stop, a closed channel or a setup error. The arguments passed by reference must
// outlive the call; start_playback keeps them in Args for that.
std::expected<void, VoiceError> run_playback(tavro::Receiver<PlaybackInput>& rx,
                                             const AudioDevice& device,
                                             const audio::SupportedConfig& stream,
                                             const PlaybackConfig& config,
                                             std::unique_ptr<PlaybackMixer> mixer,
                                             RenderReference reference,
                                             std::shared_ptr<PlaybackStats> stats) {
    auto fail_device = [&](VoiceError e) -> std::expected<void, VoiceError> {
        // The controller's fall-back to the default device must run for these too.
        if (config.failure_sink) (*config.failure_sink)(e.detail());
        return std::unexpected(std::move(e));
    };

    const std::uint32_t rate = stream.sample_rate;
    const std::size_t period = static_cast<std::size_t>(rate) * 20 / 1000;
    // Sizes are in interleaved samples. At 48000 Hz a period is 960, so the ring holds 15360
    // samples, or 160 ms of stereo, and the low-water mark of 3840 is 40 ms.
    auto [producer, consumer] = SampleRing::new_(std::max<std::size_t>(16 * period, 2));
    const std::size_t low_water = 4 * period;

    // The callback wakes the thread when the ring falls below its low-water mark.
    auto wake = std::make_shared<tavro::Wake>();
    // The stream's error callback captures this copy, so it does not depend on config.
    auto sink = config.failure_sink;
    auto out_stream = open_ring_stream(
        *device.handle, stream, MixOutputRing{std::move(consumer), {wake, low_water}},
        [sink](const audio::AudioError& e) { on_output_stream_error(sink, e); });
    if (!out_stream) return fail_device(std::move(out_stream.error()));
    if (auto ok = (*out_stream)->play(); !ok) {
        return fail_device(VoiceError::device(fmt::format("output start: {}", ok.error().text())));
    }

    std::optional<dsp::Resampler> resampler;
    // The engine renders at 48000 Hz whatever the device uses. A 44100 Hz device gets a ratio of
    // 0.91875.
    if (rate != 48000) {
        auto r =
            dsp::Resampler::new_(PlaybackEngine::kBlock, 2, static_cast<double>(rate) / 48000.0);
        if (!r)
            return std::unexpected(
                VoiceError::codec(fmt::format("output resampler: {}", r.error())));
        resampler = std::move(*r);
    }

    PlaybackEngine engine(std::move(mixer), config.jitter_min, config.jitter_max,
                          std::move(reference), std::move(stats));
    std::vector<float> left(PlaybackEngine::kBlock), right(PlaybackEngine::kBlock);
    std::vector<float> interleaved(2 * PlaybackEngine::kBlock);

    // A pass handles one message, sleeps, or renders one block. Messages come first, so queued
    // packets reach their jitter buffers before the next block is pulled.
    for (;;) {
        // Announced before the queue and the ring are looked at, so that a message or a
        // device read from then on ends the wait below at once.
        const tavro::Wake::Token token = wake->prepare();
        if (std::optional<PlaybackInput> message = rx.try_recv()) {
            if (!engine.handle(std::move(*message), PlaybackEngine::Clock::now())) return {};
            continue;
        }
        // Checked once the queue came up empty, so messages sent before the channel closed are
        // still handled.
        if (rx.is_closed()) return {};
        // Pacing comes from the device: a block is rendered only when the ring has drained below
        // the mark, so pop() runs at the speed the device reads.
        if (producer.occupancy() >= low_water) {
            // Set before the wait so that a message ends it early. The callback shares ownership
            // of wake and can outlast this pass.
            rx.on_ready([wake] { wake->notify(); });
            (void)wake->wait_until(token, tavro::Wake::Clock::now() + kPlaybackWakeTimeout);
            continue;
        }
        (void)wake->wait_until(token, tavro::Wake::Clock::time_point{});

        engine.render(left, right);
        if (!resampler) {
            for (std::size_t i = 0; i < PlaybackEngine::kBlock; ++i) {
                interleaved[2 * i] = left[i];
                interleaved[2 * i + 1] = right[i];
            }
            push_output(producer, interleaved);
        } else {
            std::span<const float> chans[] = {left, right};
            auto out = resampler->process(chans);
            if (!out) {
                TAVRO_WARN(kPlaybackLog, "voice playback resample failed: {}", out.error());
                // Skips this block; the ring is still below its mark, so the next pass renders
                // another unless a message comes first.
                continue;
            }
            const auto& l = (*out)[0];
            const auto& r = (*out)[1];
            // Sized from the resampler's result rather than from kBlock, since the frame count
            // changes with the rate.
            std::vector<float> buf(2 * l.size());
            for (std::size_t i = 0; i < l.size(); ++i) {
                buf[2 * i] = l[i];
                buf[2 * i + 1] = r[i];
            }
            push_output(producer, buf);
        }
    }
}

// Device, configuration and thread start errors are returned to the caller. Whatever fails later
// in run_playback can only reach the log or the failure sink, because the handle has been returned
// by then.
std::expected<PlaybackHandle, VoiceError> start_playback(PlaybackConfig config,
                                                         std::unique_ptr<PlaybackMixer> mixer) {
    std::optional<std::string_view> choice;
    // The view points into config, so it has to be used before config is moved into Args.
    if (config.output_device) choice = *config.output_device;
    TAVRO_TRY(auto device, open_output_device(choice));
    auto stream = device.handle->default_output_config();
    if (!stream)
        return std::unexpected(
            VoiceError::device(fmt::format("output config: {}", stream.error().text())));

    auto [tx, rx] = tavro::channel<PlaybackInput>();
    RenderReference reference = make_render_reference();
    auto stats = std::make_shared<PlaybackStats>();

    // Holding the move-only parts, such as the mixer, behind one shared pointer leaves the
    // thread's lambda copyable.
    struct Args {
        tavro::Receiver<PlaybackInput> rx;
        AudioDevice device;
        audio::SupportedConfig stream;
        PlaybackConfig config;
        std::unique_ptr<PlaybackMixer> mixer;
        RenderReference reference;
        std::shared_ptr<PlaybackStats> stats;
    };
    // reference and stats are copied here, not moved, because the returned handle shares them with
    // the engine.
    auto args = std::make_shared<Args>(Args{std::move(rx), std::move(device), *stream,
                                            std::move(config), std::move(mixer), reference, stats});
    auto thread = tavro::spawn_thread("voice-playback", [args]() mutable {
        auto result = run_playback(args->rx, args->device, args->stream, args->config,
                                   std::move(args->mixer), args->reference, args->stats);
        if (!result)
            TAVRO_ERROR(kPlaybackLog, "voice playback failed: {}", result.error().to_string());
        // Gives up the thread's share of the receiver, device and configuration as soon as
        // playback has ended.
        args.reset();
    });
    if (!thread)
        return std::unexpected(
            VoiceError::internal(fmt::format("playback thread: {}", thread.error())));
    // Nothing joins the thread; it ends when the handle sends Stop or the channel closes.
    thread->detach();
    return PlaybackHandle(std::move(tx), std::move(reference), std::move(stats));
}

}  // namespace sylde
