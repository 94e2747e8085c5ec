// The libcurl client: one easy handle per request, redirects followed here (each hop
// passes the scheme rule again), no signals, the caller's time-outs and trust anchors.

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "route.hpp"

namespace tavro::platform::http::detail {

namespace {

// A long, as are the 0L and 1L below, because curl_easy_setopt is variadic and reads a numeric
// option as a long. The value asks for a receive buffer of 262144 bytes.
constexpr long chunk_bytes = 256 * 1024;

// State of one hop, made anew for each pass of curl_get's loop and shared with on_write through
// CURLOPT_WRITEDATA. The first body bytes set either head_sent or redirecting, never both. stopped
// records that the sink refused, which libcurl itself reports only as a write error.
struct Transfer {
    Sink* sink = nullptr;
    CURL* handle = nullptr;
    bool head_sent = false;
    bool redirecting = false;  // this hop's body is a redirect's and is dropped
    bool stopped = false;
    Head head;
};

Head head_of(CURL* h) {
    Head head;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    // libcurl gives -1 when the length is not known; content_length then stays empty instead of
    // holding a huge unsigned number.
    curl_off_t length = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        head.content_length = static_cast<std::uint64_t>(length);
    }
    return head;
}

// A 3xx status is not enough: a 304 without a Location header is a final answer and goes to the
// sink. CURLINFO_REDIRECT_URL is filled in because following is switched off, and it holds an
// absolute URL.
bool redirect_pending(CURL* h, int status) {
    if (status < 300 || status > 399) return false;
    char* location = nullptr;
    return curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
}

bool send_head(Transfer& t) {
    t.head_sent = true;
    t.head = head_of(t.handle);
    if (!t.sink->head(t.head)) {
        t.stopped = true;
        return false;
    }
    return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    // Entered for a hop's first body bytes only, since both branches set a flag. An empty body
    // never gets here, so curl_get sends that head itself after the transfer.
    if (!t.head_sent && !t.redirecting) {
        if (redirect_pending(t.handle, head_of(t.handle).status)) {
            t.redirecting = true;
        } else if (!send_head(t)) {
            return 0;
        }
    }
    // Claiming the bytes as taken lets the redirect's response end normally; a smaller number
    // would fail the transfer.
    if (t.redirecting) return n;
    if (!t.sink->data(std::string_view(data, n))) {
        t.stopped = true;
        return 0;
    }
    return n;
}

// Codes not listed are sorted by progress: CURLE_RECV_ERROR, for one, is Body once the head went
// to the sink and Connect before that.
ErrorKind kind_of(CURLcode code, bool in_body) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::TimedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return ErrorKind::Tls;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return ErrorKind::Protocol;
        default:
            return in_body ? ErrorKind::Body : ErrorKind::Connect;
    }
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

std::expected<Head, Error> curl_get(const Target& first, const Options& options, Sink& sink) {
    global_init();
    Handle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(Error{ErrorKind::Connect, "cannot create an HTTP client"});
    CURL* h = handle.get();

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (options.total_timeout) deadline = Clock::now() + *options.total_timeout;

    std::string ca_file = options.ca_file;
    std::string ca_dir;
    // A ca_file from the caller wins over both variables, and a variable set to nothing counts as
    // unset.
    if (ca_file.empty()) {
        if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
        if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
    }

    Target target = first;
    for (int hop = 0;; ++hop) {
        char errbuf[CURL_ERROR_SIZE] = {};
        Transfer t;
        t.sink = &sink;
        t.handle = h;
        // Clears the last hop's options but keeps live connections, so a redirect to the same host
        // can reuse one. The options below have to be set again on each pass.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, chunk_bytes);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count()));
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // libcurl takes 0 as "no time-out", so a spent deadline has to end the request here.
            // With the default of 60 s for all hops together, a first hop of 20 s leaves the next
            // one 40 s.
            if (left.count() <= 0) {
                return std::unexpected(Error{ErrorKind::TimedOut, "the request timed out"});
            }
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        if (options.stall_timeout) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // A stall time-out of 0 s becomes 1 s, as 0 would switch libcurl's speed check off.
            curl_easy_setopt(
                h, CURLOPT_LOW_SPEED_TIME,
                static_cast<long>(std::max<std::int64_t>(options.stall_timeout->count(), 1)));
        }
        if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
        if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
        // A loopback host is never reached through a proxy.
        if (target.loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

        CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK) {
            // Comes before the code is looked at: kind_of has no case for the write error that a
            // refusing sink causes.
            if (t.stopped)
                return std::unexpected(Error{ErrorKind::Stopped, "stopped by the receiver", true});
            std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            return std::unexpected(Error{kind_of(code, t.head_sent), std::move(text), t.head_sent});
        }
        if (t.head_sent) return t.head;
        // The sink has seen nothing yet, so this is a redirect, whose body on_write dropped, or a
        // final response with an empty body.
        Head head = head_of(h);
        if (!redirect_pending(h, head.status)) {
            if (!send_head(t))
                return std::unexpected(Error{ErrorKind::Stopped, "stopped by the receiver"});
            return t.head;
        }
        // hop counts the redirects already followed: with a limit of 10 the tenth is followed at
        // hop 9 and the eleventh fails at hop 10. A limit of 0 refuses the first.
        if (hop >= options.max_redirects) {
            return std::unexpected(
                Error{ErrorKind::TooManyRedirects,
                      fmt::format("more than {} redirects", options.max_redirects)});
        }
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        auto next = make_target(location ? location : "");
        if (!next) {
            Error e = std::move(next.error());
            e.detail = "redirect refused: " + e.detail;
            return std::unexpected(std::move(e));
        }
        // Plain http stays with loopback origins: a remote host cannot send us to one.
        if (!next->tls && !first.loopback) {
            // make_target accepts plain http to localhost, so it does not stop this case. The test
            // looks at the first target, not the current one, so going through further hops
            // changes nothing.
            return std::unexpected(Error{ErrorKind::SchemeRefused,
                                         "redirect refused: plain http after a remote host"});
        }
        target = std::move(*next);
    }
}

}  // namespace tavro::platform::http::detail
