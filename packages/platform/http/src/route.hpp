#pragma once
// Inside the layer: what get_streaming made of a URL, and the transports behind it (the
// libcurl client and the test fake's routes). Not for users of the layer.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/seam.hpp"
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

struct RouteTestAccess;
using Routes = std::map<std::string, Transport, std::less<>>;
// Hosts (as Target::host) whose requests go to a transport in place of the network: the
// test fake's routes, set through RouteTestAccess.
Seam<Routes, RouteTestAccess>& routes();

// The real client.
std::expected<Head, Error> curl_get(const Target& target, const Options& options, Sink& sink);

}  // namespace tavro::platform::http::detail
