#pragma once
// A Vulkan renderer of Dear ImGui draw data that reaches Vulkan only through a device
// function table: one pipeline for a render pass, the font texture of the current
// context's atlas, and vertex and index buffers per frame slot.

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace tavro::overlay::layer {

struct RendererOptions {
    std::uint32_t frames_in_flight = 1;
    std::uint32_t subpass = 0;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    bool depth_test = false;
    bool depth_write = false;
};

class UiRenderer {
  public:
    struct Target {
        PFN_vkGetPhysicalDeviceMemoryProperties get_memory_properties;
        VkPhysicalDevice physical_device;
        VkDevice device;
        const DeviceFunctions* functions;  // copied
        VkQueue queue;                     // for the font upload
        VkCommandPool command_pool;
        VkRenderPass render_pass;
        PFN_vkSetDeviceLoaderData set_loader_data;
    };

    // Builds the pipeline and uploads the current context's font atlas.
    static std::expected<std::unique_ptr<UiRenderer>, std::string> create(const Target& target,
                                                                          RendererOptions options);
    ~UiRenderer();
    UiRenderer(const UiRenderer&) = delete;
    UiRenderer& operator=(const UiRenderer&) = delete;

    // Records draw data into a command buffer inside the render pass, with the vertex
    // and index buffers of frame slot `frame`.
    std::expected<void, std::string> draw(VkCommandBuffer cmd, const ImDrawData* data,
                                          std::uint32_t frame);

  private:
    struct Buffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
        void* mapped = nullptr;
    };
    struct FrameBuffers {
        Buffer vertices;
        Buffer indices;
    };

    UiRenderer() = default;
    std::expected<void, std::string> build(const Target& target, RendererOptions options);
    std::expected<void, std::string> upload_font(VkQueue queue, VkCommandPool pool);
    std::expected<std::uint32_t, std::string> memory_type(std::uint32_t bits,
                                                          VkMemoryPropertyFlags flags) const;
    std::expected<void, std::string> make_buffer(Buffer& b, VkDeviceSize size,
                                                 VkBufferUsageFlags usage);
    void free_buffer(Buffer& b);

    VkDevice device_ = VK_NULL_HANDLE;
    PFN_vkSetDeviceLoaderData set_loader_data_ = nullptr;
    DeviceFunctions f_;
    VkPhysicalDeviceMemoryProperties memory_{};
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet descriptor_set_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    VkImage font_image_ = VK_NULL_HANDLE;
    VkDeviceMemory font_memory_ = VK_NULL_HANDLE;
    VkImageView font_view_ = VK_NULL_HANDLE;
    std::vector<FrameBuffers> frames_;
};

}  // namespace tavro::overlay::layer
