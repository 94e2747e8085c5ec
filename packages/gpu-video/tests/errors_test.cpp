// Display texts of the codec's errors, the result-code descriptions against the registry that
// libvulkan-dev ships, and the conversions into the interface errors.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gpu_video/errors.hpp"

namespace tavro::gpu_video {
namespace {

// Pins the wording of the codec error types and of the VkResult descriptions, and checks how
// encoder and decoder errors become interface errors. The first test reads its expected texts from
// the installed vk.xml, cuts the VkResult block apart with plain string searches and decodes XML
// entities before comparing. The remaining tests compare with literals, so a change of wording has
// to be made here as well. The conversion tests look at the resulting kind and text, and at the
// source error that is kept when the kind is Other. No state passes from one test to another.
std::string unescape(std::string s) {
    // The ampersand entity comes last on purpose. Decoded first, "&amp;lt;" would turn into "&lt;"
    // and then into "<", while the right result is the literal text "&lt;".
    const std::pair<const char*, const char*> table[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : table) {
        // Searching on from p + 1 steps over the character just written, so a decoded "&" cannot
        // start a second match: "&amp;amp;" becomes "&amp;" and stays that way.
        for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
            s.replace(p, std::strlen(from), to);
    }
    return s;
}

TEST(CodecErrors, CoreResultTextsAreTheRegistryComments) {
    // The expected texts come from the system's copy of the registry, so without that file the
    // test fails instead of being skipped.
    std::ifstream in("/usr/share/vulkan/registry/vk.xml");
    ASSERT_TRUE(in) << "libvulkan-dev's vk.xml is missing";
    std::stringstream ss;
    ss << in.rdbuf();
    std::string xml = ss.str();
    auto start = xml.find("<enums name=\"VkResult\"");
    ASSERT_NE(start, std::string::npos);
    // The search begins at start because other enum blocks close with the same tag, and a search
    // from the top of the file could find one that ends earlier.
    auto end = xml.find("</enums>", start);
    std::string block = xml.substr(start, end - start);
    // <enum value="N" name="VK_..." comment="..."/>
    auto attr = [](const std::string& tag, const std::string& name) {
        // Looks for the attribute name followed by ="; the + 2 below skips those two characters.
        // For value="-4" the result is -4, and an absent attribute gives an empty string.
        auto p = tag.find(name + "=\"");
        if (p == std::string::npos) return std::string();
        p += name.size() + 2;
        return tag.substr(p, tag.find('"', p) - p);
    };
    int seen = 0;
    for (std::size_t p = block.find("<enum "); p != std::string::npos;
         p = block.find("<enum ", p + 1)) {
        // The tag is cut at the first '>', which relies on comments writing that character as an
        // entity.
        std::string tag = block.substr(p, block.find('>', p) - p);
        std::string name = attr(tag, "name");
        // An entry without a value attribute would pass an empty string here, and std::stoi throws
        // on that, which ends the test.
        int value = std::stoi(attr(tag, "value"));
        EXPECT_EQ(vk_result_text(static_cast<VkResult>(value)), unescape(attr(tag, "comment")))
            << name;
        // vk_result_name leaves out the "VK_" prefix, so three characters are dropped:
        // "VK_NOT_READY" is compared as "NOT_READY".
        EXPECT_EQ(vk_result_name(static_cast<VkResult>(value)), name.substr(3));
        ++seen;
    }
    // Keeps the loop from passing without having compared anything. Thirteen negative values, zero
    // and five positive ones make 19.
    EXPECT_EQ(seen, 19);  // -13 .. 5
}

TEST(CodecErrors, OtherResultsByNameOrNumber) {
    // Results outside the core block have no description: the text falls back to the name without
    // "VK_", and a value without a name is printed as a signed decimal number.
    EXPECT_EQ(vk_result_text(VK_ERROR_OUT_OF_POOL_MEMORY), "ERROR_OUT_OF_POOL_MEMORY");
    EXPECT_EQ(vk_result_text(VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR),
              "ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR");
    EXPECT_EQ(vk_result_text(static_cast<VkResult>(-424242)), "-424242");
}

// The rows also fix the number formats: image keys appear in lower-case hexadecimal without a
// prefix (0xab12 as "ab12"), aspect bits as names joined by " | ", and a query status without a
// name, such as 7, as its number.
TEST(CodecErrors, DisplayTexts) {
    using K = VulkanCommonError::Kind;
    // The requested extent is the first argument and the allowed maximum the second; both have the
    // same type, so swapped arguments would show up only in the text.
    auto small = VulkanCommonError::reference_too_small({1920, 1088}, {1280, 720});
    // The texts are computed while the table is being built, from temporary errors, so the rows
    // have to own their strings.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {VulkanCommonError::vk(VK_ERROR_OUT_OF_DEVICE_MEMORY).text(),
         "Vulkan error: A device memory allocation has failed"},
        {VulkanCommonError::of(K::NoQueue, 3).text(), "Cannot find a queue with index 3"},
        {VulkanCommonError::of(K::DpbTooLong, 33).text(),
         "DPB can have at most 32 slots, 33 was requested"},
        {VulkanCommonError::of(K::RegisteredNewImageTwice, 0xab12).text(),
         "Tried to register ImageKey(ab12) as a new image, while it already exists"},
        {VulkanCommonError::of(K::TriedToAccessNonexistentImageState, 0xff).text(),
         "Tried to access state of image ImageKey(ff), which does not exist"},
        {VulkanCommonError::of(K::UnsupportedImageAspect,
                               VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT)
             .text(),
         "Unsupported image aspect: PLANE_0 | PLANE_1"},
        {small.text(),
         "The reference image is smaller than the requested extent. Requested: Extent2D { width: "
         "1920, height: 1088 }, max allowed: Extent2D { width: 1280, height: 720 }"},
        {EncoderError::byte_size(100, 384).text(),
         "The byte length of the provided frame (100) is not the same as the picture size "
         "calculated from the dimensions (384)"},
        {EncoderError::parameters("framerate", "the denominator is 0").text(),
         "Invalid encoder parameters, field: framerate - problem: the denominator is 0"},
        {EncoderError::profile("High").text(),
         "The profile 'High' is not supported by this device"},
        {EncoderError::failed(VK_QUERY_RESULT_STATUS_ERROR_KHR).text(),
         "Encode operation failed with status ERROR"},
        {EncoderError::failed(VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR)
             .text(),
         "Encode operation failed with status INSUFFICIENTSTREAM_BUFFER_RANGE"},
        {EncoderError::from(VulkanCommonError::of(K::NoFreeSlotsInDpb)).text(),
         "A slot in the Decoded Pictures Buffer was requested, but all slots are taken"},
        {EncoderError::unsupported().text(), "The device does not support Vulkan Video encoding"},
        {DecoderError::invalid("unsupported h264 profile").text(),
         "Invalid input data for the decoder: unsupported h264 profile."},
        {DecoderError::failed(static_cast<VkQueryResultStatusKHR>(7)).text(),
         "A vulkan decode operation failed with code 7"},
        {VideoDeviceRequestError::not_suitable().text(),
         "The chosen adapter is not suitable for a video device"},
        {VideoDeviceRequestError::device(VulkanInitError{VK_ERROR_INITIALIZATION_FAILED}).text(),
         "Device error: Vulkan error: Initialization of an object has failed"},
        {DeviceNotRegistered{}.text(),
         "Could not find the device in the registry. Make sure the device was created with video "
         "capabilities"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);

    const std::uint32_t provided[3] = {640, 480, 1};
    const std::uint32_t expected[3] = {1280, 720, 1};
    auto dims = TextureEncoderError::dimensions(provided, expected);
    EXPECT_EQ(
        dims.text(),
        "The dimensions of the provided frame ((640, 480, 1)) are not the same as the expected "
        "dimensions ((1280, 720, 1))");
    // The two usages are printed in the order shown, joined by " | " inside the type name.
    auto usage = TextureEncoderError::no_copy_src(gpu::TextureUsage::TextureBinding |
                                                  gpu::TextureUsage::RenderAttachment);
    EXPECT_EQ(usage.text(),
              "The supplied texture does not have COPY_SRC usage. Texture's usages: "
              "TextureUsages(TEXTURE_BINDING | RENDER_ATTACHMENT)");
    auto format = TextureEncoderError::not_nv12(gpu::TextureFormat::Rgba8Unorm);
    EXPECT_EQ(format.text(), "The supplied texture's format is Rgba8Unorm, when it should be NV12");
}

TEST(CodecErrors, EncoderConversion) {
    // Four kinds of encoder error have a counterpart in the interface and keep their details; the
    // last three rows have none, become Other and get the prefix "Encoder error: ".
    struct Case {
        EncoderError in;
        VideoEncoderError::Kind kind;
        std::string text;
    } cases[] = {
        {EncoderError::unsupported(), VideoEncoderError::Kind::EncodingUnsupported,
         "The device does not support encoding"},
        {EncoderError::profile("Main"), VideoEncoderError::Kind::ProfileUnsupported,
         "The profile 'Main' is not supported by this device"},
        {EncoderError::parameters("width", "odd"), VideoEncoderError::Kind::ParametersError,
         "Invalid encoder parameters, field: width - problem: odd"},
        {EncoderError::byte_size(100, 384), VideoEncoderError::Kind::InconsistentPictureByteSize,
         "The byte length of the provided frame (100) is not the same as the picture size "
         "calculated from the dimensions (384)"},
        {EncoderError::failed(VK_QUERY_RESULT_STATUS_ERROR_KHR), VideoEncoderError::Kind::Other,
         "Encoder error: Encode operation failed with status ERROR"},
        {EncoderError::vk(VK_ERROR_DEVICE_LOST), VideoEncoderError::Kind::Other,
         "Encoder error: Vulkan error: The logical device has been lost. See "
         "<<devsandqueues-lost-device>>"},
        {EncoderError::capabilities("rate control"), VideoEncoderError::Kind::Other,
         "Encoder error: This device does not support the required capabilities: rate control"},
    };
    for (const auto& c : cases) {
        auto out = to_video_encoder_error(c.in);
        EXPECT_EQ(out.kind, c.kind) << c.text;
        EXPECT_EQ(out.text(), c.text);
        // The source is kept just for Other, where the interface kind no longer tells what
        // happened. The assertion on it must come before the dereference.
        if (c.kind == VideoEncoderError::Kind::Other) {
            ASSERT_TRUE(out.source);
            EXPECT_EQ(out.source->text(), c.in.text());
        } else {
            EXPECT_FALSE(out.source);
        }
    }
}

TEST(CodecErrors, DecoderConversion) {
    auto invalid = to_video_decoder_error(DecoderError::invalid("unsupported h264 profile"));
    EXPECT_EQ(invalid.kind, VideoDecoderError::Kind::InvalidInputData);
    // The decoder's own text for this error ends in a full stop and the interface's text does not,
    // so the message is built anew from the reason and not copied.
    EXPECT_EQ(invalid.text(), "Invalid input data: unsupported h264 profile");
    auto unsupported =
        to_video_decoder_error(DecoderError::of(DecoderError::Kind::VulkanDecoderUnsupported));
    EXPECT_EQ(unsupported.kind, VideoDecoderError::Kind::DecodingUnsupported);
    auto other = to_video_decoder_error(DecoderError::of(DecoderError::Kind::NoSession));
    EXPECT_EQ(other.kind, VideoDecoderError::Kind::Other);
    ASSERT_TRUE(other.source);
    EXPECT_EQ(other.text(),
              "Decoder error: A NALU requiring a session received before a session was created "
              "(probably before receiving first SPS)");
    // The original kind stays readable through the source, so a caller can still tell a missing
    // session from other decoder failures.
    EXPECT_EQ(other.source->kind, DecoderError::Kind::NoSession);
}

}  // namespace
}  // namespace tavro::gpu_video
