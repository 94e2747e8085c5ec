// Annex B H.264 files shared through the call engine's external frame source, for the
// test tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "sylde/core/queues.hpp"

namespace tavro::tools {

using Bytes = std::vector<std::uint8_t>;

struct H264File {
    std::vector<Bytes> access_units;
    double fps = 30.0;  // from the SPS's timing information when it has one
};

// Cuts an Annex B stream into access units: a parameter set, SEI or delimiter after a
// picture's slices, or the first slice of a new picture, starts the next unit.
std::expected<H264File, std::string> read_h264(const std::string& path);

// Feeds the file's access units into the share queue at its frame rate, then ends it.
// Returns early when `stop` is set or the queue is closed.
void feed_share(H264File file, tavro::Sender<sylde::ShareEvent> frames,
                const std::atomic<bool>& stop);

}  // namespace tavro::tools
