#pragma once
// The share's conversation with the desktop portal (ScreenCast): a session, the kind
// of source, the user's choice in the portal's chooser, and the PipeWire remote with
// the chosen node, handed to the share's PipeWire thread as one PortalOutcome.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "platform/dbus/dbus.hpp"
#include "sylde/screen_share/share.hpp"

namespace sylde {

// The PipeWire remote the portal opened and the node of the chosen stream. Dropping
// it unconsumed closes the descriptor.
struct PortalStream {
    tavro::platform::dbus::OwnedFd pipewire_fd;
    std::uint32_t node_id = 0;
};

struct PortalOutcome {
    std::variant<PortalStream, ScreenShareError> value;
};

// Completed (a value or the sender's release) when the share is over.
using ShareCancelSender = tavro::OneShotSender<std::monostate>;
using ShareCancelReceiver = tavro::OneShotReceiver<std::monostate>;

// The ScreenCast source types for a source id: 2 (windows) for "window:...", else 3.
std::uint32_t portal_source_types(std::string_view source_id);

// The portal thread's body: one outcome, then the session is held until the share is
// cancelled, and closed. A cancel while a request is pending (the chooser open)
// closes the request and the session at once and sends nothing.
void run_portal_thread(tavro::Sender<PortalOutcome> outcome, std::string source_id,
                       ShareCancelReceiver cancel);

}  // namespace sylde
