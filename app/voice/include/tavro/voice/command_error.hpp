#pragma once
// The error object with which the call, device, screen-share, hotkey and
// voice-note commands fail: {"code", "message"}, code first.

#include <string>

#include "desktop/desktop.hpp"

namespace sylde {
class VoiceError;
class ScreenShareError;
}  // namespace sylde

namespace tavro {

struct CommandError {
    std::string code;
    // The text, as given at construction; read it with text().
    std::string detail;

    // The human-readable text: the "message" of the serialized object.
    std::string text() const { return detail; }

    // The call engine's error: its code and its display text.
    static CommandError from_voice(sylde::VoiceError error);
    // A screen-share error: its "screen.error." code, or the wrapped call engine error's
    // code; the message is the display text either way.
    static CommandError from_screen(sylde::ScreenShareError error);
    // "voice.error.internal" with the command's own text.
    static CommandError internal(std::string message);

    desktop::Json serialize() const {
        desktop::Json out = desktop::Json::object();
        out["code"] = code;
        out["message"] = detail;
        return out;
    }
    bool operator==(const CommandError&) const = default;
};

}  // namespace tavro
