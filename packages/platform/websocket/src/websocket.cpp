/*
 * Opens WebSocket connections and hands out the handles that read and write them. connect() turns
 * the URL and options into a Target, failing before any network work when the URL or a header is
 * unusable. It then gets a Stream from the connector registered for the host, or from
 * connect_beast when there is none. Connection, ReadHalf and WriteHalf keep no protocol state
 * here: their calls forward to the one Stream they share, and split() turns a Connection into two
 * halves over that same Stream.
 */
#include "platform/websocket/websocket.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/url.hpp"
#include "stream.hpp"

namespace tavro::platform::websocket {

namespace detail {

namespace {

// Returns the connector by value, so connect() runs it after read() has returned. An empty
// Connector tests false there and selects the network.
Connector find_connector(std::string_view host) {
    return connectors().read([&](const Connectors& c) {
        auto it = c.find(host);
        return it == c.end() ? Connector{} : it->second;
    });
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61); the neighbours '@' and '[' become 0x60 and
    // 0x7b, just outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    // all_of is true for an empty range, hence the separate test for an empty name.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// CR, LF and NUL lie below 0x20 and are refused, so a value cannot start a new header line. An
// empty value passes, as do bytes from 0x80 up.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// options.headers is moved out only after every header has passed; on failure options is left as
// it was.
std::expected<Target, Error> make_target(std::string_view text, ConnectOptions& options) {
    auto url = Url::parse(text);
    if (!url) return std::unexpected(Error{fmt::format("invalid URL: {}", url.error().message())});
    Target t;
    if (url->scheme() == "wss") {
        t.tls = true;
    } else if (url->scheme() != "ws") {
        // The scheme is the one part of an unusable URL that may be shown, bounded.
        std::string scheme = url->scheme().substr(0, 32);
        return std::unexpected(Error{fmt::format("unsupported URL scheme \"{}\"", scheme)});
    }
    t.host = url->hostname();
    if (t.host.empty()) return std::unexpected(Error{"URL has no host"});
    t.port = url->port_number().value_or(t.tls ? 443 : 80);
    // Built before the brackets are stripped below: for [::1] on port 443 messages show
    // "[::1]:443", while host becomes "::1".
    t.peer = fmt::format("{}:{}", t.host, t.port);
    t.authority = url->host();
    auto kind = url->host_kind();
    t.host_is_ip = kind == Url::HostKind::Ipv4 || kind == Url::HostKind::Ipv6;
    if (kind == Url::HostKind::Ipv6 && t.host.size() >= 2 && t.host.front() == '[') {
        t.host = t.host.substr(1, t.host.size() - 2);
    }
    t.target = url->pathname() + url->search();
    // A URL with a query but no path must still give an absolute target: "?x=1" becomes "/?x=1".
    if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
    for (const Header& h : options.headers) {
        if (!valid_header_name(h.name))
            return std::unexpected(Error{"request header name is not valid"});
        if (!valid_header_value(h.value)) {
            return std::unexpected(
                Error{fmt::format("value of request header {} is not valid", h.name)});
        }
    }
    t.extra_headers = std::move(options.headers);
    t.deadline = options.deadline;
    return t;
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
               };
               return lower(x) == lower(y);
           });
}

std::vector<Header> request_headers(const Target& target, std::string_view key) {
    std::vector<Header> out{
        {"Host", target.authority},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", std::string(key)},
    };
    // A caller's header replaces the entry of the same name and moves to the end: "host" removes
    // the default "Host". Of two extra headers with one name, the later stays.
    for (const Header& h : target.extra_headers) {
        std::erase_if(out, [&](const Header& o) { return equal_ignoring_case(o.name, h.name); });
        out.push_back(h);
    }
    return out;
}

Seam<Connectors, ConnectorTestAccess>& connectors() {
    static Seam<Connectors, ConnectorTestAccess> seam;
    return seam;
}

}  // namespace detail

Task<std::expected<Frame, Error>> ReadHalf::read() {
    // This copy keeps the Stream alive while the read is suspended, even if the half goes away
    // meanwhile.
    std::shared_ptr<detail::Stream> stream = shared_->stream;
    detail::ReadResult r = co_await stream->read(std::nullopt);
    co_return std::move(r.frame);
}

Task<std::expected<void, Error>> WriteHalf::send_text(
    std::string text, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<detail::Stream> stream = shared_->stream;
    co_return co_await stream->send_text(std::move(text), deadline);
}

Task<std::expected<void, Error>> WriteHalf::close(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<detail::Stream> stream = shared_->stream;
    co_return co_await stream->close(deadline);
}

Task<std::expected<Frame, Error>> Connection::read_for(std::chrono::steady_clock::duration limit,
                                                       bool& timed_out) {
    std::shared_ptr<detail::Stream> stream = shared_->stream;
    detail::ReadResult r = co_await stream->read(limit);
    timed_out = r.timed_out;
    co_return std::move(r.frame);
}

Task<std::expected<void, Error>> Connection::send_text(std::string text) {
    std::shared_ptr<detail::Stream> stream = shared_->stream;
    co_return co_await stream->send_text(std::move(text), std::nullopt);
}

std::pair<ReadHalf, WriteHalf> Connection::split() && {
    // Copies shared_ before the next line moves it away; the other order would leave the read half
    // empty.
    ReadHalf read(shared_);
    return {std::move(read), WriteHalf(std::move(shared_))};
}

Task<std::expected<Connection, ConnectError>> connect(std::string url, ConnectOptions options) {
    auto target = detail::make_target(url, options);
    if (!target) co_return std::unexpected(ConnectError{false, std::move(target.error())});
    detail::StreamResult stream;
    // fake lives until the end of the if statement, so a connector that is a coroutine lambda
    // keeps its captures across the co_await.
    if (detail::Connector fake = detail::find_connector(target->host)) {
        stream = co_await fake(std::move(*target));
    } else {
        stream = co_await detail::connect_beast(std::move(*target));
    }
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return Connection(std::make_shared<ReadHalf::Shared>(std::move(*stream)));
}

}  // namespace tavro::platform::websocket
