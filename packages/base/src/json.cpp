#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace tavro::json {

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
template <typename U>
std::expected<U, std::string> as_unsigned(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        std::uint64_t x = v.get<std::uint64_t>();
        if (x > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, name));
        return static_cast<U>(x);
    }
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
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    auto s = as_string(*v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

std::expected<bool, std::string> bool_field(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    return as_bool(*v);
}

std::expected<std::uint32_t, std::string> u32_field(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    return as_u32(*v);
}

std::expected<double, std::string> f64_field(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    return as_f64(*v);
}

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
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_value(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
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

std::expected<Json, std::string> parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

struct TooDeep {};

bool opens_container(Json::parse_event_t event) {
    return event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
}

}  // namespace

std::expected<Json, ParseError> parse_bounded(std::string_view text, std::size_t max_depth) {
    // The callback sees the number of enclosing containers: a container opened at
    // depth d is nested d + 1 levels.
    Json::parser_callback_t limit = [max_depth](int depth, Json::parse_event_t event, Json&) {
        if (opens_container(event) && static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text, limit);
    } catch (const TooDeep&) {
        return std::unexpected(
            ParseError{ParseError::Kind::TooDeep,
                       fmt::format("JSON nested deeper than {} levels", max_depth)});
    } catch (const Json::exception& e) {
        return std::unexpected(ParseError{ParseError::Kind::Syntax, e.what()});
    }
}

std::expected<BoundedParse, ParseError> parse_bounded_noting_repeats(std::string_view text,
                                                                     std::size_t max_depth) {
    // Keys of the top-level object arrive at depth 1; keys of nested objects deeper.
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> reported;
    std::vector<std::string> repeated;
    Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (opens_container(event) && static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!seen.insert(key).second && reported.insert(key).second) repeated.push_back(key);
        }
        return true;
    };
    try {
        Json value = Json::parse(text, limit);
        return BoundedParse{std::move(value), std::move(repeated)};
    } catch (const TooDeep&) {
        return std::unexpected(
            ParseError{ParseError::Kind::TooDeep,
                       fmt::format("JSON nested deeper than {} levels", max_depth)});
    } catch (const Json::exception& e) {
        return std::unexpected(ParseError{ParseError::Kind::Syntax, e.what()});
    }
}

namespace {

// The library's own tree builder, with the depth limit and the repeat bookkeeping in
// front of it (the SAX interface costs no callback per event).
template <typename J>
class NotingBuilder {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    NotingBuilder(J& out, std::size_t levels, std::size_t max_depth)
        : dom_(out, true), levels_(levels), max_depth_(max_depth) {}

    bool null() { return element(dom_.null()); }
    bool boolean(bool v) { return element(dom_.boolean(v)); }
    bool number_integer(number_integer_t v) { return element(dom_.number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return element(dom_.number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) {
        return element(dom_.number_float(v, s));
    }
    bool string(string_t& v) { return element(dom_.string(v)); }
    bool binary(binary_t& v) { return element(dom_.binary(v)); }
    bool start_object(std::size_t n) {
        open(true);
        return dom_.start_object(n);
    }
    bool start_array(std::size_t n) {
        open(false);
        return dom_.start_array(n);
    }
    bool end_object() { return close(dom_.end_object()); }
    bool end_array() { return close(dom_.end_array()); }
    bool key(string_t& k) {
        // Deeper objects name no repeat and lie on no reported path.
        if (open_.size() <= levels_) {
            Frame& f = open_.back();
            f.key = k;
            if (!f.seen.insert(k).second && f.reported.insert(k).second)
                repeated.push_back(RepeatedKey{path(), k});
        }
        return dom_.key(k);
    }
    template <typename Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return dom_.parse_error(at, token, e);
    }

    std::vector<RepeatedKey> repeated;

  private:
    struct Frame {
        bool object = false;
        std::size_t index = 0;
        std::string key;
        std::set<std::string, std::less<>> seen;
        std::set<std::string, std::less<>> reported;
    };
    void open(bool object) {
        if (open_.size() >= max_depth_) throw TooDeep{};
        open_.push_back(Frame{object, 0, {}, {}, {}});
    }
    bool close(bool ok) {
        open_.pop_back();
        return element(ok);
    }
    bool element(bool ok) {
        if (!open_.empty() && !open_.back().object) ++open_.back().index;
        return ok;
    }
    std::vector<std::string> path() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i + 1 < open_.size(); ++i)
            out.push_back(open_[i].object ? open_[i].key : std::to_string(open_[i].index));
        return out;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    std::size_t levels_;
    std::size_t max_depth_;
    std::vector<Frame> open_;
};

template <typename J>
std::expected<BasicNestedParse<J>, ParseError> nested_repeats(std::string_view text,
                                                              std::size_t levels,
                                                              std::size_t max_depth) {
    try {
        J value;
        NotingBuilder<J> builder(value, levels, max_depth);
        J::sax_parse(text, &builder);
        return BasicNestedParse<J>{std::move(value), std::move(builder.repeated)};
    } catch (const TooDeep&) {
        return std::unexpected(
            ParseError{ParseError::Kind::TooDeep,
                       fmt::format("JSON nested deeper than {} levels", max_depth)});
    } catch (const typename J::exception& e) {
        return std::unexpected(ParseError{ParseError::Kind::Syntax, e.what()});
    }
}

}  // namespace

std::expected<NestedParse, ParseError> parse_bounded_noting_nested_repeats(std::string_view text,
                                                                           std::size_t levels,
                                                                           std::size_t max_depth) {
    return nested_repeats<Json>(text, levels, max_depth);
}

std::expected<SortedNestedParse, ParseError> parse_bounded_noting_nested_repeats_sorted(
    std::string_view text, std::size_t levels, std::size_t max_depth) {
    return nested_repeats<nlohmann::json>(text, levels, max_depth);
}

std::optional<Json> parse_shallow(std::string_view text) {
    // Containers inside the top level are discarded as they open; the parser itself
    // keeps no recursion, so their depth costs a bit per level and nothing more.
    Json::parser_callback_t top_only = [](int depth, Json::parse_event_t event, Json&) {
        return !(opens_container(event) && depth >= 1);
    };
    Json value = Json::parse(text, top_only, false);
    if (!value.is_object()) return std::nullopt;
    Json kept = Json::object();
    for (auto& [key, member] : value.items()) {
        if (!member.is_discarded()) kept[key] = std::move(member);
    }
    return kept;
}

}  // namespace tavro::json
