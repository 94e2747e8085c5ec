/*
 * Recycles Vulkan command buffers, tracks the layout of image layers and orders GPU work on a
 * timeline semaphore. A buffer starts in CommandPool::begin_buffer, records barriers against its
 * own copies of the image layouts, is closed by end() and goes to submit(), which signals the next
 * timeline value. A successful submit queues the buffer as in flight under that value and
 * publishes its layouts to the shared registry. SubmissionTracker::wait_for waits for a value and
 * lets the pools take back the buffers it covers.
 */
#include "gpu_video/wrappers/command.hpp"

#include <cstring>

#include "base/panic.hpp"
#include "gpu_video/wrappers/mem.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

template <typename G>
G checked(G guard) {
    if (guard.poisoned()) tavro::panic("a codec lock was poisoned");
    return guard;
}

}  // namespace

tavro::Guarded<ImageLayoutRegistry::Map>::Guard ImageLayoutRegistry::lock() {
    return checked(map_.lock());
}

tavro::Guarded<CommandPool::Lists>::Guard CommandPool::locked() {
    return checked(lists_.lock());
}

// Vulkan ties a pool to one queue family, so its buffers can be submitted only to queues of
// family_index. The result is a shared_ptr because begin_buffer calls shared_from_this().
std::expected<std::shared_ptr<CommandPool>, VkResult> CommandPool::new_(
    std::shared_ptr<VulkanVideoDevice> device, std::uint32_t family_index) {
    const auto& d = *device->device();
    auto info = vk_init<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets single buffers be reset. The destructor of CommandBuffer does so explicitly, and
    // beginning a reclaimed buffer does so implicitly; both need this flag.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = family_index;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkResult r = d.fn().vkCreateCommandPool(d.device(), &info, nullptr, &pool);
    if (r != VK_SUCCESS) return std::unexpected(r);
    return std::shared_ptr<CommandPool>(new CommandPool(std::move(device), pool));
}

CommandPool::~CommandPool() {
    const auto& d = *device_->device();
    d.fn().vkDestroyCommandPool(d.device(), pool_, nullptr);
}

// Reuses the most recently freed buffer or allocates one, then begins it. The lock is held
// throughout because Vulkan wants access to a pool, including through its buffers, to be
// serialised.
std::expected<CommandBuffer, VkResult> CommandPool::begin_buffer() {
    const auto& d = *device_->device();
    auto lists = locked();
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    if (!lists->free.empty()) {
        buffer = lists->free.back();
        lists->free.pop_back();
    } else {
        auto info =
            vk_init<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        info.commandPool = pool_;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkResult r = d.fn().vkAllocateCommandBuffers(d.device(), &info, &buffer);
        if (r != VK_SUCCESS) return std::unexpected(r);
    }
    auto begin = vk_init<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult r = d.fn().vkBeginCommandBuffer(buffer, &begin);
    // A buffer whose begin failed is not returned to the free list.
    if (r != VK_SUCCESS) return std::unexpected(r);
    return CommandBuffer(shared_from_this(), buffer);
}

// Moves finished buffers from the front of in_flight to free. The scan finds the last entry at or
// below completed and takes everything before it too, which relies on values being queued in
// ascending order. With values 3, 5 and 8 and completed at 5, n becomes 2 and the buffers of 3 and
// 5 are freed. If no entry qualifies, n stays 0. Nothing is reset here; the next begin does that.
void CommandPool::reclaim(std::uint64_t completed) {
    auto lists = locked();
    auto& q = lists->in_flight;
    std::size_t n = 0;
    for (std::size_t i = q.size(); i > 0; --i) {
        if (q[i - 1].first <= completed) {
            n = i;
            break;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        lists->free.push_back(q.front().second);
        q.pop_front();
    }
}

std::size_t CommandPool::free_count() {
    return locked()->free.size();
}
std::size_t CommandPool::in_flight_count() {
    return locked()->in_flight.size();
}

// The source is left with a null handle and a false return flag, so its destructor gives nothing
// back and the handle keeps one owner.
CommandBuffer::CommandBuffer(CommandBuffer&& o) noexcept
    : pool_(std::move(o.pool_)),
      copies_(std::move(o.copies_)),
      buffer_(std::exchange(o.buffer_, VK_NULL_HANDLE)),
      return_flag_(std::exchange(o.return_flag_, false)),
      executable_(o.executable_) {}

// Gives back a buffer that was not submitted. After mark_submitted the flag is false, because the
// handle then sits in in_flight and must not become free while the GPU may still run it.
CommandBuffer::~CommandBuffer() {
    if (pool_ && return_flag_ && buffer_ != VK_NULL_HANDLE) {
        const auto& d = *pool_->device_->device();
        auto lists = pool_->locked();
        d.fn().vkResetCommandBuffer(buffer_, 0);
        lists->free.push_back(buffer_);
    }
}

const std::vector<VkImageLayout>* CommandBuffer::layout_copy(std::uint64_t image) const {
    auto it = copies_.find(image);
    return it == copies_.end() ? nullptr : &it->second.layouts;
}

// Records the barriers that bring the given layers to new_layout. The first use of an image copies
// its layouts from the registry, and later calls work on that copy, so other buffers see no change
// until mark_submitted. Only array layers are tracked; mip levels and aspects are passed to the
// barrier but not recorded. An image without a registry entry gives an error.
std::expected<void, VulkanCommonError> CommandBuffer::transition_image_layout(
    const Image& image, std::uint64_t src_stage, std::uint64_t src_access, std::uint64_t dst_stage,
    std::uint64_t dst_access, VkImageLayout new_layout, const VkImageSubresourceRange& range) {
    std::uint64_t key = image.key();
    auto it = copies_.find(key);
    if (it == copies_.end()) {
        auto map = image.registry()->lock();
        auto found = map->layouts.find(key);
        if (found == map->layouts.end())
            return std::unexpected(VulkanCommonError::of(
                VulkanCommonError::Kind::TriedToAccessNonexistentImageState, key));
        it = copies_.emplace(key, Copy{image.registry(), found->second}).first;
    }
    auto& layouts = it->second.layouts;
    std::uint32_t first = range.baseArrayLayer;
    std::uint32_t end = range.layerCount == VK_REMAINING_ARRAY_LAYERS
                            ? static_cast<std::uint32_t>(layouts.size())
                            : first + range.layerCount;
    // The first test also catches wraparound of the 32-bit sum: first 2 with layerCount 0xFFFFFFFE
    // gives end 0. An empty range inside the image passes and records nothing.
    if (first > end || end > layouts.size()) tavro::panic("layer range outside the image");

    const auto& d = *pool_->device_->device();
    auto barrier_for = [&](std::uint32_t run_first, std::uint32_t run_len, VkImageLayout old) {
        auto b = vk_init<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        b.srcStageMask = src_stage;
        b.srcAccessMask = src_access;
        b.dstStageMask = dst_stage;
        b.dstAccessMask = dst_access;
        b.oldLayout = old;
        b.newLayout = new_layout;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image.handle();
        b.subresourceRange = {range.aspectMask, range.baseMipLevel, range.levelCount, run_first,
                              run_len};
        auto dep = vk_init<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        d.fn().vkCmdPipelineBarrier2(buffer_, &dep);
    };
    // A barrier has one oldLayout, so neighbouring layers that share a layout form one run. With
    // layers in A, A, N, B and new_layout N, the barriers cover layers 0 to 1 and layer 3. Layers
    // already in new_layout get no barrier, so for them the call adds no synchronisation either.
    std::uint32_t i = first;
    while (i < end) {
        if (layouts[i] == new_layout) {
            ++i;
            continue;
        }
        std::uint32_t j = i + 1;
        while (j < end && layouts[j] == layouts[i]) ++j;
        barrier_for(i, j - i, layouts[i]);
        i = j;
    }
    for (std::uint32_t l = first; l < end; ++l) layouts[l] = new_layout;
    return {};
}

std::expected<CommandBuffer, VkResult> CommandBuffer::end() && {
    VkResult r;
    {
        const auto& d = *pool_->device_->device();
        auto lists = pool_->locked();
        r = d.fn().vkEndCommandBuffer(buffer_);
    }
    if (r != VK_SUCCESS) return std::unexpected(r);  // *this resets and frees on drop
    executable_ = true;
    return std::move(*this);
}

// Call this only once the queue has accepted the buffer. The handle passes to in_flight, the
// layout copies replace the registry entries, and the cleared flag keeps the destructor away from
// the handle. The pool lock is released before a registry lock is taken.
void CommandBuffer::mark_submitted(std::uint64_t value) && {
    {
        auto lists = pool_->locked();
        lists->in_flight.emplace_back(value, buffer_);
    }
    for (auto& [key, copy] : copies_) {
        auto map = copy.registry->lock();
        map->layouts[key] = std::move(copy.layouts);
    }
    copies_.clear();
    return_flag_ = false;
}

TimelineSemaphore::~TimelineSemaphore() {
    if (device_ && semaphore_ != VK_NULL_HANDLE)
        device_->fn().vkDestroySemaphore(device_->device(), semaphore_, nullptr);
}

std::expected<TimelineSemaphore, VkResult> TimelineSemaphore::new_(
    std::shared_ptr<LogicalDevice> device, std::optional<std::string_view> name) {
    auto type = vk_init<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    auto info = vk_init<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    info.pNext = &type;
    VkSemaphore s = VK_NULL_HANDLE;
    VkResult r = device->fn().vkCreateSemaphore(device->device(), &info, nullptr, &s);
    if (r != VK_SUCCESS) return std::unexpected(r);
    // The object owns the handle from here on, so a failed naming call below destroys the
    // semaphore on return.
    TimelineSemaphore out(device, s);
    if (name) {
        r = set_debug_name(*device, VK_OBJECT_TYPE_SEMAPHORE, reinterpret_cast<std::uint64_t>(s),
                           *name);
        if (r != VK_SUCCESS) return std::unexpected(r);
    }
    return out;
}

// Blocks until the timeline reaches value, then reclaims buffers from both pools. A value at or
// below completed skips the wait. A value that was not submitted is refused, because the wait has
// no timeout and could block forever.
std::expected<void, VulkanCommonError> SubmissionTracker::wait_for(std::uint64_t value) {
    if (!(completed && *completed >= value)) {
        if (last_submitted_kind == kNothingOutstanding || value > last_submitted_value)
            return std::unexpected(
                VulkanCommonError::of(VulkanCommonError::Kind::SemaphoreWaitOnUnsignaledValue));
        auto info = vk_init<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
        VkSemaphore s = semaphore.handle();
        info.semaphoreCount = 1;
        info.pSemaphores = &s;
        info.pValues = &value;
        VkResult r = device->fn().vkWaitSemaphores(device->device(), &info, UINT64_MAX);
        if (r != VK_SUCCESS) return std::unexpected(VulkanCommonError::vk(r));
        // Only the latest value leaves nothing for the next submit to wait on. With
        // last_submitted_value 7, waiting for 5 keeps the kind and waiting for 7 clears it.
        if (value == last_submitted_value) last_submitted_kind = kNothingOutstanding;
        completed = value;
    }
    if (pool_a) pool_a->reclaim(value);
    if (pool_b) pool_b->reclaim(value);
    return {};
}

// Chains the submissions of one tracker, even across queues: each waits for the last submitted
// value and signals its own. With 4 submitted last and next_value 5, this waits for 4 and signals
// 5. A failed submit still uses up its value, but last_submitted_value stays at 4, so the next
// call waits for 4 and signals 6.
std::expected<std::uint64_t, VkResult> submit(const QueueRecord& queue, const LogicalDevice& device,
                                              CommandBuffer buffer, SubmissionTracker& tracker,
                                              std::uint64_t wait_stage, std::uint64_t signal_stage,
                                              SubmissionKind kind) {
    std::uint64_t value = tracker.next_value++;
    auto cb = vk_init<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cb.commandBuffer = buffer.handle();
    auto signal = vk_init<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    signal.semaphore = tracker.semaphore.handle();
    signal.value = value;
    signal.stageMask = signal_stage;
    auto wait = vk_init<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    wait.semaphore = tracker.semaphore.handle();
    wait.value = tracker.last_submitted_value;
    wait.stageMask = wait_stage;
    auto info = vk_init<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    info.waitSemaphoreInfoCount = tracker.last_submitted_kind == kNothingOutstanding ? 0 : 1;
    info.pWaitSemaphoreInfos = &wait;
    info.commandBufferInfoCount = 1;
    info.pCommandBufferInfos = &cb;
    info.signalSemaphoreInfoCount = 1;
    info.pSignalSemaphoreInfos = &signal;
    VkResult r;
    {
        // Vulkan requires exclusive access to a queue during a submit, and other threads may share
        // this one.
        std::lock_guard lock(queue.queue->mutex);
        r = device.fn().vkQueueSubmit2(queue.queue->queue, 1, &info, VK_NULL_HANDLE);
    }
    if (r != VK_SUCCESS) return std::unexpected(r);  // the buffer resets and frees on drop
    std::move(buffer).mark_submitted(value);
    tracker.last_submitted_value = value;
    tracker.last_submitted_kind = kind;
    return value;
}

// Picks queues in turn: with 3 queues, a counter of 7 gives index 1. The set must not be empty,
// because its size is the divisor.
std::expected<std::uint64_t, VkResult> submit(QueueSet& set, CommandBuffer buffer,
                                              SubmissionTracker& tracker, SubmissionKind kind) {
    std::uint64_t index = set.counter.fetch_add(1) % set.queues.size();
    const QueueRecord& q = set.queues[index];
    return submit(q, *q.device, std::move(buffer), tracker, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, kind);
}

// Without debug utils this reports success, so callers need no check of their own. A string_view
// may lack a terminator, so the name is copied up to its first NUL, and the copy lives until the
// call returns.
VkResult set_debug_name(const LogicalDevice& device, VkObjectType type, std::uint64_t handle,
                        std::string_view name) {
    if (!device.has_debug_utils()) return VK_SUCCESS;
    std::string copy(name.substr(0, name.find('\0')));
    auto info =
        vk_init<VkDebugUtilsObjectNameInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = copy.c_str();
    return device.fn().vkSetDebugUtilsObjectNameEXT(device.device(), &info);
}

}  // namespace tavro::gpu_video
