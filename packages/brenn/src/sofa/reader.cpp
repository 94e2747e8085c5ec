// Reading the SOFA part of an HRTF set from the HDF5 object model.

#include <bit>
#include <cstring>

#include "base/log.hpp"

#include "brenn/hdf/heap.hpp"
#include "brenn/hdf/reader.hpp"
#include "brenn/sofa/sofa.hpp"
#include "hdf/log_budget.hpp"
#include "sofa/image.hpp"

namespace brenn {

namespace {

constexpr const char* kReaderLog = "brenn::sofa::reader";

// Copies the bytes instead of casting the pointer, because dataset bytes need not be aligned for
// T. The value is read as little-endian, so a big-endian host swaps it.
template <typename T>
T load_le(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
}

// Converts the dataset bytes by their datatype; nothing for types that are
// not 32/64-bit integers or floats.
std::optional<std::vector<float>> convert_values(const hdf::Datatype& type,
                                                 const std::vector<std::uint8_t>& data) {
    std::vector<float> out;
    const std::uint8_t* p = data.data();
    if (type.class_id == static_cast<std::uint8_t>(hdf::DatatypeClass::FixedPoint)) {
        if (type.size == 4) {
            out.resize(data.size() / 4);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = static_cast<float>(
                    static_cast<std::int32_t>(load_le<std::uint32_t>(p + 4 * i)));
            }
            return out;
        }
        if (type.size == 8) {
            out.resize(data.size() / 8);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = static_cast<float>(
                    static_cast<std::int64_t>(load_le<std::uint64_t>(p + 8 * i)));
            }
            return out;
        }
        return std::nullopt;
    }
    if (type.class_id == static_cast<std::uint8_t>(hdf::DatatypeClass::FloatingPoint) &&
        type.floating_point) {
        // The element size is the stride and may exceed the 4 bytes that are read. The size test
        // also keeps the division below from meeting zero.
        if (type.floating_point->bit_precision == 32 && type.size >= 4) {
            out.resize(data.size() / type.size);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = std::bit_cast<float>(load_le<std::uint32_t>(p + type.size * i));
            }
            return out;
        }
        if (type.floating_point->bit_precision == 64 && type.size >= 8) {
            out.resize(data.size() / type.size);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = static_cast<float>(
                    std::bit_cast<double>(load_le<std::uint64_t>(p + type.size * i)));
            }
            return out;
        }
    }
    return std::nullopt;
}

// The names of the dimensions a DIMENSION_LIST attribute refers to, joined by ",": each
// element one reference to a dimension dataset that is a member of the root group.
std::optional<std::string> dimension_names(const hdf::DataObject& root,
                                           const hdf::ReadContext& context,
                                           const std::vector<hdf::GlobalHeapId>& references) {
    std::string names;
    for (const hdf::GlobalHeapId& id : references) {
        if (id.length != 1 || !context.address_valid(id.collection)) return std::nullopt;
        // Seeking happens in a separate context, because the caller's is const and is used again
        // for the next reference. The file's offset and length sizes and its end are carried over,
        // as parsing the heap depends on them.
        hdf::ReadContext ctx = context.sibling();
        ctx.size_of_offsets = context.size_of_offsets;
        ctx.size_of_lengths = context.size_of_lengths;
        ctx.end_of_file = context.end_of_file;
        if (!ctx.seek(id.collection)) return std::nullopt;
        auto objects = hdf::GlobalHeapCollection::parse(ctx);
        if (!objects) return std::nullopt;
        const hdf::GlobalHeapObject* found = nullptr;
        for (const auto& object : *objects) {
            // The object must be exactly one file offset in size, since its value is used as an
            // address below.
            if (object.index == id.index && object.size == context.size_of_offsets) found = &object;
        }
        if (!found) return std::nullopt;
        const hdf::Link* dimension = nullptr;
        for (const hdf::Link& link : root.links) {
            if (link.address == found->value) {
                dimension = &link;
                break;
            }
        }
        if (!dimension) return std::nullopt;
        if (!names.empty()) names += ',';
        names += dimension->name;
    }
    return names;
}

}  // namespace

// Loads one root member as floats together with its text attributes. The result is nullopt if the
// member is absent, can't be opened, has no data or datatype, or holds a type convert_values
// doesn't take. The caller then sees no difference between these cases; only the failed open is
// logged.
std::optional<SofaVariable> read_variable(const hdf::DataObject& root,
                                          const hdf::ReadContext& context, std::string_view name) {
    const hdf::Link* link = hdf::find_member(root, name);
    if (!link) return std::nullopt;
    auto object = hdf::open_object(context, link->address, std::string(name));
    if (!object) {
        TAVRO_DEBUG(kReaderLog, "Failed to parse array '{}': {}", name, object.error().text());
        return std::nullopt;
    }
    if (object->data.empty() || !object->datatype) return std::nullopt;
    SofaVariable variable;
    for (const hdf::Attribute& attribute : object->attributes) {
        if (attribute.value) {
            variable.attributes.insert_or_assign(attribute.name, *attribute.value);
        } else if (attribute.name == "DIMENSION_LIST" && !attribute.references.empty()) {
            // Stored as references to the dimension datasets: their names stand in.
            if (auto names = dimension_names(root, context, attribute.references))
                variable.attributes.insert_or_assign(attribute.name, std::move(*names));
        }
    }
    auto values = convert_values(*object->datatype, object->data);
    if (!values) return std::nullopt;
    variable.values = std::move(*values);
    return variable;
}

// Identifies the file by its Conventions attribute, checks that the dimension datasets exist, then
// loads sizes, variables and finally coordinates. Only a missing convention or dimension is an
// error here. A variable that can't be read stays at its default, and it is left to later checks
// to notice.
std::expected<SofaData, SofaError> read_sofa(const hdf::DataObject& root,
                                             const hdf::ReadContext& context) {
    bool is_sofa = false;
    for (const hdf::Attribute& attribute : root.attributes) {
        if (attribute.name == "Conventions" && attribute.value && *attribute.value == "SOFA") {
            is_sofa = true;
            break;
        }
    }
    if (!is_sofa) return std::unexpected(SofaError::missing_conventions());

    SofaData sofa;
    // Only attributes with a text value are kept; if a name occurs twice, the later one wins.
    for (const hdf::Attribute& attribute : root.attributes) {
        if (attribute.value) sofa.attributes.insert_or_assign(attribute.name, *attribute.value);
    }

    // This tests presence only. The sizes of M, R and N are taken from the shape of Data.IR below,
    // not from these datasets.
    for (const char letter : {'I', 'C', 'R', 'E', 'N', 'M'}) {
        const std::string_view name(&letter, 1);
        if (!hdf::find_member(root, name))
            return std::unexpected(SofaError::missing_dimension(letter));
    }

    if (const hdf::Link* ir = hdf::find_member(root, "Data.IR")) {
        auto object = hdf::open_object(context, ir->address, "Data.IR");
        // Data.IR is laid out as measurements, receivers, samples, so a shape of 710 x 2 x 256
        // sets m = 710, r = 2 and n = 256. With fewer than three sizes, or if the dataset can't be
        // opened, the dimensions keep their defaults.
        if (object && object->dataspace && object->dataspace->dimension_sizes.size() >= 3) {
            const auto& sizes = object->dataspace->dimension_sizes;
            sofa.dimensions.m = static_cast<std::uint32_t>(sizes[0]);
            sofa.dimensions.r = static_cast<std::uint32_t>(sizes[1]);
            sofa.dimensions.n = static_cast<std::uint32_t>(sizes[2]);
        }
    }

    const std::pair<const char*, SofaVariable SofaData::*> variables[] = {
        {"ListenerPosition", &SofaData::listener_position},
        {"ReceiverPosition", &SofaData::receiver_position},
        {"SourcePosition", &SofaData::source_position},
        {"EmitterPosition", &SofaData::emitter_position},
        {"ListenerUp", &SofaData::listener_up},
        {"ListenerView", &SofaData::listener_view},
        {"Data.IR", &SofaData::data_ir},
        {"Data.SamplingRate", &SofaData::data_sampling_rate},
        {"Data.Delay", &SofaData::data_delay},
    };
    // Each table row pairs a dataset name with the field that receives it, so another variable
    // needs only another row.
    for (const auto& [name, member] : variables) {
        if (auto variable = read_variable(root, context, name)) sofa.*member = std::move(*variable);
    }

    // Only positions and directions are converted; impulse responses, rates and delays are not
    // coordinates. This must follow the loop above, which fills both the values and the Type
    // attribute that decides the conversion.
    for (SofaVariable SofaData::*member :
         {&SofaData::source_position, &SofaData::receiver_position, &SofaData::emitter_position,
          &SofaData::listener_position, &SofaData::listener_view, &SofaData::listener_up}) {
        convert_to_cartesian(sofa.*member);
    }
    return sofa;
}

// Parses a file held in memory. If the container can't be opened, the parser's context text is
// returned as a Parse error; errors of read_sofa pass through unchanged.
std::expected<SofaData, SofaError> read_sofa_image(std::span<const std::uint8_t> image) {
    // One bound on the parser's log lines for the whole file.
    hdf::LogBudgetScope log_budget;
    auto opened = hdf::open_image(image);
    if (!opened) return std::unexpected(SofaError::parse(opened.error().context_text()));
    return read_sofa(opened->root, opened->context);
}

}  // namespace brenn
