/*
 * Owns the long-lived objects of video coding. A VideoProfile comes first, because sessions,
 * buffers and images are created against its structures by address; the session then takes its own
 * memory, and parameters and query pools follow as thin owners of finished handles. Each handle
 * owner keeps a reference to the logical device, so the device cannot vanish before its children.
 */
#pragma once
// Video session objects: the profile chain, the session with its bound memory, the session
// parameters and the query pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "gpu_video/wrappers/mem.hpp"

namespace tavro::gpu_video {

// A VkVideoProfileInfoKHR with owned extension structures chained to it; the boxes never move.
class VideoProfile {
  public:
    // Erases the type of an extension structure so that different ones fit in one vector; the
    // virtual destructor lets each be deleted through Box.
    struct Box {
        virtual ~Box() = default;
        virtual VkBaseOutStructure* base() = 0;
    };
    // T must be a Vulkan structure that begins with sType and pNext, since base() reinterprets its
    // address as the generic chain header.
    template <typename T>
    struct Boxed : Box {
        explicit Boxed(T v) : value(v) {}
        T value;
        VkBaseOutStructure* base() override {
            return reinterpret_cast<VkBaseOutStructure*>(&value);
        }
    };
    template <typename T>
    static std::unique_ptr<Box> box(T v) {
        return std::make_unique<Boxed<T>>(v);
    }

    VideoProfile(std::vector<std::unique_ptr<Box>> extensions, VkVideoProfileInfoKHR profile);
    // The structures point at one another, so the profile is neither copied nor moved.
    VideoProfile(const VideoProfile&) = delete;
    VideoProfile& operator=(const VideoProfile&) = delete;
    const VkVideoProfileInfoKHR& info() const { return *profile_; }
    // A VkVideoProfileListInfoKHR naming this one profile.
    const VkVideoProfileListInfoKHR& list() const { return *list_; }

  private:
    // Each structure has its own heap allocation, so the addresses in the chain stay valid even
    // when this vector reallocates.
    std::vector<std::unique_ptr<Box>> extensions_;
    std::unique_ptr<VkVideoProfileInfoKHR> profile_;
    std::unique_ptr<VkVideoProfileListInfoKHR> list_;
};

class VideoSession {
  public:
    static std::expected<std::unique_ptr<VideoSession>, VkResult> new_(
        std::shared_ptr<Allocator> allocator, std::shared_ptr<LogicalDevice> device,
        std::uint32_t family, const VideoProfile& profile, VkExtent2D max_extent,
        std::uint32_t max_dpb_slots, std::uint32_t max_active_references,
        VkVideoSessionCreateFlagsKHR flags, const VkExtensionProperties* std_header);
    ~VideoSession();
    VkVideoSessionKHR handle() const { return session_; }
    VkExtent2D max_extent() const { return max_extent_; }
    std::uint32_t max_dpb_slots() const { return max_dpb_slots_; }

  private:
    VideoSession() = default;
    // Freed after the destructor body, when the session can already be gone. The device reference
    // below is dropped before this vector, which works because each allocation reaches the device
    // through its own allocator.
    std::vector<MemoryAllocation> memory_;
    std::shared_ptr<LogicalDevice> device_;
    VkVideoSessionKHR session_ = VK_NULL_HANDLE;
    VkExtent2D max_extent_{};
    std::uint32_t max_dpb_slots_ = 0;
};

class VideoSessionParameters {
  public:
    // Takes over a handle that has already been created; the same handle must not be given to two
    // owners.
    VideoSessionParameters(std::shared_ptr<LogicalDevice> d, VkVideoSessionParametersKHR p)
        : device_(std::move(d)), parameters_(p) {}
    ~VideoSessionParameters();
    VideoSessionParameters(const VideoSessionParameters&) = delete;
    VideoSessionParameters& operator=(const VideoSessionParameters&) = delete;
    VkVideoSessionParametersKHR handle() const { return parameters_; }

  private:
    std::shared_ptr<LogicalDevice> device_;
    VkVideoSessionParametersKHR parameters_;
};

class QueryPool {
  public:
    QueryPool(std::shared_ptr<LogicalDevice> d, VkQueryPool p) : device_(std::move(d)), pool_(p) {}
    ~QueryPool();
    QueryPool(const QueryPool&) = delete;
    QueryPool& operator=(const QueryPool&) = delete;
    VkQueryPool handle() const { return pool_; }

  private:
    std::shared_ptr<LogicalDevice> device_;
    VkQueryPool pool_;
};

}  // namespace tavro::gpu_video
