#pragma once
// URLs as the URL Standard parses them (the "basic URL parser" of browsers), with
// UTF-8 as the only encoding and without state overrides (no setters).
//
// Supported: special schemes (http, https, ws, wss, ftp, file) and every other
// scheme as non-special (opaque hosts, opaque paths), relative references against
// a base, user info, ports, IPv4 hosts in every numeric form (hex, octal, fewer
// than four parts), IPv6 hosts (compression, embedded IPv4), dot segments,
// Windows drive letters of file URLs, and the percent-encode sets of each
// component (as browsers and Node apply them: "^" stays literal in paths). Input that is not UTF-8
// is read in lossy form (U+FFFD per bad sequence).
//
// Domain to ASCII: a domain of special URLs that is ASCII after percent-decoding
// and has no label beginning with "xn--" is lower-cased; any other goes through
// UTS 46 (libidn2, non-transitional, without the STD3 rules). The result is then
// checked for forbidden domain code points. libidn2 also applies the IDNA2008
// rules on top of UTS 46: labels longer than DNS allows and symbols that UTS 46
// alone would keep (emoji, "\u2603") are refused where a browser takes them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

enum class UrlErrorKind {
    MissingScheme,  // no scheme and no usable base
    HostMissing,    // a special URL or user info without a host
    HostInvalidCodePoint,
    DomainInvalidCodePoint,
    DomainEmpty,
    DomainToAscii,  // UTS 46 processing refused the domain
    Ipv4TooManyParts,
    Ipv4NonNumericPart,
    Ipv4OutOfRange,
    Ipv6Invalid,
    PortInvalid,
    PortOutOfRange,
};

struct UrlError {
    UrlErrorKind kind;
    // A fixed text per kind ("port out of range", ...).
    std::string_view message() const;
};

class Url {
  public:
    enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

    static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

    // The serialisation and the components in the form of the standard's API.
    std::string href() const;
    std::string protocol() const;  // scheme + ":"
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;      // hostname, then ":" and the port when there is one
    std::string hostname() const;  // "" when there is no host
    std::string port() const;      // "" when there is none (or it is the scheme's default)
    std::optional<std::uint16_t> port_number() const { return port_; }
    std::string pathname() const;
    std::string search() const;  // "" or "?" + query
    std::string hash() const;    // "" or "#" + fragment
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    bool has_host() const { return host_.has_value(); }
    std::optional<HostKind> host_kind() const { return host_kind_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    bool is_special() const;

  private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised
    std::optional<HostKind> host_kind_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    friend class UrlParser;
};

// The default port of a special scheme, nothing for others (and for "file").
std::optional<std::uint16_t> url_default_port(std::string_view scheme);

// Percent escapes decoded to bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view in);

}  // namespace tavro
