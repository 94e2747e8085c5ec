// tavro-updater --root <installation> --wait-pid <pid> [--detach]
// Waits for the program to end, then applies the armed update; restarts the program when
// the arming asked for it. With --detach it answers at once and works in its own session;
// only one updater waits per installation (the last arming wins, read when it applies).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <platform/update/apply.hpp>
#include <platform/update/startup.hpp>

namespace up = tavro::platform::update;

int main(int argc, char** argv) {
    std::string root;
    int pid = 0;
    bool detach = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a == "--wait-pid" && i + 1 < argc)
            pid = std::atoi(argv[++i]);
        else if (a == "--detach")
            detach = true;
        else {
            std::fprintf(stderr, "tavro-updater: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "tavro-updater: --root is required\n");
        return 2;
    }
    // Nothing of the program that armed us stays open here.
    ::close_range(3, ~0U, 0);
    if (detach) {
        pid_t child = ::fork();
        if (child < 0) return 1;
        if (child > 0) return 0;
        ::setsid();
    }
    const std::string lock_path = root + "/packages/updater.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // one already waits
    up::wait_for_exit(pid);
    auto armed = up::read_armed(root);
    auto applied = up::apply_armed(root);
    if (!applied) {
        std::fprintf(stderr, "tavro-updater: the update was not applied: %s\n",
                     applied.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "tavro-updater: applied %s\n", applied->c_str());
    ::close(lock);
    if (armed && armed->restart) {
        const std::string program = root + "/current/tavro-desktop";
        std::vector<char*> args = {const_cast<char*>(program.c_str())};
        for (auto& a : armed->restart_args) args.push_back(a.data());
        args.push_back(nullptr);
        ::setenv(std::string(up::kRestartMarker).c_str(), "1", 1);
        ::execv(program.c_str(), args.data());
        std::perror("tavro-updater: restart");
        return 1;
    }
    return 0;
}
