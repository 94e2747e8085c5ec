/*
 * Converts overlay records to JSON and back. Writing appends straight to a string in a fixed key
 * order. Reading goes in two steps: text or an nlohmann value first becomes a tree of Node, then a
 * table of fields drives one generic reader that accepts a record as an object or as a positional
 * array. Failures travel back as std::expected with a message naming what was found and what was
 * expected, and the first one ends the reading. The enum tables serve both directions, so written
 * names can be read again.
 */
#include "overlay/records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include "overlay/json_text.hpp"

namespace tavro::overlay {

// ---- enumerations ----

namespace {

// Holds the texts of one enum. There is no general definition, so using an enum without a
// specialization fails to compile. The arrays are indexed by the enumerator's value: their order
// must match the declaration, and a new enumerator needs its entry at the same position.
template <typename E>
struct EnumInfo;

template <>
struct EnumInfo<OverlayWho> {
    static constexpr std::string_view name = "OverlayWho";
    static constexpr std::array<std::string_view, 3> json = {"everyone", "speaking", "quiet"};
    static constexpr std::array<std::string_view, 3> display = {"Everyone", "Speaking", "Quiet"};
};
template <>
struct EnumInfo<OverlayNames> {
    static constexpr std::string_view name = "OverlayNames";
    static constexpr std::array<std::string_view, 3> json = {"always", "speaking", "never"};
    static constexpr std::array<std::string_view, 3> display = {"Always", "Speaking", "Never"};
};
template <>
struct EnumInfo<OverlayHow> {
    static constexpr std::string_view name = "OverlayHow";
    static constexpr std::array<std::string_view, 3> json = {"avatar_and_name", "name_only", "dot"};
    static constexpr std::array<std::string_view, 3> display = {"AvatarAndName", "NameOnly", "Dot"};
};
template <>
struct EnumInfo<OverlaySize> {
    static constexpr std::string_view name = "OverlaySize";
    static constexpr std::array<std::string_view, 3> json = {"small", "medium", "large"};
    static constexpr std::array<std::string_view, 3> display = {"Small", "Medium", "Large"};
};
template <>
struct EnumInfo<OverlayOpacity> {
    // This enum has no display texts, so display_of cannot be used with it.
    static constexpr std::string_view name = "OverlayOpacity";
    static constexpr std::array<std::string_view, 2> json = {"solid", "dimmed"};
};
template <>
struct EnumInfo<Corner> {
    static constexpr std::string_view name = "Corner";
    static constexpr std::array<std::string_view, 4> json = {"top_left", "top_right", "bottom_left",
                                                             "bottom_right"};
    static constexpr std::array<std::string_view, 4> display = {"TopLeft", "TopRight", "BottomLeft",
                                                                "BottomRight"};
};

template <typename E>
std::string_view json_of(E v) {
    // The value is used as an index without a range check, so it must be one of the declared
    // enumerators.
    return EnumInfo<E>::json[static_cast<std::size_t>(v)];
}
template <typename E>
std::string_view display_of(E v) {
    return EnumInfo<E>::display[static_cast<std::size_t>(v)];
}

}  // namespace

std::string_view json_text(OverlayWho v) {
    return json_of(v);
}
std::string_view json_text(OverlayNames v) {
    return json_of(v);
}
std::string_view json_text(OverlayHow v) {
    return json_of(v);
}
std::string_view json_text(OverlaySize v) {
    return json_of(v);
}
std::string_view json_text(OverlayOpacity v) {
    return json_of(v);
}
std::string_view json_text(Corner v) {
    return json_of(v);
}
std::string_view display_text(OverlayWho v) {
    return display_of(v);
}
std::string_view display_text(OverlayNames v) {
    return display_of(v);
}
std::string_view display_text(OverlayHow v) {
    return display_of(v);
}
std::string_view display_text(OverlaySize v) {
    return display_of(v);
}
std::string_view display_text(Corner v) {
    return display_of(v);
}

// ---- writing ----

namespace {

// Quotes the name without escaping, which works because the names in the tables are plain
// lower-case words with underscores.
template <typename E>
void enum_value(std::string& out, E v) {
    out += '"';
    out += json_of(v);
    out += '"';
}

void optional_u32(std::string& out, std::optional<std::uint32_t> v) {
    if (v) {
        append_u64(out, *v);
    } else {
        out += "null";
    }
}

// The keys follow the order of kSettingsFields. The object reader accepts other orders too, but
// the array form depends on that table's order.
void write_settings(std::string& out, const OverlaySettings& s) {
    out += '{';
    append_key(out, "who", true);
    enum_value(out, s.who);
    append_key(out, "names");
    enum_value(out, s.names);
    append_key(out, "how");
    enum_value(out, s.how);
    append_key(out, "size");
    enum_value(out, s.size);
    append_key(out, "opacity");
    enum_value(out, s.opacity);
    append_key(out, "placement");
    out += '{';
    append_key(out, "anchor", true);
    enum_value(out, s.placement.anchor);
    append_key(out, "dx");
    append_f32(out, s.placement.dx);
    append_key(out, "dy");
    append_f32(out, s.placement.dy);
    out += '}';
    append_key(out, "clickable");
    append_bool(out, s.clickable);
    out += '}';
}

// Writes all nine fields, including the ones a reader may do without. An azimuth that is absent or
// not finite becomes null, which reads back as absent.
void write_participant(std::string& out, const OverlayParticipant& p) {
    out += '{';
    append_key(out, "name", true);
    append_json_string(out, p.name);
    append_key(out, "level");
    append_f32(out, p.level);
    append_key(out, "muted");
    append_bool(out, p.muted);
    append_key(out, "isSelf");
    append_bool(out, p.is_self);
    append_key(out, "speaking");
    append_bool(out, p.speaking);
    append_key(out, "sharing");
    append_bool(out, p.sharing);
    append_key(out, "azimuth");
    append_optional_f32(out, p.azimuth);
    append_key(out, "mutedForMe");
    append_bool(out, p.muted_for_me);
    append_key(out, "cannotHearYou");
    append_bool(out, p.cannot_hear_you);
    out += '}';
}

}  // namespace

// Opens the local writer to other callers, which lets them write single participants inside
// append_overlay_state_with.
void append_overlay_participant(std::string& out, const OverlayParticipant& p) {
    write_participant(out, p);
}

void append_overlay_state(std::string& out, const OverlayState& s) {
    append_overlay_state_with(out, s, [&s](std::string& o) {
        for (std::size_t i = 0; i < s.participants.size(); ++i) {
            if (i != 0) o += ',';
            write_participant(o, s.participants[i]);
        }
    });
}

// Writes everything around the participants and leaves the elements to the callback. The callback
// runs once, between the brackets, and must put commas between its elements but none at the ends;
// writing nothing gives an empty array. It receives the same string, so its size tells how long
// the output already is.
void append_overlay_state_with(std::string& out, const OverlayState& s,
                               const std::function<void(std::string&)>& participants) {
    out += '{';
    append_key(out, "inCall", true);
    append_bool(out, s.in_call);
    append_key(out, "connecting");
    append_bool(out, s.connecting);
    append_key(out, "participants");
    out += '[';
    participants(out);
    out += ']';
    append_key(out, "lossPercent");
    optional_u32(out, s.loss_percent);
    append_key(out, "rttMs");
    optional_u32(out, s.rtt_ms);
    append_key(out, "settings");
    write_settings(out, s.settings);
    append_key(out, "arranging");
    append_bool(out, s.arranging);
    out += '}';
}

std::string serialize_overlay_line(const OverlayState& state) {
    std::string out;
    out.reserve(256 + 192 * state.participants.size());
    append_overlay_state(out, state);
    // Ends the record. Line feeds inside texts are escaped, so this is the one raw line feed in
    // the result and a reader can split on it.
    out += '\n';
    return out;
}

std::string serialize_overlay_settings(const OverlaySettings& settings) {
    std::string out;
    write_settings(out, settings);
    return out;
}

std::string serialize_placement(const Placement& p) {
    std::string out = "{";
    append_key(out, "anchor", true);
    enum_value(out, p.anchor);
    append_key(out, "dx");
    append_f32(out, p.dx);
    append_key(out, "dy");
    append_f32(out, p.dy);
    out += '}';
    return out;
}

std::string serialize_overlay_placed(const OverlayPlaced& placed) {
    std::string out = "{";
    append_key(out, "monitor", true);
    append_json_string(out, placed.monitor);
    append_key(out, "placement");
    // Inserted as a nested object: the text is already JSON and must not be quoted again.
    out += serialize_placement(placed.placement);
    out += '}';
    return out;
}

// ---- reading ----

namespace {

// A parsed JSON value that keeps every member of an object in order (repeats included)
// and tells integers from fractional numbers.
struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, BigInt, Float, String, Array, Object };
    // Tells which of the members below holds the value; the others keep their defaults. A BigInt
    // has its digits in text and an approximation in d.
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    std::string text;         // a string's value; the source text of a BigInt or Float, when known
    std::vector<Node> items;  // array elements, or object member values
    std::vector<std::string> keys;  // object member names, parallel to items
};

using Result = std::expected<void, std::string>;

// Words a value for an error message, giving scalars with their content and containers by kind
// alone, so a message does not grow with a whole array or object.
std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return n.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::Int:
            return "integer `" + std::to_string(n.i) + "`";
        case Node::Kind::Uint:
            return "integer `" + std::to_string(n.u) + "`";
        case Node::Kind::BigInt:
            return "integer `" + n.text + "`";
        case Node::Kind::Float: {
            char buf[64];
            char* end = nullptr;
            // Whole numbers below 1e16 get one decimal, so 3 appears as "3.0" and is not mistaken
            // for an integer. Other values use the shortest form, such as "0.5" or "1e+16".
            if (std::isfinite(n.d) && n.d == std::trunc(n.d) && std::fabs(n.d) < 1e16) {
                end = std::to_chars(buf, buf + sizeof buf, n.d, std::chars_format::fixed, 1).ptr;
            } else {
                end = std::to_chars(buf, buf + sizeof buf, n.d).ptr;
            }
            return "floating point `" + std::string(buf, end) + "`";
        }
        case Node::Kind::String: {
            std::string q;
            // Escaping keeps quotes and control characters in the input from breaking up the
            // message.
            append_json_string(q, n.text);
            return "string " + q;
        }
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

// For a value of the wrong kind, such as a string where a number belongs. invalid_value is for the
// right kind with content that does not fit, such as -1 for a u32.
std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected) {
    return std::unexpected("invalid type: " + describe(n) + ", expected " + std::string(expected));
}
std::unexpected<std::string> invalid_value(const Node& n, std::string_view expected) {
    return std::unexpected("invalid value: " + describe(n) + ", expected " + std::string(expected));
}

// ---- building nodes from text ----

constexpr std::size_t kMaxDepth = 128;

// A point or an exponent makes a number fractional, whatever its value: "1e3" counts as a float
// here.
bool integral_text(std::string_view s) {
    return s.find_first_of(".eE") == std::string_view::npos;
}

// Receives the parser's events and builds the tree in root. Returning false from a handler stops
// the parse, with the reason in error where one was given. After a failure root may hold a partial
// tree, so it is to be used only when the parse succeeded.
class NodeBuilder {
  public:
    Node root;
    std::string error;

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = v;
        return put(std::move(n));
    }
    // The parser reports integers written with a minus sign here and the rest through
    // number_unsigned, so a reader has to handle both kinds.
    bool number_integer(std::int64_t v) {
        Node n;
        n.kind = Node::Kind::Int;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(std::uint64_t v) {
        Node n;
        n.kind = Node::Kind::Uint;
        n.u = v;
        return put(std::move(n));
    }
    bool number_float(double v, const std::string& s) {
        Node n;
        // An integer beyond 64 bits reaches here; it stays an integer for the readers.
        n.kind = integral_text(s) ? Node::Kind::BigInt : Node::Kind::Float;
        n.d = v;
        n.text = s;
        return put(std::move(n));
    }
    bool string(std::string& s) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(s);
        return put(std::move(n));
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(std::string& k) {
        // Arrives before its value, which then lands at the same position in items; that keeps the
        // two vectors parallel. A repeated name is simply added again, so read_record can report
        // it.
        stack_.back()->keys.push_back(std::move(k));
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

  private:
    // The open containers, outermost first. The pointers lead into the parents' items and stay
    // valid because just the innermost container grows: a parent gets no new element until its
    // open child has been closed and taken off.
    std::vector<Node*> stack_;
    bool started_ = false;

    // Stores a value as the root when no container is open, otherwise as the next element of the
    // innermost one, and returns its final address.
    Node* place(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            started_ = true;
            return &root;
        }
        auto& items = stack_.back()->items;
        items.push_back(std::move(n));
        return &items.back();
    }
    bool put(Node n) {
        place(std::move(n));
        return true;
    }
    bool open(Node::Kind kind) {
        // Allows 128 open containers and refuses the next. The readers and the tree's destructor
        // recurse, so this also bounds how deep they go for parsed text.
        if (stack_.size() >= kMaxDepth) {
            error = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        Node n;
        n.kind = kind;
        // The node is moved into its parent before its address is taken; a pointer to the local
        // one would dangle.
        stack_.push_back(place(std::move(n)));
        return true;
    }
};

// A parsed nlohmann value (no repeats left in it, floats without their source text).
Node from_json(const Json& v) {
    Node n;
    switch (v.type()) {
        case Json::value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = v.get<bool>();
            break;
        case Json::value_t::number_integer:
            n.kind = Node::Kind::Int;
            n.i = v.get<std::int64_t>();
            break;
        case Json::value_t::number_unsigned:
            n.kind = Node::Kind::Uint;
            n.u = v.get<std::uint64_t>();
            break;
        case Json::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.d = v.get<double>();
            break;
        case Json::value_t::string:
            n.kind = Node::Kind::String;
            n.text = v.get<std::string>();
            break;
        case Json::value_t::array:
            n.kind = Node::Kind::Array;
            n.items.reserve(v.size());
            for (const auto& e : v) n.items.push_back(from_json(e));
            break;
        case Json::value_t::object:
            n.kind = Node::Kind::Object;
            for (const auto& [k, e] : v.items()) {
                n.keys.push_back(k);
                n.items.push_back(from_json(e));
            }
            break;
        // Null stays the default Node. Any other type not listed, such as binary, also turns into
        // null.
        default:
            break;
    }
    return n;
}

// ---- value readers ----

Result read_bool(const Node& n, bool& out) {
    // No conversion takes place: 0, 1 and "true" are refused.
    if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
    out = n.boolean;
    return {};
}

Result read_string(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
    out = n.text;
    return {};
}

// Converting a double outside float's range is undefined in C++, so large magnitudes are settled
// by hand first. 3.4028235e38 lies just above the largest float but below the midpoint and becomes
// that float; 1e39 becomes infinity.
float double_to_f32(double d) {
    // Rounds to nearest; a magnitude at or beyond the midpoint above FLT_MAX is infinite.
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfUlpAboveMax = 0x1.ffffffp127;
    const double a = std::fabs(d);
    if (a > kMax) {
        const float big = a >= kHalfUlpAboveMax ? std::numeric_limits<float>::infinity()
                                                : static_cast<float>(kMax);
        return std::signbit(d) ? -big : big;
    }
    return static_cast<float>(d);
}

// Parses the source text straight to a float. Going through the double would round twice, which
// can end on a neighbouring float.
float text_to_f32(const std::string& s, double fallback) {
    float f = 0.0f;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(begin, end, f);
    if (r.ec == std::errc() && r.ptr == end) return f;
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the range: an infinity, or a zero below the smallest subnormal.
        const bool negative = !s.empty() && s[0] == '-';
        // from_chars reports too large and too small with the same error and leaves f unset, so
        // the double decides. "1e40" gives infinity, "1e-60" gives zero, and "-1e-60" gives
        // negative zero.
        const bool large = std::fabs(fallback) >= 1.0;
        const float v = large ? std::numeric_limits<float>::infinity() : 0.0f;
        return negative ? -v : v;
    }
    return double_to_f32(fallback);
}

// Accepts all number kinds, so 1 and 1.0 both work. Large integers are rounded to the nearest
// float they can be given.
Result read_f32(const Node& n, float& out) {
    switch (n.kind) {
        case Node::Kind::Int:
            out = static_cast<float>(n.i);
            return {};
        case Node::Kind::Uint:
            out = static_cast<float>(n.u);
            return {};
        case Node::Kind::BigInt:
        case Node::Kind::Float:
            // An empty text means the node came from from_json, where the double is all there is.
            out = n.text.empty() ? double_to_f32(n.d) : text_to_f32(n.text, n.d);
            return {};
        default:
            return invalid_type(n, "f32");
    }
}

// Null clears the value. On a failure the output keeps what it held before.
Result read_optional_f32(const Node& n, std::optional<float>& out) {
    if (n.kind == Node::Kind::Null) {
        out.reset();
        return {};
    }
    float v = 0.0f;
    if (auto r = read_f32(n, v); !r) return r;
    out = v;
    return {};
}

// Accepts null or an integer from 0 to 4294967295. An integer outside that range is an invalid
// value, while a fractional number is an invalid type even when whole, as with 3.0.
Result read_optional_u32(const Node& n, std::optional<std::uint32_t>& out) {
    constexpr std::string_view kWant = "u32";
    switch (n.kind) {
        case Node::Kind::Null:
            out.reset();
            return {};
        case Node::Kind::Int:
            if (n.i < 0 || n.i > std::numeric_limits<std::uint32_t>::max())
                return invalid_value(n, kWant);
            out = static_cast<std::uint32_t>(n.i);
            return {};
        case Node::Kind::Uint:
            if (n.u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(n, kWant);
            out = static_cast<std::uint32_t>(n.u);
            return {};
        case Node::Kind::BigInt:
            return invalid_value(n, kWant);
        default:
            return invalid_type(n, kWant);
    }
}

// Lists the accepted names for an error message: two give "expected `solid` or `dimmed`", and
// longer lists use "expected one of" with commas.
std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (names.size() == 1) return "expected " + tick(names[0]);
    if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
    std::string s = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) s += ", ";
        s += tick(names[i]);
    }
    return s;
}

// Takes an enum either as its name or as an object with that name as its single key and null as
// the value, so "dot" and {"dot":null} mean the same. Names must match exactly, including case.
// The position in the table is the enumerator's value.
template <typename E>
Result read_enum(const Node& n, E& out) {
    const auto& names = EnumInfo<E>::json;
    auto match = [&](const std::string& text) -> Result {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                out = static_cast<E>(i);
                return {};
            }
        }
        return std::unexpected("unknown variant `" + text + "`, " + one_of(names));
    };
    if (n.kind == Node::Kind::String) return match(n.text);
    if (n.kind == Node::Kind::Object) {
        if (n.items.size() != 1) return invalid_value(n, "map with a single key");
        if (auto r = match(n.keys[0]); !r) return r;
        if (n.items[0].kind != Node::Kind::Null) return invalid_type(n.items[0], "unit variant");
        return {};
    }
    return invalid_type(n, "enum " + std::string(EnumInfo<E>::name));
}

// ---- record readers ----

// One field of a record: its key, whether object form needs it, and its reader.
template <typename R>
struct Field {
    std::string_view key;
    bool required;        // in both forms
    bool array_required;  // in array form (required fields, and a few optional ones)
    // A plain function pointer, so the lambdas in the tables below cannot capture anything; they
    // reach the record through the parameter.
    Result (*read)(const Node&, R&);
};

// Reads a record from either form by its field table. The caller passes in a record filled with
// defaults, and fields missing from the input keep them. It is taken by value, so a failure
// halfway leaves no half-read record with the caller.
template <typename R, std::size_t N>
std::expected<R, std::string> read_record(const Node& n, std::string_view name,
                                          const std::array<Field<R>, N>& fields, R record) {
    const std::string what = "struct " + std::string(name);
    if (n.kind == Node::Kind::Array) {
        const std::size_t count = n.items.size();
        // The array must reach the last field marked array_required. For OverlayState that is
        // rttMs at index 4, so five to seven elements are accepted.
        std::size_t needed = 0;
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].array_required) needed = i + 1;
        if (count > N || count < needed) {
            return std::unexpected("invalid length " + std::to_string(count) + ", expected " +
                                   what + " with " + std::to_string(N) + " elements");
        }
        // Array elements are matched by position alone, and fields past the end keep their
        // defaults.
        for (std::size_t i = 0; i < count; ++i) {
            if (auto r = fields[i].read(n.items[i], record); !r) return std::unexpected(r.error());
        }
        return record;
    }
    if (n.kind != Node::Kind::Object) return invalid_type(n, what);
    std::array<bool, N> seen{};
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
        for (std::size_t i = 0; i < N; ++i) {
            // A key that matches no field is passed over without an error, so input may carry
            // extra members.
            if (fields[i].key != n.keys[m]) continue;
            // Found only in trees built from text, since an nlohmann value has already merged
            // repeated keys.
            if (seen[i]) return std::unexpected("duplicate field `" + n.keys[m] + "`");
            seen[i] = true;
            if (auto r = fields[i].read(n.items[m], record); !r) return std::unexpected(r.error());
            break;
        }
    }
    // Names the first missing field in table order, whatever order the input had.
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i])
            return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
}

std::expected<Placement, std::string> read_placement(const Node& n);
std::expected<OverlaySettings, std::string> read_settings(const Node& n);
std::expected<OverlayParticipant, std::string> read_participant(const Node& n);

// The order of the entries is the array form: ["top_left", 0.02, 0.02] gives anchor, dx and dy.
// Reordering a table changes the format, and new optional fields belong at the end.
const std::array<Field<Placement>, 3> kPlacementFields = {{
    {"anchor", true, true, [](const Node& n, Placement& p) { return read_enum(n, p.anchor); }},
    {"dx", true, true, [](const Node& n, Placement& p) { return read_f32(n, p.dx); }},
    {"dy", true, true, [](const Node& n, Placement& p) { return read_f32(n, p.dy); }},
}};

std::expected<Placement, std::string> read_placement(const Node& n) {
    return read_record(n, "Placement", kPlacementFields, Placement{});
}

// Just clickable may be left out, so the array form takes six or seven elements.
const std::array<Field<OverlaySettings>, 7> kSettingsFields = {{
    {"who", true, true, [](const Node& n, OverlaySettings& s) { return read_enum(n, s.who); }},
    {"names", true, true, [](const Node& n, OverlaySettings& s) { return read_enum(n, s.names); }},
    {"how", true, true, [](const Node& n, OverlaySettings& s) { return read_enum(n, s.how); }},
    {"size", true, true, [](const Node& n, OverlaySettings& s) { return read_enum(n, s.size); }},
    {"opacity", true, true,
     [](const Node& n, OverlaySettings& s) { return read_enum(n, s.opacity); }},
    {"placement", true, true,
     [](const Node& n, OverlaySettings& s) -> Result {
         // The placement may itself be an object or an array, independent of the form its settings
         // came in.
         auto p = read_placement(n);
         if (!p) return std::unexpected(p.error());
         s.placement = *p;
         return {};
     }},
    {"clickable", false, false,
     [](const Node& n, OverlaySettings& s) { return read_bool(n, s.clickable); }},
}};

std::expected<OverlaySettings, std::string> read_settings(const Node& n) {
    return read_record(n, "OverlaySettings", kSettingsFields, OverlaySettings{});
}

// The first four fields are required in both forms, so an array of four to nine elements is
// accepted. The short entries written by append_short use this: four values, or five when speaking
// is set.
const std::array<Field<OverlayParticipant>, 9> kParticipantFields = {{
    {"name", true, true,
     [](const Node& n, OverlayParticipant& p) { return read_string(n, p.name); }},
    {"level", true, true,
     [](const Node& n, OverlayParticipant& p) { return read_f32(n, p.level); }},
    {"muted", true, true,
     [](const Node& n, OverlayParticipant& p) { return read_bool(n, p.muted); }},
    {"isSelf", true, true,
     [](const Node& n, OverlayParticipant& p) { return read_bool(n, p.is_self); }},
    {"speaking", false, false,
     [](const Node& n, OverlayParticipant& p) { return read_bool(n, p.speaking); }},
    {"sharing", false, false,
     [](const Node& n, OverlayParticipant& p) { return read_bool(n, p.sharing); }},
    {"azimuth", false, false,
     [](const Node& n, OverlayParticipant& p) { return read_optional_f32(n, p.azimuth); }},
    {"mutedForMe", false, false,
     [](const Node& n, OverlayParticipant& p) { return read_bool(n, p.muted_for_me); }},
    {"cannotHearYou", false, false,
     [](const Node& n, OverlayParticipant& p) { return read_bool(n, p.cannot_hear_you); }},
}};

std::expected<OverlayParticipant, std::string> read_participant(const Node& n) {
    OverlayParticipant blank;
    // Replaced before a record is returned, since level is required in both forms.
    blank.level = 0.0f;
    return read_record(n, "OverlayParticipant", kParticipantFields, std::move(blank));
}

// lossPercent and rttMs may be missing from an object but not from an array, where they can be
// null. Settings and arranging may be left off either form.
const std::array<Field<OverlayState>, 7> kStateFields = {{
    {"inCall", true, true, [](const Node& n, OverlayState& s) { return read_bool(n, s.in_call); }},
    {"connecting", true, true,
     [](const Node& n, OverlayState& s) { return read_bool(n, s.connecting); }},
    {"participants", true, true,
     [](const Node& n, OverlayState& s) -> Result {
         if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
         s.participants.clear();
         s.participants.reserve(n.items.size());
         for (const auto& item : n.items) {
             // One participant that cannot be read fails the whole state; none are skipped.
             auto p = read_participant(item);
             if (!p) return std::unexpected(p.error());
             s.participants.push_back(std::move(*p));
         }
         return {};
     }},
    {"lossPercent", false, true,
     [](const Node& n, OverlayState& s) { return read_optional_u32(n, s.loss_percent); }},
    {"rttMs", false, true,
     [](const Node& n, OverlayState& s) { return read_optional_u32(n, s.rtt_ms); }},
    {"settings", false, false,
     [](const Node& n, OverlayState& s) -> Result {
         // Runs only when the field is present. Without it the state keeps the settings of a
         // default OverlayState.
         auto settings = read_settings(n);
         if (!settings) return std::unexpected(settings.error());
         s.settings = *settings;
         return {};
     }},
    {"arranging", false, false,
     [](const Node& n, OverlayState& s) { return read_bool(n, s.arranging); }},
}};

std::expected<OverlayState, std::string> read_state(const Node& n) {
    return read_record(n, "OverlayState", kStateFields, OverlayState{});
}

}  // namespace

// Parses the text into a Node tree, then reads the record from it. Anything but whitespace after
// the JSON value is a parse error, and a trailing line feed is therefore accepted.
std::expected<OverlayState, std::string> deserialize_overlay_state(std::string_view text) {
    NodeBuilder builder;
    if (!Json::sax_parse(text, &builder)) {
        // A handler can stop the parse without leaving a message, hence the general text.
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON")
                                                     : std::move(builder.error));
    }
    return read_state(builder.root);
}

// Reads a value that is already parsed through the same tables, so it accepts the same two forms.
// Floats come from the stored double here, not from source text.
std::expected<OverlayState, std::string> deserialize_overlay_value(const Json& value) {
    return read_state(from_json(value));
}

// Reads back what serialize_placement writes, once parsed, and the three-element array form as
// well.
std::expected<Placement, std::string> deserialize_placement(const Json& value) {
    return read_record(from_json(value), "Placement", kPlacementFields, Placement{});
}

}  // namespace tavro::overlay
