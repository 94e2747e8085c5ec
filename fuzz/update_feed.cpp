// A release feed as the server sends it: read, and when it reads, its signed text built and
// its signature checked against a fixed key.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <update/manager.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = tavro::update;
    auto release = up::parse_feed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!release) return 0;
    (void)up::signed_text(*release);
    up::PublicKey key{};
    key[0] = 1;
    (void)up::signature_valid(*release, key);
    return 0;
}
