/*
 * Owns the Vulkan video objects: a profile with its extension chain, a session with its memory,
 * and session parameters and query pools. A VideoProfile comes first, since VideoSession::new_
 * reads it. The session is created, asked for its memory needs, given an allocation for each and
 * bound. Its object holds the parts from the start, so an early return cleans up through the
 * destructor.
 */
#include "gpu_video/wrappers/video.hpp"

namespace tavro::gpu_video {

using gpu::vk_init;

// The profile and the list live on the heap because the list points to the profile; moving the
// owning pointers leaves both addresses unchanged.
VideoProfile::VideoProfile(std::vector<std::unique_ptr<Box>> extensions,
                           VkVideoProfileInfoKHR profile)
    : extensions_(std::move(extensions)),
      profile_(std::make_unique<VkVideoProfileInfoKHR>(profile)),
      list_(std::make_unique<VkVideoProfileListInfoKHR>(
          vk_init<VkVideoProfileListInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR))) {
    // Each structure goes to the head: the chain is the profile, then the last one back to the
    // first.
    auto* head = static_cast<VkBaseOutStructure*>(const_cast<void*>(profile_->pNext));
    // An extension may bring a chain of its own, so the old head is attached to its last
    // structure. With extensions A and B and an existing pNext of P, the result is profile, B, A,
    // P.
    for (auto& e : extensions_) {
        VkBaseOutStructure* s = e->base();
        VkBaseOutStructure* end = s;
        while (end->pNext != nullptr) end = end->pNext;
        end->pNext = head;
        head = s;
    }
    profile_->pNext = head;
    list_->profileCount = 1;
    list_->pProfiles = profile_.get();
}

std::expected<std::unique_ptr<VideoSession>, VkResult> VideoSession::new_(
    std::shared_ptr<Allocator> allocator, std::shared_ptr<LogicalDevice> device,
    std::uint32_t family, const VideoProfile& profile, VkExtent2D max_extent,
    std::uint32_t max_dpb_slots, std::uint32_t max_active_references,
    VkVideoSessionCreateFlagsKHR flags, const VkExtensionProperties* std_header) {
    const auto& fn = device->fn();
    auto info =
        vk_init<VkVideoSessionCreateInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR);
    info.queueFamilyIndex = family;
    info.flags = flags;
    info.pVideoProfile = &profile.info();
    info.pictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    info.maxCodedExtent = max_extent;
    info.referencePictureFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    info.maxDpbSlots = max_dpb_slots;
    info.maxActiveReferencePictures = max_active_references;
    info.pStdHeaderVersion = std_header;
    std::unique_ptr<VideoSession> s(new VideoSession());
    s->device_ = device;
    s->max_extent_ = max_extent;
    s->max_dpb_slots_ = max_dpb_slots;
    VkResult r = fn.vkCreateVideoSessionKHR(device->device(), &info, nullptr, &s->session_);
    if (r != VK_SUCCESS) {
        // Nulled so that the destructor does not try to destroy a session that was never created.
        s->session_ = VK_NULL_HANDLE;
        return std::unexpected(r);
    }
    // The first call gets the count and the second fills the array, whose elements need their
    // sType set beforehand.
    std::uint32_t n = 0;
    r = fn.vkGetVideoSessionMemoryRequirementsKHR(device->device(), s->session_, &n, nullptr);
    if (r != VK_SUCCESS) return std::unexpected(r);
    std::vector<VkVideoSessionMemoryRequirementsKHR> reqs(
        n, vk_init<VkVideoSessionMemoryRequirementsKHR>(
               VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR));
    r = fn.vkGetVideoSessionMemoryRequirementsKHR(device->device(), s->session_, &n, reqs.data());
    if (r != VK_SUCCESS) return std::unexpected(r);
    std::vector<VkBindVideoSessionMemoryInfoKHR> binds;
    for (const auto& req : reqs) {
        auto a =
            allocator->allocate(req.memoryRequirements, 0, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, r);
        if (!a) return std::unexpected(r);
        // Handing the allocation to the session at once means that a failure in a later round, or
        // in the bind, still frees it.
        s->memory_.emplace_back(allocator, *a);
        auto b = vk_init<VkBindVideoSessionMemoryInfoKHR>(
            VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR);
        b.memoryBindIndex = req.memoryBindIndex;
        b.memory = a->memory;
        b.memoryOffset = a->offset;
        b.memorySize = a->size;
        binds.push_back(b);
    }
    r = fn.vkBindVideoSessionMemoryKHR(device->device(), s->session_,
                                       static_cast<std::uint32_t>(binds.size()), binds.data());
    if (r != VK_SUCCESS) return std::unexpected(r);
    return s;
}

// The session is destroyed before the memory bound to it is released. Each allocation frees itself
// through its own allocator pointer, so device_ is not needed for that step.
VideoSession::~VideoSession() {
    if (session_ != VK_NULL_HANDLE)
        device_->fn().vkDestroyVideoSessionKHR(device_->device(), session_, nullptr);
    device_.reset();
    memory_.clear();
}

VideoSessionParameters::~VideoSessionParameters() {
    device_->fn().vkDestroyVideoSessionParametersKHR(device_->device(), parameters_, nullptr);
}

QueryPool::~QueryPool() {
    device_->fn().vkDestroyQueryPool(device_->device(), pool_, nullptr);
}

}  // namespace tavro::gpu_video
