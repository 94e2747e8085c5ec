/*
 * Holds the Vulkan instance and device handles with their loaded entry points, and allocates
 * device memory through them. Ownership forms a chain: the allocator keeps the logical device,
 * which keeps the instance record, which keeps the loader library, so function pointers stay valid
 * while something above them is in use. Memory is handed out as plain records that the caller has
 * to free.
 */
#include "gpu_video/vulkan_records.hpp"

namespace tavro::gpu_video {

// Destroys the instance only if this record owns it; the null checks cover a record that was
// filled in just partly.
InstanceRecord::~InstanceRecord() {
    if (owned && instance != VK_NULL_HANDLE && core.vkDestroyInstance != nullptr)
        core.vkDestroyInstance(instance, nullptr);
}

VideoInstance load_video_instance_functions(PFN_vkGetInstanceProcAddr entry,
                                            std::shared_ptr<void> library, VkInstance instance,
                                            const gpu::InstanceFunctions& core, bool debug_utils) {
    auto record = std::make_shared<InstanceRecord>();
    record->instance = instance;
    record->core = core;
    record->get_instance_proc_addr = entry;
    record->library = library;
    // The instance was created elsewhere and stays its creator's to destroy; setting this to true
    // would destroy it twice.
    record->owned = false;
// Builds the field, the function type and the looked-up string from one name, so they cannot drift
// apart. An entry point the instance does not offer is stored as null.
#define LOAD(name) record->name = reinterpret_cast<PFN_##name>(entry(instance, #name));
    LOAD(vkGetPhysicalDeviceVideoCapabilitiesKHR)
    LOAD(vkGetPhysicalDeviceVideoFormatPropertiesKHR)
    LOAD(vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR)
    if (debug_utils) {
        LOAD(vkCreateDebugUtilsMessengerEXT)
        LOAD(vkDestroyDebugUtilsMessengerEXT)
        LOAD(vkSubmitDebugUtilsMessageEXT)
    }
#undef LOAD
    return VideoInstance{entry, std::move(library), std::move(record)};
}

LogicalDevice::LogicalDevice(VkDevice device, PFN_vkGetDeviceProcAddr gdpa,
                             std::shared_ptr<InstanceRecord> instance)
    : device_(device), gdpa_(gdpa), instance_(std::move(instance)) {
// Looking the functions up for this particular device gives pointers that may be used with it
// alone. The check below reads instance_, since the parameter has been moved from.
#define LOAD(name) fns_.name = reinterpret_cast<PFN_##name>(gdpa(device, #name));
    TAVRO_GV_DEVICE_FUNCTIONS(LOAD)
    TAVRO_GV_VIDEO_FUNCTIONS(LOAD)
    if (instance_ && instance_->has_debug_utils()) {
        TAVRO_GV_DEBUG_FUNCTIONS(LOAD)
    }
#undef LOAD
}

// The body runs before the members are destroyed, so the instance and its library still exist
// during vkDestroyDevice.
LogicalDevice::~LogicalDevice() {
    if (device_ != VK_NULL_HANDLE && fns_.vkDestroyDevice != nullptr)
        fns_.vkDestroyDevice(device_, nullptr);
}

Allocator::Allocator(std::shared_ptr<InstanceRecord> instance,
                     std::shared_ptr<LogicalDevice> device, VkPhysicalDevice physical_device)
    : instance_(std::move(instance)), device_(std::move(device)) {
    // Read once, because the memory types of a physical device do not change.
    instance_->core.vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_);
}

// Returns the first type with both the required and the preferred flags, else the first with the
// required ones. If types 1 and 2 are allowed and just type 2 has the preferred flag, type 1
// becomes the fallback and 2 is returned. Zero preferred flags make the first required match win;
// no match gives nullopt.
std::optional<std::uint32_t> Allocator::find_memory_type(std::uint32_t type_bits,
                                                         VkMemoryPropertyFlags required,
                                                         VkMemoryPropertyFlags preferred) const {
    std::optional<std::uint32_t> fallback;
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) == 0) continue;
        VkMemoryPropertyFlags flags = memory_.memoryTypes[i].propertyFlags;
        if ((flags & required) != required) continue;
        if ((flags & preferred) == preferred) return i;
        if (!fallback) fallback = i;
    }
    return fallback;
}

// Makes one Vulkan allocation per call without dividing it up, which is why the offset is 0. The
// result argument is set on each path, so callers can report why nothing came back.
std::optional<AllocationInfo> Allocator::allocate(const VkMemoryRequirements& reqs,
                                                  VkMemoryPropertyFlags required,
                                                  VkMemoryPropertyFlags preferred,
                                                  VkBuffer dedicated_buffer,
                                                  VkImage dedicated_image, VkResult& result) const {
    auto type = find_memory_type(reqs.memoryTypeBits, required, preferred);
    if (!type) {
        // No Vulkan call has been made at this point, so an error code is supplied in its place.
        result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        return std::nullopt;
    }
    auto dedicated = gpu::vk_init<VkMemoryDedicatedAllocateInfo>(
        VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    dedicated.buffer = dedicated_buffer;
    dedicated.image = dedicated_image;
    auto info = gpu::vk_init<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // Chained just when a handle is given. Vulkan accepts either a buffer or an image here, so at
    // most one of them may be non-null.
    if (dedicated_buffer != VK_NULL_HANDLE || dedicated_image != VK_NULL_HANDLE)
        info.pNext = &dedicated;
    info.allocationSize = reqs.size;
    info.memoryTypeIndex = *type;
    AllocationInfo out;
    result = device_->fn().vkAllocateMemory(device_->device(), &info, nullptr, &out.memory);
    if (result != VK_SUCCESS) return std::nullopt;
    out.offset = 0;
    out.size = reqs.size;
    out.memory_type = *type;
    return out;
}

// A null handle is skipped. The record is const and keeps its handle, so it must not be freed a
// second time.
void Allocator::free(const AllocationInfo& a) const {
    if (a.memory != VK_NULL_HANDLE)
        device_->fn().vkFreeMemory(device_->device(), a.memory, nullptr);
}

// Maps the whole allocation. Vulkan requires host-visible memory that is not already mapped, so
// each successful call is to be paired with unmap.
VkResult Allocator::map(const AllocationInfo& a, void** data) const {
    return device_->fn().vkMapMemory(device_->device(), a.memory, a.offset, a.size, 0, data);
}

void Allocator::unmap(const AllocationInfo& a) const {
    device_->fn().vkUnmapMemory(device_->device(), a.memory);
}

}  // namespace tavro::gpu_video
