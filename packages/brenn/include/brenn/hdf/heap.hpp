/*
 * Turns heap storage into attributes, links and raw global heap objects, all read through a shared
 * ReadContext. Fractal heap header fields steer the block readers, which take the heap as const
 * and hand back what they find in a separate HeapLists. Global heap collections are independent of
 * this and yield plain indexed objects.
 */
#pragma once
// Fractal heaps (dense link and attribute storage) and global heap collections.

#include <cstdint>
#include <vector>

#include "brenn/hdf/context.hpp"
#include "brenn/hdf/types.hpp"

namespace brenn::hdf {

struct HeapLists {
    std::vector<Attribute> attributes;
    std::vector<Link> links;
};

struct FractalHeap {
    std::uint16_t heap_id_length = 0;
    std::uint16_t filters_encoded_length = 0;
    std::uint8_t flags = 0;
    std::uint32_t maximum_managed_object_size = 0;
    std::uint64_t next_huge_object_id = 0;
    std::uint64_t huge_objects_btree_address = 0;
    std::uint64_t managed_free_space = 0;
    std::uint64_t managed_free_space_manager_address = 0;
    std::uint64_t managed_space = 0;
    std::uint64_t allocated_managed_space = 0;
    std::uint64_t direct_block_iterator_offset = 0;
    std::uint64_t managed_object_count = 0;
    std::uint64_t huge_objects_size = 0;
    std::uint64_t huge_object_count = 0;
    std::uint64_t tiny_objects_size = 0;
    std::uint64_t tiny_object_count = 0;
    std::uint16_t table_width = 0;
    std::uint64_t starting_block_size = 0;
    std::uint64_t maximum_direct_block_size = 0;
    std::uint16_t maximum_heap_size = 0;
    std::uint16_t starting_root_rows = 0;
    std::uint64_t root_block_address = 0;
    // Zero means the root block is a direct block; any other count means it is an indirect block
    // with that many rows.
    std::uint16_t current_root_rows = 0;
    // The format stores this size, the mask and the filter information only when
    // filters_encoded_length is nonzero.
    std::uint64_t filtered_root_direct_block_size = 0;
    std::uint32_t filter_mask = 0;
    std::vector<std::uint8_t> filter_information;

    std::vector<Attribute> attributes;
    std::vector<Link> links;

    // Tests bit 1 alone: flags 0x03 gives true, 0x01 gives false. The answer changes the direct
    // block header's length, since a checksum precedes the objects.
    bool direct_blocks_checksummed() const { return (flags & 0x02) != 0; }

    static HdfResult<FractalHeap> parse(ReadContext& ctx);
    static HdfResult<HeapLists> indirect_block(ReadContext& ctx, const FractalHeap& heap,
                                               std::uint64_t block_size);
    static HdfResult<HeapLists> direct_block(ReadContext& ctx, const FractalHeap& heap);
};

// One heap object of kind 1 (a link, or an older attribute message).
HdfResult<void> read_heap_attribute_v1(ReadContext& ctx, HeapLists& out);
// One heap object of kind 3 (an attribute message with a text value).
HdfResult<void> read_heap_attribute_v3(ReadContext& ctx, std::uint64_t name_length, HeapLists& out);

struct GlobalHeapObject {
    // Matches GlobalHeapId::index; search by it, not by vector position, because indices may have
    // gaps.
    std::uint16_t index = 0;
    std::uint64_t size = 0;
    // A zero is ambiguous, so check size first. Two bytes 34 12 give 0x1234.
    std::uint64_t value = 0;  // little-endian data when size <= 8, else 0
};

struct GlobalHeapCollection {
    static HdfResult<std::vector<GlobalHeapObject>> parse(ReadContext& ctx);
};

}  // namespace brenn::hdf
