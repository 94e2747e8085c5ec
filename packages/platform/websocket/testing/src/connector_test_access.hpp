#pragma once
// Inside the test support: adds and removes the fake's connectors.

#include <string>
#include <utility>

#include "stream.hpp"

namespace tavro::platform::websocket::detail {

struct ConnectorTestAccess {
    // Connections to host go to connector; an empty connector removes the route.
    static void set_connector(const std::string& host, Connector connector) {
        connectors().update([&](Connectors& c) {
            if (connector) {
                c[host] = std::move(connector);
            } else {
                c.erase(host);
            }
        });
    }
};

}  // namespace tavro::platform::websocket::detail
