#pragma once
// The reader context: one immutable file image, a cursor over it, and the state
// that the parse steps share. Every primitive read checks the remaining bytes and
// advances the cursor only on success.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenn/hdf/error.hpp"
#include "brenn/hdf/types.hpp"

namespace brenn::hdf {

// Nesting limits of continuation blocks and fractal heap blocks.
inline constexpr std::uint32_t kContinuationDepthLimit = 25;
inline constexpr std::uint32_t kHeapDepthLimit = 20;
// Memory that the data of one file may take, summed over every message read from it
// (repeated and superseded ones included).
inline constexpr std::uint64_t kMemoryBudget = 64ull << 20;

class ReadContext {
  public:
    explicit ReadContext(std::span<const std::uint8_t> image);
    // A context over the same image that draws on the same memory budget.
    ReadContext sibling() const;

    std::span<const std::uint8_t> image() const { return image_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return image_.size() - position_; }
    // Moves the cursor; false (cursor unchanged) when the position lies beyond the image.
    bool seek(std::uint64_t position);

    // True when the address is nonzero and below the end of file.
    bool address_valid(std::uint64_t address) const {
        return address != 0 && address < end_of_file;
    }

    HdfResult<std::uint8_t> byte();
    HdfResult<std::uint16_t> u16();
    HdfResult<std::uint32_t> u32();
    HdfResult<std::uint64_t> u64();
    // w little-endian bytes; Fatal for w >= 9.
    HdfResult<std::uint64_t> sized(std::size_t width);
    HdfResult<std::uint64_t> address() { return sized(size_of_offsets); }
    HdfResult<std::uint64_t> length() { return sized(size_of_lengths); }
    HdfResult<std::span<const std::uint8_t>> take(std::uint64_t count);
    HdfResult<void> skip(std::uint64_t count);
    HdfResult<std::string> strict_text(std::uint64_t count);
    HdfResult<std::string> lossy_text(std::uint64_t count);

    std::uint64_t end_of_file = 0;
    std::optional<Dataspace> current_dataspace;
    std::uint32_t depth = 0;
    std::uint8_t size_of_lengths = 8;
    std::uint8_t size_of_offsets = 8;

    // Ids of the last filter pipeline message of the current object, in order.
    std::optional<std::vector<std::uint16_t>> current_filters;
    // Bytes the current fractal heap parse may still scan (reset by each heap parse);
    // continuation blocks the current object header may still read.
    std::uint64_t heap_scan_budget = 0;
    std::uint32_t continuation_budget = 1024;

    void leave() {
        if (depth > 0) --depth;
    }

    // Takes `bytes` from the file's memory budget before they are allocated; Fatal when
    // the budget does not hold them.
    HdfResult<void> charge(std::uint64_t bytes);

  private:
    std::span<const std::uint8_t> image_;
    std::uint64_t position_ = 0;
    std::shared_ptr<std::uint64_t> memory_left_;
};

// Text helpers.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string decode_lossy_utf8(std::span<const std::uint8_t> bytes);
// Removes every trailing U+0000.
std::string trim_trailing_nuls(std::string text);
// Removes Unicode white space and U+0000 from both ends.
std::string trim_blanks(std::string_view text);

}  // namespace brenn::hdf
