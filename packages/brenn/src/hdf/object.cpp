/*
 * Turns a version 2 HDF5 object header into a DataObject. DataObject::parse checks the prefix and
 * reads the messages of the first chunk; a continuation message leads to collect_all_messages,
 * which reads a block elsewhere in the file and may recurse. The result is one flat message list,
 * from which the object's fields are filled before big-endian data is swapped and heap-stored
 * attributes and links are added. The steps share one ReadContext, so a successful detour to
 * another address has to restore the position.
 */
#include "brenn/hdf/object.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/try.hpp"

#include "brenn/hdf/heap.hpp"
#include "brenn/hdf/layout.hpp"
#include "brenn/hdf/messages.hpp"
#include "log_budget.hpp"
#include "util.hpp"

namespace brenn::hdf {

using detail::fail;
using detail::labelled;

namespace {

constexpr std::string_view kObjectTarget = "brenn::hdf::data_object";
constexpr std::string_view kMessageTarget = "brenn::hdf::ohdr_message";

// Used as a log argument, so the string is built only when BRENN_HDF_DEBUG really writes the line.
std::string object_flag_names(std::uint8_t flags) {
    std::string out;
    auto add = [&](bool set, std::string_view name) {
        if (!set) return;
        if (!out.empty()) out += " | ";
        out += name;
    };
    add((flags & object_flags::kSizeOfChunk) != 0, "kSizeOfChunk");
    add((flags & object_flags::kAttributeCreationOrderTracked) != 0,
        "kAttributeCreationOrderTracked");
    add((flags & object_flags::kAttributeCreationOrderIndexed) != 0,
        "kAttributeCreationOrderIndexed");
    add((flags & object_flags::kNonDefaultAttributesStored) != 0, "kNonDefaultAttributesStored");
    add((flags & object_flags::kTimestampsStored) != 0, "kTimestampsStored");
    return out.empty() ? std::string("(empty)") : out;
}

// The array index is the bit number, so the order of the names matters: 0x05 gives
// "kMessageDataConst | kMessageNonShareable".
std::string message_flag_names(std::uint8_t flags) {
    static constexpr std::string_view names[] = {
        "kMessageDataConst", "kMessageShared", "kMessageNonShareable", "kInternal1",
        "kInternal2",        "kInternal3",     "kMessageShareable",    "kInternal4"};
    std::string out;
    for (int bit = 0; bit < 8; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        if (!out.empty()) out += " | ";
        out += names[bit];
    }
    return out.empty() ? std::string("(empty)") : out;
}

// Bytes before a message body: type 1, size 2 and flags 1, plus a 2-byte creation order when that
// is tracked. Must match what parse_header_message reads, since the message loops use it to tell
// whether another header fits.
std::uint64_t header_size(std::uint8_t object_flags_value) {
    return (object_flags_value & object_flags::kAttributeCreationOrderTracked) != 0 ? 6 : 4;
}

// Swaps every whole element of big-endian fixed- and floating-point data into
// little-endian order.
void to_little_endian(std::vector<std::uint8_t>& data, const Datatype& type) {
    // The size test also keeps n from being 0, which would make the loop below endless.
    if (!type.big_endian() || type.size < 2) return;
    const std::size_t n = type.size;
    // With 4-byte elements and 10 bytes of data, bytes 0-3 and 4-7 are reversed and the last two
    // stay as they are.
    for (std::size_t at = 0; at + n <= data.size(); at += n) {
        std::reverse(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
}

// Reads a heap elsewhere in the file. The position is restored before the result is tested, so the
// caller continues from the same place whether the heap parsed or not.
HdfResult<HeapLists> read_heap_at(ReadContext& ctx, std::uint64_t address) {
    const auto saved = ctx.position();
    ctx.seek(address);
    auto heap = FractalHeap::parse(ctx);
    ctx.seek(saved);
    if (!heap) return fail(heap.error());
    return HeapLists{std::move(heap->attributes), std::move(heap->links)};
}

}  // namespace

// Reads one message, header and body. Types without a stored result, such as fill values and
// filters, return a message whose content is left as constructed. A failing body parser fails the
// message, and through the callers the whole object.
HdfResult<HeaderMessage> parse_header_message(std::uint8_t object_flags_value, ReadContext& ctx) {
    HeaderMessage message;
    const auto position = ctx.position();
    TAVRO_TRY(auto type, ctx.byte());
    TAVRO_TRY(auto size, ctx.u16());
    auto flags = ctx.byte();
    // 0xFA leaves bits 0 and 2 free, so 0, 1, 4 and 5 are the accepted values. Shared messages,
    // bit 1, are refused.
    if (!flags || (*flags & 0xFA) != 0) {
        return fail(labelled("OHDR message", "unsupported flags set"));
    }
    message.type = type;
    message.size = size;
    message.flags = *flags;
    // The creation order is read past and not kept, but it has to be consumed for the body to
    // start at the right byte.
    if ((object_flags_value & object_flags::kAttributeCreationOrderTracked) != 0) {
        TAVRO_TRY_VOID(ctx.u16());
    }
    BRENN_HDF_DEBUG(kMessageTarget, "message_entry: @{:#x} kind={} size={} flags={}", position,
                    type, size, message_flag_names(*flags));

    // Start of the body, against which the consumed bytes are measured after the switch. The
    // creation order field is not part of `size`.
    const auto body = ctx.position();
    switch (type) {
        case 0x0001: {
            TAVRO_TRY(auto ds, parse_dataspace(ctx));
            // The copy for the context has to be taken before the move empties ds.
            ctx.current_dataspace = ds;
            message.content = std::move(ds);
            break;
        }
        case 0x0002: {
            TAVRO_TRY(auto li, parse_link_info(ctx));
            message.content = li;
            break;
        }
        case 0x0003: {
            TAVRO_TRY(auto dt, parse_datatype(ctx));
            message.content = dt;
            break;
        }
        case 0x0004:
            TAVRO_TRY_VOID(parse_fill_value_old(ctx));
            break;
        case 0x0005:
            TAVRO_TRY_VOID(parse_fill_value(ctx));
            break;
        case 0x0008: {
            TAVRO_TRY(auto data, parse_data_layout(ctx));
            message.content = DataLayoutContent{std::move(data)};
            break;
        }
        case 0x000A: {
            TAVRO_TRY(auto gi, parse_group_info(ctx));
            message.content = gi;
            break;
        }
        case 0x000B:
            TAVRO_TRY_VOID(parse_filter_pipeline(ctx));
            break;
        case 0x000C: {
            TAVRO_TRY(auto attribute, parse_attribute(ctx));
            message.content = std::move(attribute);
            break;
        }
        case 0x0010: {
            TAVRO_TRY(auto continuation, parse_continuation(ctx));
            message.content = continuation;
            break;
        }
        case 0x0015: {
            TAVRO_TRY(auto ai, parse_attribute_info(ctx));
            message.content = ai;
            break;
        }
        case 0x0000:
            TAVRO_TRY_VOID(ctx.skip(size));
            break;
        default:
            // An unknown type is no error: its size is enough to step over it.
            BRENN_HDF_WARN(kMessageTarget, "Skipping unknown OHDR header message type {}", type);
            TAVRO_TRY_VOID(ctx.skip(size));
            break;
    }
    const std::uint64_t consumed = ctx.position() - body;
    if (consumed != size) {
        BRENN_HDF_WARN(kMessageTarget, "OHDR message length mismatch: expected {}, consumed {}",
                       size, consumed);
        // Brings the position to the next message when a parser stopped early. With size 40 and 28
        // bytes consumed it skips 12. Attributes whose value was given up rely on this, because
        // read_attribute_value goes back to where the value began.
        if (consumed < size) TAVRO_TRY_VOID(ctx.skip(size - consumed));
    }
    return message;
}

// Reads one continuation block and returns its messages with those of nested blocks put in place
// of the messages that point to them. On success the position is back where the caller left it.
HdfResult<std::vector<HeaderMessage>> collect_all_messages(const Continuation& continuation,
                                                           std::uint8_t object_flags_value,
                                                           ReadContext& ctx) {
    BRENN_HDF_INFO(kMessageTarget, " continue {:#x} {:#x}", continuation.address,
                   continuation.length);
    // A block that points back to itself would otherwise recurse without end.
    if (ctx.depth >= kContinuationDepthLimit) {
        return fail(HdfError::fatal().with_detail("continuation blocks nested too deeply"));
    }
    // Blocks may be shared by several continuation messages; bound the total work.
    if (ctx.continuation_budget == 0) {
        return fail(HdfError::fatal().with_detail("too many continuation blocks"));
    }
    // Spent per block and not given back on return, so the total for one object is bounded even
    // where the nesting stays shallow.
    --ctx.continuation_budget;
    ++ctx.depth;
    const auto saved = ctx.position();
    std::uint64_t block_end = 0;
    if (__builtin_add_overflow(continuation.address, continuation.length, &block_end) ||
        !ctx.seek(continuation.address)) {
        ctx.seek(saved);
        return fail(HdfError::recoverable().with_detail("continuation block outside the file"));
    }
    if (!detail::read_signature(ctx, "OCHK")) {
        ctx.seek(saved);
        return fail(
            HdfError::recoverable().with_detail("continuation block signature is not OCHK"));
    }
    // The last 4 bytes of the block are its checksum, which is not read as a message. A block at
    // 0x200 of length 0x40 ends at 0x240, so messages run from 0x204, behind the signature, to
    // 0x23C.
    const std::uint64_t messages_end = block_end >= 4 ? block_end - 4 : 0;
    const std::uint64_t h = header_size(object_flags_value);
    std::vector<HeaderMessage> messages;
    // The first test keeps the unsigned subtraction from wrapping once a message has run past
    // messages_end. A gap smaller than a message header ends the loop.
    while (ctx.position() <= messages_end && messages_end - ctx.position() >= h) {
        auto message = parse_header_message(object_flags_value, ctx);
        if (!message) {
            ctx.seek(saved);
            return fail(message.error());
        }
        if (auto* next = std::get_if<Continuation>(&message->content)) {
            auto inner = collect_all_messages(*next, object_flags_value, ctx);
            if (!inner) {
                ctx.seek(saved);
                return fail(inner.error());
            }
            // Inserted at the point of the continuation message, so file order is kept and no
            // Continuation ends up in the list.
            for (auto& m : *inner) messages.push_back(std::move(m));
        } else {
            messages.push_back(std::move(*message));
        }
    }
    // Measured against the bytes of the image, whereas parse_continuation compares with the end of
    // file held in the context.
    if (block_end > ctx.image().size()) {
        ctx.seek(saved);
        return fail(HdfError::recoverable().with_detail(
            "continuation block runs past the end of the file"));
    }
    ctx.seek(saved);
    ctx.leave();
    BRENN_HDF_INFO(kMessageTarget, " continue back");
    return messages;
}

// Expects the position on the OHDR signature. On success it ends behind the header's checksum, as
// the detours to continuation blocks and heaps restore it. A failure in a message or a heap fails
// the whole object; no partly filled one is returned.
HdfResult<DataObject> DataObject::parse(std::string name, ReadContext& ctx) {
    const auto address = ctx.position();
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: parsing at address {:#x}", address);
    // Filters belong to one object; without the reset, those of the object parsed before would
    // still be set for one that has no pipeline message.
    ctx.current_filters.reset();
    ctx.continuation_budget = 1024;
    if (!detail::read_signature(ctx, "OHDR")) {
        ctx.seek(address);
        return fail(HdfError::recoverable().label("data_object signature"));
    }
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: OHDR signature OK");
    const auto version_pos = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 2) {
        ctx.seek(version_pos);
        auto e = labelled("OHDR version", "2");
        e.label("data_object version");
        return fail(std::move(e));
    }
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: version OK");
    const auto flags_pos = ctx.position();
    auto raw_flags = ctx.byte();
    if (!raw_flags) return fail(raw_flags.error());
    // Has to be tested on the raw byte, because the mask below clears this bit.
    if ((*raw_flags & object_flags::kNonDefaultAttributesStored) != 0) {
        ctx.seek(flags_pos);
        auto e = labelled("OHDR flags", "unsupported flags bit 4 (Non-default attributes) set");
        e.label("data_object flags");
        return fail(std::move(e));
    }
    // Keeps bits 0 to 3 and 5 and drops the two highest bits, so object.flags can differ from the
    // stored byte.
    const std::uint8_t flags = *raw_flags & 0x2F;
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: flags={}", object_flag_names(flags));
    if ((flags & object_flags::kTimestampsStored) != 0) {
        TAVRO_TRY_VOID(ctx.skip(16));
        BRENN_HDF_DEBUG(kObjectTarget, "data_object: skipped timestamps");
    }
    const auto size_pos = ctx.position();
    // The low flag bits give the width of the size field as a power of two: 0 means 1 byte, 2
    // means 1 << 2 = 4 bytes.
    auto chunk_size = ctx.sized(std::size_t{1} << (flags & object_flags::kSizeOfChunk));
    if (!chunk_size || *chunk_size > kMaxChunkZeroSize) {
        ctx.seek(size_pos);
        return fail(HdfError::recoverable().label("data_object chunk_size"));
    }
    // The size counts message bytes alone, so the checksum starts at chunk_end. The length of a
    // continuation block, by contrast, includes its signature and checksum.
    const std::uint64_t chunk_end = ctx.position() + *chunk_size;
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: chunk_size={}, end_pos={:#x}", *chunk_size,
                    chunk_end);
    const std::uint64_t h = header_size(flags);

    BRENN_HDF_DEBUG(kObjectTarget, "data_object: parsing messages...");
    std::vector<HeaderMessage> messages;
    // A lambda, so that failures from the chunk and from continuation blocks meet in one place and
    // are logged once before the return.
    auto collect = [&]() -> HdfResult<void> {
        while (ctx.position() <= chunk_end && chunk_end - ctx.position() >= h) {
            TAVRO_TRY(auto message, parse_header_message(flags, ctx));
            if (auto* continuation = std::get_if<Continuation>(&message.content)) {
                TAVRO_TRY(auto inner, collect_all_messages(*continuation, flags, ctx));
                for (auto& m : inner) messages.push_back(std::move(m));
            } else {
                messages.push_back(std::move(message));
            }
        }
        // A gap too small for a message header may remain: with 6-byte headers, up to 5 bytes. It
        // has to be passed before the checksum.
        if (ctx.position() < chunk_end) TAVRO_TRY_VOID(ctx.skip(chunk_end - ctx.position()));
        return {};
    };
    if (auto collected = collect(); !collected) {
        BRENN_HDF_ERROR(kObjectTarget, "data_object: collect_all_messages failed: {}",
                        collected.error().text());
        return fail(collected.error());
    }
    TAVRO_TRY_VOID(ctx.skip(4));  // checksum, not verified
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: collected {} messages", messages.size());

    BRENN_HDF_DEBUG(kObjectTarget, "data_object: building from messages");
    DataObject object;
    object.name = std::move(name);
    object.address = address;
    object.flags = flags;
    for (auto& message : messages) {
        // A repeated message replaces the earlier one, while attributes accumulate. The generic
        // lambda takes the content types that have no overload of their own.
        std::visit(tavro::Overloaded{
                       [&](Dataspace& content) { object.dataspace = std::move(content); },
                       [&](LinkInfo& content) { object.link_info = content; },
                       [&](Datatype& content) { object.datatype = content; },
                       [&](DataLayoutContent& content) { object.data = std::move(content.data); },
                       [&](GroupInfo& content) { object.group_info = content; },
                       [&](Attribute& content) { object.attributes.push_back(std::move(content)); },
                       [&](AttributeInfo& content) { object.attribute_info = content; },
                       [](auto&) {},  // messages the object does not keep
                   },
                   message.content);
    }
    // Done after the loop because the datatype message may come later than the layout message that
    // carried the data.
    if (object.datatype) to_little_endian(object.data, *object.datatype);
    BRENN_HDF_DEBUG(kObjectTarget,
                    "data_object: built, ai.fractal_heap={:#x}, li.fractal_heap={:#x}",
                    object.attribute_info ? object.attribute_info->fractal_heap_address : 0,
                    object.link_info ? object.link_info->fractal_heap_address : 0);

    // A heap is read only if its address is valid. Its attributes go behind those from the header,
    // and links found in this heap are not used.
    if (object.attribute_info && ctx.address_valid(object.attribute_info->fractal_heap_address)) {
        TAVRO_TRY(auto lists, read_heap_at(ctx, object.attribute_info->fractal_heap_address));
        for (auto& a : lists.attributes) object.attributes.push_back(std::move(a));
    }
    // The reverse of the step above: here the links are taken and the heap's attributes are
    // ignored.
    if (object.link_info && ctx.address_valid(object.link_info->fractal_heap_address)) {
        TAVRO_TRY(auto lists, read_heap_at(ctx, object.link_info->fractal_heap_address));
        for (auto& l : lists.links) object.links.push_back(std::move(l));
    }
    BRENN_HDF_DEBUG(kObjectTarget, "data_object: SUCCESS name={}", object.name);
    return object;
}

// Linear search for an exact name; nullptr if there is none. With duplicate names the first wins,
// so an attribute from the header comes before one from the heap. The pointer refers into the
// attributes vector and is valid as long as that is not changed or destroyed.
const Attribute* DataObject::find_attribute(std::string_view attribute_name) const {
    for (const auto& a : attributes) {
        if (a.name == attribute_name) return &a;
    }
    return nullptr;
}

// Works like find_attribute, on the links read from the heap, and the returned pointer has the
// same limits.
const Link* DataObject::find_link(std::string_view link_name) const {
    for (const auto& l : links) {
        if (l.name == link_name) return &l;
    }
    return nullptr;
}

}  // namespace brenn::hdf
