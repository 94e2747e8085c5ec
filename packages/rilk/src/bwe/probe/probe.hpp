#pragma once
// Probing: the controller that decides when to request a probe and at which rate, the cluster
// the pacer sends, and the statistics of each cluster's feedback.

#include <cstdint>
#include <deque>
#include <optional>

#include "bwe/send_log.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"

namespace rilk {

enum class ProbeKind : std::uint8_t {
    Initial = 0,
    Further = 1,
    AllocationAlr = 2,
    PeriodicAlr = 3,
    DropRecovery = 4,
    Stale = 5,
};

struct ProbeRequest {
    Duration min_probe_duration = std::chrono::milliseconds(15);
    Duration min_probe_delta = std::chrono::milliseconds(2);
    std::uint64_t id = 0;
    Bitrate target;
    std::uint64_t min_packets = 5;
    ProbeKind kind = ProbeKind::Initial;
};

struct ProbeCluster {
    std::optional<Instant> start_time;
    std::uint64_t bytes_sent = 0;
    std::uint64_t packets_sent = 0;
    ProbeRequest request;
    Instant last_padding_time = already_happened();

    Instant next_send_time() const;
    // round(duration x target / 8) bytes, the amount that completes the cluster.
    std::uint64_t wanted_bytes() const;
    bool complete() const;
};

struct ProbeClusterStats {
    std::optional<Instant> first_send, last_send, first_recv, last_recv;
    std::uint64_t last_send_size = 0;
    std::uint64_t first_recv_size = 0;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    ProbeRequest request;
    Instant created{};
    Instant deadline = not_happening();

    void add(const TwccSendRecord& r);
    // The bitrate the path delivered, when the cluster's feedback suffices.
    std::optional<Bitrate> evaluate() const;
};

class ProbeControl {
  public:
    // The triggers, in the order the timer tries them.
    bool initial(Instant now);
    bool further(Instant now);
    bool allocation(Instant now);
    bool drop_recovery(Instant now);
    bool alr_periodic(Instant now);
    bool stale(Instant now);
    Instant next_wakeup(Instant now);
    void wake_now();
    void set_probing_allowed(bool allowed);
    // One timer run (wakeup due): returns the request to turn into a cluster.
    std::optional<ProbeRequest> run(Instant now);

    std::optional<Bitrate> max_allocated;
    std::optional<Bitrate> reported;
    std::optional<std::optional<Bitrate>> at_probe;  // outer absent: never probed
    std::optional<Instant> last_probe_time;
    ProbeKind last_kind = ProbeKind::Initial;
    Bitrate min_to_probe_further;
    std::deque<ProbeRequest> requests;
    std::uint64_t next_id = 0;
    std::optional<Bitrate> prev_allocated;
    std::optional<Bitrate> prev_estimate;
    std::optional<Instant> estimate_changed_at;
    std::optional<Instant> alr_start;
    std::optional<Instant> alr_end;
    std::optional<Instant> last_stale_check;
    Bitrate drop_from;
    std::optional<Instant> drop_time;
    Instant wakeup = not_happening();
    std::optional<Instant> cached_1s, cached_5s, cached_15s;
    bool probing_allowed = false;
    std::uint8_t limit_reason = 2;

    void clear_caches() { cached_1s = cached_5s = cached_15s = std::nullopt; }

  private:
    bool in_alr() const { return alr_start && !alr_end; }
    bool waiting_guard(Instant now) const;
    void push(double bps, ProbeKind kind, Instant now);
    void mark(double bps, ProbeKind kind, Instant now);
};

}  // namespace rilk
