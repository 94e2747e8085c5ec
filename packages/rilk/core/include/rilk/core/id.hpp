#pragma once
// Media and stream identifiers, payload types, sources, clock rates and media time,
// and the generators of random identifiers.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rilk {

// Media identifier: 16 ASCII bytes, letters/digits/'_' padded with spaces.
class Mid {
  public:
    static constexpr std::size_t kLen = 16;
    constexpr Mid() { bytes_.fill(' '); }
    // Maps every character that is not an ASCII letter or digit to '_', keeps 16, pads.
    static Mid from(std::string_view text);
    // A value taken as is (used for identifiers `from` cannot produce).
    static constexpr Mid from_raw(const std::array<char, kLen>& bytes) {
        Mid m;
        m.bytes_ = bytes;
        return m;
    }
    const std::array<char, kLen>& bytes() const { return bytes_; }
    // Display: trimmed text.
    std::string to_string() const;
    std::string_view as_str() const;  // trimmed view into the bytes
    std::string debug() const;        // "Mid(text)"
    friend bool operator==(const Mid&, const Mid&) = default;
    friend auto operator<=>(const Mid&, const Mid&) = default;

  private:
    std::array<char, kLen> bytes_{};
};

// RTP stream identifier: 8 ASCII bytes, same rule as Mid.
class Rid {
  public:
    static constexpr std::size_t kLen = 8;
    constexpr Rid() { bytes_.fill(' '); }
    static Rid from(std::string_view text);
    const std::array<char, kLen>& bytes() const { return bytes_; }
    std::string to_string() const;
    std::string_view as_str() const;
    std::string debug() const;  // "Rid(text)"
    friend bool operator==(const Rid&, const Rid&) = default;
    friend auto operator<=>(const Rid&, const Rid&) = default;

  private:
    std::array<char, kLen> bytes_{};
};

// Payload type (values written into an RTP header are at most 127).
struct Pt {
    std::uint8_t value = 0;
    constexpr Pt() = default;
    constexpr explicit Pt(std::uint8_t v) : value(v) {}
    constexpr std::uint8_t get() const { return value; }
    std::string to_string() const { return std::to_string(value); }
    std::string debug() const { return "Pt(" + std::to_string(value) + ")"; }
    friend constexpr bool operator==(Pt, Pt) = default;
    friend constexpr auto operator<=>(Pt, Pt) = default;
};

// Synchronisation source.
struct Ssrc {
    std::uint32_t value = 0;
    constexpr Ssrc() = default;
    constexpr explicit Ssrc(std::uint32_t v) : value(v) {}
    constexpr std::uint32_t get() const { return value; }
    std::string to_string() const { return std::to_string(value); }
    std::string debug() const { return "Ssrc(" + std::to_string(value) + ")"; }
    friend constexpr bool operator==(Ssrc, Ssrc) = default;
    friend constexpr auto operator<=>(Ssrc, Ssrc) = default;
};

// Clock rate in Hz, never 0.
class Frequency {
  public:
    // A zero rate is a broken invariant of the caller.
    constexpr explicit Frequency(std::uint32_t hz) : hz_(hz) {
        if (hz == 0) zero_frequency();
    }
    static constexpr std::optional<Frequency> from_hz(std::uint32_t hz) {
        if (hz == 0) return std::nullopt;
        return Frequency(hz);
    }
    constexpr std::uint32_t get() const { return hz_; }
    std::string debug() const { return "Frequency(" + std::to_string(hz_) + ")"; }
    friend constexpr bool operator==(Frequency, Frequency) = default;
    friend constexpr auto operator<=>(Frequency, Frequency) = default;

    static const Frequency kOne;
    static const Frequency kHundred;
    static const Frequency kMicros;
    static const Frequency kOpus;   // 48000
    static const Frequency kVideo;  // 90000

  private:
    [[noreturn]] static void zero_frequency();
    std::uint32_t hz_;
};

inline constexpr Frequency Frequency::kOne{1};
inline constexpr Frequency Frequency::kHundred{100};
inline constexpr Frequency Frequency::kMicros{1000000};
inline constexpr Frequency Frequency::kOpus{48000};
inline constexpr Frequency Frequency::kVideo{90000};

// A tick count at a clock rate.
struct MediaTime {
    std::int64_t ticks = 0;
    Frequency frequency = Frequency::kOne;
    constexpr MediaTime() = default;
    constexpr MediaTime(std::int64_t t, Frequency f) : ticks(t), frequency(f) {}
    // The same instant at another clock rate (truncating, 128-bit intermediate).
    MediaTime rebase(Frequency to) const;
    std::string debug() const;  // "MediaTime(ticks, Frequency(rate))"
    friend constexpr bool operator==(const MediaTime&, const MediaTime&) = default;
};

// The alphabet of random identifiers: letters without 'w'/'W', then digits (60 characters).
inline constexpr std::string_view kIdAlphabet =
    "abcdefghijklmnopqrstuvxyzABCDEFGHIJKLMNOPQRSTUVXYZ0123456789";

// Per-thread pseudo-random generator (not for secrets), seeded once per thread.
std::uint64_t thread_rng_u64();
// Uniform 32-bit float in [0, 1) from the per-thread generator.
float thread_rng_f32();

// N characters of kIdAlphabet from the per-thread generator.
std::string random_id_of(std::size_t n);
// The 20-character random identifier.
inline std::string random_id() {
    return random_id_of(20);
}

// N characters of kIdAlphabet from the CSPRNG (for secrets: ICE credentials).
std::string secure_random_id_of(std::size_t n);
// A 64-bit value from the CSPRNG.
std::uint64_t secure_random_u64();
// Bytes from the CSPRNG (STUN transaction ids).
void secure_random_bytes(std::span<std::uint8_t> out);

// A deterministic generator for replaying test and fuzz runs (xoshiro256** seeded through
// splitmix64). Never installed by production code.
class SeededRng {
  public:
    explicit SeededRng(std::uint64_t seed);
    std::uint64_t next();

  private:
    std::uint64_t s_[4];
};

// While alive, every draw above on this thread (the CSPRNG ones included) comes from `rng`;
// a null `rng` changes nothing. Scopes nest; the previous generator comes back at the end.
class SeededRngScope {
  public:
    explicit SeededRngScope(SeededRng* rng);
    ~SeededRngScope();
    SeededRngScope(const SeededRngScope&) = delete;
    SeededRngScope& operator=(const SeededRngScope&) = delete;

  private:
    SeededRng* previous_;
    bool active_;
};

}  // namespace rilk

template <>
struct std::hash<rilk::Mid> {
    std::size_t operator()(const rilk::Mid& m) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(m.bytes().data(), m.bytes().size()));
    }
};
template <>
struct std::hash<rilk::Rid> {
    std::size_t operator()(const rilk::Rid& r) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(r.bytes().data(), r.bytes().size()));
    }
};
template <>
struct std::hash<rilk::Pt> {
    std::size_t operator()(rilk::Pt p) const noexcept { return p.value; }
};
template <>
struct std::hash<rilk::Ssrc> {
    std::size_t operator()(rilk::Ssrc s) const noexcept {
        return std::hash<std::uint32_t>{}(s.value);
    }
};
