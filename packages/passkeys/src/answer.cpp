/*
 * Turns the CBOR a security key sends into plain structs and writes CBOR back in one fixed form.
 * Input passes through load, which walks the raw bytes with skim before libcbor builds a tree from
 * them. The decoders visit that tree through each_member and copy out what they keep, so no result
 * points into it once it is freed. encode writes a tree out again, for canonical_cbor and for the
 * attestation statement, whose bytes attestation_object later inserts unchanged. Nothing is shared
 * between calls, and the first fault ends a decode with a text that describes it.
 */
#include "passkeys/answer.hpp"

#include <cbor.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"

namespace tavro::passkeys {

namespace {

// The outermost item has depth 0, so an item at depth 32 still passes and one at 33 fails. skim
// and encode recurse once per level, so this also bounds their use of the stack.
constexpr int kMaxDepth = 32;

// Gives up one reference; libcbor frees the item, and with it the children it holds, when the last
// reference goes. Pointers taken from the array, map and string handles are borrowed and must not
// outlive the Item that owns the tree.
struct ItemDeleter {
    void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, ItemDeleter>;

// Writes the major type in the top three bits with the value or length in the shortest form.
// Values below 24 fit in the first byte; larger ones follow it in 1, 2, 4 or 8 bytes, announced by
// 24 to 27. A byte string of 300 bytes gets 0x40 | 25 = 0x59, then 0x01 0x2C.
void head(Bytes& out, std::uint8_t major, std::uint64_t value) {
    std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (value < 24) {
        out.push_back(static_cast<std::uint8_t>(m | value));
        return;
    }
    int bytes = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFFu ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(m | (bytes == 1   ? 24
                                                 : bytes == 2 ? 25
                                                 : bytes == 4 ? 26
                                                              : 27)));
    // The high byte goes first, as CBOR requires, whatever the byte order of the machine.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The whole content of a byte or text string, chunks joined.
std::string string_content(const cbor_item_t* item) {
    bool bytes = cbor_isa_bytestring(item);
    auto definite = [&](const cbor_item_t* s) {
        const unsigned char* p = bytes ? cbor_bytestring_handle(s) : cbor_string_handle(s);
        std::size_t n = bytes ? cbor_bytestring_length(s) : cbor_string_length(s);
        // An empty string may have no buffer at all; a null pointer is then paired with length 0,
        // whatever length was reported.
        return std::string(reinterpret_cast<const char*>(p), p ? n : 0);
    };
    if (bytes ? cbor_bytestring_is_definite(item) : cbor_string_is_definite(item))
        return definite(item);
    std::string out;
    std::size_t count = bytes ? cbor_bytestring_chunk_count(item) : cbor_string_chunk_count(item);
    cbor_item_t** chunks =
        bytes ? cbor_bytestring_chunks_handle(item) : cbor_string_chunks_handle(item);
    for (std::size_t i = 0; i < count; ++i) out += definite(chunks[i]);
    return out;
}

// Appends the item to out, recursing into its children. On false, out may already hold part of the
// item, so the caller has to throw it away, as both callers here do.
bool encode(Bytes& out, const cbor_item_t* item, int depth) {
    if (depth > kMaxDepth) return false;
    switch (cbor_typeof(item)) {
        case CBOR_TYPE_UINT:
            head(out, 0, cbor_get_int(item));
            return true;
        case CBOR_TYPE_NEGINT:
            // libcbor returns the stored argument n of a negative integer, which means -1 - n, so
            // it can be written back without conversion: -7 is held as 6 and written as 0x26.
            head(out, 1, cbor_get_int(item));
            return true;
        case CBOR_TYPE_BYTESTRING:
        case CBOR_TYPE_STRING: {
            // A string sent in chunks comes out as one with its total length: byte chunks of 3 and
            // 2 bytes become 0x45 and five bytes.
            std::string s = string_content(item);
            head(out, cbor_isa_bytestring(item) ? 2 : 3, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return true;
        }
        case CBOR_TYPE_ARRAY: {
            std::size_t n = cbor_array_size(item);
            // The count is taken from the finished tree, so an array sent with an open end gets a
            // definite length here, as do maps below.
            head(out, 4, n);
            cbor_item_t** items = cbor_array_handle(item);
            for (std::size_t i = 0; i < n; ++i) {
                if (!encode(out, items[i], depth + 1)) return false;
            }
            return true;
        }
        case CBOR_TYPE_MAP: {
            std::size_t n = cbor_map_size(item);
            head(out, 5, n);
            cbor_pair* pairs = cbor_map_handle(item);
            // Pairs are written in the order of the tree, neither sorted nor checked for
            // duplicates. Sorting here would change the bytes compared with what the key sent.
            for (std::size_t i = 0; i < n; ++i) {
                if (!encode(out, pairs[i].key, depth + 1)) return false;
                if (!encode(out, pairs[i].value, depth + 1)) return false;
            }
            return true;
        }
        case CBOR_TYPE_TAG: {
            head(out, 6, cbor_tag_value(item));
            // cbor_tag_item returns a new reference, so it needs an owner of its own or the tagged
            // item would leak.
            Item inner(cbor_tag_item(item));
            return inner && encode(out, inner.get(), depth + 1);
        }
        case CBOR_TYPE_FLOAT_CTRL: {
            switch (cbor_float_get_width(item)) {
                case CBOR_FLOAT_0:  // simple values: false, true, null, ...
                    // Simple values take the same short head as integers: true is 21, written as
                    // 0xE0 | 21 = 0xF5.
                    head(out, 7, cbor_ctrl_value(item));
                    return true;
                case CBOR_FLOAT_16:  // libcbor keeps half floats as floats: written as one
                case CBOR_FLOAT_32: {
                    // A half float keeps its value but grows to four bytes: 1.5 arrives as F9 3E
                    // 00 and leaves as FA 3F C0 00 00.
                    float f = cbor_float_get_width(item) == CBOR_FLOAT_16
                                  ? cbor_float_get_float2(item)
                                  : cbor_float_get_float4(item);
                    std::uint32_t bits;
                    // memcpy takes the bit pattern without breaking the aliasing rules, and the
                    // shifts below put the high byte first on any machine.
                    std::memcpy(&bits, &f, 4);
                    out.push_back(0xFA);
                    for (int i = 3; i >= 0; --i)
                        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
                    return true;
                }
                case CBOR_FLOAT_64: {
                    double d = cbor_float_get_float8(item);
                    std::uint64_t bits;
                    std::memcpy(&bits, &d, 8);
                    // Doubles stay eight bytes long, even when a shorter float could hold the
                    // value.
                    out.push_back(0xFB);
                    for (int i = 7; i >= 0; --i)
                        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
                    return true;
                }
                default:
                    return false;
            }
        }
    }
    return false;
}

// Walks one item's heads without building it: no tags (CTAP2 allows none), every count and length
// must fit in the bytes that are left (libcbor reserves a declared count before it reads the
// items), and nesting stays within kMaxDepth. Returns the offset after the item.
std::optional<std::size_t> skim(std::span<const std::uint8_t> d, std::size_t at, int depth) {
    // The second test covers empty input as well as an item that is announced but cut off, and
    // makes the read below valid.
    if (depth > kMaxDepth || at >= d.size()) return std::nullopt;
    // The top three bits are the major type and the low five the argument or its size: 0x82 is
    // major 4 with argument 2, an array of two items.
    std::uint8_t first = d[at++];
    std::uint8_t major = first >> 5;
    std::uint8_t info = first & 0x1F;
    std::uint64_t value = info;
    if (info >= 24 && info <= 27) {
        // 24 to 27 stand for 1, 2, 4 and 8 bytes of argument, high byte first. The subtraction in
        // the next test cannot wrap, since at is never past the end.
        std::size_t n = std::size_t(1) << (info - 24);
        if (d.size() - at < n) return std::nullopt;
        value = 0;
        for (std::size_t i = 0; i < n; ++i) value = (value << 8) | d[at++];
    } else if (info >= 28 && info < 31) {
        // 28 to 30 are reserved in CBOR and have no defined length, so the walk could not go on
        // after them.
        return std::nullopt;
    }
    std::size_t left = d.size() - at;
    if (info == 31) {
        // Only strings, arrays and maps may have an open end. This also refuses a break byte 0xFF
        // found where an item should start, since it reads as major 7 with 31.
        if (major < 2 || major > 5) return std::nullopt;
        // Indefinite: items (chunks of the same kind for strings) up to the break.
        for (;;) {
            // Running out of bytes before the break is an error, so an item with an open end
            // cannot silently stop at the end of the input.
            if (at >= d.size()) return std::nullopt;
            if (d[at] == 0xFF) return at + 1;
            if ((major == 2 || major == 3) && (d[at] >> 5) != major) return std::nullopt;
            auto next = skim(d, at, depth + 1);
            if (!next) return std::nullopt;
            at = *next;
            // The break is looked for only before a key. One that stands in place of a value goes
            // to skim as an item and is refused there, so a map cannot end on half a pair.
            if (major == 5) {
                next = skim(d, at, depth + 1);
                if (!next) return std::nullopt;
                at = *next;
            }
        }
    }
    switch (major) {
        case 0:
        case 1:
        case 7:
            // Nothing follows the head for these: the bytes of a float were already read as its
            // argument.
            return at;
        case 2:
        case 3:
            // Compared with what is left before it is added, so a huge length can neither pass the
            // end nor wrap the offset.
            if (value > left) return std::nullopt;
            return at + value;
        case 4:
        case 5: {
            std::uint64_t items = major == 5 ? value * 2 : value;
            // An item takes at least one byte, so a count above the bytes left cannot be met. Both
            // tests are needed: for a map of 2^63 pairs, value * 2 wraps to 0 and only the first
            // one refuses it.
            if (value > left || items > left) return std::nullopt;
            for (std::uint64_t i = 0; i < items; ++i) {
                auto next = skim(d, at, depth + 1);
                if (!next) return std::nullopt;
                at = *next;
            }
            return at;
        }
        default:  // tags have no place in a key's answer
            return std::nullopt;
    }
}

std::expected<Item, std::string> load(std::span<const std::uint8_t> data) {
    // Has to come before cbor_load, which would otherwise act on counts and nesting nobody has
    // checked. The offset returned must be the end of the data, so that exactly one item is
    // accepted.
    auto end = skim(data, 0, 0);
    if (!end) return std::unexpected(std::string("malformed CBOR"));
    if (*end != data.size())
        return std::unexpected(std::string("trailing bytes after the CBOR answer"));
    cbor_load_result result{};
    Item item(cbor_load(data.data(), data.size(), &result));
    // On failure libcbor gives null and a position, which goes into the message.
    if (!item || result.error.code != CBOR_ERR_NONE)
        return std::unexpected(fmt::format("malformed CBOR at byte {}", result.error.position));
    if (result.read != data.size())
        return std::unexpected(std::string("trailing bytes after the CBOR answer"));
    return item;
}

// The members of a map keyed by small unsigned integers.
std::expected<const cbor_item_t*, std::string> answer_map(const cbor_item_t* item) {
    if (!cbor_isa_map(item)) return std::unexpected(std::string("the answer is no CBOR map"));
    return item;
}

// Text and negative keys give nothing rather than an error, which lets each_member pass over them.
std::optional<std::uint64_t> member_key(const cbor_item_t* key) {
    if (!cbor_isa_uint(key)) return std::nullopt;
    return cbor_get_int(key);
}

// Accepts byte strings alone, since text in this place would be a different kind of member. An
// empty string gives empty Bytes, which callers can still tell from a member that is absent.
std::expected<Bytes, std::string> bytes_of(const cbor_item_t* v, std::string_view what) {
    if (!cbor_isa_bytestring(v)) return std::unexpected(fmt::format("{} is no byte string", what));
    std::string s = string_content(v);
    return Bytes(s.begin(), s.end());
}

std::expected<std::string, std::string> text_of(const cbor_item_t* v, std::string_view what) {
    if (!cbor_isa_string(v)) return std::unexpected(fmt::format("{} is no text", what));
    return string_content(v);
}

// One element that is not text fails the whole list; none is dropped quietly.
std::expected<std::vector<std::string>, std::string> texts_of(const cbor_item_t* v,
                                                              std::string_view what) {
    if (!cbor_isa_array(v)) return std::unexpected(fmt::format("{} is no array", what));
    std::vector<std::string> out;
    cbor_item_t** items = cbor_array_handle(v);
    for (std::size_t i = 0; i < cbor_array_size(v); ++i) {
        TAVRO_TRY(auto t, text_of(items[i], what));
        out.push_back(std::move(t));
    }
    return out;
}

// The value under a text key in a map, nullptr when absent.
const cbor_item_t* field(const cbor_item_t* map, std::string_view key) {
    // The map must have been checked by the caller. With a duplicate key the first entry wins, and
    // the pointer returned belongs to the tree.
    cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
        if (cbor_isa_string(pairs[i].key) && string_content(pairs[i].key) == key)
            return pairs[i].value;
    }
    return nullptr;
}

// Loads the body and hands each member with an unsigned key to fn, in the order sent, stopping at
// the first error. The value pointer is valid only during the call, because the tree is freed on
// return, so fn must copy what it keeps. A key sent twice reaches fn twice, and in the decoders
// below the later value replaces the earlier.
template <typename Fn>
std::expected<void, std::string> each_member(std::span<const std::uint8_t> body, Fn fn) {
    TAVRO_TRY(auto item, load(body));
    TAVRO_TRY(auto map, answer_map(item.get()));
    cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
        auto key = member_key(pairs[i].key);
        if (!key) continue;
        auto r = fn(*key, pairs[i].value);
        if (!r) return r;
    }
    return {};
}

}  // namespace

std::expected<Bytes, std::string> canonical_cbor(std::span<const std::uint8_t> data) {
    TAVRO_TRY(auto item, load(data));
    Bytes out;
    if (!encode(out, item.get(), 0)) return std::unexpected(std::string("CBOR nests too deeply"));
    return out;
}

// A missing member 1 and an empty array both leave versions empty, whereas transports tells the
// two apart: no value when absent, an empty list when sent empty.
std::expected<InfoAnswer, std::string> decode_info(std::span<const std::uint8_t> body) {
    InfoAnswer a;
    auto r = each_member(
        body, [&](std::uint64_t key, const cbor_item_t* v) -> std::expected<void, std::string> {
            if (key == 1) {
                TAVRO_TRY(auto t, texts_of(v, "versions"));
                a.versions = std::move(t);
            } else if (key == 9) {
                TAVRO_TRY(auto t, texts_of(v, "transports"));
                a.transports = std::move(t);
            }
            return {};
        });
    // The struct may be half filled at this point, so a failure returns the text alone.
    if (!r) return std::unexpected(r.error());
    return a;
}

// Checks the kind of the members that are present but not that any of them is there; a missing one
// stays without a value, and the caller has to decide whether it can do without.
std::expected<MakeCredentialAnswer, std::string> decode_make_credential(
    std::span<const std::uint8_t> body) {
    MakeCredentialAnswer a;
    auto r = each_member(
        body, [&](std::uint64_t key, const cbor_item_t* v) -> std::expected<void, std::string> {
            switch (key) {
                case 1: {
                    TAVRO_TRY(auto t, text_of(v, "fmt"));
                    a.fmt = std::move(t);
                    break;
                }
                case 2: {
                    TAVRO_TRY(auto b, bytes_of(v, "authData"));
                    a.auth_data = std::move(b);
                    break;
                }
                case 3: {
                    if (!cbor_isa_map(v)) return std::unexpected(std::string("attStmt is no map"));
                    Bytes out;
                    // The statement is kept as CBOR, since its content depends on the format. It
                    // starts at depth 1 because it sits one level inside the answer, which keeps
                    // the count equal to the one skim made.
                    if (!encode(out, v, 1))
                        return std::unexpected(std::string("attStmt nests too deeply"));
                    a.att_stmt = std::move(out);
                    break;
                }
                case 4:
                    // The width is tested before the value, so that real floats are refused first;
                    // null and other simple values then fail the last test.
                    if (!cbor_isa_float_ctrl(v) || cbor_float_get_width(v) != CBOR_FLOAT_0 ||
                        !cbor_is_bool(v))
                        return std::unexpected(std::string("epAtt is no boolean"));
                    a.ep_att = cbor_get_bool(v);
                    break;
                case 5: {
                    TAVRO_TRY(auto b, bytes_of(v, "largeBlobKey"));
                    a.large_blob_key = std::move(b);
                    break;
                }
                default:
                    break;
            }
            return {};
        });
    if (!r) return std::unexpected(r.error());
    return a;
}

// Members 1 and 4 are maps of their own, from which just the named fields are taken. A field that
// is missing leaves its optional empty and is no error, while one of the wrong kind fails the
// answer.
std::expected<AssertionAnswer, std::string> decode_assertion(std::span<const std::uint8_t> body) {
    AssertionAnswer a;
    auto r = each_member(
        body, [&](std::uint64_t key, const cbor_item_t* v) -> std::expected<void, std::string> {
            switch (key) {
                case 1: {
                    if (!cbor_isa_map(v))
                        return std::unexpected(std::string("credential is no map"));
                    if (const cbor_item_t* id = field(v, "id")) {
                        TAVRO_TRY(auto b, bytes_of(id, "credential id"));
                        a.credential_id = std::move(b);
                    }
                    if (const cbor_item_t* type = field(v, "type")) {
                        TAVRO_TRY(auto t, text_of(type, "credential type"));
                        a.credential_type = std::move(t);
                    }
                    break;
                }
                case 2: {
                    TAVRO_TRY(auto b, bytes_of(v, "authData"));
                    a.auth_data = std::move(b);
                    break;
                }
                case 3: {
                    TAVRO_TRY(auto b, bytes_of(v, "signature"));
                    a.signature = std::move(b);
                    break;
                }
                case 4: {
                    if (!cbor_isa_map(v)) return std::unexpected(std::string("user is no map"));
                    // Other fields of the user, such as a name, are ignored without a check of
                    // their kind.
                    if (const cbor_item_t* id = field(v, "id")) {
                        TAVRO_TRY(auto b, bytes_of(id, "user id"));
                        a.user_id = std::move(b);
                    }
                    break;
                }
                default:
                    break;
            }
            return {};
        });
    if (!r) return std::unexpected(r.error());
    return a;
}

// Writes the bytes directly, without a libcbor tree, so the order of the calls below is the order
// of the entries in the result.
Bytes attestation_object(const MakeCredentialAnswer& a) {
    Bytes out;
    auto text = [&](std::string_view s) {
        head(out, 3, s.size());
        out.insert(out.end(), s.begin(), s.end());
    };
    auto bytes = [&](const Bytes& b) {
        head(out, 2, b.size());
        out.insert(out.end(), b.begin(), b.end());
    };
    constexpr std::uint8_t kNull = 0xF6;
    // The count is fixed at five because a missing member is written as null and not left out.
    // Adding or removing an entry below means changing this number, or the map no longer parses.
    head(out, 5, 5);
    text("fmt");
    if (a.fmt)
        text(*a.fmt);
    else
        out.push_back(kNull);
    text("authData");
    if (a.auth_data)
        bytes(*a.auth_data);
    else
        out.push_back(kNull);
    text("attStmt");
    // These bytes are already a complete CBOR map and go in as they are; passing them to bytes()
    // would turn the map into a byte string.
    if (a.att_stmt)
        out.insert(out.end(), a.att_stmt->begin(), a.att_stmt->end());
    else
        out.push_back(kNull);
    text("epAtt");
    // 0xF5 is true and 0xF4 false, the simple values 21 and 20 under major 7.
    if (a.ep_att)
        out.push_back(*a.ep_att ? 0xF5 : 0xF4);
    else
        out.push_back(kNull);
    text("largeBlobKey");
    if (a.large_blob_key)
        bytes(*a.large_blob_key);
    else
        out.push_back(kNull);
    return out;
}

}  // namespace tavro::passkeys
