#pragma once
// The overlay's program side: the hub that keeps the latest overlay state and writes it
// to every in-game layer on the overlay socket, the socket's server thread, the frame
// publication to the desktop overlay window, and the Vulkan layer's installation.

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "desktop/desktop.hpp"
#include "overlay/records.hpp"

#include "tavro/command_rows.hpp"
#include "tavro/voice/command_error.hpp"

namespace tavro::voice {

using overlay::OverlayState;

// True while the desktop overlay window takes the mouse; written by its pointer loop
// only, read from any thread.
struct OverlayInteractive {
    std::atomic<bool> value{false};
};

// The bytes a connection may hold queued beyond what its socket takes: a layer that
// stops reading (a suspended game) is dropped once it would pass this.
inline constexpr std::size_t kMaxClientBacklog = 256 * 1024;

// The most connections served at once; one more takes the place of an older one (see
// OverlayHub::admit).
inline constexpr std::size_t kMaxOverlayClients = 64;

// The owned writing end of one accepted connection. Writes never block: what the socket
// does not take at once waits in a bounded queue and goes out on the next write or
// flush.
class OverlayClient {
  public:
    explicit OverlayClient(int fd);
    ~OverlayClient();
    OverlayClient(OverlayClient&& other) noexcept;
    OverlayClient& operator=(OverlayClient&& other) noexcept;
    OverlayClient(const OverlayClient&) = delete;
    OverlayClient& operator=(const OverlayClient&) = delete;

    // Sends what is queued, then bytes; false when the connection failed or the queue
    // would pass kMaxClientBacklog.
    bool write_all(std::string_view bytes);
    // Sends what is queued as far as the socket takes it; false when the connection failed.
    bool flush();
    bool has_pending() const { return sent_ < pending_.size(); }
    int fd() const { return fd_; }
    // A layer never writes: a client seen to send anything is something else.
    bool has_written() const { return written_; }
    void mark_written() { written_ = true; }

  private:
    int fd_ = -1;
    std::string pending_;
    std::size_t sent_ = 0;
    bool written_ = false;
};

// What OverlayHub::admit did with a client.
enum class Admission {
    added,
    // Added in place of an older client, which was closed to make room.
    replaced_older,
    // Closed: it had gone already, or the client list is poisoned.
    closed,
};

// The managed state: the connected layers in accept order and the current state, each
// under a lock of its own (the client lock is always taken first).
class OverlayHub {
  public:
    OverlayHub();
    ~OverlayHub();
    OverlayHub(const OverlayHub&) = delete;
    OverlayHub& operator=(const OverlayHub&) = delete;

    // A copy of the current state; the default state when the state lock is poisoned.
    OverlayState snapshot();
    // Stores a copy of state and writes its line to every client; a client whose write
    // fails, or that has fallen too far behind, is dropped. The line is the capped one
    // the layer reads whole (overlay/publish.hpp).
    void broadcast(const OverlayState& state);
    // Adds an accepted layer and writes it the current state, read under the client
    // lock, so it has it at once and is never rolled back; the others are not written.
    // With kMaxOverlayClients connected, the oldest client that has written something
    // (no layer does) is closed to make room, else the oldest one: a game that connects
    // is always served, and idle connections cannot keep it out.
    Admission admit(OverlayClient client);

    // One connected layer as the server thread waits on it: its socket, whether bytes
    // are queued for it, and whether it has been seen to write.
    struct Watch {
        int fd;
        bool pending;
        bool written;
    };
    std::vector<Watch> watch();
    // Takes what the server's poll reported for the sockets of watch(): a layer that
    // closed its end or failed is dropped at once; one with bytes to read is marked as
    // having written (the bytes are never read); the others get their queued bytes as
    // far as their sockets take them.
    void service(std::span<const pollfd> ready);
    // Readable when a write left bytes queued (the server thread then waits for the
    // sockets to drain); read() resets it.
    int wake_fd() const { return wake_fd_; }
    std::size_t client_count();

  private:
    friend struct OverlayHubTestAccess;
    void write_to_all(std::vector<OverlayClient>& clients, std::string_view line);

    Guarded<std::vector<OverlayClient>> clients_;
    Guarded<OverlayState> state_;
    int wake_fd_ = -1;
};

// The managed hub, or nothing when none is managed.
std::shared_ptr<OverlayHub> overlay_hub(const desktop::App& app);

// The overlay socket's path (from the environment, afresh on each call).
std::string overlay_socket_path();

// The server loop, for the "tavro-overlay-ipc" thread: listens on the overlay socket
// (re-created every 500 ms while it cannot be), accepts layers of this user and admits
// them to the hub that lookup answers; returns when lookup answers none after an
// accept, or when stop_fd (if not -1) becomes readable.
void run_overlay_server(const std::function<std::shared_ptr<OverlayHub>()>& lookup,
                        int stop_fd = -1);
// The thread body setup starts: run_overlay_server over the application's hub.
void overlay_ipc_server(desktop::App app);
// Starts "tavro-overlay-ipc" detached; the error when the thread could not start.
std::expected<void, std::string> start_overlay_ipc(desktop::App app);

// Manages the hub and OverlayInteractive and starts "tavro-overlay-ipc" (a thread that
// cannot start is ignored: publishing still works, without a socket).
void start_overlay(desktop::App& app);

// The monitor the overlay placement refers to: the one the window is on, else the
// primary one; "no monitor" when there is neither. Main thread.
std::expected<desktop::MonitorInfo, std::string> overlay_monitor(const desktop::Window& window);

// The desktop overlay window's operations that frame publication uses (the window
// "voice-overlay" through the framework, or a recorder in tests).
struct OverlayFrameWindow {
    std::function<std::expected<desktop::MonitorInfo, std::string>()> monitor;
    std::function<std::expected<void, std::string>(double, double)> set_size;      // logical
    std::function<std::expected<void, std::string>(double, double)> set_position;  // logical
    std::function<std::expected<bool, std::string>()> is_visible;
    std::function<std::expected<void, std::string>()> show;
    std::function<std::expected<void, std::string>()> hide;
    // Sends the compact frame payload as "overlay://frame" to the window's page.
    std::function<std::expected<void, std::string>(const std::string&)> emit_frame;
};

// Lays the window out for state on its monitor, sizes, places, shows or hides it, and
// sends the frame; the first failing operation's text.
std::expected<void, std::string> publish_frame_to(const OverlayFrameWindow& window,
                                                  const OverlayState& state, bool interactive);

// The same for the application's window "voice-overlay" (success without it), with the
// window's interactive flag from OverlayInteractive. Main thread: a caller elsewhere
// runs it there (App::run_on_main).
std::expected<void, std::string> publish_overlay_frame(const desktop::App& app,
                                                       const OverlayState& state);

// ---- the Vulkan layer's installation ----

inline constexpr std::string_view kLayerLibraryName = "libtavro_overlay_vulkan.so";
inline constexpr std::string_view kLayerManifestName = "VkLayer_tavro_overlay.json";

// The manifest that names the layer library beside it.
std::string render_layer_manifest();
// The user's implicit layer directory: "vulkan/implicit_layer.d" in the user's data
// directory.
std::expected<std::filesystem::path, std::string> implicit_layer_dir();
// Where the delivered library is looked for, in order: the resource directory (the
// "lib" folder beside the executable's folder), then the executable's own folder.
std::vector<std::filesystem::path> layer_library_candidates();
// Switches the layer on (copies the first candidate that is a regular file, then writes
// the manifest) or off (removes both). Fails with "voice.error.overlay_layer".
std::expected<void, CommandError> set_overlay_layer(
    bool enabled, const std::vector<std::filesystem::path>& candidates);

// Appends the overlay socket and layer rows to the router's table.
void add_overlay_commands(std::vector<CommandSpec>& table);

}  // namespace tavro::voice
