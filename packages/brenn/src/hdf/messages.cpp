/*
 * Decodes the bodies of HDF5 object header messages, such as dataspaces, datatypes, filter
 * pipelines, continuations and attributes. The parsers read forward from the current position of a
 * shared ReadContext, so fields have to be read in the order they are stored. Some return a
 * struct, while others merely step over the body or, like the filter pipeline, leave their result
 * on the context. An attribute combines the others: its value needs the datatype, then the
 * dataspace, then the data behind them. Failures are recoverable or fatal, and a rejected version
 * puts the position back to where that field began.
 */
#include "brenn/hdf/messages.hpp"

#include "base/log.hpp"
#include "base/try.hpp"

#include "log_budget.hpp"
#include "util.hpp"

namespace brenn::hdf {

using detail::fail;
using detail::labelled;
using detail::mul_sat;

namespace {

constexpr std::string_view kMessagesLog = "brenn::hdf::ohdr_message";
// The outermost type is level 0, so levels 0 to 16 pass and level 17 fails. This bounds a
// recursion whose depth the file's bytes would otherwise decide. The error text in
// parse_datatype_nested repeats the number and has to change with it.
constexpr int kMaxDatatypeNesting = 16;

// Declared ahead because this function and parse_compound_members call each other.
HdfResult<Datatype> parse_datatype_nested(ReadContext& ctx, int nesting);

// Name of a compound member: bytes up to a NUL with at most `max` bytes before it.
HdfResult<std::uint64_t> read_member_name(ReadContext& ctx, std::uint64_t max) {
    // Counts the bytes before the NUL. The NUL is consumed but not counted, so "abc" returns 3
    // after 4 bytes were read. The characters themselves are dropped.
    std::uint64_t length = 0;
    for (;;) {
        TAVRO_TRY(auto b, ctx.byte());
        if (b == 0) return length;
        // With a max of 255, the 255th non-NUL byte still passes and the 256th fails, so a name
        // that lacks its NUL cannot run on through the file.
        if (++length > max)
            return fail(HdfError::recoverable().with_detail("compound member name too long"));
    }
}

// Steps over dt.member_count members so that the position ends behind the whole compound type.
// Names, offsets and member types are dropped after reading. The caller must have set version,
// size and member_count already, because the layout of a member depends on the first two and the
// loop on the third.
HdfResult<void> parse_compound_members(ReadContext& ctx, Datatype& dt, int nesting) {
    for (std::uint32_t i = 0; i < dt.member_count; ++i) {
        if (dt.version == 1) {
            TAVRO_TRY(auto name_length, read_member_name(ctx, 255));
            const std::uint64_t used = name_length + 1;
            // Version 1 pads the name, NUL included, to a multiple of 8 bytes: "abc" uses 4 and
            // skips 4, while a 7-letter name uses 8 and skips 0. The outer % 8 is what turns a
            // skip of 8 into 0.
            TAVRO_TRY_VOID(ctx.skip((8 - used % 8) % 8));
            TAVRO_TRY_VOID(ctx.u32());  // byte offset
            const auto dim_pos = ctx.position();
            auto dim = ctx.u32();
            // Array members are refused: a non-zero dimension word fails with the position back on
            // it, and so does a word that cannot be read.
            if (!dim || *dim != 0) {
                ctx.seek(dim_pos);
                return fail(labelled("Compound v1 dimension", "0"));
            }
            // The rest of the array description means nothing once the dimension is 0, but it has
            // to be passed to reach the member's type.
            TAVRO_TRY_VOID(ctx.skip(24));
        } else {
            TAVRO_TRY(auto name_length, read_member_name(ctx, 4095));
            (void)name_length;
            // This is the member's byte offset, stored in as few bytes as the compound's size
            // needs. One byte is enough because parse_datatype_nested refuses sizes of 64 or more.
            if (dt.size != 0) TAVRO_TRY_VOID(ctx.byte());
        }
        TAVRO_TRY(auto member, parse_datatype_nested(ctx, nesting + 1));
        (void)member;
    }
    return {};
}

// Reads one datatype description and recurses into the types inside compounds and class 9 types.
// On success the position is just behind the description, which lets parse_compound_members read
// members back to back and read_attribute_value work out the padding.
HdfResult<Datatype> parse_datatype_nested(ReadContext& ctx, int nesting) {
    if (nesting > kMaxDatatypeNesting) {
        return fail(HdfError::fatal().label("Datatype nesting").expected("<= 16"));
    }
    Datatype dt;
    const auto start = ctx.position();
    auto first = ctx.byte();
    // The high half of the byte is the version and the low half the class. The mask 0xD0 ignores
    // bit 5, so versions 1 and 3 both give 0x10: 0x31 passes as version 3, class 1, while 0x21
    // gives 0x00 and fails.
    if (!first || (*first & 0xD0) != 0x10) {
        ctx.seek(start);
        return fail(labelled("Object OHDR data type message class and version", "1"));
    }
    dt.class_id = *first & 0x0F;
    dt.version = *first >> 4;
    TAVRO_TRY(auto bits, ctx.sized(3));
    // Three bytes fit in 32 bits, so the cast loses nothing. What the bits mean depends on the
    // class: byte order for numbers, member count for compounds, kind of sequence for class 9.
    dt.bit_field = static_cast<std::uint32_t>(bits);
    TAVRO_TRY(auto size, ctx.u32());
    // Applies to strings and compounds as well as numbers. Raising the limit beyond 256 would
    // break the one-byte member offset that parse_compound_members reads.
    if (size >= 64)
        return fail(HdfError::recoverable().with_detail("datatype size of 64 bytes or more"));
    dt.size = size;

    switch (dt.class_id) {
        case 0: {
            FixedPointProperties p;
            TAVRO_TRY(auto offset, ctx.u16());
            TAVRO_TRY(auto precision, ctx.u16());
            p.bit_offset = offset;
            p.bit_precision = precision;
            dt.fixed_point = p;
            break;
        }
        case 1: {
            FloatingPointProperties p;
            TAVRO_TRY(auto offset, ctx.u16());
            TAVRO_TRY(auto precision, ctx.u16());
            TAVRO_TRY(auto exp_loc, ctx.byte());
            TAVRO_TRY(auto exp_size, ctx.byte());
            TAVRO_TRY(auto mant_loc, ctx.byte());
            TAVRO_TRY(auto mant_size, ctx.byte());
            TAVRO_TRY(auto bias, ctx.u32());
            p.bit_precision = precision;
            p.exponent_location = exp_loc;
            p.exponent_size = exp_size;
            p.mantissa_size = mant_size;
            p.exponent_bias = bias;
            // Two layouts pass, the IEEE double and single formats. A 16-bit half float, with its
            // 5-bit exponent, matches neither and ends in the fatal error below.
            const bool ieee64 = precision == 64 && exp_loc == 52 && exp_size == 11 &&
                                mant_size == 52 && bias == 1023;
            const bool ieee32 =
                precision == 32 && exp_loc == 23 && exp_size == 8 && mant_size == 23 && bias == 127;
            if (offset != 0 || mant_loc != 0 || !(ieee64 || ieee32)) {
                BRENN_HDF_WARN(kMessagesLog,
                               "Unsupported float format: bit_precision={}, exponent_location={}, "
                               "exponent_size={}, mantissa_size={}, exponent_bias={}",
                               precision, exp_loc, exp_size, mant_size, bias);
                return fail(HdfError::fatal().with_detail("unsupported floating-point format"));
            }
            // Bit 6 of the class bit field marks the VAX byte order, which is not read.
            if ((dt.bit_field & 0x40) != 0) {
                return fail(HdfError::fatal()
                                .label("Floating-point byte order")
                                .expected("little-endian or big-endian"));
            }
            dt.floating_point = p;
            break;
        }
        // These classes store no properties after the size, so there is nothing more to read.
        case 3:
        case 7:
            break;
        case 6:
            // Has to be set before the call, since it drives the member loop. Being 16 bits wide,
            // it is at most 65535.
            dt.member_count = dt.bit_field & 0xFFFF;
            TAVRO_TRY_VOID(parse_compound_members(ctx, dt, nesting));
            break;
        case 9: {
            // The element type is parsed in full but copied only in part. Afterwards dt.size and
            // dt.bit_field still describe the sequence entry, while base_class_id, the number
            // properties and member_count describe its elements.
            TAVRO_TRY(auto base, parse_datatype_nested(ctx, nesting + 1));
            dt.base_class_id = base.class_id;
            dt.fixed_point = base.fixed_point;
            dt.floating_point = base.floating_point;
            dt.member_count = base.member_count;
            dt.variable_length = true;
            break;
        }
        default:
            return fail(HdfError::fatal().with_detail("unsupported datatype class " +
                                                      std::to_string(dt.class_id)));
    }
    return dt;
}

// Largest value that fits in `width` bytes, for example 0xFFFFFFFF for 4. Widths of 8 and up are
// handled apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t all_ones(std::uint8_t width) {
    return width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

}  // namespace

std::uint64_t Dataspace::element_count() const {
    // Starting at 1 makes a dataspace of rank 0 count as one element.
    std::uint64_t n = 1;
    for (auto d : dimension_sizes) n = mul_sat(n, d);
    return n;
}

bool Datatype::big_endian() const {
    // Bit 0 means byte order just for the number classes, hence the class test. A sequence of
    // big-endian numbers reports false, as its own class is 9.
    return (class_id == 0 || class_id == 1) && (bit_field & 0x01) != 0;
}

// Serves both the current and the maximum sizes of a dataspace. With `maximum` set it also admits
// the all-ones value, which HDF5 uses for an unlimited dimension.
HdfResult<std::vector<std::uint64_t>> parse_dimension_sizes(ReadContext& ctx, std::uint8_t rank,
                                                            bool maximum) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(rank);
    for (std::uint8_t i = 0; i < rank; ++i) {
        const auto start = ctx.position();
        auto size = ctx.length();
        if (!size) {
            // A fatal error is passed on unchanged; a recoverable one is replaced by an error that
            // names the dimension.
            if (size.error().is_fatal()) return fail(size.error());
            return fail(labelled("Dimension Size", "dimension size <= 1,000,000"));
        }
        // With 4-byte lengths, 0xFFFFFFFF passes as a maximum but fails as a current size. The
        // marker is stored as it is, so users of maximum_sizes must not take it for a real count.
        if (*size > kMaxDimensionSize && !(maximum && *size == all_ones(ctx.size_of_lengths))) {
            ctx.seek(start);
            return fail(labelled("Dimension Size", "dimension size <= 1,000,000"));
        }
        sizes.push_back(*size);
    }
    return sizes;
}

HdfResult<Dataspace> parse_dataspace(ReadContext& ctx) {
    Dataspace ds;
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || (*version != 1 && *version != 2)) {
        ctx.seek(start);
        return fail(labelled("Object OHDR dataspace message", "1 or 2"));
    }
    ds.version = *version;
    const auto rank_pos = ctx.position();
    auto rank = ctx.byte();
    // Checked before the sizes are read. Rank 0 is accepted and leaves dimension_sizes empty.
    if (!rank || *rank > 4) {
        ctx.seek(rank_pos);
        return fail(labelled("Object OHDR dataspace dimensionality", "<= 4"));
    }
    ds.rank = *rank;
    TAVRO_TRY(auto flags, ctx.byte());
    ds.flags = flags;
    // Version 1 has 5 reserved bytes where version 2 has one type byte, so the sizes begin at byte
    // 8 or byte 4 of the message.
    if (ds.version == 1) {
        if ((flags & 0x02) != 0) {
            return fail(
                HdfError::fatal().with_detail("dataspace permutation indices are not supported"));
        }
        TAVRO_TRY_VOID(ctx.skip(5));
    } else {
        TAVRO_TRY(auto type, ctx.byte());
        ds.type = type;
    }
    TAVRO_TRY(auto dims, parse_dimension_sizes(ctx, ds.rank, false));
    ds.dimension_sizes = std::move(dims);
    if ((flags & 0x01) != 0) {
        TAVRO_TRY(auto maxs, parse_dimension_sizes(ctx, ds.rank, true));
        ds.maximum_sizes = std::move(maxs);
    }
    return ds;
}

HdfResult<Datatype> parse_datatype(ReadContext& ctx) {
    return parse_datatype_nested(ctx, 0);
}

// Steps over the value without keeping it; the message yields no content.
HdfResult<void> parse_fill_value_old(ReadContext& ctx) {
    TAVRO_TRY(auto size, ctx.u32());
    return ctx.skip(size);
}

HdfResult<void> parse_fill_value(ReadContext& ctx) {
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || *version < 1 || *version > 3) {
        ctx.seek(start);
        return fail(labelled("Object OHDR message data storage fill version", "1, 2 or 3"));
    }
    // Version 3 packs its settings into one flags byte, where bit 5 says that a size and a value
    // follow. Versions 1 and 2 spend a byte on each setting.
    if (*version == 3) {
        TAVRO_TRY(auto flags, ctx.byte());
        if ((flags & 0x20) != 0) {
            TAVRO_TRY(auto size, ctx.u32());
            TAVRO_TRY_VOID(ctx.skip(size));
        }
        return {};
    }
    TAVRO_TRY(auto alloc_time, ctx.byte());
    TAVRO_TRY(auto write_time, ctx.byte());
    TAVRO_TRY(auto defined, ctx.byte());
    if ((alloc_time != 2 && alloc_time != 3) || write_time != 2 || defined > 1) {
        return fail(HdfError::recoverable().with_detail("unsupported fill value properties"));
    }
    if (defined == 1) {
        TAVRO_TRY(auto size, ctx.u32());
        TAVRO_TRY_VOID(ctx.skip(size));
    }
    return {};
}

// The flags decide which fields exist: bit 0 puts an 8-byte index before the two addresses, and
// bit 1 puts a third address after them. Missing one would shift the reads behind it. The
// addresses are not checked here; DataObject::parse tests the heap address before following it.
HdfResult<LinkInfo> parse_link_info(ReadContext& ctx) {
    LinkInfo li;
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 0) {
        ctx.seek(start);
        return fail(labelled("Object OHDR link info message version", "0"));
    }
    TAVRO_TRY(auto flags, ctx.byte());
    li.flags = flags;
    if ((flags & 0x01) != 0) {
        TAVRO_TRY(auto index, ctx.u64());
        li.maximum_creation_index = index;
    }
    TAVRO_TRY(auto heap, ctx.address());
    TAVRO_TRY(auto btree, ctx.address());
    li.fractal_heap_address = heap;
    li.name_index_btree_address = btree;
    if ((flags & 0x02) != 0) {
        TAVRO_TRY(auto order, ctx.address());
        li.creation_order_index_address = order;
    }
    return li;
}

// Both pairs of fields are optional and independent of each other. With neither bit set the
// message is 2 bytes long and the fields keep their defaults.
HdfResult<GroupInfo> parse_group_info(ReadContext& ctx) {
    GroupInfo gi;
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 0) {
        ctx.seek(start);
        return fail(labelled("Object OHDR group info version", "0"));
    }
    TAVRO_TRY(auto flags, ctx.byte());
    gi.flags = flags;
    if ((flags & 0x01) != 0) {
        TAVRO_TRY(auto max_compact, ctx.u16());
        TAVRO_TRY(auto min_dense, ctx.u16());
        gi.link_phase_change = LinkPhaseChange{max_compact, min_dense};
    }
    if ((flags & 0x02) != 0) {
        TAVRO_TRY(auto entries, ctx.u16());
        TAVRO_TRY(auto name_length, ctx.u16());
        gi.estimated_entries = entries;
        gi.estimated_name_length = name_length;
    }
    return gi;
}

// Laid out like the link info message, except that the creation index takes 2 bytes here and 8
// there.
HdfResult<AttributeInfo> parse_attribute_info(ReadContext& ctx) {
    AttributeInfo ai;
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || *version != 0) {
        ctx.seek(start);
        return fail(labelled("Object OHDR attribute info message version", "0"));
    }
    TAVRO_TRY(auto flags, ctx.byte());
    ai.flags = flags;
    if ((flags & 0x01) != 0) {
        TAVRO_TRY(auto index, ctx.u16());
        ai.maximum_creation_index = index;
    }
    TAVRO_TRY(auto heap, ctx.address());
    TAVRO_TRY(auto btree, ctx.address());
    ai.fractal_heap_address = heap;
    ai.name_index_btree_address = btree;
    if ((flags & 0x02) != 0) {
        TAVRO_TRY(auto order, ctx.address());
        ai.creation_order_index_address = order;
    }
    return ai;
}

// Collects the filter ids in stored order and steps over names, flags and parameter values.
HdfResult<void> parse_filter_pipeline(ReadContext& ctx) {
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || (*version != 1 && *version != 2)) {
        ctx.seek(start);
        return fail(labelled("Filter pipeline version", "1 or 2"));
    }
    const auto count_pos = ctx.position();
    auto count = ctx.byte();
    if (!count || *count >= 32) {
        ctx.seek(count_pos);
        return fail(labelled("Filters number", "< 32"));
    }
    // The six reserved bytes exist in version 1 alone. A short read and a non-zero byte are
    // reported alike, with the position back at the first of them.
    if (*version == 1) {
        const auto reserved_pos = ctx.position();
        auto reserved = ctx.take(6);
        bool zero = reserved.has_value();
        if (zero) {
            for (auto b : *reserved) zero = zero && b == 0;
        }
        if (!zero) {
            ctx.seek(reserved_pos);
            return fail(labelled("Filters pipeline v1, reserved value", "0"));
        }
    }
    std::vector<std::uint16_t> ids;
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto id = ctx.u16();
        if (!id) {
            if (*version == 1)
                return fail(HdfError::recoverable().label("Filter identification value"));
            return fail(id.error());
        }
        ids.push_back(*id);
        if (*version == 1) {
            TAVRO_TRY(auto name_length, ctx.u16());
            TAVRO_TRY(auto flags, ctx.u16());
            (void)flags;
            TAVRO_TRY(auto values, ctx.u16());
            if (values > 4096)
                return fail(HdfError::recoverable().with_detail("too many filter values"));
            BRENN_HDF_INFO(kMessagesLog, "  filter {} namelen {} values {}", *id, name_length,
                           values);
            // Rounds the name up to a multiple of 8: a length of 5 skips 8 bytes, 8 skips 8 and 0
            // skips none.
            TAVRO_TRY_VOID(ctx.skip((static_cast<std::uint64_t>(name_length) + 7) / 8 * 8));
            TAVRO_TRY_VOID(ctx.skip(4ull * values));
            // An odd number of 4-byte values is padded to 8 bytes: 3 values take 12 bytes plus 4.
            if (values % 2 == 1) TAVRO_TRY_VOID(ctx.skip(4));
        } else {
            TAVRO_TRY(auto flags, ctx.u16());
            (void)flags;
            TAVRO_TRY(auto values, ctx.u16());
            if (values > 4096)
                return fail(HdfError::recoverable().with_detail("too many filter values"));
            BRENN_HDF_INFO(kMessagesLog, "  filter {}", *id);
            TAVRO_TRY_VOID(ctx.skip(4ull * values));
        }
    }
    // Assigned after the whole list has been read, so a failure midway leaves current_filters as
    // it was. DataObject::parse clears it at the start of an object.
    ctx.current_filters = std::move(ids);
    return {};
}

// Checks that the block lies within the file but does not read it; following it is left to
// collect_all_messages.
HdfResult<Continuation> parse_continuation(ReadContext& ctx) {
    const auto address_pos = ctx.position();
    auto address = ctx.address();
    if (!address) return fail(address.error());
    if (!ctx.address_valid(*address)) {
        ctx.seek(address_pos);
        return fail(HdfError::recoverable().with_detail("continuation address outside the file"));
    }
    const auto length_pos = ctx.position();
    auto length = ctx.length();
    if (!length) {
        ctx.seek(length_pos);
        return fail(length.error());
    }
    std::uint64_t end = 0;
    // A block holds at least a 4-byte signature and a 4-byte checksum, hence 8. The overflow test
    // has to precede the comparison, as a wrapped end would be small and pass. Address 0x100 with
    // length 0x40 ends at 0x140, which may equal end_of_file.
    if (*length < 8 || __builtin_add_overflow(*address, *length, &end) || end > ctx.end_of_file) {
        ctx.seek(length_pos);
        return fail(HdfError::recoverable().with_detail("continuation length outside the file"));
    }
    return Continuation{*address, *length};
}

// Reports no failure to the caller: a value that cannot be read comes back empty, so an
// unsupported type costs the attribute its value but not its name.
AttributeValue read_attribute_value(ReadContext& ctx, std::uint8_t attribute_version) {
    const auto start = ctx.position();
    // Wrapped in a lambda so that a failing TAVRO_TRY leaves just the lambda and the fallback
    // below handles it.
    auto read = [&]() -> HdfResult<AttributeValue> {
        const auto dt_start = ctx.position();
        TAVRO_TRY(auto dt, parse_datatype(ctx));
        if (attribute_version == 1) {
            const auto used = ctx.position() - dt_start;
            // A version 1 integer type takes 8 bytes plus 4 of properties, so 12 are used and 4
            // are skipped.
            TAVRO_TRY_VOID(ctx.skip((8 - used % 8) % 8));
        }
        const auto ds_start = ctx.position();
        TAVRO_TRY(auto ds, parse_dataspace(ctx));
        if (attribute_version == 1) {
            const auto used = ctx.position() - ds_start;
            TAVRO_TRY_VOID(ctx.skip((8 - used % 8) % 8));
        }
        const std::uint64_t n = ds.element_count();
        const std::uint64_t total = mul_sat(n, dt.size);
        // The elements are read as one piece of text: three strings of 4 bytes give 12 bytes,
        // trimmed at the very end and not per element.
        if (dt.class_id == 3 && !dt.variable_length && dt.size >= 1 && dt.size <= 4096) {
            TAVRO_TRY(auto text, ctx.lossy_text(total));
            return AttributeValue{trim_trailing_nuls(std::move(text)), {}};
        }
        // A variable-length sequence (type 0 in the low bits) of references: per element
        // its length, the collection address and the object index.
        const bool reference_sequences = dt.class_id == 9 && dt.variable_length &&
                                         (dt.bit_field & 0x0F) == 0 && dt.base_class_id == 7 &&
                                         dt.size == 8u + ctx.size_of_offsets;
        // The size test above fixes an entry at 4 + size_of_offsets + 4 bytes, 16 with 8-byte
        // offsets, which is what the three reads below consume.
        if (reference_sequences && n >= 1 && n <= kMaxAttributeReferences) {
            AttributeValue out;
            for (std::uint64_t i = 0; i < n; ++i) {
                GlobalHeapId id;
                TAVRO_TRY(auto length, ctx.u32());
                TAVRO_TRY(auto collection, ctx.address());
                TAVRO_TRY(auto index, ctx.u32());
                id.length = length;
                id.collection = collection;
                id.index = index;
                out.references.push_back(id);
            }
            return out;
        }
        // Other types give an empty value. Data of 0 bytes or more than 1 MiB is not skipped here;
        // parse_header_message moves on by the message size.
        if (total >= 1 && total <= 0x100000) TAVRO_TRY_VOID(ctx.skip(total));
        return AttributeValue{};
    };
    auto value = read();
    if (!value) {
        ctx.seek(start);
        return {};
    }
    return std::move(*value);
}

HdfResult<Attribute> parse_attribute(ReadContext& ctx) {
    const auto start = ctx.position();
    auto version = ctx.byte();
    if (!version || (*version != 1 && *version != 3)) {
        ctx.seek(start);
        return fail(labelled("Object OHDR attribute version", "1 or 3"));
    }
    TAVRO_TRY_VOID(ctx.byte());  // reserved or flags
    TAVRO_TRY(auto name_size, ctx.u16());
    if (name_size > 4096)
        return fail(HdfError::recoverable().with_detail("attribute name too long"));
    TAVRO_TRY_VOID(ctx.u16());                      // datatype size
    TAVRO_TRY_VOID(ctx.u16());                      // dataspace size
    if (*version == 3) TAVRO_TRY_VOID(ctx.byte());  // name character set
    TAVRO_TRY(auto name, ctx.lossy_text(name_size));
    // Version 1 alone pads the name: a name_size of 5 skips 3 bytes, 8 skips none.
    if (*version == 1) TAVRO_TRY_VOID(ctx.skip((8 - name_size % 8) % 8));
    Attribute attribute;
    attribute.name = trim_trailing_nuls(std::move(name));
    auto value = read_attribute_value(ctx, *version);
    attribute.value = std::move(value.text);
    attribute.references = std::move(value.references);
    return attribute;
}

}  // namespace brenn::hdf
