// The present hook: draws the HUD over each presented image, then presents on the
// game's behalf so that the presentation waits for the overlay's drawing.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cost.hpp"
#include "hud.hpp"
#include "swapchain_overlay.hpp"
#include "tracking.hpp"

namespace tavro::overlay::layer {

namespace {

// A frame whose previous use of its image has not finished by then is skipped.
constexpr std::uint64_t kFenceWaitNs = 1'000'000'000;

// The line is assembled first and handed over in a single write to standard error. The result is
// dropped: a failed report does not affect presenting.
void report(const std::string& text) {
    const std::string line = "[tavro overlay] " + text + "\n";
    [[maybe_unused]] const ssize_t r = ::write(2, line.data(), line.size());
}

// The bounds of what the draw data draws, in whole pixels within the image.
std::optional<VkRect2D> drawn_area(const ImDrawData* data, std::uint32_t width,
                                   std::uint32_t height) {
    if (data == nullptr || data->TotalVtxCount == 0) return std::nullopt;
    // The bounds start inside out, minimum at the far corner and maximum at 0, so the first
    // rectangle sets them. If no command draws anything they stay that way and the size test below
    // returns none.
    float x0 = static_cast<float>(width), y0 = static_cast<float>(height), x1 = 0, y1 = 0;
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawCmd& c : data->CmdLists[n]->CmdBuffer) {
            if (c.ElemCount == 0) continue;
            // ClipRect holds left, top, right and bottom. The bounds are those of the clip
            // rectangles, not of the vertices, so they may be larger than the visible shapes but
            // cover them.
            x0 = std::fmin(x0, c.ClipRect.x - data->DisplayPos.x);
            y0 = std::fmin(y0, c.ClipRect.y - data->DisplayPos.y);
            x1 = std::fmax(x1, c.ClipRect.z - data->DisplayPos.x);
            y1 = std::fmax(y1, c.ClipRect.w - data->DisplayPos.y);
        }
    // Edges are rounded outwards to keep partly covered pixels: 10.4 to 200.2 becomes 10 to 201, a
    // width of 191. Clamping first keeps the render area inside the framebuffer.
    x0 = std::floor(std::fmax(x0, 0.0f));
    y0 = std::floor(std::fmax(y0, 0.0f));
    x1 = std::ceil(std::fmin(x1, static_cast<float>(width)));
    y1 = std::ceil(std::fmin(y1, static_cast<float>(height)));
    if (!(x1 > x0 && y1 > y0)) return std::nullopt;
    return VkRect2D{{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
                    {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
}

// Draws one frame into image `index`, waiting on `waits`; gives the semaphore the
// image's presentation must wait on, or none when the HUD drew nothing.
std::expected<std::optional<VkSemaphore>, std::string> draw_overlay_frame(
    SwapchainOverlay& o, const DeviceFunctions& f, VkQueue queue, std::uint32_t index,
    const std::vector<VkSemaphore>& waits) {
    // The index comes from the game's present info and selects from four per-image lists, so it is
    // checked against each of them.
    if (index >= o.fences.size() || index >= o.semaphores.size() ||
        index >= o.framebuffers.size() || index >= o.command_buffers.size())
        return std::unexpected(std::string("image index outside the swapchain"));
    const VkDevice d = o.device;
    VkFence fence = o.fences[index];
    // The flag is set only after a successful submit, so this never waits on a fence that no work
    // will signal. The wait also keeps the image's command buffer from being recorded again while
    // in use. After a timeout the flag stays set and the image's next frame waits again.
    if (o.fence_pending[index]) {
        if (VkResult r = f.vkWaitForFences(d, 1, &fence, VK_TRUE, kFenceWaitNs); r != VK_SUCCESS)
            return vk_failed("fence wait", r);
        o.fence_pending[index] = false;
    }

    // ImGui's current context is a global, so the lock is held from here until the function
    // returns, through drawing and submission.
    auto lock = imgui_lock().lock();
    if (lock.poisoned()) return std::unexpected(std::string("imgui lock: ") + kPoisonedLock);
    ImGui::SetCurrentContext(o.ui_context);
    ImGui::NewFrame();
    {
        // The state is locked only while the panel is built, not while commands are recorded. If
        // its lock is poisoned, no panel is drawn, but Render still closes the frame that NewFrame
        // opened.
        auto state = o.shared->state.lock();
        if (!state.poisoned())
            draw_hud(*state, static_cast<float>(o.width), static_cast<float>(o.height));
    }
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    // Nothing to draw: no submission; the presentation waits on what the game gave.
    const auto area = drawn_area(data, o.width, o.height);
    if (!area) return std::optional<VkSemaphore>();

    VkCommandBuffer cmd = o.command_buffers[index];
    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = f.vkBeginCommandBuffer(cmd, &bi); r != VK_SUCCESS)
        return vk_failed("begin", r);
    // Only the part of the image the HUD draws on is loaded and stored again.
    auto rp = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rp.renderPass = o.render_pass;
    rp.framebuffer = o.framebuffers[index];
    rp.renderArea = *area;
    f.vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
    // On failure the half-recorded buffer is reset instead of being ended, render pass included.
    // Nothing was submitted, so the semaphores in waits are still unused.
    if (auto drawn = o.renderer->draw(cmd, data, index); !drawn) {
        f.vkResetCommandBuffer(cmd, 0);
        return std::unexpected("imgui draw: " + drawn.error());
    }
    f.vkCmdEndRenderPass(cmd);
    if (VkResult r = f.vkEndCommandBuffer(cmd); r != VK_SUCCESS) {
        f.vkResetCommandBuffer(cmd, 0);
        return vk_failed("end", r);
    }

    // The fence is reset only now, so every failure above leaves it signalled.
    if (VkResult r = f.vkResetFences(d, 1, &fence); r != VK_SUCCESS)
        return vk_failed("fence reset", r);
    // Vulkan reads one stage mask for each wait semaphore, so both lists have the same length.
    // Only colour output waits; earlier stages may start before the game's frame is finished.
    const std::vector<VkPipelineStageFlags> stages(waits.size(),
                                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.waitSemaphoreCount = static_cast<std::uint32_t>(waits.size());
    si.pWaitSemaphores = waits.data();
    si.pWaitDstStageMask = stages.data();
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    // The submit consumes the semaphores in waits, so the presentation must wait on this one in
    // their place.
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &o.semaphores[index];
    // After a failed submit the fence stays unsignalled with nothing to wait for; the
    // image's next frame does not wait on it.
    if (VkResult r = f.vkQueueSubmit(queue, 1, &si, fence); r != VK_SUCCESS)
        return vk_failed("submit", r);
    o.fence_pending[index] = true;
    return std::optional<VkSemaphore>(o.semaphores[index]);
}

// Finds the device behind the queue, draws on each swapchain it can, then calls the next present
// once. A swapchain that cannot be drawn on is still presented, without the HUD.
VkResult present(VkQueue queue, const VkPresentInfoKHR* info) {
    std::uint64_t device_key = 0;
    std::optional<std::uint32_t> family;
    if (auto q = queue_table().get(handle_key(queue))) {
        device_key = handle_key(q->device);
        // The family is known only for a tracked queue. With an untracked queue and exactly one
        // device, that device serves to find the next present function, and the call is passed on
        // without drawing.
        family = q->family;
    } else if (auto only = device_table().only_key()) {
        device_key = *only;
    } else {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The exclusive lock lasts until this function returns, the call to the next present included,
    // so two threads cannot change or use one device's overlays at once.
    auto record = device_table().write(device_key);
    if (!record) return VK_ERROR_INITIALIZATION_FAILED;
    const auto next_present = record->swapchain_functions.vkQueuePresentKHR;
    if (next_present == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
    if (!family || info == nullptr || info->swapchainCount == 0 || info->pSwapchains == nullptr ||
        info->pImageIndices == nullptr)
        return next_present(queue, info);

    // Starts as the game's own semaphores and is replaced after each successful overlay submit.
    std::vector<VkSemaphore> waits;
    if (info->waitSemaphoreCount > 0 && info->pWaitSemaphores != nullptr)
        waits.assign(info->pWaitSemaphores, info->pWaitSemaphores + info->waitSemaphoreCount);
    bool submitted = false;

    try {
        const std::vector<VkSwapchainKHR> listed(info->pSwapchains,
                                                 info->pSwapchains + info->swapchainCount);
        // The predicate picks out the swapchains that are absent from this call. It runs before
        // the loop because the loop keeps positions in record->overlays.
        release_overlays(*record, [&](VkSwapchainKHR s) {
            return std::find(listed.begin(), listed.end(), s) == listed.end();
        });
        const DeviceFunctions& f = record->device_functions;
        for (std::uint32_t i = 0; i < info->swapchainCount; ++i) {
            const VkSwapchainKHR swapchain = info->pSwapchains[i];
            const auto sw = swapchain_table().get(handle_key(swapchain));
            // Passed over without an overlay: swapchains that are not tracked, belong to another
            // device, or lack the colour attachment use that drawing needs.
            if (!sw || handle_key(sw->device) != device_key || !sw->color_attachment) continue;
            auto slot = std::find_if(
                record->overlays.begin(), record->overlays.end(),
                [&](const OverlaySlot& s) { return s.overlay_swapchain == swapchain; });
            if (slot == record->overlays.end()) {
                // Taken while the device record is already locked, so device before instance is
                // the order here; it is released once the overlay has been built and stored.
                auto inst = instance_table().read(handle_key(record->instance));
                if (!inst) continue;
                auto built = build_swapchain_overlay(
                    OverlayBuildInput{*record, *inst, swapchain, *sw, *family, queue});
                // No slot is stored after a failure, so the next present of this swapchain tries
                // to build again.
                if (!built) {
                    report("could not build the renderer: " + built.error());
                    continue;
                }
                record->overlays.push_back(OverlaySlot{swapchain, std::move(*built)});
                // push_back may move the whole vector, so the position is taken anew.
                slot = record->overlays.end() - 1;
            }
            // Measures drawing on the CPU, any fence wait included, but not the building of an
            // overlay above.
            const auto start = std::chrono::steady_clock::now();
            auto frame =
                draw_overlay_frame(*slot->overlay, f, queue, info->pImageIndices[i], waits);
            if (frame && *frame) {
                // Chains the submits: with two swapchains the first waits on the game's semaphores
                // and signals S0, the second waits on S0 and signals S1, and the presentation
                // waits on S1 alone. A skipped or empty frame leaves the chain as it was.
                waits.assign(1, **frame);
                submitted = true;
            } else if (!frame) {
                report("frame skipped: " + frame.error());
            }
            CostMeter::from_env().record(std::chrono::steady_clock::now() - start);
        }
    } catch (...) {
        // Nothing leaves a hook; the game's frame is presented whatever happened here.
    }

    // Without a submit the game's semaphores are still unused, so its info goes on unchanged.
    if (!submitted) return next_present(queue, info);
    // A shallow copy: swapchains, image indices, results and the extension chain remain the
    // game's, so per-swapchain results land in its own array. Only the wait list changes, and
    // waits must live until the call returns.
    VkPresentInfoKHR copy = *info;
    copy.waitSemaphoreCount = 1;
    copy.pWaitSemaphores = waits.data();
    return next_present(queue, &copy);
}

}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL queue_present_khr(VkQueue queue,
                                                 const VkPresentInfoKHR* pPresentInfo) {
    // Catches what the inner handler does not cover, such as a failed allocation while copying the
    // semaphores; no C++ exception may cross into the calling C code.
    try {
        return present(queue, pPresentInfo);
    } catch (...) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
}

}  // namespace tavro::overlay::layer
