/*
 * Holds the parts of the audio layer that do not depend on a backend: names for formats and
 * errors, the text of an error, and the choice of host. Callers go through current_host, which
 * prefers the host in installed_host and falls back to the shared ALSA one.
 */
#include "platform/audio/audio.hpp"

#include <mutex>

namespace tavro::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I24:
            return "I24";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::F64:
            return "F64";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view error_kind_description(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DeviceBusy:
            return "The requested device is temporarily busy. Another application or stream may be "
                   "using it.";
        case ErrorKind::RouteChanged:
            return "The audio route changed. The stream was automatically rerouted to a different "
                   "device.";
        case ErrorKind::DeviceNotAvailable:
            return "The requested audio device is not available. It may have been disconnected.";
        case ErrorKind::HostUnavailable:
            return "The requested audio host is not available. The subsystem or daemon may not be "
                   "installed or running.";
        case ErrorKind::InvalidArgument:
            return "Invalid input or argument.";
        case ErrorKind::PermissionDenied:
            return "Permission denied. Grant the required access and retry.";
        case ErrorKind::RealtimeDenied:
            return "Real-time scheduling was refused for the audio thread. Audio may be subject to "
                   "increased latency or glitches under load.";
        case ErrorKind::ResourceExhausted:
            return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
        case ErrorKind::StreamInvalidated:
            return "The stream configuration is no longer valid and must be rebuilt.";
        case ErrorKind::UnsupportedConfig:
            return "The requested stream configuration is not supported by the device.";
        case ErrorKind::UnsupportedOperation:
            return "The requested operation is not supported.";
        case ErrorKind::Xrun:
            return "A buffer underrun or overrun occurred.";
        case ErrorKind::BackendSpecific:
            return "The audio backend returned an unclassified error.";
        case ErrorKind::Other:
            return "An error occurred.";
    }
    return "An error occurred.";
}

std::string AudioError::text() const {
    // Tests for presence, not content: an empty detail still wins and gives an empty text.
    if (detail) return *detail;
    return std::string(error_kind_description(kind));
}

Seam<std::shared_ptr<Host>, HostTestAccess> installed_host;

std::shared_ptr<Host> current_host() {
    // Asked on every call, so a host installed after earlier calls still takes effect. The
    // returned shared_ptr keeps that host alive while the caller uses it, even if it is replaced
    // meanwhile.
    if (auto host = installed_host.get()) return host;
    // Initialised on the first call that finds no installed host, so a process that always has one
    // installed never creates the ALSA host here.
    static const std::shared_ptr<Host> alsa = alsa_host();
    return alsa;
}

}  // namespace tavro::platform::audio
