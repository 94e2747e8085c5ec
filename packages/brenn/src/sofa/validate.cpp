// Checks of the SimpleFreeFieldHRIR convention. The three attribute checks
// end loading; everything else is a warning or a finding the loader logs.

#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"

#include "brenn/sofa/sofa.hpp"
#include "sofa/validate.hpp"

namespace brenn {

namespace {

constexpr const char* kValidateLog = "brenn::sofa::validate";

// The optional text as Rust's debug form shows it: None or Some("...").
std::string debug_text(std::optional<std::string_view> text) {
    if (!text) return "None";
    return "Some(" + tavro::debug_quote(*text) + ")";
}

// A missing attribute counts as not matching. The comparison is exact, including case and spaces.
bool has_value(const AttributeMap& attributes, std::string_view name, std::string_view value) {
    const auto found = attribute_lookup(attributes, name);
    return found && *found == value;
}

}  // namespace

// Reports the first mismatch only, in the order convention, specific convention, data type.
std::expected<void, SofaError> check_sofa_attributes(const SofaData& sofa) {
    if (!has_value(sofa.attributes, "Conventions", "SOFA")) {
        return std::unexpected(SofaError::invalid_attribute("Conventions", "SOFA"));
    }
    if (!has_value(sofa.attributes, "SOFAConventions", "SimpleFreeFieldHRIR")) {
        return std::unexpected(
            SofaError::invalid_attribute("SOFAConventions", "SimpleFreeFieldHRIR"));
    }
    if (!has_value(sofa.attributes, "DataType", "FIR")) {
        return std::unexpected(SofaError::invalid_attribute("DataType", "FIR"));
    }
    return {};
}

// Expects coordinates already converted to cartesian, as read_sofa leaves them. Errors are
// returned at once, so findings further down are not reported in that case; deviations that are
// merely unusual are logged and the checks go on.
std::expected<void, SofaError> check_sofa_structure(const SofaData& sofa) {
    const SofaDimensions& d = sofa.dimensions;
    if (d.r != 2) return std::unexpected(SofaError::invalid_dimension(d.r, 2, 'R'));
    // Here the expected value 1 is a minimum, whereas R above must be exactly 2.
    if (d.m < 1) return std::unexpected(SofaError::invalid_dimension(d.m, 1, 'M'));

    const auto& view = sofa.listener_view;
    // An absent view passes without a word. A view with values but no Type attribute is warned
    // about as None.
    if (!view.values.empty()) {
        const auto type = attribute_lookup(view.attributes, "Type");
        if (type && *type == "cartesian") {
            if (view.values.size() >= 3 &&
                (std::fabs(view.values[0] - 1.0f) > 0.000001f ||
                 std::fabs(view.values[1]) > 0.000001f || std::fabs(view.values[2]) > 0.000001f)) {
                TAVRO_WARN(kValidateLog, "ListenerView values don't match expected [1,0,0]");
            }
        } else {
            TAVRO_WARN(kValidateLog, "Unknown ListenerView coordinate type: {}", debug_text(type));
        }
    }

    const auto& emitter = sofa.emitter_position.values;
    if (emitter.size() >= 3 &&
        (std::fabs(emitter[0]) > 0.000001f || std::fabs(emitter[1]) > 0.000001f ||
         std::fabs(emitter[2]) > 0.000001f)) {
        TAVRO_WARN(kValidateLog, "EmitterPosition not at origin");
    }

    const auto& receiver = sofa.receiver_position;
    if (receiver.values.empty()) {
        TAVRO_WARN(kValidateLog, "ReceiverPosition array is empty");
    } else {
        // The receiver checks below read the values as x, y, z, so any other Type ends the check
        // before they are interpreted.
        if (!has_value(receiver.attributes, "Type", "cartesian")) {
            return std::unexpected(
                SofaError::invalid_attribute("ReceiverPosition.Type", "cartesian"));
        }
        const auto& v = receiver.values;
        // Two receivers need six values: the left one in v[0] to v[2], the right one in v[3] to
        // v[5].
        if (v.size() < 6) {
            return std::unexpected(SofaError::invalid_array_size(6, v.size(), "ReceiverPosition"));
        }
        constexpr float kTolerance = 0.02f;
        // Both receivers should lie on the y axis, so x and z are expected within 0.02 of zero.
        if (std::fabs(v[0]) >= kTolerance) {
            TAVRO_WARN(kValidateLog, "Left receiver x position {} exceeds tolerance", v[0]);
        }
        if (std::fabs(v[3]) >= kTolerance) {
            TAVRO_WARN(kValidateLog, "Right receiver x position {} exceeds tolerance", v[3]);
        }
        if (std::fabs(v[2]) >= kTolerance) {
            TAVRO_WARN(kValidateLog, "Left receiver z position {} exceeds tolerance", v[2]);
        }
        if (std::fabs(v[5]) >= kTolerance) {
            TAVRO_WARN(kValidateLog, "Right receiver z position {} exceeds tolerance", v[5]);
        }
        // Mirrored positions cancel out: 0.09 and -0.09 sum to 0, while 0.09 and -0.06 leave 0.03
        // and cause a warning.
        const float sum = v[1] + v[4];
        if (std::fabs(sum) >= kTolerance) {
            TAVRO_WARN(kValidateLog, "Receiver y positions not symmetric: {} + {} = {}", v[1], v[4],
                       sum);
        }
    }

    const auto& source = sofa.source_position;
    // Source positions are the only array whose absence is an error here; the others are optional
    // or only cause a warning.
    if (source.values.empty()) return std::unexpected(SofaError::missing_array("SourcePosition"));
    // Compares with the joined names the reader builds from the dimension references. If those
    // couldn't be resolved, the attribute is absent and the warning shows None.
    if (!has_value(source.attributes, "DIMENSION_LIST", "M,C")) {
        TAVRO_WARN(kValidateLog, "SourcePosition DIMENSION_LIST is {}, expected 'M,C'",
                   debug_text(attribute_lookup(source.attributes, "DIMENSION_LIST")));
    }

    const auto& delay = sofa.data_delay;
    // Two layouts are accepted: I,R has one delay per receiver shared by all measurements, and M,R
    // has one per measurement and receiver.
    if (!delay.values.empty() && !has_value(delay.attributes, "DIMENSION_LIST", "I,R") &&
        !has_value(delay.attributes, "DIMENSION_LIST", "M,R")) {
        TAVRO_WARN(kValidateLog, "DataDelay DIMENSION_LIST is {}, expected 'I,R' or 'M,R'",
                   debug_text(attribute_lookup(delay.attributes, "DIMENSION_LIST")));
    }

    const auto& rate = sofa.data_sampling_rate;
    if (!rate.values.empty() && !has_value(rate.attributes, "DIMENSION_LIST", "I")) {
        TAVRO_WARN(kValidateLog, "DataSamplingRate DIMENSION_LIST is {}, expected 'I'",
                   debug_text(attribute_lookup(rate.attributes, "DIMENSION_LIST")));
    }
    return {};
}

// Attributes go first, so a set that follows another convention is rejected before the structure
// checks can log warnings that wouldn't apply to it.
std::expected<void, SofaError> validate_sofa(const SofaData& sofa) {
    if (auto attributes = check_sofa_attributes(sofa); !attributes) return attributes;
    return check_sofa_structure(sofa);
}

}  // namespace brenn
