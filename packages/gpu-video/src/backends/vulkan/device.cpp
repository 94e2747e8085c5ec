/*
 * Creates Vulkan devices that can do video and remembers them in a process-wide registry, so that
 * a graphics layer device can later be traced back to its video device.
 * request_device_with_video_support creates the VkDevice with the extensions, features and queues
 * needed, gives it to the layer, and registers the video side under the layer's raw device and
 * queue handles. VideoDevice::from_gpu_device computes the same key to find it again. When the
 * layer drops its device, a callback erases the entry and releases its own share. Access to the
 * map goes through one shared mutex.
 */
#include "gpu_video/device.hpp"

#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// The multiplication binds tighter than the XOR, so just the device handle is scaled. Without it,
// two equal handles would cancel to zero and swapped handles would collide.
struct KeyHash {
    std::size_t operator()(const DeviceKey& k) const {
        return std::hash<std::uint64_t>{}(k.device_handle * 0x9E3779B97F4A7C15ull ^ k.queue_handle);
    }
};

// The map holds strong references, so a registered video device stays alive until its entry is
// erased, even with no other user.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<DeviceKey, std::shared_ptr<VulkanDevice>, KeyHash> map;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::string DeviceKey::debug() const {
    return fmt::format("Vulkan {{ device_handle: {}, queue_handle: {} }}", device_handle,
                       queue_handle);
}

// The key is made of handle values, not of object addresses, so different wrappers around the same
// device and queue find the same entry. A driver may reuse handle values once a device is
// destroyed, which is why entries have to go when the device does.
DeviceKey device_key_of(const gpu::Device& device) {
    const auto& raw = device.as_raw();
    return DeviceKey{reinterpret_cast<std::uint64_t>(raw.raw_device()),
                     reinterpret_cast<std::uint64_t>(raw.raw_queue())};
}

// The decode or encode set is null when the adapter has no queue for that role. The physical
// device is a plain handle that is not destroyed here.
VulkanVideoDevice::VulkanVideoDevice(
    std::optional<DecodeProfiles> decode_profiles, std::optional<EncodeProfiles> encode_profiles,
    std::shared_ptr<Allocator> allocator, QueueRecord transfer, QueueRecord compute,
    QueueRecord graphics, std::unique_ptr<QueueSet> decode, std::unique_ptr<QueueSet> encode,
    std::shared_ptr<const AdapterInfo> info, std::shared_ptr<LogicalDevice> device,
    VkPhysicalDevice physical_device)
    : decode_profiles_(std::move(decode_profiles)),
      encode_profiles_(std::move(encode_profiles)),
      allocator_(std::move(allocator)),
      transfer_(std::move(transfer)),
      compute_(std::move(compute)),
      graphics_(std::move(graphics)),
      decode_(std::move(decode)),
      encode_(std::move(encode)),
      info_(std::move(info)),
      device_(std::move(device)),
      physical_device_(physical_device) {}

// Recovers the concrete type from an interface share. The cast of this puts both pointers at the
// same base class before they are compared, and the match proves that the downcast below is valid.
// The result shares the existing reference count.
std::shared_ptr<VulkanVideoDevice> VulkanVideoDevice::share_of(
    std::shared_ptr<TextureVideoDevice> self) {
    if (self.get() != static_cast<TextureVideoDevice*>(this))
        tavro::panic("a video device factory was called with a share of another device");
    return std::static_pointer_cast<VulkanVideoDevice>(std::move(self));
}

std::size_t registry_size() {
    std::shared_lock lock(registry().mutex);
    return registry().map.size();
}

// The first registration for a key wins; a later one leaves the map unchanged and its device is
// released. Dropping what may be the last reference can run a long destructor, and one that
// reached the registry would deadlock on the non-recursive mutex.
void register_device(const DeviceKey& key, std::shared_ptr<VulkanDevice> device) {
    {
        std::unique_lock lock(registry().mutex);
        auto [it, inserted] = registry().map.try_emplace(key, device);
        // The map made its own copy, so this drops no last reference and is cheap under the lock.
        if (inserted) device.reset();
    }
    // a surplus reference goes after the lock
    device.reset();
}

// Returns a copy of the pointer, taken under the lock, so the device stays valid for the caller
// even if its entry is erased right afterwards. An unknown key gives null.
std::shared_ptr<VulkanDevice> registry_lookup(const DeviceKey& key) {
    std::shared_lock lock(registry().mutex);
    auto it = registry().map.find(key);
    if (it == registry().map.end()) return nullptr;
    return it->second;
}

DeviceDropCallback::DeviceDropCallback(std::shared_ptr<LogicalDevice> device)
    : device_(std::move(device)) {}

// The callback has to exist before the layer's device, while the key is known just after it, so
// the key arrives separately. Once set it stays, and later calls change nothing.
void DeviceDropCallback::set_key(const DeviceKey& key) {
    if (!key_) key_ = key;
}

// Without a key, as when device creation failed midway, the registry is left alone. Clearing the
// key makes a second call harmless to an entry that has since been registered under the same
// handles.
void DeviceDropCallback::unregister_device() {
    if (key_) {
        std::unique_lock lock(registry().mutex);
        registry().map.erase(*key_);
    }
    key_.reset();
    // Released after the registry's share of the video device. The VkDevice itself is destroyed
    // when the last share of the logical device is gone.
    device_.reset();
}

// Fails for a device that was not created with video support through this registry. The queue is
// stored as given and takes no part in the lookup, since the key comes from the device alone.
std::expected<VideoDevice, DeviceNotRegistered> VideoDevice::from_gpu_device(
    std::shared_ptr<gpu::Device> device, std::shared_ptr<gpu::Queue> queue) {
    auto found = registry_lookup(device_key_of(*device));
    if (!found) return std::unexpected(DeviceNotRegistered{});
    // Copied before the move below, which leaves device empty.
    auto again = device;
    return VideoDevice{std::move(device), std::move(queue), std::move(found), std::move(again)};
}

std::expected<std::unique_ptr<TextureEncoder>, VideoEncoderError>
VideoDevice::create_texture_encoder_h264(const EncoderParameters& parameters) const {
    // Texture input needs the layer's device, so its absence is reported as an error before
    // anything is created.
    if (!gpu_support) return std::unexpected(VideoEncoderError::missing_gpu_support());
    return vulkan_device->create_texture_encoder_h264(vulkan_device, gpu_support, gpu_queue,
                                                      parameters);
}

namespace {

// The family and index have to be among those requested when the device was created, as Vulkan
// requires for vkGetDeviceQueue. Each call wraps the handle in a new Queue object, so code that
// wants to share one has to copy the record instead.
QueueRecord queue_record(const std::shared_ptr<LogicalDevice>& device, const QueueFamily& family,
                         std::uint32_t index) {
    VkQueue q = VK_NULL_HANDLE;
    device->fn().vkGetDeviceQueue(device->device(), static_cast<std::uint32_t>(family.index), index,
                                  &q);
    return QueueRecord{std::make_shared<Queue>(q), device, family.index, family.video_properties,
                       family.query_result_status};
}

// Fetches each queue of the family from index 0 up. This relies on the device having been created
// with the family's full queue_count, which is what the decode and encode requests below ask for.
std::unique_ptr<QueueSet> queue_set(const std::shared_ptr<LogicalDevice>& device,
                                    const QueueFamily& family) {
    auto set = std::make_unique<QueueSet>();
    for (std::uint32_t i = 0; i < family.queue_count; ++i)
        set->queues.push_back(queue_record(device, family, i));
    set->family_index = family.index;
    return set;
}

}  // namespace

// Works in stages: inspect the adapter, gather extensions, features and queues, create the
// VkDevice, build the video device, then let the layer adopt the handle. Registration comes at the
// very end, so a failure leaves no entry behind.
std::expected<std::pair<std::shared_ptr<gpu::Device>, std::shared_ptr<gpu::Queue>>,
              VideoDeviceRequestError>
VideoAdapterExt::request_device_with_video_support(const gpu::Adapter& adapter,
                                                   const gpu::DeviceDescriptor& descriptor) {
    // Only the layer's Vulkan adapters can take video queues.
    const gpu::VulkanAdapter* vk = adapter.as_vulkan();
    if (adapter.info().backend != gpu::Backend::Vulkan || vk == nullptr)
        return std::unexpected(VideoDeviceRequestError::not_suitable());
    const auto& layer_instance = *vk->instance();

    // The video entry points come through the layer's own instance.
    bool debug_utils = false;
    // The debug entry points are loaded just when the layer enabled this extension on its
    // instance.
    for (const auto& e : layer_instance.extensions())
        if (std::strcmp(e.c_str(), "VK_EXT_debug_utils") == 0) debug_utils = true;
    VideoInstance instance = load_video_instance_functions(
        layer_instance.get_instance_proc_addr(), layer_instance.library(), layer_instance.raw(),
        layer_instance.functions(), debug_utils);

    // Inspected again through those entry points: queues, video profiles, codec extensions.
    auto inspected = VulkanAdapter::new_(*instance.instance, vk->physical_device());
    if (!inspected) return std::unexpected(VideoDeviceRequestError::not_suitable());
    VulkanAdapter& a = *inspected;

    // NV12 textures are always added to the caller's features, and the same combined set is used
    // for the extensions, the feature chain and the layer's descriptor.
    gpu::Features features =
        descriptor.required_features | static_cast<gpu::Features>(gpu::Feature::TextureFormatNv12);
    std::vector<std::string> extensions{"VK_KHR_video_queue", "VK_KHR_video_maintenance1"};
    // The codec extensions are added per direction, because asking for one the adapter lacks would
    // make vkCreateDevice fail.
    if (a.info.supports_decoding) {
        extensions.emplace_back("VK_KHR_video_decode_queue");
        extensions.insert(extensions.end(), a.decode_extensions.begin(), a.decode_extensions.end());
    }
    if (a.info.supports_encoding) {
        extensions.emplace_back("VK_KHR_video_encode_queue");
        extensions.insert(extensions.end(), a.encode_extensions.begin(), a.encode_extensions.end());
    }
    for (auto& e : vk->required_device_extensions(features)) extensions.push_back(std::move(e));
    // These pointers refer to the strings' own storage, so extensions must not grow or change from
    // here until the device is created.
    std::vector<const char*> ext_ptrs;
    for (const auto& e : extensions) ext_ptrs.push_back(e.c_str());

    // The layer's features first, then what video decoding and the shaders need on top.
    auto create = vk_init<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    auto layer_features = vk->physical_device_features(extensions, features);
    // Has to run before the structures below are linked, because they are put in front of whatever
    // chain it leaves in create.pNext.
    layer_features.add_to_device_create_info(create);
    auto sync2 = vk_init<VkPhysicalDeviceSynchronization2Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES);
    sync2.synchronization2 = VK_TRUE;
    auto maintenance1 = vk_init<VkPhysicalDeviceVideoMaintenance1FeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_MAINTENANCE_1_FEATURES_KHR);
    maintenance1.videoMaintenance1 = VK_TRUE;
    auto indexing = vk_init<VkPhysicalDeviceDescriptorIndexingFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES);
    indexing.descriptorBindingPartiallyBound = VK_TRUE;
    // The finished chain runs from indexing through maintenance1 and sync2 to the layer's
    // features. Overwriting create.pNext without saving it here first would lose the layer's part.
    // The links are locals and have to live until vkCreateDevice returns.
    sync2.pNext = const_cast<void*>(create.pNext);
    maintenance1.pNext = &sync2;
    indexing.pNext = &maintenance1;
    create.pNext = &indexing;

    // One create info per family; a family that serves two roles is asked for once.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    // Skips a request whose family and count both match an earlier one, as when one family both
    // decodes and encodes.
    auto add = [&](std::uint64_t family, std::uint64_t count) {
        for (const auto& p : pairs)
            if (p.first == family && p.second == count) return;
        pairs.emplace_back(family, count);
    };
    if (a.decode_queue) add(a.decode_queue->index, a.decode_queue->queue_count);
    if (a.encode_queue) add(a.encode_queue->index, a.encode_queue->queue_count);
    add(a.transfer_queue.index, a.transfer_queue.queue_count);
    // When compute lives in the transfer family, the request just above already covers its queues.
    if (a.compute_queue.index != a.transfer_queue.index)
        add(a.compute_queue.index, a.compute_queue.queue_count);
    add(a.graphics_queue.index, 1);
    // The create infos all point at one priority array, so it needs as many entries as the largest
    // count: requests for 1, 2 and 4 queues share an array of 4. It has to outlive the creation
    // call.
    std::uint64_t most = 1;
    for (const auto& p : pairs) most = std::max(most, p.second);
    std::vector<float> priorities(most, 1.0f);
    std::vector<VkDeviceQueueCreateInfo> queue_infos;
    for (const auto& p : pairs) {
        auto q = vk_init<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        q.queueFamilyIndex = static_cast<std::uint32_t>(p.first);
        q.queueCount = static_cast<std::uint32_t>(p.second);
        q.pQueuePriorities = priorities.data();
        queue_infos.push_back(q);
    }
    create.queueCreateInfoCount = static_cast<std::uint32_t>(queue_infos.size());
    create.pQueueCreateInfos = queue_infos.data();
    create.enabledExtensionCount = static_cast<std::uint32_t>(ext_ptrs.size());
    create.ppEnabledExtensionNames = ext_ptrs.data();

    const auto& fn = instance.instance->core;
    VkDevice raw_device = VK_NULL_HANDLE;
    VkResult r = fn.vkCreateDevice(vk->physical_device(), &create, nullptr, &raw_device);
    if (r != VK_SUCCESS)
        return std::unexpected(VideoDeviceRequestError::device(VulkanInitError{r}));

    auto gdpa = fn.vkGetDeviceProcAddr;
    // From here the logical device owns the raw handle, so the error returns further down destroy
    // it when the last share goes.
    auto logical = std::make_shared<LogicalDevice>(raw_device, gdpa, instance.instance);

    // Compute shares the transfer family's second queue when there is one, else its queue.
    std::unique_ptr<QueueSet> decode_set, encode_set;
    if (a.decode_queue) decode_set = queue_set(logical, *a.decode_queue);
    if (a.encode_queue) encode_set = queue_set(logical, *a.encode_queue);
    QueueRecord transfer = queue_record(logical, a.transfer_queue, 0);
    // With a shared family of 2 queues, transfer takes index 0 and compute index 1. With a single
    // queue, compute is a copy of the transfer record, so both refer to the same Queue object. A
    // separate compute family starts at its own index 0.
    QueueRecord compute;
    if (a.compute_queue.index == a.transfer_queue.index) {
        if (a.transfer_queue.queue_count > 1)
            compute = queue_record(logical, a.compute_queue, 1);
        else
            compute = transfer;
    } else {
        compute = queue_record(logical, a.compute_queue, 0);
    }
    // The same family and index 0 are given to the layer below, so this record and the layer refer
    // to the same VkQueue.
    QueueRecord graphics = queue_record(logical, a.graphics_queue, 0);

    auto allocator = std::make_shared<Allocator>(instance.instance, logical, vk->physical_device());

    auto info = std::make_shared<const AdapterInfo>(a.info);
    // The profiles are moved out of the inspected adapter, so they must not be read from it
    // afterwards. The logical device is copied, as the drop callback needs a share too.
    auto video_device = std::make_shared<VulkanVideoDevice>(
        std::move(a.decode_profiles), std::move(a.encode_profiles), std::move(allocator),
        std::move(transfer), std::move(compute), std::move(graphics), std::move(decode_set),
        std::move(encode_set), std::move(info), logical, vk->physical_device());

    // The video device leaves the registry when the layer drops its device.
    auto callback = std::make_shared<DeviceDropCallback>(logical);
    auto raw = vk->device_from_raw(
        raw_device, gdpa, [callback] { callback->unregister_device(); }, extensions, features,
        static_cast<std::uint32_t>(a.graphics_queue.index), 0);
    if (!raw)
        return std::unexpected(
            VideoDeviceRequestError::device({GpuInitError::device(raw.error())}));

    gpu::DeviceDescriptor layer_descriptor{kVideoDeviceLabel, features, descriptor.required_limits};
    auto made = gpu::create_device_from_raw(std::move(*raw), layer_descriptor);
    if (!made)
        return std::unexpected(
            VideoDeviceRequestError::device({GpuInitError::request_device(made.error().text())}));

    // Taken from the finished layer device, so it equals the key that from_gpu_device will
    // compute. The callback gets it before the entry is added, so a registered device can always
    // be removed again.
    DeviceKey key = device_key_of(*made->first);
    callback->set_key(key);
    // Gives up the local share, which leaves the registry as the owner until someone looks the
    // device up.
    register_device(key, std::move(video_device));
    return std::move(*made);
}

}  // namespace tavro::gpu_video
