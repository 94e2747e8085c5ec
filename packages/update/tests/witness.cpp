// A stand-in program for update tests: appends "<restart marker or -> <id> <args...>" to the
// file named by TAVRO_TEST_WITNESS, where id is the text of the file "id" beside it, then
// exits with the number in the file "exit-code" beside it (0 when there is none).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string beside(const char* argv0, const char* name) {
    std::ifstream in(std::filesystem::path(argv0).parent_path() / name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    const char* marker = std::getenv("TAVRO_UPDATE_RESTARTED");
    line += marker ? marker : "-";
    line += " " + beside(argv[0], "id");
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    if (const char* out = std::getenv("TAVRO_TEST_WITNESS"); out && *out)
        std::ofstream(out, std::ios::app) << line << "\n";
    const std::string code = beside(argv[0], "exit-code");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
