/*
 * Ties Vulkan handles and their memory to C++ lifetimes. Objects that can fail to come into being
 * are made by static new_ functions returning std::expected, so a constructed object is a complete
 * one. Buffers and raw allocations move and have a single owner, while images and views are shared
 * by pointer because several users refer to them at once. An image carries the layout registry in
 * which its layouts are tracked, and a view carries its image, so holding the view is enough to
 * keep the image alive.
 */
#pragma once
// Memory owners of the codec: host-visible buffers, images with their views and layout
// registration, and the picture image sets of video sessions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gpu_video/wrappers/command.hpp"

namespace tavro::gpu_video {

// Sole owner of one allocation, used where memory is bound to something other than a Buffer or an
// Image, such as a video session.
class MemoryAllocation {
  public:
    MemoryAllocation(std::shared_ptr<Allocator> allocator, AllocationInfo info)
        : allocator_(std::move(allocator)), info_(info) {}
    // The exchange leaves the source with a null memory handle, so the same memory is not freed by
    // both objects. A vector that grows relies on this move.
    MemoryAllocation(MemoryAllocation&& o) noexcept
        : allocator_(std::move(o.allocator_)), info_(std::exchange(o.info_, {})) {}
    // Assigning would first have to release the memory already held, so only move construction is
    // offered.
    MemoryAllocation& operator=(MemoryAllocation&&) = delete;
    ~MemoryAllocation();
    const AllocationInfo& info() const { return info_; }

  private:
    std::shared_ptr<Allocator> allocator_;
    AllocationInfo info_;
};

// The four kinds of buffers of the codec.
enum class BufferKind { EncodedOutput, BitstreamInput, Upload, Download };

class Buffer {
  public:
    // Creates a buffer of one kind; profile_list (may be null) goes into the create info's pNext.
    static std::expected<Buffer, VkResult> new_(std::shared_ptr<Allocator> allocator,
                                                BufferKind kind, VkDeviceSize size,
                                                const void* profile_list);
    // An upload buffer filled with the bytes (map, copy, unmap).
    static std::expected<Buffer, VkResult> new_upload(std::shared_ptr<Allocator> allocator,
                                                      std::span<const std::uint8_t> bytes);
    // The source must end up without its handles, or both destructors would release the same
    // buffer.
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer();

    std::expected<std::vector<std::uint8_t>, VkResult> read_bytes(std::uint64_t offset,
                                                                  std::uint64_t count) const;
    std::expected<void, VkResult> write_bytes(std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes);
    VkBuffer handle() const { return buffer_; }
    VkDeviceSize size() const { return size_; }
    bool host_write() const { return host_write_; }

  private:
    Buffer(std::shared_ptr<Allocator> a, VkBuffer b, AllocationInfo m, VkDeviceSize size, bool hw)
        : allocator_(std::move(a)), buffer_(b), memory_(m), size_(size), host_write_(hw) {}
    std::shared_ptr<Allocator> allocator_;
    VkBuffer buffer_;
    AllocationInfo memory_;
    VkDeviceSize size_;
    bool host_write_;
};

class Image {
  public:
    // The error type is wider than VkResult because VulkanCommonError can also name registry
    // errors, such as registering an image twice.
    static std::expected<std::shared_ptr<Image>, VulkanCommonError> new_(
        std::shared_ptr<Allocator> allocator, const VkImageCreateInfo& info,
        std::shared_ptr<ImageLayoutRegistry> registry);
    ~Image();
    // Copying would duplicate ownership of the handle and of its registration, so images live
    // behind shared_ptr.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    VkImage handle() const { return image_; }
    // The number under which the registry files this image. Vulkan may reuse a handle value after
    // the image is destroyed, so an entry must not outlive its image, or a new image could be
    // mistaken for the old one.
    std::uint64_t key() const { return reinterpret_cast<std::uint64_t>(image_); }
    VkExtent3D extent() const { return extent_; }
    std::uint32_t layers() const { return layers_; }
    const std::shared_ptr<ImageLayoutRegistry>& registry() const { return registry_; }

  private:
    // Reachable only from within the class, so outside code goes through new_ and never sees a
    // half-built image.
    Image() = default;
    std::shared_ptr<Allocator> allocator_;
    std::shared_ptr<ImageLayoutRegistry> registry_;
    std::shared_ptr<LogicalDevice> device_;
    VkImage image_ = VK_NULL_HANDLE;
    AllocationInfo memory_{};
    VkExtent3D extent_{};
    std::uint32_t layers_ = 1;
};

class ImageView {
  public:
    static std::expected<std::shared_ptr<ImageView>, VkResult> new_(
        std::shared_ptr<LogicalDevice> device, std::shared_ptr<Image> image,
        const VkImageViewCreateInfo& info);
    ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    VkImageView handle() const { return view_; }
    const std::shared_ptr<Image>& image() const { return image_; }

  private:
    ImageView() = default;
    // Released after the destructor body has run, so the image is still there when the view is
    // destroyed, the order Vulkan needs.
    std::shared_ptr<Image> image_;
    std::shared_ptr<LogicalDevice> device_;
    VkImageView view_ = VK_NULL_HANDLE;
};

struct PictureImages {
    // array form: one image and one 2D_ARRAY view; separate form: N images and N 2D views.
    bool separate = false;
    // With 4 slots the separate form holds 4 entries in both vectors; the array form holds one
    // entry in each, whatever the slot count.
    std::vector<std::shared_ptr<Image>> images;
    std::vector<std::shared_ptr<ImageView>> views;
    ~PictureImages();
};

struct PictureImagesRequest {
    VkVideoFormatPropertiesKHR format{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkImageUsageFlags usage = 0;
    bool separate = false;
    // Borrowed, not owned: the profile and the chain behind it must stay alive during the call
    // that uses the request.
    const VkVideoProfileInfoKHR* profile = nullptr;
    std::uint32_t slots = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> queue_families;
    VkImageLayout target_layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// The resource infos hold bare view handles, so they are valid only while the returned
// PictureImages is kept. Work recorded into the buffer takes effect on the GPU only once that
// buffer is submitted.
std::expected<std::pair<std::vector<VkVideoPictureResourceInfoKHR>, std::shared_ptr<PictureImages>>,
              VulkanCommonError>
create_picture_images(const VulkanVideoDevice& device, CommandBuffer& buffer,
                      std::shared_ptr<ImageLayoutRegistry> registry,
                      const PictureImagesRequest& request);

}  // namespace tavro::gpu_video
