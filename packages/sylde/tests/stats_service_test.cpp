// Call statistics in calls through the loopback voice service, whose media path answers the
// transport-wide sequence numbers with transport-wide feedback: "rttMs" follows the delay
// added on the path and "egressLoss" the share of packets the service drops.
//
// The delay is added by netem on loopback when the test runs behind with_netem.sh and the
// machine allows it (TAVRO_NETEM_DELAY_MS then holds the delay each way), and by the
// service's own send path ("delay" fault) in any case.

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include "service_rig.hpp"

using namespace svc;
using C = ControllerCommand;

namespace {

// Milliseconds netem adds to every packet on loopback, 0 without it.
double netem_delay_ms() {
    const char* v = getenv("TAVRO_NETEM_DELAY_MS");
    return v ? std::atof(v) : 0.0;
}

double median(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

class StatsService : public ServiceTest {
  protected:
    // Joins through the fault's URL and waits for the connected state.
    void join(BackgroundController& controller, const std::string& fault, int room) {
        ASSERT_TRUE(controller.send(C{C::Join{url(fault), "stats " + fault, id(room)}}));
        ASSERT_EQ(controller.next_starting("state connected", 60s),
                  "state connected room " + id(room).to_string() + " code -");
    }

    // Plays in real time, one 20 ms period at a time (the statistics come once a second),
    // until `count` statistics events have carried both a round-trip time and an egress
    // loss; their values.
    std::pair<std::vector<float>, std::vector<float>> samples(BackgroundController& controller,
                                                              std::size_t count) {
        std::vector<float> rtt, loss;
        std::size_t seen = 0;
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (rtt.size() < count && std::chrono::steady_clock::now() < end) {
            host->advance(960);
            (void)host->take_output("spk");
            std::this_thread::sleep_for(20ms);
            (void)controller.take();
            for (; seen < controller.stats.size(); ++seen) {
                const CallStatsEvent& s = controller.stats[seen];
                if (!s.rtt_ms || !s.egress_loss) continue;
                rtt.push_back(*s.rtt_ms);
                loss.push_back(*s.egress_loss);
            }
        }
        EXPECT_GE(rtt.size(), count) << "statistics with a round-trip time and an egress loss";
        return {rtt, loss};
    }
};

}  // namespace

TEST_F(StatsService, RoundTripTimeFollowsTheAddedDelayAndEgressLossTheDroppedShare) {
    const double link = netem_delay_ms();
    struct Row {
        const char* fault;
        double added_ms;  // by the service, on top of netem's both ways
        double dropped;
    };
    const Row rows[] = {{"", 0, 0}, {"delay=150", 150, 0}, {"loss=10", 0, 0.1}};
    int room = 60;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("fault \"") + row.fault + "\", netem " + std::to_string(link));
        BackgroundController a;
        join(a, row.fault, room++);
        if (HasFatalFailure()) return;
        const auto [rtt, loss] = samples(a, 6);
        if (rtt.empty()) continue;

        // Every round trip takes at least what the path adds, and load only adds to it: the
        // shortest is within a fifth of the added delay.
        const double added = 2 * link + row.added_ms;
        const double shortest = *std::min_element(rtt.begin(), rtt.end());
        EXPECT_GE(shortest, 0.0);
        if (added > 0) {
            EXPECT_NEAR(shortest, added, 0.2 * added) << ::testing::PrintToString(rtt);
        }

        // Every packet the service reports is received, or one in ten is not.
        if (row.dropped == 0) {
            EXPECT_EQ(*std::max_element(loss.begin(), loss.end()), 0.0f)
                << ::testing::PrintToString(loss);
        } else {
            EXPECT_NEAR(median(loss), row.dropped, 0.3 * row.dropped)
                << ::testing::PrintToString(loss);
        }
        ASSERT_TRUE(a.send(C{C::Leave{}}));
        EXPECT_EQ(a.next_starting("state idle"), "state idle room - code -");
    }
}
