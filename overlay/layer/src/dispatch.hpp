#pragma once
// The function tables through which the layer reaches the next layer: nothing in the
// library calls a global vk* function or links the loader.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <expected>
#include <string>

namespace tavro::overlay::layer {

struct InstanceFunctions {
#define TAVRO_INSTANCE_COMMANDS(X)                     \
    X(vkDestroyInstance)                               \
    X(vkEnumeratePhysicalDevices)                      \
    X(vkGetPhysicalDeviceFeatures)                     \
    X(vkGetPhysicalDeviceFormatProperties)             \
    X(vkGetPhysicalDeviceImageFormatProperties)        \
    X(vkGetPhysicalDeviceProperties)                   \
    X(vkGetPhysicalDeviceQueueFamilyProperties)        \
    X(vkGetPhysicalDeviceMemoryProperties)             \
    X(vkGetDeviceProcAddr)                             \
    X(vkCreateDevice)                                  \
    X(vkEnumerateDeviceExtensionProperties)            \
    X(vkEnumerateDeviceLayerProperties)                \
    X(vkGetPhysicalDeviceSparseImageFormatProperties)  \
    X(vkEnumeratePhysicalDeviceGroups)                 \
    X(vkGetPhysicalDeviceFeatures2)                    \
    X(vkGetPhysicalDeviceProperties2)                  \
    X(vkGetPhysicalDeviceFormatProperties2)            \
    X(vkGetPhysicalDeviceImageFormatProperties2)       \
    X(vkGetPhysicalDeviceQueueFamilyProperties2)       \
    X(vkGetPhysicalDeviceMemoryProperties2)            \
    X(vkGetPhysicalDeviceSparseImageFormatProperties2) \
    X(vkGetPhysicalDeviceExternalBufferProperties)     \
    X(vkGetPhysicalDeviceExternalFenceProperties)      \
    X(vkGetPhysicalDeviceExternalSemaphoreProperties)  \
    X(vkGetPhysicalDeviceToolProperties)
#define X(name) PFN_##name name = nullptr;
    TAVRO_INSTANCE_COMMANDS(X)
#undef X
};

// Every device-level command of the 1.0-1.3 core (the list is generated from vk.xml).
struct DeviceFunctions {
#define X(name) PFN_##name name = nullptr;
#include "device_commands.inc"
#undef X
};

struct SwapchainFunctions {
#define TAVRO_SWAPCHAIN_COMMANDS(X)           \
    X(vkCreateSwapchainKHR)                   \
    X(vkDestroySwapchainKHR)                  \
    X(vkGetSwapchainImagesKHR)                \
    X(vkAcquireNextImageKHR)                  \
    X(vkQueuePresentKHR)                      \
    X(vkGetDeviceGroupPresentCapabilitiesKHR) \
    X(vkGetDeviceGroupSurfacePresentModesKHR) \
    X(vkAcquireNextImage2KHR)
#define X(name) PFN_##name name = nullptr;
    TAVRO_SWAPCHAIN_COMMANDS(X)
#undef X
};

InstanceFunctions resolve_instance_functions(PFN_vkGetInstanceProcAddr gipa, VkInstance instance);
DeviceFunctions resolve_device_functions(PFN_vkGetDeviceProcAddr gdpa, VkDevice device);
SwapchainFunctions resolve_swapchain_functions(PFN_vkGetDeviceProcAddr gdpa, VkDevice device);

// A Vulkan structure of the given type with every other member zero.
template <typename T>
T vk_struct(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// Gives an object that the layer made below the loader (a command buffer) the loader's
// dispatch data of its device, as objects made through the loader have.
inline VkResult set_dispatch(PFN_vkSetDeviceLoaderData set_loader_data, VkDevice device,
                             void* object) {
    if (set_loader_data != nullptr) return set_loader_data(device, object);
    *static_cast<void**>(object) = *reinterpret_cast<void**>(device);
    return VK_SUCCESS;
}

// The enumerant's name without "VK_" (ERROR_DEVICE_LOST), or the value in decimal.
std::string result_text(VkResult result);
// The error of a failed call: "<step>: <result_text>".
std::unexpected<std::string> vk_failed(const char* step, VkResult result);

}  // namespace tavro::overlay::layer
