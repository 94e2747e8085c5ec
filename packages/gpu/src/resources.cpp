/*
 * Wraps Vulkan images, views, samplers, descriptor sets, shaders and pipelines in owning objects,
 * and records, submits and transfers work with them. Views and layouts feed bind groups, shader
 * modules and a pipeline layout feed a render pipeline, and a CommandEncoder uses them all through
 * a RenderPass or a copy. The encoder keeps references to what it recorded, so it must live until
 * the GPU has finished. The shared state is Texture::layout, which changes when a barrier is
 * recorded, not when it runs, so command buffers must be submitted in the order they were
 * recorded.
 */
#include "gpu/resources.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/try.hpp"

namespace tavro::gpu {

namespace {

const DeviceFunctions& fn(const Device& d) {
    return d.as_raw().functions();
}
VkDevice dev(const Device& d) {
    return d.as_raw().raw_device();
}

// The number is the raw VkResult: a lost device during image creation reads "vkCreateImage failed
// (-4)".
GpuError fail(const char* what, VkResult r) {
    return GpuError{fmt::format("{} failed ({})", what, static_cast<int>(r))};
}

// Each usage bit adds one image usage bit, so CopySrc with RenderAttachment gives TRANSFER_SRC and
// COLOR_ATTACHMENT. Vulkan allows only the uses declared at creation, so a texture that is to be
// uploaded to needs CopyDst from the start.
VkImageUsageFlags vk_usage(TextureUsages u) {
    VkImageUsageFlags out = 0;
    if (u & static_cast<TextureUsages>(TextureUsage::CopySrc))
        out |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (u & static_cast<TextureUsages>(TextureUsage::CopyDst))
        out |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (u & static_cast<TextureUsages>(TextureUsage::TextureBinding))
        out |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (u & static_cast<TextureUsages>(TextureUsage::StorageBinding))
        out |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (u & static_cast<TextureUsages>(TextureUsage::RenderAttachment))
        out |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return out;
}

// The pipeline stage and the kind of memory access that make up one side of an image barrier.
struct Access {
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
};

// Derives the synchronization scope from the layout alone, which works because each layout has one
// use in this code: copies, sampling in the fragment shader, or colour output. Other layouts give
// an empty scope, which suits UNDEFINED as a source since there is no earlier content to wait for.
// A new target layout for transition needs its own case here, or later commands would not wait for
// the barrier.
Access access_of(VkImageLayout l) {
    switch (l) {
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
            return {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT};
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            return {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT};
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
        default:
            return {VK_PIPELINE_STAGE_2_NONE, 0};
    }
}

}  // namespace

// For NV12 this counts the luma plane only. write_texture adds the chroma bytes itself.
std::uint32_t bytes_per_texel(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm:
            return 1;
        case TextureFormat::Rg8Unorm:
            return 2;
        case TextureFormat::Nv12:
            return 1;
        default:
            return 4;
    }
}

// Creates the image, then finds, allocates and binds its memory. The device is stored first
// because an early return destroys the half-built Texture, and its destructor needs the device to
// release whatever already exists.
std::expected<std::shared_ptr<Texture>, GpuError> Texture::create(std::shared_ptr<Device> device,
                                                                  const TextureDescriptor& desc) {
    std::shared_ptr<Texture> t(new Texture());
    t->device_ = device;
    t->desc_ = desc;
    auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = vk_format(desc.format);
    info.extent = {desc.width, desc.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = vk_usage(desc.usage);
    // Plane views use R8 and RG8 formats that differ from the image's own, which requires the
    // mutable format flag. The extended usage flag permits usages that the plane formats support
    // even where the combined format does not.
    if (desc.format == TextureFormat::Nv12)
        info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = fn(*device).vkCreateImage(dev(*device), &info, nullptr, &t->image_);
    // Vulkan leaves the output handle undefined after most failures, so it is reset to null to
    // keep the destructor from destroying garbage. The other create functions here do the same.
    if (r != VK_SUCCESS) {
        t->image_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateImage", r));
    }
    VkMemoryRequirements reqs{};
    fn(*device).vkGetImageMemoryRequirements(dev(*device), t->image_, &reqs);
    // Device-local memory is preferred. If no allowed type has it, the second lookup asks for no
    // properties and takes the first type the image accepts.
    auto type =
        device->as_raw().memory_type(reqs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) type = device->as_raw().memory_type(reqs.memoryTypeBits, 0);
    if (!type) return std::unexpected(GpuError{"no memory type for a texture"});
    auto alloc = vk_init<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = reqs.size;
    alloc.memoryTypeIndex = *type;
    r = fn(*device).vkAllocateMemory(dev(*device), &alloc, nullptr, &t->memory_);
    if (r != VK_SUCCESS) {
        t->memory_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkAllocateMemory", r));
    }
    // Memory has to be bound before a view is created or the image is used in a command.
    r = fn(*device).vkBindImageMemory(dev(*device), t->image_, t->memory_, 0);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkBindImageMemory", r));
    return t;
}

// Wraps an image that belongs to someone else. With owned_ false the destructor destroys nothing,
// and keep holds a reference to whatever must stay alive while the image is in use; it is released
// together with the Texture.
std::shared_ptr<Texture> Texture::from_raw(std::shared_ptr<Device> device, VkImage image,
                                           const TextureDescriptor& desc,
                                           std::shared_ptr<void> keep) {
    std::shared_ptr<Texture> t(new Texture());
    t->device_ = std::move(device);
    t->desc_ = desc;
    t->image_ = image;
    t->owned_ = false;
    t->keep_ = std::move(keep);
    return t;
}

// The image goes before the memory it is bound to. Null handles are skipped, which covers objects
// abandoned halfway through create.
Texture::~Texture() {
    if (!owned_) return;
    if (image_ != VK_NULL_HANDLE) fn(*device_).vkDestroyImage(dev(*device_), image_, nullptr);
    if (memory_ != VK_NULL_HANDLE) fn(*device_).vkFreeMemory(dev(*device_), memory_, nullptr);
}

// The aspect decides format and size. A 1920x1080 NV12 texture gives an R8Unorm view of 1920x1080
// for Plane0 and an Rg8Unorm view of 960x540 for Plane1; otherwise the view takes the texture's
// own format and size. The recorded extent later sets the render area, viewport and scissor.
std::expected<std::shared_ptr<TextureView>, GpuError> TextureView::create(
    std::shared_ptr<Texture> texture, TextureAspect aspect) {
    std::shared_ptr<TextureView> v(new TextureView());
    const auto& d = texture->descriptor();
    auto info = vk_init<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    info.image = texture->raw();
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    v->format_ = d.format;
    v->extent_ = {d.width, d.height};
    VkImageAspectFlags a = VK_IMAGE_ASPECT_COLOR_BIT;
    if (aspect == TextureAspect::Plane0) {
        a = VK_IMAGE_ASPECT_PLANE_0_BIT;
        v->format_ = TextureFormat::R8Unorm;
    } else if (aspect == TextureAspect::Plane1) {
        a = VK_IMAGE_ASPECT_PLANE_1_BIT;
        v->format_ = TextureFormat::Rg8Unorm;
        v->extent_ = {d.width / 2, d.height / 2};
    }
    info.format = vk_format(v->format_);
    info.subresourceRange = {a, 0, 1, 0, 1};
    const auto& device = *texture->device();
    VkResult r = fn(device).vkCreateImageView(dev(device), &info, nullptr, &v->view_);
    if (r != VK_SUCCESS) {
        v->view_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateImageView", r));
    }
    // The destructor reaches the device through texture_, but only when view_ is set, so filling
    // this in after the view was created is enough. The reference also keeps the image alive as
    // long as its view.
    v->texture_ = std::move(texture);
    return v;
}

TextureView::~TextureView() {
    if (view_ != VK_NULL_HANDLE)
        fn(*texture_->device()).vkDestroyImageView(dev(*texture_->device()), view_, nullptr);
}

// Filters linearly and clamps to the edge, so coordinates outside 0 to 1 repeat the border texel.
// The LOD range has no effect on textures from Texture::create, which have a single mip level.
std::expected<std::shared_ptr<Sampler>, GpuError> Sampler::create_linear_clamp(
    std::shared_ptr<Device> device) {
    std::shared_ptr<Sampler> s(new Sampler());
    s->device_ = device;
    auto info = vk_init<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = info.addressModeV = info.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxAnisotropy = 1.0f;
    info.minLod = 0.0f;
    info.maxLod = 32.0f;
    VkResult r = fn(*device).vkCreateSampler(dev(*device), &info, nullptr, &s->sampler_);
    if (r != VK_SUCCESS) {
        s->sampler_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateSampler", r));
    }
    return s;
}

Sampler::~Sampler() {
    if (sampler_ != VK_NULL_HANDLE) fn(*device_).vkDestroySampler(dev(*device_), sampler_, nullptr);
}

// Each layout holds exactly one descriptor, at binding 0 and visible to the fragment stage only. A
// texture and its sampler therefore sit in two separate sets, and the shader must declare them
// that way.
std::expected<std::shared_ptr<BindGroupLayout>, GpuError> BindGroupLayout::create(
    std::shared_ptr<Device> device, BindingKind kind) {
    std::shared_ptr<BindGroupLayout> l(new BindGroupLayout());
    l->device_ = device;
    l->kind_ = kind;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = kind == BindingKind::SampledTexture ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                                           : VK_DESCRIPTOR_TYPE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    auto info = vk_init<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = 1;
    info.pBindings = &b;
    VkResult r = fn(*device).vkCreateDescriptorSetLayout(dev(*device), &info, nullptr, &l->layout_);
    if (r != VK_SUCCESS) {
        l->layout_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateDescriptorSetLayout", r));
    }
    return l;
}

BindGroupLayout::~BindGroupLayout() {
    if (layout_ != VK_NULL_HANDLE)
        fn(*device_).vkDestroyDescriptorSetLayout(dev(*device_), layout_, nullptr);
}

// The layout must be of the SampledTexture kind to match the descriptor type written here. The
// descriptor promises the shader-read layout but does not bring the image into it, so pass the
// group to begin_render_pass, which records that transition. The stored view keeps the image alive
// for as long as the group can be bound.
std::expected<std::shared_ptr<BindGroup>, GpuError> BindGroup::with_texture(
    std::shared_ptr<BindGroupLayout> layout, std::shared_ptr<TextureView> view) {
    std::shared_ptr<BindGroup> g(new BindGroup());
    g->device_ = view->texture()->device();
    g->layout_ = std::move(layout);
    g->view_ = view;
    TAVRO_TRY_VOID(
        g->write_one(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                     {VK_NULL_HANDLE, view->raw(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}));
    return g;
}

std::expected<std::shared_ptr<BindGroup>, GpuError> BindGroup::with_sampler(
    std::shared_ptr<BindGroupLayout> layout, std::shared_ptr<Sampler> sampler) {
    std::shared_ptr<BindGroup> g(new BindGroup());
    // The device is read from the layout before the layout is moved away in the next statement.
    g->device_ = layout->device();
    g->layout_ = std::move(layout);
    g->sampler_ = sampler;
    // Vulkan ignores the image view and the layout for a plain sampler descriptor, so they are
    // left null and undefined.
    TAVRO_TRY_VOID(g->write_one(VK_DESCRIPTOR_TYPE_SAMPLER,
                                {sampler->raw(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}));
    return g;
}

// Gives each group its own pool with room for one set and one descriptor, so groups need no shared
// allocator and can be destroyed in any order. layout_ and device_ must be set before the call.
// The set is written once, and nothing here changes it later.
std::expected<void, GpuError> BindGroup::write_one(VkDescriptorType type,
                                                   const VkDescriptorImageInfo& image) {
    const auto& device = device_;
    VkDescriptorPoolSize size{type, 1};
    auto pinfo = vk_init<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pinfo.maxSets = 1;
    pinfo.poolSizeCount = 1;
    pinfo.pPoolSizes = &size;
    VkResult r = fn(*device).vkCreateDescriptorPool(dev(*device), &pinfo, nullptr, &pool_);
    if (r != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateDescriptorPool", r));
    }
    // The allocate call takes a pointer to an array of layouts, so the handle needs a local
    // variable that lasts until the call returns.
    VkDescriptorSetLayout raw = layout_->raw();
    auto ainfo =
        vk_init<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ainfo.descriptorPool = pool_;
    ainfo.descriptorSetCount = 1;
    ainfo.pSetLayouts = &raw;
    r = fn(*device).vkAllocateDescriptorSets(dev(*device), &ainfo, &set_);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkAllocateDescriptorSets", r));
    auto w = vk_init<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set_;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = &image;
    fn(*device).vkUpdateDescriptorSets(dev(*device), 1, &w, 0, nullptr);
    return {};
}

// Destroying the pool also frees the set allocated from it, so the set has no release call of its
// own.
BindGroup::~BindGroup() {
    if (pool_ != VK_NULL_HANDLE)
        fn(*device_).vkDestroyDescriptorPool(dev(*device_), pool_, nullptr);
}

std::expected<std::shared_ptr<ShaderModule>, GpuError> ShaderModule::create(
    std::shared_ptr<Device> device, std::string label, std::span<const std::uint32_t> spirv) {
    std::shared_ptr<ShaderModule> m(new ShaderModule());
    m->device_ = device;
    m->label_ = std::move(label);
    auto info = vk_init<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the size in bytes while the span counts 32-bit words: 250 words give 1000
    // bytes.
    info.codeSize = spirv.size() * 4;
    info.pCode = spirv.data();
    VkResult r = fn(*device).vkCreateShaderModule(dev(*device), &info, nullptr, &m->module_);
    if (r != VK_SUCCESS) {
        m->module_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateShaderModule", r));
    }
    return m;
}

ShaderModule::~ShaderModule() {
    if (module_ != VK_NULL_HANDLE)
        fn(*device_).vkDestroyShaderModule(dev(*device_), module_, nullptr);
}

// The position in groups becomes the descriptor set number, the same index that
// RenderPass::set_bind_group takes. Entries must not be null. The layouts are stored so that they
// live as long as the pipeline layout.
std::expected<std::shared_ptr<PipelineLayout>, GpuError> PipelineLayout::create(
    std::shared_ptr<Device> device, std::string,
    std::vector<std::shared_ptr<BindGroupLayout>> groups) {
    std::shared_ptr<PipelineLayout> l(new PipelineLayout());
    l->device_ = device;
    l->groups_ = std::move(groups);
    std::vector<VkDescriptorSetLayout> raw;
    for (const auto& g : l->groups_) raw.push_back(g->raw());
    auto info = vk_init<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = static_cast<std::uint32_t>(raw.size());
    info.pSetLayouts = raw.data();
    VkResult r = fn(*device).vkCreatePipelineLayout(dev(*device), &info, nullptr, &l->layout_);
    if (r != VK_SUCCESS) {
        l->layout_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreatePipelineLayout", r));
    }
    return l;
}

PipelineLayout::~PipelineLayout() {
    if (layout_ != VK_NULL_HANDLE)
        fn(*device_).vkDestroyPipelineLayout(dev(*device_), layout_, nullptr);
}

// Builds a pipeline for one colour target, with no depth test, culling or multisampling. The
// create info only points at the local state structs, so they must all stay in scope until
// vkCreateGraphicsPipelines returns. The layout is kept because RenderPass::draw needs it to bind
// descriptor sets.
std::expected<std::shared_ptr<RenderPipeline>, GpuError> RenderPipeline::create(
    std::shared_ptr<Device> device, const RenderPipelineDescriptor& d) {
    std::shared_ptr<RenderPipeline> p(new RenderPipeline());
    p->device_ = device;
    p->layout_ = d.layout;
    p->target_ = d.target;
    VkPipelineShaderStageCreateInfo stages[2] = {
        vk_init<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
        vk_init<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = d.vertex_module->raw();
    stages[0].pName = d.vertex_entry.c_str();
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = d.fragment_module->raw();
    stages[1].pName = d.fragment_entry.c_str();
    // No vertex bindings or attributes are described, so the vertex shader has to produce
    // positions from the vertex index.
    auto vertex = vk_init<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto assembly = vk_init<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto viewport = vk_init<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Only the counts are fixed here. The rectangles are dynamic state, which begin_render_pass
    // sets from the target size, so one pipeline serves targets of different sizes.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    auto raster = vk_init<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    auto multisample = vk_init<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Zero initialization leaves blending off, so the fragment output replaces the target's pixels
    // in all four channels.
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    auto blend = vk_init<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamic = vk_init<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dyn;
    VkFormat format = vk_format(d.target);
    // Dynamic rendering has no render pass object, so the target format is declared here. It must
    // match the format of the view later given to begin_render_pass.
    auto rendering =
        vk_init<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    auto info =
        vk_init<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = d.layout->raw();
    VkResult r = fn(*device).vkCreateGraphicsPipelines(dev(*device), VK_NULL_HANDLE, 1, &info,
                                                       nullptr, &p->pipeline_);
    if (r != VK_SUCCESS) {
        p->pipeline_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateGraphicsPipelines", r));
    }
    return p;
}

RenderPipeline::~RenderPipeline() {
    if (pipeline_ != VK_NULL_HANDLE)
        fn(*device_).vkDestroyPipeline(dev(*device_), pipeline_, nullptr);
}

// Returns an encoder that is already recording. It has a command pool of its own, so encoders
// share no pool that would need locking. The pool is tied to the raw device's queue family, so the
// buffer must go to a queue of that family. The one-time flag means each encoder is submitted
// once.
std::expected<std::unique_ptr<CommandEncoder>, GpuError> CommandEncoder::create(
    std::shared_ptr<Device> device) {
    std::unique_ptr<CommandEncoder> e(new CommandEncoder());
    e->device_ = device;
    auto pinfo = vk_init<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pinfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pinfo.queueFamilyIndex = device->as_raw().queue_family_index();
    VkResult r = fn(*device).vkCreateCommandPool(dev(*device), &pinfo, nullptr, &e->pool_);
    if (r != VK_SUCCESS) {
        e->pool_ = VK_NULL_HANDLE;
        return std::unexpected(fail("vkCreateCommandPool", r));
    }
    auto ainfo =
        vk_init<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ainfo.commandPool = e->pool_;
    ainfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ainfo.commandBufferCount = 1;
    r = fn(*device).vkAllocateCommandBuffers(dev(*device), &ainfo, &e->buffer_);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkAllocateCommandBuffers", r));
    auto begin = vk_init<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = fn(*device).vkBeginCommandBuffer(e->buffer_, &begin);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkBeginCommandBuffer", r));
    return e;
}

// Destroying the pool frees the command buffer as well. The GPU must have finished with the buffer
// by then.
CommandEncoder::~CommandEncoder() {
    if (pool_ != VK_NULL_HANDLE) fn(*device_).vkDestroyCommandPool(dev(*device_), pool_, nullptr);
}

// Records a barrier from the tracked layout to the new one. Going from TRANSFER_DST to
// SHADER_READ_ONLY makes fragment shader reads wait for the copy's writes. The tracked layout is
// updated at once, so the next transition, even one in another encoder, starts from this state.
void CommandEncoder::transition(Texture& texture, VkImageLayout layout) {
    if (texture.layout == layout) return;
    Access from = access_of(texture.layout), to = access_of(layout);
    auto b = vk_init<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = from.stage;
    b.srcAccessMask = from.access;
    b.dstStageMask = to.stage;
    b.dstAccessMask = to.access;
    b.oldLayout = texture.layout;
    b.newLayout = layout;
    // Both queue families are ignored because the image stays on the same queue family and no
    // ownership transfer takes place.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = texture.raw();
    VkImageAspectFlags aspect = texture.descriptor().format == TextureFormat::Nv12
                                    ? VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT
                                    : VK_IMAGE_ASPECT_COLOR_BIT;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    auto dep = vk_init<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    fn(*device_).vkCmdPipelineBarrier2(buffer_, &dep);
    texture.layout = layout;
}

// Copies the whole source, with sizes taken from the source only, so the target must have the same
// format and at least the same size. The two must be different textures, as one texture cannot be
// tracked in both copy layouts. Afterwards they stay in their copy layouts until their next use
// moves them.
void CommandEncoder::copy_texture_to_texture(const std::shared_ptr<Texture>& source,
                                             const std::shared_ptr<Texture>& target) {
    transition(*source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition(*target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    keep(source);
    keep(target);
    const auto& d = source->descriptor();
    VkImageCopy regions[2] = {};
    std::uint32_t n = 1;
    // NV12 needs one region per plane. A 1920x1080 image copies 1920x1080 texels of luma and
    // 960x540 of chroma, each chroma texel being a two-byte pair.
    if (d.format == TextureFormat::Nv12) {
        regions[0].srcSubresource =
            regions[0].dstSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
        regions[0].extent = {d.width, d.height, 1};
        regions[1].srcSubresource =
            regions[1].dstSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
        regions[1].extent = {d.width / 2, d.height / 2, 1};
        n = 2;
    } else {
        regions[0].srcSubresource =
            regions[0].dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        regions[0].extent = {d.width, d.height, 1};
    }
    fn(*device_).vkCmdCopyImage(buffer_, source->raw(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                target->raw(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, regions);
}

// Moves the textures to be sampled and the target into their layouts, then starts rendering. These
// barriers have to come first, because layout transitions are not allowed inside dynamic
// rendering. Null groups and groups without a view, such as sampler groups, are skipped. The
// target must not be among the sampled textures, since its own transition comes last and would
// override the read layout.
RenderPass CommandEncoder::begin_render_pass(const std::shared_ptr<TextureView>& target,
                                             std::span<const std::shared_ptr<BindGroup>> sampled) {
    for (const auto& g : sampled)
        if (g && g->view()) {
            transition(*g->view()->texture(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            keep(g);
        }
    transition(*target->texture(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    keep(target);
    auto color = vk_init<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    color.imageView = target->raw();
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The old contents of the target are discarded, so pixels that no draw covers are undefined
    // afterwards. Use LOAD here if a pass should ever add to an existing image.
    color.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    auto info = vk_init<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    info.renderArea = {{0, 0}, target->extent()};
    info.layerCount = 1;
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &color;
    fn(*device_).vkCmdBeginRendering(buffer_, &info);
    // The pipelines declare viewport and scissor as dynamic, so both must be set before the first
    // draw. They cover the full view, which for a chroma plane is half the texture size.
    VkViewport vp{0,
                  0,
                  static_cast<float>(target->extent().width),
                  static_cast<float>(target->extent().height),
                  0,
                  1};
    VkRect2D sc{{0, 0}, target->extent()};
    fn(*device_).vkCmdSetViewport(buffer_, 0, 1, &vp);
    fn(*device_).vkCmdSetScissor(buffer_, 0, 1, &sc);
    // The pass holds a plain pointer to this encoder, so the encoder must outlive it.
    return RenderPass(this);
}

// Only stores the group. The bind itself waits for draw because it needs the pipeline's layout, so
// groups and pipeline may be set in either order.
void RenderPass::set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) {
    if (index < groups_.size()) groups_[index] = group;
    encoder_->keep(group);
}

void RenderPass::set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
    pipeline_ = pipeline;
    encoder_->keep(pipeline);
    const auto& f = fn(*encoder_->device_);
    f.vkCmdBindPipeline(encoder_->buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->raw());
}

// Binds every filled slot before each draw, using the slot index as the set number. Groups stay in
// their slots across draws until replaced, so each one must fit the layout of the current
// pipeline. Empty slots are passed over.
void RenderPass::draw(std::uint32_t vertices, std::uint32_t instances, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
    const auto& f = fn(*encoder_->device_);
    for (std::uint32_t i = 0; i < groups_.size(); ++i) {
        if (!groups_[i] || !pipeline_) continue;
        VkDescriptorSet set = groups_[i]->raw();
        f.vkCmdBindDescriptorSets(encoder_->buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  pipeline_->layout()->raw(), i, 1, &set, 0, nullptr);
    }
    f.vkCmdDraw(encoder_->buffer_, vertices, instances, first_vertex, first_instance);
}

// The flag makes repeated calls harmless. The pass has to be ended before its encoder is
// submitted, because a command buffer cannot be finished while rendering is active.
void RenderPass::end() {
    if (ended_) return;
    ended_ = true;
    fn(*encoder_->device_).vkCmdEndRendering(encoder_->buffer_);
}

// Submits without waiting, and the semaphore reaches value once the commands are done. The encoder
// is taken by reference because the caller must keep it, with its command pool and the objects it
// holds, until that moment. For a timeline semaphore the value must be greater than its current
// one. Recording into the encoder is over after this call.
std::expected<void, GpuError> submit_signalling(Queue& queue, Device& device,
                                                CommandEncoder& encoder, VkSemaphore semaphore,
                                                std::uint64_t value) {
    const auto& f = fn(device);
    VkResult r = f.vkEndCommandBuffer(encoder.raw());
    if (r != VK_SUCCESS) return std::unexpected(fail("vkEndCommandBuffer", r));
    auto cb = vk_init<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cb.commandBuffer = encoder.raw();
    auto signal = vk_init<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    signal.semaphore = semaphore;
    signal.value = value;
    // Covering all commands delays the signal until the whole buffer has finished, so a waiter
    // sees complete results.
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    auto info = vk_init<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    info.commandBufferInfoCount = 1;
    info.pCommandBufferInfos = &cb;
    info.signalSemaphoreInfoCount = 1;
    info.pSignalSemaphoreInfos = &signal;
    r = f.vkQueueSubmit2(queue.raw(), 1, &info, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkQueueSubmit2", r));
    return {};
}

// Takes the encoder over and blocks until the queue is idle, which includes work submitted earlier
// by others. When it returns successfully, the GPU is done with the pool and the kept objects, and
// they are released along with the encoder.
std::expected<void, GpuError> submit_and_wait(Queue& queue, Device& device,
                                              std::unique_ptr<CommandEncoder> encoder) {
    const auto& f = fn(device);
    VkResult r = f.vkEndCommandBuffer(encoder->raw());
    if (r != VK_SUCCESS) return std::unexpected(fail("vkEndCommandBuffer", r));
    auto cb = vk_init<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cb.commandBuffer = encoder->raw();
    auto info = vk_init<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    info.commandBufferInfoCount = 1;
    info.pCommandBufferInfos = &cb;
    r = f.vkQueueSubmit2(queue.raw(), 1, &info, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkQueueSubmit2", r));
    r = f.vkQueueWaitIdle(queue.raw());
    if (r != VK_SUCCESS) return std::unexpected(fail("vkQueueWaitIdle", r));
    return {};
}

namespace {

// A temporary buffer and its memory, freed at the end of the scope. The device is a plain pointer,
// so the Device must outlive this object. Null defaults let a partly built one clean up after
// itself.
struct Staging {
    const Device* device = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ~Staging() {
        if (buffer != VK_NULL_HANDLE) fn(*device).vkDestroyBuffer(dev(*device), buffer, nullptr);
        if (memory != VK_NULL_HANDLE) fn(*device).vkFreeMemory(dev(*device), memory, nullptr);
    }
};

// Creates a buffer of the given size that the CPU can map. The early returns rely on the Staging
// destructor to release what was already made.
std::expected<std::shared_ptr<Staging>, GpuError> staging(const Device& device, VkDeviceSize size,
                                                          VkBufferUsageFlags usage) {
    auto s = std::make_shared<Staging>();
    s->device = &device;
    auto info = vk_init<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    VkResult r = fn(device).vkCreateBuffer(dev(device), &info, nullptr, &s->buffer);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkCreateBuffer", r));
    VkMemoryRequirements reqs{};
    fn(device).vkGetBufferMemoryRequirements(dev(device), s->buffer, &reqs);
    // Coherent memory makes CPU writes visible to the GPU, and GPU writes to the CPU, without
    // explicit flush or invalidate calls. The copy functions leave those calls out, so this
    // property is required and has no fallback.
    auto type =
        device.as_raw().memory_type(reqs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!type) return std::unexpected(GpuError{"no host-visible memory"});
    auto alloc = vk_init<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = reqs.size;
    alloc.memoryTypeIndex = *type;
    r = fn(device).vkAllocateMemory(dev(device), &alloc, nullptr, &s->memory);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkAllocateMemory", r));
    r = fn(device).vkBindBufferMemory(dev(device), s->buffer, s->memory, 0);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkBindBufferMemory", r));
    return s;
}

}  // namespace

// Uploads a complete, tightly packed image and blocks until the copy is done. The staging buffer
// is released on return, which is why the wait cannot be dropped.
std::expected<void, GpuError> write_texture(Queue& queue, const std::shared_ptr<Texture>& texture,
                                            std::span<const std::uint8_t> bytes) {
    Device& device = *texture->device();
    const auto& d = texture->descriptor();
    // The width is widened first so the product is not computed in 32 bits. A 4x2 RGBA image needs
    // 32 bytes. A 4x2 NV12 image needs 8 luma bytes, and the factor 3/2 adds 4 for chroma, 12 in
    // all. Any other length is refused, too long as well as too short.
    std::size_t need = std::size_t{d.width} * d.height * bytes_per_texel(d.format);
    if (d.format == TextureFormat::Nv12) need = need * 3 / 2;
    if (bytes.size() != need) return std::unexpected(GpuError{"texture data of the wrong size"});
    TAVRO_TRY(auto s, staging(device, need, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    void* data = nullptr;
    VkResult r = fn(device).vkMapMemory(dev(device), s->memory, 0, need, 0, &data);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkMapMemory", r));
    std::memcpy(data, bytes.data(), need);
    fn(device).vkUnmapMemory(dev(device), s->memory);
    TAVRO_TRY(auto e, CommandEncoder::create(texture->device()));
    e->transition(*texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    regions[0].imageExtent = {d.width, d.height, 1};
    std::uint32_t n = 1;
    if (d.format == TextureFormat::Nv12) {
        regions[0].imageSubresource.aspectMask = VK_IMAGE_ASPECT_PLANE_0_BIT;
        // The chroma plane starts right after the luma bytes, at offset 8 for the 4x2 image. The
        // row length stays 0 in both regions, which tells Vulkan that the rows are tightly packed.
        regions[1].bufferOffset = VkDeviceSize{d.width} * d.height;
        regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
        regions[1].imageExtent = {d.width / 2, d.height / 2, 1};
        n = 2;
    }
    fn(device).vkCmdCopyBufferToImage(e->raw(), s->buffer, texture->raw(),
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, regions);
    // A texture that can be sampled is left ready for the shader. Any other stays in the copy
    // layout until its next use.
    if (d.usage & static_cast<TextureUsages>(TextureUsage::TextureBinding))
        e->transition(*texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return submit_and_wait(queue, device, std::move(e));
}

// Uploads from rows that may have padding after them, as in mapped frames or cropped images. The
// padding is removed on the CPU while filling the staging buffer, so the GPU copy sees tight rows.
std::expected<void, GpuError> write_texture_rows(Queue& queue,
                                                 const std::shared_ptr<Texture>& texture,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::uint32_t bytes_per_row) {
    Device& device = *texture->device();
    const auto& d = texture->descriptor();
    if (bytes_per_texel(d.format) != 4 || d.format == TextureFormat::Nv12)
        return std::unexpected(GpuError{"row uploads take 4-byte texels only"});
    const std::size_t row = std::size_t{d.width} * 4;
    // Must come before the size calculation below, where a height of 0 would make d.height - 1
    // wrap around to a huge number.
    if (d.width == 0 || d.height == 0) return std::unexpected(GpuError{"empty texture"});
    if (bytes_per_row < row)
        return std::unexpected(GpuError{
            fmt::format("rows of {} bytes are shorter than the texture's {}", bytes_per_row, row)});
    // The last row needs no padding after it. For a 3x2 texture with 16 bytes per row, a row has
    // 12 bytes of pixels and the input must hold 1 * 16 + 12 = 28 bytes. Longer input is accepted
    // and the rest is ignored.
    const std::uint64_t need = std::uint64_t{d.height - 1} * bytes_per_row + row;
    if (bytes.size() < need)
        return std::unexpected(
            GpuError{fmt::format("texture data of {} bytes, {} needed", bytes.size(), need)});
    const std::size_t tight = row * d.height;
    TAVRO_TRY(auto s, staging(device, tight, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    void* data = nullptr;
    VkResult r = fn(device).vkMapMemory(dev(device), s->memory, 0, tight, 0, &data);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkMapMemory", r));
    auto* out = static_cast<std::uint8_t*>(data);
    // Source and destination advance by different steps: in the 3x2 case row 1 is read at offset
    // 16 and written at offset 12.
    for (std::uint32_t y = 0; y < d.height; ++y)
        std::memcpy(out + std::size_t{y} * row, bytes.data() + std::size_t{y} * bytes_per_row, row);
    fn(device).vkUnmapMemory(dev(device), s->memory);
    TAVRO_TRY(auto e, CommandEncoder::create(texture->device()));
    e->transition(*texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {d.width, d.height, 1};
    fn(device).vkCmdCopyBufferToImage(e->raw(), s->buffer, texture->raw(),
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    if (d.usage & static_cast<TextureUsages>(TextureUsage::TextureBinding))
        e->transition(*texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return submit_and_wait(queue, device, std::move(e));
}

// Copies the texture into a staging buffer, waits, and returns the bytes as tight rows from the
// top; a 4x2 RGBA texture gives 32 bytes. The texture must have been created with CopySrc. It is
// left in the transfer source layout, and the next transition starts from there.
std::expected<std::vector<std::uint8_t>, GpuError> read_texture(
    Queue& queue, const std::shared_ptr<Texture>& texture) {
    Device& device = *texture->device();
    const auto& d = texture->descriptor();
    std::size_t need = std::size_t{d.width} * d.height * bytes_per_texel(d.format);
    TAVRO_TRY(auto s, staging(device, need, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    TAVRO_TRY(auto e, CommandEncoder::create(texture->device()));
    e->transition(*texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {d.width, d.height, 1};
    fn(device).vkCmdCopyImageToBuffer(e->raw(), texture->raw(),
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->buffer, 1, &region);
    // Mapping comes after this wait, because until then the GPU may not have written the buffer.
    TAVRO_TRY_VOID(submit_and_wait(queue, device, std::move(e)));
    void* data = nullptr;
    VkResult r = fn(device).vkMapMemory(dev(device), s->memory, 0, need, 0, &data);
    if (r != VK_SUCCESS) return std::unexpected(fail("vkMapMemory", r));
    // The bytes are copied out while the memory is still mapped; the pointer is invalid after the
    // unmap.
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(data),
                                  static_cast<const std::uint8_t*>(data) + need);
    fn(device).vkUnmapMemory(dev(device), s->memory);
    return out;
}

}  // namespace tavro::gpu
