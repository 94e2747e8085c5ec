/*
 * Draws Dear ImGui output with Vulkan through a copied device function table. create() runs
 * build(), which makes the sampler, descriptor set, layouts and pipeline and ends in
 * upload_font(), which copies the current context's atlas into an image and waits for the queue.
 * After that, draw() copies each frame's vertices and indices into the host-visible buffers of a
 * frame slot and records the draw calls. Handles are stored in members as soon as they exist, so a
 * build that stops halfway is cleaned up by the destructor, which skips null handles. The caller
 * keeps ownership of the device, queue, command pool and render pass, and must ensure that the GPU
 * has finished with a slot before drawing with it again.
 */
#include "ui_renderer.hpp"

#include <cstring>

#include "ui_frag.h"
#include "ui_vert.h"

namespace tavro::overlay::layer {

namespace {

// Lists every device function called in this file, so the rest of the code can call through the
// table without null checks. A new Vulkan call here needs its entry added to this list as well.
bool has_all(const DeviceFunctions& f) {
    return f.vkCreateSampler && f.vkDestroySampler && f.vkCreateDescriptorSetLayout &&
           f.vkDestroyDescriptorSetLayout && f.vkCreateDescriptorPool &&
           f.vkDestroyDescriptorPool && f.vkAllocateDescriptorSets && f.vkUpdateDescriptorSets &&
           f.vkCreatePipelineLayout && f.vkDestroyPipelineLayout && f.vkCreateShaderModule &&
           f.vkDestroyShaderModule && f.vkCreateGraphicsPipelines && f.vkDestroyPipeline &&
           f.vkCreateImage && f.vkDestroyImage && f.vkGetImageMemoryRequirements &&
           f.vkAllocateMemory && f.vkFreeMemory && f.vkBindImageMemory && f.vkCreateImageView &&
           f.vkDestroyImageView && f.vkCreateBuffer && f.vkDestroyBuffer &&
           f.vkGetBufferMemoryRequirements && f.vkBindBufferMemory && f.vkMapMemory &&
           f.vkUnmapMemory && f.vkAllocateCommandBuffers && f.vkFreeCommandBuffers &&
           f.vkBeginCommandBuffer && f.vkEndCommandBuffer && f.vkCmdPipelineBarrier &&
           f.vkCmdCopyBufferToImage && f.vkQueueSubmit && f.vkQueueWaitIdle &&
           f.vkCmdBindPipeline && f.vkCmdBindDescriptorSets && f.vkCmdBindVertexBuffers &&
           f.vkCmdBindIndexBuffer && f.vkCmdSetViewport && f.vkCmdSetScissor &&
           f.vkCmdPushConstants && f.vkCmdDrawIndexed;
}

}  // namespace

// Gives either a fully built renderer or an error text. On failure the unique_ptr goes out of
// scope and the destructor releases whatever build() had already made. Plain new is used because
// the constructor is private and std::make_unique could not reach it.
std::expected<std::unique_ptr<UiRenderer>, std::string> UiRenderer::create(
    const Target& target, RendererOptions options) {
    std::unique_ptr<UiRenderer> r(new UiRenderer());
    if (auto built = r->build(target, options); !built) return std::unexpected(built.error());
    return r;
}

// Creates the objects in dependency order: sampler, set layout, pool and set, pipeline layout,
// pipeline, then the font. Each failure returns at once and leaves the earlier handles in members
// for the destructor. An ImGui context must be current, since the last step reads its atlas.
std::expected<void, std::string> UiRenderer::build(const Target& t, RendererOptions options) {
    device_ = t.device;
    set_loader_data_ = t.set_loader_data;
    // The table is copied, so the one behind the target pointer need not outlive this call. The
    // destructor relies on this copy too.
    f_ = *t.functions;
    if (!has_all(f_) || t.get_memory_properties == nullptr)
        return std::unexpected(std::string("device functions: missing"));
    t.get_memory_properties(t.physical_device, &memory_);
    // At least one slot is kept, because draw() takes the frame number modulo the slot count and a
    // count of zero would divide by zero.
    frames_.resize(options.frames_in_flight == 0 ? 1 : options.frames_in_flight);

    auto si = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Clamping keeps linear filtering at the atlas border from blending in texels of the opposite
    // edge.
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = -1000;
    si.maxLod = 1000;
    si.maxAnisotropy = 1.0f;
    if (VkResult r = f_.vkCreateSampler(device_, &si, nullptr, &sampler_); r != VK_SUCCESS)
        return vk_failed("sampler", r);

    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // The sampler is baked into the set layout, so it has to exist before the layout and must
    // outlive it. The destructor therefore destroys it last.
    binding.pImmutableSamplers = &sampler_;
    auto li = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (VkResult r = f_.vkCreateDescriptorSetLayout(device_, &li, nullptr, &set_layout_);
        r != VK_SUCCESS)
        return vk_failed("descriptor set layout", r);

    // One set with one image is enough: the font atlas is the only texture this renderer binds.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
    auto pi = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pi.maxSets = 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    if (VkResult r = f_.vkCreateDescriptorPool(device_, &pi, nullptr, &descriptor_pool_);
        r != VK_SUCCESS)
        return vk_failed("descriptor pool", r);
    auto ai =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = descriptor_pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout_;
    if (VkResult r = f_.vkAllocateDescriptorSets(device_, &ai, &descriptor_set_); r != VK_SUCCESS)
        return vk_failed("descriptor set", r);

    // Four floats for the vertex stage: x and y scale, then x and y translation. draw() fills
    // them, and its push must keep to this size and stage.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
    auto pli = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout_;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    if (VkResult r = f_.vkCreatePipelineLayout(device_, &pli, nullptr, &pipeline_layout_);
        r != VK_SUCCESS)
        return vk_failed("pipeline layout", r);

    // The modules are locals unknown to the destructor, so every path from here on has to destroy
    // them itself.
    VkShaderModule vert = VK_NULL_HANDLE;
    VkShaderModule frag = VK_NULL_HANDLE;
    auto mi = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mi.codeSize = sizeof ui_vert_spv;
    mi.pCode = ui_vert_spv;
    if (VkResult r = f_.vkCreateShaderModule(device_, &mi, nullptr, &vert); r != VK_SUCCESS)
        return vk_failed("shader", r);
    mi.codeSize = sizeof ui_frag_spv;
    mi.pCode = ui_frag_spv;
    if (VkResult r = f_.vkCreateShaderModule(device_, &mi, nullptr, &frag); r != VK_SUCCESS) {
        f_.vkDestroyShaderModule(device_, vert, nullptr);
        return vk_failed("shader", r);
    }

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vert;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = frag;
    stages[1].pName = "main";
    VkVertexInputBindingDescription vb{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // Locations 0, 1 and 2 carry position, texture coordinate and colour. The colour is four bytes
    // read as normalised values, so a byte of 255 reaches the shader as 1.0. Offsets come from
    // ImDrawVert itself, so they follow its layout.
    VkVertexInputAttributeDescription va[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<std::uint32_t>(offsetof(ImDrawVert, col))},
    };
    auto vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &vb;
    vi.vertexAttributeDescriptionCount = 3;
    vi.pVertexAttributeDescriptions = va;
    auto ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto vs = vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Only the counts are fixed here. The rectangles are dynamic state, so draw() must set both
    // before its first draw call, and a new display size needs no new pipeline.
    vs.viewportCount = 1;
    vs.scissorCount = 1;
    auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, triangles are drawn whatever their winding.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    auto ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    // Has to agree with the sample count of the subpass that the pipeline is used in.
    ms.rasterizationSamples = options.samples;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Colour uses straight alpha: a source alpha of 0.25 gives 0.25 of the source plus 0.75 of the
    // destination. Alpha itself accumulates as coverage: 0.25 over an existing 0.5 gives 0.25 +
    // 0.75 * 0.5 = 0.625.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                           VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    auto cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    auto ds = vk_struct<VkPipelineDepthStencilStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    ds.depthTestEnable = options.depth_test ? VK_TRUE : VK_FALSE;
    ds.depthWriteEnable = options.depth_write ? VK_TRUE : VK_FALSE;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dy = vk_struct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    auto gi =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vs;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = pipeline_layout_;
    // The pipeline is tied to this render pass and subpass; draw() may only record inside this
    // pass or one compatible with it.
    gi.renderPass = t.render_pass;
    gi.subpass = options.subpass;
    const VkResult pr =
        f_.vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline_);
    // A pipeline no longer needs its modules once creation has returned, so both go here, before
    // the result is looked at, which covers success and failure alike.
    f_.vkDestroyShaderModule(device_, vert, nullptr);
    f_.vkDestroyShaderModule(device_, frag, nullptr);
    if (pr != VK_SUCCESS) {
        pipeline_ = VK_NULL_HANDLE;
        return vk_failed("pipeline", pr);
    }
    return upload_font(t.queue, t.command_pool);
}

// Returns the lowest memory type that the resource allows and that has all the requested flags.
// Bit i of bits stands for type i: with bits 0b1010 only types 1 and 3 are considered. Flags of 0
// accept any allowed type.
std::expected<std::uint32_t, std::string> UiRenderer::memory_type(
    std::uint32_t bits, VkMemoryPropertyFlags flags) const {
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i)
        if ((bits & (1u << i)) != 0 && (memory_.memoryTypes[i].propertyFlags & flags) == flags)
            return i;
    return std::unexpected(std::string("memory: no suitable memory type"));
}

// Makes a buffer with its own memory, mapped for as long as the buffer lives. On failure b may be
// left partly filled, and the caller must pass it to free_buffer(). b has to be empty on entry,
// since its handles are overwritten.
std::expected<void, std::string> UiRenderer::make_buffer(Buffer& b, VkDeviceSize size,
                                                         VkBufferUsageFlags usage) {
    auto bi = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = f_.vkCreateBuffer(device_, &bi, nullptr, &b.buffer); r != VK_SUCCESS)
        return vk_failed("buffer", r);
    VkMemoryRequirements req{};
    f_.vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    // Host-visible memory can be mapped, and host-coherent memory makes CPU writes visible to the
    // device without explicit flushes; no code here flushes.
    auto type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                    VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!type) return std::unexpected(type.error());
    auto mi = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    mi.allocationSize = req.size;
    mi.memoryTypeIndex = *type;
    if (VkResult r = f_.vkAllocateMemory(device_, &mi, nullptr, &b.memory); r != VK_SUCCESS)
        return vk_failed("buffer memory", r);
    if (VkResult r = f_.vkBindBufferMemory(device_, b.buffer, b.memory, 0); r != VK_SUCCESS)
        return vk_failed("buffer memory", r);
    if (VkResult r = f_.vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
        r != VK_SUCCESS)
        return vk_failed("buffer map", r);
    // Set last, so a half-made buffer keeps size 0. The size recorded is the one asked for, not
    // the possibly larger allocation.
    b.size = size;
    return {};
}

// Accepts a full, partial or empty buffer, as each handle is checked. The reset at the end makes a
// second call harmless and gives size 0, which forces draw() to allocate again. The GPU must no
// longer be using the buffer.
void UiRenderer::free_buffer(Buffer& b) {
    if (b.mapped != nullptr) f_.vkUnmapMemory(device_, b.memory);
    if (b.buffer != VK_NULL_HANDLE) f_.vkDestroyBuffer(device_, b.buffer, nullptr);
    if (b.memory != VK_NULL_HANDLE) f_.vkFreeMemory(device_, b.memory, nullptr);
    b = Buffer{};
}

// Copies the atlas into a sampled image by way of a staging buffer and a one-time command buffer,
// then blocks until the queue is idle. The pool must belong to the queue's family, and neither may
// be used by another thread meanwhile. The image, memory and view stay in members; the staging
// buffer and command buffer are released on every return path.
std::expected<void, std::string> UiRenderer::upload_font(VkQueue queue, VkCommandPool pool) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Four bytes per RGBA texel: a 512 by 64 atlas takes 131072 bytes. The cast comes first so
    // that the product is computed in 64 bits.
    const VkDeviceSize size = static_cast<VkDeviceSize>(width) * height * 4;

    auto ii = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Undefined is enough as a starting layout, because the copy overwrites the whole image.
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = f_.vkCreateImage(device_, &ii, nullptr, &font_image_); r != VK_SUCCESS)
        return vk_failed("font image", r);
    VkMemoryRequirements req{};
    f_.vkGetImageMemoryRequirements(device_, font_image_, &req);
    auto type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Device-local memory is a preference only; if none is allowed for this image, any permitted
    // type will do.
    if (!type) type = memory_type(req.memoryTypeBits, 0);
    if (!type) return std::unexpected(type.error());
    auto mi = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    mi.allocationSize = req.size;
    mi.memoryTypeIndex = *type;
    if (VkResult r = f_.vkAllocateMemory(device_, &mi, nullptr, &font_memory_); r != VK_SUCCESS)
        return vk_failed("font memory", r);
    if (VkResult r = f_.vkBindImageMemory(device_, font_image_, font_memory_, 0); r != VK_SUCCESS)
        return vk_failed("font memory", r);
    auto vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = font_image_;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (VkResult r = f_.vkCreateImageView(device_, &vi, nullptr, &font_view_); r != VK_SUCCESS)
        return vk_failed("font view", r);

    // Names the layout the image will have when it is sampled, not its present one. The second
    // barrier below brings it there before any draw.
    VkDescriptorImageInfo di{sampler_, font_view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = descriptor_set_;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &di;
    f_.vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);

    Buffer staging;
    // Frees the staging buffer on every return, including a failed make_buffer(), which may leave
    // some handles set.
    struct StagingRelease {
        UiRenderer* self;
        Buffer* b;
        ~StagingRelease() { self->free_buffer(*b); }
    } release{this, &staging};
    if (auto made = make_buffer(staging, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT); !made)
        return std::unexpected("font upload: " + made.error());
    std::memcpy(staging.mapped, pixels, static_cast<std::size_t>(size));

    auto ai =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (VkResult r = f_.vkAllocateCommandBuffers(device_, &ai, &cmd); r != VK_SUCCESS)
        return vk_failed("font upload", r);
    // Declared after the staging guard and so destroyed before it: the command buffer goes first,
    // then the buffer it refers to.
    struct CommandRelease {
        UiRenderer* self;
        VkCommandPool pool;
        VkCommandBuffer cmd;
        ~CommandRelease() { self->f_.vkFreeCommandBuffers(self->device_, pool, 1, &cmd); }
    } release_cmd{this, pool, cmd};
    // A command buffer allocated from inside a layer lacks the loader's dispatch data, so it has
    // to be given it before the first command is recorded.
    if (VkResult r = set_dispatch(set_loader_data_, device_, cmd); r != VK_SUCCESS)
        return vk_failed("font upload", r);

    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = f_.vkBeginCommandBuffer(cmd, &bi); r != VK_SUCCESS)
        return vk_failed("font upload", r);
    // Moves the image from undefined to the copy layout. Nothing earlier has touched it, so there
    // is no source access to wait for.
    auto to_copy = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_copy.srcQueueFamilyIndex = to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.image = font_image_;
    to_copy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    f_.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            0, 0, nullptr, 0, nullptr, 1, &to_copy);
    // Row length and image height stay zero, which means tightly packed rows, just as the memcpy
    // wrote them.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = ii.extent;
    f_.vkCmdCopyBufferToImage(cmd, staging.buffer, font_image_,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Starts from the first barrier to keep its image, range and queue families. It makes the
    // copied texels visible to fragment shader reads and switches to the layout named in the
    // descriptor.
    VkImageMemoryBarrier to_read = to_copy;
    to_read.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    f_.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                            &to_read);
    if (VkResult r = f_.vkEndCommandBuffer(cmd); r != VK_SUCCESS)
        return vk_failed("font upload", r);
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (VkResult r = f_.vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
        return vk_failed("font upload", r);
    // The wait is what allows the guards to free the command buffer and the staging memory on
    // return; without it the GPU could still be reading them.
    if (VkResult r = f_.vkQueueWaitIdle(queue); r != VK_SUCCESS) return vk_failed("font upload", r);
    // Gives the atlas an id to put in draw commands. draw() doesn't read that id back; it binds
    // the descriptor set directly.
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(descriptor_set_));
    return {};
}

// Works in two passes: first all lists are packed into the slot's buffers, then the commands are
// recorded. The only errors come from growing a buffer, before anything is recorded, so a failed
// call leaves cmd as it was. Missing data, an empty display or no vertices count as success with
// nothing drawn.
std::expected<void, std::string> UiRenderer::draw(VkCommandBuffer cmd, const ImDrawData* data,
                                                  std::uint32_t frame) {
    if (data == nullptr || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return {};
    // The frame number may grow without limit: with 3 slots, frame 7 uses slot 1.
    FrameBuffers& fb = frames_[frame % frames_.size()];
    if (data->TotalVtxCount > 0) {
        const VkDeviceSize vsize =
            static_cast<VkDeviceSize>(data->TotalVtxCount) * sizeof(ImDrawVert);
        const VkDeviceSize isize =
            static_cast<VkDeviceSize>(data->TotalIdxCount) * sizeof(ImDrawIdx);
        // The slot's previous use has finished: its frame's fence was waited on.
        if (fb.vertices.size < vsize) {
            free_buffer(fb.vertices);
            // Doubling leaves room to grow, so a slowly growing interface doesn't reallocate each
            // frame: if 20000 bytes are needed, 40000 are allocated, and the slot is kept until a
            // frame needs more than that. Buffers never shrink.
            if (auto made = make_buffer(fb.vertices, vsize * 2, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
                !made) {
                // Clears what the failed call left behind, so the next draw starts from an empty
                // buffer and tries again.
                free_buffer(fb.vertices);
                return made;
            }
        }
        if (fb.indices.size < isize) {
            free_buffer(fb.indices);
            if (auto made = make_buffer(fb.indices, isize * 2, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
                !made) {
                free_buffer(fb.indices);
                return made;
            }
        }
        auto* vdst = static_cast<ImDrawVert*>(fb.vertices.mapped);
        auto* idst = static_cast<ImDrawIdx*>(fb.indices.mapped);
        // Lists are packed back to back without gaps, in the order that the drawing loop below
        // walks them. Its base offsets depend on both loops keeping that order.
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            std::memcpy(vdst, list->VtxBuffer.Data,
                        static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
            std::memcpy(idst, list->IdxBuffer.Data,
                        static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
            vdst += list->VtxBuffer.Size;
            idst += list->IdxBuffer.Size;
        }
    } else {
        return {};
    }

    f_.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    f_.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1,
                               &descriptor_set_, 0, nullptr);
    const VkDeviceSize offset = 0;
    f_.vkCmdBindVertexBuffers(cmd, 0, 1, &fb.vertices.buffer, &offset);
    // The index type follows ImDrawIdx, which ImGui lets a build configure as 16 or 32 bits.
    f_.vkCmdBindIndexBuffer(cmd, fb.indices.buffer, 0,
                            sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    const VkViewport viewport{0, 0, data->DisplaySize.x, data->DisplaySize.y, 0, 1};
    f_.vkCmdSetViewport(cmd, 0, 1, &viewport);
    // Maps ImGui coordinates to Vulkan clip space, -1 to 1, as pos * scale + translation. With a
    // width of 800 and DisplayPos.x of 100, the scale is 0.0025 and the translation -1.25, so x =
    // 100 lands on -1 and x = 900 on 1. Y needs no flip, since both systems point it downwards.
    const float scale[2] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y};
    const float transform[4] = {scale[0], scale[1], -1.0f - data->DisplayPos.x * scale[0],
                                -1.0f - data->DisplayPos.y * scale[1]};
    f_.vkCmdPushConstants(cmd, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof transform,
                          transform);

    // Where the current list begins in the shared buffers, counted in elements, not bytes.
    std::uint32_t vertex_base = 0;
    std::uint32_t index_base = 0;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& c : list->CmdBuffer) {
            // Commands that carry a callback are skipped, and the callback isn't run.
            if (c.UserCallback != nullptr) continue;
            // Clip rectangles are in ImGui coordinates, with z and w as the right and bottom
            // edges. Taking off DisplayPos makes them relative to the viewport: with DisplayPos.x
            // at 100, edges 90 and 300 become -10 and 200, and the clamp below turns -10 into 0.
            float x0 = c.ClipRect.x - data->DisplayPos.x;
            float y0 = c.ClipRect.y - data->DisplayPos.y;
            float x1 = c.ClipRect.z - data->DisplayPos.x;
            float y1 = c.ClipRect.w - data->DisplayPos.y;
            // Vulkan forbids negative scissor offsets, and the casts to unsigned below need a
            // width and height that aren't negative.
            if (x0 < 0) x0 = 0;
            if (y0 < 0) y0 = 0;
            if (x1 > data->DisplaySize.x) x1 = data->DisplaySize.x;
            if (y1 > data->DisplaySize.y) y1 = data->DisplaySize.y;
            // Nothing of the command is visible, so neither scissor nor draw is recorded.
            if (x1 <= x0 || y1 <= y0) continue;
            const VkRect2D scissor{
                {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
                {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
            f_.vkCmdSetScissor(cmd, 0, 1, &scissor);
            // Indices count from the start of their own list, so the list's vertex base is passed
            // as the vertex offset. If the first list has 100 vertices and 150 indices, a command
            // of the second list with IdxOffset 6 and VtxOffset 0 starts at index 156 with vertex
            // offset 100.
            f_.vkCmdDrawIndexed(cmd, c.ElemCount, 1, index_base + c.IdxOffset,
                                static_cast<std::int32_t>(vertex_base + c.VtxOffset), 0);
        }
        // Advances by the whole list, whether or not its commands were skipped, to stay in step
        // with the copy loop.
        vertex_base += static_cast<std::uint32_t>(list->VtxBuffer.Size);
        index_base += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }
    return {};
}

// Doesn't wait for the GPU, so the owner must make sure that no submitted work still uses these
// objects. Also runs after a failed build, where only some handles are set. The early return
// covers a renderer that never got a device or a usable table.
UiRenderer::~UiRenderer() {
    if (device_ == VK_NULL_HANDLE || f_.vkDestroyBuffer == nullptr) return;
    for (FrameBuffers& fb : frames_) {
        free_buffer(fb.vertices);
        free_buffer(fb.indices);
    }
    // The view goes before its image, and the image before the memory bound to it.
    if (font_view_ != VK_NULL_HANDLE) f_.vkDestroyImageView(device_, font_view_, nullptr);
    if (font_image_ != VK_NULL_HANDLE) f_.vkDestroyImage(device_, font_image_, nullptr);
    if (font_memory_ != VK_NULL_HANDLE) f_.vkFreeMemory(device_, font_memory_, nullptr);
    if (pipeline_ != VK_NULL_HANDLE) f_.vkDestroyPipeline(device_, pipeline_, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE)
        f_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
    // Destroying the pool also frees the descriptor set, which therefore has no call of its own.
    if (descriptor_pool_ != VK_NULL_HANDLE)
        f_.vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE)
        f_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    if (sampler_ != VK_NULL_HANDLE) f_.vkDestroySampler(device_, sampler_, nullptr);
}

}  // namespace tavro::overlay::layer
