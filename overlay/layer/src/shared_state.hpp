#pragma once
// The overlay state inside a game's process, kept current by one reader thread that
// connects to the program's overlay socket and only reads from it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "overlay/records.hpp"

namespace tavro::overlay::layer {

struct OverlayShared {
    Guarded<OverlayState> state;
};

// The process's shared state; the first call creates it and starts the reader thread.
std::shared_ptr<OverlayShared> shared_state();

// Starts a detached reader thread for shared; false when no thread could be started.
bool start_reader_thread(std::shared_ptr<OverlayShared> shared);

// The reader thread's body; never returns.
[[noreturn]] void ipc_reader_loop(std::shared_ptr<OverlayShared> shared);

// Longest line accepted from the socket (without its line end); a longer one ends the
// connection.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// One connection: connects to the socket of the current environment, checks the peer's
// user and applies every state line until the stream ends or a line is refused.
// Returns whether a connection was made.
bool read_overlay_connection(OverlayShared& shared);

bool valid_utf8(std::string_view text);

}  // namespace tavro::overlay::layer
