#pragma once
// Messages into the media session task of a call and their never-blocking sender.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "sylde/core/error.hpp"

namespace sylde {

struct SessionInput {
    struct AddSendStream {
        std::uint8_t kind = 0;  // 0 audio, 1 video
        std::uint32_t ssrc = 0;
        std::string mid;
    };
    struct AddReceiveStream {
        std::uint8_t kind = 0;
        std::uint32_t ssrc = 0;
        std::string mid;
    };
    struct AudioFrame {
        std::uint8_t pt = 0;
        std::int8_t level = -127;
        bool voice = false;
        std::uint32_t ssrc = 0;
        std::uint32_t rtp_time = 0;
        std::uint64_t seq_no = 0;
        std::vector<std::uint8_t> payload;
    };
    struct VideoPacket {
        std::uint8_t pt = 0;
        bool marker = false;
        std::uint32_t ssrc = 0;
        std::uint32_t rtp_time = 0;
        std::uint64_t seq_no = 0;
        std::vector<std::uint8_t> payload;
    };
    struct Close {};
    std::variant<AddSendStream, AddReceiveStream, AudioFrame, VideoPacket, Close> input;
};

// The cloneable sending end of the session input queue.
class SessionSender {
  public:
    explicit SessionSender(tavro::Sender<SessionInput> tx) : tx_(std::move(tx)) {}
    // Never blocks; fails with Internal "media session task gone" once the task ended.
    std::expected<void, VoiceError> send(SessionInput input) const {
        if (!tx_.send(std::move(input)))
            return std::unexpected(VoiceError::internal("media session task gone"));
        return {};
    }
    // The same from the capture thread: the session task's wake-up is posted to the media
    // thread, where the task runs, rather than run on the sending thread.
    std::expected<void, VoiceError> send_from_audio_thread(SessionInput input) const {
        if (!tx_.send_posting_waker(std::move(input), tavro::runtime::post_media))
            return std::unexpected(VoiceError::internal("media session task gone"));
        return {};
    }

  private:
    mutable tavro::Sender<SessionInput> tx_;
};

inline std::pair<SessionSender, tavro::Receiver<SessionInput>> session_input_channel() {
    auto [tx, rx] = tavro::channel<SessionInput>();
    return {SessionSender(std::move(tx)), std::move(rx)};
}

}  // namespace sylde
