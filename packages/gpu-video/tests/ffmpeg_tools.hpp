#pragma once
// Running ffmpeg and ffprobe on the streams the encoders wrote, and reading what they printed.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavro::gpu_video {

// The command's standard output and error.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The value trace_headers printed for a syntax element ("... name  bits = value").
inline std::optional<long> traced(const std::string& trace, const std::string& name) {
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        auto p = line.find(" " + name + " ");
        if (p == std::string::npos) continue;
        auto eq = line.rfind(" = ");
        if (eq == std::string::npos) continue;
        return std::stol(line.substr(eq + 3));
    }
    return std::nullopt;
}

}  // namespace tavro::gpu_video
