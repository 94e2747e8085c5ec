// Where the overlay socket lives and the checks of its private directory and peers.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "overlay/socket.hpp"

namespace {

using namespace tavro::overlay;

// A non-empty runtime directory holds the socket directly and needs no private directory.
// Otherwise a per-user directory, named with the uid, goes under the temporary directory, or under
// /tmp when that is unset or empty too.
TEST(OverlaySocket, LocationFromTheEnvironment) {
    struct Case {
        const char* runtime;
        const char* tmpdir;
        std::string path;
        bool private_dir;
    };
    const Case cases[] = {
        {nullptr, nullptr, "/tmp/tavro-overlay-1000/tavro-voice-overlay.sock", true},
        {"/run/user/1000", "/var/tmp", "/run/user/1000/tavro-voice-overlay.sock", false},
        {"/run/user/1000/", nullptr, "/run/user/1000/tavro-voice-overlay.sock", false},
        // Empty counts as unset: never a name relative to the working directory.
        {"", "/var/tmp", "/var/tmp/tavro-overlay-1000/tavro-voice-overlay.sock", true},
        {"", "", "/tmp/tavro-overlay-1000/tavro-voice-overlay.sock", true},
        {nullptr, "/scratch/", "/scratch/tavro-overlay-1000/tavro-voice-overlay.sock", true},
    };
    for (const auto& c : cases) {
        // Both variables and the uid are passed in, so the result depends neither on the real
        // environment nor on who runs the test.
        const auto loc = overlay_socket_location(c.runtime, c.tmpdir, 1000);
        EXPECT_EQ(loc.path, c.path);
        EXPECT_EQ(loc.private_dir, c.private_dir);
        // The directory may or may not keep a trailing slash: "/run/user/1000/" and
        // "/run/user/1000" both have to give the same path, with a single slash before the name.
        EXPECT_EQ(loc.path,
                  loc.dir + (loc.dir.back() == '/' ? "" : "/") + "tavro-voice-overlay.sock");
    }
}

TEST(OverlaySocket, PrivateDirectoryChecks) {
    tavro::testing::TempDir tmp("overlay-socket");
    const uid_t me = ::geteuid();
    const std::string fresh = tmp.file("fresh");
    ASSERT_TRUE(make_private_dir(fresh, me));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Made again: it is there and still fine.
    EXPECT_TRUE(make_private_dir(fresh, me));

    const std::string open_dir = tmp.file("open");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    // chmod sets the exact mode, where mkdir's would be cut by the umask.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    EXPECT_EQ(make_private_dir(open_dir, me).error(), "open to group or others");

    // The target passes on its own, so the refusal comes from the link itself, which must not be
    // followed.
    const std::string link = tmp.file("link");
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_EQ(make_private_dir(link, me).error(), "not a directory");

    const std::string file = tmp.file("file");
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_EQ(make_private_dir(file, me).error(), "not a directory");

    // Expecting uid me + 1 makes our own directory look foreign without a chown, which would need
    // privileges. The message names the actual owner.
    EXPECT_EQ(check_private_dir(fresh, me + 1).error(),
              "owned by another user (uid " + std::to_string(me) + ")");
    EXPECT_FALSE(check_private_dir(tmp.file("missing"), me));
}

TEST(OverlaySocket, PeerUserId) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // This process made both ends, so each sees our own effective uid as its peer.
    EXPECT_EQ(socket_peer_uid(fds[0]), ::geteuid());
    EXPECT_EQ(socket_peer_uid(fds[1]), ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(socket_peer_uid(-1));
}

}  // namespace
