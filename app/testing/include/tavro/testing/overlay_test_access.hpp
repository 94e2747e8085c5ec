#pragma once
// Test-only: the overlay hub's locks poisoned as a failing holder would leave them.

#include "tavro/voice/overlay.hpp"

namespace tavro::voice {

struct OverlayHubTestAccess {
    static void poison_state(OverlayHub& hub) { hub.state_.poison_for_test(); }
    static void poison_clients(OverlayHub& hub) { hub.clients_.poison_for_test(); }
};

}  // namespace tavro::voice
