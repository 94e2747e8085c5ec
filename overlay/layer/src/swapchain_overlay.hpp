#pragma once
// What the layer draws a swapchain's HUD with: a render pass that loads and stores the
// game's picture, per-image views, framebuffers, command buffers, semaphores and fences,
// a Dear ImGui context and its renderer.

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "shared_state.hpp"
#include "tracking.hpp"
#include "ui_renderer.hpp"

namespace tavro::overlay::layer {

struct SwapchainOverlay {
    std::unique_ptr<UiRenderer> renderer;
    std::vector<VkFramebuffer> framebuffers;
    std::vector<VkImageView> image_views;
    std::vector<VkCommandBuffer> command_buffers;
    std::vector<VkSemaphore> semaphores;
    std::vector<VkFence> fences;
    // Whether each image's fence has a submission to wait for.
    std::vector<bool> fence_pending;
    ImGuiContext* ui_context = nullptr;
    std::shared_ptr<OverlayShared> shared;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkDevice device = VK_NULL_HANDLE;
};

// Serialises every use of Dear ImGui and of the renderers in the process.
Guarded<int>& imgui_lock();
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

struct OverlayBuildInput {
    const DeviceRecord& device;
    const InstanceRecord& instance;
    VkSwapchainKHR swapchain;
    const SwapchainRecord& swapchain_record;
    std::uint32_t queue_family;
    VkQueue queue;  // the presenting queue: the font upload goes on it
};

// The overlay, or "<step>: <cause>". A failed build releases what it had made.
std::expected<SwapchainOverlayPtr, std::string> build_swapchain_overlay(
    const OverlayBuildInput& in);

}  // namespace tavro::overlay::layer
