// The fake driver's graphics entry points: the objects a render pipeline needs, dynamic
// rendering, and draws that run a CPU stand-in of the pipeline's fragment entry point.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/fake/graphics.hpp"
#include "internal.hpp"

namespace tavro::gpu::fake {

namespace {

using detail::find_in_chain;
using detail::h;

// The values index the name table in gkind_name, so a new kind must go in at the same position in
// both. The tag is also what Graphics::use compares before it casts a GObj down to its real type.
enum class GKind { Sampler, SetLayout, Pool, Set, PipelineLayout, ShaderModule, Pipeline };

const char* gkind_name(GKind k) {
    static const char* names[] = {"sampler",        "descriptor set layout", "descriptor pool",
                                  "descriptor set", "pipeline layout",       "shader module",
                                  "pipeline"};
    return names[static_cast<int>(k)];
}

// The address of this base is the Vulkan handle given to the caller: as() takes a GObj* and
// Graphics::use turns the number back into a GObj*. The destructor must be virtual because
// Graphics::objects deletes the derived types through this type.
struct GObj {
    GKind kind;
    // Destroying clears this flag and frees nothing, so a later use of the handle can still be
    // recognised and reported.
    bool alive = true;
    explicit GObj(GKind k) : kind(k) {}
    virtual ~GObj() = default;
};

struct SamplerObj : GObj {
    VkSamplerCreateInfo info{};
    SamplerObj() : GObj(GKind::Sampler) {}
};

struct SetLayoutObj : GObj {
    // Maps binding number to descriptor type. update_sets accepts a write only if its binding is
    // here with exactly the same type. If a binding number is listed twice at creation, the later
    // entry wins.
    std::map<std::uint32_t, VkDescriptorType> bindings;
    SetLayoutObj() : GObj(GKind::SetLayout) {}
};

struct SetObj;

struct PoolObj : GObj {
    std::uint32_t max_sets = 0;
    // Not owned: the sets live in Graphics::objects like the rest. The list gives the count held
    // against max_sets and lets destroy_pool end the sets along with their pool.
    std::vector<SetObj*> sets;
    PoolObj() : GObj(GKind::Pool) {}
};

// The layout is null when allocate_sets was given a handle that use() rejected; update_sets then
// skips writes to the set. Views are kept as plain handles and are resolved to pixels in run_draw,
// while samplers are resolved when they are written.
struct SetObj : GObj {
    PoolObj* pool = nullptr;
    SetLayoutObj* layout = nullptr;
    std::map<std::uint32_t, VkImageView> views;
    std::map<std::uint32_t, SamplerObj*> samplers;
    SetObj() : GObj(GKind::Set) {}
};

struct PipelineLayoutObj : GObj {
    std::vector<SetLayoutObj*> sets;
    PipelineLayoutObj() : GObj(GKind::PipelineLayout) {}
};

struct ModuleObj : GObj {
    std::size_t words = 0;
    ModuleObj() : GObj(GKind::ShaderModule) {}
};

// The pipeline is reduced to what a draw needs: the fragment entry name picks the CPU function in
// run_draw, and target has to equal the format of the attachment drawn into. A target left at
// VK_FORMAT_UNDEFINED comes from a create call that has already raised a fault.
struct PipelineObj : GObj {
    std::string fragment_entry;
    VkFormat target = VK_FORMAT_UNDEFINED;
    PipelineLayoutObj* layout = nullptr;
    PipelineObj() : GObj(GKind::Pipeline) {}
};

// What a command buffer has bound while it records.
struct Recording {
    bool rendering = false;
    VkImageView target = VK_NULL_HANDLE;
    VkRect2D area{};
    // Empty until cmd_set_viewport runs, and emptied again by cmd_begin_rendering, so cmd_draw can
    // tell a viewport that was not set in this rendering from one that was. The pipeline and the
    // sets are not cleared there and carry over.
    std::optional<VkViewport> viewport;
    PipelineObj* pipeline = nullptr;
    // Keyed by set number. A null value means the handle that was bound was not a known set;
    // cmd_draw treats it like a missing one.
    std::map<std::uint32_t, SetObj*> sets;
};

// The mutex guards both containers. make, use and destroy do not lock, so their callers must
// already hold it; it is not recursive, so locking again inside them would deadlock. Faults raised
// here are reported while it is held.
struct Graphics {
    std::mutex mutex;
    std::vector<std::unique_ptr<GObj>> objects;  // kept until reset, so use after destroy is seen
    std::map<VkCommandBuffer, Recording> recording;

    template <typename T>
    T* make() {
        // The raw pointer stays valid when the vector grows, because the vector moves the
        // unique_ptrs and not the objects they own.
        auto p = std::make_unique<T>();
        T* raw = p.get();
        objects.push_back(std::move(p));
        return raw;
    }
    template <typename T>
    T* use(std::uint64_t handle, GKind k, const char* call) {
        // The handle is only a number at this point. It is compared with the addresses of the
        // owned objects before anything is read through it, so an unknown value gives a fault and
        // not a bad memory access.
        auto* o = reinterpret_cast<GObj*>(handle);
        if (o == nullptr) {
            detail::fault(fmt::format("{}: null {}", call, gkind_name(k)));
            return nullptr;
        }
        bool known = std::any_of(objects.begin(), objects.end(),
                                 [&](const auto& x) { return x.get() == o; });
        // The order matters: o->kind may be read only once the address is known. The kind check is
        // what makes the static_cast at the end valid, so k must be the kind that T sets in its
        // constructor.
        if (!known || o->kind != k) {
            detail::fault(fmt::format("{}: not a {}", call, gkind_name(k)));
            return nullptr;
        }
        // A destroyed object gives a fault but is still returned, since its memory is kept until
        // reset. Callers therefore carry on with it, and null from here means only a null, unknown
        // or wrong-kind handle.
        if (!o->alive) detail::fault(fmt::format("{}: {} used after destroy", call, gkind_name(k)));
        return static_cast<T*>(o);
    }
    void destroy(GObj* o, const char* call) {
        // Null arrives here when use() has rejected the handle and already raised the fault, so
        // there is nothing to add.
        if (o == nullptr) return;
        // In a second destroy of the same handle, use() first reports "used after destroy" and
        // this then reports "destroyed twice", so one mistake gives two faults.
        if (!o->alive) {
            detail::fault(fmt::format("{}: {} destroyed twice", call, gkind_name(o->kind)));
            return;
        }
        o->alive = false;
    }
};

// One state for the whole process, built on first use. It is shared by all devices, and it keeps
// its contents until reset_graphics.
Graphics& G() {
    static Graphics g;
    return g;
}

// Atomic because run_draw reads it without holding the Graphics mutex.
std::atomic<bool> g_shading{true};

// Taking a GObj* makes a derived pointer convert to its base before it becomes a handle.
// Graphics::use casts back to GObj*, so both directions agree on the same address.
template <typename H>
H as(GObj* o) {
    return reinterpret_cast<H>(o);
}

// ---- objects

VKAPI_ATTR VkResult VKAPI_CALL create_sampler(VkDevice device, const VkSamplerCreateInfo* info,
                                              const VkAllocationCallbacks*, VkSampler* out) {
    // The call is counted before the device check, so refused calls count too. The other create
    // functions here follow the same order, and on an unknown device they return without writing
    // *out.
    detail::count_call("vkCreateSampler");
    if (!detail::known_device(device, "vkCreateSampler")) return VK_ERROR_DEVICE_LOST;
    std::lock_guard lock(G().mutex);
    auto* s = G().make<SamplerObj>();
    s->info = *info;
    // The copy outlives the call, but the pNext chain belongs to the caller and may be gone
    // afterwards, so the pointer is dropped.
    s->info.pNext = nullptr;
    *out = as<VkSampler>(s);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_sampler(VkDevice, VkSampler sampler,
                                           const VkAllocationCallbacks*) {
    // Vulkan allows destroying a null handle. The return has to come first because use() reports
    // null as a fault; the other destroy functions do the same.
    if (sampler == VK_NULL_HANDLE) return;
    std::lock_guard lock(G().mutex);
    G().destroy(G().use<SamplerObj>(h(sampler), GKind::Sampler, "vkDestroySampler"),
                "vkDestroySampler");
}

VKAPI_ATTR VkResult VKAPI_CALL create_set_layout(VkDevice device,
                                                 const VkDescriptorSetLayoutCreateInfo* info,
                                                 const VkAllocationCallbacks*,
                                                 VkDescriptorSetLayout* out) {
    detail::count_call("vkCreateDescriptorSetLayout");
    if (!detail::known_device(device, "vkCreateDescriptorSetLayout")) return VK_ERROR_DEVICE_LOST;
    std::lock_guard lock(G().mutex);
    auto* l = G().make<SetLayoutObj>();
    for (std::uint32_t i = 0; i < info->bindingCount; ++i)
        l->bindings[info->pBindings[i].binding] = info->pBindings[i].descriptorType;
    *out = as<VkDescriptorSetLayout>(l);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_set_layout(VkDevice, VkDescriptorSetLayout layout,
                                              const VkAllocationCallbacks*) {
    // Sets and pipeline layouts that refer to this layout keep their pointers. These stay readable
    // because the object is only marked dead, and update_sets reads the bindings through them
    // without checking the flag.
    if (layout == VK_NULL_HANDLE) return;
    std::lock_guard lock(G().mutex);
    G().destroy(G().use<SetLayoutObj>(h(layout), GKind::SetLayout, "vkDestroyDescriptorSetLayout"),
                "vkDestroyDescriptorSetLayout");
}

VKAPI_ATTR VkResult VKAPI_CALL create_pool(VkDevice device, const VkDescriptorPoolCreateInfo* info,
                                           const VkAllocationCallbacks*, VkDescriptorPool* out) {
    detail::count_call("vkCreateDescriptorPool");
    if (!detail::known_device(device, "vkCreateDescriptorPool")) return VK_ERROR_DEVICE_LOST;
    std::lock_guard lock(G().mutex);
    auto* p = G().make<PoolObj>();
    p->max_sets = info->maxSets;
    *out = as<VkDescriptorPool>(p);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_pool(VkDevice, VkDescriptorPool pool,
                                        const VkAllocationCallbacks*) {
    if (pool == VK_NULL_HANDLE) return;
    std::lock_guard lock(G().mutex);
    auto* p = G().use<PoolObj>(h(pool), GKind::Pool, "vkDestroyDescriptorPool");
    if (p == nullptr) return;
    // The sets end with their pool, as Vulkan specifies. The flag is cleared directly, so a later
    // bind or update of one of these sets is reported as use after destroy.
    for (auto* s : p->sets) s->alive = false;
    G().destroy(p, "vkDestroyDescriptorPool");
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_sets(VkDevice, const VkDescriptorSetAllocateInfo* info,
                                             VkDescriptorSet* out) {
    std::lock_guard lock(G().mutex);
    auto* p = G().use<PoolObj>(h(info->descriptorPool), GKind::Pool, "vkAllocateDescriptorSets");
    if (p == nullptr) return VK_ERROR_OUT_OF_POOL_MEMORY;
    // Checked for the whole request before any set is made, so a refusal leaves the pool and out
    // untouched. With max_sets 4 and 3 sets allocated, a request for 2 gives 5 > 4 and fails,
    // while a request for 1 succeeds. No entry point here returns single sets, so the count only
    // grows until the reset.
    if (p->sets.size() + info->descriptorSetCount > p->max_sets) return VK_ERROR_OUT_OF_POOL_MEMORY;
    for (std::uint32_t i = 0; i < info->descriptorSetCount; ++i) {
        auto* s = G().make<SetObj>();
        s->pool = p;
        s->layout = G().use<SetLayoutObj>(h(info->pSetLayouts[i]), GKind::SetLayout,
                                          "vkAllocateDescriptorSets");
        p->sets.push_back(s);
        out[i] = as<VkDescriptorSet>(s);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL update_sets(VkDevice, std::uint32_t n,
                                       const VkWriteDescriptorSet* writes, std::uint32_t copies,
                                       const VkCopyDescriptorSet*) {
    std::lock_guard lock(G().mutex);
    // Copies are reported and ignored; the writes of the same call are still applied.
    if (copies != 0) detail::fault("vkUpdateDescriptorSets: copies are not supported here");
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& w = writes[i];
        auto* s = G().use<SetObj>(h(w.dstSet), GKind::Set, "vkUpdateDescriptorSets");
        // A write that cannot be applied is skipped on its own, here and in the checks below, and
        // the loop goes on with the next one. One bad write therefore does not hide faults in
        // those after it.
        if (s == nullptr || s->layout == nullptr) continue;
        auto b = s->layout->bindings.find(w.dstBinding);
        if (b == s->layout->bindings.end() || b->second != w.descriptorType) {
            detail::fault("vkUpdateDescriptorSets: binding not in the set's layout");
            continue;
        }
        if (w.descriptorCount != 1 || w.pImageInfo == nullptr) {
            detail::fault("vkUpdateDescriptorSets: one image or sampler per binding expected");
            continue;
        }
        if (w.descriptorType == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE) {
            // The view handle is stored unchecked; detail::view_plane looks it up when the draw
            // runs.
            s->views[w.dstBinding] = w.pImageInfo->imageView;
        } else if (w.descriptorType == VK_DESCRIPTOR_TYPE_SAMPLER) {
            // A rejected sampler is stored as null under its binding. The binding then counts as
            // written, so cmd_draw does not raise a second fault for it and just skips the filter
            // checks.
            s->samplers[w.dstBinding] = G().use<SamplerObj>(
                h(w.pImageInfo->sampler), GKind::Sampler, "vkUpdateDescriptorSets");
        } else {
            detail::fault("vkUpdateDescriptorSets: descriptor type not supported here");
        }
    }
}

VKAPI_ATTR VkResult VKAPI_CALL create_pipeline_layout(VkDevice device,
                                                      const VkPipelineLayoutCreateInfo* info,
                                                      const VkAllocationCallbacks*,
                                                      VkPipelineLayout* out) {
    detail::count_call("vkCreatePipelineLayout");
    if (!detail::known_device(device, "vkCreatePipelineLayout")) return VK_ERROR_DEVICE_LOST;
    std::lock_guard lock(G().mutex);
    auto* l = G().make<PipelineLayoutObj>();
    for (std::uint32_t i = 0; i < info->setLayoutCount; ++i)
        l->sets.push_back(G().use<SetLayoutObj>(h(info->pSetLayouts[i]), GKind::SetLayout,
                                                "vkCreatePipelineLayout"));
    *out = as<VkPipelineLayout>(l);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_pipeline_layout(VkDevice, VkPipelineLayout layout,
                                                   const VkAllocationCallbacks*) {
    if (layout == VK_NULL_HANDLE) return;
    std::lock_guard lock(G().mutex);
    G().destroy(
        G().use<PipelineLayoutObj>(h(layout), GKind::PipelineLayout, "vkDestroyPipelineLayout"),
        "vkDestroyPipelineLayout");
}

VKAPI_ATTR VkResult VKAPI_CALL create_module(VkDevice device, const VkShaderModuleCreateInfo* info,
                                             const VkAllocationCallbacks*, VkShaderModule* out) {
    detail::count_call("vkCreateShaderModule");
    if (!detail::known_device(device, "vkCreateShaderModule")) return VK_ERROR_DEVICE_LOST;
    // A SPIR-V module starts with its magic number.
    if (info->codeSize < 20 || info->codeSize % 4 != 0 || info->pCode[0] != 0x07230203u) {
        detail::fault("vkCreateShaderModule: not SPIR-V");
        return VK_ERROR_INVALID_SHADER_NV;
    }
    std::lock_guard lock(G().mutex);
    auto* m = G().make<ModuleObj>();
    m->words = info->codeSize / 4;
    *out = as<VkShaderModule>(m);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_module(VkDevice, VkShaderModule module,
                                          const VkAllocationCallbacks*) {
    if (module == VK_NULL_HANDLE) return;
    std::lock_guard lock(G().mutex);
    G().destroy(G().use<ModuleObj>(h(module), GKind::ShaderModule, "vkDestroyShaderModule"),
                "vkDestroyShaderModule");
}

VKAPI_ATTR VkResult VKAPI_CALL create_pipelines(VkDevice device, VkPipelineCache, std::uint32_t n,
                                                const VkGraphicsPipelineCreateInfo* infos,
                                                const VkAllocationCallbacks*, VkPipeline* out) {
    detail::count_call("vkCreateGraphicsPipelines");
    if (!detail::known_device(device, "vkCreateGraphicsPipelines")) return VK_ERROR_DEVICE_LOST;
    std::lock_guard lock(G().mutex);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& info = infos[i];
        auto* p = G().make<PipelineObj>();
        p->layout = G().use<PipelineLayoutObj>(h(info.layout), GKind::PipelineLayout,
                                               "vkCreateGraphicsPipelines");
        for (std::uint32_t s = 0; s < info.stageCount; ++s) {
            const auto& stage = info.pStages[s];
            // Called for its checks alone: a null, unknown or destroyed module raises a fault for
            // whichever stage names it. The result is not kept, so destroying the module after the
            // pipeline is created is fine.
            G().use<ModuleObj>(h(stage.module), GKind::ShaderModule, "vkCreateGraphicsPipelines");
            if (stage.stage == VK_SHADER_STAGE_FRAGMENT_BIT && stage.pName)
                p->fragment_entry = stage.pName;
        }
        const auto* rendering = find_in_chain<VkPipelineRenderingCreateInfo>(
            info.pNext, VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
        // Without exactly one colour format, target stays VK_FORMAT_UNDEFINED. The pipeline is
        // still handed out and the call still succeeds; the fault is what reports the problem.
        if (rendering == nullptr || rendering->colorAttachmentCount != 1) {
            detail::fault(
                "vkCreateGraphicsPipelines: one colour attachment of dynamic rendering "
                "expected");
        } else {
            p->target = rendering->pColorAttachmentFormats[0];
        }
        out[i] = as<VkPipeline>(p);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_pipeline(VkDevice, VkPipeline pipeline,
                                            const VkAllocationCallbacks*) {
    if (pipeline == VK_NULL_HANDLE) return;
    std::lock_guard lock(G().mutex);
    G().destroy(G().use<PipelineObj>(h(pipeline), GKind::Pipeline, "vkDestroyPipeline"),
                "vkDestroyPipeline");
}

// ---- the CPU stand-ins

struct Rgb {
    float r, g, b;
};

// Bilinear, clamp to edge, at normalised coordinates (u, v); alpha is not read.
Rgb sample(const detail::PlaneRef& src, float u, float v) {
    const bool bgra = src.format == VK_FORMAT_B8G8R8A8_UNORM;
    // Texel centres lie at half-integers, hence the -0.5. With width 4, u = 0.5 gives fx = 1.5, so
    // texels 1 and 2 get weight 0.5 each. With u = 0, fx = -0.5 and the pair is -1 and 0.
    const float fx = u * static_cast<float>(src.width) - 0.5f;
    const float fy = v * static_cast<float>(src.height) - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    // The weights come from the unclamped position. At the left edge both indices clamp to 0 and
    // the weights still add up to 1, so the edge texel is returned unchanged.
    const float ax = fx - x0f, ay = fy - y0f;
    const auto clamp_x = [&](float x) {
        return static_cast<std::uint32_t>(std::clamp(x, 0.0f, static_cast<float>(src.width - 1)));
    };
    const auto clamp_y = [&](float y) {
        return static_cast<std::uint32_t>(std::clamp(y, 0.0f, static_cast<float>(src.height - 1)));
    };
    const std::uint32_t xs[2] = {clamp_x(x0f), clamp_x(x0f + 1)};
    const std::uint32_t ys[2] = {clamp_y(y0f), clamp_y(y0f + 1)};
    const float wx[2] = {1 - ax, ax}, wy[2] = {1 - ay, ay};
    Rgb out{0, 0, 0};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const std::uint8_t* t =
                src.data + (std::size_t{ys[j]} * src.width + xs[i]) * std::size_t{4};
            // The four weights are products of the two axes and sum to 1. The bgra index swap puts
            // red and blue in the same place for both formats, so the functions that use the
            // result need not know the order.
            const float w = wx[i] * wy[j];
            out.r += w * static_cast<float>(t[bgra ? 2 : 0]) / 255.0f;
            out.g += w * static_cast<float>(t[1]) / 255.0f;
            out.b += w * static_cast<float>(t[bgra ? 0 : 2]) / 255.0f;
        }
    return out;
}

std::uint8_t unorm8(float v) {
    // Clamping comes before the cast, as a value outside 0 to 255 would not fit the byte. lround
    // rounds halves away from zero: 0.5 becomes 127.5 and then 128.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// BT.709, limited range, as the converter's fragment entry points compute it.
void luma(const Rgb& c, std::uint8_t* out) {
    // The weights sum to 1, so white gives y = 1. The next line scales by 219/255 and adds 16/255,
    // which maps black to 16 and white to 235.
    const float y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
    out[0] = unorm8(y * 0.85882352941f + 16.0f / 255.0f);
}
// Writes two bytes, U then V, so the target needs two bytes per texel. Each row of weights sums to
// 0, so any grey gives u = v = 0 and both bytes become 128. Pure blue has u = 0.5, which gives
// 240, the top of the range.
void chroma(const Rgb& c, std::uint8_t* out) {
    const float u = -0.1146f * c.r - 0.3854f * c.g + 0.5f * c.b;
    const float v = 0.5f * c.r - 0.4542f * c.g - 0.0458f * c.b;
    out[0] = unorm8((u + 0.5f) * 0.87843137254f + 16.0f / 255.0f);
    out[1] = unorm8((v + 0.5f) * 0.87843137254f + 16.0f / 255.0f);
}

// A copy of everything one draw needs, taken by cmd_draw under the mutex. Since it holds no
// pointers into Graphics, run_draw works without the lock, and later binds on the command buffer
// do not change it.
struct Draw {
    std::string entry;
    VkFormat pipeline_target = VK_FORMAT_UNDEFINED;
    VkImageView source = VK_NULL_HANDLE;
    VkImageView target = VK_NULL_HANDLE;
    VkRect2D area{};
    VkViewport viewport{};
};

void run_draw(const Draw& d) {
    auto src = detail::view_plane(d.source, "vkCmdDraw");
    auto dst = detail::view_plane(d.target, "vkCmdDraw");
    if (!src || !dst) return;
    // This comes before the format checks, so with shading off neither the entry point nor the
    // formats are checked. The fill covers the whole target plane and not just the render area.
    if (!g_shading.load()) {
        // Flat mid-grey: no sampling, and no run of zero bytes for an encoder to escape.
        std::memset(dst->data, 128, std::size_t{dst->width} * dst->height * dst->texel);
        return;
    }
    // sample() relies on this: it steps four bytes per texel and subtracts 1 from the width and
    // height.
    if ((src->format != VK_FORMAT_R8G8B8A8_UNORM && src->format != VK_FORMAT_B8G8R8A8_UNORM) ||
        src->texel != 4 || src->width == 0 || src->height == 0) {
        detail::fault("vkCmdDraw: the sampled view is not an 8-bit RGBA or BGRA texture");
        return;
    }
    if (dst->format != d.pipeline_target) {
        detail::fault("vkCmdDraw: the attachment's format is not the pipeline's");
        return;
    }
    // The entry name and the target must both fit. The texel size is part of the test because luma
    // writes one byte per pixel and chroma two; a mismatch would write over neighbouring pixels.
    void (*shade)(const Rgb&, std::uint8_t*) = nullptr;
    if (d.entry == "fs_main_y" && dst->format == VK_FORMAT_R8_UNORM && dst->texel == 1)
        shade = luma;
    else if (d.entry == "fs_main_uv" && dst->format == VK_FORMAT_R8G8_UNORM && dst->texel == 2)
        shade = chroma;
    if (shade == nullptr) {
        detail::fault(
            fmt::format("vkCmdDraw: no CPU stand-in for \"{}\" into this target", d.entry));
        return;
    }
    // The sum is done in 64 bits so that a large offset plus extent cannot wrap, and is then cut
    // to the target. An offset of 100 with extent 1000 on a target 640 wide ends at 640; an offset
    // past the edge leaves the loop empty.
    const auto x_end = std::min<std::uint64_t>(
        std::uint64_t(std::max(d.area.offset.x, 0)) + d.area.extent.width, dst->width);
    const auto y_end = std::min<std::uint64_t>(
        std::uint64_t(std::max(d.area.offset.y, 0)) + d.area.extent.height, dst->height);
    for (std::uint64_t y = static_cast<std::uint64_t>(std::max(d.area.offset.y, 0)); y < y_end; ++y)
        for (std::uint64_t x = static_cast<std::uint64_t>(std::max(d.area.offset.x, 0)); x < x_end;
             ++x) {
            // Uses the pixel centre, relative to the viewport. With a 1280-wide source and a
            // target and viewport 640 wide, x = 0 gives u = 0.5/640, and sample() gets fx = 0.5:
            // an even mix of texels 0 and 1. At equal sizes fx falls on a texel, which is then
            // taken as it is, apart from float rounding.
            const float u = (static_cast<float>(x) + 0.5f - d.viewport.x) / d.viewport.width;
            const float v = (static_cast<float>(y) + 0.5f - d.viewport.y) / d.viewport.height;
            shade(sample(*src, u, v), dst->data + (y * dst->width + x) * dst->texel);
        }
}

// ---- commands

void record_noop(VkCommandBuffer cb, const char* call) {
    detail::record_command(cb, call, [] {});
}

VKAPI_ATTR void VKAPI_CALL cmd_begin_rendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    detail::count_call("vkCmdBeginRendering");
    {
        // The inner block releases the mutex before record_noop, so the command buffer code is not
        // entered with it held. The other commands here use the same pattern.
        std::lock_guard lock(G().mutex);
        auto& r = G().recording[cb];
        if (r.rendering) detail::fault("vkCmdBeginRendering: already rendering");
        r.rendering = true;
        r.viewport.reset();
        r.area = info->renderArea;
        // Cleared before the attachment check, so a faulty begin cannot leave the previous
        // rendering's target in place.
        r.target = VK_NULL_HANDLE;
        if (info->colorAttachmentCount != 1 || info->pColorAttachments == nullptr)
            detail::fault("vkCmdBeginRendering: one colour attachment expected");
        else
            r.target = info->pColorAttachments[0].imageView;
    }
    record_noop(cb, "vkCmdBeginRendering");
}

VKAPI_ATTR void VKAPI_CALL cmd_end_rendering(VkCommandBuffer cb) {
    {
        std::lock_guard lock(G().mutex);
        auto& r = G().recording[cb];
        if (!r.rendering) detail::fault("vkCmdEndRendering: not rendering");
        r.rendering = false;
    }
    record_noop(cb, "vkCmdEndRendering");
}

VKAPI_ATTR void VKAPI_CALL cmd_bind_pipeline(VkCommandBuffer cb, VkPipelineBindPoint point,
                                             VkPipeline pipeline) {
    {
        std::lock_guard lock(G().mutex);
        if (point != VK_PIPELINE_BIND_POINT_GRAPHICS)
            detail::fault("vkCmdBindPipeline: only graphics pipelines here");
        // A rejected handle stores null and so replaces the earlier pipeline; the next draw then
        // reports that none is bound and does not use the old one. A wrong bind point is reported,
        // but the bind still happens.
        G().recording[cb].pipeline =
            G().use<PipelineObj>(h(pipeline), GKind::Pipeline, "vkCmdBindPipeline");
    }
    record_noop(cb, "vkCmdBindPipeline");
}

VKAPI_ATTR void VKAPI_CALL cmd_bind_sets(VkCommandBuffer cb, VkPipelineBindPoint, VkPipelineLayout,
                                         std::uint32_t first, std::uint32_t n,
                                         const VkDescriptorSet* sets, std::uint32_t,
                                         const std::uint32_t*) {
    {
        std::lock_guard lock(G().mutex);
        auto& r = G().recording[cb];
        for (std::uint32_t i = 0; i < n; ++i)
            r.sets[first + i] = G().use<SetObj>(h(sets[i]), GKind::Set, "vkCmdBindDescriptorSets");
    }
    record_noop(cb, "vkCmdBindDescriptorSets");
}

VKAPI_ATTR void VKAPI_CALL cmd_set_viewport(VkCommandBuffer cb, std::uint32_t first,
                                            std::uint32_t n, const VkViewport* viewports) {
    {
        std::lock_guard lock(G().mutex);
        if (first == 0 && n >= 1) G().recording[cb].viewport = viewports[0];
    }
    record_noop(cb, "vkCmdSetViewport");
}

VKAPI_ATTR void VKAPI_CALL cmd_set_scissor(VkCommandBuffer cb, std::uint32_t, std::uint32_t,
                                           const VkRect2D*) {
    // The rectangle is not kept: run_draw limits its pixels by the render area and the target
    // size.
    record_noop(cb, "vkCmdSetScissor");
}

VKAPI_ATTR void VKAPI_CALL cmd_draw(VkCommandBuffer cb, std::uint32_t vertices,
                                    std::uint32_t instances, std::uint32_t, std::uint32_t) {
    detail::count_call("vkCmdDraw");
    Draw d;
    {
        std::lock_guard lock(G().mutex);
        auto& r = G().recording[cb];
        if (!r.rendering) detail::fault("vkCmdDraw: outside rendering");
        // A missing pipeline, texture or sampler binding ends the call with nothing recorded,
        // since a Draw cannot be filled without them. The other faults in this function let the
        // draw go on.
        if (r.pipeline == nullptr) {
            detail::fault("vkCmdDraw: no pipeline bound");
            return;
        }
        if (!r.viewport) detail::fault("vkCmdDraw: the dynamic viewport was never set");
        if (vertices != 3 || instances != 1)
            detail::fault("vkCmdDraw: the stand-ins draw one full-target triangle");
        // The convention is fixed: the texture is binding 0 of set 0, the sampler binding 0 of set
        // 1. The count() tests come before the [] lookups below, which would otherwise insert
        // empty entries into the sets.
        auto s0 = r.sets.find(0), s1 = r.sets.find(1);
        if (s0 == r.sets.end() || s1 == r.sets.end() || !s0->second || !s1->second ||
            !s0->second->views.count(0) || !s1->second->samplers.count(0)) {
            detail::fault("vkCmdDraw: the texture (set 0) or the sampler (set 1) is not bound");
            return;
        }
        const SamplerObj* sampler = s1->second->samplers[0];
        if (sampler && (sampler->info.magFilter != VK_FILTER_LINEAR ||
                        sampler->info.minFilter != VK_FILTER_LINEAR ||
                        sampler->info.addressModeU != VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE ||
                        sampler->info.addressModeV != VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE))
            detail::fault("vkCmdDraw: the stand-ins sample linear and clamped to the edge");
        d.entry = r.pipeline->fragment_entry;
        d.pipeline_target = r.pipeline->target;
        d.source = s0->second->views[0];
        d.target = r.target;
        d.area = r.area;
        // If no viewport was set, which has been reported above, one of the render area's size at
        // the origin stands in, so run_draw has a width and height to divide by.
        d.viewport =
            r.viewport.value_or(VkViewport{0, 0, static_cast<float>(r.area.extent.width),
                                           static_cast<float>(r.area.extent.height), 0, 1});
    }
    // The lambda holds its own copy of d, as the local is gone once this function returns.
    detail::record_command(cb, "vkCmdDraw", [d] { run_draw(d); });
}

}  // namespace

namespace detail {

// A new entry point can be found by name only after it is added to this table. The string is what
// is looked up, so it must be the exact Vulkan name.
PFN_vkVoidFunction graphics_proc(const char* name) {
#define E(n, f) TAVRO_FAKE_PROC(n, f)
    static const detail::ProcEntry entries[] = {
        E("vkCreateSampler", create_sampler),
        E("vkDestroySampler", destroy_sampler),
        E("vkCreateDescriptorSetLayout", create_set_layout),
        E("vkDestroyDescriptorSetLayout", destroy_set_layout),
        E("vkCreateDescriptorPool", create_pool),
        E("vkDestroyDescriptorPool", destroy_pool),
        E("vkAllocateDescriptorSets", allocate_sets),
        E("vkUpdateDescriptorSets", update_sets),
        E("vkCreatePipelineLayout", create_pipeline_layout),
        E("vkDestroyPipelineLayout", destroy_pipeline_layout),
        E("vkCreateShaderModule", create_module),
        E("vkDestroyShaderModule", destroy_module),
        E("vkCreateGraphicsPipelines", create_pipelines),
        E("vkDestroyPipeline", destroy_pipeline),
        E("vkCmdBeginRendering", cmd_begin_rendering),
        E("vkCmdEndRendering", cmd_end_rendering),
        E("vkCmdBindPipeline", cmd_bind_pipeline),
        E("vkCmdBindDescriptorSets", cmd_bind_sets),
        E("vkCmdSetViewport", cmd_set_viewport),
        E("vkCmdSetScissor", cmd_set_scissor),
        E("vkCmdDraw", cmd_draw),
    };
#undef E
    return detail::find_proc(entries, name);
}

std::size_t live_graphics_objects() {
    std::lock_guard lock(G().mutex);
    std::size_t n = 0;
    for (const auto& o : G().objects)
        if (o->alive && o->kind != GKind::Set) ++n;
    return n;
}

void reset_graphics() {
    std::lock_guard lock(G().mutex);
    // Both go under one lock because recordings hold raw pointers into objects. Handles given out
    // earlier are no longer known afterwards, so this must not run while they are still in use.
    // The shading switch is not reset.
    G().objects.clear();
    G().recording.clear();
}

}  // namespace detail

void set_cpu_shading(bool on) {
    // run_draw reads the flag when it executes and not when the draw is recorded, so a change also
    // affects draws that are recorded but have not run yet.
    g_shading.store(on);
}

}  // namespace tavro::gpu::fake
