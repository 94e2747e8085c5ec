/*
 * Brings up a fake Vulkan driver described by a spec and builds the real instance, adapter, device
 * and queue on top of it, so tests can run the video code without a GPU. FakeInstance installs the
 * driver and finds its one adapter, BringUp then requests a device with video support from it, and
 * video_device_of unwraps the Vulkan video device. FakeEncoder goes one step further and turns
 * checked parameters into an encoder. Each layer uses the one below, so members are declared
 * bottom up and destroyed top down.
 */
#pragma once
// A video device on the fake driver, for the tests of this package.

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/fake/driver.hpp"
#include "gpu_video/device.hpp"

namespace tavro::gpu_video {

namespace fake = gpu::fake;

// Flags of an ordinary queue family without any video bit.
inline constexpr VkQueueFlags kGct =
    VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;

struct FakeInstance {
    // Declared first so that the driver goes last, after the adapters and the instance that call
    // into it.
    fake::Installed installed;
    std::shared_ptr<gpu::Instance> instance;
    std::vector<gpu::Adapter> adapters;
    explicit FakeInstance(fake::PhysicalDeviceSpec spec, bool debug_utils = true)
        : installed({std::move(spec)}) {
        gpu::InstanceDescriptor d;
        d.debug_utils = debug_utils;
        auto made = gpu::Instance::create(d);
        EXPECT_TRUE(made.has_value());
        instance = *made;
        adapters = instance->enumerate_adapters();
        EXPECT_EQ(adapters.size(), 1u);
    }
    VideoInstance video() const {
        // Debug support is read from the extensions the instance really enabled, not from the
        // constructor's flag.
        bool debug = !instance->extensions().empty();
        return load_video_instance_functions(instance->get_instance_proc_addr(), nullptr,
                                             instance->raw(), instance->functions(), debug);
    }
    std::optional<VulkanAdapter> inspect() const {
        auto v = video();
        auto a = VulkanAdapter::new_(*v.instance, adapters[0].as_vulkan()->physical_device());
        return a;
    }
};

struct BringUp {
    // Must precede made, whose initializer takes the adapter from here.
    std::unique_ptr<FakeInstance> f;
    std::expected<std::pair<std::shared_ptr<gpu::Device>, std::shared_ptr<gpu::Queue>>,
                  VideoDeviceRequestError>
        made;
    // A failed request is kept in made instead of being asserted, so tests can examine the
    // refusal.
    explicit BringUp(fake::PhysicalDeviceSpec spec, gpu::DeviceDescriptor desc = {"share", 0, {}},
                     bool debug_utils = true)
        : f(std::make_unique<FakeInstance>(std::move(spec), debug_utils)),
          made(VideoAdapterExt::request_device_with_video_support(f->adapters[0], desc)) {}
    fake::Driver& driver() { return f->installed.driver(); }
};

// The video side of a bring-up on the fake.
inline std::shared_ptr<VulkanVideoDevice> video_device_of(BringUp& b) {
    // Gives null for a failed bring-up, so callers check the pointer before using it.
    if (!b.made) return nullptr;
    auto vd = VideoDevice::from_gpu_device(b.made->first, b.made->second);
    return vd ? std::dynamic_pointer_cast<VulkanVideoDevice>(vd->vulkan_device) : nullptr;
}

// An encoder made as its factories make it, on a bring-up of the fake, its state in reach.
template <class Encoder, auto check>
struct FakeEncoder {
    // The bring-up comes before device because device is derived from it and must be released
    // first.
    BringUp b;
    std::shared_ptr<VulkanVideoDevice> device;
    explicit FakeEncoder(fake::PhysicalDeviceSpec spec = fake::full_video_device())
        : b(std::move(spec)), device(video_device_of(b)) {}
    std::unique_ptr<Encoder> make(const EncoderParameters& p) {
        // check is the template's validation function; parameters it refuses fail the test and
        // give null before any encoder is built.
        auto settings = check(device->encode_profiles(), p);
        EXPECT_TRUE(settings.has_value()) << settings.error().text();
        if (!settings) return nullptr;
        auto e = Encoder::new_(device, *settings);
        EXPECT_TRUE(e.has_value()) << e.error().text();
        return e ? std::move(*e) : nullptr;
    }
};

}  // namespace tavro::gpu_video
