// The video device interface on the fake driver: the four encoder factories, what a failing
// factory leaves behind, the texture checks through the factories' objects, and the capability
// getters.
#include <functional>

#include <gtest/gtest.h>

#include "fake_fixture.hpp"
#include "gpu_video/codec/h264/encoder.hpp"
#include "gpu_video/codec/h265/encoder.hpp"

namespace tavro::gpu_video {
namespace {

// Baseline parameters that all four factories accept on the full fake device, as
// MadeEncodersHoldTheirShares proves. Failure tests copy them and change one field, so an error
// can come only from that field. The H.264 profile is passed to the H.265 factories too.
EncoderParameters small_encoder() {
    EncoderParameters p;
    p.width = 48;
    p.height = 32;
    p.profile = H264Profile::Baseline;
    p.idr_period = 4;
    p.max_references = 1;
    return p;
}

// Takes only the three encode extensions away; the spec's other extensions stay, so H.264 decoding
// is still reported, which EqualCopiesOnEveryCall relies on.
fake::PhysicalDeviceSpec without_encoding() {
    auto spec = fake::full_video_device();
    for (auto n :
         {"VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265"})
        std::erase(spec.extensions, n);
    return spec;
}

// A bring-up with the handle a user holds.
struct Device {
    // Declared before the handle so that it is destroyed after it: the handle's shares go first,
    // then the bring-up with its driver.
    BringUp b;
    VideoDevice handle;
    explicit Device(fake::PhysicalDeviceSpec spec = fake::full_video_device())
        : b(std::move(spec)) {
        EXPECT_TRUE(b.made.has_value());
        auto found = VideoDevice::from_gpu_device(b.made->first, b.made->second);
        EXPECT_TRUE(found.has_value());
        handle = std::move(*found);
    }
};

// One call of each factory; the result is kept until the next call.
struct Factory {
    // Shown in the trace, and also read as data: MadeEncodersHoldTheirShares takes a leading
    // "texture" to mean that the encoder holds the layer's device and queue.
    const char* name;
    // The encoder's type is erased to shared_ptr<void>, so factories that return different encoder
    // classes fit in one table and run through the same loop.
    std::function<std::expected<std::shared_ptr<void>, VideoEncoderError>(
        const std::shared_ptr<VulkanDevice>&, const VideoDevice&, const EncoderParameters&)>
        call;
};

// Turns a factory's typed result into the table's common one. The shared pointer is built from a
// unique_ptr<T> and keeps its deleter, so dropping the void pointer still runs T's own destructor
// and releases what the encoder held.
template <class T>
std::expected<std::shared_ptr<void>, VideoEncoderError> held(
    std::expected<std::unique_ptr<T>, VideoEncoderError> made) {
    if (!made) return std::unexpected(std::move(made.error()));
    return std::shared_ptr<void>(std::move(*made));
}

const Factory kFactories[] = {
    {"bytes h264", [](const auto& d, const auto&,
                      const auto& p) { return held(d->create_bytes_encoder_h264(d, p)); }},
    {"bytes h265", [](const auto& d, const auto&,
                      const auto& p) { return held(d->create_bytes_encoder_h265(d, p)); }},
    {"texture h264",
     [](const auto& d, const auto& h, const auto& p) {
         // The device is both the object called and an argument, which gives the encoder a share
         // it can keep. Unlike the bytes rows, the texture rows also pass the layer's device and
         // queue.
         return held(d->create_texture_encoder_h264(d, h.gpu_device, h.gpu_queue, p));
     }},
    {"texture h265",
     [](const auto& d, const auto& h, const auto& p) {
         return held(d->create_texture_encoder_h265(d, h.gpu_device, h.gpu_queue, p));
     }},
};

// The shares a factory call may take: the video device's, the layer device's and its queue's.
struct Shares {
    long device, gpu_device, gpu_queue;
    bool operator==(const Shares&) const = default;
};

// Both arguments are references, so taking the counts adds no share. The numbers include those of
// the handle, the bring-up and the test's own locals, so only a comparison of two snapshots means
// anything.
Shares shares_of(const std::shared_ptr<VulkanDevice>& d, const VideoDevice& h) {
    return {d.use_count(), h.gpu_device.use_count(), h.gpu_queue.use_count()};
}

// Runs every factory with the same input and expects the same kind and text from each. If one
// succeeds, the ASSERT leaves this helper only: the remaining factories are skipped, but the
// calling test goes on.
void expect_refusals(const std::shared_ptr<VulkanDevice>& device, const VideoDevice& handle,
                     const EncoderParameters& p, VideoEncoderError::Kind kind,
                     const std::string& text) {
    for (const auto& f : kFactories) {
        SCOPED_TRACE(f.name);
        // Taken anew for each factory, so a leaked share is reported under the factory that leaked
        // it.
        Shares before = shares_of(device, handle);
        auto r = f.call(device, handle, p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, kind);
        EXPECT_EQ(r.error().text(), text);
        // Compared while the result is still alive, so the error value may not hold a share
        // either.
        EXPECT_EQ(shares_of(device, handle), before);
    }
}

TEST(VideoDeviceFactories, WithoutEncodeQueuesEncodingIsUnsupported) {
    Device d(without_encoding());
    auto device = d.handle.vulkan_device;
    expect_refusals(device, d.handle, small_encoder(), VideoEncoderError::Kind::EncodingUnsupported,
                    "The device does not support encoding");

    // The same failure inside the encoder and its steps.
    auto concrete = std::dynamic_pointer_cast<VulkanVideoDevice>(device);
    // The steps below need the concrete class; a null pointer from the cast must end the test
    // before it is dereferenced.
    ASSERT_TRUE(concrete);
    // The inner steps word the failure differently from the factories, whose text lacks "Vulkan
    // Video", so the two expectations cannot share one string.
    const std::string inside = "The device does not support Vulkan Video encoding";
    EXPECT_EQ(
        check_encoder_parameters_h264(concrete->encode_profiles(), small_encoder()).error().text(),
        inside);
    EXPECT_EQ(encoder_device_context(concrete).error().text(), inside);
    EncoderSettings settings;
    settings.width = 48;
    settings.height = 32;
    EXPECT_EQ(EncoderH264::new_(concrete, settings).error().text(), inside);
    EXPECT_EQ(EncoderH265::new_(concrete, settings).error().text(), inside);
}

TEST(VideoDeviceFactories, CapabilitiesWithoutAnEncodeQueueSet) {
    // The encode capability records are there, the queues are not: the parameters pass and
    // the device context refuses.
    Device d;
    auto full = std::dynamic_pointer_cast<VulkanVideoDevice>(d.handle.vulkan_device);
    ASSERT_TRUE(full);
    // Rules out missing capabilities as the cause of the refusal, which leaves the absent queues.
    ASSERT_TRUE(full->encode_profiles().has_value());
    // Built from the full device's own parts, with null for the two arguments after the graphics
    // queue. It is a separate object with its own use count, and that count is the one
    // expect_refusals watches; the layer device and queue still come from the original handle.
    std::shared_ptr<VulkanDevice> device = std::make_shared<VulkanVideoDevice>(
        full->decode_profiles(), full->encode_profiles(), full->allocator(), full->transfer_queue(),
        full->compute_queue(), full->graphics_queue(), nullptr, nullptr,
        std::make_shared<const AdapterInfo>(full->info()), full->device(), full->physical_device());
    expect_refusals(device, d.handle, small_encoder(), VideoEncoderError::Kind::EncodingUnsupported,
                    "The device does not support encoding");
}

TEST(VideoDeviceFactories, FailuresLeaveNoShareBehind) {
    auto spec = fake::full_video_device();
    // References beyond the DPB's 32 slots fail in the encoder, after it took its shares.
    for (auto* c : {&spec.encode_h264[66], &spec.encode_h265[1]}) {
        // Both limits are raised so that 32 references pass the parameter check and the failure
        // comes later. This must happen before the spec is copied into the Device.
        c->caps.max_active_references = 40;
        c->caps.max_dpb_slots = 40;
    }
    Device d(spec);
    auto device = d.handle.vulkan_device;
    auto narrow = small_encoder();
    // Fails early, in the parameter check, since 8 is under the minimum of 16.
    narrow.width = 8;
    expect_refusals(device, d.handle, narrow, VideoEncoderError::Kind::ParametersError,
                    "Invalid encoder parameters, field: width - problem: Width is 8, should be "
                    "between 16 and 4096.");
    auto deep = small_encoder();
    // Fails late: 32 references are within the raised limit of 40, but the DPB needs one slot
    // more, 33, and the cap is 32.
    deep.max_references = 32;
    expect_refusals(device, d.handle, deep, VideoEncoderError::Kind::Other,
                    "Encoder error: DPB can have at most 32 slots, 33 was requested");
    // The streamed front() is evaluated only when the expectation fails, so it is never called on
    // an empty list.
    EXPECT_TRUE(d.b.driver().violations().empty()) << d.b.driver().violations().front();
}

TEST(VideoDeviceFactories, MadeEncodersHoldTheirShares) {
    Device d;
    auto device = d.handle.vulkan_device;
    Shares before = shares_of(device, d.handle);
    for (const auto& f : kFactories) {
        SCOPED_TRACE(f.name);
        auto made = f.call(device, d.handle, small_encoder());
        ASSERT_TRUE(made.has_value()) << made.error().text();
        bool texture = std::string_view(f.name).starts_with("texture");
        Shares now = shares_of(device, d.handle);
        // Only growth is required here, because an encoder may hold several shares of the video
        // device; the layer's device and queue must gain exactly one each, or none for a bytes
        // encoder.
        EXPECT_GT(now.device, before.device);
        EXPECT_EQ(now.gpu_device, before.gpu_device + (texture ? 1 : 0));
        EXPECT_EQ(now.gpu_queue, before.gpu_queue + (texture ? 1 : 0));
        // Resets the shared pointer inside the expected, not the expected itself. That destroys
        // the encoder, and all counts must return to the snapshot.
        made->reset();
        EXPECT_EQ(shares_of(device, d.handle), before);
    }
    // The texture factories are reachable through the narrower interface alone.
    std::shared_ptr<TextureVideoDevice> textures = device;
    auto made = textures->create_texture_encoder_h264(textures, d.handle.gpu_device,
                                                      d.handle.gpu_queue, small_encoder());
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_TRUE(d.b.driver().violations().empty()) << d.b.driver().violations().front();
}

TEST(VideoDeviceFactories, TextureUsageIsCheckedBeforeFormat) {
    Device d;
    auto device = d.handle.vulkan_device;
    auto h264 = device->create_texture_encoder_h264(device, d.handle.gpu_device, d.handle.gpu_queue,
                                                    small_encoder());
    auto h265 = device->create_texture_encoder_h265(device, d.handle.gpu_device, d.handle.gpu_queue,
                                                    small_encoder());
    ASSERT_TRUE(h264.has_value() && h265.has_value());
    using U = gpu::TextureUsage;
    using K = TextureEncoderError::Kind;
    // The first case breaks both rules and must report the usage, which fixes the order of the
    // checks. The last does the same for usage against size: 64 wide where the encoders expect 48.
    struct Case {
        const char* name;
        gpu::TextureDescriptor desc;
        K kind;
    } cases[] = {
        {"no copy source, not NV12",
         {48, 32, gpu::TextureFormat::Rgba8Unorm, static_cast<gpu::TextureUsages>(U::CopyDst)},
         K::NoCopySrcTextureUsage},
        {"no copy source, NV12",
         {48, 32, gpu::TextureFormat::Nv12, static_cast<gpu::TextureUsages>(U::CopyDst)},
         K::NoCopySrcTextureUsage},
        {"copy source, not NV12",
         {48, 32, gpu::TextureFormat::Rgba8Unorm, U::CopySrc | U::CopyDst},
         K::NotNV12Texture},
        {"NV12 of another size, no copy source",
         {64, 32, gpu::TextureFormat::Nv12, static_cast<gpu::TextureUsages>(U::CopyDst)},
         K::NoCopySrcTextureUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto texture = gpu::Texture::create(d.handle.gpu_device, c.desc);
        ASSERT_TRUE(texture.has_value());
        TextureFrame frame{std::nullopt, *texture};
        // Both encodes run before the loop body starts, as the list is built first.
        for (auto r : {(*h264)->encode(frame, false), (*h265)->encode(frame, false)}) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, VideoEncoderError::Kind::TextureEncoderError);
            // The outer kind says only that the texture was refused; the reason is in this nested
            // error, which must be present before it is read.
            ASSERT_TRUE(r.error().texture);
            EXPECT_EQ(r.error().texture->kind, c.kind);
        }
    }
    // No refused frame may have reached the driver, from either encoder.
    EXPECT_TRUE(d.b.driver().encodes().empty());
}

TEST(VideoDeviceCapabilities, EqualCopiesOnEveryCall) {
    for (bool encoding : {true, false}) {
        SCOPED_TRACE(encoding);
        Device d(encoding ? fake::full_video_device() : without_encoding());
        // A second inspection of the same adapter gives the expected values independently of the
        // device under test.
        auto inspected = d.b.f->inspect();
        ASSERT_TRUE(inspected.has_value());
        const VulkanDevice& device = *d.handle.vulkan_device;
        auto decode = device.decode_capabilities();
        auto encode = device.encode_capabilities();
        EXPECT_EQ(decode, inspected->info.decode_capabilities);
        EXPECT_EQ(encode, inspected->info.encode_capabilities);
        EXPECT_EQ(encode.h264.has_value(), encoding);
        EXPECT_TRUE(decode.h264.has_value());
        // Changing a copy changes nothing for the next caller.
        decode.h264.reset();
        // Without encoding this is already empty and the reset does nothing; the decode record is
        // then the one that really changes.
        encode.h264.reset();
        encode.h265_main.reset();
        EXPECT_EQ(device.decode_capabilities(), inspected->info.decode_capabilities);
        EXPECT_EQ(device.encode_capabilities(), inspected->info.encode_capabilities);
    }
}

}  // namespace
}  // namespace tavro::gpu_video
