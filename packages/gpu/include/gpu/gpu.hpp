#pragma once
// The GPU abstraction layer: a Vulkan backend reached through the loader, opened at run
// time. Instances, adapters with their raw Vulkan handles, and devices, including a device
// built over a VkDevice that someone else created (with a callback that runs once when the
// device is torn down). Errors are values.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/seam.hpp"
#include "gpu/vulkan_video_encode.hpp"

namespace tavro::gpu {

struct LoaderTestAccess;
// Replaces the loader's vkGetInstanceProcAddr for the whole process when set (tests put a
// fake driver here through LoaderTestAccess); nullptr: the loader's.
extern Seam<PFN_vkGetInstanceProcAddr, LoaderTestAccess> instance_proc_addr_override;

// A zeroed Vulkan structure with its sType set.
template <typename T>
T vk_init(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

#define TAVRO_GPU_INSTANCE_FUNCTIONS(X)          \
    X(vkDestroyInstance)                         \
    X(vkEnumeratePhysicalDevices)                \
    X(vkGetPhysicalDeviceProperties)             \
    X(vkGetPhysicalDeviceProperties2)            \
    X(vkGetPhysicalDeviceFeatures)               \
    X(vkGetPhysicalDeviceFeatures2)              \
    X(vkGetPhysicalDeviceQueueFamilyProperties)  \
    X(vkGetPhysicalDeviceQueueFamilyProperties2) \
    X(vkGetPhysicalDeviceMemoryProperties)       \
    X(vkGetPhysicalDeviceFormatProperties)       \
    X(vkEnumerateDeviceExtensionProperties)      \
    X(vkCreateDevice)                            \
    X(vkGetDeviceProcAddr)

struct InstanceFunctions {
#define TAVRO_GPU_DECLARE(name) PFN_##name name = nullptr;
    TAVRO_GPU_INSTANCE_FUNCTIONS(TAVRO_GPU_DECLARE)
#undef TAVRO_GPU_DECLARE
};

enum class Backend { Vulkan, Empty };

// Features a device can be asked for beyond the core.
enum class Feature : std::uint32_t { TextureFormatNv12 = 1u << 0 };
using Features = std::uint32_t;
constexpr Features operator|(Feature a, Feature b) {
    return static_cast<Features>(a) | static_cast<Features>(b);
}
constexpr bool has_feature(Features set, Feature f) {
    return (set & static_cast<Features>(f)) != 0;
}

// Texture formats and usages of the layer (the subset this system uses).
enum class TextureFormat { R8Unorm, Rg8Unorm, Rgba8Unorm, Bgra8Unorm, Rgba8UnormSrgb, Nv12 };
// The format's debug name ("Rgba8Unorm", "NV12").
std::string_view texture_format_name(TextureFormat f);
VkFormat vk_format(TextureFormat f);

enum class TextureUsage : std::uint32_t {
    CopySrc = 1u << 0,
    CopyDst = 1u << 1,
    TextureBinding = 1u << 2,
    StorageBinding = 1u << 3,
    RenderAttachment = 1u << 4,
};
using TextureUsages = std::uint32_t;
constexpr TextureUsages operator|(TextureUsage a, TextureUsage b) {
    return static_cast<TextureUsages>(a) | static_cast<TextureUsages>(b);
}
constexpr TextureUsages operator|(TextureUsages a, TextureUsage b) {
    return a | static_cast<TextureUsages>(b);
}
// The flags' debug form: "TextureUsages(COPY_DST | TEXTURE_BINDING)".
std::string texture_usages_debug(TextureUsages u);

struct Limits {
    std::uint32_t max_texture_dimension_2d = 8192;
    std::uint32_t max_bind_groups = 4;
};

struct DeviceDescriptor {
    std::string label;
    Features required_features = 0;
    Limits required_limits{};
};

struct InstanceDescriptor {
    // Enables VK_LAYER_KHRONOS_validation; every message it sends goes to on_message.
    bool validation = false;
    // Enables VK_EXT_debug_utils when the loader offers it.
    bool debug_utils = false;
    std::function<void(std::string_view)> on_message;
};

struct InstanceError {
    std::string detail;  // the whole text
    std::optional<std::string> source;
    std::string text() const { return detail; }
};

struct DeviceError {
    enum class Kind { OutOfMemory, Lost, Unexpected };
    Kind kind = Kind::Unexpected;

    static DeviceError from(VkResult r);
    std::string text() const;
};

struct RequestDeviceError {
    std::string detail;  // the whole text
    std::string text() const { return detail; }
};

class Instance;
class RawDevice;
class Device;
class Queue;

struct AdapterInfo {
    std::string name;
    Backend backend = Backend::Empty;
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
    VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
};

// The Vulkan view of an adapter.
class VulkanAdapter {
  public:
    VulkanAdapter(std::shared_ptr<Instance> instance, VkPhysicalDevice physical_device);

    const std::shared_ptr<Instance>& instance() const { return instance_; }
    VkPhysicalDevice physical_device() const { return physical_device_; }

    // The device extensions this layer needs for a feature set, in its order.
    std::vector<std::string> required_device_extensions(Features features) const;
    // Whether the adapter can give a feature set.
    bool supports(Features features) const;
    Limits limits() const;

    // The layer's feature structures for an extension list and a feature set; they are added to
    // a VkDeviceCreateInfo (pEnabledFeatures and the head of its pNext chain) and must live
    // until the device is created.
    class PhysicalDeviceFeatures {
      public:
        void add_to_device_create_info(VkDeviceCreateInfo& info);

      private:
        friend class VulkanAdapter;
        VkPhysicalDeviceFeatures core_{};
        VkPhysicalDeviceTimelineSemaphoreFeatures timeline_{};
        VkPhysicalDeviceDynamicRenderingFeatures dynamic_rendering_{};
        VkPhysicalDeviceSamplerYcbcrConversionFeatures ycbcr_{};
        bool want_ycbcr_ = false;
    };
    PhysicalDeviceFeatures physical_device_features(const std::vector<std::string>& extensions,
                                                    Features features) const;

    // The layer's own device request: a VkDevice of its own with one graphics queue.
    std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError>
    request_device(const DeviceDescriptor& descriptor) const;

    // Builds the raw-level device over a VkDevice created by the caller. The layer never
    // destroys that VkDevice; drop_callback runs exactly once: at the end of the device's
    // teardown, or at once when this fails.
    std::expected<std::shared_ptr<RawDevice>, DeviceError> device_from_raw(
        VkDevice device, PFN_vkGetDeviceProcAddr get_device_proc_addr,
        std::function<void()> drop_callback, std::vector<std::string> extensions, Features features,
        std::uint32_t family_index, std::uint32_t queue_index) const;

  private:
    std::shared_ptr<Instance> instance_;
    VkPhysicalDevice physical_device_;
};

class Adapter {
  public:
    // An adapter of another backend (it has no Vulkan view).
    static Adapter other_backend(std::string name);
    explicit Adapter(VulkanAdapter vulkan, AdapterInfo info);

    const AdapterInfo& info() const { return info_; }
    const VulkanAdapter* as_vulkan() const { return vulkan_ ? &*vulkan_ : nullptr; }

  private:
    Adapter() = default;
    std::optional<VulkanAdapter> vulkan_;
    AdapterInfo info_;
};

class Instance : public std::enable_shared_from_this<Instance> {
  public:
    // A machine without a Vulkan loader or driver gets an instance without adapters.
    static std::expected<std::shared_ptr<Instance>, InstanceError> create(
        const InstanceDescriptor& descriptor);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    std::vector<Adapter> enumerate_adapters();

    VkInstance raw() const { return instance_; }
    PFN_vkGetInstanceProcAddr get_instance_proc_addr() const { return gipa_; }
    const InstanceFunctions& functions() const { return fns_; }
    const std::vector<std::string>& extensions() const { return extensions_; }
    // Keeps the loaded library alive for whoever holds it.
    std::shared_ptr<void> library() const { return library_; }

    struct Private;

  private:
    Instance() = default;
    std::shared_ptr<void> library_;
    PFN_vkGetInstanceProcAddr gipa_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    InstanceFunctions fns_{};
    std::vector<std::string> extensions_;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    std::unique_ptr<std::function<void(std::string_view)>> on_message_;
};

#define TAVRO_GPU_DEVICE_FUNCTIONS(X) \
    X(vkDestroyDevice)                \
    X(vkGetDeviceQueue)               \
    X(vkDeviceWaitIdle)               \
    X(vkQueueWaitIdle)                \
    X(vkCreateImage)                  \
    X(vkDestroyImage)                 \
    X(vkGetImageMemoryRequirements)   \
    X(vkCreateBuffer)                 \
    X(vkDestroyBuffer)                \
    X(vkGetBufferMemoryRequirements)  \
    X(vkAllocateMemory)               \
    X(vkFreeMemory)                   \
    X(vkBindImageMemory)              \
    X(vkBindBufferMemory)             \
    X(vkMapMemory)                    \
    X(vkUnmapMemory)                  \
    X(vkCreateImageView)              \
    X(vkDestroyImageView)             \
    X(vkCreateSampler)                \
    X(vkDestroySampler)               \
    X(vkCreateDescriptorSetLayout)    \
    X(vkDestroyDescriptorSetLayout)   \
    X(vkCreateDescriptorPool)         \
    X(vkDestroyDescriptorPool)        \
    X(vkAllocateDescriptorSets)       \
    X(vkUpdateDescriptorSets)         \
    X(vkCreatePipelineLayout)         \
    X(vkDestroyPipelineLayout)        \
    X(vkCreateShaderModule)           \
    X(vkDestroyShaderModule)          \
    X(vkCreateGraphicsPipelines)      \
    X(vkDestroyPipeline)              \
    X(vkCreateCommandPool)            \
    X(vkDestroyCommandPool)           \
    X(vkAllocateCommandBuffers)       \
    X(vkBeginCommandBuffer)           \
    X(vkEndCommandBuffer)             \
    X(vkCmdBeginRendering)            \
    X(vkCmdEndRendering)              \
    X(vkCmdBindPipeline)              \
    X(vkCmdBindDescriptorSets)        \
    X(vkCmdSetViewport)               \
    X(vkCmdSetScissor)                \
    X(vkCmdDraw)                      \
    X(vkCmdPipelineBarrier2)          \
    X(vkCmdCopyBufferToImage)         \
    X(vkCmdCopyImageToBuffer)         \
    X(vkCmdCopyImage)                 \
    X(vkQueueSubmit2)

struct DeviceFunctions {
#define TAVRO_GPU_DECLARE(name) PFN_##name name = nullptr;
    TAVRO_GPU_DEVICE_FUNCTIONS(TAVRO_GPU_DECLARE)
#undef TAVRO_GPU_DECLARE
};

// The raw-level Vulkan device of the layer.
class RawDevice {
  public:
    ~RawDevice();
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    VkDevice raw_device() const { return device_; }
    VkQueue raw_queue() const { return queue_; }
    std::uint32_t queue_family_index() const { return family_; }
    const DeviceFunctions& functions() const { return fns_; }
    const std::vector<std::string>& extensions() const { return extensions_; }
    Features features() const { return features_; }
    const VulkanAdapter& adapter() const { return adapter_; }
    // A memory type with all of the given properties among type_bits.
    std::optional<std::uint32_t> memory_type(std::uint32_t type_bits,
                                             VkMemoryPropertyFlags props) const;

  private:
    friend class VulkanAdapter;
    explicit RawDevice(VulkanAdapter adapter) : adapter_(std::move(adapter)) {}
    VulkanAdapter adapter_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t family_ = 0;
    DeviceFunctions fns_{};
    std::vector<std::string> extensions_;
    Features features_ = 0;
    bool owns_device_ = false;
    std::function<void()> drop_callback_;
};

class Device {
  public:
    Device(std::shared_ptr<RawDevice> raw, std::string label, Features features, Limits limits)
        : raw_(std::move(raw)), label_(std::move(label)), features_(features), limits_(limits) {}
    // The raw-level Vulkan device (its VkDevice and the VkQueue it uses).
    const RawDevice& as_raw() const { return *raw_; }
    const std::string& label() const { return label_; }
    Features features() const { return features_; }
    const Limits& limits() const { return limits_; }

  private:
    std::shared_ptr<RawDevice> raw_;
    std::string label_;
    Features features_;
    Limits limits_;
};

class Queue {
  public:
    explicit Queue(std::shared_ptr<RawDevice> raw) : raw_(std::move(raw)) {}
    VkQueue raw() const { return raw_->raw_queue(); }

  private:
    std::shared_ptr<RawDevice> raw_;
};

// Creates the layer's device and queue from a raw-level device.
std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError>
create_device_from_raw(std::shared_ptr<RawDevice> raw, const DeviceDescriptor& descriptor);

}  // namespace tavro::gpu
