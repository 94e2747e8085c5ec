/*
 * Emulates a Vulkan driver on the CPU, so that code using the API can run in tests without a GPU.
 * Handles made here are addresses of records kept in one State behind one mutex; entry points look
 * the record up, note misuse as a violation text and log what the caller asked for. Recording a
 * command stores a closure, and vkQueueSubmit2 runs the stored closures on the calling thread
 * before it returns. Name lookup goes from the instance table to the device table, then to the
 * graphics and video tables. A test installs the driver with device specs, runs its code and reads
 * violations, counts and records back through Driver.
 */
#include "gpu/fake/driver.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include <deque>

#include "gpu/fake/graphics.hpp"
#include "gpu/fake/loader_test_access.hpp"
#include "gpu/gpu.hpp"
#include "h264_writer.hpp"
#include "h265_writer.hpp"
#include "internal.hpp"

namespace tavro::gpu::fake {

namespace {

using detail::find_in_chain;
using detail::h;

// Tag kept in each record, which lets State::use check a handle before it casts down. The order
// has to match the strings in kind_name, which are picked by enumerator value: Buffer is 7, and
// names[7] is "buffer".
enum class Kind {
    Instance,
    PhysicalDevice,
    Device,
    Queue,
    CommandPool,
    CommandBuffer,
    Semaphore,
    Buffer,
    Memory,
    Image,
    ImageView,
    Session,
    SessionParameters,
    QueryPool,
    Messenger,
};

// Supplies the noun in violation texts such as "vkMapMemory: null memory". The index is not
// range-checked, so a new Kind needs its string at the same position in this array.
const char* kind_name(Kind k) {
    static const char* names[] = {"instance",
                                  "physical device",
                                  "device",
                                  "queue",
                                  "command pool",
                                  "command buffer",
                                  "semaphore",
                                  "buffer",
                                  "memory",
                                  "image",
                                  "image view",
                                  "video session",
                                  "session parameters",
                                  "query pool",
                                  "messenger"};
    return names[static_cast<int>(k)];
}

// Base of the records behind handles. A record is turned into an Obj pointer before it becomes a
// handle, and State::use turns the same address back into an Obj pointer before it casts down, so
// both directions agree on the address.
struct Obj {
    // Dispatchable handles point at this word (the loader's dispatch slot in a real driver).
    void* dispatch = nullptr;
    Kind kind;
    // Cleared on destroy instead of freeing the record, so a later use of the handle still finds
    // the record and can be reported.
    bool alive = true;
    // Owner used by the destroy-order check. An instance and a messenger have none. The pointer
    // does not dangle when the owner is destroyed, since records stay allocated until reset.
    Obj* parent = nullptr;
    explicit Obj(Kind k, Obj* p) : kind(k), parent(p) {}
    // State owns records through std::unique_ptr<Obj>, so members of derived types, such as the
    // bytes of a Memory, are released through this virtual destructor.
    virtual ~Obj() = default;
};

// Holds its own copy of the spec. Two instances made from the same specs therefore have separate
// device records, each with its own countdown in incomplete_left.
struct PhysicalDevice : Obj {
    PhysicalDeviceSpec spec;
    // How many more times the extension list is answered with VK_INCOMPLETE. Calls that only ask
    // for the count do not use it up.
    int incomplete_left = 0;
    PhysicalDevice(Obj* p, PhysicalDeviceSpec s)
        : Obj(Kind::PhysicalDevice, p), spec(std::move(s)) {
        // Reads the member spec and not the parameter s, which has been moved from by now.
        incomplete_left = spec.extensions_incomplete;
    }
};

// Host bytes that play the part of a device allocation. Buffers and images point here with an
// offset, so a write through one resource is visible through another one bound to the same range.
struct Memory : Obj {
    std::vector<std::uint8_t> bytes;
    // Set by map and cleared by unmap, so that mapping twice without an unmap in between is
    // reported.
    bool mapped = false;
    using Obj::Obj;
};

struct Buffer : Obj {
    VkDeviceSize size = 0;
    VkBufferUsageFlags usage = 0;
    // Null until vkBindBufferMemory has been called.
    Memory* memory = nullptr;
    VkDeviceSize offset = 0;
    using Obj::Obj;
    // First byte of the buffer inside its memory, worked out on each call. It needs a bound memory
    // whose bytes have not been freed, and it checks no range.
    std::uint8_t* data() { return memory->bytes.data() + offset; }
};

// The content is laid out linearly whatever tiling info asks for: layers follow one another, and
// in the two-plane 4:2:0 format plane 1 comes right after plane 0 within each layer. image_size,
// plane_offset and the copy commands depend on this layout.
struct Image : Obj {
    VkImageCreateInfo info{};
    Memory* memory = nullptr;
    VkDeviceSize offset = 0;
    using Obj::Obj;
};

// Keeps the aspect mask, base layer and format of the view, which view_plane later turns into the
// address and size of one plane.
struct View : Obj {
    Image* image = nullptr;
    VkImageViewCreateInfo info{};
    using Obj::Obj;
};

// Keeps apart what has been signalled and what the application has seen. After a submit that
// signals 5, value is 5 while observed stays 0 until a wait or a counter read raises it. Until
// then the command buffers of that submit count as pending, although their work has already run.
struct Semaphore : Obj {
    bool timeline = false;
    std::uint64_t value = 0;     // signalled by executed work
    std::uint64_t observed = 0;  // seen by the application through a wait
    using Obj::Obj;
};

struct CommandPool;

// Holds the recorded closures and the state that later recording calls look at, such as the open
// coding scope and the active query. Those fields change while commands are recorded, not while
// they run, so a closure has to capture what it needs from them when it is made.
struct CommandBuffer : Obj {
    CommandPool* pool = nullptr;
    // Begin moves to Recording, end to Executable and reset back to Initial. A submit leaves the
    // state at Executable, so one recording can be submitted again.
    enum class St { Initial, Recording, Executable } state = St::Initial;
    // Closures in call order. A submit copies them, so the buffer keeps its recording until the
    // next begin or reset.
    std::vector<std::function<void()>> commands;
    // (semaphore, value) of the last submission not yet seen complete
    Semaphore* signal = nullptr;
    std::uint64_t signal_value = 0;
    // recording state of video coding and queries
    struct QueryPool* active_query = nullptr;
    std::uint32_t active_query_index = 0;
    // Non-null between the begin and the end of a coding scope. Encode and decode report a
    // violation and record nothing when it is null.
    struct Session* session = nullptr;
    // Replaced at each begin of a coding scope, and null when that begin names no parameters
    // object.
    struct SessionParameters* parameters = nullptr;
    // Slot indices in the order given at begin. A negative index stands for a picture whose slot
    // is not active yet. Encode and decode check their setup and reference slots against this
    // list.
    std::vector<std::int32_t> begin_slots;
    // Tells whether the begin call had rate control info in its chain; it is copied into each
    // EncodeRecord of the scope.
    bool begin_rate_control = false;
    // Follows the latest control command of the scope, so a second control command without the
    // reset bit sets it back to false. Begin clears it.
    bool reset_in_scope = false;
    using Obj::Obj;
};

struct CommandPool : Obj {
    std::uint32_t family = 0;
    VkCommandPoolCreateFlags flags = 0;
    // Lets vkDestroyCommandPool look for pending work before the buffers are marked dead along
    // with the pool.
    std::vector<CommandBuffer*> buffers;
    using Obj::Obj;
};

struct Session : Obj {
    VkVideoSessionCreateInfoKHR info{};
    // Kept on its own because info.pVideoProfile points at the caller's memory, which need not
    // exist once creation has returned.
    VkVideoCodecOperationFlagBitsKHR op{};
    // Set by vkBindVideoSessionMemoryKHR. Beginning a coding scope on a session without it is
    // reported.
    bool bound = false;
    using Obj::Obj;
};

// Owns copies of the parameter sets, since the Std structures point at caller memory. vui runs
// parallel to sps, so vui[i] belongs to sps[i] and both must grow together. H.264 encode and
// decode share sps and pps, while the H.265 containers are filled for encode.
struct SessionParameters : Obj {
    Session* session = nullptr;
    std::uint32_t max_sps = 0, max_pps = 0;  // decode capacities
    // Sequence number of the last update. The next one has to be larger by exactly one, so the
    // first update of a new object carries 1.
    std::uint32_t update_count = 0;
    std::vector<StdVideoH264SequenceParameterSet> sps;
    std::vector<StdVideoH264SequenceParameterSetVui> vui;
    std::vector<StdVideoH264PictureParameterSet> pps;
    // H.265, with the structures the sets point at (deques keep their addresses)
    std::deque<StdVideoH265VideoParameterSet> vps265;
    std::deque<StdVideoH265SequenceParameterSet> sps265;
    std::deque<StdVideoH265PictureParameterSet> pps265;
    // Filled from both VPS and SPS copies that have such a structure, so positions here do not
    // line up with vps265 or sps265. The sets find their entry by pointer.
    std::deque<StdVideoH265ProfileTierLevel> ptl;
    std::deque<StdVideoH265DecPicBufMgr> dpbm;
    std::deque<StdVideoH265SequenceParameterSetVui> vui265;
    using Obj::Obj;
};

struct QueryPool : Obj {
    std::uint32_t count = 0;
    VkQueryType type = VK_QUERY_TYPE_OCCLUSION;
    // One query slot. An encode fills in offset, bytes and status, a decode fills in status. Both
    // write submitted as false; it turns true when the closure of vkCmdEndQuery runs, and
    // vkGetQueryPoolResults refuses to read the slot before that.
    struct Result {
        bool reset = false, submitted = false;
        std::uint32_t offset = 0, bytes = 0;
        std::int32_t status = 0;
    };
    std::vector<Result> results;
    using Obj::Obj;
};

struct Device;

struct Queue : Obj {
    // Compared at submit with the family of the pool a command buffer came from.
    std::uint32_t family = 0;
    using Obj::Obj;
};

struct Device : Obj {
    PhysicalDevice* physical = nullptr;
    std::vector<std::string> extensions;
    // Keyed by family index and queue index, and filled when the device is created. Asking for the
    // same queue twice therefore gives the same handle.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Queue*> queues;
    using Obj::Obj;
};

}  // namespace

// Shared data of the driver. Callers lock mutex before they touch it, and the member functions
// rely on that instead of locking. The mutex is not recursive, so code that holds it must not call
// a function that locks it again.
struct Driver::State {
    std::mutex mutex;
    std::vector<PhysicalDeviceSpec> specs;
    std::vector<std::unique_ptr<Obj>> objects;  // kept until reset, so use after destroy is seen
    std::vector<DeviceCreateRecord> created;
    std::vector<std::string> violations;
    std::map<std::string, int> calls;
    std::vector<EncodeRecord> encodes;
    std::vector<ControlRecord> controls;
    std::vector<BarrierRecord> barriers;
    std::vector<VkResult> next_submit;  // results of the next submissions, VK_SUCCESS passes
    std::vector<DecodeRecord> decodes;
    std::vector<ParametersRecord> parameter_records;
    // Taken from the front, one entry for each decode that gets recorded. When the list is empty,
    // a decode is given the complete status.
    std::vector<std::int32_t> next_decode_status;

    // Creates a record, gives ownership to objects and returns a raw pointer. The pointer stays
    // valid until reset, because growth of the vector moves the unique_ptrs and not the records
    // they own.
    template <typename T, typename... A>
    T* make(A&&... a) {
        auto p = std::make_unique<T>(std::forward<A>(a)...);
        T* raw = p.get();
        objects.push_back(std::move(p));
        return raw;
    }
    // Adds a violation and nothing more. The calling entry point decides whether it goes on or
    // returns, so one call can add several.
    void fault(std::string what) { violations.push_back(std::move(what)); }
    // Turns a handle into its record and reports misuse under the name of the call. Null, an
    // unknown address and a record of another kind give a violation and a null result. A destroyed
    // record of the right kind gives a violation too but is still returned, so the caller can
    // carry on with it.
    template <typename T>
    T* use(std::uint64_t handle, Kind k, const char* call) {
        auto* o = reinterpret_cast<Obj*>(handle);
        if (o == nullptr) {
            fault(fmt::format("{}: null {}", call, kind_name(k)));
            return nullptr;
        }
        // Compares addresses only. Nothing may be read through o before it is known to be one of
        // the driver's records, and the order of the two tests in the next condition keeps to
        // that.
        bool known = std::any_of(objects.begin(), objects.end(),
                                 [&](const auto& x) { return x.get() == o; });
        if (!known || o->kind != k) {
            fault(fmt::format("{}: not a {}", call, kind_name(k)));
            return nullptr;
        }
        if (!o->alive) fault(fmt::format("{}: {} used after destroy", call, kind_name(k)));
        return static_cast<T*>(o);
    }
    // Marks a record dead after checking for a second destroy and for children that still live.
    // Null is ignored, so the result of a use that failed can be passed straight in without a
    // second violation.
    void destroy(Obj* o, const char* call) {
        if (o == nullptr) return;
        if (!o->alive) {
            fault(fmt::format("{}: {} destroyed twice", call, kind_name(o->kind)));
            return;
        }
        // Destroying an image whose view still lives gives "vkDestroyImage: image destroyed before
        // its child image view". Queues, command buffers and physical devices are left out,
        // because an application may rely on them going away with their parent.
        for (const auto& x : objects) {
            if (x->alive && x->parent == o && x->kind != Kind::Queue &&
                x->kind != Kind::CommandBuffer && x->kind != Kind::PhysicalDevice)
                fault(fmt::format("{}: {} destroyed before its child {}", call, kind_name(o->kind),
                                  kind_name(x->kind)));
        }
        // Set after the child check and kept even when that check found something, so the destroy
        // itself still counts.
        o->alive = false;
        // Queues die with their device and command buffers with their pool, so a later use of such
        // a handle is reported as use after destroy.
        for (const auto& x : objects)
            if (x->parent == o && (x->kind == Kind::Queue || x->kind == Kind::CommandBuffer))
                x->alive = false;
    }
};

namespace {

// Short way to the state of the single driver. It does not lock; the mutex has to be held wherever
// the result is read or changed.
Driver::State& S() {
    return Driver::get().state();
}

// Searches an output pNext chain for the first structure of the given type. Entry points use it to
// fill just the extension structures the caller has chained, and null means the caller did not
// ask. T has to be the structure that belongs to type, since the cast is not checked.
template <typename T>
T* find_out(void* next, VkStructureType type) {
    for (auto* p = static_cast<VkBaseOutStructure*>(next); p != nullptr; p = p->pNext)
        if (p->sType == type) return reinterpret_cast<T*>(p);
    return nullptr;
}

// Needs the mutex held; detail::count_call is the form that locks. A name seen for the first time
// starts at 0.
void count(const char* name) {
    S().calls[name] += 1;
}

// Makes a handle out of a record. The parameter type is Obj so that a derived pointer is converted
// first, which gives the address that State::use compares.
template <typename H>
H as(Obj* o) {
    return reinterpret_cast<H>(o);
}

bool has_ext(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Fills a fixed-size name field with at most size - 1 bytes of src. The rest is padding: zeros, or
// 'x' when nul is false, which leaves the field without a terminator. With a size of 8 and "gpu",
// the field holds "gpu" and five zeros, or "gpuxxxxx".
void copy_name(char* dst, std::size_t size, const std::string& src, bool nul) {
    std::memset(dst, nul ? 0 : 'x', size);
    std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

// ---- global and instance level

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo*,
                                               const VkAllocationCallbacks*, VkInstance* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateInstance");
    auto* inst = S().make<Obj>(Kind::Instance, nullptr);
    // Each instance gets devices of its own, in the order of the specs given to reset. A handle
    // from one instance is therefore not valid as the device of another.
    for (const auto& spec : S().specs) S().make<PhysicalDevice>(inst, spec);
    *out = as<VkInstance>(inst);
    return VK_SUCCESS;
}

// Offers a single extension, debug utils, in the usual two steps: a null out asks for the count,
// and a capacity of 0 is answered with VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_extensions(const char*, std::uint32_t* n,
                                                             VkExtensionProperties* out) {
    if (out == nullptr) {
        *n = 1;
        return VK_SUCCESS;
    }
    if (*n < 1) return VK_INCOMPLETE;
    *out = {};
    std::strcpy(out->extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    *n = 1;
    return VK_SUCCESS;
}

// Reports that no layers exist, so an application that looks for a validation layer has to manage
// without one.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_layers(std::uint32_t* n, VkLayerProperties*) {
    *n = 0;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance, const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyInstance");
    auto* o = S().use<Obj>(h(instance), Kind::Instance, "vkDestroyInstance");
    // A bad handle has been reported by use and arrives here as null, which destroy ignores, so it
    // costs one violation and no more.
    S().destroy(o, "vkDestroyInstance");
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_physical_devices(VkInstance instance, std::uint32_t* n,
                                                          VkPhysicalDevice* out) {
    std::lock_guard lock(S().mutex);
    auto* inst = S().use<Obj>(h(instance), Kind::Instance, "vkEnumeratePhysicalDevices");
    std::vector<Obj*> list;
    // Goes through objects in creation order, which is why the devices come back in the order of
    // the specs.
    for (const auto& o : S().objects)
        if (o->kind == Kind::PhysicalDevice && o->parent == inst) list.push_back(o.get());
    if (out == nullptr) {
        *n = static_cast<std::uint32_t>(list.size());
        return VK_SUCCESS;
    }
    // Two devices and room for one: k is 1, one handle is written, the count becomes 1 and the
    // result is VK_INCOMPLETE. With room for three, k is 2 and the result is VK_SUCCESS.
    std::uint32_t k = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(list.size()));
    for (std::uint32_t i = 0; i < k; ++i) out[i] = as<VkPhysicalDevice>(list[i]);
    *n = k;
    return k < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Lookup shared by the physical device queries and vkCreateDevice. The mutex must already be held.
PhysicalDevice* pd_of(VkPhysicalDevice pd, const char* call) {
    return S().use<PhysicalDevice>(h(pd), Kind::PhysicalDevice, call);
}

VKAPI_ATTR void VKAPI_CALL get_properties(VkPhysicalDevice pd, VkPhysicalDeviceProperties* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceProperties");
    *out = {};
    out->apiVersion = p->spec.api_version;
    out->vendorID = 0x10005;
    out->deviceID = 0xfa4e;
    out->deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    // A spec with name_without_nul gets a name field that has no terminator, which shows whether
    // the caller bounds its read of the name.
    copy_name(out->deviceName, sizeof out->deviceName, p->spec.name, !p->spec.name_without_nul);
    out->limits.maxImageDimension2D = 16384;
    out->limits.maxBoundDescriptorSets = 8;
}

VKAPI_ATTR void VKAPI_CALL get_properties2(VkPhysicalDevice pd, VkPhysicalDeviceProperties2* out) {
    // Has to come before the lock below, because get_properties takes the same mutex and a second
    // lock on this thread would hang.
    get_properties(pd, &out->properties);
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceProperties2");
    // The driver name and info live in a chained structure, so they are written when the caller
    // has supplied one.
    if (auto* d = find_out<VkPhysicalDeviceDriverProperties>(
            out->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES)) {
        copy_name(d->driverName, sizeof d->driverName, p->spec.driver_name, true);
        copy_name(d->driverInfo, sizeof d->driverInfo, p->spec.driver_info, true);
    }
}

// Zeroes the structure, so each core feature reads as VK_FALSE. It touches no shared state and
// needs no lock.
VKAPI_ATTR void VKAPI_CALL get_features(VkPhysicalDevice, VkPhysicalDeviceFeatures* out) {
    *out = {};
}

VKAPI_ATTR void VKAPI_CALL get_features2(VkPhysicalDevice pd, VkPhysicalDeviceFeatures2* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceFeatures2");
    out->features = {};
    // Reports synchronization2 through the Vulkan 1.3 feature structure. Its other members are
    // left as the caller passed them.
    if (auto* f = find_out<VkPhysicalDeviceVulkan13Features>(
            out->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES))
        f->synchronization2 = p->spec.synchronization2 ? VK_TRUE : VK_FALSE;
}

VKAPI_ATTR void VKAPI_CALL get_queue_families(VkPhysicalDevice pd, std::uint32_t* n,
                                              VkQueueFamilyProperties* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceQueueFamilyProperties");
    const auto& f = p->spec.families;
    if (out == nullptr) {
        *n = static_cast<std::uint32_t>(f.size());
        return;
    }
    *n = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(f.size()));
    // The count has been cut to the smaller of the caller's capacity and the number of families,
    // so both arrays are in range. The last two values are 64 valid timestamp bits and an image
    // transfer granularity of one texel.
    for (std::uint32_t i = 0; i < *n; ++i) out[i] = {f[i].flags, f[i].count, 64, {1, 1, 1}};
}

VKAPI_ATTR void VKAPI_CALL get_queue_families2(VkPhysicalDevice pd, std::uint32_t* n,
                                               VkQueueFamilyProperties2* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceQueueFamilyProperties2");
    const auto& f = p->spec.families;
    if (out == nullptr) {
        *n = static_cast<std::uint32_t>(f.size());
        return;
    }
    *n = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(f.size()));
    for (std::uint32_t i = 0; i < *n; ++i) {
        out[i].queueFamilyProperties = {f[i].flags, f[i].count, 64, {1, 1, 1}};
        // Each element of out has its own chain, so the video and query structures are looked up
        // again for each family. Decode and encode families are told apart by the codec operations
        // written here.
        if (auto* v = find_out<VkQueueFamilyVideoPropertiesKHR>(
                out[i].pNext, VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR))
            v->videoCodecOperations = f[i].video_operations;
        if (auto* q = find_out<VkQueueFamilyQueryResultStatusPropertiesKHR>(
                out[i].pNext, VK_STRUCTURE_TYPE_QUEUE_FAMILY_QUERY_RESULT_STATUS_PROPERTIES_KHR))
            q->queryResultStatusSupport = f[i].query_result_status ? VK_TRUE : VK_FALSE;
    }
}

// Offers one memory type that is device local and also host visible, coherent and cached.
// Allocations can therefore be mapped directly, and a caller needs no flush before the bytes
// count.
VKAPI_ATTR void VKAPI_CALL get_memory_properties(VkPhysicalDevice,
                                                 VkPhysicalDeviceMemoryProperties* out) {
    *out = {};
    out->memoryTypeCount = 1;
    out->memoryTypes[0] = {
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
        0};
    out->memoryHeapCount = 1;
    // 1 shifted left by 32 is 4294967296 bytes, or 4 GiB. The ull suffix makes the shift happen in
    // 64 bits, as a 32-bit int could not hold it.
    out->memoryHeaps[0] = {1ull << 32, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
}

VKAPI_ATTR void VKAPI_CALL get_format_properties(VkPhysicalDevice pd, VkFormat format,
                                                 VkFormatProperties* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceFormatProperties");
    *out = {};
    // With nv12 switched off, the two-plane format has no features at all. create_image refuses
    // the format under the same condition, so query and creation give the same answer.
    if (format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM && !p->spec.nv12) return;
    // Whatever format gets this far receives the same set for optimal tiling. Linear tiling and
    // buffer features stay zero.
    out->optimalTilingFeatures =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
        VK_FORMAT_FEATURE_TRANSFER_DST_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice pd, const char*,
                                                           std::uint32_t* n,
                                                           VkExtensionProperties* out) {
    std::lock_guard lock(S().mutex);
    count("vkEnumerateDeviceExtensionProperties");
    auto* p = pd_of(pd, "vkEnumerateDeviceExtensionProperties");
    const auto& e = p->spec.extensions;
    if (out == nullptr) {
        *n = static_cast<std::uint32_t>(e.size());
        return VK_SUCCESS;
    }
    // Sits after the count query, so it hits the call that fetches the list, as if the list had
    // changed between the two calls. With extensions_incomplete at 2, the first two fetches return
    // VK_INCOMPLETE with a count of 0 and the third one succeeds.
    if (p->incomplete_left > 0) {
        --p->incomplete_left;
        *n = 0;
        return VK_INCOMPLETE;
    }
    std::uint32_t k = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(e.size()));
    for (std::uint32_t i = 0; i < k; ++i) {
        out[i] = {};
        copy_name(out[i].extensionName, sizeof out[i].extensionName, e[i], true);
        out[i].specVersion = 1;
    }
    *n = k;
    return k < e.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Declared ahead because get_device_proc_addr calls it before the device tables are known.
PFN_vkVoidFunction device_proc(const char* name);

VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice pd, const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks*, VkDevice* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateDevice");
    auto* p = pd_of(pd, "vkCreateDevice");
    DeviceCreateRecord rec;
    for (std::uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        rec.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
    for (std::uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
        const auto& q = info->pQueueCreateInfos[i];
        rec.queues.emplace_back(q.queueFamilyIndex, q.queueCount);
        for (std::uint32_t k = 0; k < q.queueCount; ++k)
            rec.priorities.push_back(q.pQueuePriorities[k]);
        // The index is tested first, which protects the lookup in the second test. Exceeding
        // either limit is reported, but creation goes on.
        if (q.queueFamilyIndex >= p->spec.families.size() ||
            q.queueCount > p->spec.families[q.queueFamilyIndex].count)
            S().fault("vkCreateDevice: queue family or count beyond the device's");
    }
    rec.enabled_features_set = info->pEnabledFeatures != nullptr;
    // Walks the caller's whole chain. Each type is logged in order, and the feature structures of
    // interest are read out on the way.
    for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s != nullptr; s = s->pNext) {
        rec.chain.push_back(s->sType);
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES) {
            auto* f = reinterpret_cast<const VkPhysicalDeviceDescriptorIndexingFeatures*>(s);
            rec.partially_bound = f->descriptorBindingPartiallyBound == VK_TRUE;
            // Treats the feature members, which are consecutive VkBool32 values, as an array that
            // runs from the first to the last. descriptorBindingPartiallyBound is noted
            // separately, so other_indexing_features tells whether anything besides it was turned
            // on.
            const VkBool32* first = &f->shaderInputAttachmentArrayDynamicIndexing;
            const VkBool32* last = &f->runtimeDescriptorArray;
            for (const VkBool32* b = first; b <= last; ++b)
                if (*b == VK_TRUE && b != &f->descriptorBindingPartiallyBound)
                    rec.other_indexing_features = true;
        }
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_MAINTENANCE_1_FEATURES_KHR)
            rec.video_maintenance1 =
                reinterpret_cast<const VkPhysicalDeviceVideoMaintenance1FeaturesKHR*>(s)
                    ->videoMaintenance1 == VK_TRUE;
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES)
            rec.synchronization2 =
                reinterpret_cast<const VkPhysicalDeviceSynchronization2Features*>(s)
                    ->synchronization2 == VK_TRUE;
    }
    // Timeline semaphores and YCbCr conversion pass even when the spec does not list them; both
    // features became part of core Vulkan. Another extension that the device does not offer is
    // reported, yet the device is still created.
    for (const auto& e : rec.extensions)
        if (!has_ext(p->spec.extensions, e) && e != VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME &&
            e != VK_KHR_SAMPLER_YCBCR_CONVERSION_EXTENSION_NAME)
            S().fault("vkCreateDevice: extension not offered: " + e);
    // Stored before the configured failure below, so created_devices also shows requests that were
    // turned down.
    S().created.push_back(rec);
    if (p->spec.create_device_result != VK_SUCCESS) return p->spec.create_device_result;
    auto* d = S().make<Device>(Kind::Device, p);
    d->physical = p;
    d->extensions = rec.extensions;
    // Makes the queues at once, numbered within their family. A request for two queues of family 4
    // gives the keys (4, 0) and (4, 1), and vkGetDeviceQueue will find nothing beyond them.
    for (const auto& [family, n] : rec.queues) {
        for (std::uint32_t k = 0; k < n; ++k) {
            auto* q = S().make<Queue>(Kind::Queue, d);
            q->family = family;
            d->queues[{family, k}] = q;
        }
    }
    *out = as<VkDevice>(d);
    return VK_SUCCESS;
}

// Does not look at the device, since the same functions serve each device of this driver.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice, const char* name) {
    return device_proc(name);
}

// ---- video capability queries

const EncodeProfileSpec* encode_spec(PhysicalDevice* p, const VkVideoProfileInfoKHR* profile) {
    // The profile number that selects the entry sits in a codec structure chained to the profile.
    // If that structure is absent, or the number is not in the spec, the result is null and
    // callers treat the profile as unsupported. A returned pointer refers into the spec of p.
    if (profile->videoCodecOperation == VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR) {
        auto* i = find_in_chain<VkVideoEncodeH264ProfileInfoKHR>(
            profile->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
        if (i == nullptr) return nullptr;
        auto it = p->spec.encode_h264.find(static_cast<std::uint32_t>(i->stdProfileIdc));
        return it == p->spec.encode_h264.end() ? nullptr : &it->second;
    }
    if (profile->videoCodecOperation == VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR) {
        auto* i = find_in_chain<VkVideoEncodeH265ProfileInfoKHR>(
            profile->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PROFILE_INFO_KHR);
        if (i == nullptr) return nullptr;
        auto it = p->spec.encode_h265.find(static_cast<std::uint32_t>(i->stdProfileIdc));
        return it == p->spec.encode_h265.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// Decode counterpart of encode_spec. The codec operation selects the map, so a given profile can
// match in at most one of the two functions, and callers may try them in either order.
const DecodeProfileSpec* decode_spec(PhysicalDevice* p, const VkVideoProfileInfoKHR* profile) {
    if (profile->videoCodecOperation == VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR) {
        auto* i = find_in_chain<VkVideoDecodeH264ProfileInfoKHR>(
            profile->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PROFILE_INFO_KHR);
        if (i == nullptr) return nullptr;
        auto it = p->spec.decode_h264.find(static_cast<std::uint32_t>(i->stdProfileIdc));
        return it == p->spec.decode_h264.end() ? nullptr : &it->second;
    }
    if (profile->videoCodecOperation == VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR) {
        auto* i = find_in_chain<VkVideoDecodeH265ProfileInfoKHR>(
            profile->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_PROFILE_INFO_KHR);
        if (i == nullptr) return nullptr;
        auto it = p->spec.decode_h265.find(static_cast<std::uint32_t>(i->stdProfileIdc));
        return it == p->spec.decode_h265.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// Fills the part that encode and decode have in common. It leaves pNext alone, because the callers
// search that chain afterwards for the codec structures.
void fill_caps(VkVideoCapabilitiesKHR* out, const VideoCapsSpec& c) {
    out->flags = c.flags;
    // An alignment of 1 puts no demand on the offset of a bitstream. The alignment of its size
    // comes from the spec.
    out->minBitstreamBufferOffsetAlignment = 1;
    out->minBitstreamBufferSizeAlignment = c.bitstream_size_alignment;
    out->pictureAccessGranularity = c.granularity;
    out->minCodedExtent = c.min_extent;
    out->maxCodedExtent = c.max_extent;
    out->maxDpbSlots = c.max_dpb_slots;
    out->maxActiveReferencePictures = c.max_active_references;
    std::strcpy(out->stdHeaderVersion.extensionName, "VK_STD_fake");
    out->stdHeaderVersion.specVersion = VK_MAKE_VIDEO_STD_VERSION(1, 0, 0);
}

VKAPI_ATTR VkResult VKAPI_CALL get_video_caps(VkPhysicalDevice pd,
                                              const VkVideoProfileInfoKHR* profile,
                                              VkVideoCapabilitiesKHR* out) {
    std::lock_guard lock(S().mutex);
    count("vkGetPhysicalDeviceVideoCapabilitiesKHR");
    auto* p = pd_of(pd, "vkGetPhysicalDeviceVideoCapabilitiesKHR");
    if (const auto* e = encode_spec(p, profile)) {
        // A configured error returns before anything is written to out.
        if (e->caps_result != VK_SUCCESS) return e->caps_result;
        fill_caps(out, e->caps);
        if (auto* ec = find_out<VkVideoEncodeCapabilitiesKHR>(
                out->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR)) {
            ec->flags = 0;
            ec->rateControlModes = e->rate_control_modes;
            // One layer is on offer, which fits cmd_control_coding: it logs the bitrates of the
            // first layer.
            ec->maxRateControlLayers = 1;
            ec->maxBitrate = e->max_bitrate;
            // Levels are numbered from 0, so three entries give the levels 0, 1 and 2.
            // get_quality_level refuses level 3 by the same size.
            ec->maxQualityLevels = static_cast<std::uint32_t>(e->quality_levels.size());
            ec->encodeInputPictureGranularity = e->caps.granularity;
            ec->supportedEncodeFeedbackFlags = e->feedback;
        }
        // This block and the H.265 one depend on what the caller has chained and not on the codec
        // of the profile.
        if (auto* c = find_out<VkVideoEncodeH264CapabilitiesKHR>(
                out->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR)) {
            c->maxLevelIdc = static_cast<StdVideoH264LevelIdc>(e->max_level_idc);
            c->maxSliceCount = 1;
            c->maxPPictureL0ReferenceCount = e->max_p_references;
            c->maxTemporalLayerCount = 1;
            // 0 to 51 is the whole QP range of 8-bit H.264, and 8-bit H.265 has the same one.
            c->minQp = 0;
            c->maxQp = 51;
            c->stdSyntaxFlags = e->std_syntax_flags;
        }
        if (auto* c = find_out<VkVideoEncodeH265CapabilitiesKHR>(
                out->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_CAPABILITIES_KHR)) {
            c->maxLevelIdc = static_cast<StdVideoH265LevelIdc>(e->max_level_idc);
            c->maxSliceSegmentCount = 1;
            c->maxPPictureL0ReferenceCount = e->max_p_references;
            c->maxSubLayerCount = 1;
            c->ctbSizes = e->ctb_sizes;
            c->transformBlockSizes = VK_VIDEO_ENCODE_H265_TRANSFORM_BLOCK_SIZE_4_BIT_KHR |
                                     VK_VIDEO_ENCODE_H265_TRANSFORM_BLOCK_SIZE_32_BIT_KHR;
            c->minQp = 0;
            c->maxQp = 51;
            c->stdSyntaxFlags = e->std_syntax_flags;
        }
        return VK_SUCCESS;
    }
    if (const auto* d = decode_spec(p, profile)) {
        if (d->caps_result != VK_SUCCESS) return d->caps_result;
        fill_caps(out, d->caps);
        if (auto* dc = find_out<VkVideoDecodeCapabilitiesKHR>(
                out->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_CAPABILITIES_KHR))
            dc->flags = d->decode_flags;
        if (auto* c = find_out<VkVideoDecodeH264CapabilitiesKHR>(
                out->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_CAPABILITIES_KHR)) {
            c->maxLevelIdc = static_cast<StdVideoH264LevelIdc>(d->max_level_idc);
            c->fieldOffsetGranularity = {0, 0};
        }
        if (auto* c = find_out<VkVideoDecodeH265CapabilitiesKHR>(
                out->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_CAPABILITIES_KHR))
            c->maxLevelIdc = static_cast<StdVideoH265LevelIdc>(d->max_level_idc);
        return VK_SUCCESS;
    }
    // Reached when neither lookup knows the profile: another codec operation, a profile number
    // that the spec does not list, or a profile without its codec structure.
    return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL get_video_formats(VkPhysicalDevice pd,
                                                 const VkPhysicalDeviceVideoFormatInfoKHR* info,
                                                 std::uint32_t* n,
                                                 VkVideoFormatPropertiesKHR* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceVideoFormatPropertiesKHR");
    auto* list = find_in_chain<VkVideoProfileListInfoKHR>(
        info->pNext, VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR);
    // Exactly one profile is expected, as the formats are looked up for that one alone. Anything
    // else is reported and refused.
    if (list == nullptr || list->profileCount != 1) {
        S().fault("vkGetPhysicalDeviceVideoFormatPropertiesKHR: no single profile");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::vector<VkFormat> formats;
    VkImageUsageFlags u = info->imageUsage;
    if (const auto* e = encode_spec(p, &list->pProfiles[0])) {
        // The usage selects the list. The DPB bit wins even when other bits are set beside it;
        // without it the formats for input pictures are returned.
        formats = (u & VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR) ? e->dpb_formats : e->input_formats;
    } else if (const auto* d = decode_spec(p, &list->pProfiles[0])) {
        // Separate from caps_result, so a spec can let the capability query pass and make the
        // format query fail.
        if (d->formats_result != VK_SUCCESS) return d->formats_result;
        formats =
            (u & VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR) ? d->dpb_formats : d->output_formats;
    } else {
        return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
    }
    if (out == nullptr) {
        *n = static_cast<std::uint32_t>(formats.size());
        return VK_SUCCESS;
    }
    std::uint32_t k = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(formats.size()));
    for (std::uint32_t i = 0; i < k; ++i) {
        out[i].format = formats[i];
        out[i].componentMapping = {};
        out[i].imageCreateFlags = 0;
        out[i].imageType = VK_IMAGE_TYPE_2D;
        out[i].imageTiling = VK_IMAGE_TILING_OPTIMAL;
        // Echoes the requested usage, so a listed format appears to support what was asked for.
        out[i].imageUsageFlags = u;
    }
    *n = k;
    return k < formats.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
get_quality_level(VkPhysicalDevice pd, const VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR* info,
                  VkVideoEncodeQualityLevelPropertiesKHR* out) {
    std::lock_guard lock(S().mutex);
    auto* p = pd_of(pd, "vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR");
    const auto* e = encode_spec(p, info->pVideoProfile);
    // The null test comes first, since the size can only be read from an existing profile. Level
    // numbers from 0 to size - 1 are accepted.
    if (e == nullptr || info->qualityLevel >= e->quality_levels.size())
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    const auto& q = e->quality_levels[info->qualityLevel];
    // Lets a spec break a single level while the others keep working.
    if (q.fail) return VK_ERROR_OUT_OF_HOST_MEMORY;
    out->preferredRateControlMode = q.preferred_mode;
    out->preferredRateControlLayerCount = 1;
    if (auto* c = find_out<VkVideoEncodeH264QualityLevelPropertiesKHR>(
            out->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_QUALITY_LEVEL_PROPERTIES_KHR)) {
        c->preferredGopFrameCount = q.preferred_gop_frame_count;
        c->preferredIdrPeriod = q.preferred_idr_period;
        c->preferredMaxL0ReferenceCount = q.preferred_max_l0;
        c->preferredConstantQp = {q.qp_i, q.qp_p, q.qp_b};
    }
    if (auto* c = find_out<VkVideoEncodeH265QualityLevelPropertiesKHR>(
            out->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_QUALITY_LEVEL_PROPERTIES_KHR)) {
        c->preferredGopFrameCount = q.preferred_gop_frame_count;
        c->preferredIdrPeriod = q.preferred_idr_period;
        c->preferredMaxL0ReferenceCount = q.preferred_max_l0;
        c->preferredConstantQp = {q.qp_i, q.qp_p, q.qp_b};
    }
    return VK_SUCCESS;
}

// The messenger has no parent, so it is not part of the child check when an instance is destroyed.
// It still counts in live_objects until it is destroyed itself. The create info is not kept.
VKAPI_ATTR VkResult VKAPI_CALL create_messenger(VkInstance,
                                                const VkDebugUtilsMessengerCreateInfoEXT*,
                                                const VkAllocationCallbacks*,
                                                VkDebugUtilsMessengerEXT* out) {
    std::lock_guard lock(S().mutex);
    *out = as<VkDebugUtilsMessengerEXT>(S().make<Obj>(Kind::Messenger, nullptr));
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_messenger(VkInstance, VkDebugUtilsMessengerEXT m,
                                             const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    S().destroy(S().use<Obj>(h(m), Kind::Messenger, "vkDestroyDebugUtilsMessengerEXT"),
                "vkDestroyDebugUtilsMessengerEXT");
}
// Accepts the message and drops it; no callback is called.
VKAPI_ATTR void VKAPI_CALL submit_message(VkInstance, VkDebugUtilsMessageSeverityFlagBitsEXT,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT*) {}

}  // namespace

// Device-level entry points live in device.cpp.
PFN_vkVoidFunction fake_device_proc(const char* name);

namespace {

// Step from the unnamed namespace to fake_device_proc, which has to be declared outside it. A
// declaration inside would name a different function, local to this file.
PFN_vkVoidFunction device_proc(const char* name) {
    return fake_device_proc(name);
}

// The function that Driver::entry hands out. It tries the instance table and then the device-level
// tables, so device functions can be fetched through an instance as well. The instance argument is
// not looked at, which also lets global functions be fetched with a null instance.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_instance_proc_addr(VkInstance, const char* name) {
// A short local name for the table macro. It is undefined again after the table, because the
// device and video tables each define it anew.
#define E(n, f) TAVRO_FAKE_PROC(n, f)
    static const detail::ProcEntry entries[] = {
        E("vkGetInstanceProcAddr", get_instance_proc_addr),
        E("vkCreateInstance", create_instance),
        E("vkEnumerateInstanceExtensionProperties", enumerate_instance_extensions),
        E("vkEnumerateInstanceLayerProperties", enumerate_instance_layers),
        E("vkDestroyInstance", destroy_instance),
        E("vkEnumeratePhysicalDevices", enumerate_physical_devices),
        E("vkGetPhysicalDeviceProperties", get_properties),
        E("vkGetPhysicalDeviceProperties2", get_properties2),
        E("vkGetPhysicalDeviceFeatures", get_features),
        E("vkGetPhysicalDeviceFeatures2", get_features2),
        E("vkGetPhysicalDeviceQueueFamilyProperties", get_queue_families),
        E("vkGetPhysicalDeviceQueueFamilyProperties2", get_queue_families2),
        E("vkGetPhysicalDeviceMemoryProperties", get_memory_properties),
        E("vkGetPhysicalDeviceFormatProperties", get_format_properties),
        E("vkEnumerateDeviceExtensionProperties", enumerate_device_extensions),
        E("vkCreateDevice", create_device),
        E("vkGetDeviceProcAddr", get_device_proc_addr),
        E("vkGetPhysicalDeviceVideoCapabilitiesKHR", get_video_caps),
        E("vkGetPhysicalDeviceVideoFormatPropertiesKHR", get_video_formats),
        E("vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR", get_quality_level),
        E("vkCreateDebugUtilsMessengerEXT", create_messenger),
        E("vkDestroyDebugUtilsMessengerEXT", destroy_messenger),
        E("vkSubmitDebugUtilsMessageEXT", submit_message),
    };
#undef E
    if (auto fn = detail::find_proc(entries, name)) return fn;
    return device_proc(name);
}

}  // namespace

namespace {

// ---- device level

Device* dev_of(VkDevice d, const char* call) {
    return S().use<Device>(h(d), Kind::Device, call);
}

VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyDevice");
    // Each buffer, image, pool, session or other child that still lives gives one violation here,
    // while the queues go quietly with the device.
    S().destroy(dev_of(device, "vkDestroyDevice"), "vkDestroyDevice");
}

VKAPI_ATTR void VKAPI_CALL get_device_queue(VkDevice device, std::uint32_t family,
                                            std::uint32_t index, VkQueue* out) {
    std::lock_guard lock(S().mutex);
    auto* d = dev_of(device, "vkGetDeviceQueue");
    // Finds the queues that were requested when the device was created. An index that exists in
    // the family but was not requested is reported and yields a null handle.
    auto it = d->queues.find({family, index});
    if (it == d->queues.end()) {
        S().fault(fmt::format("vkGetDeviceQueue: no queue {} of family {}", index, family));
        *out = VK_NULL_HANDLE;
        return;
    }
    *out = as<VkQueue>(it->second);
}

// Submitted work has already run when vkQueueSubmit2 returns, so there is nothing to wait for. It
// does not move what the semaphores have observed either: command buffers that were pending stay
// pending after this call, until a semaphore wait or counter read.
VKAPI_ATTR VkResult VKAPI_CALL wait_idle(VkDevice) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL queue_wait_idle(VkQueue) {
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_command_pool(VkDevice device,
                                                   const VkCommandPoolCreateInfo* info,
                                                   const VkAllocationCallbacks*,
                                                   VkCommandPool* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateCommandPool");
    auto* d = dev_of(device, "vkCreateCommandPool");
    auto* p = S().make<CommandPool>(Kind::CommandPool, d);
    // The family is compared with the queue at submit, and the flags decide whether
    // vkBeginCommandBuffer may reset a buffer implicitly.
    p->family = info->queueFamilyIndex;
    p->flags = info->flags;
    *out = as<VkCommandPool>(p);
    return VK_SUCCESS;
}

// Tells whether the application still has to see the buffer's last submission complete. With a
// signal value of 3 and an observed value of 2 it is true; after a wait for 3 it is false. A
// submission without a signal semaphore never counts as pending, because there is nothing to
// observe.
bool pending(const CommandBuffer* b) {
    return b->signal != nullptr && b->signal->observed < b->signal_value;
}

VKAPI_ATTR void VKAPI_CALL destroy_command_pool(VkDevice, VkCommandPool pool,
                                                const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyCommandPool");
    auto* p = S().use<CommandPool>(h(pool), Kind::CommandPool, "vkDestroyCommandPool");
    if (p == nullptr) return;
    // Looks before the pool is destroyed and reports once for each buffer whose completion has not
    // been seen.
    for (auto* b : p->buffers)
        if (pending(b)) S().fault("vkDestroyCommandPool: a command buffer's work is still pending");
    S().destroy(p, "vkDestroyCommandPool");
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice,
                                                        const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* out) {
    std::lock_guard lock(S().mutex);
    count("vkAllocateCommandBuffers");
    auto* p =
        S().use<CommandPool>(h(info->commandPool), Kind::CommandPool, "vkAllocateCommandBuffers");
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
        // The pool is the parent, so destroying it marks the buffers dead and no separate free is
        // needed for the leak count.
        auto* b = S().make<CommandBuffer>(Kind::CommandBuffer, p);
        b->pool = p;
        p->buffers.push_back(b);
        out[i] = as<VkCommandBuffer>(b);
    }
    return VK_SUCCESS;
}

// Lookup for the recording and submit calls; the mutex must be held.
CommandBuffer* cb_of(VkCommandBuffer b, const char* call) {
    return S().use<CommandBuffer>(h(b), Kind::CommandBuffer, call);
}

VKAPI_ATTR VkResult VKAPI_CALL begin_command_buffer(VkCommandBuffer buffer,
                                                    const VkCommandBufferBeginInfo*) {
    std::lock_guard lock(S().mutex);
    count("vkBeginCommandBuffer");
    auto* b = cb_of(buffer, "vkBeginCommandBuffer");
    // Beginning a buffer that has been used before resets it implicitly. Vulkan allows that just
    // for pools created with the reset flag; for others the pool has to be reset.
    if (b->state != CommandBuffer::St::Initial &&
        !(b->pool->flags & VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT))
        S().fault("vkBeginCommandBuffer: implicit reset without RESET_COMMAND_BUFFER");
    if (pending(b)) S().fault("vkBeginCommandBuffer: the buffer's work is still pending");
    // Drops the former recording, otherwise its commands would run again in front of the new ones.
    b->commands.clear();
    b->state = CommandBuffer::St::Recording;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL end_command_buffer(VkCommandBuffer buffer) {
    std::lock_guard lock(S().mutex);
    auto* b = cb_of(buffer, "vkEndCommandBuffer");
    if (b->state != CommandBuffer::St::Recording) S().fault("vkEndCommandBuffer: not recording");
    b->state = CommandBuffer::St::Executable;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL reset_command_buffer(VkCommandBuffer buffer,
                                                    VkCommandBufferResetFlags) {
    std::lock_guard lock(S().mutex);
    count("vkResetCommandBuffer");
    auto* b = cb_of(buffer, "vkResetCommandBuffer");
    // Reported, but the reset still takes place. The submission keeps its effect in any case, as
    // its commands have already run.
    if (pending(b)) S().fault("vkResetCommandBuffer: the buffer's work is still pending");
    b->commands.clear();
    b->state = CommandBuffer::St::Initial;
    return VK_SUCCESS;
}

// Stores a closure that vkQueueSubmit2 runs later. The caller holds the mutex now, but the closure
// is called without it and has to lock if it touches shared state. A buffer in the wrong state is
// reported, and the closure is stored all the same.
void record(VkCommandBuffer buffer, const char* call, std::function<void()> fn) {
    auto* b = cb_of(buffer, call);
    if (b == nullptr) return;
    if (b->state != CommandBuffer::St::Recording)
        S().fault(std::string(call) + ": buffer not recording");
    b->commands.push_back(std::move(fn));
}

VKAPI_ATTR void VKAPI_CALL cmd_barrier2(VkCommandBuffer buffer, const VkDependencyInfo* info) {
    std::lock_guard lock(S().mutex);
    count("vkCmdPipelineBarrier2");
    // Barriers are logged while the command is recorded, so a test sees them even if the buffer is
    // never submitted. The lookup is there for its checks, and its result is dropped.
    for (std::uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
        const auto& b = info->pImageMemoryBarriers[i];
        S().use<Image>(h(b.image), Kind::Image, "vkCmdPipelineBarrier2");
        S().barriers.push_back({h(b.image), b.subresourceRange.baseArrayLayer,
                                b.subresourceRange.layerCount, b.oldLayout, b.newLayout});
    }
    // A barrier has no work to do, since commands run one after another on the same bytes. The
    // empty closure still goes through record, which checks the state of the buffer.
    record(buffer, "vkCmdPipelineBarrier2", [] {});
}

VKAPI_ATTR VkResult VKAPI_CALL queue_submit2(VkQueue queue, std::uint32_t count_,
                                             const VkSubmitInfo2* infos, VkFence) {
    // Filled under the lock and run after it has been released, since closures that touch shared
    // state lock the mutex themselves.
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(S().mutex);
        count("vkQueueSubmit2");
        auto* q = S().use<Queue>(h(queue), Kind::Queue, "vkQueueSubmit2");
        auto* d = static_cast<Device*>(q->parent);
        // One queued result is used up by each call. With VK_SUCCESS and then VK_ERROR_DEVICE_LOST
        // queued, the first submit goes through, the second fails without running anything, and
        // the third is back to normal.
        if (!S().next_submit.empty()) {
            VkResult r = S().next_submit.front();
            S().next_submit.erase(S().next_submit.begin());
            if (r != VK_SUCCESS) return r;
        }
        // Standing result of the device. It applies to each submit that the queued results have
        // let pass.
        if (d->physical->spec.queue_submit_result != VK_SUCCESS)
            return d->physical->spec.queue_submit_result;
        for (std::uint32_t s = 0; s < count_; ++s) {
            const auto& info = infos[s];
            for (std::uint32_t w = 0; w < info.waitSemaphoreInfoCount; ++w) {
                auto* sem = S().use<Semaphore>(h(info.pWaitSemaphoreInfos[w].semaphore),
                                               Kind::Semaphore, "vkQueueSubmit2");
                // Work of earlier calls has already run, so value is up to date at this point. A
                // larger wait value is reported, but the batch still runs.
                if (sem && sem->value < info.pWaitSemaphoreInfos[w].value)
                    S().fault("vkQueueSubmit2: waits for a value nothing has signalled");
            }
            Semaphore* signal = nullptr;
            std::uint64_t signal_value = 0;
            for (std::uint32_t k = 0; k < info.signalSemaphoreInfoCount; ++k) {
                signal = S().use<Semaphore>(h(info.pSignalSemaphoreInfos[k].semaphore),
                                            Kind::Semaphore, "vkQueueSubmit2");
                signal_value = info.pSignalSemaphoreInfos[k].value;
                // Timeline values have to grow strictly. With value at 4, signalling 4 again is
                // reported, and 5 is accepted.
                if (signal && signal_value <= signal->value)
                    S().fault("vkQueueSubmit2: timeline value does not grow");
            }
            for (std::uint32_t c = 0; c < info.commandBufferInfoCount; ++c) {
                auto* b = cb_of(info.pCommandBufferInfos[c].commandBuffer, "vkQueueSubmit2");
                if (b == nullptr) continue;
                if (b->state != CommandBuffer::St::Executable)
                    S().fault("vkQueueSubmit2: buffer not executable");
                if (b->pool->family != q->family)
                    S().fault("vkQueueSubmit2: buffer of another queue family");
                // Copies the closures, which leaves the recording in place for another submit.
                for (auto& fn : b->commands) run.push_back(fn);
                // Ties the buffer to this submission, so that pending can tell whether its
                // completion has been observed.
                b->signal = signal;
                b->signal_value = signal_value;
            }
            // Comes after the commands of its batch, so the semaphore moves once they are done.
            // Taking the maximum keeps the value from going back when a smaller one was submitted.
            run.push_back([signal, signal_value] {
                if (signal) signal->value = std::max(signal->value, signal_value);
            });
        }
    }
    // Commands run outside the lock: they take it themselves.
    for (auto& fn : run) fn();
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice device, const VkSemaphoreCreateInfo* info,
                                                const VkAllocationCallbacks*, VkSemaphore* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateSemaphore");
    auto* s = S().make<Semaphore>(Kind::Semaphore, dev_of(device, "vkCreateSemaphore"));
    // Without this structure the semaphore stays a binary one with a value of 0.
    if (auto* t = find_in_chain<VkSemaphoreTypeCreateInfo>(
            info->pNext, VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO)) {
        s->timeline = t->semaphoreType == VK_SEMAPHORE_TYPE_TIMELINE;
        s->value = t->initialValue;
    }
    *out = as<VkSemaphore>(s);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_semaphore(VkDevice, VkSemaphore sem,
                                             const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroySemaphore");
    auto* s = S().use<Semaphore>(h(sem), Kind::Semaphore, "vkDestroySemaphore");
    if (s == nullptr) return;
    // The application has not seen the latest value through a wait or a counter read. It therefore
    // cannot know that the work has finished with the semaphore.
    if (s->observed < s->value)
        S().fault("vkDestroySemaphore: submitted work was never waited for");
    S().destroy(s, "vkDestroySemaphore");
}

VKAPI_ATTR VkResult VKAPI_CALL wait_semaphores(VkDevice, const VkSemaphoreWaitInfo* info,
                                               std::uint64_t) {
    std::lock_guard lock(S().mutex);
    count("vkWaitSemaphores");
    for (std::uint32_t i = 0; i < info->semaphoreCount; ++i) {
        auto* s = S().use<Semaphore>(h(info->pSemaphores[i]), Kind::Semaphore, "vkWaitSemaphores");
        if (s == nullptr) continue;
        // A real driver would block here. This one returns VK_TIMEOUT at once, whatever timeout
        // was given, so that a mistake in a test shows up as a violation and not as a hang.
        if (s->value < info->pValues[i]) {
            S().fault("vkWaitSemaphores: waits forever for a value never signalled");
            return VK_TIMEOUT;
        }
        // A wait for an older value must not lower what has been seen: after 7, a wait for 5
        // leaves 7. Raising it also ends the pending state of buffers whose signal value is at or
        // below it.
        s->observed = std::max(s->observed, info->pValues[i]);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL semaphore_value(VkDevice, VkSemaphore sem, std::uint64_t* out) {
    std::lock_guard lock(S().mutex);
    auto* s = S().use<Semaphore>(h(sem), Kind::Semaphore, "vkGetSemaphoreCounterValue");
    *out = s ? s->value : 0;
    // Reading the counter counts as seeing it, so polling ends the pending state just as a wait
    // does.
    if (s) s->observed = s->value;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice device, const VkBufferCreateInfo* info,
                                             const VkAllocationCallbacks*, VkBuffer* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateBuffer");
    auto* b = S().make<Buffer>(Kind::Buffer, dev_of(device, "vkCreateBuffer"));
    b->size = info->size;
    b->usage = info->usage;
    // A bitstream buffer for encode or decode has to name its video profiles when it is created. A
    // buffer without them is reported but still made.
    if ((info->usage &
         (VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR | VK_BUFFER_USAGE_VIDEO_DECODE_SRC_BIT_KHR)) &&
        find_in_chain<VkVideoProfileListInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR) == nullptr)
        S().fault("vkCreateBuffer: video buffer without a profile list");
    *out = as<VkBuffer>(b);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyBuffer");
    // Vulkan allows destroying a null handle, so this returns before the lookup could report it.
    // The call has been counted by then.
    if (buffer == VK_NULL_HANDLE) return;
    S().destroy(S().use<Buffer>(h(buffer), Kind::Buffer, "vkDestroyBuffer"), "vkDestroyBuffer");
}

// Bytes of all layers in the linear layout. A 5x3 image in the two-plane format needs 15 bytes of
// luma and 2 * (3 * 2) = 12 of chroma, so 27 per layer, as odd sizes round up for chroma. Mip
// levels are not counted.
VkDeviceSize image_size(const VkImageCreateInfo& i) {
    // Widens the first factor, so the product is computed in 64 bits.
    VkDeviceSize px = VkDeviceSize{i.extent.width} * i.extent.height;
    VkDeviceSize per = px;
    switch (i.format) {
        case VK_FORMAT_G8_B8R8_2PLANE_420_UNORM:
            per = px + 2 * (VkDeviceSize{(i.extent.width + 1) / 2} * ((i.extent.height + 1) / 2));
            break;
        case VK_FORMAT_R8_UNORM:
            break;
        case VK_FORMAT_R8G8_UNORM:
            per = px * 2;
            break;
        // Other formats are taken as 4 bytes per texel. texel_size has the same default, and the
        // two must agree or copies would miss the rows.
        default:
            per = px * 4;
    }
    return per * i.arrayLayers;
}

VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice device, const VkImageCreateInfo* info,
                                            const VkAllocationCallbacks*, VkImage* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateImage");
    auto* d = dev_of(device, "vkCreateImage");
    if (info->format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM && !d->physical->spec.nv12)
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    auto* img = S().make<Image>(Kind::Image, d);
    img->info = *info;
    // These pointers lead to caller memory that need not outlive the call, so the stored copy must
    // not keep them.
    img->info.pNext = nullptr;
    img->info.pQueueFamilyIndices = nullptr;
    *out = as<VkImage>(img);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice, VkImage image, const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyImage");
    if (image == VK_NULL_HANDLE) return;
    S().destroy(S().use<Image>(h(image), Kind::Image, "vkDestroyImage"), "vkDestroyImage");
}

VKAPI_ATTR VkResult VKAPI_CALL create_image_view(VkDevice, const VkImageViewCreateInfo* info,
                                                 const VkAllocationCallbacks*, VkImageView* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateImageView");
    auto* img = S().use<Image>(h(info->image), Kind::Image, "vkCreateImageView");
    // The image is the parent, not the device, so destroying an image before its views is
    // reported.
    auto* v = S().make<View>(Kind::ImageView, img);
    v->image = img;
    v->info = *info;
    v->info.pNext = nullptr;
    *out = as<VkImageView>(v);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_image_view(VkDevice, VkImageView view,
                                              const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyImageView");
    if (view == VK_NULL_HANDLE) return;
    S().destroy(S().use<View>(h(view), Kind::ImageView, "vkDestroyImageView"),
                "vkDestroyImageView");
}

VKAPI_ATTR void VKAPI_CALL buffer_requirements(VkDevice, VkBuffer buffer,
                                               VkMemoryRequirements* out) {
    std::lock_guard lock(S().mutex);
    // A bad handle gives a size of 0. The alignment reported is 16, and the type mask of 1 stands
    // for memory type 0, the one type that get_memory_properties offers.
    auto* b = S().use<Buffer>(h(buffer), Kind::Buffer, "vkGetBufferMemoryRequirements");
    *out = {b ? b->size : 0, 16, 1};
}

VKAPI_ATTR void VKAPI_CALL image_requirements(VkDevice, VkImage image, VkMemoryRequirements* out) {
    std::lock_guard lock(S().mutex);
    auto* img = S().use<Image>(h(image), Kind::Image, "vkGetImageMemoryRequirements");
    *out = {img ? image_size(img->info) : 0, 16, 1};
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice device, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks*, VkDeviceMemory* out) {
    std::lock_guard lock(S().mutex);
    count("vkAllocateMemory");
    auto* m = S().make<Memory>(Kind::Memory, dev_of(device, "vkAllocateMemory"));
    // Zero-filled, so bytes that no command has written read as 0 and results do not vary from run
    // to run.
    m->bytes.assign(info->allocationSize, 0);
    *out = as<VkDeviceMemory>(m);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory memory,
                                       const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkFreeMemory");
    if (memory == VK_NULL_HANDLE) return;
    auto* m = S().use<Memory>(h(memory), Kind::Memory, "vkFreeMemory");
    // A buffer or image has to be destroyed before the memory under it. Each live one that is
    // still bound gives a violation, so one free can add several.
    for (const auto& o : S().objects) {
        if (!o->alive) continue;
        if ((o->kind == Kind::Buffer && static_cast<Buffer*>(o.get())->memory == m) ||
            (o->kind == Kind::Image && static_cast<Image*>(o.get())->memory == m))
            S().fault("vkFreeMemory: memory freed while its resource lives");
    }
    S().destroy(m, "vkFreeMemory");
    // The record stays (a later use is seen), its bytes go.
    if (m != nullptr) std::vector<std::uint8_t>().swap(m->bytes);
}

VKAPI_ATTR VkResult VKAPI_CALL bind_buffer_memory(VkDevice, VkBuffer buffer, VkDeviceMemory memory,
                                                  VkDeviceSize offset) {
    std::lock_guard lock(S().mutex);
    auto* b = S().use<Buffer>(h(buffer), Kind::Buffer, "vkBindBufferMemory");
    b->memory = S().use<Memory>(h(memory), Kind::Memory, "vkBindBufferMemory");
    b->offset = offset;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL bind_image_memory(VkDevice, VkImage image, VkDeviceMemory memory,
                                                 VkDeviceSize offset) {
    std::lock_guard lock(S().mutex);
    auto* img = S().use<Image>(h(image), Kind::Image, "vkBindImageMemory");
    img->memory = S().use<Memory>(h(memory), Kind::Memory, "vkBindImageMemory");
    img->offset = offset;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL map_memory(VkDevice, VkDeviceMemory memory, VkDeviceSize offset,
                                          VkDeviceSize, VkMemoryMapFlags, void** out) {
    std::lock_guard lock(S().mutex);
    auto* m = S().use<Memory>(h(memory), Kind::Memory, "vkMapMemory");
    if (m->mapped) S().fault("vkMapMemory: already mapped");
    // The pointer returned below leads straight into the stored bytes. Writes through it are seen
    // by the next command that runs, and it stays valid until the memory is freed.
    m->mapped = true;
    *out = m->bytes.data() + offset;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL unmap_memory(VkDevice, VkDeviceMemory memory) {
    std::lock_guard lock(S().mutex);
    auto* m = S().use<Memory>(h(memory), Kind::Memory, "vkUnmapMemory");
    m->mapped = false;
}

// Byte offset of a plane of one layer inside an image.
VkDeviceSize plane_offset(const Image& img, std::uint32_t layer, VkImageAspectFlags aspect) {
    // A copy with a single layer gives the distance between layers. For an 8x4 image in the
    // two-plane format that is 32 + 16 = 48 bytes, so plane 1 of layer 2 starts 2 * 48 + 32 = 128
    // bytes after the image's own offset.
    VkImageCreateInfo one = img.info;
    one.arrayLayers = 1;
    VkDeviceSize off = img.offset + image_size(one) * layer;
    if (aspect & VK_IMAGE_ASPECT_PLANE_1_BIT)
        off += VkDeviceSize{img.info.extent.width} * img.info.extent.height;
    return off;
}

// Bytes per texel of the plane that the aspect selects. Plane 1 of the two-plane format holds
// interleaved chroma pairs, hence 2, while its luma plane has 1.
std::uint32_t texel_size(const Image& img, VkImageAspectFlags aspect) {
    switch (img.info.format) {
        case VK_FORMAT_G8_B8R8_2PLANE_420_UNORM:
            return (aspect & VK_IMAGE_ASPECT_PLANE_1_BIT) ? 2 : 1;
        case VK_FORMAT_R8_UNORM:
            return 1;
        case VK_FORMAT_R8G8_UNORM:
            return 2;
        default:
            return 4;
    }
}

// Texels in one row of the selected plane. Chroma has half the width, rounded up: an image 5 wide
// has 3 pairs per row, which is 6 bytes with the 2 that texel_size returns.
std::uint32_t plane_width(const Image& img, VkImageAspectFlags aspect) {
    if (img.info.format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM &&
        (aspect & VK_IMAGE_ASPECT_PLANE_1_BIT))
        return (img.info.extent.width + 1) / 2;
    return img.info.extent.width;
}

// Copies one region row by row, in the direction that to_image selects. Offsets and extents count
// texels of the addressed plane, so a caller passes halved values for plane 1. It runs from
// closures that hold the mutex.
void copy_region(Buffer* b, Image* img, const VkBufferImageCopy& r, bool to_image) {
    std::uint32_t ts = texel_size(*img, r.imageSubresource.aspectMask);
    std::uint32_t pw = plane_width(*img, r.imageSubresource.aspectMask);
    // A row length of 0 means that the rows in the buffer are packed without gaps, as Vulkan
    // defines it.
    std::uint32_t row_len = r.bufferRowLength ? r.bufferRowLength : r.imageExtent.width;
    for (std::uint32_t y = 0; y < r.imageExtent.height; ++y) {
        // With a row length of 8 and 2-byte texels, row 3 starts 3 * 8 * 2 = 48 bytes after the
        // buffer offset.
        VkDeviceSize boff = r.bufferOffset + VkDeviceSize{y} * row_len * ts;
        VkDeviceSize ioff =
            plane_offset(*img, r.imageSubresource.baseArrayLayer, r.imageSubresource.aspectMask) +
            (VkDeviceSize{y + static_cast<std::uint32_t>(r.imageOffset.y)} * pw +
             static_cast<std::uint32_t>(r.imageOffset.x)) *
                ts;
        std::size_t n = std::size_t{r.imageExtent.width} * ts;
        // Checked for each row before the pointers are formed. A bad row ends the region with one
        // violation, and the rows before it have already been copied.
        if (boff + n > b->size || ioff + n > img->memory->bytes.size()) {
            S().fault("copy outside a buffer or image");
            return;
        }
        std::uint8_t* bp = b->data() + boff;
        std::uint8_t* ip = img->memory->bytes.data() + ioff;
        if (to_image)
            std::memcpy(ip, bp, n);
        else
            std::memcpy(bp, ip, n);
    }
}

VKAPI_ATTR void VKAPI_CALL cmd_copy_buffer_to_image(VkCommandBuffer cb, VkBuffer buffer,
                                                    VkImage image, VkImageLayout, std::uint32_t n,
                                                    const VkBufferImageCopy* regions) {
    std::lock_guard lock(S().mutex);
    auto* b = S().use<Buffer>(h(buffer), Kind::Buffer, "vkCmdCopyBufferToImage");
    auto* img = S().use<Image>(h(image), Kind::Image, "vkCmdCopyBufferToImage");
    // The caller's array may be gone when the commands run, so the closure gets its own copy.
    std::vector<VkBufferImageCopy> rs(regions, regions + n);
    // Raw pointers are enough here, because records stay allocated until reset even if the buffer
    // or image is destroyed in the meantime.
    record(cb, "vkCmdCopyBufferToImage", [b, img, rs] {
        std::lock_guard l(S().mutex);
        for (const auto& r : rs) copy_region(b, img, r, true);
    });
}

VKAPI_ATTR void VKAPI_CALL cmd_copy_image_to_buffer(VkCommandBuffer cb, VkImage image,
                                                    VkImageLayout, VkBuffer buffer, std::uint32_t n,
                                                    const VkBufferImageCopy* regions) {
    std::lock_guard lock(S().mutex);
    auto* b = S().use<Buffer>(h(buffer), Kind::Buffer, "vkCmdCopyImageToBuffer");
    auto* img = S().use<Image>(h(image), Kind::Image, "vkCmdCopyImageToBuffer");
    std::vector<VkBufferImageCopy> rs(regions, regions + n);
    record(cb, "vkCmdCopyImageToBuffer", [b, img, rs] {
        // The lock taken while recording has long been released when this runs, so the closure
        // takes it anew.
        std::lock_guard l(S().mutex);
        for (const auto& r : rs) copy_region(b, img, r, false);
    });
}

VKAPI_ATTR void VKAPI_CALL cmd_copy_image(VkCommandBuffer cb, VkImage src, VkImageLayout,
                                          VkImage dst, VkImageLayout, std::uint32_t n,
                                          const VkImageCopy* regions) {
    std::lock_guard lock(S().mutex);
    auto* s = S().use<Image>(h(src), Kind::Image, "vkCmdCopyImage");
    auto* d = S().use<Image>(h(dst), Kind::Image, "vkCmdCopyImage");
    std::vector<VkImageCopy> rs(regions, regions + n);
    record(cb, "vkCmdCopyImage", [s, d, rs] {
        std::lock_guard l(S().mutex);
        for (const auto& r : rs) {
            // The texel size of the source serves both sides, so source and destination need
            // texels of the same size. The widths are looked up separately, since each image has
            // its own row length.
            std::uint32_t ts = texel_size(*s, r.srcSubresource.aspectMask);
            std::uint32_t sw = plane_width(*s, r.srcSubresource.aspectMask);
            std::uint32_t dw = plane_width(*d, r.dstSubresource.aspectMask);
            for (std::uint32_t y = 0; y < r.extent.height; ++y) {
                VkDeviceSize so =
                    plane_offset(*s, r.srcSubresource.baseArrayLayer, r.srcSubresource.aspectMask) +
                    (VkDeviceSize{y + static_cast<std::uint32_t>(r.srcOffset.y)} * sw +
                     static_cast<std::uint32_t>(r.srcOffset.x)) *
                        ts;
                VkDeviceSize dof =
                    plane_offset(*d, r.dstSubresource.baseArrayLayer, r.dstSubresource.aspectMask) +
                    (VkDeviceSize{y + static_cast<std::uint32_t>(r.dstOffset.y)} * dw +
                     static_cast<std::uint32_t>(r.dstOffset.x)) *
                        ts;
                std::size_t len = std::size_t{r.extent.width} * ts;
                // Leaves the whole closure, so the regions after this one are not copied either.
                if (so + len > s->memory->bytes.size() || dof + len > d->memory->bytes.size()) {
                    S().fault("vkCmdCopyImage: outside an image");
                    return;
                }
                std::memcpy(d->memory->bytes.data() + dof, s->memory->bytes.data() + so, len);
            }
        }
    });
}

VKAPI_ATTR void VKAPI_CALL cmd_copy_buffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst,
                                           std::uint32_t n, const VkBufferCopy* regions) {
    std::lock_guard lock(S().mutex);
    auto* s = S().use<Buffer>(h(src), Kind::Buffer, "vkCmdCopyBuffer");
    auto* d = S().use<Buffer>(h(dst), Kind::Buffer, "vkCmdCopyBuffer");
    std::vector<VkBufferCopy> rs(regions, regions + n);
    record(cb, "vkCmdCopyBuffer", [s, d, rs] {
        std::lock_guard l(S().mutex);
        for (const auto& r : rs)
            std::memcpy(d->data() + r.dstOffset, s->data() + r.srcOffset, r.size);
    });
}

VKAPI_ATTR VkResult VKAPI_CALL create_query_pool(VkDevice device, const VkQueryPoolCreateInfo* info,
                                                 const VkAllocationCallbacks*, VkQueryPool* out) {
    std::lock_guard lock(S().mutex);
    auto* q = S().make<QueryPool>(Kind::QueryPool, dev_of(device, "vkCreateQueryPool"));
    q->count = info->queryCount;
    q->type = info->queryType;
    // New slots are not marked as submitted, so reading one before its query has run is reported.
    q->results.resize(info->queryCount);
    *out = as<VkQueryPool>(q);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_query_pool(VkDevice, VkQueryPool pool,
                                              const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    if (pool == VK_NULL_HANDLE) return;
    S().destroy(S().use<QueryPool>(h(pool), Kind::QueryPool, "vkDestroyQueryPool"),
                "vkDestroyQueryPool");
}

VKAPI_ATTR void VKAPI_CALL cmd_reset_query_pool(VkCommandBuffer cb, VkQueryPool pool,
                                                std::uint32_t first, std::uint32_t n) {
    std::lock_guard lock(S().mutex);
    auto* q = S().use<QueryPool>(h(pool), Kind::QueryPool, "vkCmdResetQueryPool");
    // Clears the mark while the command is still being recorded. A result left over from the last
    // use of the slot then cannot be taken for the new one before the submit. The closure below
    // resets the whole slot when it runs.
    for (std::uint32_t i = first; i < first + n && i < q->count; ++i)
        q->results[i].submitted = false;
    record(cb, "vkCmdResetQueryPool", [q, first, n] {
        std::lock_guard l(S().mutex);
        // Both limits apply, so a range that reaches past the pool touches just the slots that
        // exist.
        for (std::uint32_t i = first; i < first + n && i < q->count; ++i)
            q->results[i] = {true, false, 0, 0, 0};
    });
}

VKAPI_ATTR void VKAPI_CALL cmd_begin_query(VkCommandBuffer cb, VkQueryPool pool,
                                           std::uint32_t index, VkQueryControlFlags) {
    std::lock_guard lock(S().mutex);
    auto* q = S().use<QueryPool>(h(pool), Kind::QueryPool, "vkCmdBeginQuery");
    // The active query is recording state. Encode and decode read it and carry it in their
    // closures, so it has to be set before they are recorded.
    if (auto* b = cb_of(cb, "vkCmdBeginQuery")) {
        b->active_query = q;
        b->active_query_index = index;
    }
    record(cb, "vkCmdBeginQuery", [] {});
}

VKAPI_ATTR void VKAPI_CALL cmd_end_query(VkCommandBuffer cb, VkQueryPool pool,
                                         std::uint32_t index) {
    std::lock_guard lock(S().mutex);
    auto* q = S().use<QueryPool>(h(pool), Kind::QueryPool, "vkCmdEndQuery");
    if (auto* b = cb_of(cb, "vkCmdEndQuery")) b->active_query = nullptr;
    // Runs after the encode or decode closure recorded before it, which has written the slot with
    // submitted as false. The order of begin, coding and end is what makes the result readable.
    record(cb, "vkCmdEndQuery", [q, index] {
        std::lock_guard l(S().mutex);
        if (index < q->count) q->results[index].submitted = true;
    });
}

VKAPI_ATTR VkResult VKAPI_CALL get_query_results(VkDevice, VkQueryPool pool, std::uint32_t first,
                                                 std::uint32_t n, std::size_t size, void* data,
                                                 VkDeviceSize stride, VkQueryResultFlags flags) {
    std::lock_guard lock(S().mutex);
    auto* q = S().use<QueryPool>(h(pool), Kind::QueryPool, "vkGetQueryPoolResults");
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& r = q->results[first + i];
        // The work would have run at submit, so waiting could not help. With the wait flag the
        // answer is VK_TIMEOUT, without it VK_NOT_READY.
        if (!r.submitted) {
            S().fault("vkGetQueryPoolResults: query read before its work was submitted");
            if (flags & VK_QUERY_RESULT_WAIT_BIT) return VK_TIMEOUT;
            return VK_NOT_READY;
        }
        // Room is checked for each result. With a stride of 12 and a size of 24, two results fit;
        // a third would need 36 and returns an error after the first two have been written.
        if ((i + 1) * stride > size) return VK_ERROR_OUT_OF_HOST_MEMORY;
        auto* out = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(data) + i * stride);
        // A status-only pool gives one word for each query. Its status has to be asked for by
        // flag, as there is nothing else to return.
        if (q->type == VK_QUERY_TYPE_RESULT_STATUS_ONLY_KHR) {
            if (stride < 4 || !(flags & VK_QUERY_RESULT_WITH_STATUS_BIT_KHR))
                S().fault("vkGetQueryPoolResults: a result-status query read without its status");
            else
                out[0] = static_cast<std::uint32_t>(r.status);
            continue;
        }
        // Order of the encode feedback: start of the data, number of bytes, then the status if it
        // was requested. A stride has to leave 8 bytes for this, or 12 with the status.
        out[0] = r.offset;
        out[1] = r.bytes;
        if (flags & VK_QUERY_RESULT_WITH_STATUS_BIT_KHR)
            out[2] = static_cast<std::uint32_t>(r.status);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL set_object_name(VkDevice, const VkDebugUtilsObjectNameInfoEXT*) {
    std::lock_guard lock(S().mutex);
    // The name itself is not kept, so a test can tell how often objects were named, but not how.
    count("vkSetDebugUtilsObjectNameEXT");
    return VK_SUCCESS;
}

}  // namespace

PFN_vkVoidFunction fake_video_proc(const char* name);

// Lookup of device-level names. The table below comes first, then graphics_proc, and the video
// table has the last word, so a name present in more than one place is served by the earlier one.
PFN_vkVoidFunction fake_device_proc(const char* name) {
#define E(n, f) TAVRO_FAKE_PROC(n, f)
    static const detail::ProcEntry entries[] = {
        E("vkGetDeviceProcAddr", get_device_proc_addr),
        E("vkDestroyDevice", destroy_device),
        E("vkGetDeviceQueue", get_device_queue),
        E("vkDeviceWaitIdle", wait_idle),
        E("vkQueueWaitIdle", queue_wait_idle),
        E("vkCreateCommandPool", create_command_pool),
        E("vkDestroyCommandPool", destroy_command_pool),
        E("vkAllocateCommandBuffers", allocate_command_buffers),
        E("vkBeginCommandBuffer", begin_command_buffer),
        E("vkEndCommandBuffer", end_command_buffer),
        E("vkResetCommandBuffer", reset_command_buffer),
        E("vkCmdPipelineBarrier2", cmd_barrier2),
        E("vkQueueSubmit2", queue_submit2),
        E("vkCreateSemaphore", create_semaphore),
        E("vkDestroySemaphore", destroy_semaphore),
        E("vkWaitSemaphores", wait_semaphores),
        E("vkGetSemaphoreCounterValue", semaphore_value),
        E("vkCreateBuffer", create_buffer),
        E("vkDestroyBuffer", destroy_buffer),
        E("vkCreateImage", create_image),
        E("vkDestroyImage", destroy_image),
        E("vkCreateImageView", create_image_view),
        E("vkDestroyImageView", destroy_image_view),
        E("vkGetBufferMemoryRequirements", buffer_requirements),
        E("vkGetImageMemoryRequirements", image_requirements),
        E("vkAllocateMemory", allocate_memory),
        E("vkFreeMemory", free_memory),
        E("vkBindBufferMemory", bind_buffer_memory),
        E("vkBindImageMemory", bind_image_memory),
        E("vkMapMemory", map_memory),
        E("vkUnmapMemory", unmap_memory),
        E("vkCmdCopyBuffer", cmd_copy_buffer),
        E("vkCmdCopyImage", cmd_copy_image),
        E("vkCmdCopyBufferToImage", cmd_copy_buffer_to_image),
        E("vkCmdCopyImageToBuffer", cmd_copy_image_to_buffer),
        E("vkCreateQueryPool", create_query_pool),
        E("vkDestroyQueryPool", destroy_query_pool),
        E("vkGetQueryPoolResults", get_query_results),
        E("vkCmdResetQueryPool", cmd_reset_query_pool),
        E("vkCmdBeginQuery", cmd_begin_query),
        E("vkCmdEndQuery", cmd_end_query),
        E("vkSetDebugUtilsObjectNameEXT", set_object_name),
    };
#undef E
    if (auto fn = detail::find_proc(entries, name)) return fn;
    if (auto fn = detail::graphics_proc(name)) return fn;
    return fake_video_proc(name);
}

namespace {

VKAPI_ATTR VkResult VKAPI_CALL create_session(VkDevice device,
                                              const VkVideoSessionCreateInfoKHR* info,
                                              const VkAllocationCallbacks*,
                                              VkVideoSessionKHR* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateVideoSessionKHR");
    auto* d = dev_of(device, "vkCreateVideoSessionKHR");
    auto* sess = S().make<Session>(Kind::Session, d);
    sess->info = *info;
    // Caller memory again: the chain is not valid after the call. The codec operation is saved on
    // the next line for the same reason.
    sess->info.pNext = nullptr;
    sess->op = info->pVideoProfile->videoCodecOperation;
    const VideoCapsSpec* caps = nullptr;
    // At most one of the two lookups can match, so the second does not overwrite the first.
    if (const auto* e = encode_spec(d->physical, info->pVideoProfile)) caps = &e->caps;
    if (const auto* dd = decode_spec(d->physical, info->pVideoProfile)) caps = &dd->caps;
    if (caps == nullptr) {
        S().fault("vkCreateVideoSessionKHR: profile not supported");
        return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
    }
    // The session must stay within what get_video_caps reports for the same profile. Going beyond
    // it is reported, and the session is still made.
    if (info->maxCodedExtent.width > caps->max_extent.width ||
        info->maxCodedExtent.height > caps->max_extent.height ||
        info->maxDpbSlots > caps->max_dpb_slots ||
        info->maxActiveReferencePictures > caps->max_active_references)
        S().fault("vkCreateVideoSessionKHR: beyond the profile's capabilities");
    *out = as<VkVideoSessionKHR>(sess);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_session(VkDevice, VkVideoSessionKHR session,
                                           const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyVideoSessionKHR");
    if (session == VK_NULL_HANDLE) return;
    S().destroy(S().use<Session>(h(session), Kind::Session, "vkDestroyVideoSessionKHR"),
                "vkDestroyVideoSessionKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL session_memory(VkDevice, VkVideoSessionKHR session, std::uint32_t* n,
                                              VkVideoSessionMemoryRequirementsKHR* out) {
    std::lock_guard lock(S().mutex);
    S().use<Session>(h(session), Kind::Session, "vkGetVideoSessionMemoryRequirementsKHR");
    // A session asks for two pieces of memory, with bind indices 0 and 1. bind_session_memory
    // expects the same number.
    if (out == nullptr) {
        *n = 2;
        return VK_SUCCESS;
    }
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(*n, 2); ++i) {
        out[i].memoryBindIndex = i;
        out[i].memoryRequirements = {4096, 256, 1};
    }
    *n = std::min<std::uint32_t>(*n, 2);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL bind_session_memory(VkDevice, VkVideoSessionKHR session,
                                                   std::uint32_t n,
                                                   const VkBindVideoSessionMemoryInfoKHR* binds) {
    std::lock_guard lock(S().mutex);
    auto* sess = S().use<Session>(h(session), Kind::Session, "vkBindVideoSessionMemoryKHR");
    for (std::uint32_t i = 0; i < n; ++i) {
        auto* m = S().use<Memory>(h(binds[i].memory), Kind::Memory, "vkBindVideoSessionMemoryKHR");
        // The range has to lie within the allocation. With 4096 bytes of memory, offset 0 and size
        // 4096 just fit, and offset 256 with the same size does not.
        if (m && binds[i].memoryOffset + binds[i].memorySize > m->bytes.size())
            S().fault("vkBindVideoSessionMemoryKHR: range outside the memory");
    }
    // Both pieces are expected in a single call.
    if (n != 2) S().fault("vkBindVideoSessionMemoryKHR: not every requirement bound");
    // Set even after a violation above, so that the first coding scope does not report the same
    // mistake again.
    sess->bound = true;
    return VK_SUCCESS;
}

// Appends copies of the sets and then rewrites the pointers of each stored SPS, old ones included.
// That is needed because growth of vui may move its elements, which would leave earlier pointers
// dangling. Scaling lists and frame offsets are not copied, so their pointers are cleared.
void add_h264(SessionParameters* p, std::uint32_t sps_n,
              const StdVideoH264SequenceParameterSet* sps, std::uint32_t pps_n,
              const StdVideoH264PictureParameterSet* pps) {
    for (std::uint32_t i = 0; i < sps_n; ++i) {
        p->sps.push_back(sps[i]);
        // An SPS without VUI gets a zeroed entry, so that the positions in sps and vui stay in
        // step.
        p->vui.push_back(sps[i].pSequenceParameterSetVui ? *sps[i].pSequenceParameterSetVui
                                                         : StdVideoH264SequenceParameterSetVui{});
    }
    for (std::uint32_t i = 0; i < pps_n; ++i) p->pps.push_back(pps[i]);
    for (std::size_t i = 0; i < p->sps.size(); ++i) {
        // The flag decides, not the pointer the caller passed. An SPS that sets the flag without
        // supplying a VUI is given the zeroed entry.
        bool had = p->sps[i].flags.vui_parameters_present_flag;
        p->sps[i].pSequenceParameterSetVui = had ? &p->vui[i] : nullptr;
        p->sps[i].pScalingLists = nullptr;
        p->sps[i].pOffsetForRefFrame = nullptr;
    }
    for (auto& x : p->pps) x.pScalingLists = nullptr;
}

VkResult create_decode_parameters(SessionParameters* p,
                                  const VkVideoSessionParametersCreateInfoKHR* info,
                                  const VkVideoDecodeH264SessionParametersCreateInfoKHR* e);
VkResult update_decode_parameters(SessionParameters* p,
                                  const VkVideoSessionParametersUpdateInfoKHR* info);

VKAPI_ATTR VkResult VKAPI_CALL create_parameters(VkDevice device,
                                                 const VkVideoSessionParametersCreateInfoKHR* info,
                                                 const VkAllocationCallbacks*,
                                                 VkVideoSessionParametersKHR* out) {
    std::lock_guard lock(S().mutex);
    count("vkCreateVideoSessionParametersKHR");
    auto* d = dev_of(device, "vkCreateVideoSessionParametersKHR");
    auto* sess =
        S().use<Session>(h(info->videoSession), Kind::Session, "vkCreateVideoSessionParametersKHR");
    // The device is the parent here, so the child check does not cover the session.
    // destroy_parameters checks that order by itself.
    auto* p = S().make<SessionParameters>(Kind::SessionParameters, d);
    p->session = sess;
    // Spares reallocation for up to 64 sets. Correctness does not hang on it, as add_h264 repairs
    // the pointers after growth.
    p->sps.reserve(64);
    p->vui.reserve(64);
    if (auto* e = find_in_chain<VkVideoEncodeH264SessionParametersCreateInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR)) {
        if (e->pParametersAddInfo)
            add_h264(p, e->pParametersAddInfo->stdSPSCount, e->pParametersAddInfo->pStdSPSs,
                     e->pParametersAddInfo->stdPPSCount, e->pParametersAddInfo->pStdPPSs);
    }
    if (auto* e = find_in_chain<VkVideoDecodeH264SessionParametersCreateInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR)) {
        VkResult r = create_decode_parameters(p, info, e);
        if (r != VK_SUCCESS) {
            // The caller gets no handle on failure and so could never destroy the object. Marking
            // it dead keeps it out of the leak count.
            p->alive = false;
            return r;
        }
    }
    if (auto* e = find_in_chain<VkVideoEncodeH265SessionParametersCreateInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR)) {
        if (const auto* a = e->pParametersAddInfo) {
            for (std::uint32_t i = 0; i < a->stdVPSCount; ++i) {
                // Works on a copy of the set. Its pointers are turned to storage owned by p or
                // cleared before it is stored, so nothing leads back to the caller's memory.
                auto v = a->pStdVPSs[i];
                if (v.pProfileTierLevel)
                    v.pProfileTierLevel = &p->ptl.emplace_back(*v.pProfileTierLevel);
                if (v.pDecPicBufMgr) v.pDecPicBufMgr = &p->dpbm.emplace_back(*v.pDecPicBufMgr);
                v.pHrdParameters = nullptr;
                p->vps265.push_back(v);
            }
            for (std::uint32_t i = 0; i < a->stdSPSCount; ++i) {
                auto v = a->pStdSPSs[i];
                if (v.pProfileTierLevel)
                    v.pProfileTierLevel = &p->ptl.emplace_back(*v.pProfileTierLevel);
                if (v.pDecPicBufMgr) v.pDecPicBufMgr = &p->dpbm.emplace_back(*v.pDecPicBufMgr);
                if (v.pSequenceParameterSetVui)
                    v.pSequenceParameterSetVui =
                        &p->vui265.emplace_back(*v.pSequenceParameterSetVui);
                // These parts are not copied, so an SPS stored here never carries scaling lists,
                // reference picture sets or palette entries.
                v.pScalingLists = nullptr;
                v.pShortTermRefPicSet = nullptr;
                v.pLongTermRefPicsSps = nullptr;
                v.pPredictorPaletteEntries = nullptr;
                p->sps265.push_back(v);
            }
            for (std::uint32_t i = 0; i < a->stdPPSCount; ++i) {
                auto v = a->pStdPPSs[i];
                v.pScalingLists = nullptr;
                v.pPredictorPaletteEntries = nullptr;
                p->pps265.push_back(v);
            }
        }
    }
    *out = as<VkVideoSessionParametersKHR>(p);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_parameters(VkDevice, VkVideoSessionParametersKHR params,
                                              const VkAllocationCallbacks*) {
    std::lock_guard lock(S().mutex);
    count("vkDestroyVideoSessionParametersKHR");
    if (params == VK_NULL_HANDLE) return;
    auto* p = S().use<SessionParameters>(h(params), Kind::SessionParameters,
                                         "vkDestroyVideoSessionParametersKHR");
    // The parameters have to be destroyed before their session. The session's record can still be
    // read here although it is dead, because records are kept.
    if (p && p->session && !p->session->alive)
        S().fault("vkDestroyVideoSessionParametersKHR: session destroyed first");
    S().destroy(p, "vkDestroyVideoSessionParametersKHR");
}

VKAPI_ATTR VkResult VKAPI_CALL
update_parameters(VkDevice, VkVideoSessionParametersKHR params,
                  const VkVideoSessionParametersUpdateInfoKHR* info) {
    std::lock_guard lock(S().mutex);
    count("vkUpdateVideoSessionParametersKHR");
    auto* p = S().use<SessionParameters>(h(params), Kind::SessionParameters,
                                         "vkUpdateVideoSessionParametersKHR");
    if (p == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    return update_decode_parameters(p, info);
}

VKAPI_ATTR VkResult VKAPI_CALL get_encoded_parameters(
    VkDevice, const VkVideoEncodeSessionParametersGetInfoKHR* info,
    VkVideoEncodeSessionParametersFeedbackInfoKHR*, std::size_t* size, void* data) {
    std::lock_guard lock(S().mutex);
    count("vkGetEncodedVideoSessionParametersKHR");
    auto* p = S().use<SessionParameters>(h(info->videoSessionParameters), Kind::SessionParameters,
                                         "vkGetEncodedVideoSessionParametersKHR");
    // The whole output is built before the size is looked at, so the call that asks for the size
    // and the one that fetches the data follow the same path.
    std::vector<std::uint8_t> out;
    if (auto* g = find_in_chain<VkVideoEncodeH264SessionParametersGetInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR)) {
        // A set is written when its flag is on and its id matches. The SPS goes before the PPS, as
        // a decoder needs it first.
        for (const auto& sps : p->sps)
            if (g->writeStdSPS && sps.seq_parameter_set_id == g->stdSPSId) {
                auto b = write_sps(sps);
                out.insert(out.end(), b.begin(), b.end());
            }
        for (const auto& pps : p->pps)
            if (g->writeStdPPS && pps.pic_parameter_set_id == g->stdPPSId) {
                auto b = write_pps(pps);
                out.insert(out.end(), b.begin(), b.end());
            }
    }
    if (auto* g = find_in_chain<VkVideoEncodeH265SessionParametersGetInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_GET_INFO_KHR)) {
        // H.265 puts the VPS in front, then the SPS and the PPS, since each of them refers to the
        // one before.
        for (const auto& v : p->vps265)
            if (g->writeStdVPS && v.vps_video_parameter_set_id == g->stdVPSId) {
                auto b = write_vps(v);
                out.insert(out.end(), b.begin(), b.end());
            }
        for (const auto& v : p->sps265)
            if (g->writeStdSPS && v.sps_seq_parameter_set_id == g->stdSPSId) {
                auto b = write_sps(v);
                out.insert(out.end(), b.begin(), b.end());
            }
        for (const auto& v : p->pps265)
            if (g->writeStdPPS && v.pps_pic_parameter_set_id == g->stdPPSId) {
                auto b = write_pps(v);
                out.insert(out.end(), b.begin(), b.end());
            }
    }
    if (data == nullptr) {
        *size = out.size();
        return VK_SUCCESS;
    }
    // With too little room nothing is written and size keeps the caller's value; a null data
    // pointer is the way to learn the size.
    if (*size < out.size()) return VK_INCOMPLETE;
    std::memcpy(data, out.data(), out.size());
    *size = out.size();
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL cmd_begin_coding(VkCommandBuffer cb,
                                            const VkVideoBeginCodingInfoKHR* info) {
    std::lock_guard lock(S().mutex);
    count("vkCmdBeginVideoCodingKHR");
    auto* b = cb_of(cb, "vkCmdBeginVideoCodingKHR");
    auto* sess = S().use<Session>(h(info->videoSession), Kind::Session, "vkCmdBeginVideoCodingKHR");
    if (sess && !sess->bound) S().fault("vkCmdBeginVideoCodingKHR: session memory not bound");
    // Opens the coding scope. Encode, decode and control commands read these fields while they are
    // recorded, so they must come after this call on the same buffer.
    b->session = sess;
    b->parameters =
        info->videoSessionParameters == VK_NULL_HANDLE
            ? nullptr
            : S().use<SessionParameters>(h(info->videoSessionParameters), Kind::SessionParameters,
                                         "vkCmdBeginVideoCodingKHR");
    b->begin_slots.clear();
    b->reset_in_scope = false;
    std::uint32_t active = 0;
    for (std::uint32_t i = 0; i < info->referenceSlotCount; ++i) {
        std::int32_t slot = info->pReferenceSlots[i].slotIndex;
        b->begin_slots.push_back(slot);
        // Entries with a negative index bring a picture without an active slot, so they do not
        // count.
        if (slot >= 0) ++active;
        // maxDpbSlots is unsigned. The cast keeps the comparison signed, otherwise -1 would turn
        // into a huge number and be reported.
        if (sess && slot >= static_cast<std::int32_t>(sess->info.maxDpbSlots))
            S().fault("vkCmdBeginVideoCodingKHR: DPB slot beyond the session's slots");
    }
    if (sess && info->referenceSlotCount > sess->info.maxDpbSlots)
        S().fault("vkCmdBeginVideoCodingKHR: more slots than the session has");
    if (sess && active > sess->info.maxActiveReferencePictures + 0u &&
        active > sess->info.maxDpbSlots)
        S().fault("vkCmdBeginVideoCodingKHR: too many active references");
    // Just notes whether the state was given again at begin; the values themselves are logged by
    // the control command.
    b->begin_rate_control =
        find_in_chain<VkVideoEncodeRateControlInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR) != nullptr;
    record(cb, "vkCmdBeginVideoCodingKHR", [] {});
}

VKAPI_ATTR void VKAPI_CALL cmd_end_coding(VkCommandBuffer cb, const VkVideoEndCodingInfoKHR*) {
    std::lock_guard lock(S().mutex);
    auto* b = cb_of(cb, "vkCmdEndVideoCodingKHR");
    if (b->session == nullptr) S().fault("vkCmdEndVideoCodingKHR: no coding scope");
    // Closes the scope, so an encode or decode after this is reported until another begin.
    b->session = nullptr;
    record(cb, "vkCmdEndVideoCodingKHR", [] {});
}

VKAPI_ATTR void VKAPI_CALL cmd_control_coding(VkCommandBuffer cb,
                                              const VkVideoCodingControlInfoKHR* info) {
    std::lock_guard lock(S().mutex);
    count("vkCmdControlVideoCodingKHR");
    ControlRecord rec;
    rec.flags = info->flags;
    if (auto* q = find_in_chain<VkVideoEncodeQualityLevelInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR))
        rec.quality_level = q->qualityLevel;
    if (auto* r = find_in_chain<VkVideoEncodeRateControlInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR)) {
        rec.mode = r->rateControlMode;
        rec.layer_count = r->layerCount;
        rec.virtual_buffer_ms = r->virtualBufferSizeInMs;
        // The layer array is read only when it has entries. The bitrates logged are those of the
        // first layer.
        if (r->layerCount > 0) {
            rec.average_bitrate = r->pLayers[0].averageBitrate;
            rec.max_bitrate = r->pLayers[0].maxBitrate;
        }
        // The H.264 part hangs on the rate control structure and not on the control info, so the
        // search starts from there.
        if (auto* h264 = find_in_chain<VkVideoEncodeH264RateControlInfoKHR>(
                r->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR)) {
            rec.gop_frame_count = h264->gopFrameCount;
            rec.idr_period = h264->idrPeriod;
            rec.rc_flags = h264->flags;
        }
    }
    // Logged while recording, whether or not the buffer is ever submitted.
    S().controls.push_back(rec);
    if (auto* b = cb_of(cb, "vkCmdControlVideoCodingKHR"))
        b->reset_in_scope = (info->flags & VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR) != 0;
    record(cb, "vkCmdControlVideoCodingKHR", [] {});
}

// Checks and logs the encode while it is recorded, and stores a closure that writes the bitstream
// at submit. An EncodeRecord is thus there before any submit, while the bytes and the query result
// appear afterwards.
VKAPI_ATTR void VKAPI_CALL cmd_encode(VkCommandBuffer cb, const VkVideoEncodeInfoKHR* info) {
    std::lock_guard lock(S().mutex);
    count("vkCmdEncodeVideoKHR");
    auto* b = cb_of(cb, "vkCmdEncodeVideoKHR");
    auto* sess = b->session;
    auto* params = b->parameters;
    if (sess == nullptr || params == nullptr) {
        S().fault("vkCmdEncodeVideoKHR: outside a coding scope with parameters");
        return;
    }
    auto* dst = S().use<Buffer>(h(info->dstBuffer), Kind::Buffer, "vkCmdEncodeVideoKHR");
    auto* view = S().use<View>(h(info->srcPictureResource.imageViewBinding), Kind::ImageView,
                               "vkCmdEncodeVideoKHR");
    VkExtent2D ext = info->srcPictureResource.codedExtent;
    // Reported, and recording goes on, so that the record still shows what was asked.
    if (ext.width > sess->info.maxCodedExtent.width ||
        ext.height > sess->info.maxCodedExtent.height)
        S().fault("vkCmdEncodeVideoKHR: coded extent beyond the session's");
    if (info->referenceSlotCount > sess->info.maxActiveReferencePictures)
        S().fault("vkCmdEncodeVideoKHR: more active references than the session allows");
    auto* h264 = find_in_chain<VkVideoEncodeH264PictureInfoKHR>(
        info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR);
    EncodeRecord rec;
    rec.src_extent = ext;
    rec.begin_slots = b->begin_slots;
    rec.begin_had_rate_control = b->begin_rate_control;
    if (info->pSetupReferenceSlot) {
        rec.setup_slot = info->pSetupReferenceSlot->slotIndex;
        if (rec.setup_slot < 0 ||
            rec.setup_slot >= static_cast<std::int32_t>(sess->info.maxDpbSlots))
            S().fault("vkCmdEncodeVideoKHR: setup slot outside the DPB");
        // The slot that receives the reconstructed picture must be known to the scope: named at
        // begin, or covered by an entry of -1. With begin slots {0, -1}, setup slot 1 passes; with
        // {0} alone it is reported.
        if (std::find(b->begin_slots.begin(), b->begin_slots.end(), -1) == b->begin_slots.end() &&
            std::find(b->begin_slots.begin(), b->begin_slots.end(), rec.setup_slot) ==
                b->begin_slots.end())
            S().fault("vkCmdEncodeVideoKHR: setup slot not bound at begin");
    }
    for (std::uint32_t i = 0; i < info->referenceSlotCount; ++i) {
        std::int32_t slot = info->pReferenceSlots[i].slotIndex;
        rec.reference_slots.push_back(slot);
        // A reference has to be one of the slots given at begin, since a slot that was not bound
        // there has no picture in this scope.
        if (std::find(b->begin_slots.begin(), b->begin_slots.end(), slot) == b->begin_slots.end())
            S().fault("vkCmdEncodeVideoKHR: reference slot not active at begin");
    }
    std::vector<std::uint8_t> nal;
    // The details of an H.264 picture are logged when the parameters hold at least one SPS and one
    // PPS. Otherwise these fields of the record keep their defaults.
    if (h264 && h264->pStdPictureInfo && params->sps.size() && params->pps.size()) {
        const auto& pic = *h264->pStdPictureInfo;
        rec.idr = pic.flags.IdrPicFlag;
        rec.frame_num = pic.frame_num;
        rec.poc = pic.PicOrderCnt;
        rec.idr_pic_id = pic.idr_pic_id;
        if (pic.pRefLists) {
            // Takes the whole fixed-size list, including entries past the active ones.
            // num_ref_idx_l0_active_minus1 tells how many count: a value of 0 means one.
            rec.ref_pic_list0.assign(std::begin(pic.pRefLists->RefPicList0),
                                     std::end(pic.pRefLists->RefPicList0));
            rec.num_ref_idx_l0_active_minus1 = pic.pRefLists->num_ref_idx_l0_active_minus1;
        }
        // The first slice speaks for the picture, in line with the slice limit of 1 in the
        // capabilities.
        if (h264->naluSliceEntryCount > 0) rec.constant_qp = h264->pNaluSliceEntries[0].constantQp;
    }
    auto* h265 = find_in_chain<VkVideoEncodeH265PictureInfoKHR>(
        info->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PICTURE_INFO_KHR);
    bool h265_idr = false;
    if (h265 && h265->pStdPictureInfo) {
        const auto& pic = *h265->pStdPictureInfo;
        // Each random access picture is taken as an IDR picture, both in the record and for the
        // slice that gets written.
        rec.idr = h265_idr = pic.flags.IrapPicFlag;
        rec.poc = pic.PicOrderCntVal;
        if (pic.pRefLists) {
            rec.ref_pic_list0.assign(std::begin(pic.pRefLists->RefPicList0),
                                     std::end(pic.pRefLists->RefPicList0));
            rec.num_ref_idx_l0_active_minus1 = pic.pRefLists->num_ref_idx_l0_active_minus1;
        }
        if (pic.pShortTermRefPicSet) {
            const auto& st = *pic.pShortTermRefPicSet;
            rec.num_negative_pics = st.num_negative_pics;
            rec.used_by_curr_pic_s0 = st.used_by_curr_pic_s0_flag;
            // The array has a fixed size, and num_negative_pics says how much of it is filled, so
            // just that part is copied.
            rec.delta_poc_s0_minus1.assign(st.delta_poc_s0_minus1,
                                           st.delta_poc_s0_minus1 + st.num_negative_pics);
        }
        if (h265->naluSliceSegmentEntryCount > 0)
            rec.constant_qp = h265->pNaluSliceSegmentEntries[0].constantQp;
    }
    S().encodes.push_back(rec);
    auto* query = b->active_query;
    std::uint32_t qi = b->active_query_index;
    // Copied by value, because the caller's structures need not exist any more at submit. Empty
    // ones take their place when the caller gave none.
    StdVideoEncodeH264PictureInfo pic =
        h264 && h264->pStdPictureInfo ? *h264->pStdPictureInfo : StdVideoEncodeH264PictureInfo{};
    StdVideoEncodeH264SliceHeader slice =
        h264 && h264->naluSliceEntryCount && h264->pNaluSliceEntries[0].pStdSliceHeader
            ? *h264->pNaluSliceEntries[0].pStdSliceHeader
            : StdVideoEncodeH264SliceHeader{};
    std::uint32_t nref = rec.num_ref_idx_l0_active_minus1;
    VkDeviceSize offset = info->dstBufferOffset, range = info->dstBufferRange;
    // Captures by value: the record pointers, which live until reset, and the copies made above.
    record(cb, "vkCmdEncodeVideoKHR", [=] {
        std::lock_guard l(S().mutex);
        if (view == nullptr || dst == nullptr) return;
        // Only the pointer's being null matters here. The structure behind it may be gone by now,
        // which is why the IDR flag was taken out while recording.
        if (h265 != nullptr) {
            auto bytes = write_h265_stub_slice(h265_idr);
            std::memcpy(dst->data() + offset, bytes.data(), bytes.size());
            if (query)
                query->results[qi] = {true, false, static_cast<std::uint32_t>(offset),
                                      static_cast<std::uint32_t>(bytes.size()), 1};
            return;
        }
        // Without parameter sets there is nothing to write a slice with, so the buffer and the
        // query slot stay as they were.
        if (params->sps.empty() || params->pps.empty()) return;
        Image* img = view->image;
        SliceInput in;
        in.sps = &params->sps[0];
        in.pps = &params->pps[0];
        // Points at the copies inside this closure, which last as long as the call to write_slice
        // needs them.
        in.picture = &pic;
        in.slice = &slice;
        in.num_ref_idx_l0_active_minus1 = nref;
        in.nv12 = img->memory->bytes.data() + img->offset;
        in.width = img->info.extent.width;
        in.height = img->info.extent.height;
        auto bytes = write_slice(in);
        // 1 is the value of VK_QUERY_RESULT_STATUS_COMPLETE_KHR.
        std::int32_t status = 1;
        // The data must fit both the range granted by the caller and the buffer itself. If it does
        // not, nothing is copied and the status says so, while the query still reports the size
        // that was needed. A slice of 500 bytes with a range of 400 ends up here.
        if (bytes.size() > range || offset + bytes.size() > dst->size) {
            status = VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR;
        } else {
            std::memcpy(dst->data() + offset, bytes.data(), bytes.size());
        }
        // Written with submitted as false. The closure of vkCmdEndQuery, which comes later in the
        // buffer, makes the slot readable.
        if (query)
            query->results[qi] = {true, false, static_cast<std::uint32_t>(offset),
                                  static_cast<std::uint32_t>(bytes.size()), status};
    });
}

// ---- video decode

void put_decode_sps(SessionParameters* p, StdVideoH264SequenceParameterSet s) {
    // These pointers lead to caller memory. Decode here looks sets up by id and has no use for
    // what they point at, so they are dropped.
    s.pSequenceParameterSetVui = nullptr;
    s.pScalingLists = nullptr;
    s.pOffsetForRefFrame = nullptr;
    // A set with a known id replaces the old one in place. That lets added sets override those of
    // a template without raising the total.
    for (auto& x : p->sps) {
        if (x.seq_parameter_set_id == s.seq_parameter_set_id) {
            x = s;
            return;
        }
    }
    p->sps.push_back(s);
    // Keeps vui as long as sps, although decode stores nothing in it.
    p->vui.emplace_back();
}

// A PPS is identified by its SPS id together with its own id. PPS 0 of SPS 0 and PPS 0 of SPS 1
// are two entries, and a set replaces another only when both ids match.
void put_decode_pps(SessionParameters* p, StdVideoH264PictureParameterSet s) {
    s.pScalingLists = nullptr;
    for (auto& x : p->pps) {
        if (x.seq_parameter_set_id == s.seq_parameter_set_id &&
            x.pic_parameter_set_id == s.pic_parameter_set_id) {
            x = s;
            return;
        }
    }
    p->pps.push_back(s);
}

// Builds the log entry for a creation or an update. The ids come from what this call adds, the
// totals from p, so it has to be called after the sets are stored. A null add leaves the id lists
// empty.
ParametersRecord parameters_record(const SessionParameters* p, bool update,
                                   const VkVideoDecodeH264SessionParametersAddInfoKHR* add) {
    ParametersRecord rec;
    rec.update = update;
    if (add) {
        for (std::uint32_t i = 0; i < add->stdSPSCount; ++i)
            rec.sps_ids.push_back(add->pStdSPSs[i].seq_parameter_set_id);
        for (std::uint32_t i = 0; i < add->stdPPSCount; ++i)
            rec.pps_ids.emplace_back(add->pStdPPSs[i].seq_parameter_set_id,
                                     add->pStdPPSs[i].pic_parameter_set_id);
    }
    rec.sps_total = p->sps.size();
    rec.pps_total = p->pps.size();
    return rec;
}

// Takes over the sets of the template first and the added ones after them, so on equal ids the
// added set wins. It runs under the lock of create_parameters, which marks the object dead if this
// fails.
VkResult create_decode_parameters(SessionParameters* p,
                                  const VkVideoSessionParametersCreateInfoKHR* info,
                                  const VkVideoDecodeH264SessionParametersCreateInfoKHR* e) {
    p->max_sps = e->maxStdSPSCount;
    p->max_pps = e->maxStdPPSCount;
    bool from_template = false;
    if (info->videoSessionParametersTemplate != VK_NULL_HANDLE) {
        auto* t = S().use<SessionParameters>(h(info->videoSessionParametersTemplate),
                                             Kind::SessionParameters,
                                             "vkCreateVideoSessionParametersKHR");
        if (t) {
            // A template has to belong to the same session. Another one is reported, but its sets
            // are still taken over.
            if (t->session != p->session)
                S().fault("vkCreateVideoSessionParametersKHR: template of another session");
            for (const auto& x : t->sps) put_decode_sps(p, x);
            for (const auto& x : t->pps) put_decode_pps(p, x);
            from_template = true;
        }
    }
    if (const auto* a = e->pParametersAddInfo) {
        for (std::uint32_t i = 0; i < a->stdSPSCount; ++i) put_decode_sps(p, a->pStdSPSs[i]);
        for (std::uint32_t i = 0; i < a->stdPPSCount; ++i) put_decode_pps(p, a->pStdPPSs[i]);
    }
    auto rec = parameters_record(p, false, e->pParametersAddInfo);
    rec.from_template = from_template;
    // Logged ahead of the capacity check, so a creation that gets refused leaves its record too.
    S().parameter_records.push_back(rec);
    // Compares the totals after merging. A template with SPS 0, an added SPS 0 and a capacity of 1
    // pass, since the second replaces the first.
    if (p->sps.size() > p->max_sps || p->pps.size() > p->max_pps) {
        S().fault("vkCreateVideoSessionParametersKHR: more parameter sets than its capacity");
        return VK_ERROR_TOO_MANY_OBJECTS;
    }
    return VK_SUCCESS;
}

// Unlike a creation, an update may not repeat an id that is already stored. The checks come before
// the first set is put in, so a refused update leaves the stored sets as they were, though its
// sequence number has been taken over.
VkResult update_decode_parameters(SessionParameters* p,
                                  const VkVideoSessionParametersUpdateInfoKHR* info) {
    auto* a = find_in_chain<VkVideoDecodeH264SessionParametersAddInfoKHR>(
        info->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR);
    // An update without H.264 decode sets succeeds and changes nothing, not even the sequence
    // number.
    if (a == nullptr) return VK_SUCCESS;
    // After updates 1 and 2 the next must be 3. A wrong number is reported and then becomes the
    // base for the following one, so a single slip gives a single violation.
    if (info->updateSequenceCount != p->update_count + 1)
        S().fault("vkUpdateVideoSessionParametersKHR: update sequence count does not follow");
    p->update_count = info->updateSequenceCount;
    for (std::uint32_t i = 0; i < a->stdSPSCount; ++i)
        for (const auto& x : p->sps)
            if (x.seq_parameter_set_id == a->pStdSPSs[i].seq_parameter_set_id) {
                S().fault("vkUpdateVideoSessionParametersKHR: SPS id already present");
                return VK_ERROR_INITIALIZATION_FAILED;
            }
    for (std::uint32_t i = 0; i < a->stdPPSCount; ++i)
        for (const auto& x : p->pps)
            if (x.seq_parameter_set_id == a->pStdPPSs[i].seq_parameter_set_id &&
                x.pic_parameter_set_id == a->pStdPPSs[i].pic_parameter_set_id) {
                S().fault("vkUpdateVideoSessionParametersKHR: PPS key already present");
                return VK_ERROR_INITIALIZATION_FAILED;
            }
    // With a capacity of 2, one stored SPS and two added ones make 3, so the update is refused.
    if (p->sps.size() + a->stdSPSCount > p->max_sps ||
        p->pps.size() + a->stdPPSCount > p->max_pps) {
        S().fault("vkUpdateVideoSessionParametersKHR: more parameter sets than its capacity");
        return VK_ERROR_TOO_MANY_OBJECTS;
    }
    for (std::uint32_t i = 0; i < a->stdSPSCount; ++i) put_decode_sps(p, a->pStdSPSs[i]);
    for (std::uint32_t i = 0; i < a->stdPPSCount; ++i) put_decode_pps(p, a->pStdPPSs[i]);
    // Made after the sets were stored, so the totals include them. Refused updates leave no
    // record.
    auto rec = parameters_record(p, true, a);
    rec.update_sequence = info->updateSequenceCount;
    S().parameter_records.push_back(rec);
    return VK_SUCCESS;
}

// Writes the known pattern into the destination picture; the result status goes to the
// active query.
VKAPI_ATTR void VKAPI_CALL cmd_decode(VkCommandBuffer cb, const VkVideoDecodeInfoKHR* info) {
    std::lock_guard lock(S().mutex);
    count("vkCmdDecodeVideoKHR");
    auto* b = cb_of(cb, "vkCmdDecodeVideoKHR");
    if (b == nullptr) return;
    auto* sess = b->session;
    auto* params = b->parameters;
    if (sess == nullptr || params == nullptr) {
        S().fault("vkCmdDecodeVideoKHR: outside a coding scope with parameters");
        return;
    }
    // Reported, but recording goes on with the rest of the checks.
    if (sess->op != VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR)
        S().fault("vkCmdDecodeVideoKHR: not an H.264 decode session");
    auto* src = S().use<Buffer>(h(info->srcBuffer), Kind::Buffer, "vkCmdDecodeVideoKHR");
    auto* view = S().use<View>(h(info->dstPictureResource.imageViewBinding), Kind::ImageView,
                               "vkCmdDecodeVideoKHR");
    DecodeRecord rec;
    rec.coded_extent = info->dstPictureResource.codedExtent;
    rec.dst_layer = info->dstPictureResource.baseArrayLayer;
    rec.src_range = info->srcBufferRange;
    // A bad buffer handle has been reported by the lookup and is logged as a size of 0.
    rec.src_size = src ? src->size : 0;
    rec.begin_slots = b->begin_slots;
    rec.reset = b->reset_in_scope;
    const VkExtent2D ext = rec.coded_extent;
    if (ext.width > sess->info.maxCodedExtent.width ||
        ext.height > sess->info.maxCodedExtent.height)
        S().fault("vkCmdDecodeVideoKHR: coded extent beyond the session's");
    // The picture has to fit the image in width and height, and its layer has to exist. The tests
    // on view guard against a handle that the lookup turned down.
    if (view && view->image &&
        (ext.width > view->image->info.extent.width ||
         ext.height > view->image->info.extent.height ||
         rec.dst_layer >= view->image->info.arrayLayers))
        S().fault("vkCmdDecodeVideoKHR: destination picture outside its image");
    if (src && info->srcBufferOffset + info->srcBufferRange > src->size)
        S().fault("vkCmdDecodeVideoKHR: bitstream range outside the buffer");
    // A null src fails this test as well, so a bad buffer handle gives a second violation here.
    if (!(src && (src->usage & VK_BUFFER_USAGE_VIDEO_DECODE_SRC_BIT_KHR)))
        S().fault("vkCmdDecodeVideoKHR: bitstream buffer without VIDEO_DECODE_SRC");
    if (info->referenceSlotCount > sess->info.maxActiveReferencePictures)
        S().fault("vkCmdDecodeVideoKHR: more active references than the session allows");
    if (info->pSetupReferenceSlot) {
        rec.setup_slot = info->pSetupReferenceSlot->slotIndex;
        if (rec.setup_slot < 0 ||
            rec.setup_slot >= static_cast<std::int32_t>(sess->info.maxDpbSlots))
            S().fault("vkCmdDecodeVideoKHR: setup slot outside the DPB");
        // Same rule as for an encode: the setup slot was named at begin, or an entry of -1 leaves
        // room for it.
        if (std::find(b->begin_slots.begin(), b->begin_slots.end(), -1) == b->begin_slots.end() &&
            std::find(b->begin_slots.begin(), b->begin_slots.end(), rec.setup_slot) ==
                b->begin_slots.end())
            S().fault("vkCmdDecodeVideoKHR: setup slot not bound at begin");
    }
    for (std::uint32_t i = 0; i < info->referenceSlotCount; ++i) {
        std::int32_t slot = info->pReferenceSlots[i].slotIndex;
        rec.reference_slots.push_back(slot);
        if (slot < 0 || slot >= static_cast<std::int32_t>(sess->info.maxDpbSlots))
            S().fault("vkCmdDecodeVideoKHR: reference slot outside the DPB");
        if (std::find(b->begin_slots.begin(), b->begin_slots.end(), slot) == b->begin_slots.end())
            S().fault("vkCmdDecodeVideoKHR: reference slot not active at begin");
        // The decoded picture replaces what the setup slot holds, so the same slot cannot serve as
        // a reference for it.
        if (slot == rec.setup_slot)
            S().fault("vkCmdDecodeVideoKHR: the setup slot is also a reference");
    }
    auto* h264 = find_in_chain<VkVideoDecodeH264PictureInfoKHR>(
        info->pNext, VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PICTURE_INFO_KHR);
    if (h264 == nullptr || h264->pStdPictureInfo == nullptr) {
        S().fault("vkCmdDecodeVideoKHR: no H.264 picture information");
    } else {
        const auto& pic = *h264->pStdPictureInfo;
        rec.idr = pic.flags.IdrPicFlag;
        rec.frame_num = pic.frame_num;
        // The structure carries one count for each field; element 0 belongs to the top field.
        rec.poc = pic.PicOrderCnt[0];
        rec.sps_id = pic.seq_parameter_set_id;
        rec.pps_id = pic.pic_parameter_set_id;
        rec.slice_count = h264->sliceCount;
        // The SPS is found by its id, the PPS by the pair of ids, which is the key that
        // put_decode_pps stores it under.
        bool sps = false, pps = false;
        for (const auto& x : params->sps) sps = sps || x.seq_parameter_set_id == rec.sps_id;
        for (const auto& x : params->pps)
            pps = pps ||
                  (x.seq_parameter_set_id == rec.sps_id && x.pic_parameter_set_id == rec.pps_id);
        if (!sps || !pps)
            S().fault("vkCmdDecodeVideoKHR: the picture's SPS or PPS is not in the parameters");
        // Slice offsets count from the start of the bitstream range, so each has to be smaller
        // than its length. With a range of 256, 255 is the last one accepted.
        for (std::uint32_t i = 0; i < h264->sliceCount; ++i)
            if (h264->pSliceOffsets[i] >= info->srcBufferRange)
                S().fault("vkCmdDecodeVideoKHR: slice offset outside the bitstream range");
    }
    S().decodes.push_back(rec);
    std::int32_t status = VK_QUERY_RESULT_STATUS_COMPLETE_KHR;
    // The status is settled while the decode is recorded. fail_next_decode therefore has to be
    // called before the recording, as a call between recording and submit would hit the next
    // decode.
    if (!S().next_decode_status.empty()) {
        status = S().next_decode_status.front();
        S().next_decode_status.erase(S().next_decode_status.begin());
    }
    auto* query = b->active_query;
    std::uint32_t qi = b->active_query_index;
    std::uint32_t layer = rec.dst_layer;
    std::uint32_t frame_num = rec.frame_num;
    // Copied for the closure, since info will not be valid when it runs.
    VkOffset2D origin = info->dstPictureResource.codedOffset;
    record(cb, "vkCmdDecodeVideoKHR", [=] {
        std::lock_guard l(S().mutex);
        // With a bad view or an image without memory no pixels are written, but the query below
        // still gets its status.
        if (view != nullptr && view->image != nullptr && view->image->memory != nullptr) {
            Image* img = view->image;
            auto& bytes = img->memory->bytes;
            // Limits the loops to the size of the image. A larger extent has already been reported
            // while recording.
            std::uint32_t w = std::min(ext.width, img->info.extent.width);
            std::uint32_t hh = std::min(ext.height, img->info.extent.height);
            VkDeviceSize y0 = plane_offset(*img, layer, VK_IMAGE_ASPECT_PLANE_0_BIT);
            VkDeviceSize c0 = plane_offset(*img, layer, VK_IMAGE_ASPECT_PLANE_1_BIT);
            std::uint32_t yw = plane_width(*img, VK_IMAGE_ASPECT_PLANE_0_BIT);
            std::uint32_t cw = plane_width(*img, VK_IMAGE_ASPECT_PLANE_1_BIT);
            auto ox = static_cast<std::uint32_t>(origin.x),
                 oy = static_cast<std::uint32_t>(origin.y);
            for (std::uint32_t y = 0; y < hh; ++y)
                for (std::uint32_t x = 0; x < w; ++x) {
                    // The address includes the coded offset, but the pattern gets coordinates
                    // counted from the picture's own corner. A decoded picture therefore looks the
                    // same wherever it is placed. Bytes outside the memory are skipped.
                    VkDeviceSize at = y0 + VkDeviceSize{oy + y} * yw + ox + x;
                    if (at < bytes.size()) bytes[at] = decode_pattern(0, x, y, frame_num);
                }
            // Chroma has half the size in both directions and two bytes for each position. With an
            // x offset of 4, x = 1 in the first row gives (4 / 2 + 1) * 2 = 6 bytes after the
            // start of the plane. Patterns 1 and 2 fill the two bytes.
            for (std::uint32_t y = 0; y < hh / 2; ++y)
                for (std::uint32_t x = 0; x < w / 2; ++x) {
                    VkDeviceSize at = c0 + (VkDeviceSize{oy / 2 + y} * cw + ox / 2 + x) * 2;
                    if (at + 1 < bytes.size()) {
                        bytes[at] = decode_pattern(1, x, y, frame_num);
                        bytes[at + 1] = decode_pattern(2, x, y, frame_num);
                    }
                }
        }
        // Index and pool size are compared here because the query index was taken over unchecked
        // at begin. The end of the query then marks the slot as submitted.
        if (query && qi < query->count) query->results[qi] = {true, false, 0, 0, status};
    });
}
}  // namespace

// End of the lookup chain: what this table answers is what the caller of vkGetInstanceProcAddr or
// vkGetDeviceProcAddr gets.
PFN_vkVoidFunction fake_video_proc(const char* name) {
#define E(n, f) TAVRO_FAKE_PROC(n, f)
    static const detail::ProcEntry entries[] = {
        E("vkCreateVideoSessionKHR", create_session),
        E("vkDestroyVideoSessionKHR", destroy_session),
        E("vkGetVideoSessionMemoryRequirementsKHR", session_memory),
        E("vkBindVideoSessionMemoryKHR", bind_session_memory),
        E("vkCreateVideoSessionParametersKHR", create_parameters),
        E("vkUpdateVideoSessionParametersKHR", update_parameters),
        E("vkDestroyVideoSessionParametersKHR", destroy_parameters),
        E("vkGetEncodedVideoSessionParametersKHR", get_encoded_parameters),
        E("vkCmdBeginVideoCodingKHR", cmd_begin_coding),
        E("vkCmdEndVideoCodingKHR", cmd_end_coding),
        E("vkCmdControlVideoCodingKHR", cmd_control_coding),
        E("vkCmdEncodeVideoKHR", cmd_encode),
        E("vkCmdDecodeVideoKHR", cmd_decode),
    };
#undef E
    return detail::find_proc(entries, name);
}

// Builds the spec of a device that can do H.264 and H.265 in both directions. It is returned by
// value, so a test can take parts away before it installs the device.
PhysicalDeviceSpec full_video_device() {
    PhysicalDeviceSpec s;
    s.extensions = {"VK_KHR_video_queue",        "VK_KHR_video_maintenance1",
                    "VK_KHR_video_decode_queue", "VK_KHR_video_decode_h264",
                    "VK_KHR_video_decode_h265",  "VK_KHR_video_encode_queue",
                    "VK_KHR_video_encode_h264",  "VK_KHR_video_encode_h265",
                    "VK_KHR_timeline_semaphore", "VK_KHR_sampler_ycbcr_conversion"};
    constexpr VkQueueFlags gct =
        VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    // The position is the family index: 0 for graphics, 1 for transfer, 2 for compute, 3 for
    // decode and 4 for encode. The video families also support result status queries.
    s.families = {
        {gct, 1, 0, false},
        {VK_QUEUE_TRANSFER_BIT, 2, 0, false},
        {VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 2, 0, false},
        {VK_QUEUE_VIDEO_DECODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT, 1,
         VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR |
             VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR,
         true},
        {VK_QUEUE_VIDEO_ENCODE_BIT_KHR | VK_QUEUE_TRANSFER_BIT, 2,
         VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR |
             VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR,
         true},
    };
    // Profile numbers of H.264: 66 is Baseline, 77 Main and 100 High. The empty braces keep the
    // defaults of the spec types.
    for (std::uint32_t idc : {66u, 77u, 100u}) {
        s.decode_h264[idc] = {};
        s.encode_h264[idc] = {};
    }
    // Profile number 1 is Main in H.265.
    s.decode_h265[1] = {};
    s.decode_h265[1].max_level_idc = 8;  // 5.1
    s.encode_h265[1] = {};
    s.encode_h265[1].max_level_idc = 8;  // 5.1
    return s;
}

Driver::Driver() : state_(std::make_unique<State>()) {}

// One driver for the whole process, created at the first call. Vulkan entry points are plain
// functions without room for a context, so they reach the state through this one.
Driver& Driver::get() {
    static Driver d;
    return d;
}

// Starts over with a new set of devices, which the next vkCreateInstance turns into records. Logs,
// counts and queued failures are emptied too, so one test does not see those of another.
void Driver::reset(std::vector<PhysicalDeviceSpec> devices) {
    detail::reset_graphics();
    std::lock_guard lock(state_->mutex);
    state_->specs = std::move(devices);
    // Frees the records. Handles and raw pointers from before the reset must not be used
    // afterwards, and closures that captured them go along with their command buffers.
    state_->objects.clear();
    state_->created.clear();
    state_->violations.clear();
    state_->calls.clear();
    state_->encodes.clear();
    state_->controls.clear();
    state_->barriers.clear();
    state_->next_submit.clear();
    state_->decodes.clear();
    state_->parameter_records.clear();
    state_->next_decode_status.clear();
}

// Returns a copy of layer 0. A bad handle is recorded as a violation, which the free function
// image_bytes does not do.
std::vector<std::uint8_t> Driver::image_bytes(VkImage image) {
    std::lock_guard lock(state_->mutex);
    auto* img = state_->use<Image>(h(image), Kind::Image, "image_bytes");
    if (img == nullptr || img->memory == nullptr) return {};
    // A copy with one layer gives the size of a single layer, while the stored info would give the
    // size of all of them.
    VkImageCreateInfo one = img->info;
    one.arrayLayers = 1;
    auto begin = img->memory->bytes.begin() + static_cast<std::ptrdiff_t>(img->offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(image_size(one))};
}

// Like the other getters, it returns a copy made under the lock, so what a test holds does not
// change when more work is recorded.
std::vector<DecodeRecord> Driver::decodes() {
    std::lock_guard lock(state_->mutex);
    return state_->decodes;
}
std::vector<ParametersRecord> Driver::parameter_records() {
    std::lock_guard lock(state_->mutex);
    return state_->parameter_records;
}
// Calls add up: two of them set the status of the next two decodes, in that order.
void Driver::fail_next_decode(std::int32_t status) {
    std::lock_guard lock(state_->mutex);
    state_->next_decode_status.push_back(status);
}

std::vector<BarrierRecord> Driver::barriers() {
    std::lock_guard lock(state_->mutex);
    return state_->barriers;
}

// One entry is used for each vkQueueSubmit2 call, however many batches that call carries. Queueing
// VK_SUCCESS first moves the failure to a later call.
void Driver::fail_next_submit(VkResult r) {
    std::lock_guard lock(state_->mutex);
    state_->next_submit.push_back(r);
}

PFN_vkGetInstanceProcAddr Driver::entry() const {
    return get_instance_proc_addr;
}

std::vector<DeviceCreateRecord> Driver::created_devices() {
    std::lock_guard lock(state_->mutex);
    return state_->created;
}
std::vector<std::string> Driver::violations() {
    std::lock_guard lock(state_->mutex);
    return state_->violations;
}
// A name that was never counted gives 0. Some entry points, such as vkMapMemory, do not count
// their calls, so they read as 0 even when they were used.
int Driver::calls(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    return state_->calls[name];
}
std::vector<EncodeRecord> Driver::encodes() {
    std::lock_guard lock(state_->mutex);
    return state_->encodes;
}
std::vector<ControlRecord> Driver::controls() {
    std::lock_guard lock(state_->mutex);
    return state_->controls;
}
// Leak check for the end of a test. Physical devices and queues are left out, because no Vulkan
// call destroys them. Command buffers do count, until their pool is destroyed. The graphics
// objects are kept elsewhere and added first.
std::size_t Driver::live_objects() {
    std::size_t n = detail::live_graphics_objects();
    std::lock_guard lock(state_->mutex);
    for (const auto& o : state_->objects)
        if (o->alive && o->kind != Kind::PhysicalDevice && o->kind != Kind::Queue) ++n;
    return n;
}

namespace detail {

// Like the helpers below, it takes the mutex itself, so it must not be called by code that already
// holds it.
void fault(std::string what) {
    std::lock_guard lock(S().mutex);
    S().fault(std::move(what));
}

void count_call(const char* name) {
    std::lock_guard lock(S().mutex);
    count(name);
}

// Also reports a bad handle. A destroyed device is reported as well but still gives true, because
// its record is known.
bool known_device(VkDevice device, const char* call) {
    std::lock_guard lock(S().mutex);
    return dev_of(device, call) != nullptr;
}

// Puts a closure among the others of the buffer, so it runs in recording order with them. It is
// called without the mutex and may therefore use the helpers here that lock.
void record_command(VkCommandBuffer buffer, const char* call, std::function<void()> fn) {
    std::lock_guard lock(S().mutex);
    record(buffer, call, std::move(fn));
}

// Resolves a view to the address, size and texel size of the plane and layer it shows. Each empty
// result goes with a violation, except for a view whose image was not valid when the view was
// created. The address leads into the stored bytes and holds until the memory is freed or the
// driver reset.
std::optional<PlaneRef> view_plane(VkImageView view, const char* call) {
    std::lock_guard lock(S().mutex);
    auto* v = S().use<View>(h(view), Kind::ImageView, call);
    if (v == nullptr || v->image == nullptr) return std::nullopt;
    const Image& img = *v->image;
    if (img.memory == nullptr) {
        S().fault(fmt::format("{}: image without memory", call));
        return std::nullopt;
    }
    const VkImageAspectFlags aspect = v->info.subresourceRange.aspectMask;
    PlaneRef p;
    p.width = plane_width(img, aspect);
    p.height = img.info.extent.height;
    // plane_width has already halved the width of a chroma plane. The height is halved here and
    // rounded up too, so 5 rows of luma have 3 of chroma.
    if (img.info.format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM &&
        (aspect & VK_IMAGE_ASPECT_PLANE_1_BIT))
        p.height = (p.height + 1) / 2;
    p.texel = texel_size(img, aspect);
    // Taken from the view and not from the image, since a view of a single plane has a format of
    // its own.
    p.format = v->info.format;
    const VkDeviceSize offset = plane_offset(img, v->info.subresourceRange.baseArrayLayer, aspect);
    // Covers the plane from its first to its last byte, so whoever gets the result can stay within
    // width and height without another check against the memory.
    if (offset + VkDeviceSize{p.width} * p.height * p.texel > img.memory->bytes.size()) {
        S().fault(fmt::format("{}: view outside its image's memory", call));
        return std::nullopt;
    }
    p.data = img.memory->bytes.data() + offset;
    return p;
}

}  // namespace detail

// Returns the bytes of all layers and stays silent about a bad handle, for which the result is
// empty. It does not ask whether the image still lives, so the content can be read after the image
// is destroyed, as long as its memory has not been freed.
std::vector<std::uint8_t> image_bytes(VkImage image) {
    std::lock_guard lock(S().mutex);
    auto* o = reinterpret_cast<Obj*>(image);
    auto& objects = S().objects;
    // The search goes first, so that the kind is read only through an address known to be a
    // record.
    if (std::none_of(objects.begin(), objects.end(), [&](const auto& x) { return x.get() == o; }) ||
        o->kind != Kind::Image)
        return {};
    const auto* img = static_cast<const Image*>(o);
    if (img->memory == nullptr) return {};
    const auto begin = img->memory->bytes.begin() + static_cast<std::ptrdiff_t>(img->offset);
    // Cut to what the memory holds after the offset, so an image bound to an allocation that is
    // too small gives fewer bytes.
    const VkDeviceSize size =
        std::min<VkDeviceSize>(image_size(img->info), img->memory->bytes.size() - img->offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(size)};
}

// Puts the driver in the loader's place for as long as the object lives. The reset comes first, so
// the first call through the new entry already meets the new devices.
Installed::Installed(std::vector<PhysicalDeviceSpec> devices) {
    Driver::get().reset(std::move(devices));
    LoaderTestAccess::set_instance_proc_addr_override(Driver::get().entry());
}

// Gives the loader its place back but leaves the driver's state alone, so violations and records
// can still be read afterwards, up to the next reset.
Installed::~Installed() {
    LoaderTestAccess::set_instance_proc_addr_override(nullptr);
}

}  // namespace tavro::gpu::fake
