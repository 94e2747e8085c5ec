/*
 * Implements the hooks that create and destroy instances, devices and swapchains and fetch queues,
 * passing calls down the layer chain and recording the results in process-wide tables keyed by
 * handle. Creating an instance saves the next layer's lookup functions; creating a device finds
 * its instance through the physical device table; queue and swapchain entries then name their
 * device. Destruction takes entries out of the tables before the next layer frees the handle.
 * Overlays belong to the device record and are released while the device still exists. Each
 * exported hook wraps a body function and stops its exceptions.
 */
#include "tracking.hpp"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "swapchain_overlay.hpp"

namespace tavro::overlay::layer {

namespace {

// Tables live until the process ends: game threads may still call in during exit.
template <typename V>
HandleMap<V>& leaked_map() {
    // There is one map per value type V, not per caller. Two tables with the same value type would
    // share their entries, so a new table needs a type of its own.
    static auto* map = new HandleMap<V>();
    return *map;
}

// The next layer's lookup functions, shared by all instances. The first non-null offer stays for
// the life of the process, and later offers change nothing.
std::atomic<PFN_vkGetInstanceProcAddr> g_next_gipa{nullptr};
std::atomic<PFN_GetPhysicalDeviceProcAddr> g_next_gpdpa{nullptr};

// The loader puts several structs with the same sType in the chain, such as the link and the
// loader data callback, so the function field has to match as well. The result is not const
// because the caller advances its pLayerInfo. Null when the chain has no link.
template <typename Info>
Info* find_link_info(const void* chain, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s != nullptr; s = s->pNext) {
        if (s->sType != type) continue;
        auto* info = reinterpret_cast<Info*>(const_cast<VkBaseInStructure*>(s));
        if (info->function == VK_LAYER_LINK_INFO) return info;
    }
    return nullptr;
}

// At most this many restarts when the physical device count keeps changing.
constexpr int kEnumerateAttempts = 8;

// Maps each physical device of this instance to it. Failures are silent: the devices simply stay
// unknown, and instance_of then finds nothing.
void record_physical_devices(const InstanceRecord& record) {
    auto enumerate = record.functions.vkEnumeratePhysicalDevices;
    if (enumerate == nullptr) return;
    for (int attempt = 0; attempt < kEnumerateAttempts; ++attempt) {
        std::uint32_t count = 0;
        if (enumerate(record.instance, &count, nullptr) != VK_SUCCESS) return;
        std::vector<VkPhysicalDevice> devices(count);
        const VkResult r = enumerate(record.instance, &count, devices.data());
        // The list grew between the two calls. For example, the first reports 1 device, a second
        // one appears, and the next call returns VK_INCOMPLETE; the partial list is dropped and
        // both calls run again.
        if (r == VK_INCOMPLETE) continue;
        if (r != VK_SUCCESS) return;
        // The second call may write fewer handles than the first announced; the surplus null
        // entries must not be recorded.
        devices.resize(count);
        for (VkPhysicalDevice d : devices)
            physical_device_table().insert(handle_key(d), record.instance);
        return;
    }
}

// The instance a physical device was enumerated from. The devices are enumerated when a
// device is first created on one the layer does not know, never while an instance is
// created: an enumeration runs the layers below, and Mesa's device selection then opens
// and closes an X connection of its own. Before the game has a connection, that one is
// the X server's last client, and the server's reset as it closes drops the connection
// the game opens next.
std::optional<VkInstance> instance_of(VkPhysicalDevice physical_device) {
    if (auto known = physical_device_table().get(handle_key(physical_device))) return known;
    // Each instance stays read-locked while it is enumerated, so one being destroyed
    // takes the entries made here along.
    for (const std::uint64_t key : instance_table().keys()) {
        // An instance destroyed since the keys were listed gives no record and is skipped.
        auto record = instance_table().read(key);
        if (record) record_physical_devices(*record);
    }
    // Empty when no live instance reports this device; create_device_body then fails.
    return physical_device_table().get(handle_key(physical_device));
}

}  // namespace

HandleMap<InstanceRecord>& instance_table() {
    return leaked_map<InstanceRecord>();
}
// From a physical device to the instance it was enumerated from.
HandleMap<VkInstance>& physical_device_table() {
    return leaked_map<VkInstance>();
}
HandleMap<DeviceRecord>& device_table() {
    return leaked_map<DeviceRecord>();
}
HandleMap<QueueRecord>& queue_table() {
    return leaked_map<QueueRecord>();
}
HandleMap<SwapchainRecord>& swapchain_table() {
    return leaked_map<SwapchainRecord>();
}
// Filled before the device's own record, so a queue call that finds no usable entry in
// device_table can still reach the next layer.
HandleMap<PFN_vkGetDeviceProcAddr>& device_proc_table() {
    return leaked_map<PFN_vkGetDeviceProcAddr>();
}

// Without a predicate every overlay goes; with one, only those whose swapchain it accepts. The
// caller must own the record or hold it write-locked, and the device must not be destroyed yet,
// since each release waits for it and calls its functions.
void release_overlays(DeviceRecord& record, const std::function<bool(VkSwapchainKHR)>& release) {
    std::vector<OverlaySlot> kept;
    for (OverlaySlot& slot : record.overlays) {
        if (!release || release(slot.overlay_swapchain))
            destroy_swapchain_overlay(std::move(slot.overlay), record.device_functions);
        else
            kept.push_back(std::move(slot));
    }
    // With overlays for swapchains A and B and a predicate accepting A, B's slot has moved to kept
    // and becomes the whole list. The emptied slots vanish with the old vector.
    record.overlays = std::move(kept);
}

PFN_vkGetInstanceProcAddr next_get_instance_proc_addr() {
    return g_next_gipa.load(std::memory_order_acquire);
}
// True only for the call that stored its pointer. The exchange succeeds just while the slot is
// null, so two instances created at once cannot overwrite each other's value.
bool offer_next_get_instance_proc_addr(PFN_vkGetInstanceProcAddr f) {
    PFN_vkGetInstanceProcAddr expected = nullptr;
    return g_next_gipa.compare_exchange_strong(expected, f, std::memory_order_acq_rel);
}
PFN_GetPhysicalDeviceProcAddr next_get_physical_device_proc_addr() {
    return g_next_gpdpa.load(std::memory_order_acquire);
}
bool offer_next_get_physical_device_proc_addr(PFN_GetPhysicalDeviceProcAddr f) {
    PFN_GetPhysicalDeviceProcAddr expected = nullptr;
    return g_next_gpdpa.compare_exchange_strong(expected, f, std::memory_order_acq_rel);
}

// The lookup through which an instance's function table is resolved. It asks the stored next
// layer, so it gives null until an instance has been created.
PFN_vkVoidFunction chained_get_instance_proc_addr(VkInstance instance, const char* name) {
    if (name == nullptr) return nullptr;
    // Returns itself, so that further lookups through the result also pass through here.
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(chained_get_instance_proc_addr);
    // These commands belong to no instance, so they get null without the next layer being asked.
    for (const char* global : {"vkEnumerateInstanceVersion", "vkEnumerateInstanceLayerProperties",
                               "vkEnumerateInstanceExtensionProperties"})
        if (std::strcmp(name, global) == 0) return nullptr;
    const PFN_vkGetInstanceProcAddr next = next_get_instance_proc_addr();
    return next != nullptr ? next(instance, name) : nullptr;
}

namespace {
// Reads this layer's link, advances it, calls down, and only then records the instance. Any
// failure before the call down leaves the tables untouched.
VkResult create_instance_body(const VkInstanceCreateInfo* pCreateInfo,
                              const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
    if (pCreateInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    auto* link = find_link_info<VkLayerInstanceCreateInfo>(
        pCreateInfo->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetInstanceProcAddr next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_GetPhysicalDeviceProcAddr next_gpdpa =
        link->u.pLayerInfo->pfnNextGetPhysicalDeviceProcAddr;
    // The next layer reads its own entry from the same struct. Without this step it would find
    // this layer's entry again. The two pointers above must be read first.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    if (next_gipa == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    // This lookup is optional in the link, so a null one is no error.
    if (next_gpdpa != nullptr) offer_next_get_physical_device_proc_addr(next_gpdpa);

    // vkCreateInstance is a global command, hence the null instance.
    auto next_create =
        reinterpret_cast<PFN_vkCreateInstance>(next_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (next_create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult r = next_create(pCreateInfo, pAllocator, pInstance);
    if (r != VK_SUCCESS) return r;
    // Must come before the function table is resolved below, because
    // chained_get_instance_proc_addr reads the stored pointer.
    offer_next_get_instance_proc_addr(next_gipa);

    InstanceRecord record;
    record.instance = *pInstance;
    record.functions = resolve_instance_functions(chained_get_instance_proc_addr, *pInstance);
    instance_table().insert(handle_key(*pInstance), std::move(record));
    // Counted only once the record is in the table: destroy_instance_body lowers the count just
    // for instances it finds there, so the two stay in step.
    instance_created();
    return VK_SUCCESS;
}

void destroy_instance_body(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
    auto record = instance_table().remove(handle_key(instance));
    if (!record) return;
    // The loader may unload the library once this returns: the last instance takes the
    // reader thread with it, after the next layer's destruction, whatever happens here.
    struct Release {
        ~Release() { instance_destroyed(); }
    } release;
    // Runs after the instance has left its table, so no later enumeration can add devices for it
    // behind this sweep.
    physical_device_table().remove_if([&](const VkInstance& i) { return i == instance; });
    if (record->functions.vkDestroyInstance != nullptr)
        record->functions.vkDestroyInstance(instance, pAllocator);
}

// Finds the instance first, because the next vkCreateDevice comes from that instance's function
// table. After the call down it builds the record that queue, swapchain and overlay code work
// from.
VkResult create_device_body(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                            const VkAllocationCallbacks* pAllocator, VkDevice* pDevice) {
    const auto instance = instance_of(physicalDevice);
    if (!instance) return VK_ERROR_INITIALIZATION_FAILED;
    // The instance may have gone since instance_of let its lock go, so it is looked up again. The
    // guard then keeps the record in place until this function returns.
    auto inst = instance_table().read(handle_key(*instance));
    if (!inst) return VK_ERROR_INITIALIZATION_FAILED;
    if (pCreateInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    auto* link = find_link_info<VkLayerDeviceCreateInfo>(
        pCreateInfo->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    const PFN_vkGetDeviceProcAddr next_gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    // As for instances, the next layer must find its own entry at the head.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    if (next_gdpa == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    if (inst->functions.vkCreateDevice == nullptr) return VK_ERROR_INITIALIZATION_FAILED;

    const VkResult r =
        inst->functions.vkCreateDevice(physicalDevice, pCreateInfo, pAllocator, pDevice);
    if (r != VK_SUCCESS) return r;
    const VkDevice device = *pDevice;
    device_proc_table().insert(handle_key(device), next_gdpa);

    // The tables come from the device's link information: the loader's instance-level
    // vkGetDeviceProcAddr dispatches through the device's own table, which is not
    // filled while the device is being created.
    const PFN_vkGetDeviceProcAddr gdpa = next_gdpa;
    DeviceRecord record;
    record.device = device;
    record.device_functions = resolve_device_functions(gdpa, device);
    record.swapchain_functions = resolve_swapchain_functions(gdpa, device);
    record.physical_device = physicalDevice;
    record.instance = *instance;
    // A second walk, because find_link_info accepts only the link struct. The callback sets loader
    // dispatch data in command buffers the overlay allocates itself; when it is absent the field
    // keeps its default.
    for (auto* s = static_cast<const VkBaseInStructure*>(pCreateInfo->pNext); s != nullptr;
         s = s->pNext) {
        if (s->sType != VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO) continue;
        auto* info = reinterpret_cast<const VkLayerDeviceCreateInfo*>(s);
        if (info->function == VK_LOADER_DATA_CALLBACK) {
            record.set_loader_data = info->u.pfnSetDeviceLoaderData;
            break;
        }
    }
    // insert hands back a record already stored under the same key. Its overlays go through
    // release_overlays, as their deleter would free only the structs.
    auto replaced = device_table().insert(handle_key(device), std::move(record));
    if (replaced) release_overlays(*replaced);
    return VK_SUCCESS;
}

void destroy_device_body(VkDevice device, const VkAllocationCallbacks* pAllocator) {
    // The entries go before the device does: once it is destroyed, the driver may give the same
    // handle value to a new device, whose fresh entries a late removal would erase.
    device_proc_table().remove(handle_key(device));
    swapchain_table().remove_if([&](const SwapchainRecord& s) { return s.device == device; });
    queue_table().remove_if([&](const QueueRecord& q) { return q.device == device; });
    auto record = device_table().remove(handle_key(device));
    if (!record) return;
    // Vulkan requires a device's child objects to be destroyed before the device itself.
    release_overlays(*record);
    if (record->device_functions.vkDestroyDevice != nullptr)
        record->device_functions.vkDestroyDevice(device, pAllocator);
}

// A device the layer never saw: its queue comes from the next layer when it is known
// there, else the output is the null handle.
template <typename Pfn, typename... Args>
void pass_queue_through(VkDevice device, const char* name, VkQueue* pQueue, Args... args) {
    // Both queue functions take the device first and pQueue last, so one template serves them:
    // args is the family and index for vkGetDeviceQueue, and the info struct for
    // vkGetDeviceQueue2.
    auto gdpa = device_proc_table().read(handle_key(device));
    Pfn next = gdpa ? reinterpret_cast<Pfn>((*gdpa)(device, name)) : nullptr;
    if (next != nullptr)
        next(device, args..., pQueue);
    else if (pQueue != nullptr)
        *pQueue = VK_NULL_HANDLE;
}

void get_device_queue_body(VkDevice device, uint32_t queueFamilyIndex, uint32_t queueIndex,
                           VkQueue* pQueue) {
    // A read lock is enough, since the device record itself does not change.
    auto record = device_table().read(handle_key(device));
    if (!record || record->device_functions.vkGetDeviceQueue == nullptr) {
        pass_queue_through<PFN_vkGetDeviceQueue>(device, "vkGetDeviceQueue", pQueue,
                                                 queueFamilyIndex, queueIndex);
        return;
    }
    record->device_functions.vkGetDeviceQueue(device, queueFamilyIndex, queueIndex, pQueue);
    // Vulkan has no call that tells a queue's family from its handle, so it is noted here.
    // Fetching the same queue again stores the same values.
    if (pQueue != nullptr && *pQueue != VK_NULL_HANDLE)
        queue_table().insert(handle_key(*pQueue), QueueRecord{queueFamilyIndex, device});
}

void get_device_queue2_body(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo,
                            VkQueue* pQueue) {
    auto record = device_table().read(handle_key(device));
    if (!record || record->device_functions.vkGetDeviceQueue2 == nullptr) {
        pass_queue_through<PFN_vkGetDeviceQueue2>(device, "vkGetDeviceQueue2", pQueue, pQueueInfo);
        return;
    }
    record->device_functions.vkGetDeviceQueue2(device, pQueueInfo, pQueue);
    // vkGetDeviceQueue2 yields a null handle when the flags do not match those the queue was
    // created with; such a result is not recorded.
    if (pQueueInfo != nullptr && pQueue != nullptr && *pQueue != VK_NULL_HANDLE)
        queue_table().insert(handle_key(*pQueue),
                             QueueRecord{pQueueInfo->queueFamilyIndex, device});
}

VkResult create_swapchain_khr_body(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                   const VkAllocationCallbacks* pAllocator,
                                   VkSwapchainKHR* pSwapchain) {
    // A write lock, because release_overlays replaces the record's overlay list. It is held across
    // the call down.
    auto record = device_table().write(handle_key(device));
    if (!record || record->swapchain_functions.vkCreateSwapchainKHR == nullptr)
        return VK_ERROR_INITIALIZATION_FAILED;
    const VkResult r = record->swapchain_functions.vkCreateSwapchainKHR(device, pCreateInfo,
                                                                        pAllocator, pSwapchain);
    if (r != VK_SUCCESS) return r;
    // Keeps what an overlay needs to know later. The last field tells whether the images can be
    // colour attachments, as the overlay's render pass requires: usage with only the transfer
    // destination bit gives false.
    swapchain_table().insert(
        handle_key(*pSwapchain),
        SwapchainRecord{device, pCreateInfo->imageExtent.width, pCreateInfo->imageExtent.height,
                        pCreateInfo->imageFormat,
                        (pCreateInfo->imageUsage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0});
    // Drops all overlays of this device, including those of its other swapchains. A failed
    // creation returned earlier and leaves them in place.
    release_overlays(*record);
    return VK_SUCCESS;
}

void destroy_swapchain_khr_body(VkDevice device, VkSwapchainKHR swapchain,
                                const VkAllocationCallbacks* pAllocator) {
    // Done even when the device is unknown, so no stale size or format stays under a handle that
    // may be reused.
    swapchain_table().remove(handle_key(swapchain));
    auto record = device_table().write(handle_key(device));
    if (!record) return;
    // The overlay's views and framebuffers refer to this swapchain's images, so they must be gone
    // before it is destroyed. Overlays of other swapchains stay.
    release_overlays(*record, [&](VkSwapchainKHR s) { return s == swapchain; });
    if (record->swapchain_functions.vkDestroySwapchainKHR != nullptr)
        record->swapchain_functions.vkDestroySwapchainKHR(device, swapchain, pAllocator);
}
}  // namespace

// Nothing leaves a hook: a failure inside the layer (an allocation) ends the call with
// an error result, or quietly for the calls that have none.
VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* pCreateInfo,
                                               const VkAllocationCallbacks* pAllocator,
                                               VkInstance* pInstance) {
    try {
        return create_instance_body(pCreateInfo, pAllocator, pInstance);
    } catch (...) {
        // Vulkan lists this code among the errors the creation calls may return, so the game can
        // handle it like any other.
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance,
                                            const VkAllocationCallbacks* pAllocator) {
    try {
        // If the body throws after removing the record, the destructor of its Release object has
        // lowered the instance count before the exception arrives here.
        destroy_instance_body(instance, pAllocator);
    } catch (...) {
    }
}

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice physicalDevice,
                                             const VkDeviceCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator,
                                             VkDevice* pDevice) {
    try {
        return create_device_body(physicalDevice, pCreateInfo, pAllocator, pDevice);
    } catch (...) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device,
                                          const VkAllocationCallbacks* pAllocator) {
    try {
        destroy_device_body(device, pAllocator);
    } catch (...) {
    }
}

VKAPI_ATTR void VKAPI_CALL get_device_queue(VkDevice device, uint32_t queueFamilyIndex,
                                            uint32_t queueIndex, VkQueue* pQueue) {
    try {
        // If recording the queue throws, pQueue has already been written, so the game still gets
        // its queue and only the table entry is lacking.
        get_device_queue_body(device, queueFamilyIndex, queueIndex, pQueue);
    } catch (...) {
    }
}

VKAPI_ATTR void VKAPI_CALL get_device_queue2(VkDevice device, const VkDeviceQueueInfo2* pQueueInfo,
                                             VkQueue* pQueue) {
    try {
        get_device_queue2_body(device, pQueueInfo, pQueue);
    } catch (...) {
    }
}

VKAPI_ATTR VkResult VKAPI_CALL create_swapchain_khr(VkDevice device,
                                                    const VkSwapchainCreateInfoKHR* pCreateInfo,
                                                    const VkAllocationCallbacks* pAllocator,
                                                    VkSwapchainKHR* pSwapchain) {
    try {
        return create_swapchain_khr_body(device, pCreateInfo, pAllocator, pSwapchain);
    } catch (...) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
}

VKAPI_ATTR void VKAPI_CALL destroy_swapchain_khr(VkDevice device, VkSwapchainKHR swapchain,
                                                 const VkAllocationCallbacks* pAllocator) {
    try {
        destroy_swapchain_khr_body(device, swapchain, pAllocator);
    } catch (...) {
    }
}

}  // namespace tavro::overlay::layer
