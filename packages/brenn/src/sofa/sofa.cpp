// SOFA errors, attribute lookup and the coordinate conversion.

#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"

#include "brenn/sofa/kdtree.hpp"
#include "brenn/sofa/sofa.hpp"

namespace brenn {

// The returned view points into the map's own string, so it must not be used after that entry is
// replaced or erased. An attribute that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> attribute_lookup(const AttributeMap& attributes,
                                                 std::string_view name) {
    const auto it = attributes.find(std::string(name));
    if (it == attributes.end()) return std::nullopt;
    return std::string_view(it->second);
}

// The name field serves several purposes: here it carries the whole message, in other kinds a
// dimension letter, an array or an attribute. text() picks the wording by kind, so a new kind must
// set the fields its case reads.
SofaError SofaError::parse(std::string message) {
    SofaError e;
    e.kind = Kind::Parse;
    e.name = std::move(message);
    return e;
}

SofaError SofaError::missing_conventions() {
    SofaError e;
    e.kind = Kind::MissingConventions;
    return e;
}

SofaError SofaError::missing_dimension(char letter) {
    SofaError e;
    e.kind = Kind::MissingDimension;
    e.name = std::string(1, letter);
    return e;
}

// Takes found before expected, while invalid_array_size takes expected first. Both are integers,
// so swapped arguments compile without complaint and only show up as a misleading message.
SofaError SofaError::invalid_dimension(std::uint32_t found, std::uint32_t expected, char letter) {
    SofaError e;
    e.kind = Kind::InvalidDimension;
    e.name = std::string(1, letter);
    e.found = found;
    e.expected = expected;
    return e;
}

SofaError SofaError::missing_array(std::string name) {
    SofaError e;
    e.kind = Kind::MissingArray;
    e.name = std::move(name);
    return e;
}

SofaError SofaError::invalid_array_size(std::uint64_t expected, std::uint64_t found,
                                        std::string name) {
    SofaError e;
    e.kind = Kind::InvalidArraySize;
    e.name = std::move(name);
    e.found = found;
    e.expected = expected;
    return e;
}

// The expected text goes into expected_value, since expected holds a number.
SofaError SofaError::invalid_attribute(std::string name, std::string expected) {
    SofaError e;
    e.kind = Kind::InvalidAttribute;
    e.name = std::move(name);
    e.expected_value = std::move(expected);
    return e;
}

// For example, invalid_dimension(1, 2, 'R') reads "Invalid dimension R: got 1, expected 2". The
// return after the switch covers a kind without a case.
std::string SofaError::text() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("I/O error: {}", name);
        case Kind::Parse:
            return fmt::format("Parse error: {}", name);
        case Kind::MissingConventions:
            return "Invalid SOFA format: missing 'Conventions: SOFA' attribute";
        case Kind::MissingDimension:
            return fmt::format("Missing required dimension: {}", name);
        case Kind::InvalidDimension:
            return fmt::format("Invalid dimension {}: got {}, expected {}", name, found, expected);
        case Kind::MissingArray:
            return fmt::format("Missing required array: {}", name);
        case Kind::InvalidArraySize:
            return fmt::format("Invalid array size for {}: expected {}, got {}", name, expected,
                               found);
        case Kind::InvalidAttribute:
            return fmt::format("Invalid attribute {}: expected {}", name, expected_value);
        case Kind::UnsupportedDataType:
            return "Unsupported data type";
    }
    return "SOFA error";
}

// Rewrites azimuth, elevation and radius triples in place as x, y, z. Without a Type, or with an
// unknown one, the values stay untouched.
void convert_to_cartesian(SofaVariable& variable) {
    const auto type = attribute_lookup(variable.attributes, "Type");
    if (!type || *type == "cartesian") return;
    if (*type != "spherical") {
        TAVRO_WARN("brenn::sofa::reader", "Unknown coordinate type: {}, assuming cartesian", *type);
        return;
    }
    auto& v = variable.values;
    // Writing the bound as i + 2 avoids unsigned wraparound for fewer than two values; an
    // incomplete last triple is left unchanged. The point is computed in full before the first
    // write, because all three inputs are overwritten: (90, 0, 1.5) becomes about (0, 1.5, 0).
    for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
        const Point p = spherical_point(v[i], v[i + 1], v[i + 2]);
        v[i] = p[0];
        v[i + 1] = p[1];
        v[i + 2] = p[2];
    }
    // The new Type keeps a second call from converting again. It also replaces the string that
    // type views, so it has to come after the last use of type.
    variable.attributes.insert_or_assign("Type", "cartesian");
    variable.attributes.insert_or_assign("Units", "meter");
}

}  // namespace brenn
