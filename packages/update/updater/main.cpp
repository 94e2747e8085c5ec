// tavro-updater --root <installation> --wait-pid <pid> [--detach]
// tavro-updater --version: answers "tavro-updater <version>" and ends (a release's check run).
// Waits for the program to end, then applies the armed update; restarts the program when
// the arming asked for it, and puts the old release back when the new one does not start.
// With --detach it answers at once and works in its own session; only one updater waits per
// installation (the last arming wins, read when it applies). The outcome goes into the
// installation record, where the program finds it at its next start.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "update/apply.hpp"
#include "update/manager.hpp"
#include "update/startup.hpp"

namespace up = tavro::update;

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s %s\n", std::string(up::kUpdaterName).c_str(), TAVRO_UPDATER_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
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
    // A root that is no installation is an error of the caller, told before detaching.
    if (auto inst =
            up::find_installation(std::filesystem::path(root) / "current" / "tavro-desktop");
        !inst) {
        std::fprintf(stderr, "tavro-updater: %s is no installation: %s\n", root.c_str(),
                     inst.error().text().c_str());
        return 2;
    }
    const std::string lock_path = root + "/packages/updater.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        std::fprintf(stderr, "tavro-updater: %s cannot be opened: %s\n", lock_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Nothing of the program that armed us stays open here.
    ::close_range(3, ~0U, 0);
    if (detach) {
        pid_t child = ::fork();
        if (child < 0) return 1;
        if (child > 0) return 0;
        ::setsid();
    }
    lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        std::fprintf(stderr, "tavro-updater: %s cannot be opened: %s\n", lock_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // one already waits
    up::wait_for_exit(pid);
    auto armed = up::read_armed(root);
    auto applied = up::apply_armed(root);
    const std::filesystem::path program = std::filesystem::path(root) / "current" / "tavro-desktop";
    if (!applied) {
        std::fprintf(stderr, "tavro-updater: the update was not applied: %s\n",
                     applied.error().c_str());
        // Nothing changed: the program that asked for a restart comes back as it was.
        if (armed && armed->restart)
            (void)up::start_and_watch(program, armed->restart_args, false,
                                      std::chrono::milliseconds(0));
        return 1;
    }
    std::fprintf(stderr, "tavro-updater: applied %s\n", applied->version.c_str());
    if (armed && armed->restart) {
        if (auto failed =
                up::start_and_watch(program, armed->restart_args, true, up::kStartGrace)) {
            std::fprintf(stderr, "tavro-updater: %s %s; the old release is put back\n",
                         applied->version.c_str(), failed->c_str());
            auto restored =
                up::restore_previous(root, *applied, "the new release did not start: " + *failed);
            if (!restored) {
                std::fprintf(stderr, "tavro-updater: %s\n", restored.error().c_str());
                return 1;
            }
            (void)up::start_and_watch(program, armed->restart_args, false,
                                      std::chrono::milliseconds(0));
            return 1;
        }
    }
    if (auto finished = up::finish_update(root, *applied); !finished) {
        std::fprintf(stderr, "tavro-updater: %s\n", finished.error().c_str());
        return 1;
    }
    ::close(lock);
    return 0;
}
