#pragma once
// The pacers: which send stream may put its next packet on the wire, and when. The leaky
// pacer spreads media at a rate derived from the estimate and decides padding for probes;
// the pass-through pacer lets streams take turns without a rate.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bwe/probe/probe.hpp"
#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"
#include "rilk/streams/tx.hpp"

namespace rilk {

using QueueKey = std::pair<Mid, std::optional<Rid>>;

struct QueueState {
    Instant snapshot_time{};
    Duration queue_time{0};
    std::optional<Instant> last_send;
    std::optional<Instant> first_unsent_at;
    std::uint64_t unsent_bytes = 0;
    std::uint32_t unsent_count = 0;
    std::uint8_t priority = 2;  // 0 media queued, 1 only padding, 2 nothing
    QueueKey key;
    bool is_audio = true;
    bool can_pad = false;
};

using TxStreams = std::vector<std::unique_ptr<StreamTx>>;

class LeakyPacer {
  public:
    static constexpr double kPaddingRate = 50'000;
    static constexpr Duration kQueueLimit = std::chrono::seconds(2);
    static constexpr Duration kCeiling = std::chrono::milliseconds(40);

    explicit LeakyPacer(Bitrate initial) : base_rate(initial.bps * 2) {}

    void handle_timeout(Instant now, TxStreams& streams);
    void set_rates(Bitrate estimate, bool padding_allowed);

    // Hand-off to the send path: the queue that may send now, taken out.
    std::optional<QueueKey> take_chosen();
    // What the send path reports after each RTP packet.
    void on_sent(Instant now, std::uint64_t size);
    // The next instant the pacer wants a timeout, with its reason.
    std::pair<std::optional<Instant>, std::uint8_t> next_timeout() const;

    std::optional<TwccClusterId> finished_cluster;
    std::vector<QueueState> queue_states;
    std::deque<ProbeCluster> probe_clusters;
    std::optional<Instant> last_handle;
    std::optional<Instant> last_send;
    std::optional<Instant> next_poll;
    std::uint8_t poll_reason = 0;
    double base_rate;
    double pacing_rate = 0;
    double padding_rate = 0;
    std::int64_t media_debt = 0;
    std::int64_t padding_debt = 0;
    bool poll_pending = true;
    bool can_pad = false;
    std::optional<QueueKey> chosen;

  private:
    void decide(Instant now);
};

class NullPacer {
  public:
    void handle_timeout(const TxStreams& streams);
    // The stream to send on: the first never sent on, else the one that sent longest ago.
    // Streams with pending repairs or padding take part as well as streams with queued media.
    StreamTx* choose(TxStreams& streams);
    void on_sent(const QueueKey& key, Instant now) { last_send[key] = now; }
    std::optional<Instant> next_timeout() const;

    std::map<QueueKey, Instant> last_send;
    bool chosen_any = true;
};

}  // namespace rilk
