#pragma once
// Recyclable command buffers from per-family pools, image layout tracking with barriers,
// queue submission with vkQueueSubmit2, and the timeline semaphore that orders the work of one
// encoder or decoder.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/errors.hpp"

namespace tavro::gpu_video {

class Image;

// Per image (VkImage handle) the layout of each array layer after all submitted work.
class ImageLayoutRegistry {
  public:
    struct Map {
        std::unordered_map<std::uint64_t, std::vector<VkImageLayout>> layouts;
    };
    tavro::Guarded<Map>::Guard lock();

  private:
    tavro::Guarded<Map> map_;
};

class CommandPool : public std::enable_shared_from_this<CommandPool> {
  public:
    static std::expected<std::shared_ptr<CommandPool>, VkResult> new_(
        std::shared_ptr<VulkanVideoDevice> device, std::uint32_t family_index);
    ~CommandPool();

    class CommandBuffer;
    std::expected<CommandBuffer, VkResult> begin_buffer();
    void reclaim(std::uint64_t completed);

    // For tests: the sizes of the two lists.
    std::size_t free_count();
    std::size_t in_flight_count();
    const std::shared_ptr<VulkanVideoDevice>& device() const { return device_; }

  private:
    friend class CommandBuffer;
    struct Lists {
        std::vector<VkCommandBuffer> free;
        std::deque<std::pair<std::uint64_t, VkCommandBuffer>> in_flight;
    };
    CommandPool(std::shared_ptr<VulkanVideoDevice> device, VkCommandPool pool)
        : device_(std::move(device)), pool_(pool) {}
    tavro::Guarded<Lists>::Guard locked();

    tavro::Guarded<Lists> lists_;
    std::shared_ptr<VulkanVideoDevice> device_;
    VkCommandPool pool_;
};

using CommandBuffer = CommandPool::CommandBuffer;

class CommandPool::CommandBuffer {
  public:
    CommandBuffer(CommandBuffer&& other) noexcept;
    CommandBuffer& operator=(CommandBuffer&&) = delete;
    ~CommandBuffer();

    VkCommandBuffer handle() const { return buffer_; }
    bool executable() const { return executable_; }

    std::expected<void, VulkanCommonError> transition_image_layout(
        const Image& image, std::uint64_t src_stage, std::uint64_t src_access,
        std::uint64_t dst_stage, std::uint64_t dst_access, VkImageLayout new_layout,
        const VkImageSubresourceRange& range);
    // Consumes the recording buffer.
    std::expected<CommandBuffer, VkResult> end() &&;
    // Called by Queue::submit after a successful submission.
    void mark_submitted(std::uint64_t value) &&;

    // The layouts this buffer has recorded for an image, if any (for tests).
    const std::vector<VkImageLayout>* layout_copy(std::uint64_t image) const;

  private:
    friend class CommandPool;
    CommandBuffer(std::shared_ptr<CommandPool> pool, VkCommandBuffer buffer)
        : pool_(std::move(pool)), buffer_(buffer) {}
    struct Copy {
        std::shared_ptr<ImageLayoutRegistry> registry;
        std::vector<VkImageLayout> layouts;
    };
    std::shared_ptr<CommandPool> pool_;
    std::unordered_map<std::uint64_t, Copy> copies_;
    VkCommandBuffer buffer_;
    bool return_flag_ = true;
    bool executable_ = false;
};

class TimelineSemaphore {
  public:
    static std::expected<TimelineSemaphore, VkResult> new_(std::shared_ptr<LogicalDevice> device,
                                                           std::optional<std::string_view> name);
    TimelineSemaphore(TimelineSemaphore&& o) noexcept
        : device_(std::move(o.device_)), semaphore_(std::exchange(o.semaphore_, VK_NULL_HANDLE)) {}
    TimelineSemaphore& operator=(TimelineSemaphore&&) = delete;
    ~TimelineSemaphore();
    VkSemaphore handle() const { return semaphore_; }

  private:
    TimelineSemaphore(std::shared_ptr<LogicalDevice> d, VkSemaphore s)
        : device_(std::move(d)), semaphore_(s) {}
    std::shared_ptr<LogicalDevice> device_;
    VkSemaphore semaphore_;
};

using SubmissionKind = std::uint8_t;
inline constexpr SubmissionKind kNothingOutstanding = 255;

struct SubmissionTracker {
    std::optional<std::uint64_t> completed;
    std::uint64_t last_submitted_value = 0;
    SubmissionKind last_submitted_kind = kNothingOutstanding;
    TimelineSemaphore semaphore;
    std::uint64_t next_value = 1;
    std::shared_ptr<CommandPool> pool_a;
    std::shared_ptr<CommandPool> pool_b;
    std::shared_ptr<ImageLayoutRegistry> registry = std::make_shared<ImageLayoutRegistry>();
    std::shared_ptr<LogicalDevice> device;

    std::expected<void, VulkanCommonError> wait_for(std::uint64_t value);
};

// Submits one executable buffer signalling the tracker's next value, waiting for its last one.
std::expected<std::uint64_t, VkResult> submit(const QueueRecord& queue, const LogicalDevice& device,
                                              CommandBuffer buffer, SubmissionTracker& tracker,
                                              std::uint64_t wait_stage, std::uint64_t signal_stage,
                                              SubmissionKind kind);
// Rotates over the set's queues, both stage masks ALL_COMMANDS.
std::expected<std::uint64_t, VkResult> submit(QueueSet& set, CommandBuffer buffer,
                                              SubmissionTracker& tracker, SubmissionKind kind);

VkResult set_debug_name(const LogicalDevice& device, VkObjectType type, std::uint64_t handle,
                        std::string_view name);

}  // namespace tavro::gpu_video
