// Process entry: the update framework's start-up handling, then the application.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update/startup.hpp"

#include "tavro/shell.hpp"

namespace {

// If 0, 1 or 2 stayed closed, a file opened later could take that number and receive output meant
// for stderr.
void open_missing_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a pipe or socket whose reader is gone now fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    open_missing_std_fds();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    tavro::update::handle_startup(args, tavro::update::StartupOptions{});
    tavro::run();
}
