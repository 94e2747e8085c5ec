/*
 * Computes ICE candidate priorities, foundation strings and pair priorities. An explicit priority
 * wins over the one built from type preference, local preference and component. A result outside 1
 * to 2^31 - 1 makes prio() call fatal(), whereas prio_is_valid() just returns false, so run that
 * check first on candidates whose fields may be out of range.
 */
#include "rilk/ice/candidate.hpp"

#include <fmt/format.h>

#include "rilk/core/fatal.hpp"

namespace rilk {

namespace {

// Host over UDP on IPv4 with component 1 and no local preference gives (126 << 24) + (65534 << 8)
// + 255 = 2130706175.
std::uint64_t computed_prio(CandidateKind kind, const Candidate& c) {
    const std::uint64_t lp =
        c.local_preference ? *c.local_preference : (c.address.is_v4() ? 0xFFFEu : 0xFFFFu);
    return (std::uint64_t{type_preference(kind, c.protocol)} << 24) + (lp << 8) +
           (std::int64_t{256} - c.component);
}

bool in_range(std::uint64_t p) {
    return p >= 1 && p < (std::uint64_t{1} << 31);
}

std::uint32_t checked(std::uint64_t p) {
    if (!in_range(p)) fatal("assertion failed: prio >= 1 && prio < 2_u32.pow(31)");
    return static_cast<std::uint32_t>(p);
}

}  // namespace

Candidate Candidate::host(SocketAddr address, Protocol protocol) {
    Candidate c;
    c.address = address;
    c.server_address = address;
    c.protocol = protocol;
    c.kind = CandidateKind::Host;
    return c;
}

std::uint32_t type_preference(CandidateKind kind, Protocol protocol) {
    const bool udp = protocol == Protocol::Udp;
    const bool tcp = protocol == Protocol::Tcp;
    switch (kind) {
        case CandidateKind::Host:
            return udp ? 126 : 90;
        case CandidateKind::PeerReflexive:
            return udp ? 110 : 80;
        case CandidateKind::ServerReflexive:
            return 100;
        case CandidateKind::Relayed:
            return udp ? 2 : tcp ? 1 : 0;
    }
    return 0;
}

std::uint32_t Candidate::prio() const {
    if (priority) return checked(*priority);
    return checked(computed_prio(kind, *this));
}

// Ignores an explicit priority, which belongs to the candidate's own kind.
std::uint32_t Candidate::prio_as_peer_reflexive() const {
    return checked(computed_prio(CandidateKind::PeerReflexive, *this));
}

bool Candidate::prio_is_valid() const {
    // A larger value would carry into the type preference bits, just as component 0 would add 256
    // and carry into the local preference.
    if (local_preference && *local_preference > 0xFFFF) return false;
    if (component == 0 || component > 256) return false;
    return priority ? in_range(*priority) : in_range(computed_prio(kind, *this));
}

std::string Candidate::foundation_text() const {
    if (foundation) return *foundation;
    // FNV-1a over the fields that make two candidates share a foundation.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    mix(static_cast<std::uint8_t>(kind));
    const SocketAddr& b = base_or_address();
    mix(static_cast<std::uint8_t>(b.ip.family));
    for (std::uint8_t x : b.ip.bytes) mix(x);
    if (related_address) {
        mix(static_cast<std::uint8_t>(related_address->ip.family));
        for (std::uint8_t x : related_address->ip.bytes) mix(x);
    } else {
        mix(0xFF);
    }
    mix(static_cast<std::uint8_t>(protocol));
    // Falls back to 0 because prio() would call fatal() on an invalid candidate.
    const std::uint64_t p = prio_is_valid() ? prio() : 0;
    return fmt::format("{}{:016x}", p, h);
}

// The smaller priority dominates: g = 5 and d = 3 give (3 << 32) + 10 + 1. Inputs below 2^31 can't
// overflow the result.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
    const std::uint64_t lo = std::min(g, d);
    const std::uint64_t hi = std::max(g, d);
    return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

std::uint32_t default_local_preference(const Candidate& c, std::size_t n) {
    std::int64_t v;
    switch (c.kind) {
        case CandidateKind::Host:
            v = 0xFFFF;
            break;
        case CandidateKind::PeerReflexive:
            v = 0xBFFF;
            break;
        case CandidateKind::ServerReflexive:
            v = 0x7FFF;
            break;
        case CandidateKind::Relayed:
        default:
            v = 0x3FFF;
            if (c.address.ip.family != c.server_address.ip.family) v -= 1000;
            break;
    }
    // Steps of 2 leave room for the IPv4 penalty of 1, so hosts get 65535 (IPv6) and 65534 (IPv4)
    // for n = 0, then 65533 for n = 1. At the cap on n the result is 0 for every kind.
    v -= 2 * static_cast<std::int64_t>(std::min<std::size_t>(n, 0x8000));
    if (c.address.is_v4()) v -= 1;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(v, 0));
}

}  // namespace rilk
