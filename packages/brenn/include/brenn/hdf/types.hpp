#pragma once
// Records of the HDF5 object model that the header messages produce.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenn::hdf {

struct Dataspace {
    std::uint8_t version = 0;
    std::uint8_t rank = 0;
    std::uint8_t flags = 0;
    std::uint8_t type = 0;  // version 2 only
    std::vector<std::uint64_t> dimension_sizes;
    std::vector<std::uint64_t> maximum_sizes;  // empty unless flags bit 0

    // Product of the dimension sizes (1 for rank 0), saturating at the u64 maximum.
    std::uint64_t element_count() const;
};

enum class DatatypeClass : std::uint8_t {
    FixedPoint = 0,
    FloatingPoint = 1,
    Time = 2,
    String = 3,
    BitField = 4,
    Opaque = 5,
    Compound = 6,
    Reference = 7,
    Enumerated = 8,
    VariableLength = 9,
    Array = 10,
};

struct FixedPointProperties {
    std::uint16_t bit_offset = 0;
    std::uint16_t bit_precision = 0;
};

struct FloatingPointProperties {
    std::uint16_t bit_precision = 0;
    std::uint8_t exponent_location = 0;
    std::uint8_t exponent_size = 0;
    std::uint8_t mantissa_size = 0;
    std::uint32_t exponent_bias = 0;
};

struct Datatype {
    std::uint8_t class_id = 0;    // low 4 bits of the first byte
    std::uint8_t version = 0;     // high 4 bits
    std::uint32_t bit_field = 0;  // 24 bits
    std::uint32_t size = 0;       // bytes, below 64
    std::optional<FixedPointProperties> fixed_point;
    std::optional<FloatingPointProperties> floating_point;
    std::uint32_t member_count = 0;  // compound
    bool variable_length = false;    // class 9: the class data below is the base type's
    std::uint8_t base_class_id = 0;  // class 9 only

    // Fixed- and floating-point types stored most significant byte first.
    bool big_endian() const;
};

struct LinkInfo {
    std::uint8_t flags = 0;
    std::optional<std::uint64_t> maximum_creation_index;
    std::uint64_t fractal_heap_address = 0;
    std::uint64_t name_index_btree_address = 0;
    std::optional<std::uint64_t> creation_order_index_address;
};

struct AttributeInfo {
    std::uint8_t flags = 0;
    std::optional<std::uint16_t> maximum_creation_index;
    std::uint64_t fractal_heap_address = 0;
    std::uint64_t name_index_btree_address = 0;
    std::optional<std::uint64_t> creation_order_index_address;
};

struct LinkPhaseChange {
    std::uint16_t maximum_compact = 0;
    std::uint16_t minimum_dense = 0;
};

struct GroupInfo {
    std::uint8_t flags = 0;
    std::optional<LinkPhaseChange> link_phase_change;
    std::optional<std::uint16_t> estimated_entries;
    std::optional<std::uint16_t> estimated_name_length;
};

// Where the global heap keeps one element of a variable-length sequence: its element
// count, the collection's address and the object's index in it.
struct GlobalHeapId {
    std::uint32_t length = 0;
    std::uint64_t collection = 0;
    std::uint32_t index = 0;

    friend bool operator==(const GlobalHeapId&, const GlobalHeapId&) = default;
};

struct Attribute {
    std::string name;
    std::optional<std::string> value;
    // An attribute of variable-length sequences of object references (DIMENSION_LIST has
    // one per dimension) has no value but these; empty for every other attribute.
    std::vector<GlobalHeapId> references = {};

    friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Link {
    std::string name;
    std::uint64_t address = 0;

    friend bool operator==(const Link&, const Link&) = default;
};

struct Continuation {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
};

}  // namespace brenn::hdf
