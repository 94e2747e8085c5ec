// Media mode: received packets go to the depacketizing buffers of their media, and completed
// frames come out of them.
#include <algorithm>

#include "rilk/core/fatal.hpp"
#include "rtc/session.hpp"

namespace rilk {

// Finds or makes the buffer for this media, payload type and rid, then inserts the packet. Packets
// of an unknown stream, or of a media that does not receive, are dropped and counted by reason.
void Session::deliver_to_frames(ReceivedPacket packet) {
    const StreamRx* stream = streams.rx(packet.header.ssrc);
    const Media* m = stream ? media(stream->mid()) : nullptr;
    if (!m || !direction_receives(m->direction)) return drop(RtpDropReason::NotReceiving);
    const Pt pt = packet.header.payload_type;
    const std::optional<Rid> rid = stream->rid();
    auto it = std::find_if(frame_buffers_.begin(), frame_buffers_.end(), [&](const FrameBuffer& b) {
        return b.mid == m->mid && b.buffer.pt() == pt && b.buffer.rid() == rid;
    });
    if (it == frame_buffers_.end()) {
        const PayloadSpec* spec = find_payload(*codecs, pt);
        if (!spec) fatal("PT matched to a session param in handle_input");
        // A codec without a receive-side format (repair or unknown kinds) has nothing to
        // assemble.
        if (spec->codec == CodecKind::Rtx || spec->codec == CodecKind::Unknown)
            return drop(RtpDropReason::NotReceiving);
        const std::size_t per_media = static_cast<std::size_t>(
            std::count_if(frame_buffers_.begin(), frame_buffers_.end(),
                          [&](const FrameBuffer& b) { return b.mid == m->mid; }));
        // At the limit, the buffer of this media that went longest without an insert makes way,
        // along with the packets it still holds. Other medias keep theirs.
        if (per_media >= kMaxFrameBuffersPerMedia) {
            auto oldest = frame_buffers_.end();
            for (auto b = frame_buffers_.begin(); b != frame_buffers_.end(); ++b) {
                if (b->mid != m->mid) continue;
                if (oldest == frame_buffers_.end() || b->last_insert < oldest->last_insert)
                    oldest = b;
            }
            frame_buffers_.erase(oldest);
        }
        const bool donl = spec->format.sprop_max_don_diff.value_or(0) != 0;
        const std::size_t hold =
            is_audio_codec(spec->codec) ? reordering_size_audio_ : reordering_size_video_;
        frame_buffers_.push_back(FrameBuffer{
            m->mid,
            DepacketizingBuffer(pt, rid, CodecDepacketizer::create(spec->codec, donl), hold), 0});
        // The erase and push_back above can invalidate iterators, so it is taken anew.
        it = frame_buffers_.end() - 1;
    }
    // A running count, not a time, so two buffers never tie when the oldest is sought.
    it->last_insert = ++frame_inserts_;
    if (!it->buffer.insert(std::move(packet))) drop(RtpDropReason::StaleOrDuplicate);
}

// Gives at most one frame or error per call, so the caller polls until it gets nullopt. Buffers
// are tried media by media, in the order of medias, and an error names the media and payload type
// it came from.
std::optional<std::expected<MediaData, RtcError>> Session::poll_media_data() {
    for (const Media& m : medias) {
        for (FrameBuffer& b : frame_buffers_) {
            if (b.mid != m.mid) continue;
            const PayloadSpec* spec = find_payload(*codecs, b.buffer.pt());
            if (!spec) fatal("PT matched to a session param in handle_input");
            auto r = b.buffer.poll(m.mid, *spec);
            if (!r) continue;
            if (!*r) return std::unexpected(RtcError::packet(m.mid, b.buffer.pt(), r->error()));
            return std::move(**r);
        }
    }
    return std::nullopt;
}

// The rid must match exactly: nullopt removes only buffers without a rid. The next packet of the
// stream starts a new buffer.
void Session::discard_frame_buffers(const Mid& mid, const std::optional<Rid>& rid) {
    std::erase_if(frame_buffers_,
                  [&](const FrameBuffer& b) { return b.mid == mid && b.buffer.rid() == rid; });
}

}  // namespace rilk
