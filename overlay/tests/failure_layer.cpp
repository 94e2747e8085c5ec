// A Vulkan layer for the overlay's tests, found through VK_LAYER_PATH and enabled below
// the overlay. From the first vkAcquireNextImageKHR on (so the game's own set-up is left
// alone) it fails the calls named in FAILURE_LAYER_FAIL (a comma list) with
// VK_ERROR_OUT_OF_DEVICE_MEMORY, without passing them on. "vkQueueSubmit" fails only the
// second submission after an acquire (the overlay's, after the game's own), and only
// the overlay submissions listed in FAILURE_LAYER_SUBMIT_FRAMES (1-based; all when unset). It
// counts the device objects made and destroyed through it and prints, when the device is
// destroyed, "[failure layer] live objects: N". With FAILURE_LAYER_CHECK_INDEX set it
// answers a present whose image index is outside its swapchain with
// VK_ERROR_OUT_OF_DATE_KHR instead of handing it to the driver.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The next layer's lookups, stored by create_instance and create_device. Until they are set,
// layer_gipa and layer_gdpa answer null for names they don't hook.
PFN_vkGetInstanceProcAddr g_next_gipa = nullptr;
PFN_vkGetDeviceProcAddr g_next_gdpa = nullptr;
std::set<std::string> g_fail;
std::set<long> g_submit_frames;
// Set by the first acquire and not cleared afterwards; until then fails() is false for every name.
std::atomic<bool> g_armed{false};
// Raised after a successful create and lowered for each non-null handle destroyed. Command buffers
// leave the count only through vkFreeCommandBuffers, so a caller has to free them itself, before
// destroying their pool, to end at 0.
std::atomic<long> g_live{0};
std::atomic<long> g_frame{0};
std::atomic<long> g_overlay_submits{0};
std::atomic<int> g_submits_since_acquire{0};

void read_config() {
    // Empty items are dropped, so "a,,b" adds a and b, and an unset variable adds nothing. An
    // empty g_fail fails no call, while an empty g_submit_frames places no limit on which overlay
    // submissions fail.
    auto split = [](const char* v, auto&& add) {
        if (v == nullptr) return;
        std::stringstream in(v);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty()) add(item);
    };
    split(std::getenv("FAILURE_LAYER_FAIL"), [](const std::string& s) { g_fail.insert(s); });
    split(std::getenv("FAILURE_LAYER_SUBMIT_FRAMES"),
          [](const std::string& s) { g_submit_frames.insert(std::atol(s.c_str())); });
}

bool fails(const char* name) {
    return g_armed && g_fail.count(name) != 0;
}

// F has to be the function type that belongs to name, since the cast checks nothing. create_device
// must have stored g_next_gdpa first.
template <typename F>
F next(VkDevice d, const char* name) {
    return reinterpret_cast<F>(g_next_gdpa(d, name));
}

// For Fence this defines create_Fence and destroy_Fence, and "vkCreate" #Type joins into
// "vkCreateFence", the name used both for the failure list and for the lookup. It fits types whose
// create call takes one info struct and returns one handle; memory, pipelines and command buffers
// have other signatures and are written out below.
#define COUNTED(Type)                                                                             \
    VKAPI_ATTR VkResult VKAPI_CALL create_##Type(VkDevice d, const Vk##Type##CreateInfo* info,    \
                                                 const VkAllocationCallbacks* a, Vk##Type* out) { \
        if (fails("vkCreate" #Type)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;                        \
        const VkResult r = next<PFN_vkCreate##Type>(d, "vkCreate" #Type)(d, info, a, out);        \
        if (r == VK_SUCCESS) ++g_live;                                                            \
        return r;                                                                                 \
    }                                                                                             \
    VKAPI_ATTR void VKAPI_CALL destroy_##Type(VkDevice d, Vk##Type x,                             \
                                              const VkAllocationCallbacks* a) {                   \
        if (x != VK_NULL_HANDLE) --g_live;                                                        \
        next<PFN_vkDestroy##Type>(d, "vkDestroy" #Type)(d, x, a);                                 \
    }
// Expanded here to define the hooks and again in layer_gdpa to hand them out, so a type added to
// this list is both counted and reachable.
#define COUNTED_TYPES(X)   \
    X(RenderPass)          \
    X(ImageView)           \
    X(Framebuffer)         \
    X(CommandPool)         \
    X(Semaphore)           \
    X(Fence)               \
    X(Sampler)             \
    X(DescriptorPool)      \
    X(DescriptorSetLayout) \
    X(PipelineLayout)      \
    X(ShaderModule)        \
    X(Buffer)              \
    X(Image)
COUNTED_TYPES(COUNTED)

VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice d, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks* a,
                                               VkDeviceMemory* out) {
    if (fails("vkAllocateMemory")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = next<PFN_vkAllocateMemory>(d, "vkAllocateMemory")(d, info, a, out);
    if (r == VK_SUCCESS) ++g_live;
    return r;
}
VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice d, VkDeviceMemory m,
                                       const VkAllocationCallbacks* a) {
    // Vulkan allows freeing a null handle, which does nothing, so it must not lower the count.
    if (m != VK_NULL_HANDLE) --g_live;
    next<PFN_vkFreeMemory>(d, "vkFreeMemory")(d, m, a);
}
VKAPI_ATTR VkResult VKAPI_CALL create_pipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                const VkGraphicsPipelineCreateInfo* info,
                                                const VkAllocationCallbacks* a, VkPipeline* out) {
    if (fails("vkCreateGraphicsPipelines")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r =
        next<PFN_vkCreateGraphicsPipelines>(d, "vkCreateGraphicsPipelines")(d, c, n, info, a, out);
    // One call makes n pipelines, but destroy_pipeline takes them one at a time: a call with n = 3
    // adds 3 and needs three destroys to balance.
    if (r == VK_SUCCESS) g_live += n;
    return r;
}
VKAPI_ATTR void VKAPI_CALL destroy_pipeline(VkDevice d, VkPipeline p,
                                            const VkAllocationCallbacks* a) {
    if (p != VK_NULL_HANDLE) --g_live;
    next<PFN_vkDestroyPipeline>(d, "vkDestroyPipeline")(d, p, a);
}
VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice d,
                                                        const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* out) {
    if (fails("vkAllocateCommandBuffers")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r =
        next<PFN_vkAllocateCommandBuffers>(d, "vkAllocateCommandBuffers")(d, info, out);
    if (r == VK_SUCCESS) g_live += info->commandBufferCount;
    return r;
}
VKAPI_ATTR void VKAPI_CALL free_command_buffers(VkDevice d, VkCommandPool p, uint32_t n,
                                                const VkCommandBuffer* bufs) {
    // Entries of the array may be null, so the handles are counted one by one instead of
    // subtracting n.
    for (uint32_t i = 0; i < n; ++i)
        if (bufs[i] != VK_NULL_HANDLE) --g_live;
    next<PFN_vkFreeCommandBuffers>(d, "vkFreeCommandBuffers")(d, p, n, bufs);
}

// The device created last. queue_submit and queue_present receive just a queue, yet next() needs a
// device for its lookup.
VkDevice g_device = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL acquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem,
                                       VkFence f, uint32_t* index) {
    // Arming and resetting come before the call goes down, so they happen even when the driver's
    // acquire fails. The acquire itself doesn't consult fails(), so listing its name has no
    // effect.
    g_armed = true;
    g_submits_since_acquire = 0;
    ++g_frame;
    return next<PFN_vkAcquireNextImageKHR>(d, "vkAcquireNextImageKHR")(d, s, t, sem, f, index);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue q, uint32_t n, const VkSubmitInfo* info,
                                            VkFence f) {
    // The increment runs for every submission, while fails() is asked at the second one alone; the
    // first and third after an acquire pass through. With "2" in FAILURE_LAYER_SUBMIT_FRAMES, the
    // first armed second submission gets nth = 1 and passes, and the one after the next acquire
    // gets nth = 2 and fails.
    if (++g_submits_since_acquire == 2 && fails("vkQueueSubmit")) {
        const long nth = ++g_overlay_submits;
        if (g_submit_frames.empty() || g_submit_frames.count(nth) != 0)
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return next<PFN_vkQueueSubmit>(g_device, "vkQueueSubmit")(q, n, info, f);
}
// Guards g_image_counts, because image queries and presents may arrive on different threads.
std::mutex g_counts_mutex;
std::map<VkSwapchainKHR, uint32_t> g_image_counts;

VKAPI_ATTR VkResult VKAPI_CALL get_images(VkDevice d, VkSwapchainKHR s, uint32_t* n,
                                          VkImage* images) {
    const VkResult r =
        next<PFN_vkGetSwapchainImagesKHR>(d, "vkGetSwapchainImagesKHR")(d, s, n, images);
    // With a null array the driver writes the swapchain's full image count to *n. With an array,
    // *n is the number of handles written, which can be smaller, so that form is not recorded.
    if (r == VK_SUCCESS && images == nullptr) {
        std::lock_guard lock(g_counts_mutex);
        g_image_counts[s] = *n;
    }
    return r;
}
VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue q, const VkPresentInfoKHR* info) {
    if (std::getenv("FAILURE_LAYER_CHECK_INDEX") != nullptr) {
        std::lock_guard lock(g_counts_mutex);
        for (uint32_t i = 0; i < info->swapchainCount; ++i) {
            auto it = g_image_counts.find(info->pSwapchains[i]);
            // Indices start at 0, so with 3 images 2 passes and 3 is refused. One bad index
            // refuses the whole present, and a swapchain whose count was never queried isn't
            // checked.
            if (it != g_image_counts.end() && info->pImageIndices[i] >= it->second)
                return VK_ERROR_OUT_OF_DATE_KHR;
        }
    }
    return next<PFN_vkQueuePresentKHR>(g_device, "vkQueuePresentKHR")(q, info);
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice d, const VkAllocationCallbacks* a) {
    std::fprintf(stderr, "[failure layer] live objects: %ld\n", g_live.load());
    next<PFN_vkDestroyDevice>(d, "vkDestroyDevice")(d, a);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layer_gdpa(VkDevice d, const char* name);

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks* a, VkDevice* out) {
    // The loader puts its link somewhere in the pNext chain. The cast is good enough for walking
    // it, since each struct there begins with sType and pNext. The function field is tested too
    // because the loader uses the same sType for other data.
    auto* link = static_cast<const VkLayerDeviceCreateInfo*>(info->pNext);
    while (link != nullptr && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO &&
                                link->function == VK_LAYER_LINK_INFO))
        link = static_cast<const VkLayerDeviceCreateInfo*>(link->pNext);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    g_next_gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    // Moves the link on before calling down, since the next layer looks for its own entry in the
    // same place; otherwise it would find this layer's entry. Both next pointers must be read
    // before this step.
    const_cast<VkLayerDeviceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    // No device exists yet, so vkCreateDevice is looked up through the instance function and not
    // through next().
    auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(VK_NULL_HANDLE, "vkCreateDevice"));
    const VkResult r = create(gpu, info, a, out);
    if (r == VK_SUCCESS) g_device = *out;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks* a, VkInstance* out) {
    auto* link = static_cast<const VkLayerInstanceCreateInfo*>(info->pNext);
    while (link != nullptr && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO &&
                                link->function == VK_LAYER_LINK_INFO))
        link = static_cast<const VkLayerInstanceCreateInfo*>(link->pNext);
    if (link == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    g_next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const_cast<VkLayerInstanceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    // The environment is read here, so the variables must be set before vkCreateInstance. Another
    // instance adds to the sets without clearing them.
    read_config();
    auto create =
        reinterpret_cast<PFN_vkCreateInstance>(g_next_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    return create(info, a, out);
}

template <typename F>
PFN_vkVoidFunction fn(F f) {
    return reinterpret_cast<PFN_vkVoidFunction>(f);
}

// Failures can reach only the calls hooked here. Any other name goes to the next layer, so listing
// it in FAILURE_LAYER_FAIL changes nothing.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layer_gdpa(VkDevice d, const char* name) {
    const std::string n = name;
#define ANSWER(Type)                                     \
    if (n == "vkCreate" #Type) return fn(create_##Type); \
    if (n == "vkDestroy" #Type) return fn(destroy_##Type);
    COUNTED_TYPES(ANSWER)
#undef ANSWER
    if (n == "vkGetDeviceProcAddr") return fn(layer_gdpa);
    if (n == "vkAllocateMemory") return fn(allocate_memory);
    if (n == "vkFreeMemory") return fn(free_memory);
    if (n == "vkCreateGraphicsPipelines") return fn(create_pipelines);
    if (n == "vkDestroyPipeline") return fn(destroy_pipeline);
    if (n == "vkAllocateCommandBuffers") return fn(allocate_command_buffers);
    if (n == "vkFreeCommandBuffers") return fn(free_command_buffers);
    if (n == "vkAcquireNextImageKHR") return fn(acquire);
    if (n == "vkQueueSubmit") return fn(queue_submit);
    if (n == "vkGetSwapchainImagesKHR") return fn(get_images);
    if (n == "vkQueuePresentKHR") return fn(queue_present);
    if (n == "vkDestroyDevice") return fn(destroy_device);
    return g_next_gdpa != nullptr ? g_next_gdpa(d, name) : nullptr;
}

// Hooks the calls that build the chain, so that create_instance and create_device can store the
// next lookups.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL layer_gipa(VkInstance i, const char* name) {
    const std::string n = name;
    if (n == "vkCreateInstance") return fn(create_instance);
    if (n == "vkCreateDevice") return fn(create_device);
    if (n == "vkGetInstanceProcAddr") return fn(layer_gipa);
    if (n == "vkGetDeviceProcAddr") return fn(layer_gdpa);
    return g_next_gipa != nullptr ? g_next_gipa(i, name) : nullptr;
}

}  // namespace

// The loader finds this function by its exact name in the shared library, hence the C linkage and
// default visibility.
extern "C" __attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v) {
    if (v == nullptr || v->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT)
        return VK_ERROR_INITIALIZATION_FAILED;
    // Interface version 2 is the one in which a layer hands over its lookup functions through this
    // struct.
    v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = layer_gipa;
    v->pfnGetDeviceProcAddr = layer_gdpa;
    // Null tells the loader that this layer hooks no physical-device calls of its own.
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}
