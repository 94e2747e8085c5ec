/*
 * Runs call audio through the voice module in kBlock steps: the played signal goes in as echo
 * reference, then the captured signal is processed in place. The factory builds the module from
 * one fixed mono configuration and, when creation fails, still returns an object, holding a null
 * module. Both scratch buffers are sized once in the constructor and reused by later process
 * calls.
 */
#include "sylde/audio/processing.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace sylde {

namespace apm = tavro::platform::apm;

namespace {
constexpr const char* kProcessingLog = "sylde::processing";
// Nominal render-to-capture delay of a call: the playback queue ahead of the device
// (40..60 ms) plus one capture period.
constexpr int kDefaultStreamDelayMs = 60;
}  // namespace

apm::Config VoiceProcessor::module_config() {
    apm::Config config;
    config.capture_input = {kRate, 1};
    config.capture_output = {kRate, 1};
    config.render_input = {kRate, 1};
    config.render_output = {kRate, 1};
    config.high_pass_filter = true;
    config.echo_canceller = true;
    config.delay_agnostic = true;
    config.extended_filter = true;
    config.noise_suppression = true;
    config.noise_level = apm::NoiseLevel::Moderate;
    config.limiter = true;
    config.compression_gain_db = 0;
    config.target_level_dbfs = 1;
    return config;
}

std::unique_ptr<VoiceProcessor> VoiceProcessor::new_() {
    auto module = apm::create_processor(module_config());
    if (!module) {
        TAVRO_ERROR(kProcessingLog,
                    "voice processing: module unavailable, audio passes unprocessed: {}",
                    module.error().text());
        // A null module turns set_stream_delay_ms and process into no-ops, so capture samples stay
        // as they came in.
        return std::make_unique<VoiceProcessor>(nullptr);
    }
    auto processor = std::make_unique<VoiceProcessor>(std::move(*module));
    processor->set_stream_delay_ms(kDefaultStreamDelayMs);
    return processor;
}

VoiceProcessor::VoiceProcessor(std::unique_ptr<apm::Processor> module)
    : module_(std::move(module)), render_scratch_(kBlock, 0.0f), capture_block_(kBlock, 0.0f) {}

void VoiceProcessor::set_stream_delay_ms(int delay_ms) {
    if (module_) module_->set_stream_delay_ms(delay_ms);
}

void VoiceProcessor::process(std::span<float> capture, std::span<const float> render) {
    if (!module_) return;
    // Render is fed first so that the echo canceller knows the played signal before it sees the
    // capture that may contain it. The loop takes whole blocks: a span of 2 * kBlock + 5 samples
    // gives two turns and the last 5 are not fed. The capture loop counts the same way.
    for (std::size_t at = 0; at + kBlock <= render.size(); at += kBlock) {
        auto fed = module_->process_render(render.subspan(at, kBlock), render_format_,
                                           render_format_, render_scratch_);
        // A failed feed is logged and the loop goes on; capture is still processed afterwards.
        if (!fed)
            TAVRO_WARN(kProcessingLog, "voice processing: render feed failed: {}",
                       fed.error().text());
    }
    for (std::size_t at = 0; at + kBlock <= capture.size(); at += kBlock) {
        auto block = capture.subspan(at, kBlock);
        // The module writes its result over block, so it reads the input from this copy, which
        // also serves to undo a failed pass.
        std::copy(block.begin(), block.end(), capture_block_.begin());
        auto done =
            module_->process_capture(capture_block_, capture_format_, capture_format_, block);
        if (!done) {
            TAVRO_ERROR(kProcessingLog, "voice processing: capture failed: {}",
                        done.error().text());
            // The module may have written part of the block: restore the input.
            std::copy(capture_block_.begin(), capture_block_.end(), block.begin());
        }
    }
}

}  // namespace sylde
