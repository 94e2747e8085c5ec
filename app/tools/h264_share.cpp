// Annex B H.264 files shared through the call engine's external frame source.

#include "h264_share.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "rilk/packet/packetizer.hpp"

namespace tavro::tools {

namespace {

// Reads Exp-Golomb and fixed-width fields of an RBSP (emulation prevention removed).
class RbspReader {
  public:
    // A 3 after two zero bytes is an escape byte and is dropped: 00 00 03 01 is stored as 00 00
    // 01. The zero count restarts there, so in 00 00 03 00 00 03 both 3s go.
    explicit RbspReader(std::span<const std::uint8_t> nal) {
        for (std::size_t i = 0, zeros = 0; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(nal[i]);
        }
    }
    // Takes bits from the top of each byte down. An empty result means the data ran out, so a
    // caller testing only that accepts a field of value 0. Reading 0 bits yields 0, and n must not
    // exceed 32.
    std::optional<std::uint32_t> bits(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (pos_ >= rbsp_.size() * 8) return std::nullopt;
            v = v << 1 | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        return v;
    }
    // Counts zeros up to the first 1, then reads as many further bits: 00101 has two zeros and the
    // rest 01, giving 4 - 1 + 1 = 4. The limit of 31 zeros keeps the result within 32 bits.
    std::optional<std::uint32_t> ue() {
        unsigned zeros = 0;
        for (;;) {
            auto b = bits(1);
            if (!b) return std::nullopt;
            if (*b) break;
            if (++zeros > 31) return std::nullopt;
        }
        auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2. The sum is 64-bit so that adding 1
    // cannot wrap.
    std::optional<std::int32_t> se() {
        auto k = ue();
        if (!k) return std::nullopt;
        const std::int64_t v = (static_cast<std::int64_t>(*k) + 1) / 2;
        return static_cast<std::int32_t>(*k % 2 ? v : -v);
    }

  private:
    Bytes rbsp_;
    std::size_t pos_ = 0;
};

// The frame rate of the SPS's timing information, if it has one.
std::optional<double> sps_frame_rate(std::span<const std::uint8_t> sps) {
    // Skips the NAL header byte, so the span must not be empty. Fields before the timing data vary
    // in length, so each has to be read in stream order even though its value is unused.
    RbspReader r(sps.subspan(1));
    auto skip_ue = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (!r.ue()) return false;
        return true;
    };
    const auto profile = r.bits(8);
    if (!profile || !r.bits(16) || !skip_ue(1)) return std::nullopt;
    static constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44,  83, 86,
                                              118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kHigh), std::end(kHigh), *profile) != std::end(kHigh)) {
        const auto chroma = r.ue();
        if (!chroma) return std::nullopt;
        // The separate colour plane flag is coded only for 4:4:4 chroma.
        if (*chroma == 3 && !r.bits(1)) return std::nullopt;
        if (!skip_ue(2) || !r.bits(1)) return std::nullopt;
        const auto matrix = r.bits(1);
        if (!matrix) return std::nullopt;
        if (*matrix) {
            const int lists = *chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const auto present = r.bits(1);
                if (!present) return std::nullopt;
                if (!*present) continue;
                const int size = i < 6 ? 16 : 64;
                std::int32_t last = 8, next = 8;
                // A next scale of 0 ends the coded deltas of this list, so reading further would
                // consume bits of the following field. With last at 8, a first delta of -8 stops
                // it after one read.
                for (int j = 0; j < size && next != 0; ++j) {
                    const auto delta = r.se();
                    if (!delta) return std::nullopt;
                    // The second modulo keeps the scale in 0 to 255: 8 with a delta of -10 gives
                    // -2, then 254.
                    next = ((last + *delta) % 256 + 256) % 256;
                    if (next != 0) last = next;
                }
            }
        }
    }
    if (!skip_ue(1)) return std::nullopt;  // log2_max_frame_num_minus4
    const auto poc_type = r.ue();
    if (!poc_type) return std::nullopt;
    if (*poc_type == 0) {
        if (!skip_ue(1)) return std::nullopt;
    } else if (*poc_type == 1) {
        if (!r.bits(1) || !r.se() || !r.se()) return std::nullopt;
        const auto cycle = r.ue();
        if (!cycle || *cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < *cycle; ++i)
            if (!r.se()) return std::nullopt;
    }
    if (!skip_ue(1) || !r.bits(1) || !skip_ue(2)) return std::nullopt;
    const auto frame_mbs_only = r.bits(1);
    // The macroblock-adaptive flag is present only when frame_mbs_only is 0.
    if (!frame_mbs_only || (!*frame_mbs_only && !r.bits(1)) || !r.bits(1)) return std::nullopt;
    const auto cropping = r.bits(1);
    if (!cropping || (*cropping && !skip_ue(4))) return std::nullopt;
    const auto vui = r.bits(1);
    if (!vui || !*vui) return std::nullopt;
    const auto aspect = r.bits(1);
    if (!aspect) return std::nullopt;
    if (*aspect) {
        const auto idc = r.bits(8);
        // Aspect code 255 is followed by an explicit 16-bit width and height.
        if (!idc || (*idc == 255 && !r.bits(32))) return std::nullopt;
    }
    const auto overscan = r.bits(1);
    if (!overscan || (*overscan && !r.bits(1))) return std::nullopt;
    const auto signal = r.bits(1);
    if (!signal) return std::nullopt;
    if (*signal) {
        if (!r.bits(4)) return std::nullopt;
        const auto colour = r.bits(1);
        if (!colour || (*colour && !r.bits(24))) return std::nullopt;
    }
    const auto chroma_loc = r.bits(1);
    if (!chroma_loc || (*chroma_loc && !skip_ue(2))) return std::nullopt;
    const auto timing = r.bits(1);
    if (!timing || !*timing) return std::nullopt;
    const auto units = r.bits(32);
    const auto scale = r.bits(32);
    if (!units || !scale || *units == 0 || *scale == 0) return std::nullopt;
    // A frame lasts two ticks, hence the factor 2: scale 50 with units 1 gives 25 fps.
    return static_cast<double>(*scale) / (2.0 * *units);
}

}  // namespace

std::expected<H264File, std::string> read_h264(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    H264File out;
    Bytes unit;
    bool unit_has_slice = false;
    bool rate_known = false;
    for (const auto nal : rilk::split_annex_b(stream)) {
        if (nal.empty()) continue;
        const int type = nal[0] & 0x1F;
        const bool slice = type >= 1 && type <= 5;
        // A slice starts with its first macroblock number in Exp-Golomb code, where a leading 1
        // bit means 0, the start of a picture.
        const bool first_slice = slice && nal.size() > 1 && (nal[1] & 0x80) != 0;
        const bool starts = (type >= 6 && type <= 9) || first_slice;
        // Without a slice in the unit nothing is cut, which keeps parameter sets and SEI together
        // with the picture they precede.
        if (starts && unit_has_slice) {
            out.access_units.push_back(std::exchange(unit, {}));
            unit_has_slice = false;
        }
        // Only the first SPS is consulted, even if it yields no usable rate; the default then
        // stays. The positive check matters because feed_share divides by the rate.
        if (type == 7 && !rate_known) {
            if (auto fps = sps_frame_rate(nal); fps && *fps > 0 && *fps <= 1000) out.fps = *fps;
            rate_known = true;
        }
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), nal.begin(), nal.end());
        unit_has_slice = unit_has_slice || slice;
    }
    // Trailing units with no slice after them are dropped.
    if (unit_has_slice) out.access_units.push_back(std::move(unit));
    if (out.access_units.empty()) return std::unexpected(path + ": no H.264 access units");
    return out;
}

void feed_share(H264File file, tavro::Sender<sylde::ShareEvent> frames,
                const std::atomic<bool>& stop) {
    const auto start = std::chrono::steady_clock::now();
    const double period_ns = 1e9 / file.fps;
    // The flag is checked before the wait, so a stop set during it still lets that frame out.
    for (std::size_t i = 0; i < file.access_units.size() && !stop; ++i) {
        // Deadlines count from the common start, so delays do not add up and late frames follow
        // without a wait. At 25 fps frame 3 is due at 120,000,000 ns, which is also its timestamp.
        const auto at = static_cast<std::int64_t>(static_cast<double>(i) * period_ns);
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(at));
        sylde::ShareEvent frame{
            sylde::ShareEvent::Frame{sylde::EncodedFrame{std::move(file.access_units[i]), at}}};
        // A failed send returns without the end event, while a stop or the last frame leaves the
        // loop and sends it.
        if (!frames.send(std::move(frame))) return;
    }
    (void)frames.send(sylde::ShareEvent{sylde::ShareEvent::Ended{}});
}

}  // namespace tavro::tools
