// The client on Boost.Beast over TCP or OpenSSL. Every operation of a connection runs as a
// coroutine on the connection's strand, whatever thread the caller's task is on: Beast then
// sees one read and one write at most, initiated and completed on one strand. Time limits
// are our own timers on that strand (the stream's own expiry would end a pending read as
// well); one that passes closes the socket.

#include <deque>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/runtime_asio.hpp"
#include "stream.hpp"

namespace tavro::platform::websocket::detail {

namespace {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Duration = std::chrono::steady_clock::duration;

constexpr auto use_awaitable = asio::use_awaitable;
// Control frames that a read keeps for its caller while no message follows them.
constexpr std::size_t kMaxPendingControl = 64;

// Runs body on the strand and resumes the caller on its own executor with the result.
template <typename T>
Task<T> on_strand(const Strand& strand, Task<T> body) {
    // An asio coroutine starts only when it is awaited or spawned, so building body on the
    // caller's thread touches none of the stream's state; its first statement already runs on the
    // strand.
    co_return co_await asio::co_spawn(strand, std::move(body), use_awaitable);
}

// Must be called with the SSL object of the failed handshake. A certificate problem reaches the
// caller only as a general handshake error, so the verify result is looked up to name the actual
// cause in brackets.
std::string tls_failure(SSL* ssl, const error_code& ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
    }
    return ec.message();
}

// Rebuilds the payload as it was on the wire: the code in two bytes, high byte first, then the
// reason. Code 1000 (0x03e8) gives the bytes 03 e8. A close frame that carried no code gives empty
// data.
Frame close_frame(const bws::close_reason& reason) {
    Frame f{Frame::Kind::Close, {}};
    if (reason.code != bws::close_code::none) {
        f.data.push_back(static_cast<char>((reason.code >> 8) & 0xff));
        f.data.push_back(static_cast<char>(reason.code & 0xff));
        f.data.append(reason.reason.data(), reason.reason.size());
    }
    return f;
}

template <typename Next>
class BeastStream final : public Stream, public std::enable_shared_from_this<BeastStream<Next>> {
  public:
    // next: the arguments of the lowest layers; ctx (TLS only) is what they refer to.
    template <typename... Args>
    BeastStream(std::shared_ptr<ssl::context> ctx, Strand strand, std::string peer, Args&&... next)
        : ctx_(std::move(ctx)),
          strand_(strand),
          peer_(std::move(peer)),
          ws_(std::forward<Args>(next)...),
          read_timer_(strand),
          write_timer_(strand) {}

    bws::stream<Next>& ws() { return ws_; }
    const Strand& strand() const { return strand_; }

    // After the handshake: no timeouts of Beast's own, one frame per message, control
    // frames noted for read().
    void opened() {
        // No handshake limit, no idle limit and no keep-alive pings. The next line also switches
        // off the TCP stream's own timer, leaving read_timer_ and write_timer_ as the time limits.
        ws_.set_option(
            bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
        beast::get_lowest_layer(ws_).expires_never();
        ws_.auto_fragment(false);
        // The callback is stored inside ws_, a member of this object, so a plain this cannot
        // outlive its target; a shared_ptr here would make the stream own itself and never be
        // freed.
        ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
            if (kind == bws::frame_type::close) return;  // read() reports it once it ends
            Frame::Kind k = kind == bws::frame_type::ping ? Frame::Kind::Ping : Frame::Kind::Pong;
            // Pings are answered either way; only so many wait for the next message.
            if (pending_.size() < kMaxPendingControl)
                pending_.push_back(Frame{k, std::string(payload)});
            // read_limit_ is set only while a limited read is pending. With a limit of 10 s, a
            // ping after 8 s moves the expiry to 18 s. This happens even when pending_ is full and
            // the frame itself was dropped.
            if (read_limit_) arm_read_timer(*read_limit_);
        });
    }

    // The coroutine takes shared ownership, so the stream outlives the operation even if the
    // caller's last reference goes meanwhile. This requires the object to be held by a shared_ptr,
    // as connect_beast creates it.
    Task<ReadResult> read(std::optional<Duration> limit) override {
        return on_strand(strand_, read_on_strand(this->shared_from_this(), limit));
    }

    Task<std::expected<void, Error>> send_text(std::string text,
                                               std::optional<SteadyTime> deadline) override {
        return on_strand(strand_,
                         send_on_strand(this->shared_from_this(), std::move(text), deadline));
    }

    Task<std::expected<void, Error>> close(SteadyTime deadline) override {
        return on_strand(strand_, close_on_strand(this->shared_from_this(), deadline));
    }

    // Callable from another thread: the close is posted to the strand and not done here. The
    // handler holds its own reference because ~Shared calls this just before giving up its own.
    void abort() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->close_socket(); });
    }

    // Must run on the strand. Closing makes pending operations on the socket complete with an
    // error, which is how the timers end them. Several paths may call it for one connection, so an
    // error from a repeated close is ignored.
    void close_socket() {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    // Setting a new expiry cancels a wait still running, but a handler already queued arrives
    // without an error. The generation catches that one: queued under 3, it finds 4 after a ping
    // has re-armed the timer, and returns.
    void arm_read_timer(Duration limit) {
        std::uint64_t generation = ++read_generation_;
        read_timer_.expires_after(limit);
        read_timer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->read_generation_) return;
            // The woken read sees just an aborted socket; this flag tells it that its own limit
            // was the cause.
            self->read_expired_ = true;
            self->close_socket();
        });
    }

    void arm_write_timer(SteadyTime deadline) {
        std::uint64_t generation = ++write_generation_;
        write_timer_.expires_at(deadline);
        write_timer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->write_generation_) return;
            self->write_expired_ = true;
            self->close_socket();
        });
    }

    // Both steps are needed: cancel() stops a wait still running, and the new generation disables
    // a handler that is already queued and would otherwise close the connection after a finished
    // write.
    void disarm_write_timer() {
        ++write_generation_;
        write_timer_.cancel();
    }

    // pending_ must not be empty. The result never reports a timeout, even if the read that queued
    // the frame ended in one; that follows with the stored error.
    ReadResult take_pending() {
        Frame f = std::move(pending_.front());
        pending_.pop_front();
        return ReadResult{std::move(f), false};
    }

    // Queued frames come first, then the stored error, then the closed state, and only then the
    // socket. After two pings and an end of stream, three calls return ping, ping and the error.
    static Task<ReadResult> read_on_strand(std::shared_ptr<BeastStream> self,
                                           std::optional<Duration> limit) {
        if (!self->pending_.empty()) co_return self->take_pending();
        // The error is permanent, so a failed stream is never read again. read_expired_ goes with
        // it because the read that timed out may have returned a queued control frame instead.
        if (self->read_error_) {
            co_return ReadResult{std::unexpected(*self->read_error_), self->read_expired_};
        }
        if (self->close_done_) {
            co_return ReadResult{
                std::unexpected(Error{fmt::format("connection to {} closed", self->peer_)}), false};
        }
        // Set before the read starts, since control frames arriving during it look here to renew
        // the limit.
        self->read_limit_ = limit;
        if (limit) self->arm_read_timer(*limit);
        beast::flat_buffer buffer;
        error_code ec;
        // Completes with a whole message. Control frames met on the way go through the control
        // callback, so pending_ may have grown by the time this resumes.
        co_await self->ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        // The limit ends with the read, whatever its outcome. Without these three steps, a late
        // expiry would close the connection between two reads.
        self->read_limit_.reset();
        ++self->read_generation_;
        self->read_timer_.cancel();
        if (!ec) {
            Frame f{self->ws_.got_binary() ? Frame::Kind::Binary : Frame::Kind::Text,
                    beast::buffers_to_string(buffer.data())};
            // A message must not overtake the control frames that came before it. With ping, ping
            // and "hi", this call returns the first ping, and the next two return the second ping
            // and "hi" without touching the socket.
            if (self->pending_.empty()) co_return ReadResult{std::move(f), false};
            self->pending_.push_back(std::move(f));
            co_return self->take_pending();
        }
        bool timed_out = false;
        // A close() started while the read was pending takes the read over: Beast ends it
        // as aborted once the closing handshake is done, the server's close frame read.
        bool closed_by_handshake = ec == asio::error::operation_aborted && self->close_requested_ &&
                                   !self->read_expired_ && !self->write_expired_;
        if (ec == bws::error::closed || closed_by_handshake) {
            // The close frame is queued behind earlier control frames and the error is stored
            // beside it: the caller gets the close frame once, and later reads fail.
            self->pending_.push_back(close_frame(self->ws_.reason()));
            self->read_error_ = Error{fmt::format("connection to {} closed", self->peer_)};
        } else if (self->read_expired_) {
            timed_out = true;
            self->read_error_ = Error{fmt::format("read from {} timed out", self->peer_)};
        } else if (self->write_expired_) {
            // The read itself did nothing wrong here: a send or close ran past its deadline and
            // its timer closed the socket they share.
            self->read_error_ =
                Error{fmt::format("connection to {} closed after a send timed out", self->peer_)};
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            // eof is a TCP end of stream; stream_truncated is a TLS connection that ended without
            // its closing alert.
            self->read_error_ =
                Error{fmt::format("connection to {} ended without a close frame", self->peer_)};
        } else {
            self->read_error_ =
                Error{fmt::format("connection to {} failed: {}", self->peer_, ec.message())};
        }
        self->close_socket();
        // Control frames that came before the end are still reported, in order.
        if (!self->pending_.empty()) co_return self->take_pending();
        co_return ReadResult{std::unexpected(*self->read_error_), timed_out};
    }

    // The expiry flag is checked before ec, because after a timeout ec only says that the socket
    // was closed. what begins the text, as in "send to host:443 timed out".
    std::expected<void, Error> write_failure(const error_code& ec, std::string_view what) {
        if (write_expired_)
            return std::unexpected(Error{fmt::format("{} {} timed out", what, peer_)});
        return std::unexpected(Error{fmt::format("{} {} failed: {}", what, peer_, ec.message())});
    }

    static Task<std::expected<void, Error>> send_on_strand(std::shared_ptr<BeastStream> self,
                                                           std::string text,
                                                           std::optional<SteadyTime> deadline) {
        // A missed deadline has closed the socket, so later sends fail at once with the timeout
        // text; the empty error code is not used then.
        if (self->write_expired_) co_return self->write_failure({}, "send to");
        if (deadline) self->arm_write_timer(*deadline);
        self->ws_.text(true);
        error_code ec;
        // The buffer only points into text, which lives in this coroutine's frame until the write
        // has completed.
        co_await self->ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        self->disarm_write_timer();
        if (ec) co_return self->write_failure(ec, "send to");
        co_return std::expected<void, Error>{};
    }

    static Task<std::expected<void, Error>> close_on_strand(std::shared_ptr<BeastStream> self,
                                                            SteadyTime deadline) {
        // Set before the first suspension, because a pending read can end while async_close is
        // waiting and must find it.
        self->close_requested_ = true;
        self->arm_write_timer(deadline);
        error_code ec;
        const bws::close_reason no_code;  // a close frame without payload
        // Sends the close frame and waits for the peer's, so the one deadline covers both
        // directions.
        co_await self->ws_.async_close(no_code, asio::redirect_error(use_awaitable, ec));
        self->disarm_write_timer();
        self->close_done_ = true;
        self->close_socket();
        // A pending read finishes the closing handshake itself; the close then ends as aborted.
        if (ec && !(ec == asio::error::operation_aborted && !self->write_expired_)) {
            co_return self->write_failure(ec, "close of");
        }
        co_return std::expected<void, Error>{};
    }

    // Declared before ws_ and therefore destroyed after it: the TLS stream goes before the context
    // it was built from. Null for plain connections.
    std::shared_ptr<ssl::context> ctx_;
    Strand strand_;
    std::string peer_;
    bws::stream<Next> ws_;
    asio::steady_timer read_timer_;
    asio::steady_timer write_timer_;
    std::uint64_t read_generation_ = 0;
    std::uint64_t write_generation_ = 0;
    bool read_expired_ = false;
    bool write_expired_ = false;
    bool close_requested_ = false;
    bool close_done_ = false;
    std::optional<Duration> read_limit_;
    std::deque<Frame> pending_;
    // Set when a read fails or the peer closes, and never cleared.
    std::optional<Error> read_error_;
};

using PlainStream = BeastStream<beast::tcp_stream>;
using TlsStream = BeastStream<beast::ssl_stream<beast::tcp_stream>>;

// The parts of one connect that the deadline's timer reaches.
template <typename S>
struct Attempt {
    // Held by shared_ptr because the timer's handler can run after the handshake coroutine and its
    // locals are gone.
    Attempt(const Strand& strand, std::shared_ptr<S> s) : resolver(strand), stream(std::move(s)) {}
    tcp::resolver resolver;
    std::shared_ptr<S> stream;
    bool expired = false;
    bool done = false;
};

// Runs on the stream's strand, as does the timer. Each step tests expired as well as ec: the timer
// can fire after a step has succeeded but before the coroutine resumes. After resolution this
// matters most, since closing a socket not yet open does nothing and the connect would go ahead.
template <typename S>
Task<StreamResult> handshake(Target t, std::shared_ptr<S> stream, SSL* tls) {
    auto attempt = std::make_shared<Attempt<S>>(stream->strand(), stream);
    asio::steady_timer timer(stream->strand(), t.deadline);
    timer.async_wait([attempt](error_code ec) {
        // cancel() cannot recall a handler already queued; done keeps such a handler from closing
        // a connection that was just established.
        if (ec || attempt->done) return;
        attempt->expired = true;
        attempt->resolver.cancel();
        attempt->stream->close_socket();
    });
    // Runs on every way out, exceptions included. Declared after the timer and attempt, so it is
    // destroyed while both still exist.
    struct Finish {
        Attempt<S>& a;
        asio::steady_timer& timer;
        ~Finish() {
            a.done = true;
            timer.cancel();
        }
    } finish{*attempt, timer};

    // Once the deadline has passed, the failing step's own text is dropped, because its error is
    // merely the result of the cancel or close.
    auto fail = [&](std::string text) -> StreamResult {
        if (attempt->expired) {
            return std::unexpected(
                ConnectError{true, Error{fmt::format("timeout connecting to {}", t.peer)}});
        }
        return std::unexpected(ConnectError{false, Error{std::move(text)}});
    };

    error_code ec;
    auto endpoints = co_await attempt->resolver.async_resolve(
        t.host, std::to_string(t.port), asio::redirect_error(use_awaitable, ec));
    if (ec || attempt->expired) {
        co_return fail(fmt::format("cannot resolve {}: {}", t.host, ec.message()));
    }
    auto& ws = stream->ws();
    // Tries the resolved endpoints in turn until one accepts; the deadline covers all the tries
    // together.
    co_await beast::get_lowest_layer(ws).async_connect(endpoints,
                                                       asio::redirect_error(use_awaitable, ec));
    if (ec || attempt->expired) {
        co_return fail(fmt::format("cannot connect to {}: {}", t.peer, ec.message()));
    }
    // Decided at compile time, since the plain stream has no TLS layer to call this on.
    if constexpr (std::is_same_v<S, TlsStream>) {
        co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(use_awaitable, ec));
        if (ec || attempt->expired) {
            co_return fail(
                fmt::format("TLS handshake with {} failed: {}", t.peer, tls_failure(tls, ec)));
        }
    }
    ws.set_option(bws::stream_base::decorator([t](bws::request_type& req) {
        // The key is copied out before the fields are erased. It has to be the one Beast
        // generated, because Beast checks the server's Sec-WebSocket-Accept against it. Clearing
        // everything and inserting anew gives the order that request_headers sets.
        std::string key(req[beast::http::field::sec_websocket_key]);
        for (auto it = req.begin(); it != req.end();) it = req.erase(it);
        for (const Header& h : request_headers(t, key)) req.insert(h.name, h.value);
    }));
    bws::response_type response;
    co_await ws.async_handshake(response, t.authority, t.target,
                                asio::redirect_error(use_awaitable, ec));
    if (ec || attempt->expired) {
        // The server answered with ordinary HTTP instead of switching protocols, so the status is
        // the useful part, for example "HTTP 403".
        if (ec == bws::error::upgrade_declined) {
            co_return fail(
                fmt::format("upgrade refused by {}: HTTP {}", t.peer, response.result_int()));
        }
        co_return fail(fmt::format("WebSocket upgrade with {} failed: {}", t.peer, ec.message()));
    }
    stream->opened();
    co_return StreamResult(std::move(stream));
}

std::expected<std::shared_ptr<TlsStream>, std::string> make_tls(const Strand& strand,
                                                                const Target& t) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(fmt::format("cannot load the trust store: {}", ec.message()));
    // This checks the certificate chain only; that the certificate belongs to this host is checked
    // through the name or address set below, before the handshake starts.
    ctx->set_verify_mode(ssl::verify_peer);
    // The first strand serves the timers, the second is passed down to the socket, so their
    // handlers share one strand.
    auto stream = std::make_shared<TlsStream>(ctx, strand, t.peer, strand, *ctx);
    SSL* tls = stream->ws().next_layer().native_handle();
    bool ok = true;
    // An address is matched against the certificate's IP entries, and no server name is sent
    // because SNI does not allow IP literals. A host name is both sent as SNI, so the server can
    // choose its certificate, and set as the name to verify.
    if (t.host_is_ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), t.host.c_str()) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(tls, t.host.c_str()) == 1 &&
             SSL_set1_host(tls, t.host.c_str()) == 1;
    }
    if (!ok) return std::unexpected(fmt::format("cannot set up TLS for {}", t.peer));
    return stream;
}

}  // namespace

// Each connection gets a strand of its own. A TLS setup failure returns before anything is sent,
// with timed_out false.
Task<StreamResult> connect_beast(Target target) {
    Strand strand = asio::make_strand(runtime::io_context());
    if (target.tls) {
        auto stream = make_tls(strand, target);
        if (!stream)
            co_return std::unexpected(ConnectError{false, Error{std::move(stream.error())}});
        // Fetched before the call, since moving *stream into an argument could empty it first. The
        // pointer stays valid while handshake holds the stream.
        SSL* tls = (*stream)->ws().next_layer().native_handle();
        co_return co_await on_strand(strand, handshake(std::move(target), std::move(*stream), tls));
    }
    auto stream = std::make_shared<PlainStream>(nullptr, strand, target.peer, strand);
    // The null SSL pointer is never used: the code that reads it is compiled only for TlsStream.
    co_return co_await on_strand(strand, handshake(std::move(target), std::move(stream), nullptr));
}

}  // namespace tavro::platform::websocket::detail
