// A stand-in for the overlay's Vulkan layer library: a pass-through implicit layer that
// the loader can negotiate with and insert, so tests see the installed manifest and
// library taken up by the real Vulkan loader.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstring>

namespace {

// Acts as one link in the loader's call chain and adds no behaviour of its own. The loader
// negotiates first and receives the two lookup functions; these hand out the create functions
// below, which take the next link's lookups from the structure chain and keep them in globals.
// Names not handled here are forwarded through those globals. They hold the most recently linked
// instance and device, so the code fits a process with one of each.
PFN_vkGetInstanceProcAddr g_next_gipa = nullptr;
VkInstance g_instance = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL standin_create_instance(const VkInstanceCreateInfo* info,
                                                       const VkAllocationCallbacks* alloc,
                                                       VkInstance* instance) {
    auto* link = static_cast<const VkLayerInstanceCreateInfo*>(info->pNext);
    // The cast above comes before the type is known, which works because chained Vulkan structures
    // begin with sType and pNext. The test of sType comes first so that function is read only from
    // a loader structure.
    while (link != nullptr && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO &&
                                link->function == VK_LAYER_LINK_INFO))
        link = static_cast<const VkLayerInstanceCreateInfo*>(link->pNext);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    g_next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // Moves the shared chain on to the following link before calling down. Without this the next
    // layer would read this layer's entry again instead of its own.
    const_cast<VkLayerInstanceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    // No instance exists yet, so the lookup takes a null handle, as Vulkan allows for
    // vkCreateInstance.
    auto create =
        reinterpret_cast<PFN_vkCreateInstance>(g_next_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult r = create(info, alloc, instance);
    // Kept only on success, because creating a device later needs a valid instance for its lookup.
    if (r == VK_SUCCESS) g_instance = *instance;
    return r;
}

PFN_vkGetDeviceProcAddr g_next_gdpa = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL standin_create_device(VkPhysicalDevice gpu,
                                                     const VkDeviceCreateInfo* info,
                                                     const VkAllocationCallbacks* alloc,
                                                     VkDevice* device) {
    auto* link = static_cast<const VkLayerDeviceCreateInfo*>(info->pNext);
    while (link != nullptr && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO &&
                                link->function == VK_LAYER_LINK_INFO))
        link = static_cast<const VkLayerDeviceCreateInfo*>(link->pNext);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    g_next_gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    const_cast<VkLayerDeviceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(next_gipa(g_instance, "vkCreateDevice"));
    if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    return create(gpu, info, alloc, device);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL standin_gdpa(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(standin_gdpa);
    // Null until a device has been created through this layer, since only that fills the pointer.
    return g_next_gdpa != nullptr ? g_next_gdpa(device, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL standin_gipa(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(standin_create_instance);
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(standin_gipa);
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(standin_gdpa);
    if (std::strcmp(name, "vkCreateDevice") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(standin_create_device);
    return g_next_gipa != nullptr ? g_next_gipa(instance, name) : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v) {
    if (v == nullptr || v->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Caps the version at 2 and leaves lower ones alone: an offer of 5 becomes 2, while 1 stays 1.
    if (v->loaderLayerInterfaceVersion > 2) v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = standin_gipa;
    v->pfnGetDeviceProcAddr = standin_gdpa;
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
