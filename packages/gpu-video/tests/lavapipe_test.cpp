// The video bring-up's refusal and the command, synchronisation and memory wrappers on the
// real loader with lavapipe; the validation layer watches every call and any message fails.
#include <numeric>

#include <gtest/gtest.h>

#include "gpu/testing/lavapipe.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/wrappers/command.hpp"
#include "gpu_video/wrappers/mem.hpp"

namespace tavro::gpu_video {
namespace {

using gpu::vk_init;
using gpu::testing::LoaderEnvironment;

// A plain lavapipe device (synchronization2, timeline semaphores) carrying the records of the
// video device, as the wrappers see them.
struct LavapipeDevice {
    // Members are destroyed in reverse order, so the device goes before the instance and the
    // loader environment goes last. It must also come first in construction, because the next
    // member creates its instance under it.
    LoaderEnvironment env;
    gpu::testing::ValidatedInstance v = gpu::testing::make_validated_instance();
    VideoInstance instance;
    std::shared_ptr<VulkanVideoDevice> device;
    // Kept beside the wrapped device so that a test can build a layer device over the same handle.
    VkDevice raw = VK_NULL_HANDLE;

    // A constructor cannot use the ASSERT macros, which return from the function. On a missing
    // adapter or a failed vkCreateDevice it leaves the device pointer null instead, and each test
    // must check that pointer before it goes on.
    LavapipeDevice() {
        if (!v.adapter) return;
        const auto& layer = *v.instance;
        instance = load_video_instance_functions(layer.get_instance_proc_addr(), layer.library(),
                                                 layer.raw(), layer.functions(), true);
        VkPhysicalDevice pd = v.adapter->as_vulkan()->physical_device();
        float priority = 1.0f;
        auto q = vk_init<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        // One queue of family 0 is all that is requested; it later serves every queue role.
        q.queueFamilyIndex = 0;
        q.queueCount = 1;
        q.pQueuePriorities = &priority;
        auto timeline = vk_init<VkPhysicalDeviceTimelineSemaphoreFeatures>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
        timeline.timelineSemaphore = VK_TRUE;
        auto sync2 = vk_init<VkPhysicalDeviceSynchronization2Features>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES);
        sync2.synchronization2 = VK_TRUE;
        // The feature structures form a chain from the create info through synchronization2 to
        // timeline semaphores. Both are needed: the barriers and submissions use the stage and
        // access flags of synchronization2, and the tracker waits on a timeline semaphore. The
        // chain is read during vkCreateDevice, so the locals must live until then.
        sync2.pNext = &timeline;
        auto info = vk_init<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        info.pNext = &sync2;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &q;
        if (layer.functions().vkCreateDevice(pd, &info, nullptr, &raw) != VK_SUCCESS) {
            ADD_FAILURE() << "vkCreateDevice";
            return;
        }
        auto logical = std::make_shared<LogicalDevice>(raw, layer.functions().vkGetDeviceProcAddr,
                                                       instance.instance);
        VkQueue queue = VK_NULL_HANDLE;
        logical->fn().vkGetDeviceQueue(raw, 0, 0, &queue);
        // The same record is passed below for the transfer, compute and graphics queues, and its
        // copies share one Queue object through the shared pointer.
        QueueRecord record{std::make_shared<Queue>(queue), logical, 0, {}, {}};
        auto allocator = std::make_shared<Allocator>(instance.instance, logical, pd);
        device = std::make_shared<VulkanVideoDevice>(
            std::nullopt, std::nullopt, allocator, record, record, record, nullptr, nullptr,
            std::make_shared<const AdapterInfo>(), logical, pd);
    }

    // Dereferences the device without a check, so it may be called only after a test has asserted
    // that the device exists.
    const LogicalDevice& logical() const { return *device->device(); }

    // Builds a tracker with nothing submitted whose first submission will signal value 1. Each
    // call makes a fresh layout registry, so a test that wants to watch submissions change an
    // image's layouts must create the image with this tracker's registry.
    SubmissionTracker tracker(std::shared_ptr<CommandPool> pool) {
        auto sem = TimelineSemaphore::new_(device->device(), "encoder semaphore");
        EXPECT_TRUE(sem.has_value());
        return SubmissionTracker{std::nullopt,
                                 0,
                                 kNothingOutstanding,
                                 std::move(*sem),
                                 1,
                                 pool,
                                 pool,
                                 std::make_shared<ImageLayoutRegistry>(),
                                 device->device()};
    }

    // Creates a one-byte-per-texel image and enters it in the given registry. A failure is
    // recorded and null is returned, since a function with a return value cannot use ASSERT, so
    // callers check the pointer.
    std::shared_ptr<Image> image(std::shared_ptr<ImageLayoutRegistry> registry,
                                 std::uint32_t layers, VkExtent2D extent = {16, 16}) {
        auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8_UNORM;
        info.extent = {extent.width, extent.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // The transfer usages are required for the transfer source and destination layouts the
        // tests move images into; without them the validation layer would object to the barriers
        // themselves.
        info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT;
        // This is the layout the registry must start from for every layer, as the barrier test
        // checks.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        auto img = Image::new_(device->allocator(), info, std::move(registry));
        EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().text());
        return img ? *img : nullptr;
    }

    // Fails the test if the validation layer has logged anything up to this call. The first
    // message is streamed only when the expectation fails, so front() is not reached on an empty
    // list.
    void expect_clean() {
        auto messages = v.log->messages();
        EXPECT_TRUE(messages.empty())
            << messages.size() << " validation messages, first: " << messages.front();
    }
};

// The widest stage and access masks. Tests about layouts and buffer recycling use them so that
// synchronisation scope does not enter into the result.
constexpr std::uint64_t kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr std::uint64_t kRw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
// The layer count is left open, so the same range fits the five-layer image and the single-layer
// ones.
constexpr VkImageSubresourceRange kAllLayers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                             VK_REMAINING_ARRAY_LAYERS};

TEST(VideoBringUp, LavapipeIsNoVideoAdapter) {
    LoaderEnvironment env;
    auto v = gpu::testing::make_validated_instance();
    ASSERT_TRUE(v.adapter);
    const auto& layer = *v.instance;
    auto instance = load_video_instance_functions(layer.get_instance_proc_addr(), layer.library(),
                                                  layer.raw(), layer.functions(), true);
    EXPECT_TRUE(instance.instance->has_debug_utils());
    // An adapter without video support gives an empty result here; the request below turns the
    // same condition into an error with a text.
    EXPECT_FALSE(
        VulkanAdapter::new_(*instance.instance, v.adapter->as_vulkan()->physical_device()));

    // The size is compared with its earlier value rather than with zero, so the check holds
    // whatever the registry already contains. A refused request must add no entry.
    std::size_t before = registry_size();
    auto made = VideoAdapterExt::request_device_with_video_support(*v.adapter, {"share", 0, {}});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, VideoDeviceRequestError::Kind::AdapterNotSuitable);
    EXPECT_EQ(made.error().text(), "The chosen adapter is not suitable for a video device");
    EXPECT_EQ(registry_size(), before);

    // An adapter of another backend is refused with the same text as a Vulkan adapter without
    // video support.
    auto other =
        VideoAdapterExt::request_device_with_video_support(gpu::Adapter::other_backend("gl"), {});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "The chosen adapter is not suitable for a video device");

    // A device the layer made on its own is not in the registry.
    auto own = v.adapter->as_vulkan()->request_device({"own", 0, {}});
    ASSERT_TRUE(own.has_value());
    auto lookup = VideoDevice::from_gpu_device(own->first, own->second);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error().text(),
              "Could not find the device in the registry. Make sure the device was created with "
              "video capabilities");
    // The device and queue are released before the log is read, so messages from their destruction
    // count too.
    own = {};
    auto messages = v.log->messages();
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(VideoBringUp, NoDriverNoAdapter) {
    // The loader is pointed at a driver manifest that does not exist. Creating the instance must
    // still succeed, and the missing driver shows only as an empty adapter list.
    LoaderEnvironment env("/nonexistent/icd.json");
    auto instance = gpu::Instance::create({});
    ASSERT_TRUE(instance.has_value());
    EXPECT_TRUE((*instance)->enumerate_adapters().empty());
}

TEST(VideoBringUp, RegistryFollowsTheLayerDevice) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    int drops = 0;
    std::shared_ptr<DeviceDropCallback> callback;
    {
        // The layer device over the VkDevice; the callback removes the registry entry.
        callback = std::make_shared<DeviceDropCallback>(lp.device->device());
        // The closure holds its own reference to the callback, so the callback stays alive as long
        // as the layer device may still call it.
        auto raw = lp.v.adapter->as_vulkan()->device_from_raw(
            lp.raw, lp.logical().get_device_proc_addr(),
            [&drops, callback] {
                ++drops;
                callback->unregister_device();
            },
            {}, 0, 0, 0);
        ASSERT_TRUE(raw.has_value());
        auto made = gpu::create_device_from_raw(std::move(*raw), {kVideoDeviceLabel, 0, {}});
        ASSERT_TRUE(made.has_value());
        DeviceKey key = device_key_of(*made->first);
        EXPECT_EQ(key.device_handle, reinterpret_cast<std::uint64_t>(lp.raw));
        // The key can be computed only after the layer device exists, while the callback had to be
        // handed over when the device was made. It must be set before the last reference goes, or
        // the callback would not know which entry to remove.
        callback->set_key(key);
        register_device(key, lp.device);
        // A second registration under the same key keeps the first entry.
        auto other = std::make_shared<VulkanVideoDevice>(
            std::nullopt, std::nullopt, lp.device->allocator(), lp.device->transfer_queue(),
            lp.device->compute_queue(), lp.device->graphics_queue(), nullptr, nullptr,
            std::make_shared<const AdapterInfo>(), lp.device->device(),
            lp.device->physical_device());
        register_device(key, other);
        auto found = VideoDevice::from_gpu_device(made->first, made->second);
        ASSERT_TRUE(found.has_value());
        // Had the second registration replaced the first, the lookup would return the other device
        // here.
        EXPECT_EQ(found->vulkan_device, lp.device);
        EXPECT_EQ(found->gpu_support, made->first);
        // The lookup result also holds the layer device. It has to be cleared, or the drop
        // expected further down would not happen at that point.
        found = {};
        EXPECT_EQ(drops, 0);
        // These copies take over the two references held by the result, so clearing it does not
        // yet end the device.
        auto device = made->first;
        auto queue = made->second;
        made = {};
        EXPECT_EQ(drops, 0);  // the queue still holds the device
        queue.reset();
        EXPECT_EQ(drops, 0);
        // This is the last reference. The callback runs inside the reset, so the count and the
        // registry can be checked on the very next lines.
        device.reset();
        EXPECT_EQ(drops, 1);
        EXPECT_EQ(registry_lookup(key), nullptr);
    }
    // The count is read again after the scope has closed to show that the callback ran exactly
    // once.
    EXPECT_EQ(drops, 1);
    lp.expect_clean();
}

TEST(CommandWrappers, PoolRecyclesBuffers) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    auto pool = CommandPool::new_(lp.device, 0);
    ASSERT_TRUE(pool.has_value());
    auto tracker = lp.tracker(*pool);
    VkCommandBuffer first = VK_NULL_HANDLE;
    {
        auto b = (*pool)->begin_buffer();
        ASSERT_TRUE(b.has_value());
        first = b->handle();
        // A buffer being recorded is counted neither as free nor as in flight; it belongs to the
        // caller.
        EXPECT_EQ((*pool)->free_count(), 0u);
    }
    // Dropped while recording: reset and back on the free list.
    EXPECT_EQ((*pool)->free_count(), 1u);
    auto b = (*pool)->begin_buffer();
    ASSERT_TRUE(b.has_value());
    // Equal handles show that the buffer came from the free list and was not allocated anew.
    EXPECT_EQ(b->handle(), first);
    auto e = std::move(*b).end();
    ASSERT_TRUE(e.has_value());
    // Submitting consumes the ended buffer and returns the timeline value it will signal. The last
    // argument is a kind that the tracker remembers for its latest submission; 2 is read back
    // further down.
    auto v1 =
        submit(lp.device->graphics_queue(), lp.logical(), std::move(*e), tracker, kAll, kAll, 2);
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(*v1, 1u);
    // The buffer now belongs to the pool's in-flight set and stays there until a wait covers its
    // value.
    EXPECT_EQ((*pool)->in_flight_count(), 1u);
    EXPECT_EQ((*pool)->free_count(), 0u);
    // A fresh buffer while the first is in flight is a new allocation.
    auto b2 = (*pool)->begin_buffer();
    ASSERT_TRUE(b2.has_value());
    EXPECT_NE(b2->handle(), first);
    auto e2 = std::move(*b2).end();
    ASSERT_TRUE(e2.has_value());
    auto v2 =
        submit(lp.device->graphics_queue(), lp.logical(), std::move(*e2), tracker, kAll, kAll, 2);
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(*v2, 2u);
    EXPECT_EQ(tracker.last_submitted_value, 2u);
    EXPECT_EQ(tracker.last_submitted_kind, 2);

    // Recycling goes by the value waited for, not by how far the device has got: a wait for 1
    // frees only the first buffer even if the second has already finished. That keeps the counts
    // below free of timing.
    ASSERT_TRUE(tracker.wait_for(1).has_value());
    EXPECT_EQ((*pool)->free_count(), 1u);
    EXPECT_EQ((*pool)->in_flight_count(), 1u);
    EXPECT_EQ(tracker.last_submitted_kind, 2);  // value 2 is still outstanding
    ASSERT_TRUE(tracker.wait_for(2).has_value());
    EXPECT_EQ((*pool)->free_count(), 2u);
    // The kind is cleared only when the wait reaches the last submitted value.
    EXPECT_EQ(tracker.last_submitted_kind, kNothingOutstanding);
    // Below the completed value: returns at once.
    EXPECT_TRUE(tracker.wait_for(1).has_value());
    // Never submitted.
    auto never = tracker.wait_for(3);
    // No submission has been made that would signal 3, so a real wait could not end. The tracker
    // compares with what was submitted and returns an error.
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().kind, VulkanCommonError::Kind::SemaphoreWaitOnUnsignaledValue);
    // The next submission after an idle tracker waits for nothing and still chains values.
    auto b3 = (*pool)->begin_buffer();
    ASSERT_TRUE(b3.has_value());
    auto e3 = std::move(*b3).end();
    ASSERT_TRUE(e3.has_value());
    auto v3 =
        submit(lp.device->graphics_queue(), lp.logical(), std::move(*e3), tracker, kAll, kAll, 4);
    ASSERT_TRUE(v3.has_value());
    // Values keep rising over the idle period and do not start again at 1; a timeline semaphore
    // can only move upwards.
    EXPECT_EQ(*v3, 3u);
    ASSERT_TRUE(tracker.wait_for(3).has_value());
    lp.expect_clean();
}

TEST(CommandWrappers, FreshTrackerHasNothingToWaitFor) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    auto pool = CommandPool::new_(lp.device, 0);
    ASSERT_TRUE(pool.has_value());
    auto tracker = lp.tracker(*pool);
    // Value 0 lies below the first value a submission gets, yet with nothing submitted the wait is
    // refused and does not count as already complete. The tracker in the previous test differs:
    // there a low value returns at once because later work has completed.
    auto r = tracker.wait_for(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, VulkanCommonError::Kind::SemaphoreWaitOnUnsignaledValue);
    lp.expect_clean();
}

TEST(CommandWrappers, BarrierRunsFollowTheRegisteredLayouts) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    auto pool = CommandPool::new_(lp.device, 0);
    ASSERT_TRUE(pool.has_value());
    auto tracker = lp.tracker(*pool);
    auto image = lp.image(tracker.registry, 5);
    ASSERT_TRUE(image);
    constexpr VkImageLayout A = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    constexpr VkImageLayout B = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr VkImageLayout N = VK_IMAGE_LAYOUT_GENERAL;
    {
        // The lock is held only inside this block. Submitting writes layouts back to the same
        // registry, so a guard kept longer would stand in its way.
        auto map = tracker.registry->lock();
        EXPECT_EQ(map->layouts.at(image->key()),
                  std::vector<VkImageLayout>(5, VK_IMAGE_LAYOUT_UNDEFINED));
    }
    // Layers A, A, B, N, A: the layouts of a first submission.
    auto b = (*pool)->begin_buffer();
    ASSERT_TRUE(b.has_value());
    // Each step overwrites part of the one before: five times A, then layer 2 to B gives A, A, B,
    // A, A, then layer 3 to N gives A, A, B, N, A.
    struct Step {
        std::uint32_t base, count;
        VkImageLayout layout;
    } steps[] = {{0, 5, A}, {2, 1, B}, {3, 1, N}};
    for (const auto& s : steps) {
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, s.base, s.count};
        ASSERT_TRUE(
            b->transition_image_layout(*image, kAll, kRw, kAll, kRw, s.layout, range).has_value());
    }
    // Read from the registry once: the buffer's copy holds the three steps, the registry none.
    EXPECT_EQ(*b->layout_copy(image->key()), (std::vector<VkImageLayout>{A, A, B, N, A}));
    {
        auto map = tracker.registry->lock();
        // The layouts become common knowledge only on submission, since a buffer still being
        // recorded may never run.
        EXPECT_EQ(map->layouts.at(image->key())[0], VK_IMAGE_LAYOUT_UNDEFINED);
    }
    auto e = std::move(*b).end();
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(
        submit(lp.device->graphics_queue(), lp.logical(), std::move(*e), tracker, kAll, kAll, 0));
    {
        auto map = tracker.registry->lock();
        // Submission has now published the buffer's copy, without waiting for the device to
        // finish. The next buffer to be recorded starts from these layouts.
        EXPECT_EQ(map->layouts.at(image->key()), (std::vector<VkImageLayout>{A, A, B, N, A}));
    }
    // Everything to N: the validation layer checks each barrier's old layout against the image.
    auto b2 = (*pool)->begin_buffer();
    ASSERT_TRUE(b2.has_value());
    // A barrier names a single old layout, so the one request has to be split into runs: layers 0
    // and 1 from A, layer 2 from B and layer 4 from A. Layer 3 is in N already.
    ASSERT_TRUE(
        b2->transition_image_layout(*image, kAll, kRw, kAll, kRw, N, kAllLayers).has_value());
    // Already in N everywhere: nothing to record, still fine.
    ASSERT_TRUE(
        b2->transition_image_layout(*image, kAll, kRw, kAll, kRw, N, kAllLayers).has_value());
    auto e2 = std::move(*b2).end();
    ASSERT_TRUE(e2.has_value());
    auto v =
        submit(lp.device->graphics_queue(), lp.logical(), std::move(*e2), tracker, kAll, kAll, 0);
    ASSERT_TRUE(v.has_value());
    // Waiting for the second value covers the first submission as well, because its value is
    // lower.
    ASSERT_TRUE(tracker.wait_for(*v).has_value());
    {
        auto map = tracker.registry->lock();
        EXPECT_EQ(map->layouts.at(image->key()), std::vector<VkImageLayout>(5, N));
    }
    // A recording buffer dropped without submission leaves the registry as it was.
    {
        auto b3 = (*pool)->begin_buffer();
        ASSERT_TRUE(b3.has_value());
        ASSERT_TRUE(
            b3->transition_image_layout(*image, kAll, kRw, kAll, kRw, A, kAllLayers).has_value());
    }
    {
        auto map = tracker.registry->lock();
        EXPECT_EQ(map->layouts.at(image->key()), std::vector<VkImageLayout>(5, N));
    }
    // An image the registry does not know.
    auto strange = lp.image(std::make_shared<ImageLayoutRegistry>(), 1);
    {
        // Creating the image has entered it in its registry, so the entry is removed by hand to
        // reach the unknown state.
        auto map = strange->registry()->lock();
        map->layouts.clear();
    }
    auto b4 = (*pool)->begin_buffer();
    ASSERT_TRUE(b4.has_value());
    auto t = b4->transition_image_layout(*strange, kAll, kRw, kAll, kRw, A, kAllLayers);
    // The failure comes while recording, before anything is submitted, because there is no old
    // layout from which to build the barrier.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, VulkanCommonError::Kind::TriedToAccessNonexistentImageState);
    // Comparing the whole error also checks that it carries the key of the image concerned.
    EXPECT_EQ(t.error(),
              VulkanCommonError::of(VulkanCommonError::Kind::TriedToAccessNonexistentImageState,
                                    strange->key()));
    lp.expect_clean();
}

TEST(MemoryWrappers, UploadAndDownloadRoundTrip) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    auto pool = CommandPool::new_(lp.device, 0);
    ASSERT_TRUE(pool.has_value());
    auto tracker = lp.tracker(*pool);
    // With one byte per texel the image takes 64 * 32 = 2048 bytes, the size of both buffers.
    constexpr std::uint32_t W = 64, H = 32;
    std::vector<std::uint8_t> bytes(W * H);
    // The i / W term makes the rows differ. Seven times 64 is 192 modulo 256, so without it the
    // pattern would repeat every four rows and a copy shifted by four rows could pass.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / W);
    auto upload = Buffer::new_upload(lp.device->allocator(), bytes);
    ASSERT_TRUE(upload.has_value());
    EXPECT_TRUE(upload->host_write());
    auto download =
        Buffer::new_(lp.device->allocator(), BufferKind::Download, bytes.size(), nullptr);
    ASSERT_TRUE(download.has_value());
    EXPECT_FALSE(download->host_write());
    auto image = lp.image(tracker.registry, 1, {W, H});
    ASSERT_TRUE(image);

    auto b = (*pool)->begin_buffer();
    ASSERT_TRUE(b.has_value());
    // Nothing earlier touches the image, so the source side is empty. The destination side makes
    // the copy wait for the layout change.
    ASSERT_TRUE(b->transition_image_layout(
        *image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
        VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kAllLayers));
    // Zero row length and image height mean tightly packed rows, so byte i of the buffer is texel
    // (i % W, i / W). The same region describes both copies, which lets the bytes be compared
    // directly.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {W, H, 1};
    lp.logical().fn().vkCmdCopyBufferToImage(b->handle(), upload->handle(), image->handle(),
                                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Besides changing the layout, this makes the first copy's writes visible to the second copy.
    // Without it the read could overtake the upload.
    ASSERT_TRUE(b->transition_image_layout(
        *image, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
        VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAllLayers));
    lp.logical().fn().vkCmdCopyImageToBuffer(b->handle(), image->handle(),
                                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                             download->handle(), 1, &region);
    auto e = std::move(*b).end();
    ASSERT_TRUE(e.has_value());
    auto v = submit(lp.device->graphics_queue(), lp.logical(), std::move(*e), tracker,
                    VK_PIPELINE_STAGE_2_COPY_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, 2);
    ASSERT_TRUE(v.has_value());
    // The host may read the download buffer only after the device has finished writing it.
    ASSERT_TRUE(tracker.wait_for(*v).has_value());
    auto back = download->read_bytes(0, bytes.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
    // A read from an offset: it starts at the second row, where i = 64 gives 448 + 1 = 449, stored
    // as 193, followed by 200 and 207.
    auto part = download->read_bytes(W, 3);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part, (std::vector<std::uint8_t>(bytes.begin() + W, bytes.begin() + W + 3)));
    // A read of length zero is a valid request and yields an empty vector, not an error.
    auto none = download->read_bytes(0, 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    lp.expect_clean();
}

TEST(MemoryWrappers, ImageRegistrationFollowsLifetime) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    auto registry = std::make_shared<ImageLayoutRegistry>();
    // The key is kept outside the block because the image is gone when the registry is checked for
    // it.
    std::uint64_t key = 0;
    {
        auto image = lp.image(registry, 3);
        ASSERT_TRUE(image);
        key = image->key();
        // The guard is declared after the image and so is released before it. The image's
        // destructor can then take the lock to remove its entry.
        auto map = registry->lock();
        EXPECT_EQ(map->layouts.at(key).size(), 3u);
    }
    auto map = registry->lock();
    // Dropping the last reference to the image removes its entry, so a key does not outlive its
    // image in the registry.
    EXPECT_FALSE(map->layouts.contains(key));
    lp.expect_clean();
}

}  // namespace
}  // namespace tavro::gpu_video

namespace tavro::gpu_video {
namespace {

// The harness itself: a barrier from a layout the image is not in reaches the log.
TEST(ValidationHarness, AWrongOldLayoutIsReported) {
    LavapipeDevice lp;
    ASSERT_TRUE(lp.device);
    auto pool = CommandPool::new_(lp.device, 0);
    ASSERT_TRUE(pool.has_value());
    auto tracker = lp.tracker(*pool);
    auto image = lp.image(tracker.registry, 1);
    ASSERT_TRUE(image);
    {
        // The registry claims a layout the image never had.
        auto map = tracker.registry->lock();
        // The transition takes its old layout from this entry. The image is really in the
        // undefined layout, so the recorded barrier will name a wrong one.
        map->layouts[image->key()] = {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
    }
    auto b = (*pool)->begin_buffer();
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(b->transition_image_layout(*image, kAll, kRw, kAll, kRw, VK_IMAGE_LAYOUT_GENERAL,
                                           kAllLayers));
    auto e = std::move(*b).end();
    ASSERT_TRUE(e.has_value());
    auto v =
        submit(lp.device->graphics_queue(), lp.logical(), std::move(*e), tracker, kAll, kAll, 0);
    // The wrappers notice nothing: recording, submission and wait all succeed, and the mismatch
    // shows only in the validation log.
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(tracker.wait_for(*v).has_value());
    // The one test that wants a message, so it does not end with expect_clean. It shows that an
    // empty log in the other tests means something, since a wrong barrier does reach it.
    EXPECT_FALSE(lp.v.log->messages().empty());
}

}  // namespace
}  // namespace tavro::gpu_video
