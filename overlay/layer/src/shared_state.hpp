#pragma once
// The overlay state inside a game's process, kept current by one reader thread that
// connects to the program's overlay socket and only reads from it. The thread lives
// while the game has a Vulkan instance through the layer: destroying the last one stops
// and joins it, before the loader unloads the library.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/guarded.hpp"
#include "overlay/records.hpp"
#include "overlay/socket.hpp"

namespace tavro::overlay::layer {

struct OverlayShared {
    Guarded<OverlayState> state;
};

// One reader thread over one OverlayShared. Each of its waits (a connection's reads, the
// pause between attempts) also waits on a stop signal, and connecting never blocks, so
// stop() returns as soon as the thread leaves the line it is applying.
class ReaderThread {
  public:
    ReaderThread() = default;
    ~ReaderThread();
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    // Starts the thread over shared; false when it could not start (nothing runs then).
    bool start(std::shared_ptr<OverlayShared> shared);
    // Signals the thread and joins it; true when no thread runs afterwards.
    bool stop();
    bool running() const { return thread_.joinable(); }

  private:
    int stop_fd_ = -1;
    std::thread thread_;
};

// The process's shared state. A call while no reader runs starts one; the library then
// holds a reference to itself until that reader is joined, so it cannot be unmapped
// under the thread.
std::shared_ptr<OverlayShared> shared_state();

// The layer's live instances. When the last one is destroyed the reader is stopped and
// joined and the shared state dropped; a later overlay starts them afresh.
void instance_created() noexcept;
void instance_destroyed() noexcept;
// Whether a reader thread runs (for tests).
bool reader_running();

// One connection: connects to the socket of the current environment without blocking,
// checks the peer's user and applies every state line until the stream ends, a line is
// refused or stop_fd becomes readable. Returns whether a connection was made.
bool read_overlay_connection(OverlayShared& shared, int stop_fd);

bool valid_utf8(std::string_view text);

}  // namespace tavro::overlay::layer
