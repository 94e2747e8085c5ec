// Transcription of a 5 s note: our whole path (decode, 48 -> 16 kHz, a decoding state,
// whisper.cpp) against whisper.cpp's own whisper_full on the same 16 kHz audio and model.
// The model is generated (state 256, 4 layers, F16 weights; the base model has 512 and 6).
// Goal: our overhead over whisper_full under 5%.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <vector>

#include <whisper.h>

#include "base/testing/temp_dir.hpp"
#include "dovra/model.hpp"
#include "dovra/testing/test_model.hpp"
#include "dovra/transcribe.hpp"
#include "vanto/decoder.hpp"
#include "vanto/ogg.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A voiced, syllable-paced signal at 48 kHz, encoded as a note.
std::vector<std::uint8_t> make_note(double seconds) {
    auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
    if (!encoder) return {};
    auto lookahead = encoder->lookahead();
    vanto::ogg::OggOpusWriter writer(1, static_cast<std::uint16_t>(lookahead.value_or(312)), 48000);
    std::size_t frames = static_cast<std::size_t>(seconds * 50);
    std::vector<float> pcm(960);
    std::vector<std::uint8_t> packet(vanto::kMaxPacketBytes);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t i = 0; i < 960; ++i) {
            double t = static_cast<double>(f * 960 + i) / 48000.0;
            double f0 = 120.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
            double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
            double v = 0;
            for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
            pcm[i] = static_cast<float>(0.2 * env * v);
        }
        auto n = encoder->encode_float(1, pcm, packet);
        if (!n) return {};
        writer.write_packet(std::span<const std::uint8_t>(packet.data(), *n));
    }
    return std::move(writer).finish();
}

// CPU time of every thread of the process: steadier than wall time on a busy machine.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    tavro::testing::TempDir dir("bench-dovra");
    auto model = dovra::testing::write_test_model(dir.path() / "model.bin", 256, 4);
    if (!model) {
        std::fprintf(stderr, "cannot write the test model\n");
        return 1;
    }
    auto transcriber = dovra::Transcriber::load(model->path);
    if (!transcriber) {
        std::fprintf(stderr, "%s\n", transcriber.error().text().c_str());
        return 1;
    }
    constexpr double seconds = 5.0;
    std::vector<std::uint8_t> note = make_note(seconds);
    auto decoded = dovra::decode_note(note);
    if (!decoded) return 1;
    std::vector<float> pcm = dovra::to_16k(*decoded);

    // The context as Transcriber::load makes it (CPU, no flash attention).
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    cparams.flash_attn = false;
    whisper_context* own = whisper_init_from_file_with_params(model->path.c_str(), cparams);
    if (!own) return 1;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = dovra::transcription_threads();
    params.print_special = params.print_progress = params.print_realtime = false;
    params.print_timestamps = false;
    params.language = "en";

    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    // Round 0 warms both up; the order alternates between rounds.
    for (int round = 0; round < 4; ++round) {
        double o = 0, t = 0, oc = 0, tc = 0;
        for (int side = 0; side < 2; ++side) {
            bool run_ours = (side == 0) == (round % 2 == 0);
            auto t0 = Clock::now();
            double c0 = cpu_seconds();
            if (run_ours) {
                if (!dovra::transcribe_note(note, std::string("en"), **transcriber)) return 1;
                o = std::chrono::duration<double>(Clock::now() - t0).count();
                oc = cpu_seconds() - c0;
            } else {
                if (whisper_full(own, params, pcm.data(), static_cast<int>(pcm.size())) != 0)
                    return 1;
                t = std::chrono::duration<double>(Clock::now() - t0).count();
                tc = cpu_seconds() - c0;
            }
        }
        if (round == 0) continue;
        ours.push_back(o);
        theirs.push_back(t);
        ours_cpu.push_back(oc);
        theirs_cpu.push_back(tc);
    }
    double steps = 0;  // decode and conversion: what our path adds around the engine
    {
        std::vector<double> d, r;
        for (int i = 0; i < 5; ++i) {
            auto a = Clock::now();
            auto x = dovra::decode_note(note);
            auto b = Clock::now();
            auto y = dovra::to_16k(*x);
            auto c = Clock::now();
            d.push_back(std::chrono::duration<double>(b - a).count());
            r.push_back(std::chrono::duration<double>(c - b).count());
        }
        std::printf("note decode of %.0f s: %.2f ms\n", seconds, median(d) * 1e3);
        std::printf("48 to 16 kHz of %.0f s: %.2f ms\n", seconds, median(r) * 1e3);
        steps = median(d) + median(r);
    }
    whisper_free(own);

    double o = median(ours), t = median(theirs);
    std::printf("transcription real-time factor (ours): %.4f\n", o / seconds);
    std::printf("transcription real-time factor (whisper_full): %.4f\n", t / seconds);
    std::printf("transcription overhead over whisper_full: %.2f %%\n", (o - t) / t * 100.0);
    // The same engine call on both sides; this share does not depend on how busy the machine is
    // while the two runs alternate.
    std::printf("decode and conversion over whisper_full: %.2f %%\n", steps / t * 100.0);
    std::printf("ratio transcription: %.3f\n", t / o);
    double oc = median(ours_cpu), tc = median(theirs_cpu);
    std::printf("transcription cpu time per audio second (ours): %.4f s\n", oc / seconds);
    std::printf("transcription cpu time per audio second (whisper_full): %.4f s\n", tc / seconds);
    std::printf("transcription cpu overhead over whisper_full: %.2f %%\n", (oc - tc) / tc * 100.0);
    std::printf("ratio transcription cpu: %.3f\n", tc / oc);
    return 0;
}
