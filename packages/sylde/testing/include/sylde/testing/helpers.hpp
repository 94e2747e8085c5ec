#pragma once
// Small helpers of the call and controller tests: numbered ids, tasks run on the runtime
// from a test thread, and readable forms of what reaches the playback thread and the media
// session.
//
//   auto done = sylde::testing::start(controller.serve(commands));  // ready once it returned
//   auto consumer = sylde::testing::run(Call::consume(call, pending, id(1)));  // none: no end
//   EXPECT_EQ(describe_all(fixture.take_playback()), (std::vector<std::string>{"add 11"}));

// g++ 12 pairs the coroutine frame's sized operator delete of Asio's awaitable with the
// wrong operator new, and reports moves of std::optional<std::variant<...>> out of the
// queues as maybe-uninitialized (false positives of that release), here and in the tests
// that include this.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/runtime_asio.hpp"
#include "base/task.hpp"
#include "base/uuid.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/core/session_input.hpp"

namespace sylde::testing {

// 00000000-0000-4000-8000-<n as 12 digits>.
inline tavro::Uuid id(int n) {
    return *tavro::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n));
}

// Starts the task on the runtime; the future is ready once it has returned.
inline std::future<void> start(tavro::Task<> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    tavro::runtime::spawn(
        [](tavro::Task<> body, std::shared_ptr<std::promise<void>> promise) -> tavro::Task<> {
            co_await std::move(body);
            promise->set_value();
        }(std::move(task), std::move(done)));
    return finished;
}

// Runs the task on the runtime and waits for its result; none when it has not ended within
// the limit (the task then goes on alone).
template <typename T>
std::optional<T> run(tavro::Task<T> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    tavro::runtime::spawn(
        [](tavro::Task<T> body, std::shared_ptr<std::promise<T>> p) -> tavro::Task<> {
            p->set_value(co_await std::move(body));
        }(std::move(task), promise));
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

inline std::string describe(const VoiceEvent& event) {
    auto uuid = [](const std::optional<tavro::Uuid>& u) { return u ? u->to_string() : "-"; };
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ConnectionStateEvent>)
                return fmt::format("state {} room {} code {}", connection_state_name(e.state),
                                   uuid(e.room_id), e.error_code.value_or("-"));
            if constexpr (std::is_same_v<T, ParticipantProducerEvent>)
                return fmt::format("producer {} {} {} paused {}", e.user_id.to_string(),
                                   e.producer_id.to_string(), media_kind_name(e.kind), e.paused);
            if constexpr (std::is_same_v<T, ParticipantProducerClosedEvent>)
                return fmt::format("closed {} {}", e.user_id.to_string(),
                                   e.producer_id.to_string());
            if constexpr (std::is_same_v<T, ParticipantSeatEvent>)
                return fmt::format("seat {} {}", e.user_id.to_string(), e.azimuth_deg);
            if constexpr (std::is_same_v<T, PersonMixEvent>)
                return fmt::format("mix {} {} muted {}", e.user_id.to_string(), e.volume, e.muted);
            if constexpr (std::is_same_v<T, ReceptionEvent>) {
                std::string out = "reception";
                for (const auto& l : e.listeners)
                    out += fmt::format(" {} {} {}", l.user_id.to_string(), l.loss, l.poor);
                return out;
            }
            if constexpr (std::is_same_v<T, ActiveSpeakersEvent>) {
                std::string out = "speakers";
                for (const auto& s : e.speakers)
                    out += fmt::format(" {} {}", s.user_id.to_string(), int(s.volume_dbov));
                return out;
            }
            if constexpr (std::is_same_v<T, SelfLevelEvent>) return "level";
            if constexpr (std::is_same_v<T, CallStatsEvent>) return "stats";
            if constexpr (std::is_same_v<T, SelfStateEvent>)
                return fmt::format("self muted {}", e.muted);
            if constexpr (std::is_same_v<T, SelfScreenShareEvent>)
                return fmt::format("sharing {}", e.active);
            if constexpr (std::is_same_v<T, ErrorEvent>)
                return fmt::format("error {}: {}", e.code, e.message);
            return "?";
        },
        event);
}

inline std::string describe(const PlaybackInput& input) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, PlaybackInput::AddVoice>)
                return fmt::format("add {}", m.ssrc);
            if constexpr (std::is_same_v<T, PlaybackInput::RemoveVoice>)
                return fmt::format("remove {}", m.ssrc);
            if constexpr (std::is_same_v<T, PlaybackInput::PlaceVoice>)
                return fmt::format("place {} seat {}", m.ssrc, m.seat);
            if constexpr (std::is_same_v<T, PlaybackInput::SetVolume>)
                return fmt::format("volume {} {}", m.ssrc, m.gain);
            if constexpr (std::is_same_v<T, PlaybackInput::ResetVoice>)
                return fmt::format("reset {}", m.ssrc);
            if constexpr (std::is_same_v<T, PlaybackInput::VoicePacket>)
                return fmt::format("packet ssrc {} seq {} bytes {}", m.ssrc, m.seq,
                                   m.payload.size());
            return "stop";
        },
        input.input);
}

inline std::string describe(const SessionInput& input) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, SessionInput::AddReceiveStream>)
                return fmt::format("receive kind {} ssrc {} mid {}", m.kind, m.ssrc, m.mid);
            if constexpr (std::is_same_v<T, SessionInput::Close>) return "close";
            return "other";
        },
        input.input);
}

template <typename T>
std::vector<std::string> describe_all(const std::vector<T>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(describe(item));
    return out;
}

}  // namespace sylde::testing
