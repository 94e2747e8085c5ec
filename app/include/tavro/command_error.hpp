#pragma once
// The error object with which the call, device, screen-share, hotkey and
// voice-note commands fail: {"code", "message"}, code first.

#include <string>

#include <platform/desktop/desktop.hpp>

namespace tavro {

struct CommandError {
    std::string code;
    std::string message;

    platform::desktop::Json serialize() const {
        platform::desktop::Json out = platform::desktop::Json::object();
        out["code"] = code;
        out["message"] = message;
        return out;
    }
    bool operator==(const CommandError&) const = default;
};

}  // namespace tavro
