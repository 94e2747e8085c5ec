/*
 * Turns a data layout message into the raw bytes of a dataset. parse_data_layout copies contiguous
 * data straight from the image and sends chunked data to BTreeV1::collect_chunks, which inflates
 * each chunk into one reused buffer and lets scatter_chunk undo the shuffle and place the
 * elements. Chunked data needs the dataspace already recorded in the context, and filters recorded
 * there are checked first. The buffers for dataset and chunk are charged to the context's memory
 * allowance before they are allocated.
 */
#include "brenn/hdf/layout.hpp"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/try.hpp"

#include "log_budget.hpp"
#include "util.hpp"

namespace brenn::hdf {

using detail::fail;
using detail::labelled;
using detail::mul_sat;
using detail::mul_sat32;

namespace {

constexpr std::string_view kLayoutTarget = "brenn::hdf::ohdr_message";
constexpr std::string_view kTreeTarget = "brenn::hdf::btree";
constexpr std::uint16_t kFilterDeflate = 1;
constexpr std::uint16_t kFilterShuffle = 2;

// Un-shuffles one inflated chunk and places its elements into the dataset array,
// one run along the chunk's last dimension at a time.
HdfResult<void> scatter_chunk(std::span<const std::uint8_t> chunk, std::uint32_t elements,
                              std::uint32_t element_size, std::span<const std::uint32_t> layout,
                              std::span<const std::uint64_t> offsets, const Dataspace& ds,
                              std::vector<std::uint8_t>& out) {
    const std::size_t rank = ds.dimension_sizes.size();
    // The fixed arrays below hold three coordinates.
    if (rank == 0 || rank > 3) {
        return fail(HdfError::fatal().with_detail("chunked dataset of unsupported rank"));
    }
    const auto& dims = ds.dimension_sizes;
    // Chunk extent per dimension as the element index decomposes it.
    std::uint64_t extent[3] = {1, 1, 1};
    // The extent of the first dimension is derived from the element count, rounded up: 200
    // elements with layout[1] = 20 give (200 + 19) / 20 = 10 rows. The divisors must not be 0;
    // collect_chunks ensures this by refusing an element count below 1.
    if (rank == 1) {
        extent[0] = elements;
    } else if (rank == 2) {
        extent[1] = layout[1];
        extent[0] = (elements + extent[1] - 1) / extent[1];
    } else {
        extent[1] = layout[1];
        extent[2] = layout[2];
        extent[0] = (elements + extent[1] * extent[2] - 1) / (extent[1] * extent[2]);
    }
    const std::size_t last = rank - 1;
    for (std::size_t a = 0; a < rank; ++a) {
        // Also guards the unsigned subtractions dims - offsets further down, which would wrap for
        // a chunk that starts beyond the dataset.
        if (offsets[a] >= dims[a]) return {};  // the whole chunk lies outside
    }
    const std::uint64_t run = extent[last];
    // Chunks on the edge can reach past the dataset. With a dimension of 25, an offset of 20 and a
    // run of 10, only 5 elements of each run are kept.
    const std::uint64_t inside_last = std::min<std::uint64_t>(run, dims[last] - offsets[last]);
    std::uint64_t pos[3] = {0, 0, 0};
    // Source runs advance by the full chunk width even where fewer elements are copied, so the
    // clipped tail of a run is stepped over.
    for (std::uint64_t first = 0; first < elements; first += run) {
        // Coordinates of the run's first element inside the chunk.
        if (rank == 2) {
            // Integer division recovers the row. In three dimensions with extents 4 and 5 for the
            // last two, element 45 gives pos[0] = 45 / 20 = 2 and pos[1] = 9 % 4 = 1.
            pos[0] = first / extent[1];
        } else if (rank == 3) {
            pos[0] = first / (extent[1] * extent[2]);
            pos[1] = (first / extent[2]) % extent[1];
        }
        bool inside = true;
        std::uint64_t index = 0;
        for (std::size_t a = 0; a < rank; ++a) {
            const std::uint64_t p = a == last ? 0 : pos[a];
            if (p >= dims[a] - offsets[a]) {
                inside = false;
                break;
            }
            // Builds the row-major index in the dataset. For dimensions 10 x 25, chunk offsets 5
            // and 20, and row 2 this is (2 + 5) * 25 + 20 = 195.
            index = index * dims[a] + (p + offsets[a]);
        }
        // Goes on instead of stopping, because in three dimensions a run outside the second
        // dimension can be followed by one inside it in the next plane.
        if (!inside) continue;
        const std::uint64_t count = std::min<std::uint64_t>(inside_last, elements - first);
        // Keeps the copy within the output; a run that would pass its end is left out whole.
        if ((index + count) * element_size > out.size()) continue;
        // Shuffled data holds the first bytes of all elements, then all second bytes, and so on.
        // With 100 elements, byte 2 of element 7 is at 2 * 100 + 7 = 207, and it goes to byte 2 of
        // that element's place in the output.
        for (std::uint32_t b = 0; b < element_size; ++b) {
            const std::uint8_t* src = chunk.data() + static_cast<std::size_t>(b) * elements + first;
            std::uint8_t* dst = out.data() + index * element_size + b;
            for (std::uint64_t j = 0; j < count; ++j) dst[j * element_size] = src[j];
        }
    }
    return {};
}

// Inflates into `out`; the number of bytes produced, or nullopt on a stream error.
std::optional<std::size_t> inflate_into(std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    const std::size_t limit = out.size();
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    // Ends when the output is full, the stream is complete or the input runs out. A short stream
    // isn't an error here: the caller compares the returned count with the size it needs.
    while (out_pos < limit) {
        const std::size_t in_left = input.size() - in_pos;
        // zlib counts available bytes in uInt, usually 32 bits, so input and output are handed
        // over in slices of at most 1 GiB.
        const std::size_t in_now = std::min<std::size_t>(in_left, 1u << 30);
        const std::size_t out_now = std::min<std::size_t>(limit - out_pos, 1u << 30);
        // zlib declares next_in without const by default, but inflate only reads from it.
        zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
        zs.avail_in = static_cast<uInt>(in_now);
        zs.next_out = out.data() + out_pos;
        zs.avail_out = static_cast<uInt>(out_now);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // zlib lowers avail_in and avail_out as it works, so the differences are the bytes used
        // and produced by this call.
        in_pos += in_now - zs.avail_in;
        out_pos += out_now - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only means that no progress was possible with the buffers given, so it
        // doesn't count as a broken stream.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        // No input left and room for output: the stream is cut short.
        if (in_pos == input.size() && zs.avail_out != 0) break;
    }
    inflateEnd(&zs);
    return out_pos;
}

}  // namespace

// Returns the dataset's bytes, or an empty vector without an error where there is nothing to load:
// class 0, an address that isn't valid, or a chunked dataset of rank 4 or more. Data elsewhere in
// the file is read by a detour that puts the cursor back behind the message fields.
HdfResult<std::vector<std::uint8_t>> parse_data_layout(ReadContext& ctx) {
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 3) {
        ctx.seek(start);
        return fail(labelled("Object OHDR message data layout version", "3"));
    }
    const auto class_pos = ctx.position();
    auto layout_class = ctx.byte();
    if (!layout_class || *layout_class > 2) {
        ctx.seek(class_pos);
        return fail(labelled("Object OHDR message data layout class", "0, 1, or 2"));
    }
    if (*layout_class == 0) {
        TAVRO_TRY(auto size, ctx.u16());
        // Data of this class is embedded in the message, so it has to be stepped over.
        TAVRO_TRY_VOID(ctx.skip(size));
        BRENN_HDF_INFO(kLayoutTarget, "TODO layout 0, size: {}", size);
        return std::vector<std::uint8_t>{};
    }
    if (*layout_class == 1) {
        TAVRO_TRY(auto address, ctx.address());
        const auto size_pos = ctx.position();
        auto size = ctx.length();
        if (!size && size.error().is_fatal()) return fail(size.error());
        if (!size || *size >= kMaxDataSize) {
            ctx.seek(size_pos);
            return fail(labelled("Object OHDR message data layout, data size", "< 0x10000000"));
        }
        BRENN_HDF_INFO(kLayoutTarget, "CHUNK Contiguous SIZE: {}", *size);
        if (!ctx.address_valid(address)) return std::vector<std::uint8_t>{};
        // A size above that of the image can't be read and fails at take() below, so it isn't
        // charged.
        if (*size <= ctx.image().size()) TAVRO_TRY_VOID(ctx.charge(*size));
        const auto saved = ctx.position();
        if (!ctx.seek(address))
            return fail(HdfError::recoverable().with_detail("data address outside the file"));
        auto bytes = ctx.take(*size);
        // Restored before the result is checked, so the cursor is back in the message on failure
        // too.
        ctx.seek(saved);
        if (!bytes)
            return fail(HdfError::recoverable().with_detail(
                "contiguous data runs past the end of the file"));
        return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }

    const auto dim_pos = ctx.position();
    auto dimensionality = ctx.byte();
    // The count includes one trailing entry for the element size: chunks of 10 x 20 elements of 4
    // bytes are stored as the three numbers 10, 20, 4.
    if (!dimensionality || *dimensionality < 1 || *dimensionality > 5) {
        ctx.seek(dim_pos);
        return fail(labelled("Object OHDR message data layout 2 dimensionality", "1..=5"));
    }
    TAVRO_TRY(auto btree_address, ctx.address());
    BRENN_HDF_INFO(kLayoutTarget, "CHUNK at address: {:#X}", btree_address);
    std::vector<std::uint32_t> dims;
    for (std::uint8_t i = 0; i < *dimensionality; ++i) {
        TAVRO_TRY(auto d, ctx.u32());
        dims.push_back(d);
    }
    // The dataspace comes from an earlier message, so a layout that precedes it can't be sized.
    if (!ctx.current_dataspace) {
        return fail(
            HdfError::fatal().with_detail("chunked data layout without a preceding dataspace"));
    }
    const Dataspace& ds = *ctx.current_dataspace;
    // Chunks are always read as shuffled and deflated; a pipeline that says otherwise
    // would be decoded wrongly, so it is refused.
    if (ctx.current_filters &&
        *ctx.current_filters != std::vector<std::uint16_t>{kFilterShuffle, kFilterDeflate}) {
        // The comparison covers order and length: deflate before shuffle, or one of them alone, is
        // refused too.
        return fail(HdfError::fatal().label("Filter pipeline").expected("shuffle then deflate"));
    }
    // The last entry is the element size, so this is the size of the whole dataset, not of a
    // chunk: 100 x 50 elements of 4 bytes make 20000. The product saturates, so a huge one still
    // exceeds the limit instead of wrapping below it.
    const std::uint64_t total = mul_sat(dims.back(), ds.element_count());
    if (total > kMaxDataSize) {
        return fail(HdfError::fatal().with_detail("chunked data larger than 0x10000000 bytes"));
    }
    if (ds.rank >= 4 || !ctx.address_valid(btree_address)) return std::vector<std::uint8_t>{};
    const auto saved = ctx.position();
    ctx.seek(btree_address);
    auto data = BTreeV1::collect_chunks(ctx, total, dims, ds);
    ctx.seek(saved);
    return data;
}

// Expects the cursor on the node signature and returns total_size bytes in dataset order. The
// caller restores the cursor. Areas that no chunk covers stay 0, since the output starts
// zero-filled.
HdfResult<std::vector<std::uint8_t>> BTreeV1::collect_chunks(ReadContext& ctx,
                                                             std::uint64_t total_size,
                                                             std::span<const std::uint32_t> layout,
                                                             const Dataspace& ds) {
    if (total_size > kMaxDataSize || ds.rank > 3) {
        return fail(HdfError::fatal().with_detail("chunked data beyond the reader's limits"));
    }
    if (!detail::read_signature(ctx, "TREE")) {
        return fail(HdfError::recoverable().with_detail("B-tree node signature is not TREE"));
    }
    TAVRO_TRY(auto node_type, ctx.byte());
    TAVRO_TRY_VOID(ctx.byte());  // node level
    const auto entries_pos = ctx.position();
    auto entries = ctx.u16();
    if (!entries || *entries > 4096) {
        ctx.seek(entries_pos);
        return fail(labelled("Tree entries used", "<= 0x1000"));
    }
    TAVRO_TRY_VOID(ctx.address());  // left sibling
    TAVRO_TRY_VOID(ctx.address());  // right sibling

    const std::size_t r = ds.rank;
    const std::size_t d = layout.size();
    // The element size is read from layout[r], the entry behind the chunk dimensions, so the
    // layout must be longer than the rank.
    if (r >= d) return fail(HdfError::fatal().with_detail("chunk layout has no element dimension"));
    const std::uint32_t element_size = layout[r];
    // Rank 0 keeps the value 1, a single element. Otherwise the chunk dimensions are multiplied:
    // 10 x 20 gives 200, and with 4-byte elements chunk_bytes is 800.
    std::uint32_t elements = 1;
    if (r > 0) {
        for (std::size_t i = 0; i < std::min(d, r); ++i) elements = mul_sat32(elements, layout[i]);
    }
    BRENN_HDF_INFO(kTreeTarget, "Tree elements: {}, size: {}", elements, element_size);
    if (element_size < 1 || element_size > 16 || elements < 1 || elements > kMaxChunkElements) {
        return fail(HdfError::fatal().with_detail(
            "chunk element count or size beyond the reader's limits"));
    }
    const std::size_t chunk_bytes = static_cast<std::size_t>(elements) * element_size;

    // Charged before the allocation, so an oversized dataset fails before the memory is requested.
    // The chunk buffer is charged once because it is reused for all chunks.
    TAVRO_TRY_VOID(ctx.charge(total_size));
    if (node_type != 0) TAVRO_TRY_VOID(ctx.charge(chunk_bytes));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(total_size), 0);
    if (node_type == 0) {
        // Type 0 nodes hold no chunks; the entries are stepped over and the result stays all zero.
        TAVRO_TRY_VOID(ctx.skip(2ull * *entries * ctx.size_of_lengths));
    } else {
        // Bounds the inflation work of hostile nodes whose keys repeat one chunk.
        std::uint64_t budget = mul_sat(total_size, 8) + (64u << 20);
        std::vector<std::uint64_t> offsets(r);
        std::vector<std::uint8_t> inflated;
        // Each round reads a key (size, mask, offsets) and then the address of its chunk. The
        // bound is a ceiling; the loop usually ends at the break below.
        for (std::uint32_t i = 0; i < 2u * *entries; ++i) {
            TAVRO_TRY(auto chunk_size, ctx.u32());
            const auto mask_pos = ctx.position();
            auto mask = ctx.u32();
            // A set bit means that a filter was skipped for this chunk. Since both filters are
            // always undone here, such a chunk would come out garbled.
            if (!mask || *mask != 0) {
                ctx.seek(mask_pos);
                return fail(labelled("TREE filter mask", "all filters must be enabled (0)"));
            }
            for (std::size_t a = 0; a < r; ++a) {
                TAVRO_TRY(auto o, ctx.u64());
                offsets[a] = o;
            }
            TAVRO_TRY(auto element_offset, ctx.u64());
            // A key with a nonzero element offset ends the list, and no chunk address is read for
            // it.
            if (element_offset != 0) break;
            BRENN_HDF_INFO(kTreeTarget, "start {}", fmt::join(offsets, ", "));
            TAVRO_TRY(auto child, ctx.address());
            BRENN_HDF_INFO(kTreeTarget, " data at {:#x} len {}", child, chunk_size);
            if (!ctx.address_valid(child)) {
                return fail(HdfError::fatal().with_detail("chunk address outside the file"));
            }
            // Tested before the subtraction so the unsigned budget can't wrap. For a 1 MiB dataset
            // it starts at 8 + 64 = 72 MiB, enough for 1152 chunks of 64 KiB.
            if (budget < chunk_bytes) {
                return fail(HdfError::fatal().with_detail("chunk data beyond the reader's limits"));
            }
            budget -= chunk_bytes;
            if (inflated.size() != chunk_bytes) inflated.resize(chunk_bytes);
            // The chunk lies elsewhere in the file; every way out below puts the cursor back into
            // the node, where the next key is read.
            const auto saved = ctx.position();
            ctx.seek(child);
            auto compressed = ctx.take(chunk_size);
            if (!compressed) {
                ctx.seek(saved);
                return fail(
                    HdfError::recoverable().with_detail("chunk runs past the end of the file"));
            }
            auto produced = inflate_into(*compressed, inflated);
            // The exact size matters because the buffer is reused: after a short chunk its tail
            // would still hold bytes of the previous one, and scatter_chunk would copy them.
            if (!produced || *produced != chunk_bytes) {
                ctx.seek(saved);
                return fail(HdfError::fatal().with_detail("chunk does not inflate to " +
                                                          std::to_string(chunk_bytes) + " bytes"));
            }
            auto placed = scatter_chunk(inflated, elements, element_size, layout, offsets, ds, out);
            ctx.seek(saved);
            if (!placed) return fail(placed.error());
        }
    }
    TAVRO_TRY_VOID(ctx.skip(4));
    return out;
}

}  // namespace brenn::hdf
