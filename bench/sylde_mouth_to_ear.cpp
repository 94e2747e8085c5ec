// Mouth-to-ear latency through the call engine: two controllers in one room of the loopback
// voice service, on a fake audio host clocked in real time. A short voiced burst is put into
// A's microphone; the time until it appears in what B's engine hands its speaker is the latency
// (device buffers excluded: the fake devices take and give samples the moment the clock
// reaches them).
//
// Its breakdown: the frame the capture side waits for, the jitter buffer's hold and the rest
// (processing: codec and voice-processing delay, the engine's queues and threads, the loopback
// transport). The jitter buffer's hold, the codec delay and the voice processing's delay come
// from the same capture and playback engines driven frame by frame with packets arriving on
// time, the playback engine's mix fed back to the capture engine's echo canceller as in a call;
// the playback thread's queue to the device from that thread fed on time on a fake device of
// its own. The capture thread, both media sessions and the service's forwarding are what is
// left (with the phase of a packet's arrival against B's render ticks, up to a frame). The
// playback thread's queue is the buffer kept ahead of the device, so the latency without it is
// given too.
//
// The latency must not grow in a call: the first and the last burst are compared. Then B's
// speaker stalls three times (100, 300 and 500 ms: the device takes nothing, then the time is
// gone) and the bursts after each stall show how soon the latency is back at the baseline.
// A and B have a fake host each, so that only B's speaker stalls.
//
//   bench-sylde_mouth_to_ear [BURSTS]   (default 16)

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/testing/fake.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde_call_rig.hpp"

namespace pa = tavro::platform::audio;
using namespace bench;
using Cmd = sylde::ControllerCommand;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = 960;
constexpr double kFrameMs = 20.0;
constexpr std::size_t kSearch = kRate / 2;  // where a burst is looked for: 500 ms

// A voiced sound with a gliding pitch in two parts, 40 ms and 80 ms long with 30 ms of silence
// between them, so that its loudness outline has one clear match; 2 ms ramps.
std::vector<float> burst() {
    const std::size_t n = kRate * 150 / 1000;
    std::vector<float> s(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f0 = 140.0 + 800.0 * t;
        phase += 2 * std::numbers::pi * f0 / kRate;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        const double first = std::min({1.0, t / 0.002, (0.040 - t) / 0.002});
        const double second = std::min({1.0, (t - 0.070) / 0.002, (0.150 - t) / 0.002});
        const double env = std::max({0.0, first, second});
        s[i] = static_cast<float>(0.25 * env * v);
    }
    return s;
}

constexpr std::size_t kBin = kRate / 1000;  // the outline's step: 1 ms
constexpr std::size_t kWindow = 10 * kBin;  // and its window, longer than a pitch period

// Root-mean-square level over 10 ms windows that start 1 ms apart, from `from` on, `bins` of
// them (fewer at the end).
std::vector<double> outline(const std::vector<float>& x, std::size_t from, std::size_t bins) {
    std::vector<double> out;
    for (std::size_t b = 0; b < bins && from + b * kBin + kWindow <= x.size(); ++b) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double v = x[from + b * kBin + i];
            sum += v * v;
        }
        out.push_back(std::sqrt(sum / kWindow));
    }
    return out;
}

// The lag (samples, 1 ms steps) within [from, from + kSearch) at which the loudness outline of
// `heard` matches that of `shape` best (codecs keep loudness, not the waveform), and the
// correlation there.
std::pair<std::size_t, double> find(const std::vector<float>& heard, std::size_t from,
                                    const std::vector<float>& shape, std::size_t search = kSearch) {
    const auto reference = outline(shape, 0, (shape.size() - kWindow) / kBin + 1);
    const auto got = outline(heard, from, (search + shape.size()) / kBin);
    const std::size_t m = reference.size();
    double mean_r = 0.0;
    for (double v : reference) mean_r += v / static_cast<double>(m);
    std::size_t best_lag = 0;
    double best = -1.0;
    for (std::size_t lag = 0; lag + m <= got.size() && lag * kBin < search; ++lag) {
        double mean_g = 0.0;
        for (std::size_t i = 0; i < m; ++i) mean_g += got[lag + i] / static_cast<double>(m);
        double dot = 0.0, er = 0.0, eg = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double r = reference[i] - mean_r, g = got[lag + i] - mean_g;
            dot += r * g;
            er += r * r;
            eg += g * g;
        }
        const double score = er > 0 && eg > 0 ? dot / std::sqrt(er * eg) : 0.0;
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    }
    return {best_lag * kBin, best};
}

// --- the engines frame by frame --------------------------------------------------------

struct EngineDelay {
    double lag_ms = 0.0;      // input to output, frames handed over at once
    double compute_ms = 0.0;  // capture and playback work per frame
};

// With `processing` off the capture engine only encodes.
EngineDelay engine_delay(std::uint64_t jitter_min, std::uint64_t jitter_max, bool processing) {
    std::unique_ptr<sylde::VoiceProcessing> processor;
    if (processing) processor = sylde::VoiceProcessor::new_();
    // The mix the playback engine publishes is the capture engine's far end, as in a call.
    const auto reference = sylde::make_render_reference();
    auto capture =
        sylde::CaptureEngine::create(kRate, sylde::OpusSettings{}, std::move(processor), reference);
    if (!capture) {
        std::fprintf(stderr, "capture engine: %s\n", capture.error().to_string().c_str());
        std::exit(1);
    }
    sylde::PlaybackEngine playback(std::make_unique<sylde::FlatMixer>(), jitter_min, jitter_max,
                                   reference, std::make_shared<sylde::PlaybackStats>());
    auto now = sylde::PlaybackEngine::Clock::now();
    playback.handle(sylde::PlaybackInput{sylde::PlaybackInput::AddVoice{1}}, now);

    // One second of silence, the burst, half a second of silence.
    const auto shape = burst();
    std::vector<float> input(kRate, 0.0f);
    const std::size_t at = input.size();
    input.insert(input.end(), shape.begin(), shape.end());
    input.resize((input.size() / kFrame + 25) * kFrame, 0.0f);

    std::vector<float> heard, left(kFrame), right(kFrame);
    std::uint64_t seq = 0;
    const auto start = Clock::now();
    for (std::size_t f = 0; f * kFrame < input.size(); ++f) {
        now += std::chrono::milliseconds(20);
        capture->push(std::span<const float>(input.data() + f * kFrame, kFrame));
        while (auto frame = capture->next_frame(true, now)) {
            if (!frame->packet) continue;
            playback.handle(sylde::PlaybackInput{sylde::PlaybackInput::VoicePacket{
                                std::move(*frame->packet), ++seq, 1}},
                            now);
        }
        playback.render(left, right, now);
        for (std::size_t i = 0; i < kFrame; ++i) heard.push_back((left[i] + right[i]) * 0.5f);
    }
    const double spent = ms(Clock::now() - start);
    const auto [lag, score] = find(heard, at, shape);
    if (score < 0.7) {
        std::fprintf(stderr, "the burst did not come through the engines (%.2f)\n", score);
        std::exit(1);
    }
    return {static_cast<double>(lag) * 1000.0 / kRate,
            spent / static_cast<double>(input.size() / kFrame)};
}

// --- the call ----------------------------------------------------------------------------

pa::FakeDeviceSpec device(const std::string& name, bool input) {
    return input ? pa::fake_microphone(name, std::nullopt, kRate)
                 : pa::fake_speaker(name, std::nullopt, kRate);
}

// Advances a fake host with the wall clock and keeps what one output device is given (mono),
// draining the others. After each step `step` runs on the clock's thread; where it returns
// true, the place in the kept output is marked.
class AudioClock {
  public:
    using Step = std::function<bool(std::uint64_t position)>;

    AudioClock(std::shared_ptr<pa::FakeHost> host, std::string kept,
               std::vector<std::string> drained, Step step)
        : host_(std::move(host)),
          kept_(std::move(kept)),
          drained_(std::move(drained)),
          step_(std::move(step)) {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioClock() {
        stop_ = true;
        thread_.join();
    }

    std::vector<std::size_t> marks() {
        std::lock_guard lock(mutex_);
        return marks_;
    }
    std::size_t position() {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }
    // The devices take and give nothing for `length`; then that time is gone at once, as after
    // a stalled device (the output callback finds the ring run dry).
    void stall(std::chrono::milliseconds length) {
        stall_until_ = (Clock::now() + length).time_since_epoch().count();
    }
    std::vector<float> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

  private:
    void run() {
        const auto start = Clock::now();
        std::uint64_t done = 0;
        while (!stop_) {
            std::this_thread::sleep_for(1ms);
            if (Clock::now().time_since_epoch().count() < stall_until_) continue;
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(Clock::now() - start).count() * kRate);
            if (due > done) {
                host_->advance(
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(due - done, kRate)));
                done = due;
            }
            for (const auto& d : drained_) (void)host_->take_output(d);
            const auto out = host_->take_output(kept_);
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i + 1 < out.size(); i += 2)
                heard_.push_back((out[i] + out[i + 1]) * 0.5f);
            if (step_(done)) marks_.push_back(heard_.size());
        }
    }

    std::shared_ptr<pa::FakeHost> host_;
    const std::string kept_;
    const std::vector<std::string> drained_;
    const Step step_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> stall_until_{0};
    std::mutex mutex_;
    std::vector<float> heard_;
    std::vector<std::size_t> marks_;
    std::thread thread_;
};

// The lags (ms) at which the burst appears after each mark, and the weakest match.
struct Found {
    std::vector<double> lags;
    double weakest = 1.0;
    int missed = 0;
};

Found find_all(AudioClock& clock, std::size_t first = 0,
               std::size_t count = std::numeric_limits<std::size_t>::max(),
               std::size_t search = kSearch, std::vector<std::size_t>* found_marks = nullptr) {
    const auto heard = clock.heard();
    const auto shape = burst();
    const auto marks = clock.marks();
    Found out;
    for (std::size_t i = first; i < marks.size() && i - first < count; ++i) {
        const std::size_t mark = marks[i];
        const auto [lag, score] = find(heard, mark, shape, search);
        if (score < 0.7) {
            ++out.missed;
            continue;
        }
        out.weakest = std::min(out.weakest, score);
        out.lags.push_back(static_cast<double>(lag) * 1000.0 / kRate);
        if (found_marks) found_marks->push_back(mark);
    }
    return out;
}

// The playback thread on its own: the burst's packets handed to it on time, every 20 ms of
// the device clock, the burst starting a frame. What comes out later than the engine alone
// gives it (jitter buffer and codec) is the thread's queue to the device and its wake-ups.
double playback_thread_lag(int bursts) {
    auto host = pa::FakeHost::create();
    host->add_device(device("p-spk", false));
    pa::HostTestAccess::set_current_host(host);
    auto playback =
        sylde::start_playback(sylde::PlaybackConfig{std::string("alsa:p-spk"), nullptr, 2, 10},
                              std::make_unique<sylde::FlatMixer>());
    if (!playback) {
        std::fprintf(stderr, "playback: %s\n", playback.error().to_string().c_str());
        std::exit(1);
    }
    playback->send(sylde::PlaybackInput{sylde::PlaybackInput::AddVoice{1}});

    // Each burst after 15 frames of silence, then 20 more of silence.
    constexpr std::size_t kLead = 15, kCycle = 35;
    auto encoder = sylde::CaptureEngine::create(kRate, sylde::OpusSettings{}, nullptr,
                                                sylde::make_render_reference());
    if (!encoder) std::exit(1);
    const auto shape = burst();
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<float> cycle(kCycle * kFrame, 0.0f);
    std::copy(shape.begin(), shape.end(), cycle.begin() + kLead * kFrame);
    for (int b = 0; b < bursts + 1; ++b) {
        for (std::size_t f = 0; f < kCycle; ++f) {
            encoder->push(std::span<const float>(cycle.data() + f * kFrame, kFrame));
            while (auto frame = encoder->next_frame(true, Clock::now()))
                if (frame->packet) packets.push_back(std::move(*frame->packet));
        }
    }

    std::uint64_t next_at = kRate / 2;  // the first packet after half a second
    std::size_t sent = 0;
    AudioClock clock(host, "p-spk", {}, [&](std::uint64_t position) {
        if (position < next_at || sent >= packets.size()) return false;
        next_at += kFrame;
        playback->send(
            sylde::PlaybackInput{sylde::PlaybackInput::VoicePacket{packets[sent], sent + 1, 1}});
        return sent++ % kCycle == kLead && sent < static_cast<std::size_t>(bursts) * kCycle;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 20 * kCycle * (bursts + 1)));
    const Found found = find_all(clock);
    if (found.lags.empty()) {
        std::fprintf(stderr, "no burst came out of the playback thread\n");
        std::exit(1);
    }
    return quantile(found.lags, 0.5);
}

bool joined(Party& party, const std::string& url, const std::string& who, const std::string& mic,
            const std::string& speaker) {
    party.send(Cmd{Cmd::SetInputDevice{"alsa:" + mic}});
    party.send(Cmd{Cmd::SetOutputDevice{"alsa:" + speaker}});
    const std::size_t from = party.mark();
    party.send(Cmd{Cmd::Join{url, who, room_id(2000)}});
    return is_state(party.wait_state(from, sylde::ConnectionState::Connected),
                    sylde::ConnectionState::Connected);
}

}  // namespace

int main(int argc, char** argv) {
    const int bursts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16;

    const EngineDelay with_jitter = engine_delay(2, 10, true);
    const EngineDelay without_jitter = engine_delay(0, 1, true);
    const EngineDelay codec_only = engine_delay(0, 1, false);
    const double jitter = with_jitter.lag_ms - without_jitter.lag_ms;
    const double playback_queue = playback_thread_lag(3) - jitter - codec_only.lag_ms;

    auto host_a = pa::FakeHost::create();
    host_a->add_device(device("a-mic", true));
    host_a->add_device(device("a-spk", false));
    auto host_b = pa::FakeHost::create();
    host_b->add_device(device("b-mic", true));
    host_b->add_device(device("b-spk", false));
    LoopbackService service;
    std::atomic<bool> inject{false};
    const auto shape = burst();
    AudioClock clock_a(host_a, "a-spk", {}, [](std::uint64_t) { return false; });
    AudioClock clock(host_b, "b-spk", {}, [&](std::uint64_t) {
        if (!inject.exchange(false)) return false;
        host_a->set_input_signal("a-mic", shape);
        return true;
    });
    Party a, b;
    const std::size_t b_from = b.mark();
    // Each party opens its devices on its own host.
    auto opened = [](pa::FakeHost& host, const char* mic, const char* speaker) {
        for (int i = 0;
             i < 500 && (host.playing_count(mic) == 0 || host.playing_count(speaker) == 0); ++i)
            std::this_thread::sleep_for(10ms);
        return host.playing_count(mic) > 0 && host.playing_count(speaker) > 0;
    };
    pa::HostTestAccess::set_current_host(host_b);
    if (!joined(b, service.url, "listener", "b-mic", "b-spk") ||
        !opened(*host_b, "b-mic", "b-spk")) {
        std::fprintf(stderr, "the call did not come up\n");
        return 1;
    }
    pa::HostTestAccess::set_current_host(host_a);
    if (!joined(a, service.url, "talker", "a-mic", "a-spk") || !opened(*host_a, "a-mic", "a-spk")) {
        std::fprintf(stderr, "the call did not come up\n");
        return 1;
    }
    // B consumes A's voice once it hears of the producer; then give the path a moment.
    if (!b.wait(b_from, [](const sylde::VoiceEvent& e) {
            return std::holds_alternative<sylde::ParticipantProducerEvent>(e);
        })) {
        std::fprintf(stderr, "B never heard of A's producer\n");
        return 1;
    }
    std::this_thread::sleep_for(1500ms);
    auto is_stats = [](const sylde::VoiceEvent& e) {
        return std::holds_alternative<sylde::CallStatsEvent>(e);
    };
    auto counters = [&] {
        const auto seen = b.last(b_from, is_stats);
        return seen ? std::optional(std::get<sylde::CallStatsEvent>(seen->event)) : std::nullopt;
    };
    const auto stats_before = counters();
    for (int i = 0; i < bursts; ++i) {
        inject = true;
        std::this_thread::sleep_for(700ms);
    }
    std::this_thread::sleep_for(300ms);
    const auto stats_after = counters();
    const std::size_t main_marks = clock.marks().size();

    // Three stalls of B's speaker, each after a burst has come out; three bursts after each.
    struct StallRun {
        int length_ms;
        std::size_t end;  // B's output position where the stall ended
        std::size_t first_mark;
    };
    std::vector<StallRun> stalls;
    for (int length : {100, 300, 500}) {
        inject = true;
        std::this_thread::sleep_for(450ms);
        const std::size_t at = clock.position();
        clock.stall(std::chrono::milliseconds(length));
        std::this_thread::sleep_for(std::chrono::milliseconds(length + 100));
        stalls.push_back(
            {length, at + static_cast<std::size_t>(length) * kRate / 1000, clock.marks().size()});
        for (int i = 0; i < 3; ++i) {
            inject = true;
            std::this_thread::sleep_for(700ms);
        }
    }
    std::this_thread::sleep_for(300ms);
    const auto stats_end = counters();

    const Found found = find_all(clock, 0, main_marks);
    if (found.lags.empty()) {
        std::fprintf(stderr, "no burst arrived in B's output\n");
        return 1;
    }
    const double median = quantile(found.lags, 0.5);
    const double rest = median - kFrameMs - jitter;
    std::printf("mouth-to-ear latency, median of %zu bursts: %.1f ms\n", found.lags.size(), median);
    std::printf("engine latency excluding the playback ring, median: %.1f ms\n",
                median - playback_queue);
    std::printf("mouth-to-ear latency, p95: %.1f ms\n", quantile(found.lags, 0.95));
    std::printf("mouth-to-ear latency, min: %.1f ms\n", quantile(found.lags, 0.0));
    std::printf("mouth-to-ear latency, first burst: %.1f ms\n", found.lags.front());
    std::printf("mouth-to-ear latency, last burst: %.1f ms\n", found.lags.back());
    std::printf("mouth-to-ear latency, last burst minus first: %.1f ms\n",
                found.lags.back() - found.lags.front());
    std::printf("burst match in B's output, lowest outline correlation: %.2f\n", found.weakest);
    if (found.missed > 0) std::printf("bursts not found in B's output: %d\n", found.missed);
    std::printf("  frame: %.1f ms\n", kFrameMs);
    std::printf("  jitter buffer: %.1f ms\n", jitter);
    std::printf("  processing (the rest, of the median): %.1f ms\n", rest);
    std::printf("    codec delay: %.1f ms\n", codec_only.lag_ms);
    std::printf("    voice processing (noise suppressor, echo canceller fed): %.1f ms\n",
                without_jitter.lag_ms - codec_only.lag_ms);
    std::printf("    compute per frame (capture and playback): %.3f ms\n", with_jitter.compute_ms);
    std::printf("    playback thread's queue to the device: %.1f ms\n", playback_queue);
    std::printf("    capture thread, media sessions and loopback transport: %.1f ms\n",
                rest - without_jitter.lag_ms - playback_queue);
    std::printf("burst latencies in order (ms):");
    for (double lag : found.lags) std::printf(" %.0f", lag);
    std::printf("\n");
    if (stats_before && stats_after) {
        const auto frames = stats_after->frames - stats_before->frames;
        const auto concealed = stats_after->concealed - stats_before->concealed;
        std::printf("B's playback over the bursts: %llu frames, %llu concealed, %llu rebuilt\n",
                    static_cast<unsigned long long>(frames),
                    static_cast<unsigned long long>(concealed),
                    static_cast<unsigned long long>(stats_after->reconstructed -
                                                    stats_before->reconstructed));
        if (frames + concealed > 0)
            std::printf(
                "concealed frames over the bursts: %.2f %%\n",
                100.0 * static_cast<double>(concealed) / static_cast<double>(frames + concealed));
    }

    // The stalls: latency of the bursts after each, against the median above. A burst up to
    // 750 ms late is still told from the next one, 700 ms later.
    constexpr std::size_t kStallSearch = kRate * 3 / 4;
    for (const auto& st : stalls) {
        std::vector<std::size_t> marks;
        const Found after = find_all(clock, st.first_mark, 3, kStallSearch, &marks);
        std::printf("after a %d ms stall of B's speaker, burst latencies (ms, at s after it):",
                    st.length_ms);
        double back = -1.0;
        for (std::size_t i = 0; i < after.lags.size(); ++i) {
            const double since =
                (static_cast<double>(marks[i]) - static_cast<double>(st.end)) / kRate;
            std::printf(" %.0f@%.1f", after.lags[i], since);
            if (after.lags[i] <= median + 10.0) {
                if (back < 0) back = since + after.lags[i] / 1000.0;
            } else {
                back = -1.0;
            }
        }
        std::printf("\n");
        if (!after.lags.empty())
            std::printf("latency after a %d ms stall: %.1f ms\n", st.length_ms, after.lags.back());
        if (back >= 0)
            std::printf("back within 10 ms of the median after a %d ms stall, within: %.1f s\n",
                        st.length_ms, back);
        else
            std::printf("not back within 10 ms of the median after a %d ms stall\n", st.length_ms);
        if (after.missed > 0)
            std::printf("bursts not found after the %d ms stall: %d\n", st.length_ms, after.missed);
    }
    if (stats_after && stats_end) {
        std::printf("B's playback over the stalls: %llu frames, %llu concealed\n",
                    static_cast<unsigned long long>(stats_end->frames - stats_after->frames),
                    static_cast<unsigned long long>(stats_end->concealed - stats_after->concealed));
    }
    std::printf("mouth-to-ear latency, goal: 95 ms\n");
    std::fflush(stdout);
    std::_Exit(0);
}
