// One passkey registration on the terminal: fido2-ceremony FOLDER ORIGIN OPTIONS-JSON.
// Keys come from the socket folder; prints "answer <json>" or "error <text>".

#include <cstdio>

#include "passkeys/passkey.hpp"

namespace passkeys = tavro::passkeys;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: fido2-ceremony FOLDER ORIGIN OPTIONS-JSON\n", stderr);
        return 2;
    }
    auto json = tavro::json::parse(argv[3]);
    if (!json) return 2;
    auto options = passkeys::read_creation_options(*json);
    if (!options) {
        std::printf("error %s\n", options.error().c_str());
        return 1;
    }
    passkeys::Ceremony c;
    c.service_domain = "tavro.app";
    c.source = {passkeys::KeySource::Kind::Sockets, argv[1]};
    c.console = &passkeys::terminal_console();
    c.limit.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto answer = passkeys::register_passkey(*options, argv[2], c);
    if (answer)
        std::printf("answer %s\n", answer->dump().c_str());
    else
        std::printf("error %s\n", answer.error().c_str());
    return answer ? 0 : 1;
}
