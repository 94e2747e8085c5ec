/*
 * Parses a URL string, optionally against a base URL, into its parts and writes them back as text.
 * Url::parse hands over to UrlParser, which decodes the input, strips controls and feeds one code
 * point at a time to a state machine that fills a Url. The states share a cursor and a text
 * buffer, so a state that used the buffer has to clear it before handing over. Host text goes
 * through parse_host, which tells IPv6, opaque, IPv4 and domain hosts apart. The first failing
 * step ends the parse with a UrlError.
 */
#include "base/url.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <utility>

namespace tavro {

namespace {

// Lies above U+10FFFF, the last code point, so range tests such as is_alpha reject it and it
// cannot be mistaken for a real character.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- UTF-8 ----

// A maximal invalid subpart becomes one U+FFFD.
std::u32string decode_utf8(std::string_view in) {
    std::u32string out;
    out.reserve(in.size());
    // The loop has no increment of its own because next_code_point moves i past what it consumed.
    for (std::size_t i = 0; i < in.size();) out.push_back(next_code_point(in, i));
    return out;
}

std::string encode_utf8(std::u32string_view in) {
    std::string out;
    for (char32_t c : in) append_utf8(out, c);
    return out;
}

// ---- code point classes ----

bool is_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char32_t c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepted. For example 'b' gives 98 - 97 + 10 = 11.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}
char32_t lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool forbidden_host(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}
// '%' is refused because the domain is already percent-decoded when this runs: one that is left
// came from "%25" or a malformed escape.
bool forbidden_domain(char32_t c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- percent-encode sets ----

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether c has to be escaped in the given component. The sets build on each other: Path
// contains Query and Userinfo contains Path, so the tests go from narrow to wide. SpecialQuery
// adds only the apostrophe to Query. Fragment stands apart: it escapes the backtick but leaves '#'
// alone.
bool in_set(char32_t c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;
    if (set == EncodeSet::C0) return false;
    if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::Query) return query;
    if (set == EncodeSet::SpecialQuery) return query || c == '\'';
    bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::Path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_set(c, set)) {
        // The cast loses nothing, since a character outside the set lies between 0x20 and 0x7E.
        // '%' is in none of the sets, so escapes already present in the input pass through and are
        // not encoded twice.
        out.push_back(static_cast<char>(c));
        return;
    }
    // Escapes are written per UTF-8 byte, so U+00E9 becomes "%C3%A9".
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- hosts ----

struct ParsedHost {
    std::string text;
    Url::HostKind kind;
};

using HostResult = std::expected<ParsedHost, UrlError>;

std::unexpected<UrlError> fail(UrlErrorKind k) {
    return std::unexpected(UrlError{k});
}

std::string ipv4_text(std::uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// An IPv4 number: decimal, "0x" hex or "0" octal; nothing when it is no number.
// Values are kept up to 2^33 (saturated), which is past every limit that applies.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    // Only a bare "0x" or "0X" leaves nothing here, and it counts as zero. A lone "0" is too short
    // for the octal branch and is read as decimal.
    if (in.empty()) return 0;
    std::uint64_t v = 0;
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        int d = 0;
        if (radix == 16 && is_hex(c)) {
            d = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            d = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            d = c - '0';
        } else {
            // A digit outside the radix spoils the whole part: "08" is taken as octal and fails at
            // the 8.
            return std::nullopt;
        }
        // Capping after each digit, not at the end, keeps the multiplication within 64 bits
        // however long the input is.
        v = std::min<std::uint64_t>(v * static_cast<std::uint64_t>(radix) + d, 1ull << 33);
    }
    return v;
}

// Gives at least one part, since an empty string yields one empty part; callers rely on that when
// they use back(). "a.b." gives "a", "b" and "". The views point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain has to be an IPv4 address, looking at its last label only. One trailing
// dot is ignored, so "1.2.3.4." counts as well.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit label counts even where ipv4_number refuses it, such as "09". That host then
    // fails in parse_ipv4 instead of passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
            return is_digit(static_cast<unsigned char>(c));
        })) {
        return true;
    }
    return ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(UrlErrorKind::Ipv4TooManyParts);
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail(UrlErrorKind::Ipv4NonNumericPart);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(UrlErrorKind::Ipv4OutOfRange);
    }
    // The last number fills all the bytes the earlier ones leave. "1.2.3" has three numbers, so
    // the limit is 1 << 16 = 65536 and the 3 covers the two low bytes, giving 1.2.0.3.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(UrlErrorKind::Ipv4OutOfRange);
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return ParsedHost{ipv4_text(static_cast<std::uint32_t>(v)), Url::HostKind::Ipv4};
}

HostResult parse_ipv6(std::u32string_view in) {
    std::array<std::uint16_t, 8> a{};
    // Index of the next group to write. It moves past the gap too, so it reaches 8 when nothing
    // more fits.
    int group = 0;
    // Index of the first group after "::", or -1 while none was seen. A second "::" would be
    // ambiguous and is refused.
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
    auto bad = fail(UrlErrorKind::Ipv6Invalid);
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        // "::" stands for at least one zero group, so one index is skipped here.
        compress = ++group;
    }
    while (at(p) != kEof) {
        if (group == 8) return bad;
        if (at(p) == ':') {
            if (compress != -1) return bad;
            ++p;
            compress = ++group;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != kEof && is_hex(at(p))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad;
            // The digits just read as hex are really the first part of a dotted IPv4 tail, so the
            // cursor goes back to read them as decimal. The tail fills two groups, which is why it
            // may start at group 6 at the latest.
            p -= length;
            if (group > 6) return bad;
            int seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return bad;
                    }
                }
                if (at(p) == kEof || !is_digit(at(p))) return bad;
                while (at(p) != kEof && is_digit(at(p))) {
                    int n = static_cast<int>(at(p) - '0');
                    if (v4 == -1) {
                        v4 = n;
                    } else if (v4 == 0) {
                        // v4 is 0 here only after a first digit '0', so another digit means a
                        // leading zero, as in "01", and is refused.
                        return bad;
                    } else {
                        v4 = v4 * 10 + n;
                    }
                    if (v4 > 255) return bad;
                    ++p;
                }
                // Two decimal bytes share one group: 192.168 gives 192 * 256 + 168 = 0xC0A8. The
                // index moves on after the second and the fourth byte.
                a[group] = static_cast<std::uint16_t>(a[group] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++group;
            }
            if (seen != 4) return bad;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon has to be followed by something, so "1:" at the end is refused.
            if (at(p) == kEof) return bad;
        } else if (at(p) != kEof) {
            return bad;
        }
        a[group] = static_cast<std::uint16_t>(value);
        ++group;
    }
    if (compress != -1) {
        // Moves the groups after the gap to the end, last one first, and zeros take their places.
        // "1::2" arrives with group 3 and compress 2, so one swap exchanges a[7] and a[2] and the
        // result is 1:0:0:0:0:0:0:2.
        int swaps = group - compress;
        group = 7;
        while (group != 0 && swaps > 0) {
            std::swap(a[group], a[compress + swaps - 1]);
            --group;
            --swaps;
        }
    } else if (group != 8) {
        return bad;
    }
    // Serialisation: the first longest run of two or more zero groups becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // A group written before the run has already added its own ':', so one more completes
            // the "::". At index 0 nothing precedes it and both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ":";
    }
    out += "]";
    return ParsedHost{out, Url::HostKind::Ipv6};
}

HostResult parse_host(std::u32string_view in, bool opaque) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']' || in.size() < 2) return fail(UrlErrorKind::Ipv6Invalid);
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    // An opaque host, used for non-special schemes, keeps its case and its escapes and may be
    // empty. The domain path below decodes, lower-cases and refuses an empty result.
    if (opaque) {
        std::string out;
        for (char32_t c : in) {
            if (forbidden_host(c)) return fail(UrlErrorKind::HostInvalidCodePoint);
            percent_encode(out, c, EncodeSet::C0);
        }
        return ParsedHost{out, out.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque};
    }
    // Domain: percent-decoded, then domain to ASCII. An ASCII domain without Punycode
    // labels only needs lower-casing; anything else goes through UTS 46 (non-transitional,
    // without the STD3 rules, as browsers apply it).
    std::u32string domain = decode_utf8(percent_decode(encode_utf8(in)));
    std::string ascii;
    bool needs_idna = false;
    for (char32_t c : domain) {
        if (c > 0x7F) {
            needs_idna = true;
            // ascii is only partly filled at this point; the IDNA result replaces it below.
            break;
        }
        ascii.push_back(static_cast<char>(lower(c)));
    }
    if (!needs_idna) {
        for (auto label : split_dots(ascii)) needs_idna = needs_idna || label.starts_with("xn--");
    }
    if (needs_idna) {
        char* out = nullptr;
        int rc = idn2_to_ascii_8z(encode_utf8(domain).c_str(), &out, IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) return fail(UrlErrorKind::DomainToAscii);
        ascii.assign(out);
        // The library allocated this buffer, so it goes back through the library's own free
        // function once ascii has its copy.
        idn2_free(out);
    }
    if (ascii.empty()) return fail(UrlErrorKind::DomainEmpty);
    // Checked after decoding and mapping because these can bring in forbidden characters: "a%2Fb"
    // looks harmless until it becomes "a/b".
    for (char c : ascii) {
        if (forbidden_domain(static_cast<unsigned char>(c)))
            return fail(UrlErrorKind::DomainInvalidCodePoint);
    }
    // Runs on the final ASCII form, so an address written with escapes or in other digit forms
    // that map to ASCII is still recognised as IPv4.
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ParsedHost{ascii, Url::HostKind::Domain};
}

// ---- path helpers ----

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// Lower-casing first lets mixed spellings such as "%2E%2e" match with four comparisons.
bool double_dot(std::string_view s) {
    std::string l;
    for (char c : s) l.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) {
    return windows_drive_letter(s) && s[1] == ':';
}
bool starts_with_drive_letter(std::u32string_view s) {
    // The drive letter has to be a whole segment: "C|/x" passes, "C:x" does not.
    if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// ---- the parser ----

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::u32string strip_controls(const std::u32string& in) {
    std::size_t b = 0, e = in.size();
    while (b < e && in[b] <= 0x20) ++b;
    while (e > b && in[e - 1] <= 0x20) --e;
    std::u32string cleaned;
    for (std::size_t i = b; i < e; ++i) {
        if (in[i] != 0x09 && in[i] != 0x0A && in[i] != 0x0D) cleaned.push_back(in[i]);
    }
    return cleaned;
}

}  // namespace

// One state machine over the cleaned input: each state reads the code point at `p_`
// (kEof past the end) and may move `p_` back to have the next state read it again.
class UrlParser {
  public:
    static std::expected<Url, UrlError> run(std::string_view input, const Url* base);

  private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };
    using Step = std::expected<void, UrlError>;

    UrlParser(std::u32string input, const Url* base)
        : s_(std::move(input)), n_(static_cast<std::ptrdiff_t>(s_.size())), base_(base) {}

    std::expected<Url, UrlError> parse();
    Step step(char32_t c);

    void scheme_start(char32_t c);
    void scheme(char32_t c);
    Step no_scheme(char32_t c);
    void special_relative_or_authority(char32_t c);
    void path_or_authority(char32_t c);
    void relative(char32_t c);
    void relative_slash(char32_t c);
    void special_authority_slashes(char32_t c);
    void special_authority_ignore_slashes(char32_t c);
    Step authority(char32_t c);
    Step host(char32_t c);
    Step port(char32_t c);
    void file(char32_t c);
    void file_slash(char32_t c);
    Step file_host(char32_t c);
    void path_start(char32_t c);
    void path(char32_t c);
    void opaque_path(char32_t c);
    void query(char32_t c);
    void fragment(char32_t c);

    // Goes by the scheme stored so far, so a state has to set url_.scheme_ before it asks.
    bool special() const { return is_special_scheme(url_.scheme_); }
    char32_t at(std::ptrdiff_t i) const { return i >= 0 && i < n_ ? s_[i] : kEof; }
    bool next_is(char32_t x) const { return at(p_ + 1) == x; }
    // Needs p_ between 0 and n_; at n_ the view is empty.
    std::u32string_view rest() const { return std::u32string_view(s_).substr(p_); }
    void shorten();
    void set_host(const ParsedHost& h);
    void empty_host();
    void copy_authority(const Url& from);
    void start_query();
    void start_fragment();

    const std::u32string s_;
    // Initialised from s_.size(), so it has to stay declared after s_. It is signed like p_, which
    // can be -1 for a moment.
    const std::ptrdiff_t n_;
    // Not owned and null when there is no base. It is only read, and has to live as long as the
    // parse runs.
    const Url* base_;
    Url url_;
    State state_ = State::SchemeStart;
    std::ptrdiff_t p_ = 0;
    // Code points gathered by the scheme, authority, host, port, file host and query states.
    std::u32string buffer_;
    std::string path_buffer_;  // the path state's buffer, already percent-encoded
    bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

std::expected<Url, UrlError> UrlParser::run(std::string_view raw, const Url* base) {
    UrlParser parser(strip_controls(decode_utf8(raw)), base);
    return parser.parse();
}

std::expected<Url, UrlError> UrlParser::parse() {
    // The end of input is handed out as kEof. A state that steps back from it keeps the loop
    // going, so the next state gets to see kEof too and can finish its part. The loop stops once a
    // step leaves p_ at or past n_.
    for (p_ = 0;; ++p_) {
        if (auto r = step(at(p_)); !r) return std::unexpected(r.error());
        if (p_ >= n_) break;
    }
    // Moves the result out of the parser, which therefore serves for one parse.
    return std::move(url_);
}

UrlParser::Step UrlParser::step(char32_t c) {
    switch (state_) {
        case State::SchemeStart:
            scheme_start(c);
            break;
        case State::Scheme:
            scheme(c);
            break;
        case State::NoScheme:
            return no_scheme(c);
        case State::SpecialRelativeOrAuthority:
            special_relative_or_authority(c);
            break;
        case State::PathOrAuthority:
            path_or_authority(c);
            break;
        case State::Relative:
            relative(c);
            break;
        case State::RelativeSlash:
            relative_slash(c);
            break;
        case State::SpecialAuthoritySlashes:
            special_authority_slashes(c);
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            special_authority_ignore_slashes(c);
            break;
        case State::Authority:
            return authority(c);
        case State::Host:
            return host(c);
        case State::Port:
            return port(c);
        case State::File:
            file(c);
            break;
        case State::FileSlash:
            file_slash(c);
            break;
        case State::FileHost:
            return file_host(c);
        case State::PathStart:
            path_start(c);
            break;
        case State::Path:
            path(c);
            break;
        case State::OpaquePath:
            opaque_path(c);
            break;
        case State::Query:
            query(c);
            break;
        case State::Fragment:
            fragment(c);
            break;
    }
    return {};
}

void UrlParser::shorten() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        normalized_drive_letter(url_.path_[0])) {
        return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
}

void UrlParser::set_host(const ParsedHost& h) {
    url_.host_ = h.text;
    url_.host_kind_ = h.kind;
}

void UrlParser::empty_host() {
    url_.host_ = "";
    url_.host_kind_ = Url::HostKind::Empty;
}

void UrlParser::copy_authority(const Url& from) {
    url_.username_ = from.username_;
    url_.password_ = from.password_;
    url_.host_ = from.host_;
    url_.host_kind_ = from.host_kind_;
    url_.port_ = from.port_;
}

void UrlParser::start_query() {
    // An empty string marks the query as present, which lets href tell "a:b?" from "a:b". It also
    // gives the query state a value to append to.
    url_.query_ = "";
    state_ = State::Query;
}

void UrlParser::start_fragment() {
    url_.fragment_ = "";
    state_ = State::Fragment;
}

void UrlParser::scheme_start(char32_t c) {
    if (c != kEof && is_alpha(c)) {
        buffer_.push_back(lower(c));
        state_ = State::Scheme;
    } else {
        state_ = State::NoScheme;
        // Cancels the loop's ++p_, so the next state reads the same code point. The other states
        // step back for the same reason.
        --p_;
    }
}

void UrlParser::scheme(char32_t c) {
    if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
        buffer_.push_back(lower(c));
    } else if (c == ':') {
        url_.scheme_ = encode_utf8(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
            state_ = State::File;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
        } else if (next_is('/')) {
            state_ = State::PathOrAuthority;
            // Passes over the slash that next_is saw, so the next state starts on the code point
            // after it.
            ++p_;
        } else {
            url_.opaque_path_ = true;
            state_ = State::OpaquePath;
        }
    } else {
        buffer_.clear();
        state_ = State::NoScheme;
        // The text was no scheme after all, as in "docs/a" at the slash. The loop's ++p_ turns -1
        // into 0 and the whole input is read again as a relative reference.
        p_ = -1;
    }
}

UrlParser::Step UrlParser::no_scheme(char32_t c) {
    // An opaque path has no segments to resolve against, so such a base accepts nothing but a
    // fragment.
    if (!base_ || (base_->opaque_path_ && c != '#')) {
        return fail(UrlErrorKind::MissingScheme);
    } else if (base_->opaque_path_ && c == '#') {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = true;
        url_.opaque_ = base_->opaque_;
        url_.query_ = base_->query_;
        start_fragment();
    } else if (base_->scheme_ != "file") {
        state_ = State::Relative;
        --p_;
    } else {
        state_ = State::File;
        --p_;
    }
    return {};
}

void UrlParser::special_relative_or_authority(char32_t c) {
    if (c == '/' && next_is('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
    } else {
        state_ = State::Relative;
        --p_;
    }
}

void UrlParser::path_or_authority(char32_t c) {
    if (c == '/') {
        state_ = State::Authority;
    } else {
        state_ = State::Path;
        --p_;
    }
}

void UrlParser::relative(char32_t c) {
    // Has to come first, because special() in the next test depends on it.
    url_.scheme_ = base_->scheme_;
    if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
        return;
    }
    // Starts from the base's parts and then drops what the reference replaces. '?' gives a new
    // query, '#' keeps the old one, and an empty reference yields the base without its fragment.
    // Anything else drops the query and the last segment: "c" against "/a/b" gives "/a/c".
    copy_authority(*base_);
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != kEof) {
        url_.query_.reset();
        shorten();
        state_ = State::Path;
        --p_;
    }
}

void UrlParser::relative_slash(char32_t c) {
    if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
        state_ = State::Authority;
    } else {
        // The base's path is left out on purpose of the rule that a leading slash starts again at
        // the root.
        copy_authority(*base_);
        state_ = State::Path;
        --p_;
    }
}

void UrlParser::special_authority_slashes(char32_t c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && next_is('/')) {
        ++p_;
    } else {
        --p_;
    }
}

void UrlParser::special_authority_ignore_slashes(char32_t c) {
    if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
    }
}

UrlParser::Step UrlParser::authority(char32_t c) {
    if (c == '@') {
        // Only the last '@' ends the user info, so an earlier one is put back in escaped form.
        // "a@b:c@h" gives the username "a%40b", the password "c" and the host "h".
        if (at_sign_seen_) buffer_.insert(0, U"%40");
        at_sign_seen_ = true;
        for (char32_t cp : buffer_) {
            // The first colon separates name and password. The flag outlives this call, so later
            // colons belong to the password and are written as "%3A".
            if (cp == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            percent_encode(password_token_seen_ ? url_.password_ : url_.username_, cp,
                           EncodeSet::Userinfo);
        }
        buffer_.clear();
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return fail(UrlErrorKind::HostMissing);
        // The buffer holds just the code points since the last '@', so this goes back to right
        // before the host. In "u@h/" the cursor moves from 3 to 1 and the loop's increment lands
        // on the h.
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
    } else {
        buffer_.push_back(c);
    }
    return {};
}

UrlParser::Step UrlParser::host(char32_t c) {
    // A colon inside brackets belongs to an IPv6 address and does not start a port.
    if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return fail(UrlErrorKind::HostMissing);
        auto h = parse_host(buffer_, !special());
        if (!h) return std::unexpected(h.error());
        set_host(*h);
        buffer_.clear();
        state_ = State::Port;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --p_;
        if (special() && buffer_.empty()) return fail(UrlErrorKind::HostMissing);
        auto h = parse_host(buffer_, !special());
        if (!h) return std::unexpected(h.error());
        set_host(*h);
        buffer_.clear();
        state_ = State::PathStart;
    } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(c);
    }
    return {};
}

UrlParser::Step UrlParser::port(char32_t c) {
    if (c != kEof && is_digit(c)) {
        buffer_.push_back(c);
        return {};
    }
    if (c != kEof && c != '/' && c != '?' && c != '#' && !(special() && c == '\\')) {
        return fail(UrlErrorKind::PortInvalid);
    }
    if (!buffer_.empty()) {
        std::uint32_t port = 0;
        for (char32_t d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Tested after each digit, so a long run of digits cannot overflow the 32-bit value.
            if (port > 65535) return fail(UrlErrorKind::PortOutOfRange);
        }
        auto def = url_default_port(url_.scheme_);
        if (def && *def == port) {
            url_.port_.reset();
        } else {
            url_.port_ = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
    }
    state_ = State::PathStart;
    --p_;
    return {};
}

void UrlParser::file(char32_t c) {
    // A relative reference arrives here from no_scheme with no scheme set yet.
    url_.scheme_ = "file";
    empty_host();
    if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
    } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            url_.query_.reset();
            // A reference that starts with a drive letter, such as "C|/x", replaces the base's
            // whole path instead of only its last segment.
            if (!starts_with_drive_letter(rest())) {
                shorten();
            } else {
                url_.path_.clear();
            }
            state_ = State::Path;
            --p_;
        }
    } else {
        state_ = State::Path;
        --p_;
    }
}

void UrlParser::file_slash(char32_t c) {
    if (c == '/' || c == '\\') {
        state_ = State::FileHost;
        return;
    }
    if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        if (!starts_with_drive_letter(rest()) && !base_->path_.empty() &&
            normalized_drive_letter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
        }
    }
    state_ = State::Path;
    --p_;
}

UrlParser::Step UrlParser::file_host(char32_t c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer_.push_back(c);
        return {};
    }
    --p_;
    std::string text = encode_utf8(buffer_);
    if (windows_drive_letter(text)) {
        // The drive letter stays in the buffer and becomes the first segment.
        path_buffer_ = text;
        buffer_.clear();
        state_ = State::Path;
    } else if (buffer_.empty()) {
        empty_host();
        state_ = State::PathStart;
    } else {
        auto h = parse_host(buffer_, false);
        if (!h) return std::unexpected(h.error());
        // For file URLs this name means the same as no host. parse_host has lower-cased the text,
        // so "LOCALHOST" matches too.
        if (h->text == "localhost") {
            empty_host();
        } else {
            set_host(*h);
        }
        buffer_.clear();
        state_ = State::PathStart;
    }
    return {};
}

void UrlParser::path_start(char32_t c) {
    if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
    }
}

void UrlParser::path(char32_t c) {
    if (c != kEof && c != '/' && !(special() && c == '\\') && c != '?' && c != '#') {
        percent_encode(path_buffer_, c, EncodeSet::Path);
        return;
    }
    bool slash = c == '/' || (special() && c == '\\');
    if (double_dot(path_buffer_)) {
        shorten();
        // When the dots end the path, an empty segment keeps the trailing slash: "/a/b/.." gives
        // the segments "a" and "", written as "/a/". The single-dot case below does the same.
        if (!slash) url_.path_.emplace_back();
    } else if (single_dot(path_buffer_) && !slash) {
        url_.path_.emplace_back();
    } else if (!single_dot(path_buffer_)) {
        if (url_.scheme_ == "file" && url_.path_.empty() && windows_drive_letter(path_buffer_)) {
            // "C|" is stored as "C:", the form shorten looks for when it protects the drive. This
            // applies to the first segment only.
            path_buffer_[1] = ':';
        }
        // Empty segments are kept, so "/a//b" stores three.
        url_.path_.push_back(path_buffer_);
    }
    path_buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
}

void UrlParser::opaque_path(char32_t c) {
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != kEof) {
        percent_encode(url_.opaque_, c, EncodeSet::C0);
    }
}

void UrlParser::query(char32_t c) {
    if (c != '#' && c != kEof) {
        buffer_.push_back(c);
        return;
    }
    // Encoding waits until the query is complete. For special schemes the apostrophe is escaped as
    // well.
    for (char32_t q : buffer_) {
        percent_encode(*url_.query_, q, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    buffer_.clear();
    if (c == '#') start_fragment();
}

void UrlParser::fragment(char32_t c) {
    if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
}

std::string_view UrlError::message() const {
    switch (kind) {
        case UrlErrorKind::MissingScheme:
            return "relative URL without a base";
        case UrlErrorKind::HostMissing:
            return "the URL has no host";
        case UrlErrorKind::HostInvalidCodePoint:
            return "the host contains a forbidden code point";
        case UrlErrorKind::DomainInvalidCodePoint:
            return "the domain contains a forbidden code point";
        case UrlErrorKind::DomainEmpty:
            return "the domain is empty";
        case UrlErrorKind::DomainToAscii:
            return "invalid international domain name";
        case UrlErrorKind::Ipv4TooManyParts:
            return "the IPv4 address has too many parts";
        case UrlErrorKind::Ipv4NonNumericPart:
            return "the IPv4 address has a non-numeric part";
        case UrlErrorKind::Ipv4OutOfRange:
            return "the IPv4 address is out of range";
        case UrlErrorKind::Ipv6Invalid:
            return "invalid IPv6 address";
        case UrlErrorKind::PortInvalid:
            return "invalid port number";
        case UrlErrorKind::PortOutOfRange:
            return "port out of range";
    }
    // Reached only by a kind that is none of the cases above.
    return "invalid URL";
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
    return UrlParser::run(input, base);
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

std::string Url::protocol() const {
    return scheme_ + ":";
}

std::string Url::hostname() const {
    return host_.value_or("");
}

std::string Url::port() const {
    // Empty for a default port too, since the parser does not store it.
    return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::host() const {
    if (!host_) return "";
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

std::string Url::pathname() const {
    if (opaque_path_) return opaque_;
    std::string out;
    for (const auto& seg : path_) out += "/" + seg;
    return out;
}

std::string Url::search() const {
    // An empty query gives "" here although href still writes its '?'. hash treats an empty
    // fragment the same way.
    return query_ && !query_->empty() ? "?" + *query_ : "";
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : "";
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

// "file" is a special scheme but has no default port, so it gets nothing, like unknown schemes.
std::optional<std::uint16_t> url_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits have to be there and be hex, otherwise the '%' is copied as it stands. "%41"
        // gives 4 * 16 + 1 = 65, an 'A', while "%4" and "%zz" stay unchanged. The result is raw
        // bytes and need not be valid UTF-8.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(in[i + 2]))));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

}  // namespace tavro
