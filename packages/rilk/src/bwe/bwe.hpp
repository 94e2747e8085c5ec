#pragma once
// The send-side bandwidth estimator: the delay-based, loss-based, acknowledged-bitrate, probe
// and application-limited parts, combined into one target bitrate.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "bwe/acked_bitrate_estimator.hpp"
#include "bwe/alr_detector/alr_detector.hpp"
#include "bwe/delay/control.hpp"
#include "bwe/delay/trendline.hpp"
#include "bwe/loss_controller.hpp"
#include "bwe/probe/probe.hpp"
#include "bwe/send_log.hpp"

namespace rilk {

enum class LimitReason : std::uint8_t {
    LossIncreasing = 0,
    LossLimited = 1,
    DelayLimited = 2,
    DelayOveruse = 3,
};

class Bwe {
  public:
    static constexpr std::size_t kRttSamples = 32;
    static constexpr std::size_t kUpdatedClusters = 10;

    explicit Bwe(Bitrate initial);

    void apply_feedback(const TwccReportView& view, Instant now);
    std::optional<Bitrate> update_target(Instant now);
    std::optional<Bitrate> estimate() const;
    std::optional<Duration> rtt() const;

    // What the application would like to send; non-zero values enable probing.
    void set_desired_bitrate(Bitrate b) { desired_bitrate = b.bps; }

    DelayEstimator delay;
    DelayControl delay_control;
    LossController loss;
    AckedBitrateEstimator acked;
    ProbeControl probe;
    AlrDetector alr;
    std::vector<ProbeClusterStats> cluster_stats;
    std::optional<Instant> first_feedback;
    Instant last_feedback = already_happened();
    std::deque<Duration> rtt_samples;
    std::optional<double> smoothed_rtt;
    double rtt_variance = 0;
    double rtt_deviation = 0;
    std::deque<TwccClusterId> updated_clusters;
    std::optional<std::pair<Bitrate, Instant>> recent_probe;
    std::optional<Bitrate> last_target;
    double desired_bitrate = 0;
    // Padding to keep the estimate alive while media is idle (for medias that allow it).
    bool padding_enabled = true;
    std::optional<Bitrate> last_probe_result;  // of the latest report, for inspection

    // Reporting: the estimate history (mean reported by output polling).
    std::deque<std::pair<Instant, Bitrate>> history;
    bool new_estimate = false;
    std::optional<double> last_reported;
    static constexpr Duration kHistoryAge = std::chrono::seconds(1);

  private:
    std::optional<double> loss_candidate() const;
    std::vector<AckedPacket> acked_scratch_;
    std::vector<LossSample> loss_scratch_;
};

}  // namespace rilk
