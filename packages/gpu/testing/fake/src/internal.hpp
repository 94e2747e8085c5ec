#pragma once
// What the graphics entry points (graphics.cpp) use of the driver's core (driver.cpp).
// Every function takes the driver's lock itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "gpu/vulkan_video_encode.hpp"

namespace tavro::gpu::fake::detail {

// One plane of an image as a view sees it: its memory (kept until the driver is reset),
// the plane's size in texels, bytes per texel and the view's format.
struct PlaneRef {
    std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t texel = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
};

void fault(std::string what);
void count_call(const char* name);
bool known_device(VkDevice device, const char* call);
// Appends a command to a recording buffer (faults otherwise).
void record_command(VkCommandBuffer buffer, const char* call, std::function<void()> fn);
std::optional<PlaneRef> view_plane(VkImageView view, const char* call);

// One row of an entry-point table, and the lookup by name.
struct ProcEntry {
    const char* name;
    PFN_vkVoidFunction fn;
};
#define TAVRO_FAKE_PROC(n, f)                      \
    ::tavro::gpu::fake::detail::ProcEntry {        \
        n, reinterpret_cast<PFN_vkVoidFunction>(f) \
    }
template <std::size_t N>
PFN_vkVoidFunction find_proc(const ProcEntry (&entries)[N], const char* name) {
    for (const auto& e : entries)
        if (std::strcmp(e.name, name) == 0) return e.fn;
    return nullptr;
}

// The structure of the given type in a pNext chain; null when the chain has none.
template <typename T>
const T* find_in_chain(const void* next, VkStructureType type) {
    for (auto* p = static_cast<const VkBaseInStructure*>(next); p != nullptr; p = p->pNext)
        if (p->sType == type) return reinterpret_cast<const T*>(p);
    return nullptr;
}
// A handle as the number the call log records.
template <typename H>
std::uint64_t h(H handle) {
    return reinterpret_cast<std::uint64_t>(handle);
}

// Defined in graphics.cpp.
PFN_vkVoidFunction graphics_proc(const char* name);
std::size_t live_graphics_objects();
void reset_graphics();

}  // namespace tavro::gpu::fake::detail
