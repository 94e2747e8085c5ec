/*
 * Works out where the overlay's socket goes, creates and checks a directory that must belong to
 * one user, and reads which user is at the other end of a connection. A usable XDG_RUNTIME_DIR is
 * taken as it is, and otherwise a per-user directory is named and marked with private_dir. Failed
 * system calls come back as error text or an empty optional.
 */
#include "overlay/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavro::overlay {

namespace {

bool set(const char* v) {
    return v != nullptr && v[0] != '\0';
}

std::string join(std::string dir, std::string_view name) {
    // An empty dir gets the slash too, so "" and "x" give "/x".
    if (dir.empty() || dir.back() != '/') dir += '/';
    dir += name;
    return dir;
}

}  // namespace

OverlaySocketLocation overlay_socket_location(const char* xdg_runtime_dir, const char* tmpdir,
                                              uid_t uid) {
    OverlaySocketLocation loc;
    if (set(xdg_runtime_dir)) {
        loc.dir = xdg_runtime_dir;
        loc.private_dir = false;
    } else {
        // With neither variable set, uid 1000 gets /tmp/tavro-overlay-1000.
        const std::string base = set(tmpdir) ? tmpdir : "/tmp";
        loc.dir = join(base, "tavro-overlay-" + std::to_string(uid));
        loc.private_dir = true;
    }
    loc.path = join(loc.dir, kOverlaySocketName);
    return loc;
}

OverlaySocketLocation overlay_socket_location() {
    return overlay_socket_location(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"),
                                   ::geteuid());
}

std::expected<void, std::string> check_private_dir(const std::string& dir, uid_t uid) {
    struct stat st {};
    // lstat reports on a symlink itself, so a link in the directory's place fails the next test.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a directory"));
    if (st.st_uid != uid)
        return std::unexpected("owned by another user (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & 077) != 0) return std::unexpected(std::string("open to group or others"));
    return {};
}

std::expected<void, std::string> make_private_dir(const std::string& dir, uid_t uid) {
    // An existing entry is accepted here because check_private_dir then judges its type, owner and
    // mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::string(std::strerror(errno)));
    return check_private_dir(dir, uid);
}

std::optional<uid_t> socket_peer_uid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

}  // namespace tavro::overlay
