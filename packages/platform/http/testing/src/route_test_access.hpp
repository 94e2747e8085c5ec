#pragma once
// Inside the test support: adds and removes the fake's routes.

#include <string>
#include <utility>

#include "route.hpp"

namespace tavro::platform::http::detail {

struct RouteTestAccess {
    // Requests to host go to transport; an empty transport removes the route.
    static void set_route(const std::string& host, Transport transport) {
        routes().update([&](Routes& r) {
            if (transport) {
                r[host] = std::move(transport);
            } else {
                r.erase(host);
            }
        });
    }
};

}  // namespace tavro::platform::http::detail
