// The payload records: one table of fields per record, read by one rule, and the writers
// of what the client sends inside CONNECT_TRANSPORT.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/try.hpp"
#include "record_list.hpp"
#include "sylde/signaling/payloads.hpp"
#include "sylde/signaling/signaling.hpp"

namespace sylde {
namespace {

using Fault = std::expected<void, std::string>;

// ---- record tables -----------------------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,  // absent: the read fails
    Optional,  // absent or null: none
    Default,   // absent: the field keeps its default (null is not absent)
};

// One row of a record's table. The reader is a plain function pointer that takes the whole record,
// so rows for members of different types share one type and fit into one std::array.
template <typename R>
struct FieldSpec {
    std::string_view name;
    Presence presence;
    Fault (*read)(const SignalJson& value, R& record);
};

// RecordTable<R>::name is the record's name, RecordTable<R>::fields its fields in declaration
// order.
template <typename R>
struct RecordTable;

// Declared but never defined: it serves only inside decltype, to deduce the class from a pointer
// to member. ClassOf<&ReadyPayload::session_id> is ReadyPayload.
template <typename C, typename T>
C class_of(T C::*);
template <auto Member>
using ClassOf = decltype(class_of(Member));

// Declared ahead of its definition because the tables take its address, while its body needs the
// read_value() overloads that come after them.
template <auto Member>
Fault read_member(const SignalJson& value, ClassOf<Member>& record);

// In ErrorPayload's table, required<&R::code>("code") gives the row {"code", Required,
// &read_member<&ErrorPayload::code>}. The two functions below differ only in the presence.
template <auto Member>
constexpr FieldSpec<ClassOf<Member>> required(std::string_view name) {
    return {name, Presence::Required, &read_member<Member>};
}
template <auto Member>
constexpr FieldSpec<ClassOf<Member>> optional(std::string_view name) {
    return {name, Presence::Optional, &read_member<Member>};
}
template <auto Member>
constexpr FieldSpec<ClassOf<Member>> defaulted(std::string_view name) {
    return {name, Presence::Default, &read_member<Member>};
}

// The alias R lets rows name members as &R::member whatever the record. The array's element type
// and size are deduced from the rows, so a table needs at least one. The order of the rows is the
// order of the array form, and #Type is the name that fault texts quote.
#define SYLDE_RECORD(Type, ...)                          \
    template <>                                          \
    struct RecordTable<Type> {                           \
        using R = Type;                                  \
        static constexpr std::string_view name = #Type;  \
        static constexpr std::array fields{__VA_ARGS__}; \
    }

SYLDE_RECORD(ReadyPayload, required<&R::session_id>("session_id"),
             required<&R::heartbeat_interval_ms>("heartbeat_interval_ms"));

SYLDE_RECORD(IdentifyPayload, required<&R::token>("token"));

SYLDE_RECORD(ErrorPayload, required<&R::code>("code"), required<&R::message>("message"));

// Six required rows are followed by six defaulted ones, so the array form may have 6 to 12
// elements.
SYLDE_RECORD(AudioCodec, required<&R::mime_type>("mime_type"),
             required<&R::payload_type>("payload_type"), required<&R::clock_rate>("clock_rate"),
             required<&R::channels>("channels"), required<&R::min_ptime_ms>("min_ptime_ms"),
             required<&R::use_inband_fec>("use_inband_fec"),
             defaulted<&R::max_average_bitrate>("max_average_bitrate"),
             defaulted<&R::ptime_ms>("ptime_ms"), defaulted<&R::use_dtx>("use_dtx"),
             defaulted<&R::use_cbr>("use_cbr"), defaulted<&R::stereo>("stereo"),
             defaulted<&R::dred_duration_ms>("dred_duration_ms"));

SYLDE_RECORD(VideoCodec, required<&R::mime_type>("mime_type"),
             required<&R::payload_type>("payload_type"), required<&R::clock_rate>("clock_rate"),
             defaulted<&R::rtcp_feedback>("rtcp_feedback"));

SYLDE_RECORD(HeaderExtension, required<&R::id>("id"), required<&R::uri>("uri"));

// Both rows are defaulted, so an empty object and an empty array are valid and leave both delays
// at 0.
SYLDE_RECORD(PlayoutPolicy, defaulted<&R::min_delay_ms>("min_delay_ms"),
             defaulted<&R::max_delay_ms>("max_delay_ms"));

// video is defaulted but stands ahead of a required row. An object may leave it out; an array may
// not, because header_extensions is read from index 3, and needs an empty list in its place.
SYLDE_RECORD(CodecProfile, required<&R::version>("version"), required<&R::audio>("audio"),
             defaulted<&R::video>("video"), required<&R::header_extensions>("header_extensions"),
             defaulted<&R::playout>("playout"));

SYLDE_RECORD(IceParameters, required<&R::username_fragment>("username_fragment"),
             required<&R::password>("password"), defaulted<&R::ice_lite>("ice_lite"));

SYLDE_RECORD(IceCandidate, required<&R::foundation>("foundation"),
             required<&R::priority>("priority"), required<&R::address>("address"),
             required<&R::port>("port"), required<&R::protocol>("protocol"),
             required<&R::candidate_type>("candidate_type"));

SYLDE_RECORD(DtlsFingerprint, required<&R::algorithm>("algorithm"), required<&R::value>("value"));

// The role has to be sent: the Auto initializer of the struct does not stand in for a missing one.
SYLDE_RECORD(DtlsParameters, required<&R::role>("role"),
             required<&R::fingerprints>("fingerprints"));

SYLDE_RECORD(TransportInfo, required<&R::id>("id"), required<&R::ice_parameters>("ice_parameters"),
             required<&R::ice_candidates>("ice_candidates"),
             required<&R::dtls_parameters>("dtls_parameters"));

SYLDE_RECORD(TurnCredentials, required<&R::urls>("urls"), required<&R::username>("username"),
             required<&R::credential>("credential"));

SYLDE_RECORD(ExistingProducer, required<&R::producer_id>("producer_id"), required<&R::kind>("kind"),
             defaulted<&R::paused>("paused"));

SYLDE_RECORD(ExistingParticipant, required<&R::user_id>("user_id"),
             required<&R::producers>("producers"));

SYLDE_RECORD(RoomJoinedPayload, required<&R::room_id>("room_id"),
             required<&R::codec_profile>("codec_profile"), required<&R::transport>("transport"),
             required<&R::participants>("participants"),
             required<&R::turn_credentials>("turn_credentials"));

SYLDE_RECORD(ProducerCreatedPayload, required<&R::producer_id>("producer_id"),
             required<&R::mid>("mid"));

SYLDE_RECORD(SlotInfo, required<&R::consumer_id>("consumer_id"), required<&R::ssrc>("ssrc"),
             required<&R::mid>("mid"), required<&R::payload_type>("payload_type"));

SYLDE_RECORD(SlotsOpenedPayload, required<&R::slots>("slots"));

SYLDE_RECORD(ConsumerCreatedPayload, required<&R::consumer_id>("consumer_id"),
             required<&R::producer_id>("producer_id"), required<&R::kind>("kind"),
             required<&R::ssrc>("ssrc"), required<&R::mid>("mid"),
             required<&R::payload_type>("payload_type"));

SYLDE_RECORD(ReceptionEntry, required<&R::user_id>("user_id"), required<&R::loss>("loss"),
             required<&R::poor>("poor"));

SYLDE_RECORD(ReceptionPayload, required<&R::listeners>("listeners"));

SYLDE_RECORD(ActiveSpeakerEntry, required<&R::user_id>("user_id"),
             required<&R::volume_dbov>("volume_dbov"));

SYLDE_RECORD(ActiveSpeakerPayload, required<&R::speakers>("speakers"));

SYLDE_RECORD(NewProducerPayload, required<&R::producer_id>("producer_id"),
             required<&R::user_id>("user_id"), required<&R::kind>("kind"));

SYLDE_RECORD(ProducerClosedPayload, required<&R::producer_id>("producer_id"),
             required<&R::user_id>("user_id"));

SYLDE_RECORD(PauseResumePayload, required<&R::id>("id"));

SYLDE_RECORD(SlotAssignment, required<&R::consumer_id>("consumer_id"),
             optional<&R::producer_id>("producer_id"), optional<&R::user_id>("user_id"),
             required<&R::listener>("listener"));

SYLDE_RECORD(SlotAssignmentPayload, required<&R::assignments>("assignments"));

SYLDE_RECORD(DisconnectedPayload, required<&R::reason>("reason"));

#undef SYLDE_RECORD

// Holds for types with a RecordTable specialization. It keeps the record overload of read_value()
// away from strings, UUIDs, lists and optionals, which have overloads of their own.
template <typename R>
concept Record = requires { RecordTable<R>::fields; };

// ---- fault texts -------------------------------------------------------------------------

// The value as base's fault texts describe it (containers by their kind only).
tavro::Json shape(const SignalJson& value) {
    // An empty container is enough to name the kind, and spares a copy of what may be a large
    // payload.
    if (value.is_array()) return tavro::Json::array();
    if (value.is_object()) return tavro::Json::object();
    return tavro::Json(value);
}

std::string invalid_type(const SignalJson& value, std::string_view expected) {
    return tavro::json::invalid_type(shape(value), expected);
}
std::string invalid_value(const SignalJson& value, std::string_view expected) {
    return tavro::json::invalid_value(shape(value), expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// ---- values ------------------------------------------------------------------------------

template <Record R>
Fault read_value(const SignalJson& value, R& out);

Fault read_value(const SignalJson& value, std::string& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    // get_ref() reaches the held string without a copy; it throws on any other type, which the
    // check above rules out.
    out = value.get_ref<const std::string&>();
    return {};
}

Fault read_value(const SignalJson& value, bool& out) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

// The type names used in fault texts. A type without a line here gives an empty name, which the
// static_assert in the integer reader turns into a compile error.
template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    return {};
}

// A JSON integer inside T's range; numbers with a fraction or exponent are not integers.
template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Fault read_value(const SignalJson& value, T& out) {
    constexpr std::string_view name = integer_name<T>();
    static_assert(!name.empty());
    // This test has to come first, since is_number_integer() is true for unsigned values too and
    // reading one above the int64 maximum as signed would change it. For u16, 65535 is accepted
    // and 65536 is an invalid value.
    if (value.is_number_unsigned()) {
        const auto x = value.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::unexpected(invalid_value(value, name));
        }
        out = static_cast<T>(x);
        return {};
    }
    if (value.is_number_integer()) {
        const auto x = value.get<std::int64_t>();
        // Parsed negative numbers arrive here, as do signed values built in code. For the unsigned
        // types the minimum is 0, so -1 is refused; for i8, -128 is accepted and -129 is not.
        if (x < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            x > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return std::unexpected(invalid_value(value, name));
        }
        out = static_cast<T>(x);
        return {};
    }
    return std::unexpected(invalid_type(value, name));
}

Fault read_value(const SignalJson& value, float& out) {
    // Integers count as numbers, so 0 reads as 0.0. The value goes through double and is then
    // narrowed to float.
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
    out = static_cast<float>(value.get<double>());
    return {};
}

Fault read_value(const SignalJson& value, tavro::Uuid& out) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a formatted UUID string"));
    auto parsed = tavro::Uuid::parse(value.get_ref<const std::string&>());
    if (!parsed)
        return std::unexpected(fmt::format("UUID parsing failed: {}", parsed.error().message));
    out = *parsed;
    return {};
}

// The names of an enum's values on the wire, one specialization per enum. Reading an enum without
// one does not compile.
template <typename E>
struct EnumNames;
template <>
struct EnumNames<MediaKind> {
    static constexpr std::array<std::pair<std::string_view, MediaKind>, 4> values{{
        {"audio", MediaKind::Audio},
        {"video", MediaKind::Video},
        {"screen", MediaKind::Screen},
        {"screen_audio", MediaKind::ScreenAudio},
    }};
};
template <>
struct EnumNames<DtlsRole> {
    static constexpr std::array<std::pair<std::string_view, DtlsRole>, 3> values{{
        {"auto", DtlsRole::Auto},
        {"client", DtlsRole::Client},
        {"server", DtlsRole::Server},
    }};
};

// Compares the name exactly, case included, and leaves out untouched when nothing matches. For
// DtlsRole the name "foo" gives: unknown variant `foo`, expected one of `auto`, `client`,
// `server`.
template <typename E>
Fault read_variant_name(std::string_view name, E& out) {
    for (const auto& [text, value] : EnumNames<E>::values) {
        if (text == name) {
            out = value;
            return {};
        }
    }
    std::string expected = "one of ";
    bool first = true;
    for (const auto& entry : EnumNames<E>::values) {
        expected += fmt::format("{}`{}`", first ? "" : ", ", entry.first);
        first = false;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// A value name, or an object whose single member is a value name with a null value.
template <typename E>
    requires std::is_enum_v<E>
Fault read_value(const SignalJson& value, E& out) {
    if (value.is_string()) return read_variant_name(value.get_ref<const std::string&>(), out);
    if (value.is_object()) {
        if (value.size() != 1)
            return std::unexpected(invalid_value(value, "map with a single key"));
        auto member = value.begin();
        // With {"audio": null} the kind is Audio, while {"audio": 1} is a type fault. In the
        // second case out has already been set, which does no harm because read_record() drops the
        // record on a fault.
        if (auto named = read_variant_name(member.key(), out); !named) return named;
        if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
        return {};
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

// The first bad element ends the read and leaves the earlier ones in out; read_record() then drops
// the whole record, so its callers never get a partial list.
template <typename T>
Fault read_value(const SignalJson& value, std::vector<T>& out) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
        // A new item for each element, so a member left out of one element gets its default and
        // not the value of the element before.
        T item{};
        if (auto read = read_value(element, item); !read) return read;
        out.push_back(std::move(item));
    }
    return {};
}

// Only null gives none. A value that is present but malformed is a fault, so a bad UUID in
// producer_id fails the payload and does not pass for an empty slot.
template <typename T>
Fault read_value(const SignalJson& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T item{};
    if (auto read = read_value(value, item); !read) return read;
    out = std::move(item);
    return {};
}

// The expected part of a length fault: "struct PauseResumePayload with 1 element", or "struct
// SlotAssignment with 4 elements".
template <Record R>
std::string length_text() {
    constexpr std::size_t n = RecordTable<R>::fields.size();
    return fmt::format("struct {} with {} element{}", RecordTable<R>::name, n, n == 1 ? "" : "s");
}

// Declared further up as well, because the list overload calls it for elements that are records.
// Each row's read leads through read_member() back to read_value() for the member's type, so
// nested records are read by the same rule. Fields that are not read keep what out held before.
template <Record R>
Fault read_value(const SignalJson& value, R& out) {
    constexpr auto& fields = RecordTable<R>::fields;
    if (value.is_object()) {
        std::array<bool, fields.size()> seen{};
        // Walks the members and looks each one up, so an unknown name simply finds no row. Keys
        // come in ascending order, and so do the faults: if both members of a ReadyPayload are
        // bad, the one reported is heartbeat_interval_ms.
        for (auto member = value.begin(); member != value.end(); ++member) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != member.key()) continue;
                // A null goes to the reader like any other value. For a defaulted field such as
                // stereo that is a type fault; only leaving the member out gives the default.
                if (auto read = fields[i].read(member.value(), out); !read) return read;
                seen[i] = true;
                break;
            }
        }
        // Runs after all members were read, so a malformed member is reported ahead of a missing
        // one. Absent optional and defaulted fields pass and keep their initial value.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required) {
                return std::unexpected(tavro::json::missing_field(fields[i].name));
            }
        }
        return {};
    }
    if (value.is_array()) {
        // Walks the rows, not the elements, so that rows beyond the end of a short array are
        // judged by their presence. An optional row counts as needed here: its place must be
        // filled, if only with null.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < value.size()) {
                if (auto read = fields[i].read(value[i], out); !read) return read;
            } else if (fields[i].presence != Presence::Default) {
                // The first row past the end has the index value.size(), so i is the length found.
                // A TurnCredentials array of two elements gives "invalid length 2, expected struct
                // TurnCredentials with 3 elements".
                return std::unexpected(invalid_length(i, length_text<R>()));
            }
        }
        // Tested last, so a bad element at a known position is reported ahead of the surplus.
        // Unlike unknown members of an object, extra elements are refused.
        if (value.size() > fields.size()) {
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        }
        return {};
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", RecordTable<R>::name)));
}

// Ties a table row to the overload for its member's type. Member is a template argument, so each
// field gets a function of its own, whose address fits the pointer in FieldSpec.
template <auto Member>
Fault read_member(const SignalJson& value, ClassOf<Member>& record) {
    return read_value(value, record.*Member);
}

}  // namespace

template <typename R>
std::expected<R, std::string> read_record(const SignalJson& value) {
    // Value-initialized, so the struct's own initializers are the defaults for absent members. On
    // a fault the partly filled record is dropped and only the text is returned.
    R record{};
    TAVRO_TRY_VOID(read_value(value, record));
    return record;
}

// payload() in message.cpp sees only the declaration of read_record() and links against these
// instantiations. A type in the list that has no table above does not compile here.
#define SYLDE_READER(Type) \
    template std::expected<Type, std::string> read_record<Type>(const SignalJson&);
SYLDE_SIGNALING_RECORDS(SYLDE_READER)
#undef SYLDE_READER

// ---- writers -------------------------------------------------------------------------------

std::string_view dtls_role_name(DtlsRole role) {
    // The views point at string literals, so the result stays valid for the whole run.
    for (const auto& [text, value] : EnumNames<DtlsRole>::values) {
        if (value == role) return text;
    }
    // Reached only by a value that is none of the three named ones, such as one cast from a
    // number.
    return "auto";
}

// All three members are written each time, ice_lite also when it is false. SignalJson sorts them,
// so the text has ice_lite, password, username_fragment whatever the order of these lines.
SignalJson to_signal_json(const IceParameters& value) {
    SignalJson out = SignalJson::object();
    out["username_fragment"] = value.username_fragment;
    out["password"] = value.password;
    out["ice_lite"] = value.ice_lite;
    return out;
}

SignalJson to_signal_json(const DtlsFingerprint& value) {
    SignalJson out = SignalJson::object();
    out["algorithm"] = value.algorithm;
    out["value"] = value.value;
    return out;
}

SignalJson to_signal_json(const DtlsParameters& value) {
    // Made an array explicitly: a default SignalJson is null, and an empty fingerprint list would
    // then be written as null and not as [].
    SignalJson fingerprints = SignalJson::array();
    for (const auto& fingerprint : value.fingerprints)
        fingerprints.push_back(to_signal_json(fingerprint));
    SignalJson out = SignalJson::object();
    out["role"] = std::string(dtls_role_name(value.role));
    out["fingerprints"] = std::move(fingerprints);
    return out;
}

}  // namespace sylde
