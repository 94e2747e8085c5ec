#pragma once
// ICE candidates and their priorities (RFC 8445 5.1.2), pair priorities (6.1.2.3) and the
// default local-preference rule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rilk/ice/addr.hpp"

namespace rilk {

enum class CandidateKind : std::uint8_t {
    Host = 0,
    PeerReflexive = 1,
    ServerReflexive = 2,
    Relayed = 3
};

// Transport protocol of a candidate; values 2 and up are further stream variants.
enum class Protocol : std::uint8_t { Udp = 0, Tcp = 1, SslTcp = 2, Tls = 3 };

// The foundation of a candidate learned from an incoming request.
inline constexpr std::string_view kTmpPrflxFoundation = "tmp_prflx";

struct Candidate {
    std::optional<std::string> foundation;
    std::optional<std::string> ufrag;
    std::optional<std::uint32_t> priority;
    std::optional<std::uint32_t> local_preference;
    SocketAddr address;
    SocketAddr server_address;
    std::optional<SocketAddr> base;
    std::optional<SocketAddr> related_address;
    std::uint16_t component = 1;
    bool discarded = false;
    Protocol protocol = Protocol::Udp;
    CandidateKind kind = CandidateKind::Host;

    static Candidate host(SocketAddr address, Protocol protocol = Protocol::Udp);

    // The explicit priority, else type preference << 24 | local preference << 8 | (256 -
    // component). A result outside 1 .. 2^31 - 1 is a programming error.
    std::uint32_t prio() const;
    // The priority this candidate would have as a peer-reflexive one (PRIORITY of our requests).
    std::uint32_t prio_as_peer_reflexive() const;
    // True when prio() would be in range (checked before accepting a peer's candidate).
    bool prio_is_valid() const;

    const SocketAddr& base_or_address() const { return base ? *base : address; }
    // The foundation, computed from priority, kind, base IP, related IP and protocol when absent.
    std::string foundation_text() const;
};

// Type preference of a kind over a protocol.
std::uint32_t type_preference(CandidateKind kind, Protocol protocol);

// Pair priority with G the controlling side's and D the controlled side's candidate priority.
std::uint64_t pair_priority(std::uint32_t controlling_prio, std::uint32_t controlled_prio);

// Local preference of a new local candidate given how many of the same kind and IP family
// the agent already holds.
using LocalPreferenceFn =
    std::function<std::uint32_t(const Candidate&, std::size_t same_kind_and_family)>;
std::uint32_t default_local_preference(const Candidate& c, std::size_t same_kind_and_family);

}  // namespace rilk
