/*
 * Represents a failure as a value made of a kind, a free text and, for a server rejection, the
 * server's number. The constructor is private, so a new error comes from one of the named
 * factories, which decide whether a kind carries text or leaves it empty. Functions hand it back
 * as the error side of std::expected, and EventSender::send_error turns it into an ErrorEvent
 * through code() and to_string().
 */
#pragma once
// The call engine's errors: fourteen kinds, each with a stable code and a display text.

#include <cstdint>
#include <string>
#include <string_view>

namespace sylde {

class VoiceError {
  public:
    // A new kind needs a case in both switches of error.cpp; without one it would report the code
    // and text of Internal.
    enum class Kind : std::uint8_t {
        ConnectFailed,
        Protocol,
        SignalingClosed,
        ServerRejected,
        UdpBlocked,
        MicUnavailable,
        OutputUnavailable,
        Device,
        DeviceSwitched,
        Codec,
        NotInCall,
        AlreadyInCall,
        Disconnected,
        Internal,
    };

    static VoiceError connect_failed(std::string text) {
        return {Kind::ConnectFailed, std::move(text)};
    }
    static VoiceError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static VoiceError signaling_closed(std::string text) {
        return {Kind::SignalingClosed, std::move(text)};
    }
    // The number is set after construction because the private constructor takes only the kind and
    // the text.
    static VoiceError server_rejected(std::uint16_t code, std::string message) {
        VoiceError e{Kind::ServerRejected, std::move(message)};
        e.server_code_ = code;
        return e;
    }
    static VoiceError udp_blocked() { return {Kind::UdpBlocked, {}}; }
    static VoiceError mic_unavailable() { return {Kind::MicUnavailable, {}}; }
    static VoiceError output_unavailable() { return {Kind::OutputUnavailable, {}}; }
    static VoiceError device(std::string text) { return {Kind::Device, std::move(text)}; }
    static VoiceError device_switched(std::string text) {
        return {Kind::DeviceSwitched, std::move(text)};
    }
    static VoiceError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
    static VoiceError not_in_call() { return {Kind::NotInCall, {}}; }
    static VoiceError already_in_call() { return {Kind::AlreadyInCall, {}}; }
    static VoiceError disconnected(std::string reason) {
        return {Kind::Disconnected, std::move(reason)};
    }
    static VoiceError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The payload text (the message of ServerRejected, the reason of Disconnected).
    const std::string& detail() const { return text_; }

    // "voice.error." followed by the kind's code name.
    std::string_view code() const;
    // The display text.
    std::string to_string() const;

    // Compares kind, text and server code, so two errors of one kind with different texts are
    // unequal; compare kind() to test the kind alone.
    bool operator==(const VoiceError&) const = default;

  private:
    VoiceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    // Stays 0 for kinds other than ServerRejected; it shows only through to_string() and equality.
    std::uint16_t server_code_ = 0;
};

}  // namespace sylde
