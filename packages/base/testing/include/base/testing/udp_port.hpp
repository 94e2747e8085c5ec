#pragma once
// UDP ports for a peer program that binds a port we name (ffmpeg's RTP input, a DTLS
// server). A port the kernel handed out and we closed can be handed to another test's socket
// before the peer binds it; ports outside the kernel's ephemeral range are never handed out,
// so only a program that names the same port can take it meanwhile.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavro::testing {

// The first of `count` consecutive UDP ports that nobody holds now, outside the ephemeral
// range, starting at a multiple of `align` (RTP takes an even port and the next one for
// RTCP); 0 when none is found.
std::uint16_t unused_udp_ports(int count = 1, int align = 1);

// Whether a socket of this machine is bound to the UDP port, read from /proc/net/udp and
// udp6. It takes no socket itself: a probe that binds the port to see whether that fails
// holds it for a moment, and a peer that binds it just then fails.
bool udp_port_bound(std::uint16_t port);

// The bytes waiting in the receive queue of the socket bound to the UDP port (the kernel's
// count, buffer overhead included), from the same tables; nullopt when no socket holds it.
// A sender that waits for this to fall keeps a slow reader's buffer from overflowing.
std::optional<std::size_t> udp_port_queued(std::uint16_t port);

}  // namespace tavro::testing
