/*
 * Walks a fractal heap from its header through its blocks and collects the links and attributes
 * found there, and separately lists the objects of a global heap collection. FractalHeap::parse
 * reads the header, then hands the root to indirect_block or direct_block; the direct blocks
 * decode objects with the two read_heap_attribute functions, and the results are merged back into
 * the heap. The block readers work at the cursor of the shared ReadContext, so callers save it,
 * seek to the block and restore it afterwards. Nesting depth and scan budget also live in that
 * context and span all blocks of one heap.
 */
#include "brenn/hdf/heap.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/try.hpp"

#include "log_budget.hpp"
#include "util.hpp"

namespace brenn::hdf {

using detail::fail;
using detail::labelled;

namespace {

constexpr std::string_view kHeapTarget = "brenn::hdf::fractal_heap";
constexpr std::string_view kGcolTarget = "brenn::hdf::gcol";

int floor_log2(std::uint64_t v) {
    // v must not be 0, for which __builtin_clzll is undefined; indirect_block refuses zero sizes
    // before calling. 512 gives 9, and so does 1023.
    return 63 - __builtin_clzll(v);
}

std::size_t block_offset_width(const FractalHeap& heap) {
    // maximum_heap_size is taken as a number of bits and rounded up to whole bytes: 32 gives 4, 33
    // gives 5. Above 64 the result exceeds 8 and sized() refuses it.
    return (static_cast<std::size_t>(heap.maximum_heap_size) + 7) / 8;
}

std::uint32_t prefix_width(float value) {
    // Bytes needed for log2(value) bits, rounded up: 4096 has log2 12, and 12 / 8 rounds up to 2.
    // A value of 0 gives minus infinity, which the clamp turns into 0.
    const float w = std::ceil(std::log2(value) / 8.0f);
    return static_cast<std::uint32_t>(std::clamp(w, 0.0f, 255.0f));
}

void append(HeapLists& to, HeapLists&& from) {
    for (auto& a : from.attributes) to.attributes.push_back(std::move(a));
    for (auto& l : from.links) to.links.push_back(std::move(l));
}

// The bytes one heap parse may scan in its direct blocks: hostile heaps can point
// many entries at one large block.
std::uint64_t scan_budget(const ReadContext& ctx) {
    // Four times the file size, but at least 1 MiB: a 100 KiB file gets 1 MiB, a 10 MiB file gets
    // 40 MiB.
    return std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(ctx.image().size()), 1u << 20);
}

}  // namespace

// Expects the cursor on the header signature. The fields have no tags, so the order of the reads
// is the format: moving or dropping one shifts all that follow. On success the cursor ends just
// behind the header, wherever the blocks lie.
HdfResult<FractalHeap> FractalHeap::parse(ReadContext& ctx) {
    FractalHeap h;
    if (!detail::read_signature(ctx, "FRHP")) {
        return fail(HdfError::recoverable().with_detail("fractal heap signature is not FRHP"));
    }
    const auto version_pos = ctx.position();
    auto version = ctx.byte();
    // A failed read and a wrong value share this branch, so both give the same labelled error with
    // the cursor back on the version byte. Later checked fields follow the same pattern.
    if (!version || *version != 0) {
        ctx.seek(version_pos);
        return fail(labelled("Fractal heap version", "0"));
    }
    TAVRO_TRY(auto id_length, ctx.u16());
    h.heap_id_length = id_length;
    const auto encoded_pos = ctx.position();
    auto encoded = ctx.u16();
    // Also caps the filter information copied further down at 0x8000 bytes.
    if (!encoded || *encoded > 0x8000) {
        ctx.seek(encoded_pos);
        return fail(labelled("Fractal heap encoded length", "<= 0x8000"));
    }
    h.filters_encoded_length = *encoded;
    TAVRO_TRY(auto flags, ctx.byte());
    h.flags = flags;
    TAVRO_TRY(auto max_managed, ctx.u32());
    h.maximum_managed_object_size = max_managed;
    TAVRO_TRY(auto next_huge, ctx.length());
    h.next_huge_object_id = next_huge;
    TAVRO_TRY(auto huge_btree, ctx.address());
    h.huge_objects_btree_address = huge_btree;
    TAVRO_TRY(auto free_space, ctx.length());
    h.managed_free_space = free_space;
    TAVRO_TRY(auto free_manager, ctx.address());
    h.managed_free_space_manager_address = free_manager;
    TAVRO_TRY(auto managed_space, ctx.length());
    h.managed_space = managed_space;
    TAVRO_TRY(auto allocated, ctx.length());
    h.allocated_managed_space = allocated;
    TAVRO_TRY(auto iterator, ctx.length());
    h.direct_block_iterator_offset = iterator;
    TAVRO_TRY(auto managed_count, ctx.length());
    h.managed_object_count = managed_count;
    TAVRO_TRY(auto huge_size, ctx.length());
    h.huge_objects_size = huge_size;
    TAVRO_TRY(auto huge_count, ctx.length());
    h.huge_object_count = huge_count;
    TAVRO_TRY(auto tiny_size, ctx.length());
    h.tiny_objects_size = tiny_size;
    TAVRO_TRY(auto tiny_count, ctx.length());
    h.tiny_object_count = tiny_count;
    TAVRO_TRY(auto width, ctx.u16());
    h.table_width = width;
    TAVRO_TRY(auto start_size, ctx.length());
    h.starting_block_size = start_size;
    TAVRO_TRY(auto max_direct, ctx.length());
    h.maximum_direct_block_size = max_direct;
    TAVRO_TRY(auto max_heap, ctx.u16());
    h.maximum_heap_size = max_heap;
    TAVRO_TRY(auto start_rows, ctx.u16());
    h.starting_root_rows = start_rows;
    TAVRO_TRY(auto root, ctx.address());
    h.root_block_address = root;
    TAVRO_TRY(auto rows, ctx.u16());
    h.current_root_rows = rows;
    // These three fields are present only when the heap has filters; reading them otherwise would
    // consume the checksum and what lies behind it.
    if (h.filters_encoded_length != 0) {
        TAVRO_TRY(auto filtered_size, ctx.length());
        h.filtered_root_direct_block_size = filtered_size;
        TAVRO_TRY(auto mask, ctx.u32());
        h.filter_mask = mask;
        TAVRO_TRY(auto info, ctx.take(h.filters_encoded_length));
        h.filter_information.assign(info.begin(), info.end());
    }
    TAVRO_TRY_VOID(ctx.skip(4));  // checksum

    // Only objects stored inside blocks are collected below, so a heap that counts huge or tiny
    // ones is refused instead of giving an incomplete list.
    if (h.huge_object_count != 0 || h.tiny_object_count != 0) {
        return fail(HdfError::fatal().with_detail("fractal heap with huge or tiny objects"));
    }
    // A root address that isn't valid is no error: the heap is returned with empty lists.
    if (ctx.address_valid(h.root_block_address)) {
        const auto saved = ctx.position();
        ctx.seek(h.root_block_address);
        // Starts afresh for each heap, so one large heap doesn't use up the allowance of the next.
        ctx.heap_scan_budget = scan_budget(ctx);
        // Zero rows means that the root is itself a direct block; otherwise it is an indirect
        // block that holds a table of block addresses.
        auto lists = h.current_root_rows != 0 ? indirect_block(ctx, h, h.starting_block_size)
                                              : direct_block(ctx, h);
        // Restored before the result is checked, so the cursor is behind the header on failure
        // too.
        ctx.seek(saved);
        if (!lists) return fail(lists.error());
        h.attributes = std::move(lists->attributes);
        h.links = std::move(lists->links);
    }
    return h;
}

// Reads the block's table entry by entry and merges what each direct block yields, keeping table
// order. block_size goes into the row count.
HdfResult<HeapLists> FractalHeap::indirect_block(ReadContext& ctx, const FractalHeap& heap,
                                                 std::uint64_t block_size) {
    // The depth sits in the context, so a direct block reached from here counts as one level
    // deeper.
    if (ctx.depth >= kHeapDepthLimit) {
        return fail(HdfError::fatal().with_detail("fractal heap blocks nested too deeply"));
    }
    ++ctx.depth;
    if (!detail::read_signature(ctx, "FHIB")) {
        return fail(
            HdfError::recoverable().with_detail("fractal heap block signature is not FHIB"));
    }
    const auto version_pos = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 0) {
        ctx.seek(version_pos);
        return fail(labelled("FHIB version", "0"));
    }
    TAVRO_TRY_VOID(ctx.address());  // heap header address
    TAVRO_TRY(auto block_offset, ctx.sized(block_offset_width(heap)));
    // Only the block at the start of the heap's address space is accepted here, which is the root.
    if (block_offset != 0) {
        return fail(
            HdfError::fatal().with_detail("root indirect block with a nonzero block offset"));
    }
    // Must come before the logarithms below, which are undefined for 0.
    if (block_size == 0 || heap.starting_block_size == 0 || heap.maximum_direct_block_size == 0) {
        return fail(HdfError::fatal().with_detail("fractal heap block size of 0"));
    }
    const int start_log = floor_log2(heap.starting_block_size);
    const std::int64_t rows = floor_log2(block_size) - start_log + 1;
    // The first two rows both use the starting size and later rows double it, hence the 2. With a
    // start of 512 and a maximum of 65536 this is 16 - 9 + 2 = 9 rows.
    const std::int64_t max_direct_rows = floor_log2(heap.maximum_direct_block_size) - start_log + 2;
    const std::int64_t direct_rows = std::min(rows, max_direct_rows);
    HeapLists out;
    // A maximum far below the starting size makes the row count negative: a start of 512 and a
    // maximum of 64 give 6 - 9 + 2 = -1. Such a table is read as having no entries.
    const std::int64_t entries = direct_rows > 0 ? direct_rows * heap.table_width : 0;
    for (std::int64_t i = 0; i < entries; ++i) {
        TAVRO_TRY(auto address, ctx.address());
        // With filters each entry also carries a size and a mask. The values are not used, but
        // they must be consumed for the next address to line up.
        if (heap.filters_encoded_length != 0) {
            TAVRO_TRY_VOID(ctx.length());
            TAVRO_TRY_VOID(ctx.u32());
        }
        BRENN_HDF_INFO(kHeapTarget, "Processing direct block at {:#x}", address);
        // Slots without a valid address are passed over, so unused table entries add nothing.
        if (ctx.address_valid(address)) {
            const auto saved = ctx.position();
            ctx.seek(address);
            auto lists = direct_block(ctx, heap);
            ctx.seek(saved);
            if (!lists) return fail(lists.error());
            append(out, std::move(*lists));
        }
    }
    ctx.leave();
    return out;
}

// Reads objects one after another until a zero kind byte. Each starts with a kind byte, an offset
// and a length, whose widths follow from the heap header; the kind decides how the rest is
// decoded.
HdfResult<HeapLists> FractalHeap::direct_block(ReadContext& ctx, const FractalHeap& heap) {
    if (ctx.depth >= kHeapDepthLimit) {
        return fail(HdfError::fatal().with_detail("fractal heap blocks nested too deeply"));
    }
    ++ctx.depth;
    if (!detail::read_signature(ctx, "FHDB")) {
        return fail(
            HdfError::recoverable().with_detail("fractal heap block signature is not FHDB"));
    }
    const auto version_pos = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 0) {
        ctx.seek(version_pos);
        return fail(labelled("FHDB version", "0"));
    }
    TAVRO_TRY_VOID(ctx.address());  // heap header address
    TAVRO_TRY_VOID(ctx.sized(block_offset_width(heap)));
    // The checksum sits before the first object; left unread, its first byte would be taken for an
    // object kind.
    if (heap.direct_blocks_checksummed()) TAVRO_TRY_VOID(ctx.u32());

    const std::uint32_t offset_width = prefix_width(static_cast<float>(heap.maximum_heap_size));
    // The smaller limit bounds an object's length. A maximum block of 65536 and a maximum object
    // of 4096 give 4096, so the length field is 2 bytes wide.
    const std::uint64_t length_basis =
        std::min<std::uint64_t>(heap.maximum_direct_block_size, heap.maximum_managed_object_size);
    const std::uint32_t length_width = prefix_width(static_cast<float>(length_basis));
    if (offset_width > 8 || length_width > 8) {
        return fail(HdfError::fatal().with_detail("fractal heap object prefix wider than 8 bytes"));
    }

    HeapLists out;
    for (;;) {
        const auto object_start = ctx.position();
        auto kind = ctx.byte();
        if (!kind)
            return fail(HdfError::recoverable().with_detail(
                "fractal heap block ends without a terminator"));
        // Kind 0 is the regular end. Running out of bytes before it is an error, even if objects
        // were already read.
        if (*kind == 0) break;
        // The offset isn't needed, since the objects are read in sequence.
        TAVRO_TRY_VOID(ctx.skip(offset_width));
        TAVRO_TRY(auto length, ctx.sized(length_width));
        if (length > 0x10000000) {
            return fail(
                HdfError::fatal().with_detail("fractal heap object longer than 0x10000000 bytes"));
        }
        // Kind 1 finds its end from its own fields and ignores the length, kind 3 takes it as the
        // length of the name, and unknown kinds use it to step over the object.
        if (*kind == 1) {
            TAVRO_TRY_VOID(read_heap_attribute_v1(ctx, out));
        } else if (*kind == 3) {
            TAVRO_TRY_VOID(read_heap_attribute_v3(ctx, length, out));
        } else {
            BRENN_HDF_WARN(kHeapTarget, "Unknown fractal heap type: {}", *kind);
            TAVRO_TRY_VOID(ctx.skip(length));
        }
        // Counts the whole object from its kind byte. The check comes before the subtraction
        // because the unsigned budget would wrap. The budget is shared by all direct blocks of the
        // heap, so repeated entries for one block are charged each time.
        const std::uint64_t used = ctx.position() - object_start;
        if (used > ctx.heap_scan_budget) {
            return fail(
                HdfError::fatal().with_detail("fractal heap scan beyond the reader's limits"));
        }
        ctx.heap_scan_budget -= used;
    }
    ctx.leave();
    return out;
}

// Decodes one kind 1 object, which is a link when the subkind is 0 and an attribute when it is
// 0x40008 or 0x80008. Other subkinds are a fatal error, because the code has no rule for where
// they end.
HdfResult<void> read_heap_attribute_v1(ReadContext& ctx, HeapLists& out) {
    TAVRO_TRY(auto subkind, ctx.u32());
    if (subkind == 0) {
        const auto pos = ctx.position();
        auto unknown = ctx.u16();
        if (!unknown || *unknown != 0) {
            ctx.seek(pos);
            return fail(labelled("FHDB type 1 unknown3", "0x0000"));
        }
        auto name_length = ctx.byte();
        if (!name_length)
            return fail(labelled("FHDB type 1 name length", "reasonable name length"));
        // Link names must be valid UTF-8, while the attribute names below are decoded with
        // replacement characters. The length comes from one byte, so a name has at most 255 bytes.
        TAVRO_TRY(auto name, ctx.strict_text(*name_length));
        TAVRO_TRY(auto address, ctx.address());
        BRENN_HDF_INFO(kHeapTarget, "Directory entry: {} at address {:#x}", name, address);
        out.links.push_back(Link{std::move(name), address});
        return {};
    }
    if (subkind == 0x40008 || subkind == 0x80008) {
        std::vector<std::uint8_t> bytes;
        std::optional<std::size_t> nul;
        bool found_type = false;
        // Collects bytes up to the 0x13 marker, which is consumed but not stored, and gives up
        // after 256. The first NUL is remembered, but the scan goes on, since padding may stand
        // between name and marker.
        while (bytes.size() < 256) {
            TAVRO_TRY(auto b, ctx.byte());
            if (b == 0x13) {
                found_type = true;
                break;
            }
            if (b == 0 && !nul) nul = bytes.size();
            bytes.push_back(b);
        }
        // The name ends at the first NUL, else at the marker; with neither it is empty. The bytes
        // "NAME" 00 00 13 give a NUL at 4 and the name "NAME".
        std::size_t name_end = nul ? *nul : (found_type ? bytes.size() : 0);
        std::string name = trim_blanks(decode_lossy_utf8(std::span(bytes).first(name_end)));
        const auto reserved_pos = ctx.position();
        auto reserved = ctx.sized(3);
        if (!reserved || *reserved != 0) {
            ctx.seek(reserved_pos);
            return fail(labelled("Complex attribute reserved bytes", "0x000000"));
        }
        const auto length_pos = ctx.position();
        auto value_length = ctx.u32();
        if (!value_length || *value_length > 4096) {
            ctx.seek(length_pos);
            return fail(labelled("Complex attribute value length", "<= 0x1000"));
        }
        TAVRO_TRY(auto form, ctx.u64());
        Attribute attribute{std::move(name), std::nullopt};
        // Form 1 has text behind it. Form 0x2000002 leaves the value as nullopt and consumes no
        // value bytes, so value_length plays no part there.
        if (form == 1) {
            TAVRO_TRY(auto value, ctx.strict_text(*value_length));
            attribute.value = std::move(value);
        } else if (form != 0x2000002) {
            BRENN_HDF_WARN(kHeapTarget, "Unknown complex attribute format: {:#x}", form);
            return fail(HdfError::fatal().with_detail("unknown attribute form in a fractal heap"));
        }
        BRENN_HDF_INFO(kHeapTarget, "Complex attribute: {} = {}", attribute.name,
                       attribute.value.value_or(""));
        out.attributes.push_back(std::move(attribute));
        return {};
    }
    BRENN_HDF_WARN(kHeapTarget, "FHDB type 1 unsupported values {:x}", subkind);
    return fail(HdfError::fatal().with_detail("unsupported object in a fractal heap"));
}

// Decodes one kind 3 object and appends its attribute. The attribute is added only after all
// fields have been read, so a failure leaves out unchanged.
HdfResult<void> read_heap_attribute_v3(ReadContext& ctx, std::uint64_t name_length,
                                       HeapLists& out) {
    const auto magic_pos = ctx.position();
    auto magic = ctx.sized(5);
    // Five bytes, lowest first, so the file holds 08 00 04 00 00.
    if (!magic || *magic != 0x0000040008) {
        ctx.seek(magic_pos);
        return fail(labelled("FHDB type 3 magic", "0x0000040008"));
    }
    TAVRO_TRY(auto raw_name, ctx.lossy_text(name_length));
    // Names may be padded, so blanks and NULs at both ends are removed.
    Attribute attribute{trim_blanks(raw_name), std::nullopt};
    const auto magic2_pos = ctx.position();
    auto magic2 = ctx.u32();
    if (!magic2 || *magic2 != 0x13) {
        ctx.seek(magic2_pos);
        return fail(labelled("FHDB type 3 magic2", "0x00000013"));
    }
    const auto length_pos = ctx.position();
    auto value_length = ctx.u16();
    if (!value_length || *value_length > 4096) {
        ctx.seek(length_pos);
        return fail(labelled("FHDB type 3 value length", "<= 0x1000"));
    }
    TAVRO_TRY(auto form, ctx.sized(6));
    // The form separates three outcomes: 0x20000 has text to read, 0x20000020000 is an empty
    // string, and 0x20200 is an attribute without a value (nullopt). Callers can tell the last two
    // apart.
    if (form == 0x20000) {
        TAVRO_TRY(auto value, ctx.lossy_text(*value_length));
        attribute.value = trim_blanks(value);
    } else if (form == 0x20000020000) {
        attribute.value = std::string();
    } else if (form != 0x20200) {
        BRENN_HDF_WARN(kHeapTarget, "Unsupported FHDB type 3 value format: {:#x}", form);
        return fail(HdfError::fatal().with_detail("unsupported attribute form in a fractal heap"));
    }
    out.attributes.push_back(std::move(attribute));
    return {};
}

// Lists the objects of one collection, with the cursor on its signature. An object keeps its index
// and size, and its content only if that fits into 8 bytes.
HdfResult<std::vector<GlobalHeapObject>> GlobalHeapCollection::parse(ReadContext& ctx) {
    const auto start = ctx.position();
    if (!detail::read_signature(ctx, "GCOL")) {
        // A wrong signature puts the cursor back at the start of the collection.
        ctx.seek(start);
        return fail(HdfError::recoverable().label("GCOL signature"));
    }
    const auto version_pos = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 1) {
        ctx.seek(version_pos);
        return fail(labelled("GCOL version", "1"));
    }
    TAVRO_TRY_VOID(ctx.skip(3));
    const auto size_pos = ctx.position();
    auto size = ctx.length();
    // Fatal errors are passed on as they are; only a recoverable one is replaced by the labelled
    // error below.
    if (!size && size.error().is_fatal()) return fail(size.error());
    // The cap of 16 GiB also keeps start + *size from overflowing.
    if (!size || *size > 0x400000000) {
        ctx.seek(size_pos);
        return fail(HdfError::recoverable().label("GCOL collection size"));
    }
    if (ctx.size_of_lengths > 8) {
        return fail(HdfError::fatal().with_detail("size of lengths above 8"));
    }
    // The size counts from the signature, not from the end of the collection header.
    const std::uint64_t end = start + *size;
    // Index, reference count and four skipped bytes make 8, plus the object's size field: 16 with
    // 8-byte lengths.
    const std::uint64_t header = 8 + ctx.size_of_lengths;
    std::vector<GlobalHeapObject> objects;
    // Stops once no full object header fits before the end, so a collection needs no closing
    // entry; an index of 0 ends it earlier.
    while (ctx.position() + header <= end) {
        TAVRO_TRY(auto index, ctx.u16());
        if (index == 0) break;
        TAVRO_TRY_VOID(ctx.u16());  // reference count
        TAVRO_TRY_VOID(ctx.skip(4));
        TAVRO_TRY(auto object_size, ctx.length());
        GlobalHeapObject object{index, object_size, 0};
        // The content is read as a little-endian integer. A size of 0 yields the value 0, and so
        // does a larger object, whose content is skipped, so the size must be looked at to tell
        // them apart.
        if (object_size <= 8) {
            TAVRO_TRY(auto value, ctx.sized(object_size));
            object.value = value;
            BRENN_HDF_INFO(kGcolTarget, "GCOL object {} size {} value {:#x}", index, object_size,
                           value);
        } else {
            BRENN_HDF_WARN(kGcolTarget, "GCOL object {} has size {} > 8, skipping value read",
                           index, object_size);
            TAVRO_TRY_VOID(ctx.skip(object_size));
        }
        objects.push_back(object);
    }
    return objects;
}

}  // namespace brenn::hdf
