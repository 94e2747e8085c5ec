// A layout file's text: read, and what reads is written and read back to the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavro/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc =
        tavro::parse_layout_file(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    auto text = tavro::write_layout_file(*doc);
    if (!text) std::abort();
    auto again = tavro::parse_layout_file(*text);
    if (!again) std::abort();
    auto second = tavro::write_layout_file(*again);
    if (!second || *second != *text) std::abort();
    return 0;
}
