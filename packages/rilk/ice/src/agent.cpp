/*
 * Runs an ICE agent without sockets or a clock: the caller passes in parsed messages and the
 * current time, drains queued datagrams and events through the poll methods and asks next_wakeup
 * when to call handle_timeout again. Candidates of both sides are combined into pairs, sorted with
 * the highest priority first, and checks on them lead to a nominated pair and to state changes.
 * Pairs refer to candidates by index, so candidates are marked discarded or overwritten in place,
 * not erased. Sorting and removal move pairs about, which is why code looks them up again by id.
 */
#include "rilk/ice/agent.hpp"

#include <algorithm>

#include "rilk/core/fatal.hpp"
#include "rilk/core/id.hpp"
#include "rilk/crypto/provider.hpp"

namespace rilk {

IceCredentials IceCredentials::new_() {
    return IceCredentials{secure_random_id_of(16), secure_random_id_of(22)};
}

IceAgent::IceAgent() : IceAgent(IceCredentials::new_()) {}

IceAgent::IceAgent(IceCredentials local)
    : local_credentials_(std::move(local)),
      tie_breaker_(secure_random_u64()),
      hmac_(CryptoProvider::new_default()->sha1_hmac_provider) {}

void IceAgent::set_peer_credentials(IceCredentials remote) {
    // Requests queued before this point are not replayed here; handle_timeout takes them up one
    // per call.
    remote_credentials_ = std::move(remote);
}

void IceAgent::set_sha1_hmac_provider(std::shared_ptr<const Sha1HmacProvider> hmac) {
    // A null provider is ignored, since hmac_ is dereferenced without a check.
    if (hmac) hmac_ = std::move(hmac);
}

void IceAgent::set_timing(std::size_t max_attempts, Duration initial_rto, Duration max_rto) {
    // At least one attempt is needed because max_attempts_ - 1 is computed on an unsigned value,
    // where 0 would wrap.
    max_attempts_ = std::clamp<std::size_t>(max_attempts, 1, CandidatePair::kAttemptsCapacity);
    initial_rto_ = initial_rto;
    max_rto_ = max_rto;
    for (CandidatePair& p : pairs_) p.next_attempt_cache.reset();
}

std::pair<std::string, std::string> IceAgent::stun_auth(bool is_reply) const {
    if (is_reply) return {"not_used:not_used", local_credentials_.pwd};
    if (!remote_credentials_) fatal("Remote ICE credentials");
    // The receiver's ufrag comes first: with peer "abcd" and our "wxyz" the name is "abcd:wxyz".
    // handle_packet expects the mirror image, our own ufrag on the left.
    return {remote_credentials_->ufrag + ":" + local_credentials_.ufrag, remote_credentials_->pwd};
}

// The controlling side's priority goes first, so both agents compute the same value for a pair as
// long as their roles are opposite.
std::uint64_t IceAgent::priority_of(const Candidate& local, const Candidate& remote) const {
    const std::uint32_t l = local.prio();
    const std::uint32_t r = remote.prio();
    return controlling_ ? pair_priority(l, r) : pair_priority(r, l);
}

void IceAgent::sort_pairs() {
    // Stable insertion sort, highest priority first: the list is short and mostly sorted.
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        // Finds the first pair with a strictly lower priority, so equal ones keep their order. For
        // 9, 5, 7 the 7 lands before the 5, and the rotation shifts the 5 back by one.
        auto at = std::upper_bound(
            pairs_.begin(), it, it->priority,
            [](std::uint64_t p, const CandidatePair& q) { return p > q.priority; });
        std::rotate(at, it, it + 1);
    }
}

void IceAgent::set_controlling(bool controlling) {
    if (controlling_ == controlling) return;
    controlling_ = controlling;
    for (CandidatePair& p : pairs_)
        p.priority = priority_of(local_candidates_[p.local], remote_candidates_[p.remote]);
    sort_pairs();
}

void IceAgent::remove_pairs_with_local(std::size_t local) {
    // Attempts go with their pair, so late replies to them no longer match. nominated_ may still
    // name a removed pair until nomination_selection finds it missing and chooses anew.
    std::erase_if(pairs_, [local](const CandidatePair& p) { return p.local == local; });
}

bool IceAgent::add_own_candidate(Candidate c) {
    if (ice_lite_ && c.kind != CandidateKind::Host) return false;
    if (!c.local_preference) {
        std::size_t same = 0;
        for (const Candidate& o : local_candidates_)
            if (o.kind == c.kind && o.address.ip.family == c.address.ip.family) ++same;
        c.local_preference = local_preference_(c, same);
    }
    c.ufrag = local_credentials_.ufrag;
    c.component = 1;

    std::size_t index = local_candidates_.size();
    const auto same_place = [&c](const Candidate& o) {
        return o.address == c.address && o.base_or_address() == c.base_or_address() &&
               o.protocol == c.protocol;
    };
    // An active candidate at the same place is compared first, so that a revived one can
    // never stand beside its replacement.
    auto active = std::find_if(local_candidates_.begin(), local_candidates_.end(),
                               [&](const Candidate& o) { return !o.discarded && same_place(o); });
    // Revival keeps the old entry with its index and priority, and the new candidate's own values
    // are dropped.
    auto revivable =
        std::find_if(local_candidates_.begin(), local_candidates_.end(), [&](const Candidate& o) {
            return o.discarded && same_place(o) && o.kind == c.kind &&
                   o.related_address == c.related_address;
        });
    if (active != local_candidates_.end()) {
        // A lower priority loses to the active candidate, while an equal one replaces it: 100
        // against 100 is not less, so the old entry is discarded.
        if (c.prio() < active->prio()) return false;
        // Taken before push_back, which may reallocate and invalidate the iterator.
        const std::size_t at = static_cast<std::size_t>(active - local_candidates_.begin());
        active->discarded = true;
        remove_pairs_with_local(at);
        local_candidates_.push_back(std::move(c));
    } else if (revivable != local_candidates_.end()) {
        revivable->discarded = false;
        index = static_cast<std::size_t>(revivable - local_candidates_.begin());
    } else {
        local_candidates_.push_back(std::move(c));
    }

    const Candidate& added = local_candidates_[index];
    std::vector<std::size_t> remotes;
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
        const Candidate& r = remote_candidates_[i];
        if (!r.discarded && r.address.ip.family == added.address.ip.family) remotes.push_back(i);
    }
    const std::size_t locals[1] = {index};
    pair_up(locals, remotes);
    return true;
}

bool IceAgent::add_peer_candidate(Candidate c) {
    if (c.component != 1) return false;
    // A candidate without a ufrag passes, and so does any ufrag while the peer's is still unknown.
    if (c.ufrag && remote_credentials_ && *c.ufrag != remote_credentials_->ufrag) return false;
    // Peer data never reaches the priority assertion.
    if (!c.prio_is_valid()) return false;
    c.ufrag.reset();

    const auto same = [&c](const Candidate& o) {
        return o.address == c.address && o.base_or_address() == c.base_or_address() &&
               o.protocol == c.protocol && o.kind == c.kind &&
               o.related_address == c.related_address;
    };
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
        const Candidate& o = remote_candidates_[i];
        // Only a duplicate that some pair uses is refused. One whose pairs were removed, say after
        // failed checks, is let through so that it can be paired again.
        const bool used = std::any_of(pairs_.begin(), pairs_.end(),
                                      [i](const CandidatePair& p) { return p.remote == i; });
        if (used && same(o) && !o.discarded) return false;
    }

    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
        Candidate& o = remote_candidates_[i];
        // The signalled candidate takes over the slot of one learned from a request to the same
        // address. Keeping the index leaves existing pairs pointing at it.
        if (o.kind == CandidateKind::PeerReflexive && o.foundation &&
            *o.foundation == kTmpPrflxFoundation && o.address == c.address) {
            o = c;
            index = i;
            break;
        }
    }
    if (!index) {
        for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
            Candidate& o = remote_candidates_[i];
            if (o.discarded && same(o)) {
                o.discarded = false;
                index = i;
                break;
            }
        }
    }
    if (!index) {
        remote_candidates_.push_back(std::move(c));
        index = remote_candidates_.size() - 1;
    }

    const Candidate& added = remote_candidates_[*index];
    std::vector<std::size_t> locals;
    for (std::size_t i = 0; i < local_candidates_.size(); ++i) {
        const Candidate& l = local_candidates_[i];
        if (!l.discarded && l.address.ip.family == added.address.ip.family) locals.push_back(i);
    }
    const std::size_t remotes[1] = {*index};
    pair_up(locals, remotes);
    return true;
}

void IceAgent::pair_up(std::span<const std::size_t> locals, std::span<const std::size_t> remotes) {
    // A candidate's entry may have been overwritten since the pair was formed, so the copied kinds
    // are refreshed.
    for (CandidatePair& p : pairs_) {
        p.local_kind = local_candidates_[p.local].kind;
        p.remote_kind = remote_candidates_[p.remote].kind;
    }
    for (std::size_t li : locals) {
        for (std::size_t ri : remotes) {
            const Candidate& l = local_candidates_[li];
            const Candidate& r = remote_candidates_[ri];
            if (l.protocol != r.protocol) continue;
            CandidatePair fresh;
            fresh.local = li;
            fresh.remote = ri;
            fresh.priority = priority_of(l, r);
            fresh.id = random_id();
            fresh.local_kind = l.kind;
            fresh.remote_kind = r.kind;

            // Checks leave from the base, so a host candidate and a reflexive one based on it
            // would send the same datagrams to a remote; only one such pair is kept.
            auto redundant =
                std::find_if(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
                    const Candidate& pl = local_candidates_[p.local];
                    const Candidate& pr = remote_candidates_[p.remote];
                    return pl.base_or_address() == l.base_or_address() && pr.address == r.address &&
                           pl.protocol == l.protocol && pr.protocol == r.protocol;
                });
            if (redundant != pairs_.end()) {
                // The existing pair wins ties and keeps its history; a better one replaces it
                // under a new id, so replies to old attempts go unmatched.
                if (redundant->priority < fresh.priority) {
                    // The fresh pair has no attempts, so a nominating request already under way
                    // must be sent again: Attempt goes back to Nominated, while Success carries
                    // over.
                    fresh.nomination_state = redundant->nomination_state == NominationState::Attempt
                                                 ? NominationState::Nominated
                                                 : redundant->nomination_state;
                    // For a lite agent the time of the last request decides when a pair expires,
                    // so it must move along.
                    if (ice_lite_) {
                        fresh.remote_requests = redundant->remote_requests;
                        fresh.last_remote_request = redundant->last_remote_request;
                    }
                    *redundant = std::move(fresh);
                }
                continue;
            }
            pairs_.push_back(std::move(fresh));
        }
    }
    sort_pairs();
    truncate_pairs();
}

void IceAgent::truncate_pairs() {
    const std::size_t max = max_pairs_.value_or(kDefaultMaxPairs);
    while (pairs_.size() > max) {
        auto victim = pairs_.end();
        // Walks up from the lowest priority, passing over nominated pairs. With a limit of 2 and
        // priorities 9, 7 and 5, a nominated 5 stays and the 7 goes.
        for (auto it = pairs_.end(); it != pairs_.begin();) {
            --it;
            const bool selected = nominated_ && it->id == nominated_->first;
            if (it->nomination_state == NominationState::None && !selected) {
                victim = it;
                break;
            }
        }
        // When every pair is nominated or selected, the list stays above the limit.
        if (victim == pairs_.end()) return;
        pairs_.erase(victim);
        pairs_truncated_ = true;
    }
}

std::optional<std::size_t> IceAgent::learn_remote(Candidate c) {
    // A signalled candidate may have taken a learned one's place since.
    std::erase_if(learned_order_, [&](std::size_t i) {
        const Candidate& o = remote_candidates_[i];
        return o.kind != CandidateKind::PeerReflexive || !o.foundation ||
               *o.foundation != kTmpPrflxFoundation;
    });
    if (learned_order_.size() < kMaxLearnedRemotes) {
        remote_candidates_.push_back(std::move(c));
        learned_order_.push_back(remote_candidates_.size() - 1);
        return learned_order_.back();
    }
    // One pass over the pairs: the few remotes a nominated pair uses.
    std::vector<std::size_t> nominated;
    for (const CandidatePair& p : pairs_) {
        const bool selected = nominated_ && p.id == nominated_->first;
        if (selected || p.nomination_state != NominationState::None) nominated.push_back(p.remote);
    }
    const auto in_use = [&](std::size_t remote) {
        return std::find(nominated.begin(), nominated.end(), remote) != nominated.end();
    };
    auto oldest = std::find_if(learned_order_.begin(), learned_order_.end(),
                               [&](std::size_t i) { return !in_use(i); });
    if (oldest == learned_order_.end()) return std::nullopt;
    const std::size_t slot = *oldest;
    learned_order_.erase(oldest);
    // The slot is about to hold a different address, so pairs that point at it must go first;
    // otherwise their attempts and success would be credited to the new candidate.
    std::erase_if(pairs_, [slot](const CandidatePair& p) { return p.remote == slot; });
    remote_candidates_[slot] = std::move(c);
    learned_order_.push_back(slot);
    return slot;
}

bool check_integrity(const StunMessage& message, const IceAgent& agent, bool is_request,
                     const Sha1HmacProvider& hmac) {
    // Without this test stun_auth would end in its fatal call.
    if (!is_request && !agent.remote_credentials()) return false;
    // Requests to us are signed with our password, as our own replies are, hence the request flag
    // serves as the reply flag.
    const auto [username, password] = agent.stun_auth(is_request);
    (void)username;
    return message.check_integrity(
        ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), hmac);
}

}  // namespace rilk

// ---- Connectivity checks ---------------------------------------------------------------

namespace rilk {

namespace {

ByteView bytes_of(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Accepts 1 to 2^31 - 1, the range Candidate::prio demands; 0 and 2147483648 fail.
bool valid_priority(std::uint32_t p) {
    return p >= 1 && p < (std::uint32_t{1} << 31);
}

}  // namespace

Duration IceAgent::rto_for(std::size_t exponent) const {
    // initial_rto x 2^exponent, capped at max_rto (without overflow).
    Duration d = initial_rto_;
    // With the defaults exponent 3 gives 2 s, and exponent 4 would give 4 s but returns 3 s.
    // Doubling stops as soon as the cap is reached, so a large exponent costs nothing more.
    for (std::size_t i = 0; i < exponent && d < max_rto_; ++i) d *= 2;
    return std::min(d, max_rto_);
}

Duration IceAgent::check_window() const {
    Duration sum{0};
    for (std::size_t s = 1; s < max_attempts_; ++s) sum += rto_for(s);
    return sum + rto_for(max_attempts_ - 1);
}

// The pointer holds until pairs_ is next sorted, extended or cut.
CandidatePair* IceAgent::find_pair(const std::string& id) {
    for (CandidatePair& p : pairs_)
        if (p.id == id) return &p;
    return nullptr;
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    IceTransmit t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

std::optional<AgentEvent> IceAgent::poll_event() {
    if (events_.empty()) return std::nullopt;
    AgentEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void IceAgent::discovered(Protocol protocol, const SocketAddr& source) {
    // An event is raised only for an address not in the set. Once the oldest of more than 64 is
    // forgotten, it counts as new again if it returns.
    if (discovered_.emplace(protocol, source).second) {
        discovered_order_.emplace_back(protocol, source);
        if (discovered_order_.size() > kMaxDiscovered) {
            discovered_.erase(discovered_order_.front());
            discovered_order_.pop_front();
        }
        ++stats_discovered_;
        events_.push_back(AgentEvent{AgentEvent::DiscoveredRecv{protocol, source}});
    }
}

void IceAgent::handle_packet(Instant now, const StunMessage& message, SocketAddr source,
                             SocketAddr destination, Protocol protocol) {
    if (message.method != StunMethod::Binding) return;
    switch (message.cls) {
        case StunClass::Indication:
            return;
        case StunClass::Request: {
            // Cheap tests come before the HMAC, and nothing is counted, stored or announced until
            // it has verified.
            if (!message.username || !message.priority) return;
            auto parts = stun::split_username(*message.username);
            if (!parts || parts->first != local_credentials_.ufrag) return;
            if (remote_credentials_ && parts->second != remote_credentials_->ufrag) return;
            if (!message.check_integrity(bytes_of(local_credentials_.pwd), *hmac_)) return;
            ++stats_authenticated_;
            PendingStunRequest req;
            req.ice_controlled = message.ice_controlled;
            req.ice_controlling = message.ice_controlling;
            // Copied, because the message's views borrow from the datagram while the request may
            // wait in the queue.
            req.remote_ufrag = std::string(parts->second);
            req.received_at = now;
            req.source = source;
            req.destination = destination;
            req.transaction_id = message.transaction_id;
            req.priority = *message.priority;
            req.use_candidate = message.use_candidate;
            req.protocol = protocol;
            discovered(protocol, source);
            if (!remote_credentials_) {
                // The ufrag could not be compared yet, so handle_request tests it when the entry
                // is replayed. Beyond 100 entries the oldest are dropped.
                pending_.push_back(std::move(req));
                while (pending_.size() > kMaxPendingRequests) pending_.pop_front();
            } else {
                handle_request(req);
            }
            return;
        }
        case StunClass::Success:
        case StunClass::Failure: {
            if (!remote_credentials_) return;
            // The transaction id must belong to an attempt still remembered; a reply to one
            // already pushed out of the history is ignored.
            const bool known =
                std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
                    return std::any_of(p.attempts.begin(), p.attempts.end(),
                                       [&](const BindingAttempt& a) {
                                           return a.transaction_id == message.transaction_id;
                                       });
                });
            if (!known) return;
            if (!message.check_integrity(bytes_of(remote_credentials_->pwd), *hmac_)) return;
            ++stats_authenticated_;
            ++stats_responses_received_;
            handle_response(now, message);
            discovered(protocol, source);
            return;
        }
    }
}

void IceAgent::handle_response(Instant now, const StunMessage& message) {
    // An id and an index are remembered instead of pointers, because adding a candidate below may
    // move pairs.
    std::string pair_id;
    std::size_t attempt_at = 0;
    for (const CandidatePair& p : pairs_) {
        for (std::size_t i = 0; i < p.attempts.size(); ++i) {
            if (p.attempts[i].transaction_id == message.transaction_id) {
                pair_id = p.id;
                attempt_at = i;
            }
        }
        if (!pair_id.empty()) break;
    }
    CandidatePair* pair = find_pair(pair_id);
    if (!pair) return;

    if (message.cls == StunClass::Failure) {
        // 487 is the role conflict code. The role flips only if the request went out in the role
        // still held: with two requests in flight and two such errors, the first flips it and the
        // second finds it already changed.
        if (message.error_code && message.error_code->code == 487 &&
            pair->attempts[attempt_at].controlling == controlling_)
            set_controlling(!controlling_);
        return;
    }
    if (!message.xor_mapped_address) return;

    const SocketAddr mapped = *message.xor_mapped_address;
    auto match = std::find_if(local_candidates_.begin(), local_candidates_.end(),
                              [&](const Candidate& c) { return c.address == mapped; });
    std::optional<std::size_t> learned;
    if (match != local_candidates_.end()) {
        learned = static_cast<std::size_t>(match - local_candidates_.begin());
    } else {
        const Candidate& base = local_candidates_[pair->local];
        Candidate prflx;
        prflx.kind = CandidateKind::PeerReflexive;
        prflx.address = mapped;
        prflx.server_address = mapped;
        prflx.base = base.base_or_address();
        prflx.protocol = base.protocol;
        prflx.priority = base.prio_as_peer_reflexive();
        const std::size_t before = local_candidates_.size();
        // Adding may re-sort or drop pairs: look the pair up again afterwards.
        if (add_own_candidate(std::move(prflx)) && local_candidates_.size() > before)
            learned = local_candidates_.size() - 1;
        pair = find_pair(pair_id);
        // pair_up may have replaced this pair by a better one or cut it at the limit.
        if (!pair) return;
    }

    if (learned) pair->learned_local = *learned;
    pair->next_attempt_cache.reset();
    BindingAttempt& attempt = pair->attempts[attempt_at];
    attempt.reply_at = now;
    // Only a reply to a request sent as nominating completes the nomination; a late reply to an
    // earlier plain check does not.
    if (attempt.nominating && pair->nomination_state == NominationState::Attempt)
        pair->nomination_state = NominationState::Success;
    if (pair->state == PairState::InProgress) pair->state = PairState::Succeeded;
    if (controlling_) nomination_selection();
    evaluate_state(now);
}

void IceAgent::send_response(const StunMessage& message, const SocketAddr& from,
                             const SocketAddr& to, Protocol protocol) {
    IceTransmit t;
    t.protocol = protocol;
    t.source = from;
    t.destination = to;
    t.contents.resize(kStunBufferSize);
    // Signed with our own password, which the peer also uses to check replies. A message that
    // fails to encode is dropped.
    auto n = message.to_bytes(t.contents, bytes_of(local_credentials_.pwd), *hmac_);
    if (!n) return;
    t.contents.resize(*n);
    transmits_.push_back(std::move(t));
}

void IceAgent::handle_request(const PendingStunRequest& req) {
    if (!remote_credentials_ || req.remote_ufrag != remote_credentials_->ufrag) return;

    std::optional<std::size_t> local;
    for (std::size_t i = 0; i < local_candidates_.size(); ++i) {
        const Candidate& c = local_candidates_[i];
        // Requests arrive at a host or relayed address; a reflexive one is merely how others see a
        // base. An active candidate is preferred over a discarded one at the same address.
        if ((c.kind == CandidateKind::Host || c.kind == CandidateKind::Relayed) &&
            c.address == req.destination && c.protocol == req.protocol) {
            if (!local || (local_candidates_[*local].discarded && !c.discarded)) local = i;
        }
    }
    if (!local) return;

    // Set only when the peer claims the same role that we hold.
    const std::optional<std::uint64_t>& theirs =
        controlling_ ? req.ice_controlling : req.ice_controlled;
    if (theirs) {
        if (tie_breaker_ >= *theirs) {
            StunMessage reply = StunMessage::binding(StunClass::Failure);
            reply.transaction_id = req.transaction_id;
            reply.error_code = StunErrorCode{487, "Role Conflict"};
            send_response(reply, req.destination, req.source, req.protocol);
            return;
        }
        set_controlling(!controlling_);
    }
    // Only the controlled side accepts a nomination, and the role may just have changed above.
    if (req.use_candidate && controlling_) return;

    std::optional<std::size_t> remote;
    bool discarded_match = false;
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
        const Candidate& c = remote_candidates_[i];
        if (c.address != req.source || c.protocol != req.protocol) continue;
        if (c.discarded) {
            discarded_match = true;
            continue;
        }
        if (!remote || c.prio() >= remote_candidates_[*remote].prio()) remote = i;
    }
    if (!remote) {
        if (discarded_match) return;
        // A priority a candidate could never have is not learned.
        if (!valid_priority(req.priority)) return;
        Candidate prflx;
        prflx.kind = CandidateKind::PeerReflexive;
        // This marker lets add_peer_candidate put the signalled candidate in its place and
        // learn_remote count it.
        prflx.foundation = std::string(kTmpPrflxFoundation);
        prflx.address = req.source;
        prflx.server_address = req.source;
        prflx.priority = req.priority;
        prflx.protocol = req.protocol;
        prflx.component = 1;
        remote = learn_remote(std::move(prflx));
        if (!remote) return;
    }

    auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
        return p.local == *local && p.remote == *remote;
    });
    std::string pair_id;
    if (it == pairs_.end()) {
        // A discarded local candidate gets no new pairs, and the request goes unanswered.
        if (local_candidates_[*local].discarded) return;
        CandidatePair fresh;
        fresh.local = *local;
        fresh.remote = *remote;
        fresh.priority = priority_of(local_candidates_[*local], remote_candidates_[*remote]);
        fresh.id = random_id();
        fresh.local_kind = local_candidates_[*local].kind;
        fresh.remote_kind = remote_candidates_[*remote].kind;
        pair_id = fresh.id;
        pairs_.push_back(std::move(fresh));
        sort_pairs();
        truncate_pairs();
    } else {
        pair_id = it->id;
    }
    CandidatePair* pair = find_pair(pair_id);
    if (!pair) return;  // cut by the pair limit

    ++stats_requests_handled_;
    pair->remote_requests += 1;
    // Arrival time, so time spent in the queue counts against the 15 s window.
    pair->last_remote_request = req.received_at;
    if (controlling_) {
        if (pair->state == PairState::Succeeded) nomination_selection();
    } else if (req.use_candidate && pair->nomination_state == NominationState::None) {
        // A lite agent sends no checks, so the nomination is complete at once; a full agent still
        // confirms it with a check of its own.
        pair->nomination_state = ice_lite_ ? NominationState::Success : NominationState::Nominated;
    }
    pair = find_pair(pair_id);
    if (!pair) return;

    const Candidate& l = local_candidates_[pair->local];
    const Candidate& r = remote_candidates_[pair->remote];
    StunMessage reply = StunMessage::binding(StunClass::Success);
    reply.transaction_id = req.transaction_id;
    reply.xor_mapped_address = req.source;
    send_response(reply, l.base_or_address(), r.address, l.protocol);
}

void IceAgent::nomination_selection() {
    const CandidatePair* best = nullptr;
    for (const CandidatePair& p : pairs_) {
        // The controlling side chooses among succeeded pairs, the controlled side among those the
        // peer has nominated.
        const bool eligible = controlling_ ? p.state == PairState::Succeeded
                                           : p.nomination_state != NominationState::None;
        if (eligible && (!best || p.priority >= best->priority)) best = &p;
    }
    if (!best) return;
    if (nominated_) {
        const CandidatePair* current = find_pair(nominated_->first);
        // No new event while the announced pair still exists and equals the best priority.
        // Priorities are compared, not ids, so a tie does not cause a switch.
        if (current && current->priority == best->priority) return;
    }
    CandidatePair& chosen = *find_pair(best->id);
    if ((controlling_ || ice_lite_) && chosen.nomination_state == NominationState::None) {
        chosen.nomination_state = ice_lite_ ? NominationState::Success : NominationState::Nominated;
        // Without this a cached time would stand and delay the nominating request.
        chosen.next_attempt_cache.reset();
    }
    nominated_ = std::make_pair(chosen.id, chosen.priority);
    const Candidate& l = local_candidates_[chosen.local];
    const Candidate& r = remote_candidates_[chosen.remote];
    events_.push_back(
        AgentEvent{AgentEvent::NominatedSend{l.protocol, l.base_or_address(), r.address}});
}

bool IceAgent::remote_verified(Protocol protocol, const SocketAddr& address) const {
    return std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
        const Candidate& r = remote_candidates_[p.remote];
        return p.state == PairState::Succeeded && r.address == address && r.protocol == protocol;
    });
}

bool IceAgent::can_succeed(const CandidatePair& pair, Instant now) const {
    // A request from the peer within the last 15 s keeps the pair alive, whatever became of our
    // own checks.
    if (pair.last_remote_request && now - *pair.last_remote_request < kRemoteRequestWindow)
        return true;
    const std::size_t n = pair.attempts.size();
    if (n == 0) return true;
    if (pair.attempts.back().reply_at) return true;
    std::size_t u = 0;
    for (auto it = pair.attempts.rbegin(); it != pair.attempts.rend() && !it->reply_at; ++it) ++u;
    if (n < max_attempts_ || u < max_attempts_) return true;
    // Nine unanswered attempts in a row exhaust a pair under the defaults, but only after the last
    // has had its 3 s to be answered.
    return now < pair.attempts.back().sent_at + rto_for(max_attempts_ - 1);
}

Instant IceAgent::next_attempt_time(const CandidatePair& pair, Instant now) const {
    // Earlier than ordinary due times, so a nomination takes the next slot.
    if (pair.nomination_state == NominationState::Nominated) return now - std::chrono::seconds(60);
    if (pair.attempts.empty()) return now;
    const std::size_t n = pair.attempts.size();
    std::size_t k = n;
    std::size_t u = 0;
    const BindingAttempt* answered = nullptr;
    for (auto it = pair.attempts.rbegin(); it != pair.attempts.rend(); ++it) {
        if (it->reply_at) {
            answered = &*it;
            break;
        }
        ++u;
    }
    // When the last answered request was sent more than half of max_rto_ ago, the back-off starts
    // over. Nine attempts with the newest answered and sent 2 s ago give k = 1, so the check was
    // due 250 ms after sending; sent 1 s ago, k stays 9 and the wait is 3 s.
    if (answered && now - answered->sent_at > max_rto_ / 2) k = u + 1;
    const Instant t = pair.attempts.back().sent_at + rto_for(std::min(max_attempts_, k - 1));
    return std::min(t, now + max_rto_);
}

void IceAgent::set_state(IceState s) {
    if (s == state_) return;
    state_ = s;
    events_.push_back(AgentEvent{AgentEvent::StateChange{s}});
}

void IceAgent::evaluate_state(Instant now) {
    bool nominated = false;
    // open means that more may come: a side without candidates yet, or a pair not nominated that
    // can still succeed.
    bool open = local_candidates_.empty() || remote_candidates_.empty();
    for (const CandidatePair& p : pairs_) {
        if (p.nomination_state != NominationState::None)
            nominated = true;
        else if (can_succeed(p, now))
            open = true;
    }
    switch (state_) {
        case IceState::New:
            set_state(IceState::Checking);
            break;
        case IceState::Checking:
        case IceState::Disconnected:
            if (nominated)
                set_state(ice_lite_ || !open ? IceState::Completed : IceState::Connected);
            else
                set_state(open ? IceState::Checking : IceState::Disconnected);
            break;
        case IceState::Connected:
            if (nominated) {
                if (!open) set_state(IceState::Completed);
            } else {
                set_state(open ? IceState::Checking : IceState::Disconnected);
            }
            break;
        case IceState::Completed:
            if (nominated) {
                // A new pair reopens a finished agent until its checks are settled, except for a
                // lite one, which completes on nomination alone.
                if (open && !ice_lite_) set_state(IceState::Connected);
            } else {
                set_state(open ? IceState::Checking : IceState::Disconnected);
            }
            break;
    }
}

void IceAgent::send_binding_request(std::size_t pair_index, Instant now) {
    CandidatePair& pair = pairs_[pair_index];
    const auto [username, password] = stun_auth(false);
    StunMessage req = StunMessage::binding(StunClass::Request);
    // Stored as a view, so username must live until to_bytes has run.
    req.username = username;
    if (controlling_)
        req.ice_controlling = tie_breaker_;
    else
        req.ice_controlled = tie_breaker_;
    const Candidate& l = local_candidates_[pair.local];
    const Candidate& r = remote_candidates_[pair.remote];
    // The priority the peer should give us if it learns our address from this request, as
    // handle_request does with the peer's.
    req.priority = l.prio_as_peer_reflexive();
    req.use_candidate = controlling_ && pair.nomination_state != NominationState::None;

    // True in both roles, though only the controlling side sends the flag; the controlled side
    // needs it to move from Attempt to Success.
    const bool nominating = pair.nomination_state != NominationState::None;
    if (pair.nomination_state == NominationState::Nominated)
        pair.nomination_state = NominationState::Attempt;
    pair.next_attempt_cache.reset();
    // The role is recorded for the 487 case in handle_response, and only the newest max_attempts_
    // entries are kept.
    pair.attempts.push_back(
        BindingAttempt{now, std::nullopt, req.transaction_id, nominating, controlling_});
    while (pair.attempts.size() > max_attempts_) pair.attempts.pop_front();
    if (pair.state == PairState::Waiting) pair.state = PairState::InProgress;
    ++stats_requests_sent_;

    IceTransmit t;
    t.protocol = l.protocol;
    t.source = l.base_or_address();
    t.destination = r.address;
    t.contents.resize(kStunBufferSize);
    auto n = req.to_bytes(t.contents, bytes_of(password), *hmac_);
    if (!n) return;
    t.contents.resize(*n);
    transmits_.push_back(std::move(t));
}

void IceAgent::handle_timeout(Instant now) {
    // Raised before evaluate_state, which leaves New for good, so credentials are announced once
    // and ahead of the first state change.
    if (state_ == IceState::New)
        events_.push_back(AgentEvent{
            AgentEvent::LocalCredentials{local_credentials_.ufrag, local_credentials_.pwd}});
    evaluate_state(now);

    if (remote_credentials_) {
        const Duration window = check_window();
        while (!pending_.empty()) {
            PendingStunRequest req = std::move(pending_.front());
            pending_.pop_front();
            if (now - req.received_at > window) continue;
            // One queued request per step; the wake-up time needs this step's time.
            last_now_ = now;
            handle_request(req);
            return;
        }
    }

    last_now_ = now;
    nomination_selection();

    const std::size_t before = pairs_.size();
    if (ice_lite_) {
        std::erase_if(pairs_, [&](const CandidatePair& p) {
            return p.last_remote_request && now - *p.last_remote_request >= kRemoteRequestWindow;
        });
    } else {
        std::erase_if(pairs_, [&](const CandidatePair& p) { return !can_succeed(p, now); });
    }
    if (pairs_.size() != before) {
        // The announced pair may be among those removed, so the choice and the state are worked
        // out again.
        nomination_selection();
        evaluate_state(now);
    }

    if (!remote_credentials_) return;
    if (ice_lite_) {
        for (CandidatePair& p : pairs_) {
            if (!p.last_remote_request) {
                // Starts the 15 s window for a pair the peer has not yet used, so that it expires
                // too if nothing arrives.
                p.last_remote_request = now;
                p.remote_requests += 1;
            }
        }
        return;
    }
    std::optional<std::size_t> earliest;
    Instant earliest_at{};
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        CandidatePair& p = pairs_[i];
        if (!p.next_attempt_cache) p.next_attempt_cache = next_attempt_time(p, now);
        // Strictly earlier, so on a tie the pair nearer the front, with the higher priority, is
        // checked.
        if (!earliest || *p.next_attempt_cache < earliest_at) {
            earliest = i;
            earliest_at = *p.next_attempt_cache;
        }
    }
    // At most one request per call, which next_wakeup spaces by 50 ms.
    if (earliest && earliest_at <= now) send_binding_request(*earliest, now);
}

std::optional<Instant> IceAgent::next_wakeup() const {
    if (!last_now_) return std::nullopt;
    const Instant paced = *last_now_ + kCheckPacing;
    if (!transmits_.empty() || !pending_.empty()) return paced;
    if (!ice_lite_ && !pairs_.empty()) {
        Instant earliest = Instant::max();
        for (const CandidatePair& p : pairs_)
            earliest = std::min(earliest, p.next_attempt_cache ? *p.next_attempt_cache
                                                               : next_attempt_time(p, *last_now_));
        // A check due 10 ms after the last run still waits for 50 ms; one due after 400 ms sets
        // the wake-up to that.
        return std::max(earliest, paced);
    }
    return *last_now_ + kIdleWakeup;
}

}  // namespace rilk
