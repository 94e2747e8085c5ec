// A stand-in program for update tests. Like the real program, it ends at once with status 0
// on an update hook argument followed by a version. Otherwise it appends "<restart marker or
// -> <id> <args...>" to the file named by TAVRO_TEST_WITNESS, where id is the text of the file
// "id" beside it, then exits with the number in the file "exit-code" beside it (0 when there
// is none; "abort" ends it by SIGABRT). A file "fault" beside it breaks it before anything:
// "segv" dereferences null, "hang" never ends.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::string beside(const char* argv0, const char* name) {
    std::ifstream in(std::filesystem::path(argv0).parent_path() / name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A real fault, not one the sanitizers turn into an exit status.
// The default action is set through the system call itself: a sanitizer's signal()
// would keep its own handler, which ends the process with a status instead.
// The first page is never mapped; an address in it is no null pointer to the sanitizers.
volatile std::uintptr_t near_null = 8;
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_through() {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        std::uint64_t mask;
    } action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, SIGSEGV, &action, nullptr, sizeof action.mask);
    *reinterpret_cast<volatile int*>(near_null) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fault = beside(argv[0], "fault");
    if (fault == "segv") write_through();
    if (fault == "hang")
        while (true) ::pause();
    if (argc >= 3 && std::string_view(argv[1]).starts_with("--tavro-")) return 0;
    std::string line;
    const char* marker = std::getenv("TAVRO_UPDATE_RESTARTED");
    line += marker ? marker : "-";
    line += " " + beside(argv[0], "id");
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    if (const char* out = std::getenv("TAVRO_TEST_WITNESS"); out && *out)
        std::ofstream(out, std::ios::app) << line << "\n";
    const std::string code = beside(argv[0], "exit-code");
    if (code == "abort") std::abort();
    return code.empty() ? 0 : std::atoi(code.c_str());
}
