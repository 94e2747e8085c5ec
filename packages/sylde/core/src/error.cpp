/*
 * Maps an error's kind to its two outward forms, a fixed identifier and a display sentence. The
 * identifier depends on the kind alone, while the sentence also includes the payload text for the
 * kinds whose factories take one. EventSender::send_error puts both into one ErrorEvent.
 */
#include "sylde/core/error.hpp"

#include <fmt/format.h>

namespace sylde {

// Returns views of string literals, so the result stays valid after the error itself is destroyed.
std::string_view VoiceError::code() const {
    // There is no default label, which lets a compiler that warns about unhandled enumerators
    // point out a newly added kind.
    switch (kind_) {
        case Kind::ConnectFailed:
            return "voice.error.connect_failed";
        case Kind::Protocol:
            return "voice.error.protocol";
        case Kind::SignalingClosed:
            return "voice.error.signaling_closed";
        case Kind::ServerRejected:
            return "voice.error.server_rejected";
        case Kind::UdpBlocked:
            return "voice.error.udp_blocked";
        case Kind::MicUnavailable:
            return "voice.error.mic_unavailable";
        case Kind::OutputUnavailable:
            return "voice.error.output_unavailable";
        case Kind::Device:
            return "voice.error.device";
        case Kind::DeviceSwitched:
            return "voice.error.device_switched";
        case Kind::Codec:
            return "voice.error.codec";
        case Kind::NotInCall:
            return "voice.error.not_in_call";
        case Kind::AlreadyInCall:
            return "voice.error.already_in_call";
        case Kind::Disconnected:
            return "voice.error.disconnected";
        case Kind::Internal:
            return "voice.error.internal";
    }
    // Reached only when kind_ matches no case; running off the end of a non-void function would be
    // undefined behaviour.
    return "voice.error.internal";
}

std::string VoiceError::to_string() const {
    switch (kind_) {
        case Kind::ConnectFailed:
            return fmt::format("signaling connect failed: {}", text_);
        case Kind::Protocol:
            return fmt::format("signaling protocol error: {}", text_);
        case Kind::SignalingClosed:
            return fmt::format("signaling closed: {}", text_);
        // The one case that prints the server's number: code 403 with the message "full" gives
        // "server rejected (403): full".
        case Kind::ServerRejected:
            return fmt::format("server rejected ({}): {}", server_code_, text_);
        case Kind::UdpBlocked:
            return "ICE/DTLS handshake timed out, UDP path blocked";
        case Kind::MicUnavailable:
            return "no input device / microphone permission denied";
        case Kind::OutputUnavailable:
            return "no output device available";
        case Kind::Device:
            return fmt::format("audio device error: {}", text_);
        // Begins with the same words as Device, so tell the two apart by kind() or code(), not by
        // the text.
        case Kind::DeviceSwitched:
            return fmt::format("audio device error, switched to the system default: {}", text_);
        case Kind::Codec:
            return fmt::format("audio codec error: {}", text_);
        case Kind::NotInCall:
            return "not connected to a Drop";
        case Kind::AlreadyInCall:
            return "already connected to a Drop";
        case Kind::Disconnected:
            return fmt::format("disconnected by the server: {}", text_);
        case Kind::Internal:
            return fmt::format("internal: {}", text_);
    }
    // Matches the fallback of code(), so both forms agree on Internal.
    return fmt::format("internal: {}", text_);
}

}  // namespace sylde
