#pragma once
// Where the overlay socket lives, and the checks both of its ends make: the program
// listens, the in-game layer connects, and each accepts only a peer of its own user.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::overlay {

inline constexpr std::string_view kOverlaySocketName = "tavro-voice-overlay.sock";

// Both ends try again this often while the other end cannot be reached: the layer
// reconnects, the program listens anew.
inline constexpr int kOverlayRetryMs = 500;

// The longest overlay line (without its line feed) the layer reads; it drops a
// connection that sends a longer one. The program never writes a longer line.
inline constexpr std::size_t kMaxOverlayLineBytes = 64 * 1024;

struct OverlaySocketLocation {
    std::string dir;   // the directory the socket is in
    std::string path;  // dir joined with the socket's name
    bool private_dir;  // dir is ours alone (0700), made by the listening side
};

// From the values of XDG_RUNTIME_DIR and TMPDIR (null or empty: unset): the runtime
// directory itself when there is one; otherwise the private directory
// "tavro-overlay-<uid>" in TMPDIR, or in "/tmp" when TMPDIR is unset.
OverlaySocketLocation overlay_socket_location(const char* xdg_runtime_dir, const char* tmpdir,
                                              uid_t uid);
// The same from this process's environment and effective user id.
OverlaySocketLocation overlay_socket_location();

// A private directory is usable when it is a directory (not a link to one), owned by
// uid and closed to group and others; the error says why not.
std::expected<void, std::string> check_private_dir(const std::string& dir, uid_t uid);
// Creates the private directory (0700) when it is missing, then checks it.
std::expected<void, std::string> make_private_dir(const std::string& dir, uid_t uid);

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> socket_peer_uid(int fd);

}  // namespace tavro::overlay
