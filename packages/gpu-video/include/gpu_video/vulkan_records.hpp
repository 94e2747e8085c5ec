/*
 * Ownership here runs one way through shared pointers: an allocator or a queue record holds the
 * logical device, the logical device holds the instance record, and that holds the library
 * reference. As long as a caller keeps the outermost object, the entry points below it stay
 * callable. Vulkan is reached through tables of function pointers, which start as null and are
 * filled when a record is built, so code that uses an optional extension has to test its pointer
 * first. Handles are plain values, while the records around them carry the lifetime.
 */
#pragma once
// The shared records through which the codec reaches Vulkan: the instance record with its
// entry points, the logical device with its entry points, queues and the memory allocator.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gpu/gpu.hpp"

namespace tavro::gpu_video {

namespace gpu = tavro::gpu;

// Entry points that take an instance or a physical device; device-level ones belong to
// DeviceFunctions. The pointers start as null and whoever builds the record fills them.
struct InstanceRecord {
    VkInstance instance = VK_NULL_HANDLE;
    gpu::InstanceFunctions core{};
    // These three video queries can be null. The adapter code tests each before calling it and
    // treats null like a failed query, except for quality levels, where it just leaves the list
    // empty.
    PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR vkGetPhysicalDeviceVideoCapabilitiesKHR = nullptr;
    PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR vkGetPhysicalDeviceVideoFormatPropertiesKHR =
        nullptr;
    PFN_vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR
        vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR = nullptr;
    // Present only when the instance has VK_EXT_debug_utils.
    PFN_vkCreateDebugUtilsMessengerEXT vkCreateDebugUtilsMessengerEXT = nullptr;
    // Loaded together with the create function, since has_debug_utils() looks at that one alone.
    PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
    PFN_vkSubmitDebugUtilsMessageEXT vkSubmitDebugUtilsMessageEXT = nullptr;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    // Type-erased, so the holder needs no knowledge of the loader's type and the right deleter
    // still runs. Pointers obtained from a library dangle once it is unloaded, so this reference
    // must live as long as they are used; members are released only after the destructor body has
    // finished.
    std::shared_ptr<void> library;
    // Always false here: the instance belongs to the GPU abstraction layer.
    bool owned = false;

    // One pointer answers for the whole extension.
    bool has_debug_utils() const { return vkCreateDebugUtilsMessengerEXT != nullptr; }
    ~InstanceRecord();
};

// Copying this bundle shares the record and the library instead of loading anything again.
struct VideoInstance {
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    std::shared_ptr<void> library;
    std::shared_ptr<InstanceRecord> instance;
};

VideoInstance load_video_instance_functions(PFN_vkGetInstanceProcAddr entry,
                                            std::shared_ptr<void> library, VkInstance instance,
                                            const gpu::InstanceFunctions& core, bool debug_utils);

// Each list applies the macro X to its names, so a name added here gets its member in
// DeviceFunctions without a second edit. A name needs a matching PFN_ type in the Vulkan headers.
// vkCmdPipelineBarrier2 and vkQueueSubmit2 stand under their core 1.3 names, without a KHR suffix.
#define TAVRO_GV_DEVICE_FUNCTIONS(X) \
    X(vkDestroyDevice)               \
    X(vkGetDeviceQueue)              \
    X(vkDeviceWaitIdle)              \
    X(vkCreateCommandPool)           \
    X(vkDestroyCommandPool)          \
    X(vkAllocateCommandBuffers)      \
    X(vkBeginCommandBuffer)          \
    X(vkEndCommandBuffer)            \
    X(vkResetCommandBuffer)          \
    X(vkCmdPipelineBarrier2)         \
    X(vkQueueSubmit2)                \
    X(vkCreateSemaphore)             \
    X(vkDestroySemaphore)            \
    X(vkWaitSemaphores)              \
    X(vkGetSemaphoreCounterValue)    \
    X(vkCreateBuffer)                \
    X(vkDestroyBuffer)               \
    X(vkCreateImage)                 \
    X(vkDestroyImage)                \
    X(vkCreateImageView)             \
    X(vkDestroyImageView)            \
    X(vkGetBufferMemoryRequirements) \
    X(vkGetImageMemoryRequirements)  \
    X(vkAllocateMemory)              \
    X(vkFreeMemory)                  \
    X(vkBindBufferMemory)            \
    X(vkBindImageMemory)             \
    X(vkMapMemory)                   \
    X(vkUnmapMemory)                 \
    X(vkCmdCopyBuffer)               \
    X(vkCmdCopyBufferToImage)        \
    X(vkCmdCopyImageToBuffer)        \
    X(vkCmdCopyImage)                \
    X(vkCreateQueryPool)             \
    X(vkDestroyQueryPool)            \
    X(vkGetQueryPoolResults)         \
    X(vkCmdResetQueryPool)           \
    X(vkCmdBeginQuery)               \
    X(vkCmdEndQuery)

// Decode and encode commands share this list. A device created with the extensions of just one
// direction can give null for the commands of the other, so check the direction before calling
// them.
#define TAVRO_GV_VIDEO_FUNCTIONS(X)           \
    X(vkCreateVideoSessionKHR)                \
    X(vkDestroyVideoSessionKHR)               \
    X(vkGetVideoSessionMemoryRequirementsKHR) \
    X(vkBindVideoSessionMemoryKHR)            \
    X(vkCreateVideoSessionParametersKHR)      \
    X(vkUpdateVideoSessionParametersKHR)      \
    X(vkDestroyVideoSessionParametersKHR)     \
    X(vkCmdBeginVideoCodingKHR)               \
    X(vkCmdEndVideoCodingKHR)                 \
    X(vkCmdControlVideoCodingKHR)             \
    X(vkCmdDecodeVideoKHR)                    \
    X(vkGetEncodedVideoSessionParametersKHR)  \
    X(vkCmdEncodeVideoKHR)

// Optional as a group: has_debug_utils() of the logical device tests only the first name in this
// list.
#define TAVRO_GV_DEBUG_FUNCTIONS(X)    \
    X(vkSetDebugUtilsObjectNameEXT)    \
    X(vkSetDebugUtilsObjectTagEXT)     \
    X(vkQueueBeginDebugUtilsLabelEXT)  \
    X(vkQueueEndDebugUtilsLabelEXT)    \
    X(vkQueueInsertDebugUtilsLabelEXT) \
    X(vkCmdBeginDebugUtilsLabelEXT)    \
    X(vkCmdEndDebugUtilsLabelEXT)      \
    X(vkCmdInsertDebugUtilsLabelEXT)

struct DeviceFunctions {
// X(vkCreateBuffer), for example, becomes the member "PFN_vkCreateBuffer vkCreateBuffer =
// nullptr;". The helper macro is undefined again below so that it does not leak into the files
// that include this header.
#define TAVRO_GV_DECLARE(name) PFN_##name name = nullptr;
    TAVRO_GV_DEVICE_FUNCTIONS(TAVRO_GV_DECLARE)
    TAVRO_GV_VIDEO_FUNCTIONS(TAVRO_GV_DECLARE)
    TAVRO_GV_DEBUG_FUNCTIONS(TAVRO_GV_DECLARE)
#undef TAVRO_GV_DECLARE
};

// The shared record of one VkDevice; the last reference destroys the device.
class LogicalDevice {
  public:
    // Loads the core, video and (when the instance has them) debug-utils entry points.
    LogicalDevice(VkDevice device, PFN_vkGetDeviceProcAddr gdpa,
                  std::shared_ptr<InstanceRecord> instance);
    ~LogicalDevice();
    // A copy would hold the same VkDevice and lead to destroying it twice, so the object is passed
    // around by shared_ptr.
    LogicalDevice(const LogicalDevice&) = delete;
    LogicalDevice& operator=(const LogicalDevice&) = delete;

    VkDevice device() const { return device_; }
    const DeviceFunctions& fn() const { return fns_; }
    PFN_vkGetDeviceProcAddr get_device_proc_addr() const { return gdpa_; }
    const std::shared_ptr<InstanceRecord>& instance() const { return instance_; }
    bool has_debug_utils() const { return fns_.vkSetDebugUtilsObjectNameEXT != nullptr; }

  private:
    VkDevice device_;
    PFN_vkGetDeviceProcAddr gdpa_;
    DeviceFunctions fns_{};
    // Keeps the instance record, and through it the library reference, alive until the device is
    // gone.
    std::shared_ptr<InstanceRecord> instance_;
};

// One VkQueue behind a mutex that serialises its submissions.
struct Queue {
    // Wraps an existing handle and owns nothing in Vulkan: queues belong to their device and are
    // not destroyed on their own.
    explicit Queue(VkQueue q) : queue(q) {}
    VkQueue queue;
    // Vulkan requires submissions to one VkQueue to be externally synchronised, so this has to be
    // held across the submit call. The mutex makes the struct impossible to copy, which is why
    // records share it by pointer and thereby share the lock.
    std::mutex mutex;
};

struct QueueRecord {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<LogicalDevice> device;
    // Wider than Vulkan's 32-bit family index, so it is narrowed where a Vulkan structure takes
    // it.
    std::uint64_t family_index = 0;
    VkQueueFamilyVideoPropertiesKHR video_properties{};
    VkQueueFamilyQueryResultStatusPropertiesKHR query_result_status{};
};

struct QueueSet {
    std::vector<QueueRecord> queues;
    // Atomic so that several threads can rotate over the queues without another lock. It also
    // makes the set impossible to copy or move.
    std::atomic<std::uint64_t> counter{0};
    std::uint64_t family_index = 0;
};

// One dedicated VkDeviceMemory per resource.
struct AllocationInfo {
    // A null handle marks an empty allocation. The struct is plain data: copying it copies the
    // handle, not the ownership.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    std::uint32_t memory_type = 0;
};

// How the host reaches an allocation.
enum class HostAccess { None, SequentialWrite, Random };

// The device's memory allocator: every allocation is a dedicated VkDeviceMemory.
class Allocator {
  public:
    // The allocator keeps no list of what it handed out, so its methods can be const, and every
    // successful allocate must be matched by one free from the caller.
    Allocator(std::shared_ptr<InstanceRecord> instance, std::shared_ptr<LogicalDevice> device,
              VkPhysicalDevice physical_device);
    ~Allocator() = default;

    const std::shared_ptr<LogicalDevice>& device() const { return device_; }
    const std::shared_ptr<InstanceRecord>& instance() const { return instance_; }

    // Chooses a memory type among type_bits with all of `required`, preferring `preferred`.
    std::optional<std::uint32_t> find_memory_type(std::uint32_t type_bits,
                                                  VkMemoryPropertyFlags required,
                                                  VkMemoryPropertyFlags preferred) const;
    // Allocates memory for given requirements; `dedicated_buffer` / `dedicated_image` name the
    // resource the memory is dedicated to (or none).
    std::optional<AllocationInfo> allocate(const VkMemoryRequirements& reqs,
                                           VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred,
                                           VkBuffer dedicated_buffer, VkImage dedicated_image,
                                           VkResult& result) const;
    void free(const AllocationInfo& a) const;
    // Vulkan does not allow mapping memory that is already mapped, so each successful map needs
    // its unmap before the next one.
    VkResult map(const AllocationInfo& a, void** data) const;
    void unmap(const AllocationInfo& a) const;

  private:
    std::shared_ptr<InstanceRecord> instance_;
    std::shared_ptr<LogicalDevice> device_;
    // The memory types of the physical device. Bit i of type_bits stands for memoryTypes[i], so a
    // mask of binary 101 permits types 0 and 2.
    VkPhysicalDeviceMemoryProperties memory_{};
};

}  // namespace tavro::gpu_video
