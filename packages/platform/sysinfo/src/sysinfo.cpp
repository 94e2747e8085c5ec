/*
 * Gathers the facts independently of each other, so a missing or unreadable file empties only the
 * facts that depend on it. read_system_facts() loads each file whole through read_file() and lets
 * small helpers cut the value out of the text. A host name that is not UTF-8 is dropped, while the
 * kernel release is converted byte by byte instead.
 */
#include "platform/sysinfo/sysinfo.hpp"

#include <fstream>
#include <sstream>
#include <string_view>

using namespace std::string_view_literals;

namespace tavro::platform::sysinfo {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    // An empty file sets the fail bit on s, not on in, so it gives an empty string and not
    // nullopt.
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

std::string first_line(std::string text) {
    // The sv suffix keeps the NUL in the search set; a plain C string would end before it.
    auto end = text.find_first_of("\n\0"sv);
    if (end != std::string::npos) text.resize(end);
    return text;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size()) return false;
        // Keeps the payload bits of the lead byte. For n = 2 the mask is 0x1f, so c3 a9 starts
        // with 3 and ends as (3 << 6) | 0x29 = 0xe9.
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses overlong forms, such as c0 80 for 0, as well as surrogates and values beyond the
        // last code point.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

// The value of the first line beginning with key, double quotes removed.
std::optional<std::string> value_of(const std::optional<std::string>& text, std::string_view key) {
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // Matching at the line start keeps PRETTY_NAME= from answering for NAME=. A key with
        // nothing behind it gives an empty string, which counts as found and stops the fallback to
        // lsb-release.
        if (!line.starts_with(key)) continue;
        std::string v;
        for (char c : std::string_view(line).substr(key.size()))
            if (c != '"') v += c;
        return v;
    }
    return std::nullopt;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) continue;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The top two bits go into the first byte and the low six into the second: e9 becomes
            // c3 a9.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

SystemFacts read_system_facts(const std::filesystem::path& root) {
    SystemFacts f;
    if (auto host = read_file(root / "proc/sys/kernel/hostname")) {
        std::string name = first_line(*host);
        if (valid_utf8(name)) f.host_name = std::move(name);
    }
    auto os = read_file(root / "etc/os-release");
    auto lsb = read_file(root / "etc/lsb-release");
    f.os_version = value_of(os, "VERSION_ID=");
    if (!f.os_version) f.os_version = value_of(lsb, "DISTRIB_RELEASE=");
    f.os_name = value_of(os, "NAME=");
    if (!f.os_name) f.os_name = value_of(lsb, "DISTRIB_ID=");
    if (auto release = read_file(root / "proc/sys/kernel/osrelease")) {
        std::string r = *release;
        while (!r.empty() && r.back() == '\n') r.pop_back();
        f.kernel_release = latin1_to_utf8(r);
    }
    if (auto cpu = read_file(root / "proc/cpuinfo")) {
        std::istringstream lines(*cpu);
        for (std::string line; std::getline(lines, line);) {
            auto colon = line.find(':');
            // The key is padded before the colon, hence the trim. Only the first colon splits the
            // line, so the value may hold others.
            if (colon == std::string::npos || trim(line.substr(0, colon)) != "model name") continue;
            f.cpu_brand = trim(std::string_view(line).substr(colon + 1));
            break;
        }
    }
    return f;
}

}  // namespace tavro::platform::sysinfo
