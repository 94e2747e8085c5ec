/*
 * Fills the layer's function tables by expanding command lists, so a name added to a list gets
 * both its field and its lookup. A command that the lookup does not find leaves a null field.
 * Failed results become error text here too.
 */
#include "dispatch.hpp"

namespace tavro::overlay::layer {

InstanceFunctions resolve_instance_functions(PFN_vkGetInstanceProcAddr gipa, VkInstance instance) {
    InstanceFunctions f;
// The lookup must not be null here, unlike in the two device resolvers below.
#define X(name) f.name = reinterpret_cast<PFN_##name>(gipa(instance, #name));
    TAVRO_INSTANCE_COMMANDS(X)
#undef X
    return f;
}

DeviceFunctions resolve_device_functions(PFN_vkGetDeviceProcAddr gdpa, VkDevice device) {
    DeviceFunctions f;
    if (gdpa == nullptr) return f;
#define X(name) f.name = reinterpret_cast<PFN_##name>(gdpa(device, #name));
#include "device_commands.inc"
#undef X
    return f;
}

SwapchainFunctions resolve_swapchain_functions(PFN_vkGetDeviceProcAddr gdpa, VkDevice device) {
    SwapchainFunctions f;
    if (gdpa == nullptr) return f;
// These are extension commands, so they stay null on a device created without the swapchain
// extension.
#define X(name) f.name = reinterpret_cast<PFN_##name>(gdpa(device, #name));
    TAVRO_SWAPCHAIN_COMMANDS(X)
#undef X
    return f;
}

std::string result_text(VkResult result) {
    switch (result) {
#define R(name) \
    case name:  \
        return std::string(#name).substr(3);
#include "result_names.inc"
#undef R
        default:
            return std::to_string(static_cast<int>(result));
    }
}

std::unexpected<std::string> vk_failed(const char* step, VkResult result) {
    return std::unexpected(std::string(step) + ": " + result_text(result));
}

}  // namespace tavro::overlay::layer
