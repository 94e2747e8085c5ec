#pragma once
// Data layout messages and chunked dataset storage (version 1 chunk B-trees).

#include <cstdint>
#include <span>
#include <vector>

#include "brenn/hdf/context.hpp"
#include "brenn/hdf/types.hpp"

namespace brenn::hdf {

inline constexpr std::uint64_t kMaxDataSize = 0x10000000;
inline constexpr std::uint32_t kMaxChunkElements = 0x12FFFF;

// The bytes the layout describes (empty for compact data and unwritten data).
HdfResult<std::vector<std::uint8_t>> parse_data_layout(ReadContext& ctx);

struct BTreeV1 {
    // Reads every chunk below the node at the cursor into one row-major array of
    // `total_size` bytes.
    static HdfResult<std::vector<std::uint8_t>> collect_chunks(
        ReadContext& ctx, std::uint64_t total_size,
        std::span<const std::uint32_t> layout_dimensions, const Dataspace& dataspace);
};

}  // namespace brenn::hdf
