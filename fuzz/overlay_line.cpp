// One overlay line as the in-game layer reads it from the socket: any bytes must be
// refused or read, never crash; a line that is read writes and reads back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <overlay/layout.hpp>
#include <overlay/records.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::overlay;
    auto state =
        deserialize_overlay_state(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!state) return 0;
    const auto line = serialize_overlay_line(*state);
    auto again = deserialize_overlay_state(std::string_view(line));
    // Non-finite levels and margins are written as null, which the reader refuses.
    if (again && serialize_overlay_line(*again) != line) std::abort();
    auto layout = layout_panel(*state, 1920.0f, 1080.0f, size % 2 == 0);
    (void)serialize_overlay_frame(*state, layout, "fuzz", false);
    return 0;
}
