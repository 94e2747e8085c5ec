/*
 * Builds and tears down the Vulkan objects and the Dear ImGui context used to draw over one
 * swapchain. build_swapchain_overlay fills a fresh SwapchainOverlay through build_into, which
 * stores each handle in it as soon as the handle exists, so release can undo a build that stopped
 * at any step. The reader's shared state is attached only after a complete build.
 * destroy_swapchain_overlay runs the same release after waiting for the device to go idle. The
 * ImGui context is created and destroyed under the process-wide imgui_lock.
 */
#include "swapchain_overlay.hpp"

namespace tavro::overlay::layer {

namespace {

// A single null pointer refuses the whole overlay, so the build and release steps can call these
// functions without checking each one.
bool has_all(const DeviceFunctions& f, const SwapchainFunctions& s) {
    return s.vkGetSwapchainImagesKHR && f.vkCreateRenderPass && f.vkDestroyRenderPass &&
           f.vkCreateImageView && f.vkDestroyImageView && f.vkCreateFramebuffer &&
           f.vkDestroyFramebuffer && f.vkCreateCommandPool && f.vkDestroyCommandPool &&
           f.vkAllocateCommandBuffers && f.vkFreeCommandBuffers && f.vkCreateSemaphore &&
           f.vkDestroySemaphore && f.vkCreateFence && f.vkDestroyFence && f.vkWaitForFences &&
           f.vkResetFences && f.vkDeviceWaitIdle && f.vkBeginCommandBuffer &&
           f.vkEndCommandBuffer && f.vkResetCommandBuffer && f.vkCmdBeginRenderPass &&
           f.vkCmdEndRenderPass && f.vkQueueSubmit;
}

// Releases every object of o that exists, the device idle first when asked.
void release(SwapchainOverlay& o, const DeviceFunctions& f, bool wait_idle) {
    const VkDevice d = o.device;
    // Vulkan forbids destroying objects that submitted work still uses. The result is ignored, so
    // teardown also goes on after a lost device.
    if (wait_idle && f.vkDeviceWaitIdle != nullptr) f.vkDeviceWaitIdle(d);
    // Framebuffers refer to the image views, so they go first.
    for (VkFramebuffer x : o.framebuffers) f.vkDestroyFramebuffer(d, x, nullptr);
    for (VkImageView x : o.image_views) f.vkDestroyImageView(d, x, nullptr);
    for (VkSemaphore x : o.semaphores) f.vkDestroySemaphore(d, x, nullptr);
    for (VkFence x : o.fences) f.vkDestroyFence(d, x, nullptr);
    // Vulkan wants a count above zero here, and the buffers must be freed while their pool still
    // exists.
    if (!o.command_buffers.empty())
        f.vkFreeCommandBuffers(d, o.command_pool,
                               static_cast<std::uint32_t>(o.command_buffers.size()),
                               o.command_buffers.data());
    if (o.render_pass != VK_NULL_HANDLE) f.vkDestroyRenderPass(d, o.render_pass, nullptr);
    o.framebuffers.clear();
    o.image_views.clear();
    o.semaphores.clear();
    o.fences.clear();
    o.command_buffers.clear();
    // The renderer was created with this command pool and ImGui context, so it goes before both.
    o.renderer.reset();
    {
        // Unlike in build_into, a poisoned lock does not stop the work: the context and pool are
        // destroyed regardless.
        auto lock = imgui_lock().lock();
        if (o.ui_context != nullptr) ImGui::DestroyContext(o.ui_context);
        o.ui_context = nullptr;
        if (o.command_pool != VK_NULL_HANDLE) f.vkDestroyCommandPool(d, o.command_pool, nullptr);
        o.command_pool = VK_NULL_HANDLE;
    }
    o.shared.reset();
}

// On an error, o keeps whatever was made so far and the caller must release it. The device, width
// and height must be set in o beforehand.
std::expected<void, std::string> build_into(SwapchainOverlay& o, const OverlayBuildInput& in) {
    const DeviceFunctions& f = in.device.device_functions;
    const VkDevice d = in.device.device;
    if (!has_all(f, in.device.swapchain_functions))
        return std::unexpected(std::string("device functions: missing"));

    std::vector<VkImage> images;
    // The image count can change between the two calls. VK_INCOMPLETE restarts the pair for
    // attempts 0 to 7; a ninth one is returned as an error. On success the list is cut to the
    // count really written.
    for (int attempt = 0;; ++attempt) {
        std::uint32_t count = 0;
        VkResult r =
            in.device.swapchain_functions.vkGetSwapchainImagesKHR(d, in.swapchain, &count, nullptr);
        if (r != VK_SUCCESS) return vk_failed("swapchain images", r);
        images.resize(count);
        r = in.device.swapchain_functions.vkGetSwapchainImagesKHR(d, in.swapchain, &count,
                                                                  images.data());
        if (r == VK_INCOMPLETE && attempt < 8) continue;
        if (r != VK_SUCCESS) return vk_failed("swapchain images", r);
        images.resize(count);
        break;
    }

    VkAttachmentDescription attachment{};
    attachment.format = in.swapchain_record.format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Loading the old contents needs their true layout, since an undefined one would let the
    // driver discard the picture. The pass takes the image in present layout and hands it back so,
    // which leaves no separate barrier to record.
    attachment.initialLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    VkSubpassDependency dep{};
    dep.srcSubpass = VK_SUBPASS_EXTERNAL;
    dep.dstSubpass = 0;
    // Makes the layout transition wait for the colour output stage, where a submission can wait on
    // its semaphore. The implicit dependency starts at the top of the pipe and could let the
    // transition run before that wait.
    dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.srcAccessMask = 0;
    dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    auto rp = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    rp.attachmentCount = 1;
    rp.pAttachments = &attachment;
    rp.subpassCount = 1;
    rp.pSubpasses = &subpass;
    rp.dependencyCount = 1;
    rp.pDependencies = &dep;
    if (VkResult r = f.vkCreateRenderPass(d, &rp, nullptr, &o.render_pass); r != VK_SUCCESS) {
        // Null tells release that there is no render pass to destroy.
        o.render_pass = VK_NULL_HANDLE;
        return vk_failed("render pass", r);
    }

    // Views and framebuffers are added in swapchain image order, so index i in each vector belongs
    // to image i.
    for (VkImage image : images) {
        auto vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = in.swapchain_record.format;
        vi.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                         VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        // Mip level 0 and array layer 0, one of each.
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (VkResult r = f.vkCreateImageView(d, &vi, nullptr, &view); r != VK_SUCCESS)
            return vk_failed("image view", r);
        o.image_views.push_back(view);
        auto fi = vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
        fi.renderPass = o.render_pass;
        fi.attachmentCount = 1;
        fi.pAttachments = &view;
        fi.width = o.width;
        fi.height = o.height;
        fi.layers = 1;
        VkFramebuffer fb = VK_NULL_HANDLE;
        if (VkResult r = f.vkCreateFramebuffer(d, &fi, nullptr, &fb); r != VK_SUCCESS)
            return vk_failed("framebuffer", r);
        o.framebuffers.push_back(fb);
    }

    auto pi = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Allows each command buffer to be reset by itself while those of other images are still in
    // use.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = in.queue_family;
    if (VkResult r = f.vkCreateCommandPool(d, &pi, nullptr, &o.command_pool); r != VK_SUCCESS) {
        o.command_pool = VK_NULL_HANDLE;
        return vk_failed("command pool", r);
    }
    if (!images.empty()) {
        auto ai =
            vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = o.command_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = static_cast<std::uint32_t>(images.size());
        // The handles move into o only after the allocation succeeded, so release never frees
        // unfilled entries.
        std::vector<VkCommandBuffer> buffers(images.size());
        if (VkResult r = f.vkAllocateCommandBuffers(d, &ai, buffers.data()); r != VK_SUCCESS)
            return vk_failed("command buffers", r);
        o.command_buffers = std::move(buffers);
        // The layer allocates these buffers below the loader, so the loader's dispatch data has to
        // be set in each. They are already in o, so a failure here still frees them.
        for (VkCommandBuffer cb : o.command_buffers)
            if (VkResult r = set_dispatch(in.device.set_loader_data, d, cb); r != VK_SUCCESS)
                return vk_failed("command buffers", r);
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto si = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        VkSemaphore sem = VK_NULL_HANDLE;
        if (VkResult r = f.vkCreateSemaphore(d, &si, nullptr, &sem); r != VK_SUCCESS)
            return vk_failed("semaphore", r);
        o.semaphores.push_back(sem);
        auto fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        // Created signalled, so a wait before the first submission returns at once; fence_pending
        // starts false to match.
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkFence fence = VK_NULL_HANDLE;
        if (VkResult r = f.vkCreateFence(d, &fi, nullptr, &fence); r != VK_SUCCESS)
            return vk_failed("fence", r);
        o.fences.push_back(fence);
        o.fence_pending.push_back(false);
    }

    // Held until this function returns, covering the renderer's creation too. It is gone before
    // the caller's release takes the same lock after a failure.
    auto lock = imgui_lock().lock();
    if (lock.poisoned()) return std::unexpected(std::string("imgui lock: ") + kPoisonedLock);
    o.ui_context = ImGui::CreateContext();
    // CreateContext makes the new context current only when none was, and GetIO would then
    // configure another overlay's context.
    ImGui::SetCurrentContext(o.ui_context);
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from writing its settings and log files into the game's working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(o.width), static_cast<float>(o.height));
    UiRenderer::Target target{in.instance.functions.vkGetPhysicalDeviceMemoryProperties,
                              in.device.physical_device,
                              d,
                              &f,
                              in.queue,
                              o.command_pool,
                              o.render_pass,
                              in.device.set_loader_data};
    RendererOptions options;
    // One frame per swapchain image, as with the fences and command buffers: three images give
    // three.
    options.frames_in_flight = static_cast<std::uint32_t>(images.size());
    auto renderer = UiRenderer::create(target, options);
    if (!renderer) return std::unexpected("imgui renderer: " + renderer.error());
    o.renderer = std::move(*renderer);
    return {};
}

}  // namespace

Guarded<int>& imgui_lock() {
    // Never deleted, so game threads still drawing during exit do not meet a destroyed lock.
    static auto* lock = new Guarded<int>(0);
    return *lock;
}

// Frees the struct but not its raw Vulkan handles or ImGui context; those need
// destroy_swapchain_overlay first.
void SwapchainOverlayDeleter::operator()(SwapchainOverlay* overlay) const {
    delete overlay;
}

std::expected<SwapchainOverlayPtr, std::string> build_swapchain_overlay(
    const OverlayBuildInput& in) {
    SwapchainOverlayPtr o(new SwapchainOverlay());
    o->device = in.device.device;
    o->width = in.swapchain_record.width;
    o->height = in.swapchain_record.height;
    if (auto built = build_into(*o, in); !built) {
        // When has_all refused the device, nothing exists yet and release calls none of the
        // function pointers.
        release(*o, in.device.device_functions, false);
        return std::unexpected(built.error());
    }
    // Comes last because it may start the reader thread, which a failed build has no use for.
    o->shared = shared_state();
    return o;
}

// Takes ownership: the struct is freed on return. The device must still be alive, and functions
// must be its own.
void destroy_swapchain_overlay(SwapchainOverlayPtr overlay, const DeviceFunctions& functions) {
    if (!overlay) return;
    release(*overlay, functions, true);
}

}  // namespace tavro::overlay::layer
