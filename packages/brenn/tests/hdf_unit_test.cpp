// Hand-built byte images for the reader's rules, limits and labels.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>

#include "brenn/hdf/heap.hpp"
#include "brenn/hdf/layout.hpp"
#include "brenn/hdf/messages.hpp"
#include "brenn/hdf/reader.hpp"

#include "hdf_test_util.hpp"

using namespace brenn::hdf;
using brenn::hdf::test::Bytes;

namespace {

// Builds the context an error is expected to carry. The tests compare it with ==, so the order and
// number of entries matter as well as their text.
std::vector<ContextEntry> entries(std::initializer_list<std::pair<bool, std::string>> list) {
    std::vector<ContextEntry> out;
    for (const auto& [is_label, text] : list) {
        out.push_back({is_label ? ContextEntry::Type::Label : ContextEntry::Type::Expected, text});
    }
    return out;
}

// L and E only tag a text for entries: true becomes a Label entry, false an Expected entry.
std::pair<bool, std::string> L(std::string t) {
    return {true, std::move(t)};
}
std::pair<bool, std::string> E(std::string t) {
    return {false, std::move(t)};
}

// Produces a zlib stream with its header and checksum. n goes in as the capacity of the buffer and
// comes back as the length written, hence the resize; without it the stream would carry trailing
// zeros.
std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& in) {
    uLongf n = compressBound(in.size());
    std::vector<std::uint8_t> out(n);
    EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
    out.resize(n);
    return out;
}

// Shuffles elements of `size` bytes the way the shuffle filter stores them.
std::vector<std::uint8_t> shuffle(const std::vector<std::uint8_t>& in, std::size_t size) {
    // Puts byte 0 of every element first, then byte 1 of every element, and so on. With size 2 the
    // input 1 2 3 4 has n = 2 and becomes 1 3 2 4. Bytes past the last whole element are not
    // copied and stay zero.
    const std::size_t n = in.size() / size;
    std::vector<std::uint8_t> out(in.size());
    for (std::size_t e = 0; e < n; ++e)
        for (std::size_t b = 0; b < size; ++b) out[b * n + e] = in[e * size + b];
    return out;
}

// One header message for ohdr. declared_size replaces the length written in the message header, so
// a test can declare a length that differs from the body; when unset, the body's own length is
// written.
struct Message {
    std::uint8_t type;
    std::vector<std::uint8_t> body;
    std::uint8_t flags = 0;
    std::optional<std::uint16_t> declared_size = std::nullopt;
};

// A version 2 object header.
Bytes ohdr(std::uint8_t flags, const std::vector<Message>& messages, std::size_t gap = 0) {
    Bytes chunk;
    for (const auto& m : messages) {
        chunk.u8(m.type)
            .u16(m.declared_size.value_or(static_cast<std::uint16_t>(m.body.size())))
            .u8(m.flags);
        // Flag bit 2 gives each message header a 2-byte creation order, which makes it 6 bytes
        // long instead of 4.
        if (flags & 0x04) chunk.u16(0);
        chunk.raw(m.body);
    }
    // The gap is counted in the chunk size but belongs to no message.
    chunk.zeros(gap);
    Bytes out;
    out.str("OHDR").u8(2).u8(flags);
    if (flags & 0x20) out.zeros(16);
    // The low two flag bits choose a size field of 1, 2, 4 or 8 bytes, and le cuts off what does
    // not fit. With flags 0 the messages and the gap together must therefore stay within 255
    // bytes. The checksum that follows is written as 0.
    out.le(chunk.size(), 1 << (flags & 3));
    out.raw(chunk.v).u32(0);
    return out;
}

// A file image: superblock v2 (8-byte sizes), root object header at 48, then `tail`
// (objects placed at known offsets after the root header).
struct Image {
    Bytes bytes;
    // The end-of-file address at bytes 28 to 35 can be set only once everything has been appended.
    // It is written into a copy, so the image can still grow and be finished again.
    std::vector<std::uint8_t> finish() {
        auto v = bytes.v;
        const std::uint64_t eof = v.size();
        for (int i = 0; i < 8; ++i) v[28 + i] = static_cast<std::uint8_t>(eof >> (8 * i));
        return v;
    }
};

Image image_with_root(const Bytes& root, std::uint64_t root_address = 48) {
    Image img;
    // Signature (8 bytes), version 2, offset size 8, length size 8 and flags make 12 bytes. Four
    // 8-byte addresses and a 4-byte checksum bring the superblock to 48, which is why the root
    // header lies there by default. The third address is the end of file, left 0 for finish.
    img.bytes.u8(0x89).str("HDF\r\n\x1a\n").u8(2).u8(8).u8(8).u8(0);
    img.bytes.u64(0).u64(~0ull).u64(0).u64(root_address).u32(0);
    img.bytes.raw(root.v);
    return img;
}

ReadContext context_over(const std::vector<std::uint8_t>& bytes) {
    return ReadContext(bytes);
}

Bytes dataspace_v2(std::vector<std::uint64_t> dims,
                   std::optional<std::vector<std::uint64_t>> max = {}) {
    Bytes b;
    // The rank comes from dims, and bit 0 of the flags says that maximum sizes follow. The body is
    // 4 + 8 * rank bytes, or 4 + 16 * rank with maximums; the tests below use these lengths in
    // their size fields. Empty dims give a scalar.
    b.u8(2).u8(dims.size()).u8(max ? 1 : 0).u8(1);
    for (auto d : dims) b.u64(d);
    if (max)
        for (auto d : *max) b.u64(d);
    return b;
}

// An IEEE double in 20 bytes. 0x11 holds version 1 in the high half and class 1 in the low half;
// bit 0 of the 3-byte field selects big-endian. The rest places the 11-bit exponent at bit 52, the
// 52-bit mantissa at bit 0, and sets the bias to 1023.
Bytes double_type(bool big_endian = false) {
    Bytes b;
    b.u8(0x11)
        .le(big_endian ? 0x21 : 0x20, 3)
        .u32(8)
        .u16(0)
        .u16(64)
        .u8(52)
        .u8(11)
        .u8(0)
        .u8(52)
        .u32(1023);
    return b;
}

// A fixed-length string type, version 1 and class 3, always 8 bytes long. size is the length of
// one element, including any NUL padding stored with it.
Bytes string_type(std::uint32_t size) {
    Bytes b;
    b.u8(0x13).le(0, 3).u32(size);
    return b;
}

// Version 3, class 1, then address and size: 18 bytes, a length that the continuation test repeats
// in its own arithmetic.
Bytes layout_contiguous(std::uint64_t address, std::uint64_t size) {
    Bytes b;
    b.u8(3).u8(1).u64(address).u64(size);
    return b;
}

// ---------------------------------------------------------------- primitives

TEST(HdfPrimitives, SizedIntegerLimitsAndCursor) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto ctx = context_over(bytes);
    // A width above 8 is refused as Fatal before anything is consumed: the next read still starts
    // at byte 1 and gives 0x030201.
    auto nine = ctx.sized(9);
    ASSERT_FALSE(nine);
    EXPECT_EQ(nine.error().kind, ErrorKind::Fatal);
    EXPECT_EQ(*ctx.sized(3), 0x030201u);
    EXPECT_EQ(*ctx.u16(), 0x0504u);
    // Five bytes are left and eight are asked for. The failed read must leave the cursor at 5,
    // since callers may go on from there.
    auto too_long = ctx.u64();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, ErrorKind::Recoverable);
    EXPECT_EQ(ctx.position(), 5u);
    EXPECT_FALSE(ctx.skip(6));
    EXPECT_TRUE(ctx.skip(5));
    EXPECT_FALSE(ctx.byte());
    // The end of the data, 10, is a valid position although nothing can be read there; 11 is not.
    EXPECT_FALSE(ctx.seek(11));
    EXPECT_TRUE(ctx.seek(10));
}

TEST(HdfPrimitives, TextReaders) {
    const std::vector<std::uint8_t> bytes{'o', 'k', 0xFF, 'a', 0xE2, 0x82};
    auto ctx = context_over(bytes);
    EXPECT_EQ(*ctx.strict_text(2), "ok");
    // 0xFF cannot occur in UTF-8, so the strict reader fails and keeps its position. The lossy
    // reader then covers the same bytes and more: 0xFF becomes one U+FFFD, and the cut-off
    // sequence E2 82 becomes a single one too, not one per byte.
    auto bad = ctx.strict_text(2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Recoverable);
    EXPECT_EQ(ctx.position(), 2u);
    EXPECT_EQ(*ctx.lossy_text(4),
              "\xEF\xBF\xBD"
              "a"
              "\xEF\xBF\xBD");
    EXPECT_FALSE(ctx.lossy_text(1));
}

TEST(HdfPrimitives, Trims) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs; a plain literal would end at the first of them.
    // trim_blanks strips NULs and white space at both ends, including U+3000 and U+00A0, while
    // trim_trailing_nuls leaves leading blanks alone.
    EXPECT_EQ(trim_blanks("\0 \t name \0\0"s), "name");
    EXPECT_EQ(trim_blanks("\xE3\x80\x80x\xC2\xA0"), "x");
    EXPECT_EQ(trim_blanks("\0\0"s), "");
    EXPECT_EQ(trim_trailing_nuls("  name\0\0"s), "  name");
}

// ---------------------------------------------------------------- header messages

TEST(HdfMessages, DataspaceRules) {
    {
        // All ones as a maximum means unlimited and is exempt from the limit of 1,000,000 that the
        // cases below run into.
        auto body = dataspace_v2({5}, std::vector<std::uint64_t>{~0ull});
        auto ctx = context_over(body.v);
        auto ds = parse_dataspace(ctx);
        ASSERT_TRUE(ds) << ds.error().text();
        EXPECT_EQ(ds->dimension_sizes, std::vector<std::uint64_t>{5});
        EXPECT_EQ(ds->maximum_sizes, std::vector<std::uint64_t>{~0ull});
        EXPECT_EQ(ctx.position(), body.size());
    }
    {
        auto body = dataspace_v2({});
        auto ctx = context_over(body.v);
        // A scalar has no dimensions, and the product over none of them is 1, so it still holds
        // one element.
        EXPECT_EQ(parse_dataspace(ctx)->element_count(), 1u);
    }
    struct Case {
        Bytes body;
        ErrorKind kind;
        std::vector<ContextEntry> context;
    };
    std::vector<Case> cases;
    cases.push_back({dataspace_v2({5}, std::vector<std::uint64_t>{1'000'001}),
                     ErrorKind::Recoverable,
                     entries({L("Dimension Size"), E("dimension size <= 1,000,000")})});
    cases.push_back({dataspace_v2({1'000'001}), ErrorKind::Recoverable,
                     entries({L("Dimension Size"), E("dimension size <= 1,000,000")})});
    cases.push_back({Bytes().u8(3).u8(0).u8(0).u8(0), ErrorKind::Recoverable,
                     entries({L("Object OHDR dataspace message"), E("1 or 2")})});
    cases.push_back({Bytes().u8(2).u8(5).u8(0).u8(0), ErrorKind::Recoverable,
                     entries({L("Object OHDR dataspace dimensionality"), E("<= 4")})});
    // A version 1 body with flag bit 1 set instead of bit 0. This one is Fatal and carries no
    // context, unlike the limit and version failures around it.
    cases.push_back({Bytes().u8(1).u8(1).u8(2).zeros(5).u64(3), ErrorKind::Fatal, {}});
    // Rank 2 with only one size present: running out of bytes while reading a dimension gives the
    // same label and expectation as a size above the limit.
    cases.push_back({Bytes().u8(2).u8(2).u8(0).u8(1).u64(3), ErrorKind::Recoverable,
                     entries({L("Dimension Size"), E("dimension size <= 1,000,000")})});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto ctx = context_over(cases[i].body.v);
        auto ds = parse_dataspace(ctx);
        ASSERT_FALSE(ds);
        EXPECT_EQ(ds.error().kind, cases[i].kind);
        EXPECT_EQ(ds.error().context, cases[i].context);
    }
}

TEST(HdfMessages, DatatypeRules) {
    {
        auto body = double_type(true);
        auto ctx = context_over(body.v);
        auto dt = parse_datatype(ctx);
        ASSERT_TRUE(dt);
        EXPECT_EQ(dt->class_id, 1);
        EXPECT_TRUE(dt->big_endian());
        EXPECT_EQ(dt->floating_point->bit_precision, 64);
    }
    {
        // The 8-byte head is followed by a complete base type of 12 bytes. The cursor check shows
        // that the base type is consumed too, which whatever follows the datatype depends on.
        Bytes vl;  // variable-length string: base type is a 1-byte fixed-point
        vl.u8(0x19).le(0x01, 3).u32(16).u8(0x10).le(0, 3).u32(1).u16(0).u16(8);
        auto ctx = context_over(vl.v);
        auto dt = parse_datatype(ctx);
        ASSERT_TRUE(dt);
        EXPECT_TRUE(dt->variable_length);
        EXPECT_EQ(ctx.position(), vl.size());
    }
    {
        Bytes compound;  // version 1 compound with one double member "x"
        // In version 1 the member name is padded to 8 bytes. The two 4-byte zeros are the member's
        // offset and its dimension count; 24 unused bytes come before the member's own type.
        // bad_dim below differs only in a dimension count of 1.
        compound.u8(0x16).le(1, 3).u32(8).str("x").zeros(7).u32(0).u32(0).zeros(24).raw(
            double_type().v);
        auto ctx = context_over(compound.v);
        auto dt = parse_datatype(ctx);
        ASSERT_TRUE(dt) << dt.error().text();
        EXPECT_EQ(dt->member_count, 1u);
        EXPECT_EQ(ctx.position(), compound.size());
    }
    struct Case {
        Bytes body;
        ErrorKind kind;
        std::vector<ContextEntry> context;
    };
    Bytes bias;
    // A double in every field but the bias, 1022 instead of 1023. Such a type would decode to
    // wrong numbers without any other sign, so it must be refused.
    bias.u8(0x11).le(0x20, 3).u32(8).u16(0).u16(64).u8(52).u8(11).u8(0).u8(52).u32(1022);
    Bytes vax;
    // A 4-byte float whose bit field is 0x41: bit 6 joins bit 0, which makes the byte order
    // neither little-endian nor big-endian. The remaining fields are those of an ordinary
    // single-precision number, so only the order can be the cause.
    vax.u8(0x11).le(0x41, 3).u32(4).u16(0).u16(32).u8(23).u8(8).u8(0).u8(23).u32(127);
    Bytes bad_dim;
    bad_dim.u8(0x16).le(1, 3).u32(8).str("x").zeros(7).u32(0).u32(1).zeros(24).raw(double_type().v);
    std::vector<Case> cases{
        {bias, ErrorKind::Fatal, {}},
        {Bytes().u8(0x18).le(0, 3).u32(4), ErrorKind::Fatal, {}},
        {Bytes().u8(0x12).le(0, 3).u32(4), ErrorKind::Fatal, {}},
        {Bytes().u8(0x20).le(0, 3).u32(4), ErrorKind::Recoverable,
         entries({L("Object OHDR data type message class and version"), E("1")})},
        {Bytes().u8(0x13).le(0, 3).u32(64), ErrorKind::Recoverable, {}},
        {vax, ErrorKind::Fatal,
         entries({L("Floating-point byte order"), E("little-endian or big-endian")})},
        {bad_dim, ErrorKind::Recoverable, entries({L("Compound v1 dimension"), E("0")})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto ctx = context_over(cases[i].body.v);
        auto dt = parse_datatype(ctx);
        ASSERT_FALSE(dt);
        EXPECT_EQ(dt.error().kind, cases[i].kind);
        EXPECT_EQ(dt.error().context, cases[i].context);
    }
}

TEST(HdfMessages, AttributeValues) {
    struct Case {
        const char* what;
        Bytes body;
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Case> cases;
    {
        Bytes b;  // version 3 "Units", 6-byte string, scalar
        // The three sizes cover the name with its NUL (6), the datatype (8) and the dataspace (4),
        // followed by one byte for the character set. The value is the 6 bytes of "meter" and its
        // NUL, and the NUL must not show up in the result.
        b.u8(3).u8(0).u16(6).u16(8).u16(4).u8(0).str(std::string("Units\0", 6));
        b.raw(string_type(6).v).u8(2).u8(0).u8(0).u8(0).str(std::string("meter\0", 6));
        cases.push_back({"v3 string", b, "Units", "meter"});
    }
    {
        Bytes b;  // version 1, 10-byte name padded by 6, datatype and dataspace padded to 8
        // Version 1 has no character set byte and pads each part to 8 bytes: the 10-byte name
        // takes 16. The sizes in the header leave the padding out, so a reader that trusts them
        // alone would look for the datatype 6 bytes too early.
        b.u8(1).u8(0).u16(10).u16(8).u16(8).str(std::string("Title\0\0\0\0\0", 10)).zeros(6);
        b.raw(string_type(3).v).u8(1).u8(0).u8(0).zeros(5).str("abc");
        cases.push_back({"v1 padded", b, "Title", "abc"});
    }
    {
        Bytes b;  // variable-length data: no value
        b.u8(3).u8(0).u16(5).u16(20).u16(12).u8(0).str(std::string("List\0", 5));
        b.u8(0x19).le(0, 3).u32(16).u8(0x17).le(0, 3).u32(8);
        b.raw(dataspace_v2({2}).v).zeros(32);
        cases.push_back({"variable length", b, "List", std::nullopt});
    }
    {
        Bytes b;  // a double: no value, data skipped
        b.u8(3).u8(0).u16(2).u16(20).u16(4).u8(0).str(std::string("x\0", 2));
        b.raw(double_type().v).u8(2).u8(0).u8(0).u8(0).u64(0);
        cases.push_back({"double", b, "x", std::nullopt});
    }
    {
        Bytes b;  // two string elements run together
        b.u8(3).u8(0).u16(2).u16(8).u16(12).u8(0).str(std::string("y\0", 2));
        // Two elements of 2 bytes, "ab" and "c" with a NUL, are taken as 4 bytes in one piece;
        // trimming the end gives "abc".
        b.raw(string_type(2).v).raw(dataspace_v2({2}).v).str("ab").str(std::string("c\0", 2));
        cases.push_back({"string array", b, "y", "abc"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = context_over(c.body.v);
        auto a = parse_attribute(ctx);
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->name, c.name);
        EXPECT_EQ(a->value, c.value);
        // The cursor is compared only where there is a value. A body without one is free to stop
        // earlier, as the next block shows.
        if (c.value) {
            EXPECT_EQ(ctx.position(), c.body.size());
        }
    }
    {
        Bytes b;  // a value that cannot be read leaves the cursor after the name
        b.u8(3)
            .u8(0)
            .u16(2)
            .u16(8)
            .u16(4)
            .u8(0)
            .str(std::string("z\0", 2))
            .u8(0x18)
            .le(0, 3)
            .u32(4);
        // Class 8 is Fatal for parse_datatype on its own, yet the attribute survives with its name
        // and no value. The cursor stays behind the name: 1 + 1 + 2 + 2 + 2 + 1 + 2 = 11.
        auto ctx = context_over(b.v);
        auto a = parse_attribute(ctx);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->value);
        EXPECT_EQ(ctx.position(), 11u);
    }
    {
        const auto bytes = Bytes().u8(2).zeros(8).v;
        auto ctx = context_over(bytes);
        auto a = parse_attribute(ctx);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().context, entries({L("Object OHDR attribute version"), E("1 or 3")}));
    }
}

TEST(HdfMessages, FilterPipelineAndSmallMessages) {
    {
        Bytes b;  // version 2: shuffle and deflate, one client value each
        // Each filter has an id, flags, a value count and its values: id 2 with the value 8, then
        // id 1 with the value 6. The ids are left in the context in the order stored, 2 before 1.
        b.u8(2).u8(2).u16(2).u16(1).u16(1).u32(8).u16(1).u16(0).u16(1).u32(6);
        auto ctx = context_over(b.v);
        ASSERT_TRUE(parse_filter_pipeline(ctx));
        EXPECT_EQ(ctx.position(), b.size());
        EXPECT_EQ(ctx.current_filters, (std::vector<std::uint16_t>{2, 1}));
    }
    {
        Bytes b;  // version 1 with a named filter and an odd value count
        // Version 1 rounds the 7-byte name up to 8 and adds 4 bytes after an odd number of values.
        // Missing either would leave the cursor short of the end and misplace a following filter.
        b.u8(1).u8(1).zeros(6).u16(1).u16(7).u16(0).u16(1).str("deflate").u8(0).u32(6).u32(0);
        auto ctx = context_over(b.v);
        ASSERT_TRUE(parse_filter_pipeline(ctx));
        EXPECT_EQ(ctx.position(), b.size());
    }
    struct Case {
        // The parsers return different result types, so each is wrapped to give a bool and copy
        // out the error; that lets one table and one loop cover them all.
        std::function<bool(ReadContext&, HdfError&)> parse;
        Bytes body;
        std::vector<ContextEntry> context;
    };
    auto pipeline = [](ReadContext& c, HdfError& e) {
        auto r = parse_filter_pipeline(c);
        if (!r) e = r.error();
        return r.has_value();
    };
    auto fill = [](ReadContext& c, HdfError& e) {
        auto r = parse_fill_value(c);
        if (!r) e = r.error();
        return r.has_value();
    };
    auto link_info = [](ReadContext& c, HdfError& e) {
        auto r = parse_link_info(c);
        if (!r) e = r.error();
        return r.has_value();
    };
    auto group_info = [](ReadContext& c, HdfError& e) {
        auto r = parse_group_info(c);
        if (!r) e = r.error();
        return r.has_value();
    };
    auto attribute_info = [](ReadContext& c, HdfError& e) {
        auto r = parse_attribute_info(c);
        if (!r) e = r.error();
        return r.has_value();
    };
    std::vector<Case> cases{
        {pipeline, Bytes().u8(3).u8(0), entries({L("Filter pipeline version"), E("1 or 2")})},
        {pipeline, Bytes().u8(2).u8(32), entries({L("Filters number"), E("< 32")})},
        {pipeline, Bytes().u8(1).u8(0).zeros(5).u8(1),
         entries({L("Filters pipeline v1, reserved value"), E("0")})},
        {pipeline, Bytes().u8(1).u8(1).zeros(6).u8(1), entries({L("Filter identification value")})},
        {pipeline, Bytes().u8(2).u8(1).u16(1).u16(0).u16(4097), {}},
        {fill, Bytes().u8(4),
         entries({L("Object OHDR message data storage fill version"), E("1, 2 or 3")})},
        {fill, Bytes().u8(2).u8(1).u8(2).u8(0), {}},
        {link_info, Bytes().u8(1).u8(0),
         entries({L("Object OHDR link info message version"), E("0")})},
        {group_info, Bytes().u8(1), entries({L("Object OHDR group info version"), E("0")})},
        {attribute_info, Bytes().u8(1),
         entries({L("Object OHDR attribute info message version"), E("0")})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto ctx = context_over(cases[i].body.v);
        HdfError error;
        ASSERT_FALSE(cases[i].parse(ctx, error));
        EXPECT_EQ(error.kind, ErrorKind::Recoverable);
        EXPECT_EQ(error.context, cases[i].context);
    }
    {
        // Two fill values back to back, so the second parses only if the first stops exactly at
        // its end. Version 3 takes 1 + 1 + 4 + 8 = 14 bytes, version 2 another 12.
        auto body = Bytes().u8(3).u8(0x20).u32(8).u64(0).u8(2).u8(3).u8(2).u8(1).u32(4).u32(0);
        auto ctx = context_over(body.v);
        ASSERT_TRUE(parse_fill_value(ctx));
        EXPECT_EQ(ctx.position(), 14u);
        ASSERT_TRUE(parse_fill_value(ctx));
        EXPECT_EQ(ctx.position(), body.size());
    }
    {
        // Flags 3 announce both optional fields: the maximum creation index before the heap
        // address and the creation order index at the end. Distinct values show whether one was
        // taken for another; 0x200 lies between the two addresses that are checked.
        auto body = Bytes().u8(0).u8(3).u64(7).u64(0x100).u64(0x200).u64(0x300);
        auto ctx = context_over(body.v);
        auto li = parse_link_info(ctx);
        ASSERT_TRUE(li);
        EXPECT_EQ(li->maximum_creation_index, 7u);
        EXPECT_EQ(li->fractal_heap_address, 0x100u);
        EXPECT_EQ(li->creation_order_index_address, 0x300u);
    }
}

TEST(HdfMessages, ContinuationBounds) {
    // Four address and length pairs in a body of exactly 0x40 bytes. The first ends at 0x30 and is
    // good. The others have address 0, a length of 7 where signature and checksum alone need 8,
    // and an end at 0x30 + 0x11 = 0x41, one byte too far.
    auto body = Bytes().u64(0x20).u64(0x10).u64(0).u64(0x10).u64(0x20).u64(7).u64(0x30).u64(0x11).v;
    body.resize(0x40, 0);
    auto ctx = context_over(body);
    auto ok = parse_continuation(ctx);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->address, 0x20u);
    EXPECT_EQ(ok->length, 0x10u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = ctx.position();
        auto bad = parse_continuation(ctx);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, ErrorKind::Recoverable);
        EXPECT_TRUE(ctx.position() == start || ctx.position() == start + 8);
        // A failure may leave the cursor at the start of the pair or after its address, so the
        // next pair is reached by an absolute seek.
        ctx.seek(start + 16);
    }
}

// ---------------------------------------------------------------- layouts

struct ChunkedSetup {
    std::vector<std::uint8_t> image;
    std::uint64_t node = 0;
};

// A TREE node at offset 0 of the returned image, its chunks after it.
ChunkedSetup tree_image(std::size_t rank, const std::vector<std::vector<std::uint64_t>>& offsets,
                        const std::vector<std::vector<std::uint8_t>>& chunks,
                        std::uint32_t mask = 0) {
    Bytes node;
    node.str("TREE").u8(1).u8(0).u16(chunks.size()).u64(~0ull).u64(~0ull);
    // A key is the chunk's stored size, its filter mask and rank + 1 offsets. The node holds one
    // key more than it has chunks. With rank 1 and one chunk the key is 24 bytes and the node 24 +
    // 32 + 24 + 4 = 84, so the chunk's bytes begin at 84.
    const std::size_t key = 8 + 8 * (rank + 1);
    const std::size_t node_size = node.size() + chunks.size() * (key + 8) + key + 4;
    std::size_t at = node_size;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        node.u32(chunks[i].size()).u32(mask);
        for (auto o : offsets[i]) node.u64(o);
        // The extra offset, for the position inside an element, is 0. The address of the chunk
        // follows; at then moves on by the stored length, not by the length after inflating.
        node.u64(0).u64(at);
        at += chunks[i].size();
    }
    // The closing key, which has no chunk behind it. It has to be there because the node size
    // above includes it, and the chunk addresses count from that size.
    node.u32(0).u32(0);
    for (std::size_t a = 0; a < rank; ++a) node.u64(1);
    node.u64(8).u32(0);
    for (const auto& c : chunks) node.raw(c);
    return {node.v, 0};
}

TEST(HdfLayout, ChunkedRankOneUnshuffles) {
    std::vector<std::uint8_t> plain(24);
    // 24 different byte values, so a byte that ends up in the wrong place cannot pass unnoticed.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto setup = tree_image(1, {{0}}, {deflate(shuffle(plain, 8))});
    ReadContext ctx(setup.image);
    ctx.end_of_file = setup.image.size();
    Dataspace ds;
    ds.rank = 1;
    ds.dimension_sizes = {3};
    // Three elements per chunk, then the element size of 8 bytes; the whole dataset is 3 * 8 = 24
    // bytes.
    const std::uint32_t layout[] = {3, 8};
    auto data = BTreeV1::collect_chunks(ctx, 24, layout, ds);
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(*data, plain);
}

TEST(HdfLayout, EdgeChunksOfRankThreeDropSurplus) {
    // Dataset 3 x 2 x 2 of 2-byte elements in chunks of 2 x 2 x 2: the second chunk
    // along dimension 0 holds one row past the end.
    auto element = [](std::size_t i, std::size_t j, std::size_t k) {
        // The value spells out its coordinates and exceeds 255, so both bytes matter. Row 3 of the
        // second chunk holds values from 1300 up, which must not reach the output.
        return static_cast<std::uint16_t>(1000 + 100 * i + 10 * j + k);
    };
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<std::uint8_t> plain;
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 2; ++j)
                for (std::size_t k = 0; k < 2; ++k) {
                    const auto v = element(2 * c + i, j, k);
                    plain.push_back(v & 0xFF);
                    plain.push_back(v >> 8);
                }
        chunks.push_back(deflate(shuffle(plain, 2)));
    }
    auto setup = tree_image(3, {{0, 0, 0}, {2, 0, 0}}, chunks);
    ReadContext ctx(setup.image);
    Dataspace ds;
    ds.rank = 3;
    ds.dimension_sizes = {3, 2, 2};
    const std::uint32_t layout[] = {2, 2, 2, 2};
    auto data = BTreeV1::collect_chunks(ctx, 24, layout, ds);
    ASSERT_TRUE(data) << data.error().text();
    ASSERT_EQ(data->size(), 24u);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            for (std::size_t k = 0; k < 2; ++k) {
                // Row-major position in bytes: element (2, 1, 0) lies at ((2 * 2 + 1) * 2 + 0) * 2
                // = 20 and must read 1210.
                const std::size_t at = ((i * 2 + j) * 2 + k) * 2;
                EXPECT_EQ((*data)[at] | ((*data)[at + 1] << 8), element(i, j, k));
            }
}

TEST(HdfLayout, ChunkFailures) {
    std::vector<std::uint8_t> plain(24, 5);
    Dataspace ds;
    ds.rank = 1;
    ds.dimension_sizes = {3};
    const std::uint32_t layout[] = {3, 8};
    {
        // A mask other than 0 marks filters that were skipped for this chunk. It must be refused
        // even though these bytes would inflate properly.
        auto setup = tree_image(1, {{0}}, {deflate(plain)}, 1);
        ReadContext ctx(setup.image);
        auto data = BTreeV1::collect_chunks(ctx, 24, layout, ds);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().context,
                  entries({L("TREE filter mask"), E("all filters must be enabled (0)")}));
    }
    {
        // The stream is sound but inflates to 23 bytes where a chunk of 3 elements of 8 bytes
        // needs 24.
        auto setup = tree_image(1, {{0}}, {deflate(std::vector<std::uint8_t>(23, 5))});
        ReadContext ctx(setup.image);
        auto data = BTreeV1::collect_chunks(ctx, 24, layout, ds);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind, ErrorKind::Fatal);
    }
    {
        auto setup = tree_image(1, {{0}}, {deflate(plain)});
        // Bytes 6 and 7 hold the entry count, lowest byte first: 01 10 reads as 0x1001, one above
        // the limit. The node has only one real entry, so the count has to be checked before the
        // entries are walked.
        setup.image[6] = 0x01;  // entries used = 0x1001
        setup.image[7] = 0x10;
        ReadContext ctx(setup.image);
        auto data = BTreeV1::collect_chunks(ctx, 24, layout, ds);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().context, entries({L("Tree entries used"), E("<= 0x1000")}));
    }
    {
        auto setup = tree_image(1, {{0}}, {deflate(plain)});
        const std::uint32_t big_elements[] = {3, 17};
        ReadContext ctx(setup.image);
        auto data = BTreeV1::collect_chunks(ctx, 24, big_elements, ds);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind, ErrorKind::Fatal);
    }
    {
        // Zeros carry no "TREE" signature. Unlike the Fatal short chunk and the 17-byte element
        // above, a node that is not there is Recoverable.
        std::vector<std::uint8_t> bytes(64, 0);
        ReadContext ctx(bytes);
        auto data = BTreeV1::collect_chunks(ctx, 24, layout, ds);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind, ErrorKind::Recoverable);
    }
}

TEST(HdfLayout, ElementSizeOneIsUnchanged) {
    // With one byte per element the shuffled order equals the plain order, so the chunk is stored
    // without calling shuffle.
    std::vector<std::uint8_t> plain{9, 8, 7, 6, 5};
    auto setup = tree_image(1, {{0}}, {deflate(plain)});
    ReadContext ctx(setup.image);
    Dataspace ds;
    ds.rank = 1;
    ds.dimension_sizes = {5};
    const std::uint32_t layout[] = {5, 1};
    auto data = BTreeV1::collect_chunks(ctx, 5, layout, ds);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, plain);
}

TEST(HdfLayout, LayoutMessageRules) {
    std::vector<std::uint8_t> image(64, 0xAB);
    struct Case {
        Bytes body;
        bool ok;
        std::size_t data_size;
        std::vector<ContextEntry> context;
    };
    // Addresses 0 and all ones mean that nothing was stored, which is a success with no data.
    // Address 40 with 16 bytes ends at 56, inside the 64-byte image. The compact layout (class 0)
    // gives no data either, but its 2 bytes must be consumed. Size 0x10000000 is the first one
    // refused.
    std::vector<Case> cases{
        {layout_contiguous(0, 16), true, 0, {}},
        {layout_contiguous(~0ull, 16), true, 0, {}},
        {layout_contiguous(40, 16), true, 16, {}},
        {Bytes().u8(3).u8(0).u16(2).u16(0), true, 0, {}},
        {layout_contiguous(40, 0x10000000), false, 0,
         entries({L("Object OHDR message data layout, data size"), E("< 0x10000000")})},
        {Bytes().u8(4).u8(1), false, 0,
         entries({L("Object OHDR message data layout version"), E("3")})},
        {Bytes().u8(3).u8(3), false, 0,
         entries({L("Object OHDR message data layout class"), E("0, 1, or 2")})},
        {Bytes().u8(3).u8(2).u8(6), false, 0,
         entries({L("Object OHDR message data layout 2 dimensionality"), E("1..=5")})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Each body overwrites the start of the same image, so a contiguous address such as 40 has
        // bytes behind it. The cursor must stop at the end of the body, not run on into what lies
        // after it.
        std::copy(cases[i].body.v.begin(), cases[i].body.v.end(), image.begin());
        ReadContext ctx(image);
        auto data = parse_data_layout(ctx);
        ASSERT_EQ(data.has_value(), cases[i].ok);
        if (cases[i].ok) {
            EXPECT_EQ(data->size(), cases[i].data_size);
            EXPECT_EQ(ctx.position(), cases[i].body.size());
        } else {
            EXPECT_EQ(data.error().context, cases[i].context);
        }
    }
    {
        // Chunks cannot be placed without the dataset's dimensions, which come from a dataspace
        // parsed earlier into the same context.
        auto body = Bytes().u8(3).u8(2).u8(2).u64(0).u32(4).u32(8);
        ReadContext ctx(body.v);
        auto data = parse_data_layout(ctx);  // no dataspace before it
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind, ErrorKind::Fatal);
    }
}

// ---------------------------------------------------------------- heaps

// A fractal heap header at 0 with its root block right after it.
Bytes heap_header(std::uint64_t root, std::uint16_t rows, std::uint64_t huge = 0,
                  std::uint16_t max_heap_bits = 32) {
    // The header takes 146 bytes whatever its arguments, because every field has a fixed width.
    // rows decides what root points to: 0 means a direct block, more means an indirect block with
    // that many rows of 4 entries. max_heap_bits sets the width of the block offsets, 32 bits
    // giving 4 bytes.
    Bytes h;
    h.str("FRHP").u8(0).u16(7).u16(0).u8(0x02).u32(4096);
    h.u64(0).u64(~0ull).u64(0).u64(~0ull).u64(0).u64(0).u64(0).u64(0).u64(0).u64(huge).u64(0).u64(
        0);
    h.u16(4).u64(512).u64(65536).u16(max_heap_bits).u16(1).u64(root).u16(rows).u32(0);
    return h;
}

Bytes direct_block(const Bytes& objects, std::size_t zeros) {
    Bytes b;
    // The objects start after 21 bytes: signature, version, header address, a 4-byte block offset
    // and a checksum. The zeros behind them end the scan for objects.
    b.str("FHDB").u8(0).u64(0).u32(0).u32(0).raw(objects.v).zeros(zeros);
    return b;
}

Bytes link_object(std::string_view name, std::uint64_t address, std::uint64_t order = 0) {
    Bytes b;
    // Flag bit 2 announces the 8-byte creation order. The name length is a single byte, so names
    // of up to 255 bytes fit.
    b.u8(1).u8(0x04).u64(order).u8(name.size()).str(name).u64(address);
    return b;
}

Bytes text_attribute_object(std::string_view name_with_nul, std::string_view value,
                            std::uint64_t form = 0x20000) {
    Bytes b;
    // The 5 bytes 08 00 04 00 00 are the datatype size 8, the dataspace size 4 and the character
    // set, the same fields that the version 3 attributes above write one by one.
    b.u8(3).u8(0).u16(name_with_nul.size()).le(0x0000040008, 5).str(name_with_nul);
    // The value's length fills the low half of the type's 4-byte size, and form supplies the high
    // half and the 4-byte dataspace. The default 0x20000 gives 00 00, then 02 00 00 00: a version
    // 2 scalar.
    b.u32(0x13).u16(value.size()).le(form, 6).str(value);
    return b;
}

HdfResult<FractalHeap> parse_heap(const std::vector<std::uint8_t>& image) {
    ReadContext ctx(image);
    return FractalHeap::parse(ctx);
}

TEST(HdfHeap, DirectBlockObjects) {
    using namespace std::string_literals;
    // The root address has to be known before the header is built, so the length is taken from a
    // throwaway header first.
    const auto header_size = heap_header(0, 0).size();
    Bytes objects;
    objects.raw(link_object("I", 0x76c).v).raw(text_attribute_object("DatabaseName\0"s, "ABC").v);
    objects.raw(text_attribute_object("Nothing\0"s, "", 0x20000020000).v);
    objects.raw(text_attribute_object("Hidden\0"s, "", 0x20200).v);
    Bytes image = heap_header(header_size, 0);
    image.raw(direct_block(objects, 16).v);
    auto heap = parse_heap(image.v);
    ASSERT_TRUE(heap) << heap.error().text();
    EXPECT_EQ(heap->links, (std::vector<Link>{{"I", 0x76c}}));
    EXPECT_EQ(heap->attributes,
              (std::vector<Attribute>{
                  {"DatabaseName", "ABC"}, {"Nothing", std::string()}, {"Hidden", std::nullopt}}));
}

TEST(HdfHeap, IndirectRootReadsItsDirectBlocks) {
    const auto header_size = heap_header(0, 0).size();
    Bytes block_a = direct_block(link_object("a", 0x100), 4);
    Bytes block_b = direct_block(link_object("b", 0x200, 1), 4);
    // Signature, version, header address, block offset, one row of four 8-byte entries and a
    // checksum: 53 bytes. Block a therefore starts at 146 + 53 = 199 and block b, after 45 bytes,
    // at 244.
    const std::size_t indirect_size = 4 + 1 + 8 + 4 + 4 * 8 + 4;
    const std::uint64_t a_at = header_size + indirect_size;
    const std::uint64_t b_at = a_at + block_a.size();
    Bytes image = heap_header(header_size, 1);
    // The entries 0 and all ones stand for absent blocks. Both must be skipped without ending the
    // walk: b comes after the 0.
    image.str("FHIB").u8(0).u64(0).u32(0).u64(a_at).u64(0).u64(b_at).u64(~0ull).u32(0);
    image.raw(block_a.v).raw(block_b.v);
    auto heap = parse_heap(image.v);
    ASSERT_TRUE(heap) << heap.error().text();
    EXPECT_EQ(heap->links, (std::vector<Link>{{"a", 0x100}, {"b", 0x200}}));

    auto offset = image.v;
    offset[header_size + 4 + 1 + 8] = 1;  // block offset 1
    auto bad = parse_heap(offset);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Fatal);
}

TEST(HdfHeap, Failures) {
    using namespace std::string_literals;
    const auto header_size = heap_header(0, 0).size();
    struct Case {
        const char* what;
        Bytes image;
        ErrorKind kind;
        std::vector<ContextEntry> context;
    };
    std::vector<Case> cases;
    {
        Bytes img = heap_header(header_size, 0);
        // The scan reads on after the link, finds neither a zero nor another object and runs out
        // of bytes.
        img.raw(direct_block(link_object("x", 0x10), 0).v);  // full to its last byte
        cases.push_back({"no terminator", img, ErrorKind::Recoverable, {}});
    }
    {
        Bytes obj;
        // Same layout as text_attribute_object but with 0x113 in place of 0x13, so a bit of the
        // type's bit field is set and the second fixed pattern does not match.
        obj.u8(3)
            .u8(0)
            .u16(2)
            .le(0x0000040008, 5)
            .str("x\0"s)
            .u32(0x113)
            .u16(1)
            .le(0x20000, 6)
            .str("v");
        Bytes img = heap_header(header_size, 0);
        img.raw(direct_block(obj, 4).v);
        cases.push_back({"magic2", img, ErrorKind::Recoverable,
                         entries({L("FHDB type 3 magic2"), E("0x00000013")})});
    }
    {
        Bytes obj;
        obj.u8(3).u8(0).u16(2).le(0x0000040010, 5).str("x\0"s);
        Bytes img = heap_header(header_size, 0);
        img.raw(direct_block(obj, 4).v);
        cases.push_back({"magic", img, ErrorKind::Recoverable,
                         entries({L("FHDB type 3 magic"), E("0x0000040008")})});
    }
    {
        Bytes obj;
        // The 8-byte creation order is written in pieces of 2, 4 and 2 bytes. A nonzero last piece
        // is Recoverable and has its own label; the next case puts 7 in the middle piece, which is
        // Fatal.
        obj.u8(1).u8(4).u16(0).u32(0).u16(1).u8(1).str("x").u64(1);
        Bytes img = heap_header(header_size, 0);
        img.raw(direct_block(obj, 4).v);
        cases.push_back({"link unknown3", img, ErrorKind::Recoverable,
                         entries({L("FHDB type 1 unknown3"), E("0x0000")})});
    }
    {
        Bytes obj;
        obj.u8(1).u8(4).u16(0).u32(7);
        Bytes img = heap_header(header_size, 0);
        img.raw(direct_block(obj, 4).v);
        cases.push_back({"subkind", img, ErrorKind::Fatal, {}});
    }
    {
        // A count of one huge object in the header is enough to refuse the heap, although its
        // direct block is good.
        Bytes img = heap_header(header_size, 0, 1);
        img.raw(direct_block(link_object("x", 1), 4).v);
        cases.push_back({"huge object", img, ErrorKind::Fatal, {}});
    }
    {
        Bytes img = heap_header(header_size, 0);
        img.v[4] = 1;
        cases.push_back(
            {"version", img, ErrorKind::Recoverable, entries({L("Fractal heap version"), E("0")})});
    }
    {
        // 72 bits need 9 bytes per block offset, more than the 8 a sized integer can hold.
        Bytes img = heap_header(header_size, 0, 0, 72);  // offset prefix of 9 bytes
        img.str("FHDB").u8(0).u64(0).zeros(9).u32(0).zeros(8);
        cases.push_back({"wide prefix", img, ErrorKind::Fatal, {}});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto heap = parse_heap(c.image.v);
        ASSERT_FALSE(heap);
        EXPECT_EQ(heap.error().kind, c.kind);
        EXPECT_EQ(heap.error().context, c.context);
    }
}

TEST(HdfHeap, OlderAttributeObjects) {
    using namespace std::string_literals;
    const auto header_size = heap_header(0, 0).size();
    Bytes obj;  // version 1 attribute message with a scalar text value
    obj.u8(1)
        .u8(0)
        .u16(8)
        .u32(0x40008)
        .str(" Comment\0"s)
        .u8(0x13)
        .le(0, 3)
        .u32(5)
        .u64(1)
        .str("hello");
    // Both objects share one block, so the second is found only if the first was consumed to its
    // exact end. It must come out with its name and no value.
    obj.u8(1).u8(0).u16(5).u32(0x80008).str("Null\0"s).u8(0x13).le(0, 3).u32(0).u64(0x2000002);
    Bytes img = heap_header(header_size, 0);
    img.raw(direct_block(obj, 4).v);
    auto heap = parse_heap(img.v);
    ASSERT_TRUE(heap) << heap.error().text();
    EXPECT_EQ(heap->attributes,
              (std::vector<Attribute>{{"Comment", "hello"}, {"Null", std::nullopt}}));
}

TEST(HdfHeap, GlobalHeapCollection) {
    Bytes b;
    // The collection size counts its own 16-byte header: 16 + (16 + 8) + (16 + 16) + 16 = 88.
    // Index 0 marks the free space that ends the list, so two objects are returned.
    b.str("GCOL").u8(1).zeros(3).u64(16 + 2 * 16 + 8 + 16 + 16);
    b.u16(1).u16(1).u32(0).u64(8).u64(0x1ea0);
    b.u16(2).u16(1).u32(0).u64(16).zeros(16);
    b.u16(0).zeros(14);
    ReadContext ctx(b.v);
    auto objects = GlobalHeapCollection::parse(ctx);
    ASSERT_TRUE(objects) << objects.error().text();
    ASSERT_EQ(objects->size(), 2u);
    EXPECT_EQ((*objects)[0].value, 0x1ea0u);
    EXPECT_EQ((*objects)[1].size, 16u);
    EXPECT_EQ((*objects)[1].value, 0u);

    auto bad = b.v;
    bad[4] = 2;
    ReadContext bad_ctx(bad);
    auto refused = GlobalHeapCollection::parse(bad_ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context, entries({L("GCOL version"), E("1")}));
}

// ---------------------------------------------------------------- object headers and files

Message attribute_message(std::string_view name, std::string_view value) {
    Bytes b;
    // The stored name includes its NUL, so its size is one more than the text. The value has none:
    // the string type is exactly as long as the value. For "a" and "1" the body is 24 bytes.
    b.u8(3).u8(0).u16(name.size() + 1).u16(8).u16(4).u8(0).str(name).u8(0);
    b.raw(string_type(value.size()).v).u8(2).u8(0).u8(0).u8(0).str(value);
    return {0x0C, b.v};
}

HdfResult<OpenedImage> open(const std::vector<std::uint8_t>& image) {
    return open_image(image);
}

TEST(HdfObject, CreationOrderHeadersGapAndLengthRule) {
    using namespace std::string_literals;
    auto short_attribute = attribute_message("b", "2");
    // The declared size covers two filler bytes behind the attribute. The reader has to move on by
    // the declared size, not from where the attribute ended, or it would take 0xEE for the next
    // message type and lose "c".
    short_attribute.declared_size = static_cast<std::uint16_t>(short_attribute.body.size() + 2);
    short_attribute.body.push_back(0xEE);
    short_attribute.body.push_back(0xEE);
    // 0xCD gives a 2-byte chunk size and creation orders; the top two bits must be dropped,
    // leaving 0x0D. Message types 0x00 and 0x99 are passed over, and the 0x06 message adds no
    // link. The gap of 5 bytes is shorter than a 6-byte message header and must not be read as
    // one.
    auto root = ohdr(0x0D | 0xC0,
                     {attribute_message("a", "1"),
                      short_attribute,
                      {0x06, {1, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 0, 0}},
                      {0x00, {0, 0, 0}},
                      {0x99, {1, 2, 3}},
                      attribute_message("c", "3")},
                     5);
    auto image = image_with_root(root).finish();
    auto opened = open(image);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->root.flags, 0x0D);
    EXPECT_EQ(opened->root.attributes,
              (std::vector<Attribute>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_TRUE(opened->root.links.empty());
}

TEST(HdfObject, HeaderFailures) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        ErrorKind kind;
        std::vector<ContextEntry> context;
    };
    std::vector<Case> cases;
    auto plain = image_with_root(ohdr(0x00, {attribute_message("a", "1")})).finish();
    {
        auto img = plain;
        img[48 + 4] = 1;
        cases.push_back({"version", img, ErrorKind::Recoverable,
                         entries({L("OHDR version"), E("2"), L("data_object version")})});
    }
    {
        auto img = plain;
        img[48 + 5] = 0x10;
        cases.push_back(
            {"flags bit 4", img, ErrorKind::Recoverable,
             entries({L("OHDR flags"), E("unsupported flags bit 4 (Non-default attributes) set"),
                      L("data_object flags")})});
    }
    {
        auto img = plain;
        img[48] = 'X';
        cases.push_back(
            {"signature", img, ErrorKind::Recoverable, entries({L("data_object signature")})});
    }
    {
        auto img =
            image_with_root(ohdr(0x00, {{0x0C, attribute_message("a", "1").body, 0x02}})).finish();
        cases.push_back({"shared message", img, ErrorKind::Recoverable,
                         entries({L("OHDR message"), E("unsupported flags set")})});
    }
    {
        Bytes huge;
        // Header flags 0x02 give a 4-byte chunk size. 0x1000001 is one more than 16 MiB and no
        // bytes follow it; the error must name the size field and no message.
        huge.str("OHDR").u8(2).u8(0x02).u32(0x1000001);
        cases.push_back({"chunk size", image_with_root(huge).finish(), ErrorKind::Recoverable,
                         entries({L("data_object chunk_size")})});
    }
    {
        // A continuation block whose message continues to the block itself.
        const std::uint64_t block_at = 48 + ohdr(0x00, {{0x10, Bytes().u64(0).u64(0).v}}).size();
        auto root = ohdr(0x00, {{0x10, Bytes().u64(block_at).u64(4 + 20 + 4).v}});
        Bytes block;
        // The block's one message points back to the block, 28 bytes long. Following it blindly
        // would never end.
        block.str("OCHK").u8(0x10).u16(16).u8(0).u64(block_at).u64(28).u32(0);
        auto img = image_with_root(root);
        img.bytes.raw(block.v);
        cases.push_back({"self continuation", img.finish(), ErrorKind::Fatal, {}});
    }
    {
        // Data layout before the dataspace: no current dataspace.
        auto root = ohdr(0x00, {{0x08, Bytes().u8(3).u8(2).u8(2).u64(0).u32(4).u32(8).v},
                                {0x01, dataspace_v2({4}).v}});
        cases.push_back({"layout first", image_with_root(root).finish(), ErrorKind::Fatal, {}});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = open(c.image);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, c.kind);
        EXPECT_EQ(opened.error().context, c.context);
    }
}

TEST(HdfObject, ContinuationAndBigEndianData) {
    // Root: dataspace, big-endian double type, continuation to a block holding the
    // contiguous layout and an attribute.
    const std::vector<double> values{1.5, -2.25, 1e300};
    auto attr = attribute_message("Units", "metre");
    // Signature, layout message (4 + 18), attribute message (4 + body) and checksum. The data is
    // placed directly behind, so a wrong sum here would shift the address of the values.
    const std::uint64_t block_length = 4 + 4 + 18 + 4 + attr.body.size() + 4;
    // Called twice: with 0 to measure the header, then with the real address. The asserts on the
    // image size confirm that the two agree.
    auto root_for = [&](std::uint64_t block_at) {
        return ohdr(0x00, {{0x01, dataspace_v2({3}).v},
                           {0x03, double_type(true).v},
                           {0x10, Bytes().u64(block_at).u64(block_length).v}});
    };
    const std::uint64_t block_at = 48 + root_for(0).size();
    Bytes block;
    const std::uint64_t data_at = block_at + block_length;
    block.str("OCHK").u8(0x08).u16(18).u8(0).raw(layout_contiguous(data_at, 24).v);
    block.u8(0x0C).u16(attr.body.size()).u8(0).raw(attr.body).u32(0);
    auto img = image_with_root(root_for(block_at));
    ASSERT_EQ(img.bytes.size(), block_at);
    img.bytes.raw(block.v);
    ASSERT_EQ(img.bytes.size(), data_at);
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        // Highest byte first, as the big-endian type promises.
        for (int i = 7; i >= 0; --i) img.bytes.u8((bits >> (8 * i)) & 0xFF);
    }
    auto image = img.finish();
    auto opened = open(image);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->root.data.size(), 24u);
    std::vector<double> read(3);
    // Copying the bytes straight into doubles works only if the reader has already swapped them to
    // little-endian, on a little-endian host. The datatype goes on reporting the order in the
    // file, not that of data.
    std::memcpy(read.data(), opened->root.data.data(), 24);
    EXPECT_EQ(read, values);
    EXPECT_TRUE(opened->root.datatype->big_endian());
    EXPECT_EQ(opened->root.attributes, (std::vector<Attribute>{{"Units", "metre"}}));
}

TEST(HdfFile, SuperblockChecks) {
    auto good = image_with_root(ohdr(0x00, {attribute_message("a", "1")})).finish();
    // The unchanged image must open, so each failure below comes from the one byte that its case
    // alters.
    ASSERT_TRUE(open(good));
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        std::vector<ContextEntry> context;
    };
    std::vector<Case> cases{
        {"offsets 1", 9, 1, entries({L("Size of Offsets"), E("range 2 to 8")})},
        {"offsets 9", 9, 9, entries({L("Size of Offsets"), E("range 2 to 8")})},
        {"lengths 1", 10, 1, entries({L("Size of Lengths"), E("range 2 to 8")})},
        {"lengths 9", 10, 9, entries({L("Size of Lengths"), E("range 2 to 8")})},
        {"signature", 1, 'X', entries({L("HDF5 signature")})},
        {"version 3", 8, 3, entries({L("Superblock version"), E("2")})},
        {"base address", 12, 1, {}},
        {"eof one larger", 28, static_cast<std::uint8_t>(good[28] + 1), {}},
        {"eof one smaller", 28, static_cast<std::uint8_t>(good[28] - 1), {}},
        {"root beyond", 36 + 1, 0x10, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = good;
        img[c.at] = c.value;
        auto opened = open(img);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().context, c.context);
        EXPECT_FALSE(opened.error().text().empty());
    }
    // A root address equal to the image length passes the superblock and fails in the
    // object header for lack of bytes.
    auto at_end = good;
    const std::uint64_t n = at_end.size();
    for (int i = 0; i < 8; ++i) at_end[36 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    auto opened = open(at_end);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().has_label("data_object signature"));
}

TEST(HdfFile, OpenObjectChecksTheAddress) {
    auto image = image_with_root(ohdr(0x00, {attribute_message("a", "1")})).finish();
    auto opened = open(image);
    ASSERT_TRUE(opened);
    for (std::uint64_t address :
         {std::uint64_t{0}, std::uint64_t{image.size()}, ~std::uint64_t{0}}) {
        auto object = open_object(opened->context, address, "x");
        ASSERT_FALSE(object);
        EXPECT_EQ(object.error().kind, ErrorKind::Fatal);
    }
    // The context still works after three failures, and the root can be opened again at 48. Its
    // name is the one passed in, not one stored in the file.
    auto again = open_object(opened->context, 48, "again");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "again");
    EXPECT_EQ(again->attributes, opened->root.attributes);
}

TEST(HdfObject, SharedContinuationBlocksAreBounded) {
    // Each block continues twice to the next one: 2^20 block visits without a bound.
    constexpr int kBlocks = 20;
    const std::uint64_t root_size =
        ohdr(0x00, {{0x10, Bytes().u64(0).u64(0).v}, {0x10, Bytes().u64(0).u64(0).v}}).size();
    const std::uint64_t first = 48 + root_size;
    const std::uint64_t block_size = 4 + 2 * 20 + 4;
    auto continue_to = [](std::uint64_t at, std::uint64_t length) {
        return Message{0x10, Bytes().u64(at).u64(length).v};
    };
    auto img = image_with_root(
        ohdr(0x00, {continue_to(first, block_size), continue_to(first, block_size)}));
    for (int i = 0; i < kBlocks; ++i) {
        // Blocks lie one after another, 48 bytes each, so both messages of a block lead to the
        // same neighbour. No block leads back, which means that a check for loops alone would not
        // stop this.
        const std::uint64_t next = first + (i + 1) * block_size;
        Bytes block;
        block.str("OCHK");
        for (int k = 0; k < 2; ++k)
            block.u8(0x10).u16(16).u8(0).u64(next).u64(i + 1 < kBlocks ? block_size : 8);
        block.u32(0);
        img.bytes.raw(block.v);
    }
    // The end of the chain: an 8-byte block with signature and checksum and no messages, which the
    // last pair continues to.
    img.bytes.str("OCHK").u32(0);
    auto opened = open(img.finish());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::Fatal);
    EXPECT_NE(opened.error().text().find("too many continuation blocks"), std::string::npos);
}

TEST(HdfHeap, RepeatedDirectBlocksAreBounded) {
    // A root indirect block whose 64 entries all name one block of 200 KiB of unknown
    // objects: the scan stops at its byte budget instead of reading 12 MiB.
    Bytes header;
    header.str("FRHP").u8(0).u16(7).u16(0).u8(0x02).u32(4096);
    header.u64(0).u64(~0ull).u64(0).u64(~0ull).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(
        0);
    // heap_header fixes the table at 4 entries per row, so this header is written by hand with 64.
    // The sum of the remaining field sizes gives the root address before those fields are written.
    const std::uint64_t header_size = header.size() + 2 + 8 + 8 + 2 + 2 + 8 + 2 + 4;
    const std::uint64_t indirect_size = 4 + 1 + 8 + 4 + 64 * 8 + 4;
    const std::uint64_t block_at = header_size + indirect_size;
    header.u16(64).u64(512).u64(65536).u16(32).u16(1).u64(header_size).u16(1).u32(0);
    ASSERT_EQ(header.size(), header_size);
    header.str("FHIB").u8(0).u64(0).u32(0);
    for (int i = 0; i < 64; ++i) header.u64(block_at);
    header.u32(0);
    header.str("FHDB").u8(0).u64(0).u32(0).u32(0);
    // Each object of type 2 takes 4 bytes, so the block holds 200,000 bytes, and nothing in it
    // counts as a link or an attribute.
    for (int i = 0; i < 50'000; ++i) header.u8(2).u8(0).u16(0);
    header.zeros(8);
    ReadContext ctx(header.v);
    auto heap = FractalHeap::parse(ctx);
    ASSERT_FALSE(heap);
    EXPECT_EQ(heap.error().kind, ErrorKind::Fatal);
    EXPECT_NE(heap.error().text().find("scan"), std::string::npos);
}

}  // namespace

namespace {

// A chunked layout message over an empty B-tree node at `tree`: the dataset's whole array is
// allocated (zero) though no chunk is stored.
Message chunked_layout(std::uint64_t tree, std::uint32_t element_size) {
    // Class 2 with dimensionality 3: two dimensions of 64 and then the element size. It fits only
    // a dataspace of rank 2. The body is 23 bytes.
    return Message{0x08, Bytes().u8(3).u8(2).u8(3).u64(tree).u32(64).u32(64).u32(element_size).v};
}

Bytes empty_tree() {
    Bytes b;
    // A leaf that declares 0 entries and has no neighbours, so reading it succeeds and finds no
    // chunks.
    b.str("TREE").u8(1).u8(0).u16(0).u64(~0ull).u64(~0ull).u32(0);
    return b;
}

// The root holds a dataspace and `layouts` chunked layout messages of `dims` x 4 bytes.
std::vector<std::uint8_t> repeated_layouts(std::vector<std::uint64_t> dims, int layouts) {
    std::vector<Message> messages{{0x01, dataspace_v2(dims).v}};
    // The tree lies behind the root header, so the header is measured first with tree address 0;
    // the address has a fixed width and does not change the length. The one-byte chunk size limits
    // the count: eight layouts need 24 + 8 * 27 = 240 of 255 bytes.
    const std::uint64_t root_size = ohdr(0x00,
                                         [&] {
                                             auto m = messages;
                                             for (int i = 0; i < layouts; ++i)
                                                 m.push_back(chunked_layout(0, 4));
                                             return m;
                                         }())
                                        .size();
    const std::uint64_t tree = 48 + root_size;
    for (int i = 0; i < layouts; ++i) messages.push_back(chunked_layout(tree, 4));
    auto img = image_with_root(ohdr(0x00, messages));
    img.bytes.raw(empty_tree().v);
    return img.finish();
}

// Continuation blocks that each hold a layout message and continue twice to the next one:
// the continuation budget lets the one message be read about a thousand times.
std::vector<std::uint8_t> shared_blocks_repeating_a_layout() {
    constexpr int kBlocks = 12;
    std::vector<Message> root{{0x01, dataspace_v2({1000000, 67}).v},
                              {0x10, Bytes().u64(0).u64(0).v}};
    const std::uint64_t root_size = ohdr(0x00, root).size();
    const std::uint64_t first = 48 + root_size;
    // Signature, layout message (4 + 23), two continuations of 20 bytes and checksum: 75 bytes.
    const std::uint64_t block_size = 4 + 27 + 2 * 20 + 4;
    // The tree follows the twelve blocks and the 8-byte block that closes the chain, so all blocks
    // can name the same node.
    const std::uint64_t tree = first + kBlocks * block_size + 8;
    root[1] = Message{0x10, Bytes().u64(first).u64(block_size).v};
    auto img = image_with_root(ohdr(0x00, root));
    for (int i = 0; i < kBlocks; ++i) {
        const std::uint64_t next = first + (i + 1) * block_size;
        Bytes block;
        block.str("OCHK");
        block.u8(0x08).u16(23).u8(0).u8(3).u8(2).u8(3).u64(tree).u32(64).u32(64).u32(4);
        // Two ways onward from each block double the visits at every step: unbounded, twelve
        // blocks would be read 1 + 2 + 4 + ... + 2048 = 4095 times, each time with the layout in
        // it.
        for (int k = 0; k < 2; ++k)
            block.u8(0x10).u16(16).u8(0).u64(next).u64(i + 1 < kBlocks ? block_size : 8);
        block.u32(0);
        img.bytes.raw(block.v);
    }
    img.bytes.str("OCHK").u32(0);
    img.bytes.raw(empty_tree().v);
    return img.finish();
}

}  // namespace

TEST(HdfFile, MemoryForDataIsBoundedPerFile) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        bool ok;
    } cases[] = {
        {"one 16 MiB dataset", repeated_layouts({4096, 1024}, 1), true},
        {"three 16 MiB layouts", repeated_layouts({4096, 1024}, 3), true},
        {"eight 16 MiB layouts", repeated_layouts({4096, 1024}, 8), false},
        {"one dataset of 256 MiB", repeated_layouts({1000000, 67}, 1), false},
        // A few hundred bytes each: eight layouts of 256 MiB (2 GiB allocated), and one
        // layout of 256 MiB read a thousand times (allocation failure).
        {"eight 256 MiB layouts", repeated_layouts({1000000, 67}, 8), false},
        {"a layout repeated through shared blocks", shared_blocks_repeating_a_layout(), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open(c.image);
        EXPECT_EQ(opened.has_value(), c.ok) << (opened ? "" : opened.error().text());
        // After a mismatch neither the value nor the error that the case expects is there to be
        // read.
        if (opened.has_value() != c.ok) continue;
        if (c.ok) {
            // Also for three layouts the size is that of one array, so a later layout does not
            // append to the data of an earlier one.
            EXPECT_EQ(opened->root.data.size(), 4096u * 1024 * 4);
            continue;
        }
        EXPECT_EQ(opened.error().kind, ErrorKind::Fatal);
        EXPECT_NE(opened.error().text().find("memory"), std::string::npos) << opened.error().text();
    }
}
