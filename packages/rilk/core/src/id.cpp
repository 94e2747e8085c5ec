/*
 * Turns text into fixed-width ids, rescales media time, and draws random numbers and ids. Ids are
 * padded with spaces, and every input character other than an ASCII letter or digit becomes an
 * underscore, so trimming an id on read removes only padding. Random draws first look at a
 * per-thread generator pointer: while a scope has one installed, the plain and the secure
 * functions both take from it and repeat for a given seed. Otherwise they use a self-seeded thread
 * generator or the base library.
 */
#include "rilk/core/id.hpp"

#include <base/random.hpp>

#include <random>

#include "rilk/core/fatal.hpp"

namespace rilk {
namespace {

__extension__ using i128 = __int128;

// Decodes one UTF-8 character starting at s[i]; returns its byte length (1 on invalid bytes).
std::size_t utf8_char_len(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
    } else if (b >= 0xE0) {
        n = 3;
    } else if (b >= 0xC2 && b < 0xE0) {
        n = 2;
    }
    // The 0xE0 branch also catches lead bytes from 0xF5 up, which start no valid character, so
    // they go back to one byte.
    if (b >= 0xF5) n = 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Yields one output character per input character, not per byte: "é1" (C3 A9 31) becomes "_1" plus
// padding. Text beyond N characters is dropped.
template <std::size_t N>
std::array<char, N> map_id(std::string_view text) {
    std::array<char, N> out;
    out.fill(' ');
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && n < N;) {
        const std::size_t len = utf8_char_len(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        out[n++] = (len == 1 && is_ascii_alnum(c)) ? static_cast<char>(c) : '_';
        i += len;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// xoshiro256** with one state per thread, seeded from the system entropy source.
struct ThreadRng {
    std::uint64_t s[4];
    ThreadRng() {
        std::random_device rd;
        for (auto& w : s) {
            w = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        }
        // An all-zero state would stay zero and return 0 forever.
        if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 0x9E3779B97F4A7C15ull;
    }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

ThreadRng& thread_rng() {
    thread_local ThreadRng rng;
    return rng;
}

// Not owned: the generator must outlive the scope that installed it.
thread_local SeededRng* installed_rng = nullptr;

// Advances x in place, so repeated calls give successive words of one sequence.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t rotl64(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

}  // namespace

Mid Mid::from(std::string_view text) {
    Mid m;
    m.bytes_ = map_id<kLen>(text);
    return m;
}
std::string_view Mid::as_str() const {
    return trim(std::string_view(bytes_.data(), bytes_.size()));
}
std::string Mid::to_string() const {
    return std::string(as_str());
}
std::string Mid::debug() const {
    return "Mid(" + to_string() + ")";
}

Rid Rid::from(std::string_view text) {
    Rid r;
    r.bytes_ = map_id<kLen>(text);
    return r;
}
std::string_view Rid::as_str() const {
    return trim(std::string_view(bytes_.data(), bytes_.size()));
}
std::string Rid::to_string() const {
    return std::string(as_str());
}
std::string Rid::debug() const {
    return "Rid(" + to_string() + ")";
}

void Frequency::zero_frequency() {
    fatal("Frequency must not be zero");
}

// The product needs 128 bits, since 64-bit ticks times a frequency can overflow before the
// division. Division truncates toward zero: 3 ticks at 90000 become 1 at 48000 (1.6 cut), so
// converting back can lose ticks. Results outside 64 bits saturate.
MediaTime MediaTime::rebase(Frequency to) const {
    if (to == frequency) return *this;
    const i128 v = static_cast<i128>(ticks) * to.get() / frequency.get();
    std::int64_t out;
    if (v > INT64_MAX) {
        out = INT64_MAX;
    } else if (v < INT64_MIN) {
        out = INT64_MIN;
    } else {
        out = static_cast<std::int64_t>(v);
    }
    return MediaTime(out, to);
}

std::string MediaTime::debug() const {
    return "MediaTime(" + std::to_string(ticks) + ", " + frequency.debug() + ")";
}

SeededRng::SeededRng(std::uint64_t seed) {
    // The four mixed words come from distinct inputs through a one-to-one mix, so at most one is
    // zero and the state is usable for every seed.
    for (auto& w : s_) w = splitmix64(seed);
}

std::uint64_t SeededRng::next() {
    const std::uint64_t result = rotl64(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl64(s_[3], 45);
    return result;
}

// A null generator leaves the current one in place. Nested scopes must end in reverse order and on
// the thread that opened them, because each restores the pointer it saw there.
SeededRngScope::SeededRngScope(SeededRng* rng) : previous_(installed_rng), active_(rng != nullptr) {
    if (active_) installed_rng = rng;
}

SeededRngScope::~SeededRngScope() {
    if (active_) installed_rng = previous_;
}

std::uint64_t thread_rng_u64() {
    if (installed_rng) return installed_rng->next();
    return thread_rng().next();
}

float thread_rng_f32() {
    // 24 random bits give every float of the form k / 2^24 in [0, 1).
    return static_cast<float>(thread_rng_u64() >> 40) * (1.0f / 16777216.0f);
}

std::string random_id_of(std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float f = thread_rng_f32();
        auto index = static_cast<std::size_t>(f * static_cast<float>(kIdAlphabet.size()));
        // Guards against a product that float rounding lifts to the alphabet size, which would
        // index one past the end.
        if (index >= kIdAlphabet.size()) index = kIdAlphabet.size() - 1;
        out.push_back(kIdAlphabet[index]);
    }
    return out;
}

std::string secure_random_id_of(std::size_t n) {
    std::string out;
    out.reserve(n);
    std::uint8_t buf[64];
    while (out.size() < n) {
        // Each round yields at most 64 characters; rejected bytes are made up for by another
        // round, and leftover bytes are discarded.
        secure_random_bytes(buf);
        for (std::uint8_t b : buf) {
            // 240 = 4 x 60: rejection keeps the draw uniform.
            if (b < 240 && out.size() < n) out.push_back(kIdAlphabet[b % 60]);
        }
    }
    return out;
}

std::uint64_t secure_random_u64() {
    if (installed_rng) return installed_rng->next();
    return tavro::random_u64();
}

void secure_random_bytes(std::span<std::uint8_t> out) {
    if (!installed_rng) {
        tavro::random_bytes(out);
        return;
    }
    // Each draw fills eight bytes, lowest byte first. A short tail still costs a whole draw, so 12
    // bytes use two.
    for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t v = installed_rng->next();
        for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k)
            out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

}  // namespace rilk
