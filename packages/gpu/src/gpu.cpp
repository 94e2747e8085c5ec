/*
 * Opens the Vulkan loader at run time, lists the adapters it offers and creates logical devices on
 * them. Control runs from Instance::create to enumerate_adapters, then to
 * VulkanAdapter::request_device, which picks a queue family, creates the VkDevice, wraps it with
 * device_from_raw and finishes in create_device_from_raw. The last two steps also take a VkDevice
 * that was made elsewhere. Function pointers are fetched into one table per instance and one per
 * device, and later calls go through those. Adapters hold the Instance by shared pointer, and
 * Device and Queue share one RawDevice, so the lower object outlives its users.
 */
#include "gpu/gpu.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tavro::gpu {

namespace {

bool has_name(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The user pointer is the heap-held std::function that Instance::create keeps in on_message_.
// Returning VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask the
// layer to abort it.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void* user) {
    auto* sink = static_cast<std::function<void(std::string_view)>*>(user);
    if (sink != nullptr && *sink && data != nullptr && data->pMessage != nullptr)
        (*sink)(data->pMessage);
    return VK_FALSE;
}

}  // namespace

// While this holds a pointer, Instance::create resolves its entry points through it and does not
// open libvulkan, so library_ stays empty. A null pointer selects the real loader.
Seam<PFN_vkGetInstanceProcAddr, LoaderTestAccess> instance_proc_addr_override;

std::string_view texture_format_name(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm:
            return "R8Unorm";
        case TextureFormat::Rg8Unorm:
            return "Rg8Unorm";
        case TextureFormat::Rgba8Unorm:
            return "Rgba8Unorm";
        case TextureFormat::Bgra8Unorm:
            return "Bgra8Unorm";
        case TextureFormat::Rgba8UnormSrgb:
            return "Rgba8UnormSrgb";
        case TextureFormat::Nv12:
            break;
    }
    return "NV12";
}

// The NV12 format has a full-size 8-bit luma plane and a half-size plane of interleaved chroma
// pairs, which is why views, uploads and copies treat it plane by plane. Nv12 leaves the switch
// and takes the final return, so a new enumerator needs its own case or it would map to NV12 too.
VkFormat vk_format(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm:
            return VK_FORMAT_R8_UNORM;
        case TextureFormat::Rg8Unorm:
            return VK_FORMAT_R8G8_UNORM;
        case TextureFormat::Rgba8Unorm:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case TextureFormat::Bgra8Unorm:
            return VK_FORMAT_B8G8R8A8_UNORM;
        case TextureFormat::Rgba8UnormSrgb:
            return VK_FORMAT_R8G8B8A8_SRGB;
        case TextureFormat::Nv12:
            break;
    }
    return VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
}

// Joins the names of the set bits in table order, not in the order the caller combined them.
// CopySrc with TextureBinding gives "TextureUsages(COPY_SRC | TEXTURE_BINDING)", and an empty set
// gives "TextureUsages(0x0)".
std::string texture_usages_debug(TextureUsages u) {
    static constexpr std::pair<TextureUsage, const char*> names[] = {
        {TextureUsage::CopySrc, "COPY_SRC"},
        {TextureUsage::CopyDst, "COPY_DST"},
        {TextureUsage::TextureBinding, "TEXTURE_BINDING"},
        {TextureUsage::StorageBinding, "STORAGE_BINDING"},
        {TextureUsage::RenderAttachment, "RENDER_ATTACHMENT"},
    };
    std::string out = "TextureUsages(";
    bool first = true;
    for (const auto& [bit, name] : names) {
        if ((u & static_cast<TextureUsages>(bit)) == 0) continue;
        if (!first) out += " | ";
        out += name;
        first = false;
    }
    if (first) out += "0x0";
    return out + ")";
}

std::string DeviceError::text() const {
    switch (kind) {
        case Kind::OutOfMemory:
            return "Out of memory";
        case Kind::Lost:
            return "Device is lost";
        case Kind::Unexpected:
            break;
    }
    return "Unexpected error variant (driver implementation is at fault)";
}

// Host and device memory exhaustion fold into one kind. Any code without a case, VK_SUCCESS
// included, becomes Unexpected, so call this only with a result already known to be a failure.
DeviceError DeviceError::from(VkResult r) {
    switch (r) {
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return {Kind::OutOfMemory};
        case VK_ERROR_DEVICE_LOST:
            return {Kind::Lost};
        default:
            return {Kind::Unexpected};
    }
}

// Has three outcomes. A machine with no loader or no compatible driver gets a valid Instance whose
// instance_ is null, and enumerate_adapters then returns an empty list. A broken loader, a missing
// validation layer or any other creation failure is an error. Otherwise the instance is live and
// its function table is filled.
std::expected<std::shared_ptr<Instance>, InstanceError> Instance::create(
    const InstanceDescriptor& descriptor) {
    std::shared_ptr<Instance> self(new Instance());
    PFN_vkGetInstanceProcAddr gipa = instance_proc_addr_override.get();
    if (gipa == nullptr) {
        void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return self;  // no loader: no adapters
        // Ownership is taken before the symbol lookup so that the error return below also closes
        // the library. The handle must stay open as long as the instance, because the function
        // pointers lead into code it loaded.
        self->library_ = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
        gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
        if (gipa == nullptr)
            return std::unexpected(
                InstanceError{"the Vulkan loader has no vkGetInstanceProcAddr", {}});
    }
    self->gipa_ = gipa;
    // With a null instance the loader resolves only global commands such as these three.
    // Instance-level functions have to wait until the instance exists.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    auto enum_ext = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        gipa(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"));
    auto enum_layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
        gipa(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties"));
    if (create == nullptr || enum_ext == nullptr)
        return std::unexpected(
            InstanceError{"the Vulkan loader lacks its global entry points", {}});

    std::vector<std::string> offered;
    std::uint32_t count = 0;
    // The first call asks for the count and the second fills the array. The second may return
    // VK_INCOMPLETE, which is positive, if the list grew in between, so results from VK_SUCCESS
    // upwards are accepted and the array is cut to what was written. A failure leaves the offered
    // list empty, which turns debug utils off and is not an error.
    if (enum_ext(nullptr, &count, nullptr) == VK_SUCCESS) {
        std::vector<VkExtensionProperties> props(count);
        if (enum_ext(nullptr, &count, props.data()) >= VK_SUCCESS) {
            props.resize(count);
            for (const auto& p : props) offered.emplace_back(p.extensionName);
        }
    }
    std::vector<const char*> layers;
    // Validation is a hard requirement once requested, unlike debug utils, which is dropped when
    // the extension is not offered. The layer query function matters only here, so its absence
    // counts as the layer not being found.
    if (descriptor.validation) {
        bool found = false;
        if (enum_layers != nullptr) {
            std::uint32_t n = 0;
            enum_layers(&n, nullptr);
            std::vector<VkLayerProperties> props(n);
            enum_layers(&n, props.data());
            for (std::uint32_t i = 0; i < n; ++i)
                if (std::strcmp(props[i].layerName, "VK_LAYER_KHRONOS_validation") == 0)
                    found = true;
        }
        if (!found)
            return std::unexpected(InstanceError{"the validation layer is not installed", {}});
        layers.push_back("VK_LAYER_KHRONOS_validation");
    }
    bool debug_utils = (descriptor.debug_utils || descriptor.validation) &&
                       has_name(offered, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (debug_utils) self->extensions_.emplace_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // These pointers refer to the strings inside extensions_, so that vector must not change
    // between here and the vkCreateInstance call.
    std::vector<const char*> ext_ptrs;
    for (const auto& e : self->extensions_) ext_ptrs.push_back(e.c_str());

    auto app = vk_init<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "tavro-desktop";
    app.pEngineName = "tavro-gpu";
    app.apiVersion = VK_API_VERSION_1_3;
    auto info = vk_init<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<std::uint32_t>(ext_ptrs.size());
    info.ppEnabledExtensionNames = ext_ptrs.data();

    // The callback is copied to the heap so that its address stays fixed for the messenger's user
    // pointer. It has to be in place before the create call, which can already emit messages.
    self->on_message_ =
        std::make_unique<std::function<void(std::string_view)>>(descriptor.on_message);
    auto messenger = vk_init<VkDebugUtilsMessengerCreateInfoEXT>(
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = on_debug_message;
    messenger.pUserData = self->on_message_.get();
    // Chaining the messenger to the create info covers messages raised inside vkCreateInstance and
    // vkDestroyInstance, when a separate messenger object cannot exist. The object created further
    // down covers the time between.
    if (debug_utils && descriptor.on_message) info.pNext = &messenger;

    VkResult r = create(&info, nullptr, &self->instance_);
    // A loader without a usable driver is treated like a missing loader. The extension list is
    // cleared because nothing was enabled, and the null handle makes the destructor return at
    // once.
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER) {
        self->instance_ = VK_NULL_HANDLE;
        self->extensions_.clear();
        return self;  // no driver: no adapters
    }
    if (r != VK_SUCCESS)
        return std::unexpected(InstanceError{"vkCreateInstance failed",
                                             fmt::format("VkResult {}", static_cast<int>(r))});
// Each listed function is looked up by its own stringized name and stored in the field of the same
// name. A name the loader does not know leaves a null field.
#define TAVRO_GPU_LOAD(name) \
    self->fns_.name = reinterpret_cast<PFN_##name>(gipa(self->instance_, #name));
    TAVRO_GPU_INSTANCE_FUNCTIONS(TAVRO_GPU_LOAD)
#undef TAVRO_GPU_LOAD
    if (debug_utils && descriptor.on_message) {
        auto make = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            gipa(self->instance_, "vkCreateDebugUtilsMessengerEXT"));
        if (make != nullptr) make(self->instance_, &messenger, nullptr, &self->messenger_);
    }
    return self;
}

// The messenger is a child of the instance, so it goes first. The members, among them the message
// callback and the library handle, are released after this body has run, so both are still valid
// during these calls.
Instance::~Instance() {
    if (instance_ == VK_NULL_HANDLE) return;
    if (messenger_ != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            gipa_(instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy != nullptr) destroy(instance_, messenger_, nullptr);
    }
    if (fns_.vkDestroyInstance != nullptr) fns_.vkDestroyInstance(instance_, nullptr);
}

// Adapters capture shared_from_this, so the Instance has to be owned by a shared_ptr, as create
// arranges. A null instance or a failed query gives an empty list. The second query tolerates
// VK_INCOMPLETE, and the resize drops entries that were not written.
std::vector<Adapter> Instance::enumerate_adapters() {
    std::vector<Adapter> out;
    if (instance_ == VK_NULL_HANDLE || fns_.vkEnumeratePhysicalDevices == nullptr) return out;
    std::uint32_t count = 0;
    if (fns_.vkEnumeratePhysicalDevices(instance_, &count, nullptr) != VK_SUCCESS) return out;
    std::vector<VkPhysicalDevice> devices(count);
    if (fns_.vkEnumeratePhysicalDevices(instance_, &count, devices.data()) < VK_SUCCESS) return out;
    devices.resize(count);
    for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties props{};
        fns_.vkGetPhysicalDeviceProperties(pd, &props);
        // The layer needs Vulkan 1.3 (synchronization2, timeline semaphores).
        if (props.apiVersion < VK_API_VERSION_1_3) continue;
        AdapterInfo info;
        info.name =
            std::string(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName));
        info.backend = Backend::Vulkan;
        info.vendor = props.vendorID;
        info.device = props.deviceID;
        info.device_type = props.deviceType;
        out.emplace_back(VulkanAdapter(shared_from_this(), pd), std::move(info));
    }
    return out;
}

// Builds an entry that carries only a name and Backend::Empty; no Vulkan adapter is attached to
// it.
Adapter Adapter::other_backend(std::string name) {
    Adapter a;
    a.info_.name = std::move(name);
    a.info_.backend = Backend::Empty;
    return a;
}

Adapter::Adapter(VulkanAdapter vulkan, AdapterInfo info)
    : vulkan_(std::move(vulkan)), info_(std::move(info)) {}

VulkanAdapter::VulkanAdapter(std::shared_ptr<Instance> instance, VkPhysicalDevice physical_device)
    : instance_(std::move(instance)), physical_device_(physical_device) {}

std::vector<std::string> VulkanAdapter::required_device_extensions(Features features) const {
    std::vector<std::string> out{VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME};
    if (has_feature(features, Feature::TextureFormatNv12))
        out.emplace_back(VK_KHR_SAMPLER_YCBCR_CONVERSION_EXTENSION_NAME);
    return out;
}

// Only NV12 leads to a driver query. The format must support sampling and copies in both
// directions with optimal tiling, the tiling Texture::create uses; lacking one of the three bits
// is enough to refuse.
bool VulkanAdapter::supports(Features features) const {
    if (has_feature(features, Feature::TextureFormatNv12)) {
        VkFormatProperties fp{};
        instance_->functions().vkGetPhysicalDeviceFormatProperties(
            physical_device_, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, &fp);
        constexpr VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                              VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                              VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
        if ((fp.optimalTilingFeatures & need) != need) return false;
    }
    return true;
}

// One bind group becomes one descriptor set, so the device's bound-set limit is the bind group
// limit.
Limits VulkanAdapter::limits() const {
    VkPhysicalDeviceProperties props{};
    instance_->functions().vkGetPhysicalDeviceProperties(physical_device_, &props);
    Limits l;
    l.max_texture_dimension_2d = props.limits.maxImageDimension2D;
    l.max_bind_groups = props.limits.maxBoundDescriptorSets;
    return l;
}

// Fills in the feature structs but leaves them unlinked, because the result is returned by value
// and pointers between its members would refer to the old object. The YCbCr struct joins the chain
// only if the feature was requested and its extension is in the list.
VulkanAdapter::PhysicalDeviceFeatures VulkanAdapter::physical_device_features(
    const std::vector<std::string>& extensions, Features features) const {
    PhysicalDeviceFeatures f;
    f.timeline_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
    f.timeline_.timelineSemaphore = VK_TRUE;
    f.dynamic_rendering_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES;
    f.dynamic_rendering_.dynamicRendering = VK_TRUE;
    f.ycbcr_.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES;
    f.ycbcr_.samplerYcbcrConversion = VK_TRUE;
    f.want_ycbcr_ = has_feature(features, Feature::TextureFormatNv12) &&
                    has_name(extensions, VK_KHR_SAMPLER_YCBCR_CONVERSION_EXTENSION_NAME);
    return f;
}

// Puts these structs in front of whatever chain the create info already has. From request_device
// with NV12 the order becomes YCbCr, timeline, dynamic rendering, synchronization2. The create
// info then points into this object, so it must stay in place and alive until vkCreateDevice
// returns. A second call with the same info would link the chain into a loop.
void VulkanAdapter::PhysicalDeviceFeatures::add_to_device_create_info(VkDeviceCreateInfo& info) {
    info.pEnabledFeatures = &core_;
    dynamic_rendering_.pNext = const_cast<void*>(info.pNext);
    timeline_.pNext = &dynamic_rendering_;
    if (want_ycbcr_) {
        ycbcr_.pNext = &timeline_;
        info.pNext = &ycbcr_;
    } else {
        info.pNext = &timeline_;
    }
}

// Wraps a VkDevice without taking ownership of it; request_device sets owns_device_ afterwards for
// devices it created. The drop callback is stored before the checks, so it runs on failure as well
// as at the normal end of life. On failure the stored handle is cleared, so the destructor neither
// waits on the device nor destroys it.
std::expected<std::shared_ptr<RawDevice>, DeviceError> VulkanAdapter::device_from_raw(
    VkDevice device, PFN_vkGetDeviceProcAddr gdpa, std::function<void()> drop_callback,
    std::vector<std::string> extensions, Features features, std::uint32_t family_index,
    std::uint32_t queue_index) const {
    std::shared_ptr<RawDevice> raw(new RawDevice(*this));
    raw->device_ = device;
    raw->family_ = family_index;
    raw->extensions_ = std::move(extensions);
    raw->features_ = features;
    raw->drop_callback_ = std::move(drop_callback);
    if (device == VK_NULL_HANDLE || gdpa == nullptr) {
        raw->device_ = VK_NULL_HANDLE;
        return std::unexpected(
            DeviceError{DeviceError::Kind::Unexpected});  // the destructor runs the callback
    }
#define TAVRO_GPU_LOAD(name) raw->fns_.name = reinterpret_cast<PFN_##name>(gdpa(device, #name));
    TAVRO_GPU_DEVICE_FUNCTIONS(TAVRO_GPU_LOAD)
#undef TAVRO_GPU_LOAD
    if (raw->fns_.vkGetDeviceQueue == nullptr) {
        raw->device_ = VK_NULL_HANDLE;
        return std::unexpected(DeviceError{DeviceError::Kind::Unexpected});
    }
    raw->fns_.vkGetDeviceQueue(device, family_index, queue_index, &raw->queue_);
    return raw;
}

// Returns the lowest memory type that the resource allows and that has all the requested
// properties. With type_bits 0b0110, types 1 and 2 are candidates. Passing 0 for props accepts the
// first allowed type.
std::optional<std::uint32_t> RawDevice::memory_type(std::uint32_t type_bits,
                                                    VkMemoryPropertyFlags props) const {
    VkPhysicalDeviceMemoryProperties mp{};
    adapter_.instance()->functions().vkGetPhysicalDeviceMemoryProperties(adapter_.physical_device(),
                                                                         &mp);
    for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i)
        if ((type_bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & props) == props) return i;
    return std::nullopt;
}

// Waits for the GPU even when the device is borrowed, since submitted work may still be running.
// The callback comes last, when this object has finished with the device, and is moved out first
// so the member is already empty while it runs.
RawDevice::~RawDevice() {
    if (device_ != VK_NULL_HANDLE && fns_.vkDeviceWaitIdle != nullptr)
        fns_.vkDeviceWaitIdle(device_);
    if (owns_device_ && device_ != VK_NULL_HANDLE && fns_.vkDestroyDevice != nullptr)
        fns_.vkDestroyDevice(device_, nullptr);
    if (drop_callback_) {
        auto cb = std::move(drop_callback_);
        drop_callback_ = nullptr;
        cb();
    }
}

// A feature must have been enabled on the raw device and be supported by the adapter. Required
// 0b11 against enabled 0b01 leaves 0b10 missing and fails. Limits are upper bounds: asking for
// 8192 where 8192 is available passes, 16384 does not. On failure the reference to raw is dropped,
// and with the last one the device goes too if it is owned.
std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError>
create_device_from_raw(std::shared_ptr<RawDevice> raw, const DeviceDescriptor& descriptor) {
    const VulkanAdapter& adapter = raw->adapter();
    Features missing = descriptor.required_features & ~raw->features();
    if (missing != 0 || !adapter.supports(descriptor.required_features))
        return std::unexpected(RequestDeviceError{fmt::format(
            "Unsupported features were requested: {:#x}", descriptor.required_features)});
    Limits have = adapter.limits();
    if (descriptor.required_limits.max_texture_dimension_2d > have.max_texture_dimension_2d)
        return std::unexpected(RequestDeviceError{fmt::format(
            "Limit 'max_texture_dimension_2d' value {} is better than allowed {}",
            descriptor.required_limits.max_texture_dimension_2d, have.max_texture_dimension_2d)});
    if (descriptor.required_limits.max_bind_groups > have.max_bind_groups)
        return std::unexpected(RequestDeviceError{
            fmt::format("Limit 'max_bind_groups' value {} is better than allowed {}",
                        descriptor.required_limits.max_bind_groups, have.max_bind_groups)});
    auto device = std::make_shared<Device>(raw, descriptor.label, descriptor.required_features,
                                           descriptor.required_limits);
    // The Device took its own reference above, so the last one can be moved here. Moving it any
    // earlier would hand the Device a null pointer.
    auto queue = std::make_shared<Queue>(std::move(raw));
    return std::pair{std::move(device), std::move(queue)};
}

// Uses the first queue family that offers graphics, compute and transfer together, because one
// queue carries all the work. Features are checked before the VkDevice exists, so an unsupported
// request costs no device creation; limits are checked at the end.
std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError>
VulkanAdapter::request_device(const DeviceDescriptor& descriptor) const {
    const auto& fns = instance_->functions();
    std::uint32_t count = 0;
    fns.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    fns.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &count, families.data());
    std::optional<std::uint32_t> family;
    constexpr VkQueueFlags want =
        VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    for (std::uint32_t i = 0; i < count && !family; ++i)
        if ((families[i].queueFlags & want) == want) family = i;
    if (!family)
        return std::unexpected(RequestDeviceError{"the adapter has no graphics queue family"});
    if (!supports(descriptor.required_features))
        return std::unexpected(RequestDeviceError{fmt::format(
            "Unsupported features were requested: {:#x}", descriptor.required_features)});

    auto extensions = required_device_extensions(descriptor.required_features);
    std::vector<const char*> ptrs;
    for (const auto& e : extensions) ptrs.push_back(e.c_str());
    float priority = 1.0f;
    auto q = vk_init<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    q.queueFamilyIndex = *family;
    q.queueCount = 1;
    q.pQueuePriorities = &priority;
    // The command code records barriers with vkCmdPipelineBarrier2 and submits with
    // vkQueueSubmit2, and both need this feature enabled. It is set as the initial chain, to which
    // add_to_device_create_info prepends the rest.
    auto sync2 = vk_init<VkPhysicalDeviceSynchronization2Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES);
    sync2.synchronization2 = VK_TRUE;
    auto info = vk_init<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = &sync2;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &q;
    info.enabledExtensionCount = static_cast<std::uint32_t>(ptrs.size());
    info.ppEnabledExtensionNames = ptrs.data();
    auto features = physical_device_features(extensions, descriptor.required_features);
    features.add_to_device_create_info(info);
    VkDevice device = VK_NULL_HANDLE;
    VkResult r = fns.vkCreateDevice(physical_device_, &info, nullptr, &device);
    if (r != VK_SUCCESS)
        return std::unexpected(RequestDeviceError{
            fmt::format("vkCreateDevice failed: {}", DeviceError::from(r).text())});
    auto gdpa = fns.vkGetDeviceProcAddr;
    // Queue index 0 matches the single queue requested above. If the wrap fails, the VkDevice
    // still belongs to this function, since the wrapper cleared its own copy of the handle.
    auto raw = device_from_raw(device, gdpa, nullptr, extensions, descriptor.required_features,
                               *family, 0);
    if (!raw) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(gdpa(device, "vkDestroyDevice"));
        if (destroy != nullptr) destroy(device, nullptr);
        return std::unexpected(RequestDeviceError{raw.error().text()});
    }
    (*raw)->owns_device_ = true;
    // Ownership was handed to the RawDevice just before, so a refusal over features or limits here
    // destroys the new device through its destructor.
    return create_device_from_raw(std::move(*raw), descriptor);
}

}  // namespace tavro::gpu
