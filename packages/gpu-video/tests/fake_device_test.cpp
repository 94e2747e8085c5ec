// Inspection and bring-up of video devices, and the command wrappers, on the fake driver.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "fake_fixture.hpp"
#include "gpu/fake/driver.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/wrappers/command.hpp"
#include "gpu_video/wrappers/mem.hpp"
#include "gpu_video/wrappers/video.hpp"

namespace tavro::gpu_video {
namespace {

using gpu::vk_init;

// Runs adapter inspection, device bring-up and the command wrappers on a fake Vulkan driver, so
// the expected results follow from a device specification held in memory. Most tests start from
// fake::full_video_device(), change a few fields, and then compare the returned objects with the
// driver's record of created devices, calls, barriers and violations. FakeInstance serves
// inspection, BringUp creates a device, and FakeVideoDevice adds submission helpers on top of
// BringUp. The device registry outlives a single BringUp, so tests compare its size with a value
// taken at their start. The last test checks plain structures without a driver.
TEST(AdapterInspection, FullDevice) {
    FakeInstance f(fake::full_video_device());
    auto v = f.video();
    auto a = VulkanAdapter::new_(*v.instance, f.adapters[0].as_vulkan()->physical_device());
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->decode_queue);
    ASSERT_TRUE(a->encode_queue);
    // The indices are positions in the specification's family list: 0 graphics, 1 transfer, 2
    // compute, 3 decode, 4 encode. The tables below edit the families by these positions.
    EXPECT_EQ(a->decode_queue->index, 3u);
    EXPECT_EQ(a->encode_queue->index, 4u);
    EXPECT_EQ(a->encode_queue->queue_count, 2u);
    EXPECT_EQ(a->encode_queue->video_properties.videoCodecOperations,
              VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR |
                  VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR);
    EXPECT_EQ(a->encode_queue->query_result_status.queryResultStatusSupport, VK_TRUE);
    EXPECT_EQ(a->transfer_queue.index, 1u);
    EXPECT_EQ(a->compute_queue.index, 2u);
    EXPECT_EQ(a->graphics_queue.index, 0u);
    EXPECT_EQ(a->graphics_queue.queue_count, 1u);
    EXPECT_EQ(a->info.name, "Fake Video GPU");
    EXPECT_EQ(a->info.driver_name, "fakevk");
    EXPECT_EQ(a->info.driver_info, "fake 1.0");
    EXPECT_TRUE(a->info.supports_decoding);
    EXPECT_TRUE(a->info.supports_encoding);
    ASSERT_TRUE(a->encode_profiles && a->encode_profiles->h264);
    for (const auto& p : *a->encode_profiles->h264) ASSERT_TRUE(p);
    ASSERT_TRUE(a->encode_profiles->h265_main && *a->encode_profiles->h265_main);
    // The H.264 slots 0, 1 and 2 stand for profile_idc 66, 77 and 100, so index 2 is the High
    // profile.
    const auto& high = *(*a->encode_profiles->h264)[2];
    EXPECT_EQ(high.dpb_formats.size(), 1u);
    EXPECT_EQ(high.dpb_formats[0].format, kNv12);
    EXPECT_EQ(high.quality_levels.size(), 1u);
    EXPECT_EQ(high.h264.maxPPictureL0ReferenceCount, 2u);
    ASSERT_TRUE(a->info.encode_capabilities.h264);
    auto summary = *(*a->info.encode_capabilities.h264)[0];
    // The pair holds the smallest and the largest width.
    EXPECT_EQ(summary.width, (std::pair<std::uint32_t, std::uint32_t>{16, 4096}));
    EXPECT_EQ(summary.max_references, 2u);
    EXPECT_TRUE(summary.variable_bitrate);
    EXPECT_TRUE(summary.constant_bitrate);
    ASSERT_TRUE(a->info.decode_capabilities.h264);
    // H.264 levels are given as ten times the level, so 52 means 5.2. The H.265 value further down
    // uses a factor of 30: 5.1 * 30 = 153.
    EXPECT_EQ((*a->info.decode_capabilities.h264)[1]->max_level, 52u);
    ASSERT_TRUE(a->info.decode_capabilities.h265_main && *a->info.decode_capabilities.h265_main);
    EXPECT_EQ((*a->info.decode_capabilities.h265_main)->max_level, 153u);  // index 8: 5.1
    EXPECT_TRUE(f.installed.driver().violations().empty());
}

TEST(AdapterInspection, Table) {
    using Spec = fake::PhysicalDeviceSpec;
    // The specification is taken by value, so names are erased from a private copy. A name that is
    // not in the list is ignored.
    auto without = [](Spec s, std::initializer_list<std::string> names) {
        for (const auto& n : names) std::erase(s.extensions, n);
        return s;
    };
    // The specification is stored as a function and built when its case runs. The check receives
    // an optional, because a refused adapter is a valid outcome for many rows.
    struct Case {
        const char* name;
        std::function<Spec()> spec;
        std::function<void(const std::optional<VulkanAdapter>&)> check;
    } cases[] = {
        {"decode only",
         [&] {
             return without(fake::full_video_device(),
                            {"VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264",
                             "VK_KHR_video_encode_h265"});
         },
         [](const auto& a) {
             // A fatal assertion returns from this lambda alone, so the loop still goes on to the
             // remaining cases.
             ASSERT_TRUE(a);
             EXPECT_FALSE(a->encode_queue);
             EXPECT_FALSE(a->encode_profiles);
             EXPECT_FALSE(a->info.supports_encoding);
             EXPECT_FALSE(a->info.encode_capabilities.h264);
             EXPECT_TRUE(a->info.supports_decoding);
         }},
        {"no video maintenance1",
         [&] { return without(fake::full_video_device(), {"VK_KHR_video_maintenance1"}); },
         [](const auto& a) { EXPECT_FALSE(a); }},
        {"no video queue",
         [&] { return without(fake::full_video_device(), {"VK_KHR_video_queue"}); },
         [](const auto& a) { EXPECT_FALSE(a); }},
        {"no synchronization2",
         [] {
             // Here the extension list stays complete and just the feature is off, which is enough
             // for the adapter to be refused.
             auto s = fake::full_video_device();
             s.synchronization2 = false;
             return s;
         },
         [](const auto& a) { EXPECT_FALSE(a); }},
        {"no codec extension",
         [&] {
             // The decode and encode queue extensions remain, but without a codec extension there
             // is nothing to run on them, and no adapter comes back.
             return without(fake::full_video_device(),
                            {"VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265",
                             "VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265"});
         },
         [](const auto& a) { EXPECT_FALSE(a); }},
        {"only a graphics family beside the video families",
         [] {
             auto s = fake::full_video_device();
             // The range is half open, so it removes families 1 and 2, transfer and compute. The
             // graphics family left at index 0 is not accepted in their place.
             s.families.erase(s.families.begin() + 1, s.families.begin() + 3);
             return s;
         },
         [](const auto& a) { EXPECT_FALSE(a); }},
        {"H.264 and H.265 decode in different families, no encode",
         [&] {
             // Encode is taken away first, so that decode alone decides whether the adapter is
             // kept.
             auto s = without(fake::full_video_device(),
                              {"VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264",
                               "VK_KHR_video_encode_h265"});
             // Family 3 now decodes H.264 and the new family at index 5 decodes H.265. Each codec
             // has a family, but no family has both, and the adapter is refused.
             s.families[3].video_operations = VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR;
             s.families.push_back(
                 {VK_QUEUE_VIDEO_DECODE_BIT_KHR, 1, VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR});
             return s;
         },
         [](const auto& a) { EXPECT_FALSE(a); }},
        {"distinct output without NV12",
         [] {
             auto s = fake::full_video_device();
             // Three outcomes in one specification: slot 0 is untouched, reports Coincide and has
             // no output format of its own; slot 1 is Distinct and finds NV12; slot 2 is Distinct
             // but offers R8 alone, so the profile is dropped.
             s.decode_h264[100].decode_flags =
                 VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_DISTINCT_BIT_KHR;
             s.decode_h264[100].output_formats = {VK_FORMAT_R8_UNORM};
             s.decode_h264[77].decode_flags =
                 VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_DISTINCT_BIT_KHR;
             return s;
         },
         [](const auto& a) {
             ASSERT_TRUE(a && a->decode_profiles && a->decode_profiles->h264);
             const auto& p = *a->decode_profiles->h264;
             ASSERT_TRUE(p[0]);
             EXPECT_EQ(p[0]->dpb_and_output, DpbAndOutput::Coincide);
             EXPECT_FALSE(p[0]->output_format);
             ASSERT_TRUE(p[1]);
             EXPECT_EQ(p[1]->dpb_and_output, DpbAndOutput::Distinct);
             ASSERT_TRUE(p[1]->output_format);
             EXPECT_EQ(p[1]->output_format->format, kNv12);
             EXPECT_FALSE(p[2]);
         }},
        {"quality level 1 of 3 fails",
         [] {
             auto s = fake::full_video_device();
             // The trailing true makes the query for the middle level fail.
             s.encode_h264[66].quality_levels = {{30}, {60, 0, 0, 0, 0, 0, {}, true}, {90}};
             return s;
         },
         [](const auto& a) {
             ASSERT_TRUE(a && a->encode_profiles);
             const auto& q = (*a->encode_profiles->h264)[0]->quality_levels;
             // The failed level leaves no gap: of the levels 0, 1 and 2 the first and last remain,
             // so index 1 holds the 90 of level 2. An index into this list is therefore not the
             // level number once a query has failed.
             ASSERT_EQ(q.size(), 2u);
             EXPECT_EQ(q[0].preferred_idr_period, 30u);
             EXPECT_EQ(q[1].preferred_idr_period, 90u);
         }},
        {"maxLevelIdc beyond the table",
         [] {
             auto s = fake::full_video_device();
             // The H.264 level values run from 0 for level 1.0 to 18 for level 6.2, so 19 is the
             // first one without an entry.
             s.encode_h264[77].max_level_idc = 19;
             s.decode_h264[77].max_level_idc = 19;
             return s;
         },
         [](const auto& a) {
             ASSERT_TRUE(a);
             EXPECT_TRUE((*a->encode_profiles->h264)[1]);
             EXPECT_TRUE(
                 (*a->info.encode_capabilities.h264)[1]);  // the encode summary has no level
             EXPECT_TRUE((*a->decode_profiles->h264)[1]);
             // An unknown level empties the decode summary of this profile, because that summary
             // contains a level. The profile itself stays usable, and slot 0 shows that its
             // neighbours are untouched.
             EXPECT_FALSE((*a->info.decode_capabilities.h264)[1]);
             EXPECT_TRUE((*a->info.decode_capabilities.h264)[0]);
         }},
        {"api 1.1 and a name without NUL",
         [] {
             auto s = fake::full_video_device();
             // Neither setting makes the adapter unusable: the fields that cannot be read get
             // fallback values, "unknown" for both names and an empty string for the driver info.
             s.api_version = VK_API_VERSION_1_1;
             s.name_without_nul = true;
             return s;
         },
         [](const auto& a) {
             ASSERT_TRUE(a);
             EXPECT_EQ(a->info.name, "unknown");
             EXPECT_EQ(a->info.driver_name, "unknown");
             EXPECT_EQ(a->info.driver_info, "");
         }},
        {"extension list incomplete twice",
         [] {
             auto s = fake::full_video_device();
             // An incomplete extension list has to be read again. If a partial list were taken as
             // final, required extensions could seem to be absent and the adapter would be
             // refused.
             s.extensions_incomplete = 2;
             return s;
         },
         [](const auto& a) { EXPECT_TRUE(a); }},
        {"a failing encode capability query drops that profile",
         [] {
             auto s = fake::full_video_device();
             // The failed query costs one slot, H.264 High, and encoding as a whole stays
             // supported through the other profiles.
             s.encode_h264[100].caps_result = VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
             return s;
         },
         [](const auto& a) {
             ASSERT_TRUE(a);
             EXPECT_FALSE((*a->encode_profiles->h264)[2]);
             EXPECT_FALSE((*a->info.encode_capabilities.h264)[2]);
             EXPECT_TRUE(a->info.supports_encoding);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = c.spec();
        // The case is picked out by its name, so this string has to match the table row exactly;
        // otherwise the row would take the FakeInstance path below.
        if (std::string(c.name) == "api 1.1 and a name without NUL") {
            // The layer needs 1.3 for its adapters; inspect the device through the raw handles.
            fake::Installed installed({spec});
            // The fake driver is installed before the instance is created and, being declared
            // earlier, is also destroyed after it.
            auto inst = gpu::Instance::create({});
            ASSERT_TRUE(inst.has_value());
            const auto& fn = (*inst)->functions();
            // On input the count is the capacity of the output, so a single handle is written. One
            // device is installed, hence one is enough.
            std::uint32_t n = 1;
            VkPhysicalDevice pd = VK_NULL_HANDLE;
            fn.vkEnumeratePhysicalDevices((*inst)->raw(), &n, &pd);
            auto v = load_video_instance_functions((*inst)->get_instance_proc_addr(), nullptr,
                                                   (*inst)->raw(), fn, false);
            c.check(VulkanAdapter::new_(*v.instance, pd));
            continue;
        }
        FakeInstance f(spec);
        c.check(f.inspect());
        EXPECT_TRUE(f.installed.driver().violations().empty());
    }
    fake::Installed installed({fake::full_video_device()});
    // The vector zeroes both entries, so the name copied into the first one is followed by zeros.
    std::vector<VkExtensionProperties> offered(2);
    std::strcpy(offered[0].extensionName, "VK_KHR_video_queue");
    // The second name fills its whole array and has no terminator, so the comparison must not read
    // past the array's size.
    std::memset(offered[1].extensionName, 'x', sizeof offered[1].extensionName);
    auto missing =
        find_missing_extensions({"VK_KHR_video_queue", "VK_KHR_video_maintenance1"}, offered);
    // The result holds just the names that were not offered. When nothing is missing it is an
    // empty optional, not an empty list, as the last check shows.
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::vector<std::string>{"VK_KHR_video_maintenance1"});
    EXPECT_FALSE(find_missing_extensions({"VK_KHR_video_queue"}, offered));
}

TEST(VideoBringUp, FullDeviceCreateInfoAndRegistry) {
    std::size_t before = registry_size();
    BringUp b(fake::full_video_device());
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(b.made.has_value()) << b.made.error().text();
    auto created = b.driver().created_devices();
    ASSERT_EQ(created.size(), 1u);
    const auto& rec = created[0];
    // The order is compared too: the two common video extensions, then decode, then encode, and at
    // the end the two that the layer adds. The table test below relies on the layer's pair being
    // last.
    EXPECT_EQ(rec.extensions, (std::vector<std::string>{
                                  "VK_KHR_video_queue", "VK_KHR_video_maintenance1",
                                  "VK_KHR_video_decode_queue", "VK_KHR_video_decode_h264",
                                  "VK_KHR_video_decode_h265", "VK_KHR_video_encode_queue",
                                  "VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265",
                                  "VK_KHR_timeline_semaphore", "VK_KHR_sampler_ycbcr_conversion"}));
    // Three is a lower bound: the checks fix the first three structures and leave room for further
    // ones behind them.
    ASSERT_GE(rec.chain.size(), 3u);
    EXPECT_EQ(rec.chain[0], VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES);
    EXPECT_EQ(rec.chain[1], VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_MAINTENANCE_1_FEATURES_KHR);
    EXPECT_EQ(rec.chain[2], VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES);
    EXPECT_TRUE(rec.partially_bound);
    EXPECT_FALSE(rec.other_indexing_features);
    EXPECT_TRUE(rec.video_maintenance1);
    EXPECT_TRUE(rec.synchronization2);
    EXPECT_TRUE(rec.enabled_features_set);
    auto queues = rec.queues;
    // Sorted by family index, because the order in which families were requested does not matter
    // here. Each pair is a family and its number of queues.
    std::sort(queues.begin(), queues.end());
    EXPECT_EQ(queues, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {0, 1}, {1, 2}, {2, 2}, {3, 1}, {4, 2}}));
    for (float p : rec.priorities) EXPECT_EQ(p, 1.0f);

    EXPECT_EQ(registry_size(), before + 1);
    // Finds the video side again from the layer's device and queue, through the registry entry
    // that bring-up has made.
    auto vd = VideoDevice::from_gpu_device(b.made->first, b.made->second);
    ASSERT_TRUE(vd.has_value());
    EXPECT_EQ(b.made->first->label(), kVideoDeviceLabel);
    EXPECT_TRUE(gpu::has_feature(b.made->first->features(), gpu::Feature::TextureFormatNv12));
    // A cast to a reference throws std::bad_cast when the type is wrong, so no null check is
    // needed.
    const auto& dev = dynamic_cast<const VulkanVideoDevice&>(*vd->vulkan_device);
    ASSERT_NE(dev.encode_queues(), nullptr);
    EXPECT_EQ(dev.encode_queues()->queues.size(), 2u);
    // Two queues were requested from the encode family, and the wrappers must hold two different
    // handles, not the same one twice.
    EXPECT_NE(dev.encode_queues()->queues[0].queue->queue,
              dev.encode_queues()->queues[1].queue->queue);
    ASSERT_NE(dev.decode_queues(), nullptr);
    EXPECT_EQ(dev.decode_queues()->family_index, 3u);
    EXPECT_EQ(dev.transfer_queue().family_index, 1u);
    EXPECT_EQ(dev.compute_queue().family_index, 2u);
    // The video side and the layer use the same VkQueue for graphics work.
    EXPECT_EQ(dev.graphics_queue().queue->queue, b.made->first->as_raw().raw_queue());
    EXPECT_TRUE(dev.device()->has_debug_utils());
    EXPECT_EQ(dev.encode_capabilities(), dev.encode_capabilities());
    EXPECT_EQ(dev.decode_capabilities(), dev.decode_capabilities());

    // Teardown: the layer's device goes first, then the last holder of the video side.
    auto key = device_key_of(*b.made->first);
    // Assigning an error destroys the stored device and queue pair. Which error it is has no
    // meaning; what counts is that these references are gone.
    b.made = std::unexpected(VideoDeviceRequestError::not_suitable());
    EXPECT_NE(registry_lookup(key), nullptr);  // the handle still holds the layer device
    // Moved out so that its members can be released one by one; vd is then overwritten so that it
    // holds nothing either.
    auto still = std::move(*vd);
    vd = std::unexpected(DeviceNotRegistered{});
    // Releasing the device and queue handles is not enough to remove the registry entry; it goes
    // with gpu_support, in the step after.
    still.gpu_device.reset();
    still.gpu_queue.reset();
    EXPECT_NE(registry_lookup(key), nullptr);
    still.gpu_support.reset();
    EXPECT_EQ(registry_lookup(key), nullptr);
    // The layer's side is gone, but the VkDevice must live on while vulkan_device still holds it.
    EXPECT_EQ(b.driver().calls("vkDestroyDevice"), 0);
    // The last owner goes here and the VkDevice is destroyed once. The reference dev, taken from
    // this pointer above, must not be used from this point on.
    still.vulkan_device.reset();
    EXPECT_EQ(b.driver().calls("vkDestroyDevice"), 1);
    EXPECT_EQ(registry_size(), before);
    EXPECT_TRUE(b.driver().violations().empty()) << b.driver().violations().front();
}

TEST(VideoBringUp, ExtensionsAndQueuesTable) {
    // Each row gives the extensions and queues that a specification should lead to. Queues are
    // pairs of family and count, and a family without a use is not requested at all.
    struct Case {
        const char* name;
        std::function<fake::PhysicalDeviceSpec()> spec;
        std::vector<std::string> video_extensions;  // before the layer's own
        std::vector<std::pair<std::uint32_t, std::uint32_t>> queues;
        bool compute_shares_transfer_queue;
    } cases[] = {
        {"H.264 encode only, no decode",
         [] {
             auto s = fake::full_video_device();
             for (auto n : {"VK_KHR_video_encode_h265", "VK_KHR_video_decode_queue",
                            "VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265"})
                 std::erase(s.extensions, n);
             // The family's operations are narrowed together with the extension list, so that both
             // describe a device that encodes H.264 alone. Family 3 is absent from the expected
             // queues because nothing decodes.
             s.families[4].video_operations = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
             return s;
         },
         {"VK_KHR_video_queue", "VK_KHR_video_maintenance1", "VK_KHR_video_encode_queue",
          "VK_KHR_video_encode_h264"},
         {{0, 1}, {1, 2}, {2, 2}, {4, 2}},
         false},
        {"decode only",
         [] {
             auto s = fake::full_video_device();
             for (auto n : {"VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264",
                            "VK_KHR_video_encode_h265"})
                 std::erase(s.extensions, n);
             return s;
         },
         {"VK_KHR_video_queue", "VK_KHR_video_maintenance1", "VK_KHR_video_decode_queue",
          "VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265"},
         {{0, 1}, {1, 2}, {2, 2}, {3, 1}},
         false},
        {"compute and transfer in one family of one queue",
         [] {
             auto s = fake::full_video_device();
             // Family 1 takes over compute as well, and the old compute family is erased in the
             // next line. Decode and encode thereby move down to indices 2 and 3, which is why the
             // expected queues end in {2, 1} and {3, 2}.
             s.families[1] = {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1};
             s.families.erase(s.families.begin() + 2);
             return s;
         },
         {"VK_KHR_video_queue", "VK_KHR_video_maintenance1", "VK_KHR_video_decode_queue",
          "VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265", "VK_KHR_video_encode_queue",
          "VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265"},
         {{0, 1}, {1, 1}, {2, 1}, {3, 2}},
         true},
        {"compute and transfer in one family of two queues",
         [] {
             auto s = fake::full_video_device();
             // Same layout as the row before, but with two queues in the shared family, so
             // transfer and compute get one each and no longer share.
             s.families[1] = {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2};
             s.families.erase(s.families.begin() + 2);
             return s;
         },
         {"VK_KHR_video_queue", "VK_KHR_video_maintenance1", "VK_KHR_video_decode_queue",
          "VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265", "VK_KHR_video_encode_queue",
          "VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265"},
         {{0, 1}, {1, 2}, {2, 1}, {3, 2}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BringUp b(c.spec());
        ASSERT_TRUE(b.made.has_value()) << b.made.error().text();
        auto rec = b.driver().created_devices().at(0);
        // Cuts off the two extensions that the layer adds at the end, so the rows list just the
        // video ones.
        std::vector<std::string> video(rec.extensions.begin(), rec.extensions.end() - 2);
        EXPECT_EQ(video, c.video_extensions);
        auto queues = rec.queues;
        std::sort(queues.begin(), queues.end());
        EXPECT_EQ(queues, c.queues);
        auto vd = VideoDevice::from_gpu_device(b.made->first, b.made->second);
        ASSERT_TRUE(vd.has_value());
        const auto& dev = dynamic_cast<const VulkanVideoDevice&>(*vd->vulkan_device);
        // Compares the queue wrappers themselves. Sharing one wrapper matters because Vulkan
        // requires access to a VkQueue to be synchronized by its users.
        EXPECT_EQ(dev.compute_queue().queue == dev.transfer_queue().queue,
                  c.compute_shares_transfer_queue);
        // The queues have to agree with what the adapter info promises: a null pointer exactly
        // when that direction is not supported.
        EXPECT_EQ(dev.encode_queues() != nullptr, dev.info().supports_encoding);
        EXPECT_EQ(dev.decode_queues() != nullptr, dev.info().supports_decoding);
        EXPECT_TRUE(b.driver().violations().empty());
    }
}

TEST(VideoBringUp, FailuresLeaveNoEntry) {
    std::size_t before = registry_size();
    {
        auto spec = fake::full_video_device();
        // Device creation itself fails here. The Vulkan error must stay reachable as the source,
        // and its text is repeated behind "Device error: ".
        spec.create_device_result = VK_ERROR_INITIALIZATION_FAILED;
        BringUp b(spec);
        ASSERT_FALSE(b.made.has_value());
        EXPECT_EQ(b.made.error().kind, VideoDeviceRequestError::Kind::DeviceError);
        ASSERT_TRUE(b.made.error().source);
        EXPECT_EQ(b.made.error().source->text(),
                  "Vulkan error: Initialization of an object has failed");
        EXPECT_EQ(b.made.error().text(),
                  "Device error: Vulkan error: Initialization of an object has failed");
        EXPECT_EQ(registry_size(), before);
    }
    {
        gpu::Limits big;
        // 1 << 20 is 1048576, more than the fake device allows, so the layer turns the request
        // down after the VkDevice has already been made.
        big.max_texture_dimension_2d = 1u << 20;
        BringUp b(fake::full_video_device(), {"share", 0, big});
        ASSERT_FALSE(b.made.has_value());
        ASSERT_TRUE(b.made.error().source);
        // get_if returns null when the variant holds another error type, so this also checks that
        // the failure came from the layer and not from Vulkan.
        const auto* g = std::get_if<GpuInitError>(&b.made.error().source->error);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->kind, GpuInitError::Kind::GpuRequestDeviceError);
        EXPECT_NE(b.made.error().text().find("max_texture_dimension_2d"), std::string::npos);
        EXPECT_EQ(registry_size(), before);
        // The VkDevice made for the request is destroyed again.
        EXPECT_EQ(b.driver().calls("vkDestroyDevice"), 1);
        EXPECT_TRUE(b.driver().violations().empty());
    }
    {
        auto spec = fake::full_video_device();
        spec.nv12 = false;  // the layer cannot give NV12 textures
        BringUp b(spec);
        ASSERT_FALSE(b.made.has_value());
        // As in the block before, the failure comes after the VkDevice was created, so it has to
        // be destroyed and no registry entry may remain.
        EXPECT_EQ(b.driver().calls("vkDestroyDevice"), 1);
        EXPECT_EQ(registry_size(), before);
    }
}

TEST(VideoBringUp, DebugNamesOnlyWithDebugUtils) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        BringUp b(fake::full_video_device(), {"share", 0, {}}, debug);
        ASSERT_TRUE(b.made.has_value());
        auto vd = video_device_of(b);
        ASSERT_TRUE(vd);
        EXPECT_EQ(vd->device()->has_debug_utils(), debug);
        auto sem = TimelineSemaphore::new_(vd->device(), "encoder semaphore");
        ASSERT_TRUE(sem.has_value());
        // The count covers the whole run of the driver, so 1 also shows that bring-up has named no
        // object before the semaphore.
        EXPECT_EQ(b.driver().calls("vkSetDebugUtilsObjectNameEXT"), debug ? 1 : 0);
    }
}

// The command wrappers against the fake's record of what was called.
struct FakeVideoDevice {
    // The driver side is declared first because device is taken from it; in destruction the order
    // is reversed and device lets go first.
    BringUp b{fake::full_video_device()};
    std::shared_ptr<VulkanVideoDevice> device = video_device_of(b);
    // Builds a tracker with a timeline semaphore and layout registry of its own, so values start
    // again for each tracker. Its first submission signals 1.
    SubmissionTracker tracker(std::shared_ptr<CommandPool> pool) {
        auto sem = TimelineSemaphore::new_(device->device(), "decoder semaphore");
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
    // Records and submits an empty command buffer and returns the value its completion will
    // signal. A failure is reported and gives 0, which matches none of the values the callers
    // expect.
    std::uint64_t submit_empty(CommandPool& pool, SubmissionTracker& t) {
        auto buffer = pool.begin_buffer();
        // Ending consumes the open buffer, so it is moved from and must not be recorded into
        // afterwards.
        auto done = std::move(*buffer).end();
        auto v =
            submit(device->graphics_queue(), *device->device(), std::move(*done), t,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 2);
        EXPECT_TRUE(v.has_value());
        return v.value_or(0);
    }
};

TEST(CommandWrappersFake, ReclaimFreesOnlyCompletedValues) {
    FakeVideoDevice f;
    auto pool = *CommandPool::new_(f.device, 0);
    auto t = f.tracker(pool);
    for (std::uint64_t want : {3u, 5u, 8u}) {
        // Set by hand to leave gaps between the values. They still have to rise, since a timeline
        // semaphore accepts no signal value at or below its current one.
        t.next_value = want;
        EXPECT_EQ(f.submit_empty(*pool, t), want);
    }
    EXPECT_EQ(pool->in_flight_count(), 3u);
    // Reclaiming is decided by value: 2 is below all three submissions and frees nothing, while 6
    // covers 3 and 5 and leaves 8 in flight.
    pool->reclaim(2);
    EXPECT_EQ(pool->free_count(), 0u);
    pool->reclaim(6);
    EXPECT_EQ(pool->free_count(), 2u);
    EXPECT_EQ(pool->in_flight_count(), 1u);
    // Waiting also reclaims, so the last buffer is free again without another call to reclaim.
    ASSERT_TRUE(t.wait_for(8).has_value());
    EXPECT_EQ(pool->free_count(), 3u);
    // No buffer was free while the three were submitted, so each needed an allocation of its own.
    EXPECT_EQ(f.b.driver().calls("vkAllocateCommandBuffers"), 3);
}

TEST(CommandWrappersFake, FailedSubmitConsumesItsValue) {
    FakeVideoDevice f;
    auto pool = *CommandPool::new_(f.device, 0);
    auto t = f.tracker(pool);
    EXPECT_EQ(f.submit_empty(*pool, t), 1u);
    f.b.driver().fail_next_submit(VK_ERROR_DEVICE_LOST);
    auto buffer = pool->begin_buffer();
    auto done = std::move(*buffer).end();
    // Counted right before the failing submission, so that resets from earlier steps do not
    // disturb the comparison.
    int resets = f.b.driver().calls("vkResetCommandBuffer");
    auto failed =
        submit(f.device->graphics_queue(), *f.device->device(), std::move(*done), t,
               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(f.b.driver().calls("vkResetCommandBuffer"), resets + 1);  // back on the free list
    EXPECT_EQ(pool->free_count(), 1u);
    // The failed submission used up 2, so the next one gets 3. last_submitted_value stays at 1,
    // because waiting for 2 would mean waiting for a signal that never comes.
    EXPECT_EQ(t.next_value, 3u);
    EXPECT_EQ(t.last_submitted_value, 1u);
    // The next one waits for 1 (the fake checks that the value exists) and signals 3.
    EXPECT_EQ(f.submit_empty(*pool, t), 3u);
    ASSERT_TRUE(t.wait_for(3).has_value());
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

TEST(CommandWrappersFake, BarrierRunsAndPictureImages) {
    FakeVideoDevice f;
    auto pool = *CommandPool::new_(f.device, 0);
    auto t = f.tracker(pool);
    auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8_UNORM;
    info.extent = {8, 8, 1};
    info.mipLevels = 1;
    info.arrayLayers = 5;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    auto image = *Image::new_(f.device->allocator(), info, t.registry);
    constexpr VkImageLayout A = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            B = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, N = VK_IMAGE_LAYOUT_GENERAL;
    {
        // The braces end the life of the lock before the transition below, which works on the same
        // registry.
        auto map = t.registry->lock();
        // Writes the starting layouts straight into the registry, without recording barriers, to
        // get a mix that a single transition has to split up.
        map->layouts[image->key()] = {A, A, B, N, A};
    }
    auto buffer = *pool->begin_buffer();
    std::size_t before = f.b.driver().barriers().size();
    // The remaining-layers constant stretches the range over all five layers.
    ASSERT_TRUE(buffer.transition_image_layout(
        *image, 0, 0, 0, 0, N, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS}));
    auto barriers = f.b.driver().barriers();
    // Neighbouring layers with the same old layout share a barrier, and layer 3 is already in the
    // target layout and needs none. A A B N A therefore gives layers 0 to 1, layer 2 and layer 4;
    // the last stays apart from the first run because it is not adjacent.
    ASSERT_EQ(barriers.size() - before, 3u);
    struct Want {
        std::uint32_t base, count;
        VkImageLayout old;
    } want[] = {{0, 2, A}, {2, 1, B}, {4, 1, A}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(barriers[before + i].base_layer, want[i].base);
        EXPECT_EQ(barriers[before + i].layer_count, want[i].count);
        EXPECT_EQ(barriers[before + i].old_layout, want[i].old);
        EXPECT_EQ(barriers[before + i].new_layout, N);
    }

    // Picture images: array form of 16 and separate form of 4.
    auto h264 = vk_init<VkVideoEncodeH264ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
    h264.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_HIGH;
    auto profile = vk_init<VkVideoProfileInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
    // The profile and its extension structure are linked by address, and the request below stores
    // a pointer to the profile, so both must stay alive until the images are created.
    profile.pNext = &h264;
    profile.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
    profile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    profile.lumaBitDepth = profile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    PictureImagesRequest req;
    req.format = vk_init<VkVideoFormatPropertiesKHR>(VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR);
    req.format.format = kNv12;
    req.format.imageType = VK_IMAGE_TYPE_2D;
    req.format.imageTiling = VK_IMAGE_TILING_OPTIMAL;
    req.width = 64;
    req.height = 48;
    req.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
    req.profile = &profile;
    req.target_layout = VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR;
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate);
        req.separate = separate;
        req.slots = separate ? 4 : 16;
        // The count is taken anew for each form, since the driver's list keeps growing across the
        // test.
        std::size_t b0 = f.b.driver().barriers().size();
        auto made = create_picture_images(*f.device, buffer, t.registry, req);
        ASSERT_TRUE(made.has_value()) << made.error().text();
        // The names refer into made, so they are valid only as long as it is.
        auto& [resources, pictures] = *made;
        // The array form puts all slots into one image with one view, and one barrier covers its
        // 16 layers. The separate form repeats image, view and barrier for each of its 4 slots.
        EXPECT_EQ(pictures->images.size(), separate ? 4u : 1u);
        EXPECT_EQ(pictures->views.size(), separate ? 4u : 1u);
        EXPECT_EQ(f.b.driver().barriers().size() - b0, separate ? 4u : 1u);
        ASSERT_EQ(resources.size(), req.slots);
        for (std::uint32_t i = 0; i < req.slots; ++i) {
            // A slot is told apart by its layer in the array form and by its view in the separate
            // form, where the layer is always 0.
            EXPECT_EQ(resources[i].baseArrayLayer, separate ? 0u : i);
            EXPECT_EQ(resources[i].imageViewBinding,
                      separate ? pictures->views[i]->handle() : pictures->views[0]->handle());
            EXPECT_EQ(resources[i].codedExtent.width, 64u);
        }
        if (!separate) {
            EXPECT_EQ(pictures->images[0]->layers(), 16u);
        }
    }
    // The buffer is ended but not submitted: the barriers were noted while recording, so nothing
    // has to run.
    std::move(buffer).end();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

}  // namespace
}  // namespace tavro::gpu_video

namespace tavro::gpu_video {
namespace {

TEST(VideoObjects, ProfileChainAndKeyForm) {
    auto h264 = vk_init<VkVideoEncodeH264ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
    auto usage = vk_init<VkVideoEncodeUsageInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR);
    // The structures are boxed on the heap, so their addresses, and with them the chain, do not
    // change when the vector is moved into the profile.
    std::vector<std::unique_ptr<VideoProfile::Box>> ext;
    ext.push_back(VideoProfile::box(h264));
    ext.push_back(VideoProfile::box(usage));
    VideoProfile p(std::move(ext),
                   vk_init<VkVideoProfileInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR));
    // The profile, then the last structure of the list back to the first.
    std::vector<VkStructureType> chain;
    // Vulkan's chainable structures begin with sType and pNext, which lets the walk read them
    // through the base type without knowing the real ones.
    for (auto* s = static_cast<const VkBaseInStructure*>(p.info().pNext); s != nullptr;
         s = s->pNext)
        chain.push_back(s->sType);
    EXPECT_EQ(chain,
              (std::vector<VkStructureType>{VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR,
                                            VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR}));
    EXPECT_EQ(p.list().profileCount, 1u);
    // The list points at the profile's own info and not at a copy, so it may be used only while p
    // exists.
    EXPECT_EQ(p.list().pProfiles, &p.info());
    // The first number is the device handle and the second the queue handle, both printed in
    // decimal.
    EXPECT_EQ((DeviceKey{7, 9}.debug()), "Vulkan { device_handle: 7, queue_handle: 9 }");
}

}  // namespace
}  // namespace tavro::gpu_video
