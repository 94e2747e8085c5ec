#include "rilk/streams/frames.hpp"

#include <algorithm>
#include <limits>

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

// The frame search walks the queue in order: a packet that starts a frame opens one; the
// packets after it with the next sequence numbers and the same time belong to it, until one
// that ends a frame (complete), one with another time (complete without it, which then
// counts as outside a frame) or a missing number (not complete; the packet after the gap
// counts as outside a frame). Packets outside a frame that start none are skipped. The
// queue is in number order, so the largest number is followed by none.
//
// Each gap, and each packet that ends a frame, leaves the walk outside a frame, so a packet
// added in a gap changes what the walk finds only from there on, and only until the walk
// is again in the state it was in before: outside a frame, or inside one of the same time
// (which then only begins earlier). The result is kept and brought up to date that way;
// with the one clock rate of a payload type the re-walked packets are ones that were
// skipped and now join a frame, so each packet is walked a bounded number of times.
//
// The kept result names packets by sequence number only; every removal from the queue
// removes the frames that begin at the removed packets.
namespace {

struct Walk {
    bool in_frame = false;
    std::uint64_t first = 0;
    MediaTime time;
};

// `b` is the number after `a`.
bool follows(std::uint64_t b, std::uint64_t a) {
    return a != std::numeric_limits<std::uint64_t>::max() && b == a + 1;
}

}  // namespace

DepacketizingBuffer::Frames::iterator DepacketizingBuffer::frame_at(std::uint64_t seq) {
    auto f = frames_.upper_bound(seq);
    if (f == frames_.begin()) return frames_.end();
    --f;
    return f->second.last >= seq ? f : frames_.end();
}

void DepacketizingBuffer::put_frame(const Found& f) {
    const auto [it, added] = frames_.try_emplace(f.first, f.span);
    if (!added) {
        if (it->second.stop != Stop::Open) complete_.erase(f.first);
        it->second = f.span;
    }
    if (f.span.stop != Stop::Open) complete_.insert(f.first);
}

DepacketizingBuffer::Frames::iterator DepacketizingBuffer::erase_frame(Frames::iterator f) {
    if (f->second.stop != Stop::Open) complete_.erase(f->first);
    return frames_.erase(f);
}

void DepacketizingBuffer::rescan(Queue::const_iterator at) {
    const std::uint64_t seq = at->first;
    Walk walk;
    found_.clear();
    auto record = [this](std::uint64_t first, std::uint64_t last, MediaTime time, Stop stop) {
        found_.push_back(Found{first, Span{last, time, stop}});
    };
    auto step = [&](std::uint64_t n, const Entry& e) {
        if (walk.in_frame) {
            if (same_time(e.packet.time, walk.time)) {
                if (e.end) {
                    record(walk.first, n, walk.time, Stop::Ended);
                    walk.in_frame = false;
                }
                return;
            }
            record(walk.first, n - 1, walk.time, Stop::Cut);
            walk.in_frame = false;
        }
        if (!e.start) return;
        if (e.end) {
            record(n, n, e.packet.time, Stop::Ended);
            return;
        }
        walk = Walk{true, n, e.packet.time};
    };

    // The frame that stopped at the packet before for want of this one goes on. It begins
    // before `seq` and is replaced below by what the walk records under its first number.
    std::optional<std::uint64_t> before;
    if (at != queue_.begin() && follows(seq, std::prev(at)->first)) {
        const auto f = frame_at(seq - 1);
        if (f != frames_.end() && f->second.stop == Stop::Open) {
            before = f->first;
            walk = Walk{true, f->first, f->second.time};
        }
    }
    step(seq, at->second);

    // After the gap that this packet fills the old walk started outside a frame.
    std::uint64_t last = seq;
    // An old frame that the new walk continues, copied: it is erased below before it is
    // recorded again.
    bool joins = false;
    Span joined;
    bool settled = !walk.in_frame;
    for (auto it = std::next(at); !settled && it != queue_.end() && follows(it->first, last);
         ++it) {
        const std::uint64_t n = it->first;
        const auto old = frame_at(n);
        const bool old_in =
            old != frames_.end() && !(old->second.last == n && old->second.stop == Stop::Ended);
        // The walk's step records into found_ only, so the frame stays where it is.
        const Span* old_span = old_in ? &old->second : nullptr;
        step(n, it->second);
        last = n;
        if (!walk.in_frame && !old_in) {
            settled = true;
        } else if (walk.in_frame && old_in && walk.time == old_span->time) {
            joined = *old_span;
            joins = true;
            settled = true;
        }
    }
    // Old frames that begin among the packets walked again are replaced (none begins at
    // `seq`, which was missing).
    for (auto f = frames_.upper_bound(seq); f != frames_.end() && f->first <= last;)
        f = erase_frame(f);
    if (joins)
        record(walk.first, joined.last, walk.time, joined.stop);
    else if (walk.in_frame)
        record(walk.first, last, walk.time, Stop::Open);
    bool replaced = false;
    for (const Found& f : found_) {
        put_frame(f);
        replaced = replaced || (before && f.first == *before);
    }
    if (before && !replaced) {
        const auto f = frames_.find(*before);
        if (f != frames_.end()) erase_frame(f);
    }
}

bool DepacketizingBuffer::insert(ReceivedPacket packet) {
    const std::uint64_t seq = packet.seq_no;
    if (last_emitted_ && seq <= *last_emitted_) return false;
    auto hint = queue_.lower_bound(seq);
    if (hint != queue_.end() && hint->first == seq) return false;
    Entry e;
    e.start = depacketizer_.starts_frame(packet.payload);
    e.end = depacketizer_.ends_frame(packet.header.marker, packet.payload);
    bytes_ += packet.payload.size();
    e.packet = std::move(packet);
    auto at = queue_.emplace_hint(hint, seq, std::move(e));
    const auto next = std::next(at);
    if (!at->second.padding() || next == queue_.end() || !follows(next->first, seq))
        breaks_.insert(seq);
    if (at != queue_.begin()) {
        const auto prev = std::prev(at);
        if (follows(seq, prev->first) && prev->second.padding()) breaks_.erase(prev->first);
    }
    rescan(at);
    while (!queue_.empty() && (queue_.size() > kMaxPackets || bytes_ > kMaxBytes)) drop_oldest();
    return true;
}

void DepacketizingBuffer::erase_front() {
    const auto front = queue_.begin();
    bytes_ -= front->second.packet.payload.size();
    breaks_.erase(front->first);
    queue_.erase(front);
}

void DepacketizingBuffer::drop_oldest() {
    std::uint64_t last = queue_.begin()->first;
    const auto f = frames_.begin();
    if (f != frames_.end() && f->first == last) {
        last = f->second.last;
        erase_frame(f);
    }
    // A frame prepared from dropped packets is made again if they come again.
    if (held_ && held_->first <= last) held_.reset();
    while (!queue_.empty() && queue_.begin()->first <= last) erase_front();
}

void DepacketizingBuffer::remove_through(std::uint64_t last) {
    while (!queue_.empty() && queue_.begin()->first <= last) erase_front();
    while (!frames_.empty() && frames_.begin()->first <= last) erase_frame(frames_.begin());
}

bool DepacketizingBuffer::contiguous_before(std::uint64_t first) const {
    if (!last_emitted_) return true;
    return follows(queue_.begin()->first, *last_emitted_) && *breaks_.begin() == first;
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
    if (complete_.empty()) return std::nullopt;
    const std::uint64_t first_seq = *complete_.begin();
    const auto frame = frames_.find(first_seq);
    if (frame == frames_.end()) fatal("first index exist");
    const std::uint64_t last_seq = frame->second.last;
    const auto s = queue_.find(first_seq);
    if (s == queue_.end()) fatal("entry for start index");
    const auto e = queue_.find(last_seq);
    if (e == queue_.end()) fatal("entry for stop index");
    const auto stop = std::next(e);
    const std::size_t segments = complete_.size();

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
        for (auto k = s; k != stop; ++k) sum += k->second.packet.payload.size();
        p.data.reserve(depacketizer_.out_size_hint(sum));
        for (auto k = s; k != stop; ++k) {
            auto r = depacketizer_.depacketize(k->second.packet.payload, p.data, p.extra);
            if (!r) {
                remove_through(last_seq);
                last_emitted_ = last_seq;
                return std::unexpected(r.error());
            }
        }
        prepared = std::move(p);
    }

    bool contiguous = contiguous_before(first_seq);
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
        const ReceivedPacket& first = s->second.packet;
        m.time = first.time;
        m.network_time = first.arrival;
        m.seq_range = {first_seq, last_seq};
        m.contiguous = contiguous;
        m.ext_vals = e->second.packet.header.ext_vals;
        m.audio_start_of_talk_spurt = is_audio_codec(depacketizer_.kind()) && first.header.marker;
        m.packets.reserve(static_cast<std::size_t>(last_seq - first_seq + 1));
        for (auto k = s; k != stop; ++k) {
            const ReceivedPacket& p = k->second.packet;
            if (p.arrival < m.network_time) m.network_time = p.arrival;
            m.packets.push_back(
                FramePacket{p.header, p.arrival, p.seq_no, p.time, p.sender_report});
        }
        m.codec_extra = std::move(prepared->extra);
        m.data = std::move(prepared->data);
    }
    remove_through(last_seq);
    // A rejected frame was received whole: the frame after it does not wait for it.
    last_emitted_ = last_seq;
    if (!accepted) {
        rejected = true;
        return std::nullopt;
    }
    return m;
}

}  // namespace rilk
