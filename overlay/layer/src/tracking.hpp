#pragma once
// What the layer knows of the application's Vulkan objects: process-wide tables of
// instances, physical devices, devices, queues and swapchains, filled by the hooks that
// create and destroy them, and the next layer's lookups.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dispatch.hpp"
#include "handle_map.hpp"

namespace tavro::overlay::layer {

struct SwapchainOverlay;
struct SwapchainOverlayDeleter {
    void operator()(SwapchainOverlay* overlay) const;
};
using SwapchainOverlayPtr = std::unique_ptr<SwapchainOverlay, SwapchainOverlayDeleter>;

struct InstanceRecord {
    InstanceFunctions functions;
    VkInstance instance = VK_NULL_HANDLE;
};

// A swapchain's overlay. A device keeps one; only a present that lists several
// swapchains of the device keeps one for each of them until its next present.
struct OverlaySlot {
    VkSwapchainKHR overlay_swapchain = VK_NULL_HANDLE;
    SwapchainOverlayPtr overlay;
};

struct DeviceRecord {
    std::vector<OverlaySlot> overlays;
    DeviceFunctions device_functions;
    VkDevice device = VK_NULL_HANDLE;
    SwapchainFunctions swapchain_functions;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkInstance instance = VK_NULL_HANDLE;
    // The loader's callback that gives objects made by the layer their dispatch data.
    PFN_vkSetDeviceLoaderData set_loader_data = nullptr;
};

struct QueueRecord {
    std::uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
};

struct SwapchainRecord {
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    // Only images that may be colour attachments can be drawn over.
    bool color_attachment = false;
};

HandleMap<InstanceRecord>& instance_table();
HandleMap<VkInstance>& physical_device_table();
HandleMap<DeviceRecord>& device_table();
HandleMap<QueueRecord>& queue_table();
HandleMap<SwapchainRecord>& swapchain_table();
HandleMap<PFN_vkGetDeviceProcAddr>& device_proc_table();

// One-time cells of the next layer's lookups (null while empty).
PFN_vkGetInstanceProcAddr next_get_instance_proc_addr();
bool offer_next_get_instance_proc_addr(PFN_vkGetInstanceProcAddr f);
PFN_GetPhysicalDeviceProcAddr next_get_physical_device_proc_addr();
bool offer_next_get_physical_device_proc_addr(PFN_GetPhysicalDeviceProcAddr f);

PFN_vkVoidFunction chained_get_instance_proc_addr(VkInstance instance, const char* name);

// Releases a device's overlay: the device waits until idle first. The record must be
// write-locked (or owned) by the caller; the overlay has been taken out of it.
void destroy_swapchain_overlay(SwapchainOverlayPtr overlay, const DeviceFunctions& functions);
// Releases the overlays of record whose swapchain `release` picks (every one without it).
void release_overlays(DeviceRecord& record,
                      const std::function<bool(VkSwapchainKHR)>& release = nullptr);

// Hooks.
VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* pCreateInfo,
                                               const VkAllocationCallbacks* pAllocator,
                                               VkInstance* pInstance);
VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance,
                                            const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice physicalDevice,
                                             const VkDeviceCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator,
                                             VkDevice* pDevice);
VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR void VKAPI_CALL get_device_queue(VkDevice device, uint32_t queueFamilyIndex,
                                            uint32_t queueIndex, VkQueue* pQueue);
VKAPI_ATTR void VKAPI_CALL get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo,
                                             VkQueue* pQueue);
VKAPI_ATTR VkResult VKAPI_CALL create_swapchain_khr(VkDevice device,
                                                    const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                    const VkAllocationCallbacks* pAllocator,
                                                    VkSwapchainKHR* pSwapchain);
VKAPI_ATTR void VKAPI_CALL destroy_swapchain_khr(VkDevice device, VkSwapchainKHR swapchain,
                                                 const VkAllocationCallbacks* pAllocator);
VKAPI_ATTR VkResult VKAPI_CALL queue_present_khr(VkQueue queue,
                                                 const VkPresentInfoKHR* pPresentInfo);

}  // namespace tavro::overlay::layer
