#pragma once
// Test-only access to the signaling connection's time limits.

#include "sylde/signaling/signaling.hpp"

namespace sylde {

struct SignalingTestAccess {
    static void set_limits(const Signaling::Limits& limits) { Signaling::set_limits(limits); }
    static Signaling::Limits limits() { return Signaling::limits(); }
};

// Shortened limits for the lifetime of the object; the defaults come back after.
class ScopedSignalingLimits {
  public:
    explicit ScopedSignalingLimits(const Signaling::Limits& limits) {
        SignalingTestAccess::set_limits(limits);
    }
    ~ScopedSignalingLimits() { SignalingTestAccess::set_limits(Signaling::Limits{}); }
    ScopedSignalingLimits(const ScopedSignalingLimits&) = delete;
    ScopedSignalingLimits& operator=(const ScopedSignalingLimits&) = delete;
};

}  // namespace sylde
