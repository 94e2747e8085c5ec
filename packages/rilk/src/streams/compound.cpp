/*
 * Packs queued RTCP packets into one compound buffer per call. The queue is sorted by kind, items
 * of later packets are moved into earlier ones of a matching kind to save headers, and whole
 * packets are then written from the front until one does not fit. What remains stays in the queue
 * for the next call. Merging counts in 32-bit words, writing in bytes.
 */
#include "rilk/streams/compound.hpp"

#include <algorithm>

#include "rilk/core/fatal.hpp"

namespace rilk {
namespace {

constexpr std::size_t kBudgetWords = kRtcpCompoundMax / 4;
constexpr int kRtcpKeyRr = 1;

// Moves items from the front of `from` while they fit `room` words and `into` has space.
template <class T, class W>
bool move_items(RtcpItemList<T>& into, RtcpItemList<T>& from, std::size_t room, W words) {
    std::size_t k = 0;
    // Stops at the first item that does not fit, even if a later one would, so item order is kept.
    // With room for 13 words, two 6-word reports move.
    while (k < from.len() && !into.is_full() && words(from[k]) <= room) {
        room -= words(from[k]);
        into.push(from[k]);
        ++k;
    }
    if (k == 0) return false;
    RtcpItemList<T> rest;
    for (std::size_t i = k; i < from.len(); ++i) rest.push(from[i]);
    from = std::move(rest);
    return true;
}

bool is_full(const RtcpPacket& p) {
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Fir> || std::is_same_v<T, Nack> ||
                          std::is_same_v<T, Goodbye> || std::is_same_v<T, Descriptions> ||
                          std::is_same_v<T, ReceiverReport> || std::is_same_v<T, SenderReport>) {
                return v.reports.is_full();
            } else {
                return true;  // kinds that do not merge
            }
        },
        p.value());
}

// Moves items of `later` into `cur` where the kinds merge; `room` in words.
bool merge_into(RtcpPacket& cur, RtcpPacket& later, std::size_t room) {
    auto report = [](const ReceptionReport&) { return std::size_t{6}; };
    if (auto* rr = std::get_if<ReceiverReport>(&later.value())) {
        // Sender reports carry the same 6-word report blocks as receiver reports, so they can
        // absorb them.
        if (auto* sr = std::get_if<SenderReport>(&cur.value()))
            return move_items(sr->reports, rr->reports, room, report);
        if (auto* r = std::get_if<ReceiverReport>(&cur.value()))
            return move_items(r->reports, rr->reports, room, report);
        return false;
    }
    if (auto* d = std::get_if<Descriptions>(&later.value())) {
        if (auto* c = std::get_if<Descriptions>(&cur.value())) {
            return move_items(c->reports, d->reports, room,
                              [](const Sdes& s) { return s.word_len(); });
        }
        return false;
    }
    if (auto* b = std::get_if<Goodbye>(&later.value())) {
        if (auto* c = std::get_if<Goodbye>(&cur.value())) {
            return move_items(c->reports, b->reports, room, [](Ssrc) { return std::size_t{1}; });
        }
        return false;
    }
    if (auto* n = std::get_if<Nack>(&later.value())) {
        // A NACK names its media SSRC once for all entries, so entries for another SSRC would be
        // attributed to the wrong stream. FIR entries below carry their own SSRC and need no such
        // check.
        if (auto* c = std::get_if<Nack>(&cur.value()); c && c->ssrc == n->ssrc) {
            return move_items(c->reports, n->reports, room,
                              [](const NackEntry&) { return std::size_t{1}; });
        }
        return false;
    }
    if (auto* f = std::get_if<Fir>(&later.value())) {
        if (auto* c = std::get_if<Fir>(&cur.value())) {
            return move_items(c->reports, f->reports, room,
                              [](const FirEntry&) { return std::size_t{2}; });
        }
        return false;
    }
    return false;
}

bool merges(const RtcpPacket& p) {
    return !(p.get_if<ExtendedReport>() || p.get_if<Pli>() || p.get_if<Twcc>() || p.get_if<Remb>());
}

// The largest sort key whose packets can give items to `p` (a sorted queue keeps them together):
// a sender report takes receiver reports, the other kinds only their own.
int last_donor_key(const RtcpPacket& p) {
    return p.get_if<SenderReport>() ? kRtcpKeyRr : rtcp_sort_key(p);
}

void merge(std::deque<RtcpPacket>& q) {
    std::size_t budget = kBudgetWords;
    std::size_t i = 0;
    while (i + 1 < q.size()) {
        // Packets beyond the budget will not go into this compound, so they are left unmerged.
        if (budget < q[i].length_words()) return;
        bool moved = false;
        if (merges(q[i]) && !q[i].is_empty()) {
            const int last = last_donor_key(q[i]);
            for (std::size_t j = i + 1; j < q.size() && rtcp_sort_key(q[j]) <= last; ++j) {
                // The target may have grown in the previous round; this check keeps the
                // subtraction below from wrapping. A 20-word target in a budget of 35 leaves 15
                // words of room.
                if (budget < q[i].length_words()) return;
                if (is_full(q[i])) break;
                moved |= merge_into(q[i], q[j], budget - q[i].length_words());
            }
        }
        // Tries the same target again until a pass moves nothing, and only then charges its final
        // length. Each repeat has moved at least one item, so the loop ends.
        if (moved) continue;
        budget -= q[i].length_words();
        ++i;
    }
}

}  // namespace

// Lower keys are sent first. The table is indexed by variant position, so a new packet kind needs
// an entry at its own position.
int rtcp_sort_key(const RtcpPacket& p) {
    static constexpr int keys[] = {0, 1, 10, 2, 11, 3, 4, 5, 6, 7};  // in the variant's order
    return keys[p.value().index()];
}

// A nullopt does not prove that the queue is empty: it is also returned after dropping an
// oversized packet, with others possibly still waiting.
std::optional<std::vector<std::uint8_t>> next_rtcp_compound(std::deque<RtcpPacket>& queue,
                                                            std::vector<RtcpPacket>* sent) {
    if (queue.empty()) return std::nullopt;
    if (queue.size() >= 2) {
        // What an earlier call left is in order already; moving packets is the costly part.
        auto by_key = [](const RtcpPacket& a, const RtcpPacket& b) {
            return rtcp_sort_key(a) < rtcp_sort_key(b);
        };
        if (!std::is_sorted(queue.begin(), queue.end(), by_key))
            std::stable_sort(queue.begin(), queue.end(), by_key);
        merge(queue);
        // Merging leaves emptied donors in the queue; they must go before writing starts.
        std::erase_if(queue, [](const RtcpPacket& p) { return p.is_empty(); });
        if (queue.empty()) return std::nullopt;
    }
    std::vector<std::uint8_t> buf(kRtcpCompoundMax, 0);
    std::size_t offset = 0;
    // `offset` never exceeds the maximum, so the subtraction cannot wrap. The first packet that
    // does not fit ends the compound; smaller ones behind it do not overtake it.
    while (!queue.empty() && queue.front().length_words() * 4 <= kRtcpCompoundMax - offset) {
        const std::size_t len = queue.front().length_words() * 4;
        const std::size_t n =
            queue.front().write_to(std::span<std::uint8_t>(buf).subspan(offset, len));
        if (n != len) fatal("length_words equals write_to length");
        // The caller gets the packets as written, after merging.
        if (sent) sent->push_back(queue.front());
        queue.pop_front();
        offset += len;
    }
    // A packet larger than a whole compound can never leave; it must not block the queue.
    if (offset == 0) {
        queue.pop_front();
        return std::nullopt;
    }
    buf.resize(offset);
    return buf;
}

}  // namespace rilk
