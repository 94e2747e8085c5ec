#pragma once
// Version 2 object headers and the data objects (groups and datasets) built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brenn/hdf/context.hpp"
#include "brenn/hdf/types.hpp"

namespace brenn::hdf {

namespace object_flags {
inline constexpr std::uint8_t kSizeOfChunk = 0x03;
inline constexpr std::uint8_t kAttributeCreationOrderTracked = 0x04;
inline constexpr std::uint8_t kAttributeCreationOrderIndexed = 0x08;
inline constexpr std::uint8_t kNonDefaultAttributesStored = 0x10;
inline constexpr std::uint8_t kTimestampsStored = 0x20;
}  // namespace object_flags

namespace message_flags {
inline constexpr std::uint8_t kMessageDataConst = 0x01;
inline constexpr std::uint8_t kMessageShared = 0x02;
inline constexpr std::uint8_t kMessageNonShareable = 0x04;
inline constexpr std::uint8_t kInternal1 = 0x08;
inline constexpr std::uint8_t kInternal2 = 0x10;
inline constexpr std::uint8_t kInternal3 = 0x20;
inline constexpr std::uint8_t kMessageShareable = 0x40;
inline constexpr std::uint8_t kInternal4 = 0x80;
}  // namespace message_flags

inline constexpr std::uint64_t kMaxChunkZeroSize = 0x1000000;

struct NoContent {};
struct DataLayoutContent {
    std::vector<std::uint8_t> data;
};

struct HeaderMessage {
    std::uint8_t type = 0;
    std::uint16_t size = 0;
    std::uint8_t flags = 0;
    std::variant<NoContent, Dataspace, LinkInfo, Datatype, DataLayoutContent, GroupInfo, Attribute,
                 Continuation, AttributeInfo>
        content;
};

struct DataObject {
    std::string name;
    std::uint64_t address = 0;
    std::uint8_t flags = 0;  // object flags & 0x2F
    std::optional<Dataspace> dataspace;
    std::optional<Datatype> datatype;
    // The dataset's bytes in row-major order. Fixed- and floating-point elements are
    // always little-endian here: big-endian elements are swapped when the object is built.
    std::vector<std::uint8_t> data;
    std::optional<LinkInfo> link_info;
    std::optional<GroupInfo> group_info;
    std::optional<AttributeInfo> attribute_info;
    std::vector<Attribute> attributes;
    std::vector<Link> links;

    // Parses the object header at the cursor; the cursor ends after chunk 0's checksum.
    static HdfResult<DataObject> parse(std::string name, ReadContext& ctx);

    // First attribute / link of that exact name, or nullptr.
    const Attribute* find_attribute(std::string_view attribute_name) const;
    const Link* find_link(std::string_view link_name) const;
};

HdfResult<HeaderMessage> parse_header_message(std::uint8_t object_flags, ReadContext& ctx);
HdfResult<std::vector<HeaderMessage>> collect_all_messages(const Continuation& continuation,
                                                           std::uint8_t object_flags,
                                                           ReadContext& ctx);

}  // namespace brenn::hdf
