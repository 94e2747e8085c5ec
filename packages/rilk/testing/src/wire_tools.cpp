/*
 * Builds capture files and reads them back through tshark. `write_pcap` wraps payloads in made-up
 * Ethernet, IPv4 and UDP headers, and `tshark_fields` runs tshark through `run` and cuts its text
 * into rows with `split`. Failures come back as values, not exceptions: a status from `run`, an
 * error string from `tshark_fields`.
 */
#include "rilk/testing/wire_tools.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace rilk::testing {

// libpcap file, Ethernet link type, IPv4/UDP 127.0.0.1:40000 -> 127.0.0.1:dst_port.
void write_pcap(const std::string& path, const std::vector<Datagram>& dgrams) {
    std::ofstream f(path, std::ios::binary);
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) f.put(static_cast<char>(v >> (8 * i)));
    };
    auto le16 = [&](std::uint16_t v) {
        f.put(static_cast<char>(v));
        f.put(static_cast<char>(v >> 8));
    };
    // The file header: magic number, version 2.4, two zero fields, the snapshot length and link
    // type 1 for Ethernet. Readers learn the byte order from the magic number, so all the header
    // fields must go through the same little-endian writers.
    le32(0xa1b2c3d4);
    le16(2);
    le16(4);
    le32(0);
    le32(0);
    le32(65535);
    le32(1);
    std::uint32_t sec = 1;
    for (const auto& d : dgrams) {
        // Both MAC addresses stay zero; bytes 12 and 13 give 0x0800, the type for IPv4.
        Bytes frame(14, 0);
        frame[12] = 0x08;
        // Each length includes its own header: 100 payload bytes give a UDP length of 108, an IP
        // length of 128 and a frame of 142.
        const std::size_t udp_len = 8 + d.payload.size();
        const std::size_t ip_len = 20 + udp_len;
        Bytes ip = {0x45,
                    0,
                    static_cast<std::uint8_t>(ip_len >> 8),
                    static_cast<std::uint8_t>(ip_len),
                    0,
                    0,
                    0x40,
                    0,
                    64,
                    17,
                    0,
                    0,
                    127,
                    0,
                    0,
                    1,
                    127,
                    0,
                    0,
                    1};
        std::uint32_t sum = 0;
        // The checksum bytes are still zero here, as the IPv4 sum requires. Carries are then
        // folded back into 16 bits and the complement is stored.
        for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        frame.insert(frame.end(), ip.begin(), ip.end());
        // 0x9c40 is port 40000. A zero UDP checksum means "not computed" in IPv4.
        const Bytes udp = {0x9c,
                           0x40,
                           static_cast<std::uint8_t>(d.dst_port >> 8),
                           static_cast<std::uint8_t>(d.dst_port),
                           static_cast<std::uint8_t>(udp_len >> 8),
                           static_cast<std::uint8_t>(udp_len),
                           0,
                           0};
        frame.insert(frame.end(), udp.begin(), udp.end());
        frame.insert(frame.end(), d.payload.begin(), d.payload.end());
        // Frames are one second apart, starting at second 1.
        le32(sec++);
        le32(0);
        le32(static_cast<std::uint32_t>(frame.size()));
        le32(static_cast<std::uint32_t>(frame.size()));
        f.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
    }
}

// Runs a shell command; returns (exit status, stdout).
std::pair<int, std::string> run(const std::string& cmd) {
    // The output is read to its end before `pclose`, so the command cannot block on a full pipe.
    // The status is -1 when the pipe cannot be opened or the command did not exit normally.
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, out};
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

bool have_program(const std::string& name) {
    return run("command -v " + name + " >/dev/null 2>&1").first == 0;
}

// Keeps empty pieces: "a,,b" gives three, and an empty string gives one.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

std::expected<std::vector<TsharkRow>, std::string> tshark_fields(
    const std::string& pcap, std::span<const char* const> fields, std::uint16_t rtp_port,
    std::uint16_t rtcp_port) {
    std::string cmd = "tshark -n -r " + pcap + " -d udp.port==" + std::to_string(rtp_port) +
                      ",rtp -d udp.port==" + std::to_string(rtcp_port) +
                      ",rtcp -o rtcp.heuristic_rtcp:FALSE -T fields -E separator=/t -E "
                      "occurrence=a -E aggregator=,";
    for (const char* f : fields) cmd += std::string(" -e ") + f;
    // Error text is discarded, so a failure reports just the status and the command, which can be
    // run by hand.
    cmd += " 2>/dev/null";
    const auto [rc, out] = run(cmd);
    if (rc != 0) return std::unexpected("exit status " + std::to_string(rc) + ": " + cmd);
    std::vector<TsharkRow> rows;
    for (const auto& line : split(out, '\n')) {
        // The newline after the last row leaves an empty piece that is no frame.
        if (line.empty()) continue;
        const auto cols = split(line, '\t');
        TsharkRow r;
        // Columns match fields by position, which works because `split` keeps the empty column of
        // an absent field.
        for (std::size_t i = 0; i < fields.size() && i < cols.size(); ++i) r[fields[i]] = cols[i];
        rows.push_back(r);
    }
    return rows;
}

}  // namespace rilk::testing
