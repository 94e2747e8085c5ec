#include "rilk/streams/frames.hpp"

#include <algorithm>

#include "rilk/core/fatal.hpp"

namespace rilk {
namespace {

// Two media times at a common clock rate (the higher one) compare equal.
bool same_time(const MediaTime& a, const MediaTime& b) {
    if (a.frequency == b.frequency) return a.ticks == b.ticks;
    const Frequency hi = std::max(a.frequency, b.frequency);
    return a.rebase(hi).ticks == b.rebase(hi).ticks;
}

}  // namespace

DepacketizingBuffer::DepacketizingBuffer(Pt pt, std::optional<Rid> rid,
                                         CodecDepacketizer depacketizer, std::size_t hold_limit)
    : pt_(pt),
      rid_(std::move(rid)),
      depacketizer_(std::move(depacketizer)),
      hold_limit_(hold_limit) {}

bool DepacketizingBuffer::insert(ReceivedPacket packet) {
    const std::uint64_t seq = packet.seq_no;
    if (last_emitted_ && seq <= *last_emitted_) return false;
    auto it = std::lower_bound(queue_.begin(), queue_.end(), seq,
                               [](const Entry& e, std::uint64_t s) { return e.packet.seq_no < s; });
    if (it != queue_.end() && it->packet.seq_no == seq) return false;
    Entry e;
    e.start = depacketizer_.starts_frame(packet.payload);
    e.end = depacketizer_.ends_frame(packet.header.marker, packet.payload);
    bytes_ += packet.payload.size();
    e.packet = std::move(packet);
    queue_.insert(it, std::move(e));
    while (!queue_.empty() && (queue_.size() > MAX_PACKETS || bytes_ > MAX_BYTES)) {
        bytes_ -= queue_.front().packet.payload.size();
        queue_.pop_front();
    }
    return true;
}

std::pair<std::optional<std::pair<std::size_t, std::size_t>>, std::size_t>
DepacketizingBuffer::search() const {
    std::optional<std::pair<std::size_t, std::size_t>> first;
    std::size_t count = 0;
    auto record = [&](std::size_t s, std::size_t e) {
        if (!first) first = std::make_pair(s, e);
        ++count;
    };
    bool in_frame = false;
    std::size_t start = 0;
    MediaTime start_time;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        const Entry& en = queue_[i];
        const ReceivedPacket& p = en.packet;
        if (in_frame) {
            const bool next = p.seq_no == offset + i;
            if (next && same_time(p.time, start_time)) {
                if (en.end) {
                    record(start, i);
                    in_frame = false;
                }
                continue;
            }
            if (next) record(start, i - 1);
            in_frame = false;
        }
        if (!en.start) continue;
        if (en.end) {
            record(i, i);
            continue;
        }
        in_frame = true;
        start = i;
        start_time = p.time;
        offset = p.seq_no - i;
    }
    return {first, count};
}

void DepacketizingBuffer::remove_through(std::size_t e) {
    for (std::size_t k = 0; k <= e && !queue_.empty(); ++k) {
        bytes_ -= queue_.front().packet.payload.size();
        queue_.pop_front();
    }
}

bool DepacketizingBuffer::contiguous_before(std::size_t s) const {
    if (!last_emitted_) return true;
    std::uint64_t n = *last_emitted_;
    for (std::size_t k = 0; k < s; ++k) {
        const Entry& en = queue_[k];
        const bool padding = en.packet.payload.empty() && !en.start && !en.end;
        if (en.packet.seq_no != n + 1 || !padding) return false;
        n = en.packet.seq_no;
    }
    return queue_[s].packet.seq_no == n + 1;
}

std::optional<bool> DepacketizingBuffer::picture_check(const CodecExtra& extra, bool contiguous) {
    if (const auto* v = std::get_if<Vp8CodecExtra>(&extra))
        return tracker_.check(v->picture_id, v->tl0_picture_idx, v->tid == 0, contiguous);
    if (const auto* v = std::get_if<Vp9CodecExtra>(&extra))
        return tracker_.check(v->picture_id, v->tl0_picture_idx, v->tid && *v->tid == 0,
                              contiguous);
    return contiguous;
}

std::optional<std::expected<MediaData, PacketError>> DepacketizingBuffer::poll(
    const Mid& mid, const PayloadSpec& params) {
    // A frame that the picture check rejects is dropped and the search runs again: each
    // round removes packets, so it ends.
    for (;;) {
        bool rejected = false;
        auto r = poll_once(mid, params, rejected);
        if (!r && rejected) continue;
        return r;
    }
}

std::optional<std::expected<MediaData, PacketError>> DepacketizingBuffer::poll_once(
    const Mid& mid, const PayloadSpec& params, bool& rejected) {
    const auto [segment, segments] = search();
    if (!segment) return std::nullopt;
    const auto [s, e] = *segment;
    if (e >= queue_.size()) fatal("entry for stop index");
    if (s > e) fatal("entry for start index");
    const std::uint64_t first_seq = queue_[s].packet.seq_no;
    const std::uint64_t last_seq = queue_[e].packet.seq_no;

    std::optional<Prepared> prepared;
    if (held_) {
        if (held_->first == first_seq && held_->last == last_seq) prepared = std::move(held_);
        held_.reset();
    }
    if (!prepared) {
        Prepared p;
        p.first = first_seq;
        p.last = last_seq;
        std::size_t sum = 0;
        for (std::size_t k = s; k <= e; ++k) sum += queue_[k].packet.payload.size();
        p.data.reserve(depacketizer_.out_size_hint(sum));
        for (std::size_t k = s; k <= e; ++k) {
            auto r = depacketizer_.depacketize(queue_[k].packet.payload, p.data, p.extra);
            if (!r) {
                remove_through(e);
                last_emitted_ = last_seq;
                return std::unexpected(r.error());
            }
        }
        prepared = std::move(p);
    }

    bool contiguous = contiguous_before(s);
    if (!contiguous && segments < hold_limit_) {
        held_ = std::move(prepared);
        return std::nullopt;
    }
    std::optional<bool> accepted = contiguous;
    if (depacketizer_.tracks_pictures()) accepted = picture_check(prepared->extra, contiguous);

    MediaData m;
    if (accepted) {
        contiguous = *accepted;
        m.mid = mid;
        m.pt = pt_;
        m.rid = rid_;
        m.params = params;
        const ReceivedPacket& first = queue_[s].packet;
        m.time = first.time;
        m.network_time = first.arrival;
        m.seq_range = {first_seq, last_seq};
        m.contiguous = contiguous;
        m.ext_vals = queue_[e].packet.header.ext_vals;
        m.audio_start_of_talk_spurt = is_audio_codec(depacketizer_.kind()) && first.header.marker;
        m.packets.reserve(e - s + 1);
        for (std::size_t k = s; k <= e; ++k) {
            const ReceivedPacket& p = queue_[k].packet;
            if (p.arrival < m.network_time) m.network_time = p.arrival;
            m.packets.push_back(
                FramePacket{p.header, p.arrival, p.seq_no, p.time, p.sender_report});
        }
        m.codec_extra = std::move(prepared->extra);
        m.data = std::move(prepared->data);
    }
    remove_through(e);
    // A rejected frame was received whole: the frame after it does not wait for it.
    last_emitted_ = last_seq;
    if (!accepted) {
        rejected = true;
        return std::nullopt;
    }
    return m;
}

}  // namespace rilk
