#pragma once
// The SOFA (AES69) part of an HRTF set: global attributes, the six dimension
// sizes and nine variables as 32-bit floats with their attributes, read from
// the HDF5 object model and checked against SimpleFreeFieldHRIR.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brenn::hdf {
struct DataObject;
class ReadContext;
}  // namespace brenn::hdf

namespace brenn {

using AttributeMap = std::unordered_map<std::string, std::string>;

// The value of an attribute, looked up by exact name.
std::optional<std::string_view> attribute_lookup(const AttributeMap& attributes,
                                                 std::string_view name);

struct SofaVariable {
    // Storage order (row-major over the SOFA dimensions).
    std::vector<float> values;
    AttributeMap attributes;
};

struct SofaDimensions {
    std::uint32_t i = 1;
    std::uint32_t c = 3;
    std::uint32_t r = 2;
    std::uint32_t e = 1;
    std::uint32_t n = 1;
    std::uint32_t m = 1;
};

struct SofaError {
    enum class Kind : std::uint8_t {
        Io,
        Parse,
        MissingConventions,
        MissingDimension,
        InvalidDimension,
        MissingArray,
        InvalidArraySize,
        InvalidAttribute,
        UnsupportedDataType,
    };
    Kind kind = Kind::Parse;
    // Io / Parse: the message; MissingDimension / InvalidDimension: the letter;
    // MissingArray / InvalidArraySize: the variable; InvalidAttribute: the attribute.
    std::string name;
    // InvalidAttribute: the expected value.
    std::string expected_value;
    std::uint64_t found = 0;
    std::uint64_t expected = 0;

    static SofaError parse(std::string message);
    static SofaError missing_conventions();
    static SofaError missing_dimension(char letter);
    static SofaError invalid_dimension(std::uint32_t found, std::uint32_t expected, char letter);
    static SofaError missing_array(std::string name);
    static SofaError invalid_array_size(std::uint64_t expected, std::uint64_t found,
                                        std::string name);
    static SofaError invalid_attribute(std::string name, std::string expected);

    std::string text() const;
};

// The SOFA part of an HrtfSet.
struct SofaData {
    SofaVariable listener_position;
    SofaVariable receiver_position;
    SofaVariable source_position;
    SofaVariable emitter_position;
    SofaVariable listener_up;
    SofaVariable listener_view;
    SofaVariable data_ir;
    SofaVariable data_sampling_rate;
    SofaVariable data_delay;
    AttributeMap attributes;
    SofaDimensions dimensions;
};

// Reads the global attributes, the dimensions and the nine variables from the
// root group (members are opened through the context of the opened image);
// converts the spherical positions to cartesian.
std::expected<SofaData, SofaError> read_sofa(const hdf::DataObject& root,
                                             const hdf::ReadContext& context);

// One variable by its link name, or nothing when it is absent or unreadable.
std::optional<SofaVariable> read_variable(const hdf::DataObject& root,
                                          const hdf::ReadContext& context, std::string_view name);

// Rewrites a spherical (degrees, degrees, metres) variable as cartesian.
void convert_to_cartesian(SofaVariable& variable);

// Checks the convention. Fails on the attribute checks, which end loading,
// and returns the first structural finding (which the loader only logs).
// Writes its warnings to the log.
std::expected<void, SofaError> validate_sofa(const SofaData& sofa);

}  // namespace brenn
