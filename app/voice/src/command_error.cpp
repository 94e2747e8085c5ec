// Conversions of the call engine's and the screen share's errors into command errors.

#include <utility>

#include "sylde/core/error.hpp"
#include "sylde/screen_share/share.hpp"

#include "tavro/voice/command_error.hpp"

namespace tavro {

CommandError CommandError::from_voice(sylde::VoiceError error) {
    return CommandError{std::string(error.code()), error.to_string()};
}

CommandError CommandError::from_screen(sylde::ScreenShareError error) {
    if (const sylde::VoiceError* inner = error.voice_error()) return from_voice(*inner);
    return CommandError{error.code(), error.to_string()};
}

CommandError CommandError::internal(std::string message) {
    return CommandError{"voice.error.internal", std::move(message)};
}

}  // namespace tavro
