/*
 * Creates the Vulkan buffers, images and views used for video coding and ties each to an object
 * whose destructor releases it. Buffers sit in host-visible memory and are filled or read by
 * mapping. An image enters its per-layer layouts in the shared registry on creation and removes
 * them on destruction; command buffers read that entry when they first record a transition.
 * create_picture_images builds on all this: it makes images and then views, records the
 * transitions in the caller's buffer and returns one picture resource per slot.
 */
#include "gpu_video/wrappers/mem.hpp"

#include <cstring>

#include "base/try.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// host_write is true for kinds that the host fills and false for kinds that it reads back.
// Buffer::new_ chooses memory flags by it.
struct KindInfo {
    VkBufferUsageFlags usage;
    bool host_write;
};

KindInfo kind_info(BufferKind k) {
    switch (k) {
        case BufferKind::EncodedOutput:
            return {VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR, false};
        case BufferKind::BitstreamInput:
            return {VK_BUFFER_USAGE_VIDEO_DECODE_SRC_BIT_KHR, true};
        case BufferKind::Upload:
            return {VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true};
        case BufferKind::Download:
            // Download leaves the switch and takes the return below, so every path yields a value.
            break;
    }
    return {VK_BUFFER_USAGE_TRANSFER_DST_BIT, false};
}

}  // namespace

MemoryAllocation::~MemoryAllocation() {
    if (allocator_) allocator_->free(info_);
}

// Creates the buffer, allocates memory to fit it and binds the two. Until the Buffer object exists
// nothing owns the raw handles, so each failure branch has to release what was made so far.
// profile_list goes straight into the pNext chain and may be null, as it is for uploads.
std::expected<Buffer, VkResult> Buffer::new_(std::shared_ptr<Allocator> allocator, BufferKind kind,
                                             VkDeviceSize size, const void* profile_list) {
    const auto& d = *allocator->device();
    KindInfo k = kind_info(kind);
    auto info = vk_init<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.pNext = profile_list;
    info.size = size;
    info.usage = k.usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkResult r = d.fn().vkCreateBuffer(d.device(), &info, nullptr, &buffer);
    if (r != VK_SUCCESS) return std::unexpected(r);
    VkMemoryRequirements reqs{};
    d.fn().vkGetBufferMemoryRequirements(d.device(), buffer, &reqs);
    // All kinds use coherent memory, since read_bytes and write_bytes contain no flush or
    // invalidate step. Kinds that the host reads also ask for cached memory, because reads from
    // uncached memory are slow.
    auto memory = allocator->allocate(
        reqs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        k.host_write ? 0 : VK_MEMORY_PROPERTY_HOST_CACHED_BIT, buffer, VK_NULL_HANDLE, r);
    if (!memory) {
        d.fn().vkDestroyBuffer(d.device(), buffer, nullptr);
        return std::unexpected(r);
    }
    r = d.fn().vkBindBufferMemory(d.device(), buffer, memory->memory, memory->offset);
    if (r != VK_SUCCESS) {
        d.fn().vkDestroyBuffer(d.device(), buffer, nullptr);
        allocator->free(*memory);
        return std::unexpected(r);
    }
    return Buffer(std::move(allocator), buffer, *memory, size, k.host_write);
}

// If the write fails, the new buffer is released by its destructor as the error is returned.
std::expected<Buffer, VkResult> Buffer::new_upload(std::shared_ptr<Allocator> allocator,
                                                   std::span<const std::uint8_t> bytes) {
    auto b = new_(std::move(allocator), BufferKind::Upload, bytes.size(), nullptr);
    if (!b) return b;
    TAVRO_TRY_VOID(b->write_bytes(0, bytes));
    return b;
}

// The source loses its allocator, and the destructor takes a null allocator as the sign that there
// is nothing to release.
Buffer::Buffer(Buffer&& o) noexcept
    : allocator_(std::move(o.allocator_)),
      buffer_(std::exchange(o.buffer_, VK_NULL_HANDLE)),
      memory_(std::exchange(o.memory_, {})),
      size_(o.size_),
      host_write_(o.host_write_) {}

Buffer::~Buffer() {
    if (!allocator_) return;
    const auto& d = *allocator_->device();
    if (buffer_ != VK_NULL_HANDLE) d.fn().vkDestroyBuffer(d.device(), buffer_, nullptr);
    allocator_->free(memory_);
}

// Returns a copy, so the mapping ends before the caller sees the data. A count of 0 still maps and
// unmaps but yields an empty vector.
std::expected<std::vector<std::uint8_t>, VkResult> Buffer::read_bytes(std::uint64_t offset,
                                                                      std::uint64_t count) const {
    void* data = nullptr;
    VkResult r = allocator_->map(memory_, &data);
    if (r != VK_SUCCESS) return std::unexpected(r);
    std::vector<std::uint8_t> out;
    if (count > 0) {
        out.resize(count);
        std::memcpy(out.data(), static_cast<const std::uint8_t*>(data) + offset, count);
    }
    allocator_->unmap(memory_);
    return out;
}

std::expected<void, VkResult> Buffer::write_bytes(std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes) {
    void* data = nullptr;
    VkResult r = allocator_->map(memory_, &data);
    if (r != VK_SUCCESS) return std::unexpected(r);
    if (!bytes.empty())
        std::memcpy(static_cast<std::uint8_t*>(data) + offset, bytes.data(), bytes.size());
    allocator_->unmap(memory_);
    return {};
}

// Creates an image with bound memory and registers a starting layout for its layers. The registry
// must be the one that command buffers will consult, as they reach it through the image.
std::expected<std::shared_ptr<Image>, VulkanCommonError> Image::new_(
    std::shared_ptr<Allocator> allocator, const VkImageCreateInfo& info,
    std::shared_ptr<ImageLayoutRegistry> registry) {
    const auto& d = *allocator->device();
    VkImage image = VK_NULL_HANDLE;
    VkResult r = d.fn().vkCreateImage(d.device(), &info, nullptr, &image);
    if (r != VK_SUCCESS) return std::unexpected(VulkanCommonError::vk(r));
    VkMemoryRequirements reqs{};
    d.fn().vkGetImageMemoryRequirements(d.device(), image, &reqs);
    auto memory =
        allocator->allocate(reqs, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_NULL_HANDLE, image, r);
    // If allocation failed, r carries its error; if binding fails, the memory is freed here. Both
    // cases then meet in the branch below, which destroys the image.
    if (memory) {
        r = d.fn().vkBindImageMemory(d.device(), image, memory->memory, memory->offset);
        if (r != VK_SUCCESS) allocator->free(*memory);
    }
    if (!memory || r != VK_SUCCESS) {
        d.fn().vkDestroyImage(d.device(), image, nullptr);
        return std::unexpected(VulkanCommonError::vk(r));
    }
    std::uint64_t key = reinterpret_cast<std::uint64_t>(image);
    {
        auto map = registry->lock();
        // An entry already under this key belongs to another registration. Returning before an
        // Image object exists keeps ~Image from erasing it, so the new handle and its memory are
        // released by hand.
        if (map->layouts.contains(key)) {
            d.fn().vkDestroyImage(d.device(), image, nullptr);
            allocator->free(*memory);
            return std::unexpected(
                VulkanCommonError::of(VulkanCommonError::Kind::RegisteredNewImageTwice, key));
        }
        // One entry per array layer: an image with 3 layers created as UNDEFINED gets three
        // UNDEFINED entries, which can then change separately.
        map->layouts.emplace(key, std::vector<VkImageLayout>(info.arrayLayers, info.initialLayout));
    }
    std::shared_ptr<Image> out(new Image());
    out->device_ = allocator->device();
    out->allocator_ = std::move(allocator);
    out->registry_ = std::move(registry);
    out->image_ = image;
    out->memory_ = *memory;
    out->extent_ = info.extent;
    out->layers_ = info.arrayLayers;
    return out;
}

// The entry must go before the handle. Once the image is destroyed the driver may reuse the handle
// value, and Image::new_ would then report RegisteredNewImageTwice for a new image. The memory is
// freed after the image bound to it.
Image::~Image() {
    {
        auto map = registry_->lock();
        map->layouts.erase(key());
    }
    device_->fn().vkDestroyImage(device_->device(), image_, nullptr);
    allocator_->free(memory_);
}

std::expected<std::shared_ptr<ImageView>, VkResult> ImageView::new_(
    std::shared_ptr<LogicalDevice> device, std::shared_ptr<Image> image,
    const VkImageViewCreateInfo& info) {
    VkImageView view = VK_NULL_HANDLE;
    VkResult r = device->fn().vkCreateImageView(device->device(), &info, nullptr, &view);
    if (r != VK_SUCCESS) return std::unexpected(r);
    std::shared_ptr<ImageView> out(new ImageView());
    out->image_ = std::move(image);
    out->device_ = std::move(device);
    out->view_ = view;
    return out;
}

// A view must not outlive its image, so the image reference is dropped only after the view is
// destroyed.
ImageView::~ImageView() {
    if (view_ != VK_NULL_HANDLE)
        device_->fn().vkDestroyImageView(device_->device(), view_, nullptr);
    image_.reset();
    device_.reset();
}

PictureImages::~PictureImages() {
    // images go before views; the views' own references keep each image until its view goes
    images.clear();
    views.clear();
}

// With separate set, each slot gets its own one-layer image and 2D view; otherwise one image holds
// a layer per slot behind a single array view. The returned resources contain raw view handles, so
// the PictureImages must be kept as long as they are used. The images reach target_layout only
// when the caller submits the buffer.
std::expected<std::pair<std::vector<VkVideoPictureResourceInfoKHR>, std::shared_ptr<PictureImages>>,
              VulkanCommonError>
create_picture_images(const VulkanVideoDevice& device, CommandBuffer& buffer,
                      std::shared_ptr<ImageLayoutRegistry> registry,
                      const PictureImagesRequest& req) {
    const auto& logical = device.device();
    auto list = vk_init<VkVideoProfileListInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR);
    list.profileCount = 1;
    list.pProfiles = req.profile;
    // Declared outside the branch because info points to this array until the last image is
    // created.
    std::uint32_t families[2] = {0, 0};
    auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.pNext = &list;
    info.flags = req.format.imageCreateFlags;
    info.imageType = req.format.imageType;
    info.format = req.format.format;
    info.extent = {req.width, req.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = req.separate ? 1 : req.slots;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = req.format.imageTiling;
    info.usage = req.usage;
    // Concurrent sharing lets both families use the images without ownership transfers.
    if (req.queue_families) {
        families[0] = req.queue_families->first;
        families[1] = req.queue_families->second;
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    } else {
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    auto usage_info =
        vk_init<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    // Gives the view fewer usages than the image may have: the mask clears bit 3 and all bits from
    // 16 up, so 0x1008 becomes 0x1000.
    usage_info.usage = req.usage & 0xFFF7u;
    auto view_info = vk_init<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view_info.pNext = &usage_info;
    view_info.format = req.format.format;
    view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                            VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    view_info.viewType = req.separate ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                  req.separate ? 1u : VK_REMAINING_ARRAY_LAYERS};

    auto pictures = std::make_shared<PictureImages>();
    pictures->separate = req.separate;
    std::uint32_t image_count = req.separate ? req.slots : 1;
    for (std::uint32_t i = 0; i < image_count; ++i) {
        TAVRO_TRY(auto image, Image::new_(device.allocator(), info, registry));
        VkResult r =
            set_debug_name(*logical, VK_OBJECT_TYPE_IMAGE,
                           reinterpret_cast<std::uint64_t>(image->handle()), "decoding image");
        if (r != VK_SUCCESS) return std::unexpected(VulkanCommonError::vk(r));
        pictures->images.push_back(std::move(image));
    }
    for (const auto& image : pictures->images) {
        view_info.image = image->handle();
        auto view = ImageView::new_(logical, image, view_info);
        if (!view) return std::unexpected(VulkanCommonError::vk(view.error()));
        pictures->views.push_back(std::move(*view));
    }
    // Moves all layers out of UNDEFINED. The zero stage and access masks add no dependency on
    // other work, so the first real use needs its own synchronisation.
    for (const auto& image : pictures->images) {
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
        TAVRO_TRY_VOID(
            buffer.transition_image_layout(*image, 0, 0, 0, 0, req.target_layout, range));
    }
    std::vector<VkVideoPictureResourceInfoKHR> resources;
    // Maps each slot to a view and a layer. Slot 2 is layer 0 of view 2 when images are separate,
    // and layer 2 of view 0 when they share one image.
    for (std::uint32_t i = 0; i < req.slots; ++i) {
        auto res = vk_init<VkVideoPictureResourceInfoKHR>(
            VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR);
        res.codedOffset = {0, 0};
        res.codedExtent = {req.width, req.height};
        res.baseArrayLayer = req.separate ? 0 : i;
        res.imageViewBinding =
            req.separate ? pictures->views[i]->handle() : pictures->views[0]->handle();
        resources.push_back(res);
    }
    return std::pair{std::move(resources), std::move(pictures)};
}

}  // namespace tavro::gpu_video
