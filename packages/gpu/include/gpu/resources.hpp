#pragma once
// GPU objects of the layer: textures and their (plane) views, samplers, bind group layouts and
// bind groups, SPIR-V shader modules, pipeline layouts, render pipelines, command encoders with
// render passes, and queue submission. Failures of Vulkan calls are values.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"

namespace tavro::gpu {

struct GpuError {
    std::string detail;  // the whole text
    std::string text() const { return detail; }
};

struct TextureDescriptor {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TextureFormat format = TextureFormat::Rgba8Unorm;
    TextureUsages usage = 0;
};

enum class TextureAspect { All, Plane0, Plane1 };

class Texture {
  public:
    static std::expected<std::shared_ptr<Texture>, GpuError> create(std::shared_ptr<Device> device,
                                                                    const TextureDescriptor& desc);
    // A texture over a VkImage made by someone else (not destroyed here); `keep` lives as long
    // as the texture.
    static std::shared_ptr<Texture> from_raw(std::shared_ptr<Device> device, VkImage image,
                                             const TextureDescriptor& desc,
                                             std::shared_ptr<void> keep);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    const TextureDescriptor& descriptor() const { return desc_; }
    VkImage raw() const { return image_; }
    const std::shared_ptr<Device>& device() const { return device_; }
    // The layout the texture has after everything recorded so far.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;

  private:
    Texture() = default;
    std::shared_ptr<Device> device_;
    TextureDescriptor desc_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    bool owned_ = true;
    std::shared_ptr<void> keep_;
};

class TextureView {
  public:
    static std::expected<std::shared_ptr<TextureView>, GpuError> create(
        std::shared_ptr<Texture> texture, TextureAspect aspect = TextureAspect::All);
    ~TextureView();
    VkImageView raw() const { return view_; }
    const std::shared_ptr<Texture>& texture() const { return texture_; }
    TextureFormat format() const { return format_; }
    VkExtent2D extent() const { return extent_; }

  private:
    TextureView() = default;
    std::shared_ptr<Texture> texture_;
    VkImageView view_ = VK_NULL_HANDLE;
    TextureFormat format_ = TextureFormat::Rgba8Unorm;
    VkExtent2D extent_{};
};

class Sampler {
  public:
    // Clamp to edge, linear filters, lod 0..32.
    static std::expected<std::shared_ptr<Sampler>, GpuError> create_linear_clamp(
        std::shared_ptr<Device> device);
    ~Sampler();
    VkSampler raw() const { return sampler_; }

  private:
    Sampler() = default;
    std::shared_ptr<Device> device_;
    VkSampler sampler_ = VK_NULL_HANDLE;
};

enum class BindingKind { SampledTexture, FilteringSampler };

class BindGroupLayout {
  public:
    // One fragment-stage entry at binding 0.
    static std::expected<std::shared_ptr<BindGroupLayout>, GpuError> create(
        std::shared_ptr<Device> device, BindingKind kind);
    ~BindGroupLayout();
    VkDescriptorSetLayout raw() const { return layout_; }
    BindingKind kind() const { return kind_; }
    const std::shared_ptr<Device>& device() const { return device_; }

  private:
    BindGroupLayout() = default;
    std::shared_ptr<Device> device_;
    VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;
    BindingKind kind_ = BindingKind::SampledTexture;
};

class BindGroup {
  public:
    static std::expected<std::shared_ptr<BindGroup>, GpuError> with_texture(
        std::shared_ptr<BindGroupLayout> layout, std::shared_ptr<TextureView> view);
    static std::expected<std::shared_ptr<BindGroup>, GpuError> with_sampler(
        std::shared_ptr<BindGroupLayout> layout, std::shared_ptr<Sampler> sampler);
    ~BindGroup();
    VkDescriptorSet raw() const { return set_; }
    // The texture this group samples (its layout is made shader-read before a pass).
    const std::shared_ptr<TextureView>& view() const { return view_; }

  private:
    BindGroup() = default;
    // One descriptor of the given type in a pool of its own.
    std::expected<void, GpuError> write_one(VkDescriptorType type,
                                            const VkDescriptorImageInfo& image);
    std::shared_ptr<Device> device_;
    std::shared_ptr<BindGroupLayout> layout_;
    std::shared_ptr<TextureView> view_;
    std::shared_ptr<Sampler> sampler_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

class ShaderModule {
  public:
    static std::expected<std::shared_ptr<ShaderModule>, GpuError> create(
        std::shared_ptr<Device> device, std::string label, std::span<const std::uint32_t> spirv);
    ~ShaderModule();
    VkShaderModule raw() const { return module_; }
    const std::string& label() const { return label_; }

  private:
    ShaderModule() = default;
    std::shared_ptr<Device> device_;
    std::string label_;
    VkShaderModule module_ = VK_NULL_HANDLE;
};

class PipelineLayout {
  public:
    static std::expected<std::shared_ptr<PipelineLayout>, GpuError> create(
        std::shared_ptr<Device> device, std::string label,
        std::vector<std::shared_ptr<BindGroupLayout>> groups);
    ~PipelineLayout();
    VkPipelineLayout raw() const { return layout_; }

  private:
    PipelineLayout() = default;
    std::shared_ptr<Device> device_;
    std::vector<std::shared_ptr<BindGroupLayout>> groups_;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
};

struct RenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    // One module per stage (the SPIR-V of each stage is its own module here).
    std::shared_ptr<ShaderModule> vertex_module;
    std::string vertex_entry;
    std::shared_ptr<ShaderModule> fragment_module;
    std::string fragment_entry;
    TextureFormat target = TextureFormat::R8Unorm;
};

class RenderPipeline {
  public:
    static std::expected<std::shared_ptr<RenderPipeline>, GpuError> create(
        std::shared_ptr<Device> device, const RenderPipelineDescriptor& desc);
    ~RenderPipeline();
    VkPipeline raw() const { return pipeline_; }
    const std::shared_ptr<PipelineLayout>& layout() const { return layout_; }
    TextureFormat target() const { return target_; }

  private:
    RenderPipeline() = default;
    std::shared_ptr<Device> device_;
    std::shared_ptr<PipelineLayout> layout_;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    TextureFormat target_ = TextureFormat::R8Unorm;
};

class CommandEncoder;

// One render pass with one colour attachment, never loaded (don't care), stored.
class RenderPass {
  public:
    void set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group);
    void set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline);
    void draw(std::uint32_t vertices, std::uint32_t instances, std::uint32_t first_vertex,
              std::uint32_t first_instance);
    void end();

  private:
    friend class CommandEncoder;
    explicit RenderPass(CommandEncoder* encoder) : encoder_(encoder) {}
    CommandEncoder* encoder_;
    std::shared_ptr<RenderPipeline> pipeline_;
    std::vector<std::shared_ptr<BindGroup>> groups_{4};
    bool ended_ = false;
};

class CommandEncoder {
  public:
    static std::expected<std::unique_ptr<CommandEncoder>, GpuError> create(
        std::shared_ptr<Device> device);
    ~CommandEncoder();

    // The sampled textures must be named first: their layout changes cannot happen inside a pass.
    RenderPass begin_render_pass(const std::shared_ptr<TextureView>& target,
                                 std::span<const std::shared_ptr<BindGroup>> sampled = {});
    VkCommandBuffer raw() const { return buffer_; }
    // Keeps an object alive until the encoder's work is done.
    void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }
    void transition(Texture& texture, VkImageLayout layout);
    // The whole of a texture into another of the same size and format (both planes of NV12).
    void copy_texture_to_texture(const std::shared_ptr<Texture>& source,
                                 const std::shared_ptr<Texture>& target);

  private:
    friend class RenderPass;
    friend class Queue;
    CommandEncoder() = default;
    std::shared_ptr<Device> device_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer buffer_ = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<void>> kept_;
};

// Submits an encoder that signals a timeline semaphore with a value when its work is done.
std::expected<void, GpuError> submit_signalling(Queue& queue, Device& device,
                                                CommandEncoder& encoder, VkSemaphore semaphore,
                                                std::uint64_t value);
// Submits an encoder and waits until the queue is idle.
std::expected<void, GpuError> submit_and_wait(Queue& queue, Device& device,
                                              std::unique_ptr<CommandEncoder> encoder);
// Whole-texture uploads and read-backs of a single-plane texture (tests and tools).
std::expected<void, GpuError> write_texture(Queue& queue, const std::shared_ptr<Texture>& texture,
                                            std::span<const std::uint8_t> bytes);
// The whole of a 4-byte-per-texel texture from rows of bytes_per_row bytes: only the first
// width x 4 bytes of each row are read. Refused (nothing submitted) when a row is shorter than
// the texture's or the bytes end before the last row does.
std::expected<void, GpuError> write_texture_rows(Queue& queue,
                                                 const std::shared_ptr<Texture>& texture,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::uint32_t bytes_per_row);
std::expected<std::vector<std::uint8_t>, GpuError> read_texture(
    Queue& queue, const std::shared_ptr<Texture>& texture);

std::uint32_t bytes_per_texel(TextureFormat f);

}  // namespace tavro::gpu
