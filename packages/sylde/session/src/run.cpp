// The media session task: drives the Rtc of one call over its UDP socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "session_internal.hpp"

namespace sylde {
namespace {

using Clock = std::chrono::steady_clock;

// Inputs handled ahead of a datagram at most, so that a stream of them cannot hold the
// socket unread.
constexpr int kInputsBeforeADatagram = 256;
// Datagrams read past the consent limit without an authentic one, after which datagrams still
// waiting no longer hold off the loss: a flood from the server's address cannot keep the
// path.
constexpr std::uint64_t kReadsPastTheLimit = 256;

class Session {
  public:
    explicit Session(SessionState state) : s_(std::move(state)) {}

    tavro::Task<> run() {
        const tavro::SteadyTime handshake_deadline = Clock::now() + s_.options.handshake_limit;
        buffer_.assign(RECEIVE_BUFFER_BYTES, 0);
        unsigned due_in_a_row = 0;
        while (!ended_) {
            co_await drain();
            if (ended_) break;
            if (s_.options.probe && s_.options.probe->before_watch)
                s_.options.probe->before_watch();
            watch(handshake_deadline);
            if (ended_) break;
            const tavro::SteadyTime now = Clock::now();
            // A timeout that has come is served in this wake, not after a sleep of its own.
            const auto sleep = wait_before_timeout(timeout_at_, now, due_in_a_row);
            if (!sleep) {
                ++due_in_a_row;
                give_timeout();
                continue;
            }
            due_in_a_row = 0;
            if (timeout_at_ <= now && s_.options.probe) ++s_.options.probe->slept_when_due;
            const std::size_t which = co_await wait(now, now + *sleep);
            if (which == 0) {
                // What was asked before the datagram came is done first: a pass that ran
                // late finds both waiting, and a stream added meanwhile must know its
                // first packets.
                for (int i = 0; i < kInputsBeforeADatagram && !ended_ && on_input(); ++i) {
                }
                if (!ended_) on_readable();
            } else if (which == 1) {
                on_input();
            } else {
                give_timeout();
            }
        }
        release();
    }

  private:
    // The first of a datagram (0), an input (1) and the end of the sleep (2). The timer of an
    // earlier pass is kept only when it runs out when this sleep would; any other is replaced
    // (on the media thread a cancel wakes nothing), since one that ran out early would wake
    // the thread for nothing.
    tavro::Task<std::size_t> wait(tavro::SteadyTime now, tavro::SteadyTime end) {
        if (!alarm_ || !keep_alarm(alarm_->at(), timeout_at_, end, now)) alarm_.emplace(end);
        co_return co_await tavro::async_select(s_.socket->readable(), *s_.inputs, *alarm_);
    }

// g++ 12 reports the event handed back in a failed send as maybe-uninitialized (a known
// false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    // A reader that is gone drops the event. The controller it wakes runs on this worker once
    // this pass reaches its wait, which comes without blocking.
    void emit_event(SessionEvent event) {
        const tavro::WakeOnThisWorker here;
        (void)s_.events->send(std::move(event));
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    void end_with(SessionEvent event) {
        emit_event(std::move(event));
        ended_ = true;
    }

    // Hands out everything the Rtc has pending, up to its next timeout.
    tavro::Task<> drain() {
        for (;;) {
            auto out = s_.rtc->poll_output();
            if (!out) {
                end_with({SessionEvent::Failed{
                    VoiceError::internal("rtc poll_output: " + out.error().text())}});
                co_return;
            }
            if (auto* t = out->timeout()) {
                timeout_at_ = t->at;
                co_return;
            }
            if (auto* datagram = out->send()) {
                if (!co_await send(datagram->contents)) co_return;
                continue;
            }
            if (auto* event = out->event()) forward(*event);
        }
    }

    // One datagram out; while the socket cannot take it nothing else happens.
    tavro::Task<bool> send(const std::vector<std::uint8_t>& bytes) {
        for (;;) {
            auto sent = s_.socket->try_send(bytes);
            if (sent) co_return true;
            if (sent.error() != std::errc::operation_would_block) {
                end_with({SessionEvent::Failed{VoiceError::device("udp send failed")}});
                co_return false;
            }
            co_await tavro::async_select(s_.socket->writable());
        }
    }

    void forward(rilk::RtcEvent& event) {
        if (auto* stats = std::get_if<rilk::PeerStats>(&event.value)) {
            emit_event({SessionEvent::Stats{stats->ingress_loss_fraction,
                                            stats->egress_loss_fraction, stats->rtt}});
        } else if (auto* rtp = std::get_if<rilk::event::RtpPacket>(&event.value)) {
            const rilk::ReceivedPacket& p = rtp->packet;
            emit_event({SessionEvent::Media{
                std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), p.seq_no,
                p.header.ssrc.get(), p.header.timestamp, p.header.marker}});
        }
    }

    void watch(tavro::SteadyTime handshake_deadline) {
        const tavro::SteadyTime now = Clock::now();
        if (!connected_) {
            if (s_.rtc->is_connected()) {
                connected_ = true;
                last_datagram_ = now;
                reads_past_limit_ = 0;
                emit_event({SessionEvent::Connected{}});
            } else if (now >= handshake_deadline) {
                end_with({SessionEvent::Failed{VoiceError::udp_blocked()}});
            }
            return;
        }
        // A pass that ran late (a busy machine, a runtime held up) finds the datagrams that
        // came meanwhile still in the socket: they are read first, and only a path with none
        // waiting is lost. Datagrams count only once authenticated (on_readable).
        if (now - last_datagram_ >= s_.options.consent_limit &&
            (!s_.socket->readable().ready() || reads_past_limit_ >= kReadsPastTheLimit)) {
            end_with({SessionEvent::Failed{VoiceError::disconnected(
                "media path lost: nothing from the server for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(s_.options.consent_limit)
                        .count()) +
                " s")}});
        }
    }

    void on_readable() {
        auto got = s_.socket->try_recv(buffer_);
        if (!got) {
            if (got.error() == std::errc::operation_would_block) return;
            end_with(
                {SessionEvent::Failed{VoiceError::device("udp recv: " + got.error().message())}});
            return;
        }
        const tavro::SteadyTime now = Clock::now();
        // Only what passed its check is life: anyone can send from the server's address.
        if (hand_in(now, got->size, got->truncated)) {
            last_datagram_ = now;
            reads_past_limit_ = 0;
        } else if (now - last_datagram_ >= s_.options.consent_limit) {
            ++reads_past_limit_;
        }
    }

    // The received datagram to the Rtc; true when it passed its authentication there.
    bool hand_in(tavro::SteadyTime now, std::size_t size, bool truncated) {
        SessionProbe* probe = s_.options.probe.get();
        // A datagram cut to the buffer is not the one the server sent.
        if (truncated) {
            if (probe) ++probe->oversized;
            return false;
        }
        auto contents = rilk::DatagramContents::classify(rilk::ByteView(buffer_.data(), size));
        if (!contents) {
            if (probe) ++probe->unclassified;
            return false;
        }
        if (probe) {
            switch (contents->value.index()) {
                case 0:
                    ++probe->handed_stun;
                    break;
                case 1:
                    ++probe->handed_dtls;
                    break;
                case 2:
                    ++probe->handed_rtp;
                    break;
                default:
                    ++probe->handed_rtcp;
                    break;
            }
        }
        const std::uint64_t authenticated = s_.rtc->authenticated_received();
        auto r = s_.rtc->handle_input(
            rilk::RtcInput::incoming(now, rilk::IncomingDatagram{rilk::Protocol::Udp, s_.server,
                                                                 s_.local, std::move(*contents)}));
        if (!r)
            TAVRO_WARN(SESSION_TARGET, "voice session: rtc rejected datagram: {}",
                       r.error().text());
        return s_.rtc->authenticated_received() != authenticated;
    }

    void give_timeout() {
        auto r = s_.rtc->handle_input(rilk::RtcInput::timeout(Clock::now()));
        if (!r)
            TAVRO_WARN(SESSION_TARGET, "voice session: timeout input failed: {}", r.error().text());
    }

    // False when no input was waiting.
    bool on_input() {
        auto input = s_.inputs->try_recv();
        if (!input) {
            if (s_.inputs->is_closed()) end_with({SessionEvent::Closed{}});
            return false;
        }
        std::visit([this](auto& in) { handle(in); }, input->input);
        return true;
    }

    static rilk::MediaType kind_of(std::uint8_t kind) {
        return kind == 0 ? rilk::MediaType::Audio : rilk::MediaType::Video;
    }

    void handle(SessionInput::AddSendStream& in) {
        const rilk::Mid mid = rilk::Mid::from(in.mid);
        auto api = s_.rtc->direct_api();
        api.add_media(mid, kind_of(in.kind));
        api.declare_stream_tx(rilk::Ssrc(in.ssrc), std::nullopt, mid, std::nullopt);
    }

    void handle(SessionInput::AddReceiveStream& in) {
        const rilk::Mid mid = rilk::Mid::from(in.mid);
        s_.rtc->direct_api().add_media(mid, kind_of(in.kind));
        s_.rtc->streams().add_receive_stream(rilk::Ssrc(in.ssrc), std::nullopt, std::nullopt, mid,
                                             false);
    }

    void handle(SessionInput::AudioFrame& in) {
        rilk::StreamTx* tx = s_.rtc->direct_api().stream_tx(rilk::Ssrc(in.ssrc));
        if (!tx) return;
        rilk::ExtensionSet ext;
        ext.audio_level = in.level;
        ext.voice_activity = in.voice;
        auto r = tx->write_rtp(rilk::Pt(in.pt), in.seq_no, in.rtp_time, Clock::now(), false,
                               std::move(ext), false, std::move(in.payload));
        if (!r) TAVRO_WARN(SESSION_TARGET, "voice session: write_rtp failed: {}", r.error().text());
    }

    void handle(SessionInput::VideoPacket& in) {
        rilk::StreamTx* tx = s_.rtc->direct_api().stream_tx(rilk::Ssrc(in.ssrc));
        if (!tx) return;
        auto r = tx->write_rtp(rilk::Pt(in.pt), in.seq_no, in.rtp_time, Clock::now(), in.marker,
                               rilk::ExtensionSet{}, true, std::move(in.payload));
        if (!r)
            TAVRO_WARN(SESSION_TARGET, "voice session: video write_rtp failed: {}",
                       r.error().text());
    }

    void handle(SessionInput::Close&) { end_with({SessionEvent::Closed{}}); }

    // The order matters to the readers: the event queue ends before inputs start failing.
    void release() {
        alarm_.reset();
        std::vector<std::uint8_t>().swap(buffer_);
        s_.events.reset();
        s_.inputs.reset();
        s_.socket.reset();
        s_.rtc.reset();
    }

    SessionState s_;
    std::optional<tavro::Deadline> alarm_;
    std::vector<std::uint8_t> buffer_;
    tavro::SteadyTime timeout_at_{};
    tavro::SteadyTime last_datagram_{};  // of the last authentic one
    std::uint64_t reads_past_limit_ = 0;
    bool connected_ = false;
    bool ended_ = false;
};

}  // namespace

tavro::Task<> run_session(SessionState state) {
    Session session(std::move(state));
    co_await session.run();
}

}  // namespace sylde
