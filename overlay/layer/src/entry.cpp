// The library's whole exported surface: the loader's negotiation call and the three
// lookups through which the loader and the layers above reach the hooks.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstring>

#include "tracking.hpp"

// C linkage keeps each name unmangled, and default visibility exports it even when the library is
// built with hidden symbols, so the loader can look it up by name.
#define TAVRO_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tavro::overlay::layer;

// Declared ahead because the negotiation call hands out all three addresses and the lookups return
// one another.
TAVRO_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance instance,
                                                                             const char* name);
TAVRO_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice device,
                                                                           const char* name);
TAVRO_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
get_physical_device_proc_addr(VkInstance instance, const char* name);

namespace {

// Erases a hook's signature, as Vulkan lookups do; the caller must cast the pointer back to its
// true type before calling it.
template <typename F>
PFN_vkVoidFunction fn(F f) {
    return reinterpret_cast<PFN_vkVoidFunction>(f);
}

bool is(const char* name, const char* expected) {
    return std::strcmp(name, expected) == 0;
}

// Asks for the next lookup on each call and keeps nothing; without one the name resolves to null,
// Vulkan's answer for a function that is not available.
PFN_vkVoidFunction forward_instance(VkInstance instance, const char* name) {
    const PFN_vkGetInstanceProcAddr next = next_get_instance_proc_addr();
    return next != nullptr ? next(instance, name) : nullptr;
}

}  // namespace

TAVRO_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* pVersionStruct) {
    // The type is checked before any write, so a refused structure is left untouched.
    if (pVersionStruct == nullptr || pVersionStruct->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Interface version 2 has the layer hand over its lookups through this structure.
    pVersionStruct->loaderLayerInterfaceVersion = 2;
    pVersionStruct->pfnGetInstanceProcAddr = get_instance_proc_addr;
    pVersionStruct->pfnGetDeviceProcAddr = get_device_proc_addr;
    pVersionStruct->pfnGetPhysicalDeviceProcAddr = get_physical_device_proc_addr;
    return VK_SUCCESS;
}

TAVRO_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance instance,
                                                                             const char* name) {
    if (name == nullptr) return nullptr;
    // Hooked names are matched before anything is forwarded and without looking at the instance,
    // since vkCreateInstance is asked for with a null one.
    if (is(name, "vkCreateInstance")) return fn(create_instance);
    if (is(name, "vkDestroyInstance")) return fn(destroy_instance);
    if (is(name, "vkCreateDevice")) return fn(create_device);
    if (is(name, "vkDestroyDevice")) return fn(destroy_device);
    if (is(name, "vkGetInstanceProcAddr")) return fn(get_instance_proc_addr);
    if (is(name, "vkGetDeviceProcAddr")) return fn(get_device_proc_addr);
    if (is(name, "vk_layerGetPhysicalDeviceProcAddr")) return fn(get_physical_device_proc_addr);
    return forward_instance(instance, name);
}

TAVRO_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice device,
                                                                           const char* name) {
    if (name == nullptr) return nullptr;
    if (is(name, "vkGetDeviceProcAddr")) return fn(get_device_proc_addr);
    if (is(name, "vkDestroyDevice")) return fn(destroy_device);
    if (is(name, "vkGetDeviceQueue")) return fn(get_device_queue);
    if (is(name, "vkGetDeviceQueue2")) return fn(get_device_queue2);
    if (is(name, "vkCreateSwapchainKHR")) return fn(create_swapchain_khr);
    if (is(name, "vkDestroySwapchainKHR")) return fn(destroy_swapchain_khr);
    if (is(name, "vkQueuePresentKHR")) return fn(queue_present_khr);
    // The reference keeps its shard of the table locked for reading until this function returns,
    // so the next lookup runs under that lock. An unknown device or a null stored pointer gives
    // null.
    auto next = device_proc_table().read(handle_key(device));
    if (!next || *next == nullptr) return nullptr;
    return (*next)(device, name);
}

TAVRO_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
get_physical_device_proc_addr(VkInstance instance, const char* name) {
    if (name == nullptr) return nullptr;
    // Of the hooked functions, vkCreateDevice alone takes a physical device. For other names the
    // next lookup decides; null tells the loader that the name is no physical-device command.
    if (is(name, "vkCreateDevice")) return fn(create_device);
    const PFN_GetPhysicalDeviceProcAddr next = next_get_physical_device_proc_addr();
    return next != nullptr ? next(instance, name) : nullptr;
}
