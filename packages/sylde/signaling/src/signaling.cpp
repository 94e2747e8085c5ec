// The signaling connection: opening (upgrade, READY, IDENTIFY), the reader, writer and
// heartbeat tasks, sending, the request/reply wait, and the release.

#include "sylde/signaling/signaling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/runtime_asio.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "platform/websocket/websocket.hpp"

namespace sylde {

namespace ws = tavro::platform::websocket;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kSignalingLog = "sylde::signaling";

// Guards current_limits. Readers copy the whole struct out under the lock, so no coroutine holds
// the mutex across a suspension.
std::mutex limits_mutex;
Signaling::Limits current_limits;

// The writers still running, for wait_for_writers.
std::mutex writers_mutex;
std::condition_variable writers_ended;
std::size_t writers_running = 0;

// Counts one writer for as long as the object lives. start_tasks creates it while building the
// arguments of writer_task, so the count is already up before the task first runs, and it falls
// when the task lets go of its shared_ptr, whichever way the task ends. A copy would lower the
// count twice for one increment, hence the deleted copy operations.
struct RunningWriter {
    RunningWriter() {
        std::lock_guard lock(writers_mutex);
        ++writers_running;
    }
    ~RunningWriter() {
        {
            // The inner scope gives the mutex back before notify_all, so a woken waiter can take
            // it at once.
            std::lock_guard lock(writers_mutex);
            --writers_running;
        }
        writers_ended.notify_all();
    }
    RunningWriter(const RunningWriter&) = delete;
    RunningWriter& operator=(const RunningWriter&) = delete;
};

// ---- connect helpers ---------------------------------------------------------------------

bool is_header_value(std::string_view value) {
    // Accepts tab and every byte from 0x20 up except 0x7f, so a CR or LF cannot end the header
    // line early. The cast matters where char is signed: byte 0xc3 would be negative there and
    // fail the range test. An empty value passes.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// Judges the host by its text and kind, without resolving names. A URL without a host kind counts
// as Empty and gives false.
bool is_loopback(const tavro::Url& url) {
    const std::string host = url.hostname();
    switch (url.host_kind().value_or(tavro::Url::HostKind::Empty)) {
        case tavro::Url::HostKind::Ipv4:
            // The prefix test is safe to apply to this kind alone: a domain name may also begin
            // with "127." and still point anywhere.
            return host.starts_with("127.");
        case tavro::Url::HostKind::Ipv6:
            return host == "[::1]";
        case tavro::Url::HostKind::Domain:
            return host == "localhost";
        default:
            return false;
    }
}

// scheme://host:port, the only parts of the gateway URL that an error text shows.
std::string shown_url(const tavro::Url& url) {
    // With no port in the URL the scheme decides: 443 for wss, otherwise 80.
    std::uint16_t port = url.port_number().value_or(url.scheme() == "wss" ? 443 : 80);
    return fmt::format("{}://{}:{}", url.scheme(), url.hostname(), port);
}

// A frame for an error text: its kind and a bounded view of its content.
std::string render_frame(const ws::Frame& frame) {
    constexpr std::size_t kShown = 32;
    switch (frame.kind) {
        case ws::Frame::Kind::Binary: {
            std::string hex;
            for (std::size_t i = 0; i < std::min(frame.data.size(), kShown); ++i) {
                // A 40-byte frame shows its first 32 bytes followed by " ...". The cast keeps
                // bytes from 0x80 up from being formatted as negative numbers.
                hex += fmt::format("{}{:02x}", i ? " " : "",
                                   static_cast<unsigned char>(frame.data[i]));
            }
            return fmt::format("Binary({} bytes: [{}{}])", frame.data.size(), hex,
                               frame.data.size() > kShown ? " ..." : "");
        }
        case ws::Frame::Kind::Close: {
            // A close body is a two-byte status, high byte first, then the reason: 0x03 0xe8 gives
            // 1000. A shorter body has no status to read.
            if (frame.data.size() < 2) return "Close(no status)";
            unsigned code = (static_cast<unsigned char>(frame.data[0]) << 8) |
                            static_cast<unsigned char>(frame.data[1]);
            // With exactly two bytes substr gives an empty reason. The cut at kShown can split a
            // multibyte character, hence the lossy conversion.
            std::string reason = tavro::utf8_lossy(frame.data.substr(2, kShown));
            return fmt::format("Close(code {}, reason {})", code, tavro::debug_quote(reason));
        }
        case ws::Frame::Kind::Text:
            return fmt::format("Text({} bytes)", frame.data.size());
        case ws::Frame::Kind::Ping:
            return "Ping";
        case ws::Frame::Kind::Pong:
            return "Pong";
    }
    return "frame";
}

// The client refuses an unusable URL before any network activity; its description.
tavro::Task<VoiceError> url_refusal(std::string gateway_url) {
    // The deadline is already due, so even a URL that the client accepts gets no time to connect.
    auto refused =
        co_await ws::connect(std::move(gateway_url), ws::ConnectOptions{{}, steady_clock::now()});
    // The caller has already judged the URL unusable, so a successful connect is still reported as
    // a failure.
    if (refused) co_return VoiceError::connect_failed("gateway URL is not usable");
    co_return VoiceError::connect_failed(refused.error().text());
}

// ---- tasks -------------------------------------------------------------------------------

// Moves frames from the receiving half into a queue the reader can wait on together with
// its abort signal; ends with the connection or when the reader is gone.
tavro::Task<> pump_frames(ws::ReadHalf half,
                          tavro::Sender<std::expected<ws::Frame, ws::Error>> frames) {
    for (;;) {
        std::expected<ws::Frame, ws::Error> frame = co_await half.read();
        // Must be worked out before the send below moves the frame away. The error or Close frame
        // itself is still forwarded, so the reader learns why the stream ended.
        const bool last = !frame || frame->kind == ws::Frame::Kind::Close;
        if (!frames.send(std::move(frame)) || last) co_return;
    }
}

// Decodes frames into the inbound queue until an abort, a read error, a Close frame or the loss of
// the inbound receiver. Returning destroys the sole inbound sender, which is how a caller waiting
// on that queue learns that the connection ended.
tavro::Task<> reader_task(ws::ReadHalf half, tavro::Sender<SignalingMessage> inbound,
                          tavro::AbortSignal abort) {
    auto [frames_tx, frames] = tavro::channel<std::expected<ws::Frame, ws::Error>>();
    tavro::runtime::spawn(pump_frames(std::move(half), std::move(frames_tx)));
    for (;;) {
        co_await tavro::async_select(frames, abort);
        // Tested before the queue, so frames still waiting there are discarded once the release
        // has begun.
        if (abort.raised()) co_return;
        std::optional<std::expected<ws::Frame, ws::Error>> next = frames.try_recv();
        if (!next) {
            // An empty queue ends the task only if it is closed; otherwise the wake brought
            // nothing and the wait starts again.
            if (frames.is_closed()) co_return;
            continue;
        }
        if (!*next) co_return;  // a read error or the end of the connection
        ws::Frame& frame = **next;
        std::string text;
        switch (frame.kind) {
            case ws::Frame::Kind::Text:
                text = std::move(frame.data);
                break;
            case ws::Frame::Kind::Binary:
                // Binary frames are decoded like text here, whereas await_ready treats one as a
                // protocol error.
                text = tavro::utf8_lossy(frame.data);
                break;
            case ws::Frame::Kind::Ping:
            case ws::Frame::Kind::Pong:
                continue;
            case ws::Frame::Kind::Close:
                co_return;
        }
        // A frame that fails to decode is logged, at a limited rate, and skipped; it does not end
        // the connection.
        auto message = SignalingMessage::decode(text);
        if (!message) {
            TAVRO_WARN_LIMITED(kSignalingLog, "voice signaling: undecodable frame: {}",
                               message.error());
            continue;
        }
        if (!inbound.send(std::move(*message))) co_return;
    }
}

// Sole user of the writing half after the split, so messages go out one at a time in queue order.
// It takes no abort signal: it stops when the queue has no senders left or a write fails, which
// lets messages queued before the release still go out.
tavro::Task<> writer_task(ws::WriteHalf half, tavro::Receiver<SignalingMessage> outgoing,
                          std::chrono::milliseconds limit, std::shared_ptr<RunningWriter> running) {
    (void)running;
    for (;;) {
        std::optional<SignalingMessage> message = co_await tavro::async_recv(outgoing);
        if (!message) {
            // The close handshake gets a fresh limit of its own, not what the last message left
            // over.
            co_await half.close(steady_clock::now() + limit);
            co_return;
        }
        // A message that cannot be encoded is dropped and the connection goes on. The log line
        // names its op but not its payload.
        auto text = message->encode();
        if (!text) {
            TAVRO_ERROR(kSignalingLog, "voice signaling: failed to encode outgoing {}",
                        message->op);
            continue;
        }
        // The limit runs from the start of this write, so time spent in the queue does not count
        // against it.
        auto sent = co_await half.send_text(std::move(*text), steady_clock::now() + limit);
        if (!sent) co_return;
    }
}

// Queues HEARTBEAT messages through its own sender. That sender keeps the outgoing queue open, so
// this task has to end before the writer can see the queue close.
tavro::Task<> heartbeat_task(tavro::Sender<SignalingMessage> outgoing,
                             std::chrono::milliseconds period, tavro::AbortSignal abort) {
    // Ticks at start, start + period, ...; a late tick is made up at once.
    tavro::SteadyTime next = steady_clock::now();
    for (;;) {
        tavro::Deadline tick(next);
        co_await tavro::async_select(tick, abort);
        if (abort.raised()) co_return;
        // A wake without a due tick loops with the same next, so no beat is skipped or sent early.
        if (!tick.ready()) continue;
        if (!outgoing.send(SignalingMessage::new_("HEARTBEAT"))) co_return;
        // Advances from the planned time, not from now, so delays do not add up. With a period of
        // 1000 ms, a tick due at 1000 but handled at 2500 sets next to 2000, which fires at once,
        // and then 3000.
        next += period;
    }
}

// The upgraded connection: the URL and user agent checked, then the client's connect
// within the time limit.
tavro::Task<std::expected<ws::Connection, VoiceError>> open_connection(
    std::string gateway_url, std::string user_agent, std::chrono::milliseconds limit) {
    auto url = tavro::Url::parse(gateway_url);
    const bool usable =
        url && (url->scheme() == "ws" || url->scheme() == "wss") && !url->hostname().empty();
    // url_refusal asks the client for its own description of the fault. Only this returning path
    // moves gateway_url before the connect below needs it.
    if (!usable) co_return std::unexpected(co_await url_refusal(std::move(gateway_url)));
    // The token later travels inside IDENTIFY, so plain ws is limited to this machine: host
    // localhost passes, any other domain name is refused.
    if (url->scheme() == "ws" && !is_loopback(*url)) {
        co_return std::unexpected(VoiceError::connect_failed(fmt::format(
            "unencrypted gateway refused: {} is not a loopback host", url->hostname())));
    }
    if (!is_header_value(user_agent)) {
        co_return std::unexpected(
            VoiceError::internal("user agent is not a header value: failed to parse header value"));
    }
    // The limit becomes one absolute deadline for the whole connect.
    ws::ConnectOptions options{{{"User-Agent", std::move(user_agent)}},
                               steady_clock::now() + limit};
    auto connected = co_await ws::connect(std::move(gateway_url), std::move(options));
    if (connected) co_return std::move(*connected);
    // The parsed url is still usable here although gateway_url was moved, and shown_url leaves
    // path and query out of the text.
    if (connected.error().timed_out) {
        co_return std::unexpected(
            VoiceError::connect_failed(fmt::format("timeout connecting to {}", shown_url(*url))));
    }
    co_return std::unexpected(VoiceError::connect_failed(connected.error().text()));
}

// READY's payload; each frame before it within the limit.
tavro::Task<std::expected<ReadyPayload, VoiceError>> await_ready(ws::Connection& connection,
                                                                 std::chrono::milliseconds limit) {
    for (;;) {
        bool timed_out = false;
        auto frame = co_await connection.read_for(limit, timed_out);
        // Looked at before the frame, so that a timeout gets its own text and not the one of a
        // read error.
        if (timed_out) {
            co_return std::unexpected(VoiceError::connect_failed("timeout waiting for READY"));
        }
        if (!frame) co_return std::unexpected(VoiceError::connect_failed(frame.error().text()));
        switch (frame->kind) {
            case ws::Frame::Kind::Ping:
            case ws::Frame::Kind::Pong:
                continue;
            case ws::Frame::Kind::Text:
                break;
            case ws::Frame::Kind::Binary:
            case ws::Frame::Kind::Close:
                co_return std::unexpected(VoiceError::protocol(
                    fmt::format("unexpected pre-READY frame: {}", render_frame(*frame))));
        }
        auto message = SignalingMessage::decode(frame->data);
        if (!message) co_return std::unexpected(VoiceError::protocol(message.error()));
        // Messages with another op are discarded, not kept for later; the loop then reads the next
        // frame under a new limit.
        if (message->op != "READY") continue;
        if (!message->d) co_return std::unexpected(VoiceError::protocol("READY without payload"));
        auto payload = read_record<ReadyPayload>(*message->d);
        if (!payload)
            co_return std::unexpected(VoiceError::protocol(tavro::cut_outside(payload.error())));
        co_return std::move(*payload);
    }
}

// The live connection over an identified WebSocket: the writer, the reader and the
// heartbeat started in this order.
Signaling start_tasks(ws::Connection connection, const ReadyPayload& ready,
                      std::chrono::milliseconds write_limit) {
    auto [read_half, write_half] = std::move(connection).split();
    auto [out_tx, out_rx] = tavro::channel<SignalingMessage>();
    auto [in_tx, in_rx] = tavro::channel<SignalingMessage>();
    tavro::runtime::spawn(writer_task(std::move(write_half), std::move(out_rx), write_limit,
                                      std::make_shared<RunningWriter>()));
    // The lambda owns the reading half and the inbound sender, and is mutable so that it can move
    // both into the coroutine. No sender for the inbound queue stays behind here.
    tavro::TaskHandle reader = tavro::runtime::spawn_abortable(
        [half = std::move(read_half), tx = std::move(in_tx)](tavro::AbortSignal abort) mutable {
            return reader_task(std::move(half), std::move(tx), std::move(abort));
        });
    const std::chrono::milliseconds period = heartbeat_period(ready.heartbeat_interval_ms);
    // Copies out_tx, since the SignalingSender below needs the original. The outgoing queue closes
    // when both are gone.
    tavro::TaskHandle heartbeat =
        tavro::runtime::spawn_abortable([tx = out_tx, period](tavro::AbortSignal abort) mutable {
            return heartbeat_task(std::move(tx), period, std::move(abort));
        });
    // release() aborts in the order of this vector.
    std::vector<tavro::TaskHandle> tasks{std::move(reader), std::move(heartbeat)};
    return Signaling(std::move(tasks), SignalingSender(std::move(out_tx)), ready.session_id,
                     SignalingReceiver(std::move(in_rx)));
}

}  // namespace

// ---- Signaling ---------------------------------------------------------------------------

std::chrono::milliseconds heartbeat_period(std::uint32_t interval_ms) {
    // Half the server's interval, with the interval raised to at least 2000 first: 5000 gives 2500
    // ms, while 0 gives 1000 ms, so the heartbeat loop cannot spin on a zero period.
    return std::chrono::milliseconds(std::max<std::uint32_t>(interval_ms, 2000) / 2);
}

Signaling::Limits Signaling::limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

// Applies to later reads. A connect in progress and a running writer keep the values copied when
// that connect began.
void Signaling::set_limits(const Limits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

// Success means that the message was queued, not written. A later encoding or write failure shows
// up in the writer, not in this result.
std::expected<void, VoiceError> SignalingSender::send(SignalingMessage message) const {
    if (!tx_.send(std::move(message))) {
        return std::unexpected(VoiceError::signaling_closed("send on closed signaling"));
    }
    return {};
}

tavro::Task<std::optional<SignalingMessage>> SignalingReceiver::recv() {
    co_return co_await tavro::async_recv(rx_);
}

// Blocks the calling thread until no writer of any connection is running, and returns false if
// some still are at the deadline. With none running it returns true at once.
bool Signaling::wait_for_writers(steady_clock::time_point deadline) {
    std::unique_lock lock(writers_mutex);
    return writers_ended.wait_until(lock, deadline, [] { return writers_running == 0; });
}

Signaling::Signaling(std::vector<tavro::TaskHandle> tasks, SignalingSender sender,
                     tavro::Uuid session_id, SignalingReceiver inbound)
    : tasks_(std::move(tasks)),
      sender_(std::move(sender)),
      session_id_(session_id),
      inbound_(std::move(inbound)) {}

// The exchange leaves the source with no task handles, so its destructor aborts nothing that now
// belongs to this object.
Signaling::Signaling(Signaling&& other) noexcept
    : tasks_(std::exchange(other.tasks_, {})),
      sender_(std::move(other.sender_)),
      session_id_(other.session_id_),
      inbound_(std::move(other.inbound_)) {}

Signaling& Signaling::operator=(Signaling&& other) noexcept {
    if (this != &other) {
        // The old connection is let go before the new members arrive; the self-assignment test
        // above keeps an object from releasing itself.
        release();
        tasks_ = std::exchange(other.tasks_, {});
        sender_ = std::move(other.sender_);
        session_id_ = other.session_id_;
        inbound_ = std::move(other.inbound_);
    }
    return *this;
}

Signaling::~Signaling() {
    release();
}

void Signaling::release() {
    // The reader, then the heartbeat; then the sending end and the inbound queue. The
    // writer sends what is queued and closes the WebSocket once both ends are gone.
    for (const tavro::TaskHandle& task : tasks_) task.abort();
    // Emptied so that another release, such as the destructor's, finds no task to abort.
    tasks_.clear();
    { SignalingSender dropped(std::move(sender_)); }
    { SignalingReceiver dropped(std::move(inbound_)); }
}

// Runs open_connection, await_ready, IDENTIFY and start_tasks in that order. A failure at any step
// returns before a task is started, and the token is not sent until READY has been read.
tavro::Task<std::expected<Signaling, VoiceError>> Signaling::connect(std::string gateway_url,
                                                                     std::string token,
                                                                     std::string user_agent) {
    const Limits limit = limits();
    auto connection =
        co_await open_connection(std::move(gateway_url), std::move(user_agent), limit.connect);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    TAVRO_CO_TRY(auto ready, co_await await_ready(*connection, limit.ready_frame));

    SignalJson identify = SignalJson::object();
    identify["token"] = std::move(token);
    auto identify_text = SignalingMessage::new_("IDENTIFY", std::move(identify)).encode();
    // The writer's description would quote a byte of the token: say only what is wrong.
    if (!identify_text) {
        co_return std::unexpected(
            VoiceError::protocol("IDENTIFY cannot be encoded: invalid UTF-8"));
    }
    // Written directly on the unsplit connection, so IDENTIFY is on its way before the heartbeat
    // task can queue its first message.
    auto sent = co_await connection->send_text(std::move(*identify_text));
    if (!sent) co_return std::unexpected(VoiceError::connect_failed(sent.error().text()));
    co_return start_tasks(std::move(*connection), ready, limit.write);
}

std::chrono::milliseconds Signaling::reply_limit() {
    return limits().reply;
}

// Reads inbound until the awaited op arrives. Unrelated messages go to set_aside in arrival order,
// so the caller can still handle them; an ERROR, a closed queue or the deadline ends the wait with
// an error.
tavro::Task<std::expected<SignalingMessage, VoiceError>> Signaling::wait_for(
    SignalingReceiver& inbound, std::vector<SignalingMessage>& set_aside, std::string_view op) {
    // An owned copy, because the view's text might not outlive the suspensions below.
    const std::string awaited(op);
    // One deadline for the whole wait: unrelated messages do not extend it.
    const tavro::SteadyTime deadline = steady_clock::now() + limits().reply;
    std::size_t dropped = 0;
    // Its destructor writes a single summary on every way out of the coroutine. It holds
    // references, so dropped and awaited must be declared before it in order to outlive it.
    struct DropReport {
        const std::size_t& dropped;
        const std::string& awaited;
        ~DropReport() {
            if (dropped > 0)
                TAVRO_WARN(kSignalingLog,
                           "voice signaling: {} messages dropped while waiting for {}", dropped,
                           awaited);
        }
    } report{dropped, awaited};
    for (;;) {
        auto next = co_await tavro::async_recv_until(inbound.raw(), deadline);
        // Two layers: an empty outer value is the timeout, an empty inner one is the closed queue.
        if (!next) {
            co_return std::unexpected(
                VoiceError::protocol(fmt::format("timeout waiting for {}", awaited)));
        }
        if (!*next) co_return std::unexpected(VoiceError::signaling_closed("closed during join"));
        SignalingMessage& message = **next;
        if (message.op == awaited) co_return std::move(message);
        if (message.op == "ERROR") {
            // An ERROR whose payload cannot be read still ends the wait, with code 0.
            if (auto error = message.payload<ErrorPayload>()) {
                co_return std::unexpected(
                    VoiceError::server_rejected(error->code, std::move(error->message)));
            }
            co_return std::unexpected(VoiceError::server_rejected(0, "unknown server error"));
        }
        if (message.op == "HEARTBEAT_ACK") continue;
        // When full, the newest message is dropped and the earlier ones stay. Entries that the
        // caller passed in count towards the limit.
        if (set_aside.size() >= kSetAsideLimit) {
            ++dropped;
            continue;
        }
        set_aside.push_back(std::move(message));
    }
}

}  // namespace sylde
