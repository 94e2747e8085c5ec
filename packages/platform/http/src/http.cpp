/*
 * Checks a URL, picks the transport for its host and enforces the rules that hold whichever
 * transport runs. get passes a collecting sink to get_streaming, which turns the URL into a
 * Target, wraps the sink in one that counts bytes against the cap, and hands both to the host's
 * route or else to curl_get. To a transport a refusing sink looks the same whatever the reason, so
 * get_streaming and get keep flags and translate the error afterwards.
 */
#include "platform/http/http.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/url.hpp"
#include "route.hpp"

namespace tavro::platform::http {

namespace detail {

namespace {

// Looks up the host alone, without the port. An unknown host gives an empty Transport, which sends
// get_streaming to curl_get.
Transport find_route(std::string_view host) {
    return routes().read([&](const Routes& r) {
        auto it = r.find(host);
        return it == r.end() ? Transport{} : it->second;
    });
}

// The parsed kind of host is tested first, so a domain name that merely starts with "127." is not
// taken for loopback. A name has to be exactly "localhost"; one that ends in ".localhost" does not
// pass. An IPv6 host is compared with its brackets.
bool is_loopback(const Url& url) {
    auto kind = url.host_kind();
    std::string host = url.hostname();
    if (kind == Url::HostKind::Ipv4) return host.starts_with("127.");
    if (kind == Url::HostKind::Ipv6) return host == "[::1]";
    return kind == Url::HostKind::Domain && host == "localhost";
}

}  // namespace

// Used for the caller's URL and again by curl_get for each redirect it follows. A Target that
// comes back without tls is therefore a loopback one.
std::expected<Target, Error> make_target(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) {
        return std::unexpected(
            Error{ErrorKind::InvalidUrl, fmt::format("invalid URL: {}", url.error().message())});
    }
    Target t;
    if (url->scheme() == "https") {
        t.tls = true;
    } else if (url->scheme() != "http") {
        // The scheme is the one part of an unusable URL that may be shown, bounded.
        return std::unexpected(
            Error{ErrorKind::SchemeRefused,
                  fmt::format("URL scheme \"{}\" is not allowed", url->scheme().substr(0, 32))});
    }
    if (!url->has_host() || url->hostname().empty()) {
        return std::unexpected(Error{ErrorKind::InvalidUrl, "invalid URL: no host"});
    }
    t.host = url->hostname();
    t.loopback = is_loopback(*url);
    // A URL without a port gets the scheme's own, so peer for https to example.org is
    // "example.org:443".
    std::uint16_t port = url->port_number().value_or(t.tls ? 443 : 80);
    t.peer = fmt::format("{}:{}", t.host, port);
    if (!t.tls && !t.loopback) {
        return std::unexpected(
            Error{ErrorKind::SchemeRefused,
                  fmt::format("plain http is allowed only to a loopback host, not {}", t.peer)});
    }
    t.url = url->href();
    // A fragment is not part of an HTTP request, so it is cut off with its '#': "/a#b" becomes
    // "/a".
    if (auto hash = t.url.find('#'); hash != std::string::npos) t.url.resize(hash);
    return t;
}

// The static is built on the first call, once even when threads race for it, so it does not depend
// on the start-up order of other globals.
Seam<Routes, RouteTestAccess>& routes() {
    static Seam<Routes, RouteTestAccess> seam;
    return seam;
}

}  // namespace detail

std::expected<Head, Error> get_streaming(std::string_view url, const Options& options, Sink sink) {
    TAVRO_TRY(auto target, detail::make_target(url));

    // The cap and the order of the sink's calls hold for every transport.
    bool head_seen = false;
    bool too_large = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> cap = options.max_body_bytes;
    Sink guarded{[&](const Head& head) {
                     head_seen = true;
                     // A length equal to the cap passes. A larger one ends the request before the
                     // caller's sink sees the head.
                     if (cap && head.content_length && *head.content_length > *cap) {
                         too_large = true;
                         return false;
                     }
                     // A callback left empty counts as consent, here and for the data below.
                     return !sink.head || sink.head(head);
                 },
                 [&](std::string_view chunk) {
                     // received never exceeds the cap, so the subtraction cannot wrap, while a sum
                     // of received and the chunk's size could. With a cap of 100 and 90 bytes
                     // received, a chunk of 10 passes and one of 11 is refused whole: the caller
                     // gets none of it.
                     if (cap && chunk.size() > *cap - received) {
                         too_large = true;
                         return false;
                     }
                     received += chunk.size();
                     return !sink.data || sink.data(chunk);
                 }};

    detail::Transport route = detail::find_route(target.host);
    std::expected<Head, Error> result =
        route ? route(target, options, guarded) : detail::curl_get(target, options, guarded);
    if (!result) {
        // The transport knows only that the sink refused, so the flag decides here that the error
        // is BodyTooLarge and not Stopped.
        if (too_large) {
            return std::unexpected(Error{ErrorKind::BodyTooLarge,
                                         fmt::format("the body exceeds {} bytes", *cap), true});
        }
        // Replaces whatever the transport put there, so in_body means the same for a route as for
        // curl_get: the head had reached the guarded sink.
        result.error().in_body = head_seen;
    }
    return result;
}

std::expected<Response, Error> get(std::string_view url, const Options& options) {
    Response response;
    bool refused_status = false;
    Sink sink{[&](const Head& head) {
                  response.status = head.status;
                  refused_status = head.status < 200 || head.status > 299;
                  return !refused_status;
              },
              [&](std::string_view chunk) {
                  response.body.append(chunk);
                  return true;
              }};
    auto head = get_streaming(url, options, std::move(sink));
    if (!head) {
        // Stopped after a refused status is this function's own doing, so a 404 comes back as a
        // success with status 404 and no body. Both conditions are needed: a 404 whose
        // Content-Length is above the cap is stopped by the guard before this sink sees it and
        // stays an error.
        if (refused_status && head.error().kind == ErrorKind::Stopped) {
            response.body.clear();
            return response;
        }
        return std::unexpected(std::move(head.error()));
    }
    return response;
}

std::string status_text(int status) {
    static const std::map<int, std::string_view> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A code that is not in the table keeps its number: 299 gives "299 <unknown status code>".
    auto it = phrases.find(status);
    return fmt::format("{} {}", status, it == phrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace tavro::platform::http
