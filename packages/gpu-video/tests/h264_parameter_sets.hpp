/*
 * Turns a raw byte stream into decoded SPS and PPS structures in one pass. The stream is cut into
 * NAL units with their escape bytes removed, and a bit cursor then walks each parameter-set
 * payload in syntax order. Nothing marks where a field begins, so even values that are not kept
 * must be read, or every later field would be misaligned. An SPS has to come before the first PPS,
 * since PPS parsing needs its chroma format. Truncated or unsupported input surfaces as
 * std::runtime_error.
 */
#pragma once
// A small H.264 parameter-set reader for tests: Annex B NAL units, emulation prevention,
// exp-Golomb codes, and the SPS (with VUI) and PPS fields the decoder takes.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "gpu_video/codec/h264/decoder.hpp"

namespace tavro::gpu_video::testing {

struct NalUnit {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> rbsp;  // without the header byte and emulation prevention
};

// Works in two passes: it first records where each start code begins and ends, then copies the
// bytes between neighbours. Bytes before the first start code are ignored, and a stream without
// one yields an empty vector.
inline std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> s) {
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // payload start, start code begin
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to the four-byte start code, so the previous
            // unit must end before it.
            std::size_t begin = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            starts.emplace_back(i + 3, begin);
            // Together with the loop increment this lands on the first payload byte.
            i += 2;
        }
    }
    std::vector<NalUnit> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t from = starts[k].first;
        std::size_t to = k + 1 < starts.size() ? starts[k + 1].second : s.size();
        // Two adjacent start codes, or one at the very end, leave no header byte to read.
        if (from >= to) continue;
        NalUnit n;
        // The low five bits hold the type; the upper header bits are dropped.
        n.type = s[from] & 0x1F;
        int zeros = 0;
        for (std::size_t i = from + 1; i < to; ++i) {
            // A 3 after two zeros is an escape: 00 00 03 01 becomes 00 00 01. The zero count
            // restarts so that 00 00 03 00 00 03 loses both escapes.
            if (zeros >= 2 && s[i] == 3) {
                zeros = 0;
                continue;
            }
            n.rbsp.push_back(s[i]);
            zeros = s[i] == 0 ? zeros + 1 : 0;
        }
        out.push_back(std::move(n));
    }
    return out;
}

// Reads bits most significant first. It holds a reference to the vector, which must outlive the
// reader.
class BitReader {
  public:
    explicit BitReader(const std::vector<std::uint8_t>& b) : bytes_(b) {}
    // Returns 0 without moving for n = 0. The result has 32 bits, so n must not exceed 32.
    std::uint32_t u(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= bytes_.size() * 8) throw std::runtime_error("read past the end");
            v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        return v;
    }
    bool flag() { return u(1) != 0; }
    // Counts leading zeros, then reads that many bits after the 1. For 00101, two zeros give 4 - 1
    // = 3, plus the suffix 01, so 4. The limit of 31 zeros keeps the largest result, 2^32 - 2,
    // within 32 bits.
    std::uint32_t ue() {
        int zeros = 0;
        while (u(1) == 0) {
            if (++zeros > 31) throw std::runtime_error("exp-Golomb code too long");
        }
        if (zeros == 0) return 0;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
    }
    // Maps unsigned codes to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
    std::int32_t se() {
        std::uint32_t k = ue();
        std::int32_t magnitude = static_cast<std::int32_t>((k + 1) / 2);
        return (k & 1) ? magnitude : -magnitude;
    }
    bool more_rbsp_data() const {
        // data remains before the final stop bit
        std::size_t total = bytes_.size() * 8;
        // Ends one past the last 1 bit, which is the stop bit. For the single byte 0xA0 last is 3,
        // so data remains at positions 0 and 1 but not at 2. An all-zero or empty payload reports
        // no data.
        std::size_t last = total;
        while (last > 0 && ((bytes_[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1u) == 0) --last;
        return last > 0 && pos_ < last - 1;
    }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
};

// Values are delta coded from a starting value of 8 and stored in the order they are read, without
// reordering.
inline ScalingList read_scaling_list(BitReader& r, int size) {
    ScalingList list;
    list.kind = ScalingList::Kind::Explicit;
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            std::int32_t delta = r.se();
            // Adding 256 before the modulo wraps small negative sums: 8 with delta -10 gives 254.
            next = (last + delta + 256) % 256;
            // A zero at the first position, such as delta -8, selects the default list and ends
            // the syntax for it.
            if (j == 0 && next == 0) {
                list.kind = ScalingList::Kind::UseDefault;
                list.values.clear();
                return list;
            }
        }
        // Once next is 0 at a later position no more deltas are read, and the last value fills the
        // rest of the list.
        std::int32_t value = next == 0 ? last : next;
        list.values.push_back(static_cast<std::uint8_t>(value));
        last = value;
    }
    return list;
}

inline void read_scaling_lists(BitReader& r, int count_4x4, int count_8x8, ScalingMatrix& m) {
    for (int i = 0; i < count_4x4 + count_8x8; ++i) {
        ScalingList l;
        // A list whose flag is 0 still gets a default-constructed entry, so an index in the matrix
        // keeps matching the list number in the stream.
        if (r.flag()) l = read_scaling_list(r, i < count_4x4 ? 16 : 64);
        (i < count_4x4 ? m.lists_4x4 : m.lists_8x8).push_back(std::move(l));
    }
}

// Moves the cursor past the HRD parameters and keeps nothing. The count is stored minus one, so 0
// still means one entry.
inline void skip_hrd(BitReader& r) {
    std::uint32_t cpb_cnt_minus1 = r.ue();
    r.u(4);
    r.u(4);
    for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
        r.ue();
        r.ue();
        r.flag();
    }
    r.u(5);
    r.u(5);
    r.u(5);
    r.u(5);
}

// Keeps only the video signal type and max_dec_frame_buffering; other fields are read to advance
// the cursor.
inline VuiParameters read_vui(BitReader& r) {
    VuiParameters v;
    if (r.flag()) {  // aspect_ratio_info_present_flag
        // Only the value 255 is followed by an explicit 16-bit width and height.
        if (r.u(8) == 255) {
            r.u(16);
            r.u(16);
        }
    }
    if (r.flag()) r.flag();  // overscan
    if (r.flag()) {          // video_signal_type_present_flag
        VideoSignalType t;
        r.u(3);
        t.video_full_range_flag = r.flag();
        if (r.flag()) {
            ColourDescription c;
            c.colour_primaries = static_cast<std::uint8_t>(r.u(8));
            c.transfer_characteristics = static_cast<std::uint8_t>(r.u(8));
            c.matrix_coefficients = static_cast<std::uint8_t>(r.u(8));
            t.colour_description = c;
        }
        v.video_signal_type = t;
    }
    if (r.flag()) {  // chroma_loc_info_present_flag
        r.ue();
        r.ue();
    }
    if (r.flag()) {  // timing_info_present_flag
        r.u(32);
        r.u(32);
        r.flag();
    }
    bool nal_hrd = r.flag();
    if (nal_hrd) skip_hrd(r);
    bool vcl_hrd = r.flag();
    if (vcl_hrd) skip_hrd(r);
    // Present once if either HRD block was, not once per block.
    if (nal_hrd || vcl_hrd) r.flag();  // low_delay_hrd_flag
    r.flag();                          // pic_struct_present_flag
    if (r.flag()) {                    // bitstream_restriction_flag
        r.flag();
        r.ue();
        r.ue();
        r.ue();
        r.ue();
        r.ue();  // max_num_reorder_frames
        v.max_dec_frame_buffering = r.ue();
    }
    return v;
}

inline ParsedSps parse_sps(const std::vector<std::uint8_t>& rbsp) {
    BitReader r(rbsp);
    ParsedSps s;
    s.profile_idc = static_cast<std::uint8_t>(r.u(8));
    s.constraint_flags = static_cast<std::uint8_t>(r.u(8));
    s.level_idc = static_cast<std::uint8_t>(r.u(8));
    s.seq_parameter_set_id = static_cast<std::uint8_t>(r.ue());
    static const std::uint8_t high[] = {100, 110, 122, 244, 44,  83, 86,
                                        118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma, bit depth and scaling fields. For others, nothing is
    // read here and the ParsedSps defaults stand.
    bool is_high = false;
    for (auto p : high) is_high = is_high || p == s.profile_idc;
    if (is_high) {
        std::uint32_t idc = r.ue();
        // An idc above 3 is marked Invalid with its raw value kept, and parsing goes on.
        s.chroma_format = idc <= 3 ? ChromaFormatIdc{static_cast<ChromaFormat>(idc), idc}
                                   : ChromaFormatIdc{ChromaFormat::Invalid, idc};
        if (idc == 3) s.separate_colour_plane_flag = r.flag();
        s.bit_depth_luma_minus8 = static_cast<std::uint8_t>(r.ue());
        s.bit_depth_chroma_minus8 = static_cast<std::uint8_t>(r.ue());
        s.qpprime_y_zero_transform_bypass_flag = r.flag();
        if (r.flag()) {
            ScalingMatrix m;
            // 4:4:4 has six 8x8 lists, other formats two, so 12 or 8 lists are read in total.
            read_scaling_lists(r, 6, idc == 3 ? 6 : 2, m);
            s.scaling_matrix = std::move(m);
        }
    }
    s.log2_max_frame_num_minus4 = static_cast<std::uint8_t>(r.ue());
    s.pic_order_cnt.type = static_cast<std::uint8_t>(r.ue());
    // Types other than 0 and 1 have no further fields here.
    if (s.pic_order_cnt.type == 0) {
        s.pic_order_cnt.log2_max_pic_order_cnt_lsb_minus4 = static_cast<std::uint8_t>(r.ue());
    } else if (s.pic_order_cnt.type == 1) {
        s.pic_order_cnt.delta_pic_order_always_zero_flag = r.flag();
        s.pic_order_cnt.offset_for_non_ref_pic = r.se();
        s.pic_order_cnt.offset_for_top_to_bottom_field = r.se();
        std::uint32_t n = r.ue();
        for (std::uint32_t i = 0; i < n; ++i)
            s.pic_order_cnt.offset_for_ref_frame.push_back(r.se());
    }
    s.max_num_ref_frames = r.ue();
    s.gaps_in_frame_num_value_allowed_flag = r.flag();
    s.pic_width_in_mbs_minus1 = r.ue();
    s.pic_height_in_map_units_minus1 = r.ue();
    s.frame_mbs_only_flag = r.flag();
    if (!s.frame_mbs_only_flag) s.mb_adaptive_frame_field_flag = r.flag();
    s.direct_8x8_inference_flag = r.flag();
    if (r.flag()) {
        FrameCropping c;
        c.left = r.ue();
        c.right = r.ue();
        c.top = r.ue();
        c.bottom = r.ue();
        s.frame_cropping = c;
    }
    if (r.flag()) s.vui = read_vui(r);
    return s;
}

// The SPS is consulted only for its chroma format, which decides how many 8x8 lists may follow.
inline ParsedPps parse_pps(const std::vector<std::uint8_t>& rbsp, const ParsedSps& sps) {
    BitReader r(rbsp);
    ParsedPps p;
    p.pic_parameter_set_id = static_cast<std::uint8_t>(r.ue());
    p.seq_parameter_set_id = static_cast<std::uint8_t>(r.ue());
    p.entropy_coding_mode_flag = r.flag();
    p.bottom_field_pic_order_in_frame_present_flag = r.flag();
    // Slice groups would insert extra fields at this point, so going on without reading them would
    // misplace everything after.
    if (r.ue() > 0) throw std::runtime_error("slice groups are not read");
    p.num_ref_idx_l0_default_active_minus1 = r.ue();
    p.num_ref_idx_l1_default_active_minus1 = r.ue();
    p.weighted_pred_flag = r.flag();
    p.weighted_bipred_idc = static_cast<std::uint8_t>(r.u(2));
    p.pic_init_qp_minus26 = r.se();
    p.pic_init_qs_minus26 = r.se();
    p.chroma_qp_index_offset = r.se();
    p.deblocking_filter_control_present_flag = r.flag();
    p.constrained_intra_pred_flag = r.flag();
    p.redundant_pic_cnt_present_flag = r.flag();
    // No flag announces these trailing fields; their presence shows only in bits left before the
    // stop bit. Without them, extension is not assigned.
    if (r.more_rbsp_data()) {
        PpsExtension e;
        e.transform_8x8_mode_flag = r.flag();
        if (r.flag()) {
            ScalingMatrix m;
            // With the 8x8 transform off only the six 4x4 lists are coded, so lists_8x8 stays
            // empty.
            int n8 = e.transform_8x8_mode_flag
                         ? (sps.chroma_format.format == ChromaFormat::YUV444 ? 6 : 2)
                         : 0;
            read_scaling_lists(r, 6, n8, m);
            e.scaling_matrix = std::move(m);
        }
        e.second_chroma_qp_index_offset = r.se();
        p.extension = e;
    }
    return p;
}

struct ParameterSets {
    std::vector<ParsedSps> sps;
    std::vector<ParsedPps> pps;
};

// Collects sets in stream order and skips other NAL types. A repeated id is appended as another
// entry and does not replace the earlier one.
inline ParameterSets parse_parameter_sets(std::span<const std::uint8_t> stream) {
    ParameterSets out;
    for (const auto& n : split_annex_b(stream)) {
        if (n.type == 7) out.sps.push_back(parse_sps(n.rbsp));
        if (n.type == 8) {
            if (out.sps.empty()) throw std::runtime_error("PPS before SPS");
            out.pps.push_back(parse_pps(n.rbsp, out.sps.back()));
        }
    }
    return out;
}

}  // namespace tavro::gpu_video::testing
