#pragma once
// The signaling connection of a call: the envelope of every message, the payload read
// rule, the connection (upgrade, READY, IDENTIFY) with its reader, writer and heartbeat
// tasks, sending, and the request/reply wait of joins.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "base/uuid.hpp"
#include "sylde/core/error.hpp"
#include "sylde/signaling/payloads.hpp"

namespace sylde {

struct SignalingMessage {
    std::string op;
    std::optional<SignalJson> d;  // absent: no payload ("d": null reads as absent)

    // The payload as a generic value (objects with sorted keys); callers build it.
    static SignalingMessage new_(std::string op, SignalJson payload) {
        return SignalingMessage{std::move(op), std::move(payload)};
    }
    static SignalingMessage new_(std::string op) { return SignalingMessage{std::move(op), {}}; }

    // Compact text, "op" then "d"; "d" only when present.
    std::expected<std::string, std::string> encode() const;
    // One envelope: an object with a string "op" (repeated "op" or "d" refused) or the
    // array [op, d]; whitespace around it allowed, nothing else. The error is the JSON
    // reader's description.
    static std::expected<SignalingMessage, std::string> decode(std::string_view text);

    // The payload as the record: none when d is absent; none after a warn line
    // "voice signaling: bad {op} payload: {fault}" (target sylde::signaling) when d does
    // not read.
    template <typename Record>
    std::optional<Record> payload() const;
};

// Reads a record from a generic value by the record rule: an object by member name
// (others skipped), an array by position, defaults only for absent members. The error is
// the fault's text ("missing field `x`", "invalid length 2, expected struct X with 5
// elements", ...). Defined for every record of payloads.hpp.
template <typename Record>
std::expected<Record, std::string> read_record(const SignalJson& value);

// The cloneable sending end of the outgoing queue; the writer task is its one receiver.
class SignalingSender {
  public:
    explicit SignalingSender(tavro::Sender<SignalingMessage> tx) : tx_(std::move(tx)) {}
    // Queues the message; SignalingClosed "send on closed signaling" once the writer ended.
    std::expected<void, VoiceError> send(SignalingMessage message) const;

  private:
    mutable tavro::Sender<SignalingMessage> tx_;
};

// The receiving end of the inbound queue; the reader task is its one sender.
class SignalingReceiver {
  public:
    explicit SignalingReceiver(tavro::Receiver<SignalingMessage> rx) : rx_(std::move(rx)) {}
    // The next message; none once the reader has ended and the queue is empty.
    tavro::Task<std::optional<SignalingMessage>> recv();
    tavro::Receiver<SignalingMessage>& raw() { return rx_; }

  private:
    tavro::Receiver<SignalingMessage> rx_;
};

// One live connection. Releasing it aborts the reader and then the heartbeat, drops the
// sender and the inbound queue; the writer still sends what is queued and then closes
// the WebSocket.
class Signaling {
  public:
    Signaling(std::vector<tavro::TaskHandle> tasks, SignalingSender sender, tavro::Uuid session_id,
              SignalingReceiver inbound);
    Signaling(Signaling&&) noexcept;
    Signaling& operator=(Signaling&&) noexcept;
    ~Signaling();

    // Opens the connection: upgrade with the User-Agent header, READY, IDENTIFY, then the
    // writer, reader and heartbeat tasks.
    static tavro::Task<std::expected<Signaling, VoiceError>> connect(std::string gateway_url,
                                                                     std::string token,
                                                                     std::string user_agent);

    // Waits (10 s from the call, not renewed) for the message whose op is `op`: HEARTBEAT_ACK
    // dropped, ERROR fails with ServerRejected, others appended to set_aside while it holds
    // fewer than kSetAsideLimit (the rest are dropped, with one warning per wait).
    static tavro::Task<std::expected<SignalingMessage, VoiceError>> wait_for(
        SignalingReceiver& inbound, std::vector<SignalingMessage>& set_aside, std::string_view op);

    // How long one wait for a reply lasts.
    static std::chrono::milliseconds reply_limit();

    SignalingSender& sender() { return sender_; }
    SignalingReceiver& inbound() { return inbound_; }

    // Waits until every connection's writer has ended (its queue sent and the WebSocket
    // closed), at most until `deadline`; true when none is left. For a process that ends.
    static bool wait_for_writers(std::chrono::steady_clock::time_point deadline);

    // The time limits of connect, wait_for and the writer; only tests change them
    // (through SignalingTestAccess).
    struct Limits {
        std::chrono::milliseconds connect{10'000};      // resolution, TCP, TLS and upgrade
        std::chrono::milliseconds ready_frame{10'000};  // each frame while READY is awaited
        std::chrono::milliseconds reply{10'000};        // one wait_for
        std::chrono::milliseconds write{3'000};         // each frame and the close frame
    };

  private:
    friend struct SignalingTestAccess;
    static Limits limits();
    static void set_limits(const Limits& limits);

    void release();
    std::vector<tavro::TaskHandle> tasks_;  // the reader, then the heartbeat
    SignalingSender sender_;
    tavro::Uuid session_id_;
    SignalingReceiver inbound_;
};

// Messages set aside for later while a reply is awaited: far more than a room's members
// send in one wait.
inline constexpr std::size_t kSetAsideLimit = 4096;

// The heartbeat period for READY's interval: max(interval, 2000) / 2 ms.
std::chrono::milliseconds heartbeat_period(std::uint32_t interval_ms);

}  // namespace sylde
