// The envelope of signaling messages and the payload read.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/text.hpp"
#include "record_list.hpp"
#include "sylde/signaling/signaling.hpp"

namespace sylde {

namespace {

constexpr std::string_view kMessageLog = "sylde::signaling";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The largest frame read: far above any room's notifications, small enough to parse at once.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// One limit for the payload warnings of every record.
tavro::log::RateLimit bad_payload_limit;

// Free text of the server that reaches an error event.
template <typename Record>
void cut_server_text(Record&) {}
// These two overloads are preferred to the template above for their exact types, so payload() can
// make the same call for each record and only these texts are changed.
void cut_server_text(ErrorPayload& p) {
    p.message = tavro::cut_outside(p.message);
}
void cut_server_text(DisconnectedPayload& p) {
    p.reason = tavro::cut_outside(p.reason);
}

// Makes a null payload the same as an absent one, so a decoded message never holds a null d.
std::optional<SignalJson> payload_of(const tavro::Json& d) {
    if (d.is_null()) return std::nullopt;
    return SignalJson(d);
}

}  // namespace

// The envelope is put together by hand because SignalJson sorts its keys and would write "d" ahead
// of "op". Without a payload, op "X" gives {"op":"X"}; with the payload [1] it gives
// {"op":"X","d":[1]}.
std::expected<std::string, std::string> SignalingMessage::encode() const {
    try {
        std::string out = "{\"op\":";
        out += SignalJson(op).dump();
        if (d) {
            out += ",\"d\":";
            out += d->dump();
        }
        out += '}';
        return out;
    } catch (const SignalJson::exception& e) {
        // dump() throws on a string that is not valid UTF-8; the caller gets the description as an
        // error instead.
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// Apart from decode() so that each fault in here passes through the one place there that cuts the
// text.
std::expected<SignalingMessage, std::string> decode_bounded(std::string_view text) {
    // The parser would skip a byte-order mark; only whitespace may precede the value.
    if (text.starts_with(kUtf8Bom)) {
        return std::unexpected(std::string("expected value at line 1 column 1"));
    }
    // A parsed object has one value per key, so repeats have to be noted during the parse to be
    // refused below. The depth limit bounds the nesting.
    auto parsed = tavro::json::parse_bounded_noting_repeats(text, tavro::json::kMaxDepth);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    const tavro::Json& value = parsed->value;

    if (value.is_object()) {
        // Other repeated keys are let through.
        for (const auto& key : parsed->repeated_keys) {
            if (key == "op" || key == "d")
                return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
        auto op = value.find("op");
        if (op == value.end()) return std::unexpected(tavro::json::missing_field("op"));
        if (!op->is_string()) return std::unexpected(tavro::json::invalid_type(*op, "a string"));
        SignalingMessage message{op->get<std::string>(), std::nullopt};
        if (auto d = value.find("d"); d != value.end()) message.d = payload_of(*d);
        return message;
    }
    if (value.is_array()) {
        // The type of "op" is checked ahead of the length, so [1] is reported as a wrong type and
        // not as a length of 1. An empty array has no first element to look at and goes on to the
        // length fault.
        if (!value.empty() && !value[0].is_string()) {
            return std::unexpected(tavro::json::invalid_type(value[0], "a string"));
        }
        if (value.size() < 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct SignalingMessage with 2 elements",
                            value.size()));
        }
        if (value.size() > 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        return SignalingMessage{value[0].get<std::string>(), payload_of(value[1])};
    }
    return std::unexpected(tavro::json::invalid_type(value, "struct SignalingMessage"));
}

}  // namespace

std::expected<SignalingMessage, std::string> SignalingMessage::decode(std::string_view text) {
    // Checked before the parse, so an oversized text costs no parsing. Exactly 1048576 bytes still
    // pass.
    if (text.size() > kMaxMessageBytes) {
        return std::unexpected(fmt::format("message of {} bytes is larger than {} bytes",
                                           text.size(), kMaxMessageBytes));
    }
    auto message = decode_bounded(text);
    // The parser's and the readers' texts quote the message.
    if (!message) return std::unexpected(tavro::cut_outside(message.error()));
    return message;
}

template <typename Record>
std::optional<Record> SignalingMessage::payload() const {
    // decode() never leaves a null in d, but new_() can be given one, so both cases are tested.
    if (!d || d->is_null()) return std::nullopt;
    auto record = read_record<Record>(*d);
    if (!record) {
        // Both the op and the fault text can quote what the server sent, so both are cut before
        // they reach the log.
        tavro::log::write_limited(bad_payload_limit, tavro::log::Level::Warn, kMessageLog, __FILE__,
                                  __LINE__, "voice signaling: bad {} payload: {}",
                                  tavro::cut_outside(op), tavro::cut_outside(record.error()));
        return std::nullopt;
    }
    cut_server_text(*record);
    return std::move(*record);
}

// The body of payload() is not in the header, so other files link against the instantiations made
// here. A record missing from the list compiles where it is used and then fails to link.
#define SYLDE_PAYLOAD(Type) template std::optional<Type> SignalingMessage::payload<Type>() const;
SYLDE_SIGNALING_RECORDS(SYLDE_PAYLOAD)
#undef SYLDE_PAYLOAD

}  // namespace sylde
