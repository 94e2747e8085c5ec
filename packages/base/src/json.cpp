/*
 * Reads fields out of JSON values with readable type errors, writes values as text, and parses
 * text under limits on depth and value count. The bounded parsers go through build(), which feeds
 * the library's parse events to a Builder: it keeps a stack of open containers, puts each value
 * where the last name or the array's end points, and notes repeated names. Limits are thrown as
 * private types inside and come out as ParseError. parse_shallow has its own reader, which keeps
 * top-level scalars. Both readers can look names up through NameIndex, which only stores positions
 * in a list the caller appends to.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "base/try.hpp"

namespace tavro::json {

// Gives the "found" half of the error texts below. Arrays and objects are only named, while a
// string is quoted in full.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // Whole numbers keep a ".0" as a float literal does.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) {
                return fmt::format("floating point `{:.1f}`", d);
            }
            return fmt::format("floating point `{}`", d);
        }
        case Json::value_t::string: {
            Json quoted = v;
            // With the replace handler a string that is not valid UTF-8 can still be described;
            // the default handler would throw.
            return "string " + quoted.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            return "discarded";
    }
    return "value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}
std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::expected<std::string, std::string> as_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, std::string> as_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

namespace {
// A float or a non-number is a type error, an integer outside the range of U a value error:
// 4294967296 read as u32 gives "invalid value: integer `4294967296`, expected u32".
template <typename U>
std::expected<U, std::string> as_unsigned(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        std::uint64_t x = v.get<std::uint64_t>();
        if (x > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, name));
        return static_cast<U>(x);
    }
    // Unsigned values have returned above, so this one is stored as signed, which is how the
    // parser keeps negative integers.
    if (v.is_number_integer()) return std::unexpected(invalid_value(v, name));
    return std::unexpected(invalid_type(v, name));
}
}  // namespace

std::expected<std::uint32_t, std::string> as_u32(const Json& v) {
    return as_unsigned<std::uint32_t>(v, "u32");
}
std::expected<std::uint64_t, std::string> as_u64(const Json& v) {
    return as_unsigned<std::uint64_t>(v, "u64");
}

std::expected<std::int64_t, std::string> as_i64(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        std::uint64_t x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(x);
    }
    return std::unexpected(invalid_type(v, "i64"));
}

std::expected<float, std::string> as_f32(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
}

std::expected<double, std::string> as_f64(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

// The pointer leads into `object` and lasts only as long as that member stays in place. A value
// that is no object gives null just like an absent key, so string_field reports a missing field
// for both.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

std::expected<std::string, std::string> string_field(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    return as_string(*v);
}

std::expected<std::optional<std::string>, std::string> optional_string_field(const Json& object,
                                                                             std::string_view key) {
    const Json* v = find(object, key);
    // An absent key and an explicit null both count as no value; anything else that is not a
    // string is still an error.
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    TAVRO_TRY(auto s, as_string(*v));
    return std::optional<std::string>(std::move(s));
}

// Goes through the shortest decimal text of the float, so that 0.1f becomes the double 0.1 and not
// 0.10000000149011612, which a plain widening would give and a later dump would print. Infinities
// and NaN have no JSON form and become null.
Json f32(float value) {
    if (!std::isfinite(value)) return nullptr;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    double named = 0.0;
    std::from_chars(text, end, named);
    return named;
}

namespace {

void write_float(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    const std::string_view digits(text, static_cast<std::size_t>(end - text));
    out += digits;
    // "100" becomes "100.0", so that a reader takes it for a float again; "1e+20" is already
    // marked by its exponent and stays.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Containers are walked here instead of being handed to the library's dump(), so that floats at
// any depth go through write_float. The recursion goes one call deeper per nesting level of the
// value.
void write_value(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                // Writing the name as a JSON string adds the quotes and escapes. A name that is
                // not valid UTF-8 throws here, and dump() below turns that into its error.
                out += Json(key).dump();
                out += ':';
                write_value(member, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_value(element, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::number_float:
            write_float(value.get<double>(), out);
            return;
        default:
            out += value.dump();
            return;
    }
}

}  // namespace

std::expected<std::string, std::string> dump(const Json& value) {
    try {
        std::string out;
        write_value(value, out);
        return out;
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Sets no limit on depth or size, unlike the parse_bounded functions. Text left over after the
// value is a syntax error.
std::expected<Json, std::string> parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// These are thrown from inside the parser's callbacks to stop it at once. They do not derive from
// the library's exceptions, so build() can tell a passed limit from a syntax error.
struct TooDeep {};
struct TooLarge {};

ParseError too_deep(std::size_t max_depth) {
    return ParseError{ParseError::Kind::TooDeep,
                      fmt::format("JSON nested deeper than {} levels", max_depth)};
}

// Positions of an object's members by name, in a table of (hash bits, position) slots
// that is at most half full: one probe finds a name or its absence without touching the
// members but on a hash match, and the table is one block of memory. A name's first slot
// is given by the top bits of its hash, which the slot keeps: the table grows from its own
// slots, in one pass over the old table that writes the new one almost in order, without
// reading a member or hashing a name again.
class NameIndex {
  public:
    // The position of `key` in `list`, or `list.size()` after recording it there.
    template <typename List>
    std::pair<std::size_t, bool> find_or_add(const List& list, std::string_view key) {
        // The first call takes in whatever the list already holds. With eight members listed, one
        // growth to 32 slots is enough, as (8 + 1) * 2 = 18. Those names must differ from each
        // other, since they are entered without a comparison.
        if (slots_.empty()) {
            // The members listed before the index was wanted.
            while ((list.size() + 1) * 2 > slots_.size()) grow();
            for (std::size_t at = 0; at < list.size(); ++at) {
                const std::uint64_t bits = tag(hash(list[at].first));
                slots_[free_slot(bits)] = bits | position(at);
            }
            count_ = list.size();
        } else if ((count_ + 1) * 2 > slots_.size()) {
            // A table of 32 slots holds 16 names, and the 17th doubles it first. The free slots
            // this leaves are what ends the probe loop below.
            grow();
        }
        const std::uint64_t bits = tag(hash(key));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(bits);; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) {
                // Records the position the name is about to have. The caller must append the
                // member to the same list before the next call, or a later match would read a
                // wrong or absent entry.
                slots_[i] = bits | position(list.size());
                ++count_;
                return {list.size(), true};
            }
            const std::size_t at = (slot & kPositions) - 1;
            if ((slot & ~kPositions) == bits && list[at].first == key) return {at, false};
        }
    }

  private:
    static constexpr std::uint64_t kPositions = 0xFFFF'FFFF;
    // A slot keeps only the upper 32 bits of the hash. A table beyond 2^32 slots would need more
    // bits than that to find a name's first slot again.
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 32;
    // 2^64 / phi: the product's top bits depend on every bit of the hash.
    static constexpr std::uint64_t kSpread = 0x9E37'79B9'7F4A'7C15;

    static std::uint64_t hash(std::string_view key) {
        return kSpread * std::hash<std::string_view>{}(key);
    }
    static std::uint64_t tag(std::uint64_t h) { return h & ~kPositions; }
    // Stored one higher than the real position, so that 0 can mean a free slot even when the hash
    // bits beside it are all zero: the first member is stored as 1.
    static std::uint64_t position(std::size_t at) {
        if (at >= kPositions) throw TooLarge{};
        return at + 1;
    }
    // With 32 slots shift_ is 59, and the top five bits pick a slot from 0 to 31. The shift never
    // falls below 32 once the table exists, so the position bits drop out and a whole slot can be
    // passed as well as a bare tag.
    std::size_t home(std::uint64_t slot) const { return static_cast<std::size_t>(slot >> shift_); }
    std::size_t free_slot(std::uint64_t bits) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = home(bits);
        while (slots_[i] != 0) i = (i + 1) & mask;
        return i;
    }

    // Every slot in a table twice as large.
    void grow() {
        const std::size_t size = std::max<std::size_t>(32, slots_.size() * 2);
        if (size > kMaxSlots) throw TooLarge{};
        std::vector<std::uint64_t> old(size, 0);
        // After the swap `old` holds the previous slots and slots_ the new empty ones. shift_ has
        // to change before the loop, because free_slot() places every entry by it.
        old.swap(slots_);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (const std::uint64_t slot : old) {
            if (slot != 0) slots_[free_slot(slot)] = slot;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
    // 64 is no usable shift for a 64-bit value; find_or_add grows an empty table, and so sets a
    // real one, before it calls home().
    unsigned shift_ = 64;
};

ParseError too_large(std::size_t max_values) {
    return ParseError{ParseError::Kind::TooLarge,
                      fmt::format("JSON of more than {} values", max_values)};
}

// Whether objects keep their members in a list (ordered_json) rather than a tree.
template <typename J>
constexpr bool kListedMembers = requires { typename J::object_t::Container; };

// Appends a member that the object does not hold yet, without searching it.
template <typename J>
J& append_member(J& object, const typename J::string_t& key) {
    auto& members = object.template get_ref<typename J::object_t&>();
    if constexpr (kListedMembers<J>) {
        using Vector = typename J::object_t::Container;
        auto& list = static_cast<Vector&>(members);
        if (list.size() == list.capacity()) {
            // The list's own growth would copy every value, however large, as a member
            // whose name cannot be moved cannot be moved either; this moves them.
            Vector grown;
            // The capacity goes 4, 8, 16 and so on, which keeps the cost per append constant on
            // average. Pointers to the values of this object do not survive the change of list.
            grown.reserve(std::max<std::size_t>(4, list.size() * 2));
            for (auto& [name, value] : list) grown.emplace_back(name, std::move(value));
            list.swap(grown);
        }
        list.emplace_back(key, J());
        return list.back().second;
    } else {
        return members.emplace(key, J()).first->second;
    }
}

// The value a plain tree builder makes (a repeated member keeps its first place and its
// last value), with the depth limit and the repeat bookkeeping in front of it, in time
// linear in the text: an ordered object indexes its member names once it has a few,
// since finding a name in its list would cost the whole list per member.
template <typename J>
class Builder {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // Repeats are named in objects at most `levels` containers deep (0: none).
    Builder(J& out, std::size_t levels, std::size_t max_depth, std::size_t max_values)
        : root_(out), levels_(levels), max_depth_(max_depth), max_values_(max_values) {}

    // The value and container callbacks return true in every case, which tells the library to go
    // on; an early stop is made by throwing.
    bool null() { return element(nullptr); }
    bool boolean(bool v) { return element(v); }
    bool number_integer(number_integer_t v) { return element(v); }
    bool number_unsigned(number_unsigned_t v) { return element(v); }
    bool number_float(number_float_t v, const string_t&) { return element(v); }
    bool string(string_t& v) { return element(std::move(v)); }
    bool binary(binary_t& v) { return element(std::move(v)); }
    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        Frame& f = open_.back();
        bool repeat = false;
        // The name arrives before its value, so slot_ is aimed here and the next place() fills it.
        // For a repeated name it is aimed at the existing member, whose value is then overwritten.
        slot_ = &member(f, k, repeat);
        // Deeper objects name no repeat and lie on no reported path.
        if (open_.size() <= levels_) {
            f.key = k;
            // The set belongs to the frame: a name met three times in one object is reported once,
            // while another object with the same repeat reports its own.
            if (repeat && f.reported.insert(k).second) repeated.push_back(RepeatedKey{path(), k});
        }
        return true;
    }
    // Throws the library's exception on, so that build() receives syntax errors by the same route
    // as the limits.
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

    std::vector<RepeatedKey> repeated;

  private:
    // Smaller objects are searched by a plain scan and never allocate an index.
    static constexpr std::size_t kIndexFrom = 8;

    struct Frame {
        J* value = nullptr;
        std::size_t index = 0;  // elements of an array so far
        std::string key;        // the member being read, when on a reported path
        std::set<std::string, std::less<>> reported;
        NameIndex names;  // position by name, from the kIndexFrom-th member on
    };

    J& member(Frame& f, const string_t& k, bool& repeat) {
        auto& members = f.value->template get_ref<typename J::object_t&>();
        if constexpr (kListedMembers<J>) {
            if (members.size() < kIndexFrom) {
                for (auto& [name, value] : members) {
                    if (name == k) {
                        repeat = true;
                        return value;
                    }
                }
            } else {
                auto& list = static_cast<typename J::object_t::Container&>(members);
                // The first call comes with eight members listed, which the index takes in before
                // it looks for k. A new name is recorded at list.size(), exactly where
                // append_member() below puts it, so nothing may be added in between.
                const auto [at, added] = f.names.find_or_add(list, k);
                if (!added) {
                    repeat = true;
                    return list[at].second;
                }
            }
            return append_member(*f.value, k);
        } else {
            // emplace leaves an existing member as it is, so a repeat yields the old value's place
            // and place() overwrites it.
            auto [at, added] = members.emplace(k, J());
            repeat = !added;
            return at->second;
        }
    }

    // Puts a value in the root, at the end of the innermost array or in slot_, and returns where
    // it now lives. open() keeps that address in a Frame. It stays valid because only the
    // innermost container can grow: an outer one gains nothing, and so moves nothing, until the
    // containers inside it have closed.
    template <typename Value>
    J* place(Value&& v) {
        if (open_.empty()) {
            root_ = J(std::forward<Value>(v));
            return &root_;
        }
        Frame& f = open_.back();
        if (f.value->is_array()) {
            // Raised before the element is added, so while an element is being read its own
            // position is index - 1, as path() computes it.
            ++f.index;
            auto& elements = f.value->template get_ref<typename J::array_t&>();
            elements.emplace_back(std::forward<Value>(v));
            return &elements.back();
        }
        *slot_ = J(std::forward<Value>(v));
        return slot_;
    }
    // Containers and scalars count one each and names count nothing, so [1,2] makes three values.
    // A value that a repeat later overwrites has still been counted.
    void count() {
        if (++values_ > max_values_) throw TooLarge{};
    }
    template <typename Value>
    bool element(Value&& v) {
        count();
        place(std::forward<Value>(v));
        return true;
    }
    // The depth is checked before anything is stored: with a limit of 1, [] passes and the inner
    // bracket of [[]] throws. A limit of 0 still admits a bare scalar.
    bool open(typename J::value_t kind) {
        if (open_.size() >= max_depth_) throw TooDeep{};
        count();
        J* value = place(kind);
        open_.push_back(Frame{value, 0, {}, {}, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    // The way from the root to the innermost open object, which is left out itself as it holds the
    // repeat. In {"a":[0,{"b":1,"b":2}]} the second "b" gives "a", "1". It is called only within
    // levels_, where every enclosing object has stored its key.
    std::vector<std::string> path() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
            out.push_back(open_[i].value->is_object() ? open_[i].key
                                                      : std::to_string(open_[i].index - 1));
        }
        return out;
    }

    J& root_;
    std::size_t levels_;
    std::size_t max_depth_;
    std::size_t max_values_;
    std::vector<Frame> open_;
    // Set by key() and good for the one value that follows; arrays and the root do not use it.
    J* slot_ = nullptr;
    std::size_t values_ = 0;
};

// Runs one parse and turns what was thrown into a ParseError. A partly built value is dropped on
// error, so the caller gets a whole document or none. Exceptions of other kinds, such as a failed
// allocation, pass through.
template <typename J>
std::expected<BasicNestedParse<J>, ParseError> build(std::string_view text, std::size_t levels,
                                                     std::size_t max_depth,
                                                     std::size_t max_values) {
    try {
        J value;
        Builder<J> builder(value, levels, max_depth, max_values);
        // The result needs no check: Builder never returns false, and a syntax error leaves by
        // exception.
        J::sax_parse(text, &builder);
        return BasicNestedParse<J>{std::move(value), std::move(builder.repeated)};
    } catch (const TooDeep&) {
        return std::unexpected(too_deep(max_depth));
    } catch (const TooLarge&) {
        return std::unexpected(too_large(max_values));
    } catch (const typename J::exception& e) {
        return std::unexpected(ParseError{ParseError::Kind::Syntax, e.what()});
    }
}

}  // namespace

std::expected<Json, ParseError> parse_bounded(std::string_view text, std::size_t max_depth,
                                              std::size_t max_values) {
    // Zero levels turn the noting of repeats off; a repeated member still takes its last value.
    TAVRO_TRY(auto parsed, build<Json>(text, 0, max_depth, max_values));
    return std::move(parsed.value);
}

std::expected<BoundedParse, ParseError> parse_bounded_noting_repeats(std::string_view text,
                                                                     std::size_t max_depth,
                                                                     std::size_t max_values) {
    // With one level only a top-level object can report a repeat. Its path is empty, so the name
    // alone is passed on.
    TAVRO_TRY(auto parsed, build<Json>(text, 1, max_depth, max_values));
    BoundedParse out{std::move(parsed.value), {}};
    for (auto& repeat : parsed.repeated_keys) out.repeated_keys.push_back(std::move(repeat.key));
    return out;
}

std::expected<NestedParse, ParseError> parse_bounded_noting_nested_repeats(std::string_view text,
                                                                           std::size_t levels,
                                                                           std::size_t max_depth,
                                                                           std::size_t max_values) {
    return build<Json>(text, levels, max_depth, max_values);
}

std::expected<SortedNestedParse, ParseError> parse_bounded_noting_nested_repeats_sorted(
    std::string_view text, std::size_t levels, std::size_t max_depth, std::size_t max_values) {
    // nlohmann::json keeps members in a tree sorted by name, so Builder takes its emplace branch
    // and the name index stays empty.
    return build<nlohmann::json>(text, levels, max_depth, max_values);
}

namespace {

// The scalar members of a top-level object; containers inside it are passed over by
// counting their depth, so no nesting costs more than a counter.
class ShallowReader {
  public:
    explicit ShallowReader(std::size_t max_members) : max_members_(max_members) {}

    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(number_integer_t v) { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) { return scalar(v); }
    bool string(string_t& v) { return scalar(std::move(v)); }
    bool binary(binary_t&) { return scalar(nullptr); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        // Names deeper down are ignored, so key_ still belongs to the top-level member when a
        // container inside it closes.
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Ends the parse without an exception; sax_parse then returns false and parse_shallow
        // gives nothing.
        return false;
    }

    bool top_is_object = false;
    // In the order of each name's first appearance, with its last value; a member
    // whose last value is a container is left out.
    std::vector<std::pair<std::string, std::optional<Json>>> members;

  private:
    // Nothing when the object names too many members.
    std::optional<Json>* slot() {
        const auto [at, added] = names_.find_or_add(members, key_);
        if (added) {
            // The limit is on distinct names, including those whose value is a container; with a
            // limit of 2 the third different name stops the parse. names_ has then recorded a name
            // that members lacks, so the reader cannot be used further.
            if (members.size() >= max_members_) return nullptr;
            members.emplace_back(key_, std::nullopt);
        }
        return &members[at].second;
    }
    template <typename Value>
    bool scalar(Value&& v) {
        // Values inside nested containers are dropped here, and so is a bare scalar at the top,
        // which arrives at depth 0.
        if (depth_ != 1) return true;
        auto* s = slot();
        if (s) *s = Json(std::forward<Value>(v));
        return s != nullptr;
    }
    bool open(bool object) {
        if (depth_ == 0) top_is_object = object;
        if (depth_ == 1) {
            auto* s = slot();
            if (!s) return false;
            // Empties the slot so that an earlier scalar of the same name does not survive:
            // {"a":1,"a":[2]} keeps no "a", while {"a":[2],"a":1} keeps 1.
            s->reset();
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t max_members_;
    std::size_t depth_ = 0;
    std::string key_;
    NameIndex names_;
};

}  // namespace

// Gives nothing for a syntax error, for a top level that is no object and for too many names,
// without telling these apart. An object that holds only containers gives an empty object.
std::optional<Json> parse_shallow(std::string_view text, std::size_t max_members) {
    ShallowReader reader(max_members);
    if (!Json::sax_parse(text, &reader) || !reader.top_is_object) return std::nullopt;
    Json kept = Json::object();
    for (auto& [key, member] : reader.members) {
        // An empty optional marks a container and is skipped, while a JSON null is a held value
        // and is kept. The reader lists each name once, as append_member() requires.
        if (member) append_member(kept, key) = std::move(*member);
    }
    return kept;
}

}  // namespace tavro::json
