// Calls over an impaired path: two voice-call processes (next to this benchmark in build/bin)
// in one room of the loopback voice service, A's media through the service's relay that delays,
// jitters, reorders and drops it (tests/peers/udp_relay.py). The work is done by
// app_voice_call_impaired.py beside this file, run with Debian's Python; the arguments are
// passed on to it:
//
//   bench-app_voice_call_impaired [--full] [--serial] [--only NAME]... [--seed N]
//
// By default the nine conditions run at once, 12 s each (34 s in all at load 28-29); --full makes
// each call a minute long, --serial runs them one at a time, --seed changes the relay's random
// source.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "voice-call";
    if (!fs::exists(tool)) {
        std::fprintf(stderr, "%s is not built\n", tool.c_str());
        return 1;
    }
    std::vector<std::string> args = {"/usr/bin/python3", TAVRO_IMPAIRED_CALL_SCRIPT, "--voice-call",
                                     tool.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::fflush(stdout);
    execv(raw[0], raw.data());
    std::perror("/usr/bin/python3");
    return 1;
}
