#include "rilk/ice/agent.hpp"

#include <algorithm>

#include "rilk/core/fatal.hpp"
#include "rilk/core/id.hpp"

namespace rilk {

IceCredentials IceCredentials::new_() {
    return IceCredentials{secure_random_id_of(16), secure_random_id_of(22)};
}

IceAgent::IceAgent() : IceAgent(IceCredentials::new_()) {}

IceAgent::IceAgent(IceCredentials local)
    : local_credentials_(std::move(local)), tie_breaker_(secure_random_u64()) {}

void IceAgent::set_peer_credentials(IceCredentials remote) {
    remote_credentials_ = std::move(remote);
}

std::pair<std::string, std::string> IceAgent::stun_auth(bool is_reply) const {
    if (is_reply) return {"not_used:not_used", local_credentials_.pwd};
    if (!remote_credentials_) fatal("Remote ICE credentials");
    return {remote_credentials_->ufrag + ":" + local_credentials_.ufrag, remote_credentials_->pwd};
}

std::uint64_t IceAgent::priority_of(const Candidate& local, const Candidate& remote) const {
    const std::uint32_t l = local.prio();
    const std::uint32_t r = remote.prio();
    return controlling_ ? pair_priority(l, r) : pair_priority(r, l);
}

void IceAgent::sort_pairs() {
    // Stable insertion sort, highest priority first: the list is short and mostly sorted.
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        auto at = std::upper_bound(pairs_.begin(), it, it->priority,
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
    auto revivable =
        std::find_if(local_candidates_.begin(), local_candidates_.end(), [&](const Candidate& o) {
            return o.discarded && same_place(o) && o.kind == c.kind &&
                   o.related_address == c.related_address;
        });
    if (active != local_candidates_.end()) {
        if (c.prio() < active->prio()) return false;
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
        const bool used = std::any_of(pairs_.begin(), pairs_.end(),
                                      [i](const CandidatePair& p) { return p.remote == i; });
        if (used && same(o) && !o.discarded) return false;
    }

    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < remote_candidates_.size(); ++i) {
        Candidate& o = remote_candidates_[i];
        if (o.kind == CandidateKind::PeerReflexive && o.foundation &&
            *o.foundation == TMP_PRFLX_FOUNDATION && o.address == c.address) {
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

            auto redundant =
                std::find_if(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
                    const Candidate& pl = local_candidates_[p.local];
                    const Candidate& pr = remote_candidates_[p.remote];
                    return pl.base_or_address() == l.base_or_address() && pr.address == r.address &&
                           pl.protocol == l.protocol && pr.protocol == r.protocol;
                });
            if (redundant != pairs_.end()) {
                if (redundant->priority < fresh.priority) {
                    fresh.nomination_state = redundant->nomination_state == NominationState::Attempt
                                                 ? NominationState::Nominated
                                                 : redundant->nomination_state;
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
    const std::size_t max = max_pairs_.value_or(DEFAULT_MAX_PAIRS);
    if (pairs_.size() > max) {
        pairs_.resize(max);
        pairs_truncated_ = true;
    }
}

bool check_integrity(const StunMessage& message, const IceAgent& agent, bool is_request,
                     const Sha1HmacProvider& hmac) {
    if (!is_request && !agent.remote_credentials()) return false;
    const auto [username, password] = agent.stun_auth(is_request);
    (void)username;
    return message.check_integrity(
        ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), hmac);
}

}  // namespace rilk
