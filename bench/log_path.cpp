// Lines per second through redaction and log-line formatting for a realistic mix.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "redaction/redaction.hpp"

int main() {
    const std::vector<std::string> lines = {
        "sylde::controller: joined room 3f2a8c1e-0b7d-4a51-9d2e-6c1f0e9a7b42 in 412 ms",
        "tavro_desktop_lib::window: panel window panel-chat__a1b2 closed",
        "sylde::signaling: request failed: Authorization: Bearer "
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abc-DEF_123",
        "rilk::ice: nominated pair 192.168.1.20:50123 -> 203.0.113.7:3478 rtt 23 ms",
        "webview: signed in as ada.lovelace@example.com from the web ui",
        "tavro_desktop_lib::update: feed check failed: http status 503: service unavailable",
        "sylde::capture: device error: stream xrun, reopening default input",
        "webview: settings saved {\"theme\":\"dark\",\"token\": \"s3cr3t-value\",\"volume\":0.8}",
    };
    // warm-up compiles the rules
    (void)redaction::redact(lines[0]);
    const int rounds = 40000;
    std::size_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& line : lines) {
            std::string red = redaction::redact(line);
            std::string formatted = fmt::format("[{:<5}] {}: {}\n", "WARN", "webview", red);
            sink += formatted.size();
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double n = static_cast<double>(rounds) * static_cast<double>(lines.size());
    std::printf("log lines redacted and formatted: %.0f lines/s\n", n / secs);
    std::printf("log path cost per line: %.3f us\n", secs / n * 1e6);
    return sink == 0 ? 1 : 0;
}
