// The layer library through its exported entry points, over a scripted next layer: the
// negotiation, the lookups and the tracking of instances, devices, queues and swapchains.
// Each test loads its own copy of the library, so each starts with empty tables.

#include <dlfcn.h>
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"

namespace {

namespace fs = std::filesystem;

// ---- the next layer: scripted answers and counted calls

struct NextLayer {
    // Anything but VK_SUCCESS makes next_create_instance return before it makes a handle or files
    // a device list, so *out keeps the caller's value.
    VkResult create_instance_result = VK_SUCCESS;
    // What a new instance enumerates, and what each instance enumerates now.
    std::vector<VkPhysicalDevice> physical_devices;
    // Filled from physical_devices at the moment an instance is created. Changing physical_devices
    // later therefore affects only later instances; to make a device appear on a live instance, a
    // test appends to its entry here.
    std::map<VkInstance, std::vector<VkPhysicalDevice>> devices_of;
    // The first handle given out is 0x10100, well above the physical device values such as 0xA00
    // that the tests write by hand, so the two cannot collide.
    std::uintptr_t next_handle = 0x10000;
    // Keyed by Vulkan name and read with operator[], which yields 0 for a function that was never
    // called, so a test can compare with 0 directly.
    std::map<std::string, int> calls;
    std::vector<std::string> instance_names;  // names asked of vkGetInstanceProcAddr
};
// Vulkan entry points carry no user pointer, so the scripted functions reach their state through
// this global. It is valid only between the fixture's SetUp and TearDown.
NextLayer* g_next = nullptr;

// Values only count upwards and are not reused, so a destroyed object's handle cannot come back as
// a new one and hide a stale table entry. The increment is not synchronised.
template <typename T>
T new_handle() {
    g_next->next_handle += 0x100;
    return reinterpret_cast<T>(g_next->next_handle);
}
// Brings every function to the one untyped pointer type that Vulkan lookups return, so the tests
// can compare answers by address.
template <typename F>
PFN_vkVoidFunction fn(F f) {
    return reinterpret_cast<PFN_vkVoidFunction>(f);
}

// The markers are compared by address and not called: the one that comes back tells which lookup
// answered, the instance's, the device's, the physical device's or the second layer's. This needs
// four distinct addresses although the bodies are alike.
VKAPI_ATTR void VKAPI_CALL marker_instance() {}
VKAPI_ATTR void VKAPI_CALL marker_device() {}
VKAPI_ATTR void VKAPI_CALL marker_physical() {}
VKAPI_ATTR void VKAPI_CALL marker_second_layer() {}

VKAPI_ATTR VkResult VKAPI_CALL next_create_instance(const VkInstanceCreateInfo*,
                                                    const VkAllocationCallbacks*, VkInstance* out) {
    g_next->calls["vkCreateInstance"]++;
    // The call is counted before this exit, so a scripted failure still shows that the layer
    // passed the creation on.
    if (g_next->create_instance_result != VK_SUCCESS) return g_next->create_instance_result;
    *out = new_handle<VkInstance>();
    g_next->devices_of[*out] = g_next->physical_devices;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL next_destroy_instance(VkInstance, const VkAllocationCallbacks*) {
    g_next->calls["vkDestroyInstance"]++;
}
VKAPI_ATTR VkResult VKAPI_CALL next_enumerate(VkInstance instance, uint32_t* count,
                                              VkPhysicalDevice* out) {
    g_next->calls["vkEnumeratePhysicalDevices"]++;
    // An instance without an entry gets an empty list here, so it enumerates zero devices with
    // VK_SUCCESS rather than failing.
    const auto& devices = g_next->devices_of[instance];
    const auto n = static_cast<uint32_t>(devices.size());
    if (out == nullptr) {
        *count = n;
        return VK_SUCCESS;
    }
    // Follows Vulkan's two-call convention. With two devices, a capacity of 1 writes one handle,
    // sets the count to 1 and returns VK_INCOMPLETE; a capacity of 5 writes two, lowers the count
    // to 2 and returns VK_SUCCESS.
    const uint32_t k = std::min(*count, n);
    for (uint32_t i = 0; i < k; ++i) out[i] = devices[i];
    *count = k;
    return k < n ? VK_INCOMPLETE : VK_SUCCESS;
}
// Takes any physical device without checking it, so when a test sees a creation refused, the
// refusal came from the layer.
VKAPI_ATTR VkResult VKAPI_CALL next_create_device(VkPhysicalDevice, const VkDeviceCreateInfo*,
                                                  const VkAllocationCallbacks*, VkDevice* out) {
    g_next->calls["vkCreateDevice"]++;
    *out = new_handle<VkDevice>();
    return VK_SUCCESS;
}
// Keeps no record of live devices: a second destroy that got through would raise the count to 2,
// which is what the double destroy test relies on.
VKAPI_ATTR void VKAPI_CALL next_destroy_device(VkDevice, const VkAllocationCallbacks*) {
    g_next->calls["vkDestroyDevice"]++;
}
VKAPI_ATTR void VKAPI_CALL next_get_queue(VkDevice, uint32_t, uint32_t, VkQueue* out) {
    g_next->calls["vkGetDeviceQueue"]++;
    *out = new_handle<VkQueue>();
}
VKAPI_ATTR void VKAPI_CALL next_get_queue2(VkDevice, const VkDeviceQueueInfo2*, VkQueue* out) {
    g_next->calls["vkGetDeviceQueue2"]++;
    *out = new_handle<VkQueue>();
}
// Swapchains are non-dispatchable handles, which the Vulkan headers define as pointers on 64-bit
// targets and as 64-bit integers elsewhere. Going through a void* handle compiles with either.
VKAPI_ATTR VkResult VKAPI_CALL next_create_swapchain(VkDevice, const VkSwapchainCreateInfoKHR*,
                                                     const VkAllocationCallbacks*,
                                                     VkSwapchainKHR* out) {
    g_next->calls["vkCreateSwapchainKHR"]++;
    *out = reinterpret_cast<VkSwapchainKHR>(new_handle<void*>());
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL next_destroy_swapchain(VkDevice, VkSwapchainKHR,
                                                  const VkAllocationCallbacks*) {
    g_next->calls["vkDestroySwapchainKHR"]++;
}
VKAPI_ATTR VkResult VKAPI_CALL next_present(VkQueue, const VkPresentInfoKHR*) {
    g_next->calls["vkQueuePresentKHR"]++;
    // A success code other than VK_SUCCESS, so a test can tell this result passed through from a
    // plain success made up by the layer.
    return VK_SUBOPTIMAL_KHR;
}

// Touches nothing in g_next, which lets the reader threads of the race test come through here at
// the same time. Counting calls here would need a lock or an atomic.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL next_gdpa(VkDevice, const char* name) {
    const std::string n = name;
    if (n == "vkDestroyDevice") return fn(next_destroy_device);
    if (n == "vkGetDeviceQueue") return fn(next_get_queue);
    if (n == "vkGetDeviceQueue2") return fn(next_get_queue2);
    if (n == "vkCreateSwapchainKHR") return fn(next_create_swapchain);
    if (n == "vkDestroySwapchainKHR") return fn(next_destroy_swapchain);
    if (n == "vkQueuePresentKHR") return fn(next_present);
    // Stands for all device functions the layer does not hook: seeing this marker means the name
    // was forwarded to the device's next lookup.
    if (n == "vkCmdDraw") return fn(marker_device);
    return nullptr;
}
// Unlike next_gdpa, this writes to g_next on each call, so lookups that end here must stay on one
// thread.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL next_gipa(VkInstance, const char* name) {
    const std::string n = name;
    g_next->instance_names.push_back(n);
    if (n == "vkCreateInstance") return fn(next_create_instance);
    if (n == "vkDestroyInstance") return fn(next_destroy_instance);
    if (n == "vkEnumeratePhysicalDevices") return fn(next_enumerate);
    if (n == "vkCreateDevice") return fn(next_create_device);
    if (n == "vkGetDeviceProcAddr") return fn(next_gdpa);
    // vkQueuePresentKHR gets a marker here but next_present in next_gdpa, so the answer shows
    // which of the two lookups the layer asked.
    if (n == "vkQueuePresentKHR" || n == "vkCmdDraw") return fn(marker_instance);
    return nullptr;
}
// A second next layer, told apart only by its answer for forwarded names.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL second_gipa(VkInstance i, const char* name) {
    // Other names go to next_gipa, so instances made through this layer share the same counters
    // and device lists.
    if (std::string(name) == "vkCmdDraw") return fn(marker_second_layer);
    return next_gipa(i, name);
}
// One invented name has an answer, so a non-null result for it proves that the layer kept this
// lookup and asked it.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL next_gpdpa(VkInstance, const char* name) {
    return std::string(name) == "vkGetPhysicalDeviceFoo" ? fn(marker_physical) : nullptr;
}

// ---- the library under test

class Layer {
  public:
    explicit Layer(const fs::path& dir) {
        // A copy under a name of its own is a separate library with fresh tables.
        static int n = 0;
        // The counter is static and so runs on across tests, giving each copy in the process a
        // different file name.
        const fs::path copy = dir / ("layer" + std::to_string(++n) + ".so");
        fs::copy_file(tavro::testing::tree_path(TAVRO_LAYER_LIBRARY), copy);
        // RTLD_NOW makes an unresolved symbol fail here instead of at its first call. RTLD_LOCAL
        // keeps the exports of the copies, which all have the same names, out of each other's
        // symbol resolution.
        handle_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Googletest's fatal assertions cannot be used in a constructor. After a failed load sym
        // returns null for each name, and SetUp then stops the test on the null gipa.
        EXPECT_NE(handle_, nullptr) << ::dlerror();
        negotiate = sym<decltype(negotiate)>("vkNegotiateLoaderLayerInterfaceVersion");
        gipa = sym<PFN_vkGetInstanceProcAddr>("get_instance_proc_addr");
        gdpa = sym<PFN_vkGetDeviceProcAddr>("get_device_proc_addr");
        gpdpa = sym<PFN_GetPhysicalDeviceProcAddr>("get_physical_device_proc_addr");
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // The cast is unchecked: F has to be the type that belongs to the name, and a null answer
    // would crash at the call.
    template <typename F>
    F instance_fn(VkInstance i, const char* name) {
        return reinterpret_cast<F>(gipa(i, name));
    }
    // A hook obtained this way acts on the device passed to it, not on the one it was looked up
    // with. Tests fetch it once from a live device and then call it with destroyed or invented
    // ones.
    template <typename F>
    F device_fn(VkDevice d, const char* name) {
        return reinterpret_cast<F>(gdpa(d, name));
    }

    // Plays the loader's part: it chains a link with the next layer's lookups into pNext and calls
    // the layer's vkCreateInstance. The link lives on this stack frame, so it is valid only during
    // the call. Without with_link the next argument has no effect.
    VkResult create_instance(VkInstance* out, PFN_vkGetInstanceProcAddr next = next_gipa,
                             bool with_link = true) {
        VkLayerInstanceLink link{nullptr, next, next_gpdpa};
        VkLayerInstanceCreateInfo chain{};
        chain.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
        chain.function = VK_LAYER_LINK_INFO;
        chain.u.pLayerInfo = &link;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = with_link ? &chain : nullptr;
        const VkResult r = instance_fn<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(
            &info, nullptr, out);
        if (with_link) {
            // A layer moves the chain on to the following link before calling down. With a single
            // link that leaves null, and this is expected even when the next layer then fails the
            // creation.
            EXPECT_EQ(chain.u.pLayerInfo, nullptr) << "the link is consumed";
        }
        return r;
    }

    // The instance serves only to look up vkCreateDevice; the call itself carries just the
    // physical device. The layer must find the owning instance from that, which is why tests can
    // pass a null or destroyed instance here and still get a proper refusal.
    VkResult create_device(VkInstance instance, VkPhysicalDevice gpu, VkDevice* out) {
        VkLayerDeviceLink link{nullptr, next_gipa, next_gdpa};
        VkLayerDeviceCreateInfo chain{};
        chain.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
        chain.function = VK_LAYER_LINK_INFO;
        chain.u.pLayerInfo = &link;
        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.pNext = &chain;
        return instance_fn<PFN_vkCreateDevice>(instance, "vkCreateDevice")(gpu, &info, nullptr,
                                                                           out);
    }

    // These four stay null when the library did not load or does not export the name.
    VkResult (*negotiate)(VkNegotiateLayerInterface*) = nullptr;
    PFN_vkGetInstanceProcAddr gipa = nullptr;
    PFN_vkGetDeviceProcAddr gdpa = nullptr;
    PFN_GetPhysicalDeviceProcAddr gpdpa = nullptr;

  private:
    template <typename F>
    F sym(const char* name) {
        return handle_ != nullptr ? reinterpret_cast<F>(::dlsym(handle_, name)) : nullptr;
    }
    void* handle_ = nullptr;  // kept loaded: the library never unloads in a game either
};

// Ties one scripted next layer to one fresh copy of the library. The next layer is a member, so
// its counters and lists start anew for each test too.
class LayerEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        g_next = &next;
        // These numbers, like those of new_handle, point at no memory. The layer has to treat
        // handles as opaque keys: reading a dispatch pointer through one, as many layers do, would
        // crash here.
        next.physical_devices = {reinterpret_cast<VkPhysicalDevice>(0xA00),
                                 reinterpret_cast<VkPhysicalDevice>(0xB00)};
        layer = std::make_unique<Layer>(dir.path());
        // A fatal failure in SetUp keeps the test body from running, so the bodies may call gipa
        // without checking it.
        ASSERT_NE(layer->gipa, nullptr);
    }
    void TearDown() override { g_next = nullptr; }

    tavro::testing::TempDir dir;
    NextLayer next;
    std::unique_ptr<Layer> layer;
};

// The names gdpa must answer with a non-null pointer for whatever device it is given, even one
// destroyed or never seen.
const char* const kDeviceHooks[] = {
    "vkGetDeviceProcAddr",  "vkDestroyDevice",       "vkGetDeviceQueue", "vkGetDeviceQueue2",
    "vkCreateSwapchainKHR", "vkDestroySwapchainKHR", "vkQueuePresentKHR"};

TEST_F(LayerEntry, NegotiationAnswersVersionTwoAndTheLookups) {
    // Below, at and above the supported version: the answer is 2 each time, even when 1 was
    // offered.
    for (uint32_t offered : {1u, 2u, 3u}) {
        VkNegotiateLayerInterface v{};
        v.sType = LAYER_NEGOTIATE_INTERFACE_STRUCT;
        v.loaderLayerInterfaceVersion = offered;
        ASSERT_EQ(layer->negotiate(&v), VK_SUCCESS) << offered;
        EXPECT_EQ(v.loaderLayerInterfaceVersion, 2u);
        EXPECT_EQ(v.pfnGetInstanceProcAddr, layer->gipa);
        EXPECT_EQ(v.pfnGetDeviceProcAddr, layer->gdpa);
        EXPECT_EQ(v.pfnGetPhysicalDeviceProcAddr, layer->gpdpa);
    }
    VkNegotiateLayerInterface wrong{};
    // The enumerator is spelled this way in vk_layer.h. Since the structure starts zeroed, the
    // null pointer checked below shows that a refused negotiation fills nothing in.
    wrong.sType = LAYER_NEGOTIATE_UNINTIALIZED;
    wrong.loaderLayerInterfaceVersion = 2;
    EXPECT_EQ(layer->negotiate(&wrong), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(wrong.pfnGetInstanceProcAddr, nullptr);
}

TEST_F(LayerEntry, LookupsBeforeAnyInstance) {
    // With no instance yet there is no next lookup to forward to, so a non-null answer can only be
    // the layer's own function.
    for (const char* hook :
         {"vkCreateInstance", "vkDestroyInstance", "vkCreateDevice", "vkDestroyDevice",
          "vkGetInstanceProcAddr", "vkGetDeviceProcAddr", "vk_layerGetPhysicalDeviceProcAddr"})
        EXPECT_NE(layer->gipa(VK_NULL_HANDLE, hook), nullptr) << hook;
    EXPECT_EQ(layer->gipa(VK_NULL_HANDLE, "vkGetInstanceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(layer->gipa));
    EXPECT_EQ(layer->gipa(VK_NULL_HANDLE, "vkGetDeviceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(layer->gdpa));
    // An unhooked global function, a hook's name in the wrong case, and a device-level hook: the
    // instance lookup answers none of them by itself, so each is null until there is a next layer
    // to ask.
    for (const char* other :
         {"vkEnumerateInstanceExtensionProperties", "vkcreateinstance", "vkQueuePresentKHR"})
        EXPECT_EQ(layer->gipa(VK_NULL_HANDLE, other), nullptr) << other;
    EXPECT_NE(layer->gpdpa(VK_NULL_HANDLE, "vkCreateDevice"), nullptr);
    EXPECT_EQ(layer->gpdpa(VK_NULL_HANDLE, "vkGetPhysicalDeviceFoo"), nullptr);
}

TEST_F(LayerEntry, InstanceWithoutLinkInformationNeverReachesTheNextLayer) {
    VkInstance instance = VK_NULL_HANDLE;
    // The call fails for want of a link although a working next_gipa is passed, because that
    // argument travels only inside the link.
    EXPECT_EQ(layer->create_instance(&instance, next_gipa, false), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(next.calls["vkCreateInstance"], 0);
    EXPECT_EQ(layer->gipa(VK_NULL_HANDLE, "vkCmdDraw"), nullptr);
}

TEST_F(LayerEntry, FailedFirstInstanceKeepsOnlyThePhysicalDeviceLookup) {
    next.create_instance_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(layer->create_instance(&instance), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(layer->gipa(VK_NULL_HANDLE, "vkCmdDraw"), nullptr);
    // The physical device lookup comes from the link and outlives the failure, while the instance
    // lookup is kept only after a success: vkCmdDraw is still null just above.
    EXPECT_EQ(layer->gpdpa(VK_NULL_HANDLE, "vkGetPhysicalDeviceFoo"),
              reinterpret_cast<PFN_vkVoidFunction>(marker_physical));
    VkDevice device = VK_NULL_HANDLE;
    // The failed creation wrote no handle, so instance is still null here and no known instance
    // owns the physical device.
    EXPECT_EQ(layer->create_device(instance, next.physical_devices[0], &device),
              VK_ERROR_INITIALIZATION_FAILED);

    next.create_instance_result = VK_SUCCESS;
    // The same copy of the library must recover: the earlier failure may not block a later
    // creation.
    ASSERT_EQ(layer->create_instance(&instance), VK_SUCCESS);
    EXPECT_EQ(layer->gipa(instance, "vkCmdDraw"),
              reinterpret_cast<PFN_vkVoidFunction>(marker_instance));
    // Device-level hooks asked of the instance are forwarded.
    EXPECT_EQ(layer->gipa(instance, "vkQueuePresentKHR"),
              reinterpret_cast<PFN_vkVoidFunction>(marker_instance));
}

TEST_F(LayerEntry, TwoInstancesKeepTheFirstNextLookup) {
    VkInstance first = VK_NULL_HANDLE;
    VkInstance second = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_instance(&first, next_gipa), VK_SUCCESS);
    // Changes what the second instance will get; the first keeps 0xA00 and 0xB00.
    next.physical_devices = {reinterpret_cast<VkPhysicalDevice>(0xC00)};
    ASSERT_EQ(layer->create_instance(&second, second_gipa), VK_SUCCESS);
    // The second instance was created through second_gipa, yet the answer is not
    // marker_second_layer: the forwarding lookup is one for the whole library, not one per
    // instance.
    EXPECT_EQ(layer->gipa(second, "vkCmdDraw"),
              reinterpret_cast<PFN_vkVoidFunction>(marker_instance));

    // Both instances are known with their own physical devices.
    VkDevice d1 = VK_NULL_HANDLE;
    VkDevice d2 = VK_NULL_HANDLE;
    EXPECT_EQ(layer->create_device(first, reinterpret_cast<VkPhysicalDevice>(0xA00), &d1),
              VK_SUCCESS);
    EXPECT_EQ(layer->create_device(second, reinterpret_cast<VkPhysicalDevice>(0xC00), &d2),
              VK_SUCCESS);
    // 0xD00 belongs to neither instance.
    EXPECT_EQ(layer->create_device(second, reinterpret_cast<VkPhysicalDevice>(0xD00), &d2),
              VK_ERROR_INITIALIZATION_FAILED);

    // A destroyed instance takes its physical devices along.
    layer->instance_fn<PFN_vkDestroyInstance>(first, "vkDestroyInstance")(first, nullptr);
    EXPECT_EQ(next.calls["vkDestroyInstance"], 1);
    // The scripted layer would still list 0xA00 for the destroyed instance, since
    // next_destroy_instance leaves devices_of alone. The refusal therefore comes from the layer
    // having forgotten the instance.
    EXPECT_EQ(layer->create_device(first, reinterpret_cast<VkPhysicalDevice>(0xA00), &d1),
              VK_ERROR_INITIALIZATION_FAILED);
    layer->instance_fn<PFN_vkDestroyInstance>(first, "vkDestroyInstance")(first, nullptr);
    EXPECT_EQ(next.calls["vkDestroyInstance"], 1) << "an unknown instance is not passed on";
    // Only the two accepted creations arrived; the two refused ones stopped in the layer.
    EXPECT_EQ(next.calls["vkCreateDevice"], 2);
}

// Creating an instance never reaches the layers below for its devices (there Mesa's
// device selection opens an X connection before the game has one): they are enumerated
// when a device is first created on one the layer does not know, and again for one that
// came since.
TEST_F(LayerEntry, PhysicalDevicesAreEnumeratedAtTheFirstDeviceOnOne) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_instance(&instance), VK_SUCCESS);
    EXPECT_EQ(next.calls["vkEnumeratePhysicalDevices"], 0);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[0], &device), VK_SUCCESS);
    // The exact number is left open, since one enumeration usually takes a call for the count and
    // another for the handles. Later checks compare with this value.
    const int enumerations = next.calls["vkEnumeratePhysicalDevices"];
    EXPECT_GT(enumerations, 0);
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[1], &device), VK_SUCCESS);
    EXPECT_EQ(next.calls["vkEnumeratePhysicalDevices"], enumerations) << "a known device";

    const auto added = reinterpret_cast<VkPhysicalDevice>(0xE00);
    next.devices_of[instance].push_back(added);
    EXPECT_EQ(layer->create_device(instance, added, &device), VK_SUCCESS);
    // 0xF00 is still missing after the layer has looked again, so the creation is refused and the
    // count below stays at the three that succeeded.
    EXPECT_EQ(layer->create_device(instance, reinterpret_cast<VkPhysicalDevice>(0xF00), &device),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(next.calls["vkCreateDevice"], 3);
}

TEST_F(LayerEntry, DeviceLookupsAndDestroyedDevice) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_instance(&instance), VK_SUCCESS);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[1], &device), VK_SUCCESS);

    EXPECT_EQ(layer->gdpa(device, "vkCmdDraw"),
              reinterpret_cast<PFN_vkVoidFunction>(marker_device));
    // Must be the layer's own function: getting next_present would mean that presents bypass the
    // layer.
    const PFN_vkVoidFunction present_hook = layer->gdpa(device, "vkQueuePresentKHR");
    EXPECT_NE(present_hook, reinterpret_cast<PFN_vkVoidFunction>(next_present));
    EXPECT_NE(present_hook, nullptr);
    EXPECT_EQ(layer->gdpa(device, "vkGetDeviceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(layer->gdpa));

    const auto unknown = reinterpret_cast<VkDevice>(0xDEAD00);
    // Fetched while the device lives and kept, because the second call below has to run against a
    // device that is already gone.
    auto destroy = layer->device_fn<PFN_vkDestroyDevice>(device, "vkDestroyDevice");
    destroy(device, nullptr);
    EXPECT_EQ(next.calls["vkDestroyDevice"], 1);
    destroy(device, nullptr);
    EXPECT_EQ(next.calls["vkDestroyDevice"], 1) << "a device destroyed twice is passed on once";
    // A destroyed device and one never seen must look the same: hooks are still answered, but
    // there is no next lookup left for vkCmdDraw.
    for (VkDevice d : {device, unknown}) {
        for (const char* hook : kDeviceHooks) EXPECT_NE(layer->gdpa(d, hook), nullptr) << hook;
        EXPECT_EQ(layer->gdpa(d, "vkCmdDraw"), nullptr);
    }
}

TEST_F(LayerEntry, QueuesOfKnownAndUnknownDevices) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_instance(&instance), VK_SUCCESS);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[0], &device), VK_SUCCESS);
    auto present = layer->device_fn<PFN_vkQueuePresentKHR>(device, "vkQueuePresentKHR");
    auto get_queue2 = layer->device_fn<PFN_vkGetDeviceQueue2>(device, "vkGetDeviceQueue2");
    auto get_queue = layer->device_fn<PFN_vkGetDeviceQueue>(device, "vkGetDeviceQueue");

    VkQueue queue = VK_NULL_HANDLE;
    VkDeviceQueueInfo2 info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2;
    info.queueFamilyIndex = 0;
    // This is what files the queue under its device; the presents below depend on it once there
    // are two devices.
    get_queue2(device, &info, &queue);
    ASSERT_NE(queue, VK_NULL_HANDLE);

    VkPresentInfoKHR nothing{};
    nothing.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    // With one device even a queue the layer never saw is presented, unchanged.
    const auto stranger = reinterpret_cast<VkQueue>(0xBEEF00);
    EXPECT_EQ(present(stranger, &nothing), VK_SUBOPTIMAL_KHR);
    EXPECT_EQ(next.calls["vkQueuePresentKHR"], 1);

    VkDevice second = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[1], &second), VK_SUCCESS);
    // With two devices there is no single candidate for an unknown queue, so the present is
    // refused, while the queue obtained earlier still finds its device.
    EXPECT_EQ(present(stranger, &nothing), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(present(queue, &nothing), VK_SUBOPTIMAL_KHR) << "the next layer's result, unchanged";
    EXPECT_EQ(next.calls["vkQueuePresentKHR"], 2);

    // A device the layer never saw: the next layer is not asked, the output is null.
    VkQueue out = reinterpret_cast<VkQueue>(0x1234);
    // The output starts as 0x1234 so that a null afterwards proves the layer wrote it.
    get_queue(reinterpret_cast<VkDevice>(0xDEAD00), 0, 0, &out);
    EXPECT_EQ(out, VK_NULL_HANDLE);
    out = reinterpret_cast<VkQueue>(0x1234);
    get_queue2(reinterpret_cast<VkDevice>(0xDEAD00), &info, &out);
    EXPECT_EQ(out, VK_NULL_HANDLE);
    EXPECT_EQ(next.calls["vkGetDeviceQueue"], 0);
    // The one call is the lookup on the known device at the start of the test.
    EXPECT_EQ(next.calls["vkGetDeviceQueue2"], 1);

    // Destroying the device forgets its queues: with one device left, the old queue is
    // presented through that one; with none, nothing can be placed.
    layer->device_fn<PFN_vkDestroyDevice>(device, "vkDestroyDevice")(device, nullptr);
    EXPECT_EQ(present(queue, &nothing), VK_SUBOPTIMAL_KHR);
    layer->device_fn<PFN_vkDestroyDevice>(second, "vkDestroyDevice")(second, nullptr);
    EXPECT_EQ(present(queue, &nothing), VK_ERROR_INITIALIZATION_FAILED);
}

TEST_F(LayerEntry, SwapchainsOfUnknownDevicesNeverReachTheNextLayer) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_instance(&instance), VK_SUCCESS);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[0], &device), VK_SUCCESS);
    auto create = layer->device_fn<PFN_vkCreateSwapchainKHR>(device, "vkCreateSwapchainKHR");
    auto destroy = layer->device_fn<PFN_vkDestroySwapchainKHR>(device, "vkDestroySwapchainKHR");
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.imageExtent = {640, 480};
    info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    EXPECT_EQ(create(reinterpret_cast<VkDevice>(0xDEAD00), &info, nullptr, &swapchain),
              VK_ERROR_INITIALIZATION_FAILED);
    destroy(reinterpret_cast<VkDevice>(0xDEAD00), swapchain, nullptr);
    EXPECT_EQ(next.calls["vkCreateSwapchainKHR"], 0);
    EXPECT_EQ(next.calls["vkDestroySwapchainKHR"], 0);
    // The same two pointers work on a known device, so the zero counts above come from the device
    // being unknown and not from dead hooks.
    ASSERT_EQ(create(device, &info, nullptr, &swapchain), VK_SUCCESS);
    destroy(device, swapchain, nullptr);
    EXPECT_EQ(next.calls["vkDestroySwapchainKHR"], 1);
}

TEST_F(LayerEntry, LookupsRaceDeviceCreationAndDestruction) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_instance(&instance), VK_SUCCESS);
    VkDevice stable = VK_NULL_HANDLE;
    ASSERT_EQ(layer->create_device(instance, next.physical_devices[0], &stable), VK_SUCCESS);
    std::atomic<bool> stop{false};
    // The readers count wrong answers instead of asserting, which gives one verdict after the join
    // rather than a message per pass.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                // The stable device outlives the loop, so its answers must not waver while entries
                // for other devices come and go in the same table.
                if (layer->gdpa(stable, "vkCmdDraw") !=
                    reinterpret_cast<PFN_vkVoidFunction>(marker_device))
                    ++wrong;
                if (layer->gdpa(stable, "vkQueuePresentKHR") == nullptr) ++wrong;
            }
        });
    // The scripted next layer hands out handles from one counter: the churn stays on
    // this thread.
    for (int i = 0; i < 2000; ++i) {
        VkDevice d = VK_NULL_HANDLE;
        // The second physical device is already known from creating the stable one, so each round
        // changes only the device table.
        ASSERT_EQ(layer->create_device(instance, next.physical_devices[1], &d), VK_SUCCESS);
        layer->device_fn<PFN_vkDestroyDevice>(d, "vkDestroyDevice")(d, nullptr);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    // One destroy per round; the stable device is left alive.
    EXPECT_EQ(next.calls["vkDestroyDevice"], 2000);
}

// ---- the built library's interface to the dynamic linker

std::string run(const std::string& command) {
    // Only standard output is captured, and a command that cannot be started gives an empty
    // string, so callers must check for something that has to be there.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(LayerLibrary, ExportsExactlyTheEntryPointsAndNeedsNoLoader) {
    const std::string lib = tavro::testing::tree_path(TAVRO_LAYER_LIBRARY);
    // Lists the dynamic symbols the library defines, not those it imports. Sorting makes the order
    // fixed, so one string comparison catches a missing export as well as an extra one.
    const std::string names = run("nm -D --defined-only '" + lib + "' | awk '{print $3}' | sort");
    EXPECT_EQ(names,
              "get_device_proc_addr\nget_instance_proc_addr\nget_physical_device_proc_addr\n"
              "vkNegotiateLoaderLayerInterfaceVersion\n");
    const std::string needed = run("readelf -d '" + lib + "'");
    // Shows that readelf really printed the dependencies; on empty output the absence of libvulkan
    // below would hold for the wrong reason.
    EXPECT_NE(needed.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(needed.find("libvulkan"), std::string::npos) << needed;
}

}  // namespace
