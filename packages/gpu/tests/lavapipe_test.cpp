// The layer on the real loader with lavapipe and the validation layer.
#include <gtest/gtest.h>

#include "gpu/gpu.hpp"
#include "gpu/testing/lavapipe.hpp"

namespace tavro::gpu {
namespace {

using testing::LoaderEnvironment;

// The driver file does not exist, so the loader has nothing to load. Creating the instance must
// still succeed, and the missing driver shows up as an empty adapter list.
TEST(GpuLayer, NoDriverMeansNoAdapter) {
    LoaderEnvironment env("/nonexistent/icd.json");
    auto instance = Instance::create({});
    ASSERT_TRUE(instance.has_value()) << instance.error().text();
    EXPECT_TRUE((*instance)->enumerate_adapters().empty());
}

// Covers a device's whole life under validation, then two requests that must be refused with a
// text naming the cause.
TEST(GpuLayer, LavapipeDeviceAndRawDeviceTeardown) {
    LoaderEnvironment env;
    auto v = testing::make_validated_instance();
    ASSERT_TRUE(v.adapter);
    EXPECT_EQ(v.adapter->info().backend, Backend::Vulkan);
    const VulkanAdapter* vk = v.adapter->as_vulkan();
    ASSERT_NE(vk, nullptr);
    EXPECT_NE(std::find(v.instance->extensions().begin(), v.instance->extensions().end(),
                        std::string(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)),
              v.instance->extensions().end());

    {
        // made is destroyed at the closing brace, ahead of the log check at the end of the test,
        // so a validation message raised by teardown would be caught too.
        DeviceDescriptor desc{"own device", 0, {}};
        auto made = vk->request_device(desc);
        ASSERT_TRUE(made.has_value()) << made.error().text();
        EXPECT_NE(made->first->as_raw().raw_device(), VK_NULL_HANDLE);
        EXPECT_NE(made->second->raw(), VK_NULL_HANDLE);
        EXPECT_EQ(made->first->label(), "own device");
    }

    // NV12 textures are unsupported on lavapipe: the request says so.
    auto nv12 = vk->request_device({"nv12", static_cast<Features>(Feature::TextureFormatNv12), {}});
    ASSERT_FALSE(nv12.has_value());
    EXPECT_NE(nv12.error().text().find("Unsupported features"), std::string::npos);

    // A limit beyond the adapter's is refused.
    Limits too_big;
    // 2^30 texels, with the other limits left at their defaults, so the error has to name this
    // one.
    too_big.max_texture_dimension_2d = 1u << 30;
    auto big = vk->request_device({"big", 0, too_big});
    ASSERT_FALSE(big.has_value());
    EXPECT_NE(big.error().text().find("max_texture_dimension_2d"), std::string::npos);

    // The streamed part is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(v.log->messages().empty()) << v.log->messages().front();
}

// A failed call still has to run the callback, exactly once and before it returns, so a caller can
// rely on it to release the raw device.
TEST(GpuLayer, RawDeviceFailureRunsTheCallbackAtOnce) {
    LoaderEnvironment env;
    auto v = testing::make_validated_instance();
    ASSERT_TRUE(v.adapter);
    int runs = 0;
    auto raw = v.adapter->as_vulkan()->device_from_raw(
        VK_NULL_HANDLE, nullptr, [&] { ++runs; }, {}, 0, 0, 0);
    EXPECT_FALSE(raw.has_value());
    EXPECT_EQ(runs, 1);
}

// Needs no loader environment, as the adapter is made from a name alone. Code calling as_vulkan()
// must expect null for such an adapter.
TEST(GpuLayer, OtherBackendHasNoVulkanView) {
    Adapter a = Adapter::other_backend("gl");
    EXPECT_EQ(a.info().backend, Backend::Empty);
    EXPECT_EQ(a.as_vulkan(), nullptr);
}

// Host and device memory exhaustion share one text. The texts are compared in full, so a change of
// wording fails here.
TEST(GpuLayer, DeviceErrorTexts) {
    struct Case {
        VkResult result;
        const char* text;
    } cases[] = {
        {VK_ERROR_OUT_OF_HOST_MEMORY, "Out of memory"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, "Out of memory"},
        {VK_ERROR_DEVICE_LOST, "Device is lost"},
        {VK_ERROR_INITIALIZATION_FAILED,
         "Unexpected error variant (driver implementation is at fault)"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceError::from(c.result).text(), c.text);
}

}  // namespace
}  // namespace tavro::gpu
