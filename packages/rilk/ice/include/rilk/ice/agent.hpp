#pragma once
// The ICE agent's candidates, credentials and candidate pairs (pair formation, priorities
// and role changes). Connectivity checks build on this.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rilk/core/time_tricks.hpp"
#include "rilk/ice/candidate.hpp"
#include "rilk/ice/stun.hpp"

namespace rilk {

struct IceCredentials {
    std::string ufrag;
    std::string pwd;
    // A fresh ufrag of 16 and pwd of 22 characters from the CSPRNG.
    static IceCredentials new_();
    friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

enum class IceState : std::uint8_t {
    New = 0,
    Checking = 1,
    Connected = 2,
    Completed = 3,
    Disconnected = 4
};
enum class NominationState : std::uint8_t { None = 0, Nominated = 1, Attempt = 2, Success = 3 };
enum class PairState : std::uint8_t { Waiting = 0, InProgress = 1, Succeeded = 2 };

struct BindingAttempt {
    Instant sent_at;
    std::optional<Instant> reply_at;
    TransactionId transaction_id{};
    bool nominating = false;
    bool controlling = false;
};

struct CandidatePair {
    static constexpr std::size_t kAttemptsCapacity = 18;

    std::optional<std::size_t> learned_local;
    std::deque<BindingAttempt> attempts;
    std::optional<Instant> next_attempt_cache;
    std::optional<Instant> last_remote_request;
    std::size_t local = 0;
    std::size_t remote = 0;
    std::uint64_t priority = 0;
    std::uint64_t remote_requests = 0;
    std::string id;  // 20 characters
    PairState state = PairState::Waiting;
    CandidateKind local_kind = CandidateKind::Host;
    CandidateKind remote_kind = CandidateKind::Host;
    NominationState nomination_state = NominationState::None;
};

// A binding request received before the peer's credentials were known.
struct PendingStunRequest {
    std::optional<std::uint64_t> ice_controlled;
    std::optional<std::uint64_t> ice_controlling;
    std::string remote_ufrag;  // right part of USERNAME
    Instant received_at;
    SocketAddr source;
    SocketAddr destination;
    TransactionId transaction_id{};
    std::uint32_t priority = 0;
    bool use_candidate = false;
    Protocol protocol = Protocol::Udp;
};

// A datagram the agent wants sent (at most 1150 bytes).
struct IceTransmit {
    Protocol protocol = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> contents;
};

struct AgentEvent {
    // Send media from `source` (our base) to `destination`.
    struct NominatedSend {
        Protocol protocol;
        SocketAddr source;
        SocketAddr destination;
    };
    struct LocalCredentials {
        std::string ufrag;
        std::string pwd;
    };
    struct StateChange {
        IceState state;
    };
    // First authenticated message from this address.
    struct DiscoveredRecv {
        Protocol protocol;
        SocketAddr source;
    };
    std::variant<NominatedSend, LocalCredentials, StateChange, DiscoveredRecv> value;
};

class IceAgent {
  public:
    static constexpr std::size_t kDefaultMaxPairs = 100;
    static constexpr std::size_t kMaxPendingRequests = 100;
    static constexpr std::size_t kStunBufferSize = 1150;
    static constexpr Duration kCheckPacing = std::chrono::milliseconds(50);
    static constexpr Duration kIdleWakeup = std::chrono::seconds(3);
    static constexpr Duration kRemoteRequestWindow = std::chrono::seconds(15);
    // MESSAGE-INTEGRITY does not cover the source address: a replayed request can come from
    // any number of ports. Peer-reflexive candidates learned from requests and the
    // remembered source addresses are capped (the oldest go first).
    static constexpr std::size_t kMaxLearnedRemotes = 64;
    static constexpr std::size_t kMaxDiscovered = 64;

    IceAgent();
    explicit IceAgent(IceCredentials local);

    // Adds one of our candidates; false when it was ignored or dropped.
    bool add_own_candidate(Candidate c);
    // Adds one of the peer's candidates; false when it was ignored or dropped (wrong
    // component or ufrag, a priority out of range, a duplicate).
    bool add_peer_candidate(Candidate c);
    void set_peer_credentials(IceCredentials remote);

    // (username, password) for requests we send and responses we check (false), or for
    // requests we check and responses we sign (true).
    std::pair<std::string, std::string> stun_auth(bool is_reply) const;

    // Changes the role; every pair priority is recomputed and the pairs re-sorted.
    void set_controlling(bool controlling);
    void set_ice_lite(bool lite) { ice_lite_ = lite; }
    void set_max_pairs(std::optional<std::size_t> max) { max_pairs_ = max; }

    // Forms pairs between the given local and remote candidates (indexes).
    void pair_up(std::span<const std::size_t> locals, std::span<const std::size_t> remotes);

    const std::vector<Candidate>& local_candidates() const { return local_candidates_; }
    const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
    const std::vector<CandidatePair>& pairs() const { return pairs_; }
    const IceCredentials& local_credentials() const { return local_credentials_; }
    const std::optional<IceCredentials>& remote_credentials() const { return remote_credentials_; }
    bool controlling() const { return controlling_; }
    bool ice_lite() const { return ice_lite_; }
    std::uint64_t tie_breaker() const { return tie_breaker_; }
    bool pairs_truncated() const { return pairs_truncated_; }
    IceState state() const { return state_; }

    // One received STUN Binding message (already parsed). Anything malformed,
    // unauthenticated or unmatched is ignored.
    void handle_packet(Instant now, const StunMessage& message, SocketAddr source,
                       SocketAddr destination, Protocol protocol);
    // Runs the timers: state, queued requests, pair removal, one binding request when due.
    void handle_timeout(Instant now);
    // None before the first timer run.
    std::optional<Instant> next_wakeup() const;
    std::optional<IceTransmit> poll_transmit();
    std::optional<AgentEvent> poll_event();

    // Retransmission settings (defaults 9, 250 ms, 3 s); cached attempt times are dropped.
    void set_timing(std::size_t max_attempts, Duration initial_rto, Duration max_rto);
    void set_sha1_hmac_provider(std::shared_ptr<const Sha1HmacProvider> hmac);

    std::size_t pending_requests() const { return pending_.size(); }
    std::uint64_t binding_requests_sent() const { return stats_requests_sent_; }
    std::uint64_t binding_responses_received() const { return stats_responses_received_; }
    std::uint64_t binding_requests_handled() const { return stats_requests_handled_; }
    // Binding requests and responses whose MESSAGE-INTEGRITY verified (queued, acted on or
    // not).
    std::uint64_t authenticated_received() const { return stats_authenticated_; }
    std::uint64_t discovered_addresses() const { return stats_discovered_; }
    // Source addresses remembered as discovered (at most kMaxDiscovered).
    std::size_t discovered_remembered() const { return discovered_order_.size(); }

    // Whether a connectivity check to this remote address has succeeded.
    bool remote_verified(Protocol protocol, const SocketAddr& address) const;

    // Whether the pair can still get a successful check at `now`.
    bool can_succeed(const CandidatePair& pair, Instant now) const;
    // When the pair's next binding request is due.
    Instant next_attempt_time(const CandidatePair& pair, Instant now) const;

  private:
    void handle_request(const PendingStunRequest& req);
    void handle_response(Instant now, const StunMessage& message);
    void nomination_selection();
    void evaluate_state(Instant now);
    void set_state(IceState s);
    void send_binding_request(std::size_t pair_index, Instant now);
    void send_response(const StunMessage& message, const SocketAddr& from, const SocketAddr& to,
                       Protocol protocol);
    void discovered(Protocol protocol, const SocketAddr& source);
    Duration rto_for(std::size_t exponent) const;
    Duration check_window() const;
    CandidatePair* find_pair(const std::string& id);

    std::uint64_t priority_of(const Candidate& local, const Candidate& remote) const;
    void remove_pairs_with_local(std::size_t local);
    void sort_pairs();
    // Cuts the list to the pair limit from its low-priority end; a nominated pair stays.
    void truncate_pairs();
    // Stores a peer-reflexive candidate learned from a request; at the cap it takes the slot
    // of the oldest learned one that no nominated pair uses. None when every one is in use.
    std::optional<std::size_t> learn_remote(Candidate c);

    std::optional<std::size_t> max_pairs_;
    IceCredentials local_credentials_;
    std::vector<Candidate> local_candidates_;
    std::vector<Candidate> remote_candidates_;
    std::vector<CandidatePair> pairs_;
    std::optional<IceCredentials> remote_credentials_;
    LocalPreferenceFn local_preference_ = default_local_preference;
    std::uint64_t tie_breaker_;
    bool ice_lite_ = false;
    bool pairs_truncated_ = false;
    bool controlling_ = false;
    IceState state_ = IceState::New;

    std::shared_ptr<const Sha1HmacProvider> hmac_;
    std::deque<IceTransmit> transmits_;
    std::deque<AgentEvent> events_;
    std::deque<PendingStunRequest> pending_;
    std::size_t max_attempts_ = 9;
    Duration initial_rto_ = std::chrono::milliseconds(250);
    Duration max_rto_ = std::chrono::seconds(3);
    std::optional<Instant> last_now_;
    std::set<std::pair<Protocol, SocketAddr>> discovered_;
    std::deque<std::pair<Protocol, SocketAddr>> discovered_order_;
    std::deque<std::size_t> learned_order_;  // remote candidate indexes, oldest first
    std::optional<std::pair<std::string, std::uint64_t>> nominated_;
    std::uint64_t stats_requests_sent_ = 0;
    std::uint64_t stats_responses_received_ = 0;
    std::uint64_t stats_requests_handled_ = 0;
    std::uint64_t stats_authenticated_ = 0;
    std::uint64_t stats_discovered_ = 0;
};

// MESSAGE-INTEGRITY of a received message with the password of its direction: our pwd for
// requests to us, the peer's for responses to us (false while the peer's is unknown).
bool check_integrity(const StunMessage& message, const IceAgent& agent, bool is_request,
                     const Sha1HmacProvider& hmac);

}  // namespace rilk
