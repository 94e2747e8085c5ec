#pragma once
// Inside the layer: what get_streaming made of a URL, and the transports behind it (the
// libcurl client and the test fake's routes). Not for users of the layer.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace tavro::platform::http::detail {

struct Target {
    std::string url;   // the URL as sent: serialised, without fragment
    bool tls = false;  // https
    bool loopback = false;
    std::string host;  // lower case, IPv6 in brackets, as the URL serialises it
    std::string peer;  // host:port, the only part of the URL that error texts show
};

// Parses url and applies the scheme rule (https, or http to a loopback host).
std::expected<Target, Error> make_target(std::string_view url);

// A transport calls sink.head once with the final response's head before it hands over any
// body bytes, also when the body is empty; a false answer of the sink ends the request
// with ErrorKind::Stopped.
using Transport = std::function<std::expected<Head, Error>(const Target&, const Options&, Sink&)>;

// Routes requests to host (as Target::host) to transport in place of the network: the test
// fake's hook. An empty transport removes the route.
void set_route(const std::string& host, Transport transport);

// The real client.
std::expected<Head, Error> curl_get(const Target& target, const Options& options, Sink& sink);

}  // namespace tavro::platform::http::detail
