#pragma once
// Receive-side frame assembly: the depacketizing buffer of one (payload type, rid) pair of a
// media, which finds the packets of complete frames, keeps frames in order for a bounded
// time, and turns each frame's payloads into one codec bitstream.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "rilk/config/payload.hpp"
#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/error.hpp"
#include "rilk/packet/depacketizer.hpp"
#include "rilk/rtp/header.hpp"
#include "rilk/streams/rx.hpp"

namespace rilk {

// One packet of an emitted frame.
struct FramePacket {
    RtpHeader header;
    Instant arrival{};
    std::uint64_t seq_no = 0;
    MediaTime time;
    std::optional<SenderReportMapping> sender_report;
};

// A completed frame of received media.
struct MediaData {
    Mid mid;
    Pt pt{};
    std::optional<Rid> rid;
    PayloadSpec params;
    MediaTime time;
    Instant network_time{};
    std::pair<std::uint64_t, std::uint64_t> seq_range{};
    bool contiguous = false;
    ExtensionSet ext_vals;
    CodecExtra codec_extra;
    bool audio_start_of_talk_spurt = false;
    std::vector<std::uint8_t> data;
    std::vector<FramePacket> packets;
};

class DepacketizingBuffer {
  public:
    // Bounds of the queue: packets that never complete a frame stay until a later frame is
    // emitted; past either bound the oldest packet is dropped, and with it every packet the
    // search took as part of the same frame.
    static constexpr std::size_t kMaxPackets = 8192;
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    DepacketizingBuffer(Pt pt, std::optional<Rid> rid, CodecDepacketizer depacketizer,
                        std::size_t hold_limit);

    Pt pt() const { return pt_; }
    const std::optional<Rid>& rid() const { return rid_; }
    CodecKind kind() const { return depacketizer_.kind(); }
    std::size_t queued() const { return queue_.size(); }
    std::size_t queued_bytes() const { return bytes_; }

    // Inserts a received packet; false when it is not newer than the last emitted one or is a
    // duplicate.
    bool insert(ReceivedPacket packet);

    // The next completed frame in order, nothing, or the frame's depacketizing failure.
    std::optional<std::expected<MediaData, PacketError>> poll(const Mid& mid,
                                                              const PayloadSpec& params);

  private:
    struct Entry {
        ReceivedPacket packet;
        bool start = false;
        bool end = false;
        bool padding() const { return packet.payload.empty() && !start && !end; }
    };
    // How a run of packets that the search took as one frame stops.
    enum class Stop : std::uint8_t {
        Open,   // the next sequence number is missing: not complete (yet)
        Ended,  // its last packet ends a frame
        Cut,    // the next packet carries another time
    };
    struct Span {
        std::uint64_t last = 0;
        MediaTime time;  // of its first packet
        Stop stop = Stop::Open;
    };
    struct Found {
        std::uint64_t first = 0;
        Span span;
    };
    struct Prepared {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::vector<std::uint8_t> data;
        CodecExtra extra;
    };
    using Queue = std::map<std::uint64_t, Entry>;
    using Frames = std::map<std::uint64_t, Span>;

    // Brings the search's result up to date after the packet at `at` was added.
    void rescan(Queue::const_iterator at);
    Frames::iterator frame_at(std::uint64_t seq);
    // Adds the frame or replaces the one of the same first number.
    void put_frame(const Found& f);
    Frames::iterator erase_frame(Frames::iterator f);
    void erase_front();
    void drop_oldest();
    void remove_through(std::uint64_t last);
    bool contiguous_before(std::uint64_t first) const;
    std::optional<std::expected<MediaData, PacketError>> poll_once(const Mid& mid,
                                                                   const PayloadSpec& params,
                                                                   bool& rejected);
    std::optional<bool> picture_check(const CodecExtra& extra, bool contiguous);

    Pt pt_;
    std::optional<Rid> rid_;
    CodecDepacketizer depacketizer_;
    std::size_t hold_limit_;
    // The packets by extended sequence number.
    Queue queue_;
    std::size_t bytes_ = 0;
    // What a search over the whole queue in order finds, kept up to date packet by packet:
    // every run of packets it takes as one frame (by first sequence number), and the first
    // numbers of the complete ones.
    Frames frames_;
    std::set<std::uint64_t> complete_;
    // Packets that are not padding or are not followed by the next sequence number: a frame
    // is contiguous with the last emitted one when none lies before it.
    std::set<std::uint64_t> breaks_;
    std::vector<Found> found_;  // scratch of rescan
    std::optional<Prepared> held_;
    std::optional<std::uint64_t> last_emitted_;
    PictureTracker tracker_;
};

}  // namespace rilk
