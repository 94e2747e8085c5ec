// A stored session text: read, and what reads is written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavro/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto session = tavro::read_session(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!session) return 0;
    auto text = tavro::write_session(*session);
    if (!text) std::abort();
    auto again = tavro::read_session(*text);
    if (!again || again->refresh_token != session->refresh_token ||
        again->device_id != session->device_id)
        std::abort();
    return 0;
}
