#pragma once
// Receive-side frame assembly: the depacketizing buffer of one (payload type, rid) pair of a
// media, which finds the packets of complete frames, keeps frames in order for a bounded
// time, and turns each frame's payloads into one codec bitstream.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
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
    // emitted; past either bound the oldest packets are dropped.
    static constexpr std::size_t MAX_PACKETS = 8192;
    static constexpr std::size_t MAX_BYTES = 16 * 1024 * 1024;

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
    };
    struct Prepared {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::vector<std::uint8_t> data;
        CodecExtra extra;
    };
    // First complete frame (queue indexes) and the number of complete frames.
    std::pair<std::optional<std::pair<std::size_t, std::size_t>>, std::size_t> search() const;
    std::optional<std::expected<MediaData, PacketError>> poll_once(const Mid& mid,
                                                                   const PayloadSpec& params,
                                                                   bool& rejected);
    void remove_through(std::size_t e);
    bool contiguous_before(std::size_t s) const;
    std::optional<bool> picture_check(const CodecExtra& extra, bool contiguous);

    Pt pt_;
    std::optional<Rid> rid_;
    CodecDepacketizer depacketizer_;
    std::size_t hold_limit_;
    std::deque<Entry> queue_;
    std::size_t bytes_ = 0;
    std::optional<Prepared> held_;
    std::optional<std::uint64_t> last_emitted_;
    PictureTracker tracker_;
};

}  // namespace rilk
