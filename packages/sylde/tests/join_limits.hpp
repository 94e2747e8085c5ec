#pragma once
// Test-only access to the time limits of a join and of a call's media session, and a scope
// that shortens them all.

#include "session_internal.hpp"
#include "signaling_test_access.hpp"
#include "sylde/call/call.hpp"

namespace sylde {

struct CallTestAccess {
    static void set_limits(const Call::Limits& limits) { Call::set_limits(limits); }
    static Call::Limits limits() { return Call::limits(); }
};

struct JoinLimits {
    Signaling::Limits signaling = {};
    Call::Limits call = {};
    MediaSession::Limits session = {};
};

// The limits for the lifetime of the object; the defaults come back after.
class ScopedJoinLimits {
  public:
    explicit ScopedJoinLimits(const JoinLimits& limits) {
        SignalingTestAccess::set_limits(limits.signaling);
        CallTestAccess::set_limits(limits.call);
        MediaSessionTestAccess::set_limits(limits.session);
    }
    ~ScopedJoinLimits() {
        SignalingTestAccess::set_limits(Signaling::Limits{});
        CallTestAccess::set_limits(Call::Limits{});
        MediaSessionTestAccess::set_limits(MediaSession::Limits{});
    }
    ScopedJoinLimits(const ScopedJoinLimits&) = delete;
    ScopedJoinLimits& operator=(const ScopedJoinLimits&) = delete;
};

}  // namespace sylde
