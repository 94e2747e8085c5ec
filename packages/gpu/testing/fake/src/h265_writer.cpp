/*
 * Serialises H.265 parameter sets with the H.264 writer's BitWriter and start-code framing, since
 * both codecs share Exp-Golomb codes, trailing bits and emulation prevention. Each set is built in
 * a local BitWriter, closed with trailing() and wrapped by nal(), which adapts the one-byte H.264
 * header to two bytes. The VPS and SPS repeat the same profile, tier, level and buffering blocks
 * through common helpers, so the two agree when their structures do. Features the writer does not
 * carry are announced as absent by fixed zero flags, which must stay in place because later fields
 * are found by position.
 */
#include "h265_writer.hpp"

#include "h264_writer.hpp"

namespace tavro::gpu::fake {

namespace {

// The values are 30 times the level number, indexed by the std enum: index 5 gives 120, level 4.0.
constexpr std::uint32_t kLevels[] = {30, 60, 63, 90, 93, 120, 123, 150, 153, 156, 180, 183, 186};

// The second header byte travels as the first payload byte, and the first is a placeholder that is
// patched afterwards. For type 33 the bytes after the start code are 0x42 0x01.
std::vector<std::uint8_t> nal(int type, const std::vector<std::uint8_t>& rbsp) {
    // Two-byte header: type, layer 0, temporal id plus one 1; the one-byte form's emulation
    // prevention applies unchanged to the payload.
    std::vector<std::uint8_t> body(rbsp.size() + 1);
    // This byte is never zero, so it cannot add to a run of zeros, and escapes in the payload fall
    // where they would without it.
    body[0] = 0x01;  // second header byte
    for (std::size_t i = 0; i < rbsp.size(); ++i) body[i + 1] = rbsp[i];
    auto out = annexb_nal(0, 0, body);
    // Index 4 follows the four start code bytes. The shift leaves the lowest bit zero, which is
    // the top bit of the layer id.
    out[4] = static_cast<std::uint8_t>(type << 1);
    return out;
}

// Writes a fixed 96 bits whatever the profile: 8 for space, tier and profile, 32 compatibility
// flags, 4 source flags, 44 zeros and 8 for the level. A null pointer counts as a zeroed
// structure, which yields profile 0 and the first level, 30.
void profile_tier_level(BitWriter& w, const StdVideoH265ProfileTierLevel* ptl) {
    StdVideoH265ProfileTierLevel p = ptl ? *ptl : StdVideoH265ProfileTierLevel{};
    w.bits(0, 2);
    w.bits(p.flags.general_tier_flag, 1);
    std::uint32_t idc = static_cast<std::uint32_t>(p.general_profile_idc);
    w.bits(idc, 5);
    // Flag j says that a decoder of profile j can read the stream. A Main stream (1) is also
    // readable by Main 10 decoders, so flags 1 and 2 are both set; profile 2 sets flag 2 alone.
    for (std::uint32_t j = 0; j < 32; ++j) w.bits(j == idc || (idc == 1 && j == 2) ? 1 : 0, 1);
    w.bits(p.flags.general_progressive_source_flag, 1);
    w.bits(p.flags.general_interlaced_source_flag, 1);
    w.bits(p.flags.general_non_packed_constraint_flag, 1);
    w.bits(p.flags.general_frame_only_constraint_flag, 1);
    // These zeros keep the level byte at its fixed position and cannot be dropped.
    w.bits(0, 43);
    w.bits(0, 1);
    std::uint32_t level = static_cast<std::uint32_t>(p.general_level_idc);
    // An index outside the table is written as level 0 rather than read past the end.
    w.bits(level < std::size(kLevels) ? kLevels[level] : 0, 8);
}

// Writes one triple per sub-layer with the upper bound included, so a maximum of 0 still yields
// one. A null manager gives zeros, which stand for a buffer of one picture, no reordering and no
// latency limit.
void sub_layer_ordering(BitWriter& w, const StdVideoH265DecPicBufMgr* m,
                        std::uint32_t max_sub_layers_minus1) {
    for (std::uint32_t i = 0; i <= max_sub_layers_minus1; ++i) {
        w.ue(m ? m->max_dec_pic_buffering_minus1[i] : 0);
        w.ue(m ? m->max_num_reorder_pics[i] : 0);
        w.ue(m ? m->max_latency_increase_plus1[i] : 0);
    }
}

}  // namespace

// The VPS comes first in the chain of ids: an SPS names its VPS, a PPS names its SPS. The ids are
// copied from the structures and not checked against each other here.
std::vector<std::uint8_t> write_vps(const StdVideoH265VideoParameterSet& v) {
    BitWriter w;
    w.bits(v.vps_video_parameter_set_id, 4);
    w.bits(1, 1);  // vps_base_layer_internal_flag
    w.bits(1, 1);  // vps_base_layer_available_flag
    w.bits(0, 6);  // vps_max_layers_minus1
    w.bits(v.vps_max_sub_layers_minus1, 3);
    w.bits(v.flags.vps_temporal_id_nesting_flag, 1);
    // Sixteen reserved bits that the syntax fixes to ones.
    w.bits(0xFFFF, 16);
    profile_tier_level(w, v.pProfileTierLevel);
    w.bits(v.flags.vps_sub_layer_ordering_info_present_flag, 1);
    sub_layer_ordering(w, v.pDecPicBufMgr, v.vps_max_sub_layers_minus1);
    w.bits(0, 6);  // vps_max_layer_id
    w.ue(0);       // vps_num_layer_sets_minus1
    w.bits(v.flags.vps_timing_info_present_flag, 1);
    if (v.flags.vps_timing_info_present_flag) {
        // Tick length and time scale take full 32-bit fields, not Exp-Golomb codes.
        w.bits(v.vps_num_units_in_tick, 32);
        w.bits(v.vps_time_scale, 32);
        w.bits(v.flags.vps_poc_proportional_to_timing_flag, 1);
        if (v.flags.vps_poc_proportional_to_timing_flag) w.ue(v.vps_num_ticks_poc_diff_one_minus1);
        w.ue(0);  // vps_num_hrd_parameters
    }
    w.bits(0, 1);  // vps_extension_flag
    w.trailing();
    return nal(32, w.bytes());
}

// Shares its name with the H.264 function in the same namespace; the parameter type selects the
// overload, as it does for write_pps.
std::vector<std::uint8_t> write_sps(const StdVideoH265SequenceParameterSet& s) {
    BitWriter w;
    w.bits(s.sps_video_parameter_set_id, 4);
    w.bits(s.sps_max_sub_layers_minus1, 3);
    w.bits(s.flags.sps_temporal_id_nesting_flag, 1);
    profile_tier_level(w, s.pProfileTierLevel);
    w.ue(s.sps_seq_parameter_set_id);
    w.ue(static_cast<std::uint32_t>(s.chroma_format_idc));
    // Sizes are in luma samples, whereas the H.264 set counts macroblocks minus one.
    w.ue(s.pic_width_in_luma_samples);
    w.ue(s.pic_height_in_luma_samples);
    w.bits(s.flags.conformance_window_flag, 1);
    // Window offsets count chroma samples: for 4:2:0, a bottom offset of 4 hides 8 luma rows,
    // turning 1088 into 1080.
    if (s.flags.conformance_window_flag) {
        w.ue(s.conf_win_left_offset);
        w.ue(s.conf_win_right_offset);
        w.ue(s.conf_win_top_offset);
        w.ue(s.conf_win_bottom_offset);
    }
    w.ue(s.bit_depth_luma_minus8);
    w.ue(s.bit_depth_chroma_minus8);
    w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
    w.bits(s.flags.sps_sub_layer_ordering_info_present_flag, 1);
    sub_layer_ordering(w, s.pDecPicBufMgr, s.sps_max_sub_layers_minus1);
    // Block sizes are sent as a base-2 logarithm of the minimum plus a difference to the maximum:
    // 0 and 3 mean coding blocks from 8 to 64 samples.
    w.ue(s.log2_min_luma_coding_block_size_minus3);
    w.ue(s.log2_diff_max_min_luma_coding_block_size);
    w.ue(s.log2_min_luma_transform_block_size_minus2);
    w.ue(s.log2_diff_max_min_luma_transform_block_size);
    w.ue(s.max_transform_hierarchy_depth_inter);
    w.ue(s.max_transform_hierarchy_depth_intra);
    w.bits(0, 1);  // scaling_list_enabled_flag
    w.bits(s.flags.amp_enabled_flag, 1);
    w.bits(s.flags.sample_adaptive_offset_enabled_flag, 1);
    w.bits(0, 1);  // pcm_enabled_flag
    w.ue(0);       // num_short_term_ref_pic_sets: every picture carries its own
    w.bits(0, 1);  // long_term_ref_pics_present_flag
    w.bits(s.flags.sps_temporal_mvp_enabled_flag, 1);
    w.bits(s.flags.strong_intra_smoothing_enabled_flag, 1);
    // The pointer is tested along with the flag, so the bit written below matches whether a VUI
    // block follows.
    bool vui = s.flags.vui_parameters_present_flag && s.pSequenceParameterSetVui != nullptr;
    w.bits(vui ? 1 : 0, 1);
    if (vui) {
        const auto& v = *s.pSequenceParameterSetVui;
        w.bits(0, 1);  // aspect_ratio_info_present_flag
        w.bits(0, 1);  // overscan_info_present_flag
        w.bits(v.flags.video_signal_type_present_flag, 1);
        if (v.flags.video_signal_type_present_flag) {
            w.bits(v.video_format, 3);
            w.bits(v.flags.video_full_range_flag, 1);
            w.bits(v.flags.colour_description_present_flag, 1);
            if (v.flags.colour_description_present_flag) {
                w.bits(v.colour_primaries, 8);
                w.bits(v.transfer_characteristics, 8);
                w.bits(v.matrix_coeffs, 8);
            }
        }
        // The next five flags are fixed to zero, and each takes exactly one bit before the timing
        // flag.
        w.bits(0, 1);  // chroma_loc_info_present_flag
        w.bits(0, 1);  // neutral_chroma_indication_flag
        w.bits(0, 1);  // field_seq_flag
        w.bits(0, 1);  // frame_field_info_present_flag
        w.bits(0, 1);  // default_display_window_flag
        w.bits(v.flags.vui_timing_info_present_flag, 1);
        if (v.flags.vui_timing_info_present_flag) {
            w.bits(v.vui_num_units_in_tick, 32);
            w.bits(v.vui_time_scale, 32);
            w.bits(v.flags.vui_poc_proportional_to_timing_flag, 1);
            if (v.flags.vui_poc_proportional_to_timing_flag)
                w.ue(v.vui_num_ticks_poc_diff_one_minus1);
            w.bits(0, 1);  // vui_hrd_parameters_present_flag
        }
        w.bits(0, 1);  // bitstream_restriction_flag
    }
    w.bits(0, 1);  // sps_extension_present_flag
    w.trailing();
    return nal(33, w.bytes());
}

std::vector<std::uint8_t> write_pps(const StdVideoH265PictureParameterSet& p) {
    BitWriter w;
    w.ue(p.pps_pic_parameter_set_id);
    w.ue(p.pps_seq_parameter_set_id);
    w.bits(p.flags.dependent_slice_segments_enabled_flag, 1);
    w.bits(p.flags.output_flag_present_flag, 1);
    w.bits(p.num_extra_slice_header_bits, 3);
    w.bits(p.flags.sign_data_hiding_enabled_flag, 1);
    w.bits(p.flags.cabac_init_present_flag, 1);
    w.ue(p.num_ref_idx_l0_default_active_minus1);
    w.ue(p.num_ref_idx_l1_default_active_minus1);
    w.se(p.init_qp_minus26);
    w.bits(p.flags.constrained_intra_pred_flag, 1);
    w.bits(p.flags.transform_skip_enabled_flag, 1);
    w.bits(p.flags.cu_qp_delta_enabled_flag, 1);
    // The depth exists in the syntax just when per-block QP changes are enabled; otherwise a
    // decoder takes it as 0.
    if (p.flags.cu_qp_delta_enabled_flag) w.ue(p.diff_cu_qp_delta_depth);
    w.se(p.pps_cb_qp_offset);
    w.se(p.pps_cr_qp_offset);
    w.bits(p.flags.pps_slice_chroma_qp_offsets_present_flag, 1);
    w.bits(p.flags.weighted_pred_flag, 1);
    w.bits(p.flags.weighted_bipred_flag, 1);
    w.bits(p.flags.transquant_bypass_enabled_flag, 1);
    // With tiles off, no column or row counts follow, and the loop filter flag for tile borders is
    // left out too.
    w.bits(0, 1);  // tiles_enabled_flag
    w.bits(p.flags.entropy_coding_sync_enabled_flag, 1);
    w.bits(p.flags.pps_loop_filter_across_slices_enabled_flag, 1);
    // With this flag zero, no deblocking override or offsets follow, so a decoder filters with
    // default settings.
    w.bits(0, 1);  // deblocking_filter_control_present_flag
    w.bits(0, 1);  // pps_scaling_list_data_present_flag
    w.bits(0, 1);  // lists_modification_present_flag
    w.ue(p.log2_parallel_merge_level_minus2);
    w.bits(0, 1);  // slice_segment_header_extension_present_flag
    w.bits(0, 1);  // pps_extension_present_flag
    w.trailing();
    return nal(34, w.bytes());
}

// Seven bytes in all, with no slice header: start code, two header bytes and 0x80. Type 19 marks
// an IDR picture and gives 0x26 0x01; type 1 marks a trailing picture and gives 0x02 0x01.
std::vector<std::uint8_t> write_h265_stub_slice(bool idr) {
    std::vector<std::uint8_t> rbsp(1, 0x80);
    return nal(idr ? 19 : 1, rbsp);
}

}  // namespace tavro::gpu::fake
