/*
 * Serialises H.264 parameter sets and slices bit by bit and frames them for a byte stream. Apart
 * from the CABAC stub, each writer fills a local BitWriter in syntax order, closes it with
 * trailing() and hands the bytes to annexb_nal, so no state outlives a call. The slice header
 * takes field widths and optional fields from the SPS and PPS it is given, so a decoder must hold
 * those same sets to parse it. A conditional field has to stay under the flag that announces it,
 * because a reader finds the next field by position alone.
 */
#include "h264_writer.hpp"

#include <algorithm>

namespace tavro::gpu::fake {

// Appends the low n bits of value, highest first, and drops those above. used_ counts the bits
// taken in the last byte; 0 means the next bit opens a new zeroed byte, so it is enough to set the
// ones. bits(5, 3) on an empty writer leaves 0xA0 with used_ at 3. n may be 0, which writes
// nothing, and must not exceed 64.
void BitWriter::bits(std::uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
        if (used_ == 0) out_.push_back(0);
        if ((value >> i) & 1) out_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
}

// Exp-Golomb code: v + 1 in binary, preceded by as many zeros as it has bits after its leading
// one. v = 3 gives x = 4, len = 2 and the bits 00100; v = 0 gives the single bit 1. x is 64 bits
// wide because v + 1 does not fit 32 bits for the largest v.
void BitWriter::ue(std::uint32_t v) {
    std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
}

// Folds signed values into ue() codes by alternating sign: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
void BitWriter::se(std::int32_t v) {
    ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1)
             : static_cast<std::uint32_t>(-2 * static_cast<std::int64_t>(v)));
}

void BitWriter::align_zero() {
    while (used_ != 0) bits(0, 1);
}

// Ends a payload with a one bit and zeros up to the byte boundary. On an aligned writer this adds
// a whole 0x80 byte, so the payload's last byte is never zero.
void BitWriter::trailing() {
    bits(1, 1);
    align_zero();
}

// ref_idc must fit two bits and type five, since they share the header byte: 3 and 7 give 0x67.
// The h265 writer also builds on this layout and overwrites the byte at index 4.
std::vector<std::uint8_t> annexb_nal(int ref_idc, int type, const std::vector<std::uint8_t>& rbsp) {
    std::vector<std::uint8_t> out{0, 0, 0, 1, static_cast<std::uint8_t>((ref_idc << 5) | type)};
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        // Two zeros followed by a byte of 0 to 3 could be taken for a start code or another
        // escape, so a 3 goes in between: 0 0 1 becomes 0 0 3 1. The count restarts at the
        // inserted byte, and a zero pushed after it counts as the first of a new run.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<std::uint8_t> write_sps(const StdVideoH264SequenceParameterSet& s) {
    BitWriter w;
    w.bits(static_cast<std::uint32_t>(s.profile_idc), 8);
    w.bits(s.flags.constraint_set0_flag, 1);
    w.bits(s.flags.constraint_set1_flag, 1);
    w.bits(s.flags.constraint_set2_flag, 1);
    w.bits(s.flags.constraint_set3_flag, 1);
    w.bits(s.flags.constraint_set4_flag, 1);
    w.bits(s.flags.constraint_set5_flag, 1);
    w.bits(0, 2);
    static constexpr std::uint32_t levels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32,
                                               40, 41, 42, 50, 51, 52, 60, 61, 62};
    // level_idc is an index into the table, not the level number: 10 selects 40, level 4.0. Values
    // past the end are held at the last entry, 62.
    w.bits(levels[std::min<std::uint32_t>(s.level_idc, 18)], 8);
    w.ue(s.seq_parameter_set_id);
    std::uint32_t p = s.profile_idc;
    // These profiles carry the chroma format and bit depth fields. For other profiles a decoder
    // does not expect them, and writing them would shift the rest of the set.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 ||
        p == 128) {
        w.ue(s.chroma_format_idc);
        w.ue(s.bit_depth_luma_minus8);
        w.ue(s.bit_depth_chroma_minus8);
        w.bits(s.flags.qpprime_y_zero_transform_bypass_flag, 1);
        w.bits(0, 1);  // no scaling matrix
    }
    w.ue(s.log2_max_frame_num_minus4);
    w.ue(static_cast<std::uint32_t>(s.pic_order_cnt_type));
    if (s.pic_order_cnt_type == STD_VIDEO_H264_POC_TYPE_0)
        w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
    w.ue(s.max_num_ref_frames);
    w.bits(s.flags.gaps_in_frame_num_value_allowed_flag, 1);
    w.ue(s.pic_width_in_mbs_minus1);
    w.ue(s.pic_height_in_map_units_minus1);
    w.bits(s.flags.frame_mbs_only_flag, 1);
    if (!s.flags.frame_mbs_only_flag) w.bits(s.flags.mb_adaptive_frame_field_flag, 1);
    w.bits(s.flags.direct_8x8_inference_flag, 1);
    w.bits(s.flags.frame_cropping_flag, 1);
    // Offsets count crop units, not samples. For 4:2:0 frames a unit is two luma rows, so a bottom
    // offset of 4 trims 1088 coded rows to 1080.
    if (s.flags.frame_cropping_flag) {
        w.ue(s.frame_crop_left_offset);
        w.ue(s.frame_crop_right_offset);
        w.ue(s.frame_crop_top_offset);
        w.ue(s.frame_crop_bottom_offset);
    }
    // The flag written is this combined result, not the structure's own bit, so a set flag with a
    // null pointer yields a consistent set without VUI.
    bool vui = s.flags.vui_parameters_present_flag && s.pSequenceParameterSetVui != nullptr;
    w.bits(vui ? 1 : 0, 1);
    if (vui) {
        const auto& v = *s.pSequenceParameterSetVui;
        w.bits(v.flags.aspect_ratio_info_present_flag, 1);
        if (v.flags.aspect_ratio_info_present_flag) {
            w.bits(static_cast<std::uint32_t>(v.aspect_ratio_idc), 8);
            if (v.aspect_ratio_idc == STD_VIDEO_H264_ASPECT_RATIO_IDC_EXTENDED_SAR) {
                w.bits(v.sar_width, 16);
                w.bits(v.sar_height, 16);
            }
        }
        w.bits(v.flags.overscan_info_present_flag, 1);
        if (v.flags.overscan_info_present_flag) w.bits(v.flags.overscan_appropriate_flag, 1);
        w.bits(v.flags.video_signal_type_present_flag, 1);
        if (v.flags.video_signal_type_present_flag) {
            w.bits(v.video_format, 3);
            w.bits(v.flags.video_full_range_flag, 1);
            w.bits(v.flags.color_description_present_flag, 1);
            if (v.flags.color_description_present_flag) {
                w.bits(v.colour_primaries, 8);
                w.bits(v.transfer_characteristics, 8);
                w.bits(v.matrix_coefficients, 8);
            }
        }
        w.bits(v.flags.chroma_loc_info_present_flag, 1);
        if (v.flags.chroma_loc_info_present_flag) {
            w.ue(v.chroma_sample_loc_type_top_field);
            w.ue(v.chroma_sample_loc_type_bottom_field);
        }
        w.bits(v.flags.timing_info_present_flag, 1);
        if (v.flags.timing_info_present_flag) {
            w.bits(v.num_units_in_tick, 32);
            w.bits(v.time_scale, 32);
            w.bits(v.flags.fixed_frame_rate_flag, 1);
        }
        // With both HRD flags zero the syntax leaves out low_delay_hrd_flag, so
        // pic_struct_present_flag follows directly.
        w.bits(0, 1);  // nal hrd
        w.bits(0, 1);  // vcl hrd
        w.bits(0, 1);  // pic_struct_present_flag
        w.bits(v.flags.bitstream_restriction_flag, 1);
        if (v.flags.bitstream_restriction_flag) {
            w.bits(1, 1);  // motion_vectors_over_pic_boundaries_flag
            w.ue(0);       // max_bytes_per_pic_denom
            w.ue(0);       // max_bits_per_mb_denom
            w.ue(16);      // log2_max_mv_length_horizontal
            w.ue(16);      // log2_max_mv_length_vertical
            w.ue(v.max_num_reorder_frames);
            w.ue(v.max_dec_frame_buffering);
        }
    }
    w.trailing();
    return annexb_nal(3, 7, w.bytes());
}

std::vector<std::uint8_t> write_pps(const StdVideoH264PictureParameterSet& p) {
    BitWriter w;
    w.ue(p.pic_parameter_set_id);
    w.ue(p.seq_parameter_set_id);
    w.bits(p.flags.entropy_coding_mode_flag, 1);
    w.bits(p.flags.bottom_field_pic_order_in_frame_present_flag, 1);
    w.ue(0);  // num_slice_groups_minus1
    w.ue(p.num_ref_idx_l0_default_active_minus1);
    w.ue(p.num_ref_idx_l1_default_active_minus1);
    w.bits(p.flags.weighted_pred_flag, 1);
    w.bits(static_cast<std::uint32_t>(p.weighted_bipred_idc), 2);
    w.se(p.pic_init_qp_minus26);
    w.se(p.pic_init_qs_minus26);
    w.se(p.chroma_qp_index_offset);
    w.bits(p.flags.deblocking_filter_control_present_flag, 1);
    w.bits(p.flags.constrained_intra_pred_flag, 1);
    w.bits(p.flags.redundant_pic_cnt_present_flag, 1);
    // This tail is optional: when it is absent a decoder assumes no 8x8 transform and a second
    // chroma offset equal to the first. It is written as soon as either assumption would be wrong.
    if (p.flags.transform_8x8_mode_flag ||
        p.second_chroma_qp_index_offset != p.chroma_qp_index_offset) {
        w.bits(p.flags.transform_8x8_mode_flag, 1);
        w.bits(0, 1);  // no scaling matrix
        w.se(p.second_chroma_qp_index_offset);
    }
    w.trailing();
    return annexb_nal(3, 8, w.bytes());
}

// The sps, pps, picture and slice pointers must be set in every case. nv12, width and height are
// read just for CAVLC IDR pictures.
std::vector<std::uint8_t> write_slice(const SliceInput& in) {
    const auto& sps = *in.sps;
    const auto& pps = *in.pps;
    const auto& pic = *in.picture;
    const auto& sh = *in.slice;
    bool idr = pic.flags.IdrPicFlag;
    int type = idr ? 5 : 1;
    int ref_idc = pic.flags.is_reference ? (idr ? 3 : 2) : 0;
    // The CABAC stub has a one-byte payload, 0x80, with no slice header in it. It still carries
    // the real NAL type and reference value.
    if (pps.flags.entropy_coding_mode_flag) return annexb_nal(ref_idc, type, {0x80});

    // The coded size in macroblocks comes from the SPS and may exceed the source size: 1920x1080
    // is coded as 120 by 68, which is 1088 rows.
    std::uint32_t mbw = sps.pic_width_in_mbs_minus1 + 1,
                  mbh = sps.pic_height_in_map_units_minus1 + 1;
    BitWriter w;
    w.ue(0);              // first_mb_in_slice
    w.ue(idr ? 7u : 5u);  // I or P, all slices of the picture alike
    w.ue(pps.pic_parameter_set_id);
    // The field width must equal the one the SPS announced: log2_max_frame_num_minus4 of 0 means
    // four bits.
    w.bits(pic.frame_num, sps.log2_max_frame_num_minus4 + 4);
    if (idr) w.ue(pic.idr_pic_id);
    // Just the low bits of the order count are sent, and the cast lets negative counts wrap: with
    // a 4-bit field, 18 is sent as 2 and -2 as 14.
    w.bits(static_cast<std::uint32_t>(pic.PicOrderCnt) &
               ((1u << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4)) - 1),
           sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
    if (!idr) {
        w.bits(sh.flags.num_ref_idx_active_override_flag, 1);
        // Without the override a decoder uses the default count from the PPS.
        if (sh.flags.num_ref_idx_active_override_flag) w.ue(in.num_ref_idx_l0_active_minus1);
        w.bits(0, 1);  // ref_pic_list_modification_flag_l0
    }
    if (ref_idc != 0) {
        if (idr) {
            w.bits(0, 1);  // no_output_of_prior_pics_flag
            w.bits(0, 1);  // long_term_reference_flag
        } else {
            w.bits(0, 1);  // adaptive_ref_pic_marking_mode_flag
        }
    }
    w.se(sh.slice_qp_delta);
    if (pps.flags.deblocking_filter_control_present_flag) {
        w.ue(static_cast<std::uint32_t>(sh.disable_deblocking_filter_idc));
        if (static_cast<std::uint32_t>(sh.disable_deblocking_filter_idc) != 1) {  // 1: no filtering
            w.se(sh.slice_alpha_c0_offset_div2);
            w.se(sh.slice_beta_offset_div2);
        }
    }
    // A P picture ends here without reading the source. One run covers the whole picture, for
    // example 40 * 30 = 1200 macroblocks at 640x480, and a decoder rebuilds it from its reference
    // picture.
    if (!idr) {
        w.ue(mbw * mbh);  // mb_skip_run: every macroblock skipped
        w.trailing();
        return annexb_nal(ref_idc, type, w.bytes());
    }
    // Clamping repeats the last column and row where macroblocks reach past the source: at 1080
    // rows, rows 1080 to 1087 copy row 1079. Rows are packed, with a stride equal to width.
    auto y_at = [&](std::uint32_t x, std::uint32_t y) {
        x = std::min(x, in.width - 1);
        y = std::min(y, in.height - 1);
        return in.nv12[std::size_t{y} * in.width + x];
    };
    // Chroma follows the Y plane as byte pairs, so plane 0 picks the first byte of a pair and
    // plane 1 the second. Width and height must be at least 2, or cw - 1 and ch - 1 wrap.
    auto c_at = [&](std::uint32_t x, std::uint32_t y, int plane) {
        std::uint32_t cw = in.width / 2, ch = in.height / 2;
        x = std::min(x, cw - 1);
        y = std::min(y, ch - 1);
        return in.nv12[std::size_t{in.width} * in.height + (std::size_t{y} * cw + x) * 2 + plane];
    };
    for (std::uint32_t my = 0; my < mbh; ++my) {
        for (std::uint32_t mx = 0; mx < mbw; ++mx) {
            // From the second macroblock on, the writer is aligned here, so the nine-bit code
            // 000011010 and its padding come out as 0x0D 0x00.
            w.ue(25);  // I_PCM
            w.align_zero();
            // byte() appends without looking at used_, so the alignment above has to come first. A
            // macroblock adds 256 luma and then 2 * 64 chroma bytes, 384 in all, and leaves the
            // writer aligned.
            for (std::uint32_t y = 0; y < 16; ++y)
                for (std::uint32_t x = 0; x < 16; ++x) w.byte(y_at(mx * 16 + x, my * 16 + y));
            for (int plane = 0; plane < 2; ++plane)
                for (std::uint32_t y = 0; y < 8; ++y)
                    for (std::uint32_t x = 0; x < 8; ++x)
                        w.byte(c_at(mx * 8 + x, my * 8 + y, plane));
        }
    }
    w.trailing();
    return annexb_nal(ref_idc, type, w.bytes());
}

}  // namespace tavro::gpu::fake
