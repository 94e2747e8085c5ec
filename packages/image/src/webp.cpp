// WebP on libwebp: the still image, or the first frame of an animation.

#include <webp/decode.h>
#include <webp/demux.h>

#include "budget.hpp"

namespace tavro::image::detail {

// Parses the container, checks the sizes, then decodes frame 1 and places it on an image of the
// canvas size. The canvas is checked against the limits before a pixel buffer is allocated.
Decoded decode_webp(Bytes bytes, const DecodeLimits& limits) {
    constexpr ImageFormat format = ImageFormat::WebP;
    WebPData data{bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    // The partial call also accepts incomplete files and reports in state how far it got, so a
    // demuxer whose state is short of DONE is refused as well as a null one. The demuxer refers to
    // bytes without copying them.
    WebPDemuxer* demux = WebPDemuxPartial(&data, &state);
    if (demux == nullptr || state != WEBP_DEMUX_DONE) {
        if (demux != nullptr) {
            WebPDemuxDelete(demux);
        }
        return std::unexpected(malformed(format, "damaged or truncated container"));
    }
    WebPIterator frame{};
    const bool have_frame = WebPDemuxGetFrame(demux, 1, &frame) != 0;
    const std::uint32_t canvas_width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t canvas_height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    const bool animated = (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;

    // Returns from here on go through finish, which releases the iterator before it deletes the
    // demuxer the iterator belongs to.
    auto finish = [&](Decoded result) {
        if (have_frame) {
            WebPDemuxReleaseIterator(&frame);
        }
        WebPDemuxDelete(demux);
        return result;
    };
    if (!have_frame) {
        return finish(std::unexpected(malformed(format, "no image frame")));
    }
    if (auto ok = check_dimensions(format, canvas_width, canvas_height, limits); !ok) {
        return finish(std::unexpected(ok.error()));
    }
    const auto frame_width = static_cast<std::uint32_t>(frame.width);
    const auto frame_height = static_cast<std::uint32_t>(frame.height);
    // Offsets are tested for negative values before they are widened to unsigned, and the sums are
    // made in 64 bits so that they cannot wrap. The row copy below relies on this to stay inside
    // the canvas.
    if (frame.x_offset < 0 || frame.y_offset < 0 ||
        std::uint64_t(frame.x_offset) + frame_width > canvas_width ||
        std::uint64_t(frame.y_offset) + frame_height > canvas_height) {
        return finish(std::unexpected(malformed(format, "frame outside the canvas")));
    }

    auto image = make_image(format, canvas_width, canvas_height);
    if (!image) {
        return finish(image);
    }
    // The frame decodes into its own buffer; libwebp's working memory is about one more
    // copy of it, charged up front.
    const std::uint64_t frame_bytes = std::uint64_t{frame_width} * frame_height * 4;
    if (auto charged = charge(format, frame_bytes * 2); !charged) {
        return finish(std::unexpected(charged.error()));
    }
    std::vector<std::uint8_t> pixels(frame_bytes);
    if (WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, pixels.data(), pixels.size(),
                           static_cast<int>(frame_width * 4)) == nullptr) {
        return finish(std::unexpected(malformed(format, "damaged image data")));
    }
    // An animation's first frame lies on a transparent canvas of the animation's size.
    if (animated || frame_width != canvas_width || frame_height != canvas_height) {
        for (std::uint32_t y = 0; y < frame_height; ++y) {
            const std::uint8_t* from = pixels.data() + std::size_t{y} * frame_width * 4;
            // On a canvas 10 pixels wide with offsets x = 2 and y = 3, frame row 1 starts at byte
            // (4 * 10 + 2) * 4 = 168.
            std::uint8_t* to = image->pixels.data() +
                               (std::size_t{y + std::uint32_t(frame.y_offset)} * canvas_width +
                                std::uint32_t(frame.x_offset)) *
                                   4;
            std::copy(from, from + std::size_t{frame_width} * 4, to);
        }
    } else {
        // The frame has the size of the canvas here, and the check above then leaves 0 as the only
        // offset, so the buffer is taken over whole.
        image->pixels = std::move(pixels);
    }
    return finish(std::move(image));
}

}  // namespace tavro::image::detail
