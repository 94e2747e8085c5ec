#pragma once
// Parsers of the object header message bodies. Each starts at the first byte of
// the body and leaves the cursor after the last byte it used.

#include <cstdint>
#include <vector>

#include "brenn/hdf/context.hpp"
#include "brenn/hdf/types.hpp"

namespace brenn::hdf {

inline constexpr std::uint64_t kMaxDimensionSize = 1'000'000;

// Reads `rank` sizes as lengths; `maximum` admits the all-ones value (unlimited).
HdfResult<std::vector<std::uint64_t>> parse_dimension_sizes(ReadContext& ctx, std::uint8_t rank,
                                                            bool maximum);
// Also becomes the context's current dataspace.
HdfResult<Dataspace> parse_dataspace(ReadContext& ctx);
HdfResult<Datatype> parse_datatype(ReadContext& ctx);
HdfResult<void> parse_fill_value_old(ReadContext& ctx);
HdfResult<void> parse_fill_value(ReadContext& ctx);
HdfResult<LinkInfo> parse_link_info(ReadContext& ctx);
HdfResult<GroupInfo> parse_group_info(ReadContext& ctx);
HdfResult<AttributeInfo> parse_attribute_info(ReadContext& ctx);
// Validated; the filter ids are recorded in the context's current filters.
HdfResult<void> parse_filter_pipeline(ReadContext& ctx);
HdfResult<Continuation> parse_continuation(ReadContext& ctx);
HdfResult<Attribute> parse_attribute(ReadContext& ctx);
// Reads datatype, dataspace and data of an attribute; never fails: an unreadable
// value leaves the cursor where it started and gives no value. Sequences of object
// references (at most kMaxAttributeReferences) come as their global heap ids.
inline constexpr std::uint64_t kMaxAttributeReferences = 32;
struct AttributeValue {
    std::optional<std::string> text;
    std::vector<GlobalHeapId> references;
};
AttributeValue read_attribute_value(ReadContext& ctx, std::uint8_t attribute_version);

}  // namespace brenn::hdf
