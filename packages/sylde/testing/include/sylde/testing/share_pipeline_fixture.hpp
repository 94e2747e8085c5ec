#pragma once
// Helpers of the capture pipeline's tests: the scripted fake portal, our PipeWire test
// source, pw-dump, the source's picture, and a GPU side that hands the captured pixels
// back instead of encoding them. The tests run inside tests/peers/media_session.sh
// (a private session bus, PipeWire and WirePlumber).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"
#include "rilk/testing/child_process.hpp"
#include "sylde/screen_share/pipeline/stream.hpp"

namespace share_test {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
constexpr std::chrono::seconds kLimit{60};

// Polls cond every 20 ms until it holds or the limit passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string run_text(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// The objects pw-dump lists now.
inline Json pw_dump() {
    const std::string text = run_text("pw-dump 2>/dev/null");
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json::array() : parsed;
}

// The node whose stream (media) name or node name is name in a dump, or null.
inline Json find_node(const Json& dump, const std::string& name) {
    for (const Json& o : dump) {
        if (o.value("type", "") != "PipeWire:Interface:Node") continue;
        const Json props = o["info"].value("props", Json::object());
        if (props.value("media.name", "") == name || props.value("node.name", "") == name) return o;
    }
    return nullptr;
}

// A connection to the test's PipeWire, as the portal hands one over.
inline tavro::platform::dbus::OwnedFd pipewire_socket() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pipewire-0";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return tavro::platform::dbus::OwnedFd();
    }
    return tavro::platform::dbus::OwnedFd(fd);
}

// Our PipeWire Video/Source; its node id is read from its first line.
class VideoSource {
  public:
    explicit VideoSource(std::vector<std::string> args) {
        std::vector<std::string> argv{tavro::testing::tree_path(PW_VIDEO_SOURCE)};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<rilk::testing::Child>(argv);
        // The first line of digits alone (PipeWire may warn on the same pipe).
        wait_until([&] {
            for (const std::string& l : child_->lines())
                if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) {
                    node_id_ = static_cast<std::uint32_t>(std::stoul(l));
                    return true;
                }
            return false;
        });
    }
    std::optional<std::uint32_t> node_id() const { return node_id_; }
    rilk::testing::Child& child() { return *child_; }

  private:
    std::unique_ptr<rilk::testing::Child> child_;
    std::optional<std::uint32_t> node_id_;
};

// Byte i of pixel (x, y) of frame n as the test source draws it.
inline std::uint8_t source_byte(std::uint32_t x, std::uint32_t y, std::uint64_t n, int i) {
    if (y < 16 && x / 16 < 32) return ((n >> (x / 16)) & 1U) != 0 ? 255 : 0;
    switch (i) {
        case 0:
            return static_cast<std::uint8_t>(x + 3 * n);
        case 1:
            return static_cast<std::uint8_t>(y + 5 * n);
        case 2:
            return static_cast<std::uint8_t>(x + y);
        default:
            return 255;
    }
}

// The frame number drawn in the top cells of packed pixels (4 bytes each, width w).
inline std::uint64_t drawn_number(const Bytes& pixels, std::uint32_t w) {
    std::uint64_t n = 0;
    for (std::uint32_t cell = 0; cell < 32 && cell * 16 + 8 < w; ++cell)
        if (pixels[4 * (4 * w + cell * 16 + 8)] > 127) n |= std::uint64_t{1} << cell;
    return n;
}

// What the GPU side saw, shared with the test.
struct GpuLog {
    std::mutex mutex;
    std::vector<sylde::ShareVideoFormat> formats;  // one per state made
    std::vector<Bytes> frames;                     // encoded area, packed, per frame
    std::vector<bool> forced;
    std::vector<std::size_t> lengths;  // bytes handed in per frame
    std::optional<std::string> fail_create;
    std::optional<std::string> fail_encode;
};

// In place of upload, conversion and encode: the access unit is the frame's encoded
// area packed row after row, so the test sees exactly which pixels were taken.
class PixelGpuState final : public sylde::ShareGpuState {
  public:
    PixelGpuState(std::shared_ptr<GpuLog> log, sylde::ShareVideoFormat format)
        : log_(std::move(log)), format_(format) {}
    std::expected<Bytes, sylde::ScreenShareError> encode_share_frame(
        const sylde::ShareFrame& frame) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        if (log_->fail_encode)
            return std::unexpected(sylde::ScreenShareError::capture(*log_->fail_encode));
        Bytes packed;
        packed.reserve(std::size_t{4} * format_.encoded_width * format_.encoded_height);
        for (std::uint32_t y = 0; y < format_.encoded_height; ++y) {
            const std::uint8_t* row = frame.bytes.data() + std::size_t{y} * frame.stride;
            packed.insert(packed.end(), row, row + std::size_t{4} * format_.encoded_width);
        }
        log_->frames.push_back(packed);
        log_->forced.push_back(frame.force_key_frame);
        log_->lengths.push_back(frame.bytes.size());
        return packed;
    }

  private:
    std::shared_ptr<GpuLog> log_;
    sylde::ShareVideoFormat format_;
};

class PixelDevices final : public sylde::ShareDevices {
  public:
    explicit PixelDevices(std::shared_ptr<GpuLog> log) : log_(std::move(log)) {}
    std::expected<std::unique_ptr<sylde::ShareGpuState>, sylde::ScreenShareError>
    create_share_gpu_state(const sylde::ShareVideoFormat& format,
                           const sylde::ShareEncoderConfig&) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        if (log_->fail_create)
            return std::unexpected(sylde::ScreenShareError::capture(*log_->fail_create));
        log_->formats.push_back(format);
        return std::make_unique<PixelGpuState>(log_, format);
    }

  private:
    std::shared_ptr<GpuLog> log_;
};

// The fake ScreenCast portal, one per case, with its script and its call log.
class FakePortal {
  public:
    explicit FakePortal(const Json& script) : dir_("fake-portal") {
        std::ofstream(dir_.file("script.json")) << script.dump();
        child_ = std::make_unique<rilk::testing::Child>(
            std::vector<std::string>{"/usr/bin/python3", tavro::testing::tree_path(FAKE_PORTAL),
                                     dir_.file("script.json"), dir_.file("log.jsonl")});
        ready_ = child_->wait_for("ready", kLimit);
    }
    bool ready() const { return ready_; }
    std::string output() { return child_->pump(); }

    // Every record logged so far.
    std::vector<Json> log() const {
        std::vector<Json> out;
        std::ifstream in(dir_.file("log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            Json j = Json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }
    // The first record whose "call" (or "event") is name, waiting for it.
    std::optional<Json> wait_record(const std::string& name) const {
        std::optional<Json> found;
        wait_until([&] {
            for (const Json& r : log())
                if (r.value("call", "") == name || r.value("event", "") == name) {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool has(const std::string& name) const {
        for (const Json& r : log())
            if (r.value("call", "") == name || r.value("event", "") == name) return true;
        return false;
    }

  private:
    tavro::testing::TempDir dir_;
    std::unique_ptr<rilk::testing::Child> child_;
    bool ready_ = false;
};

}  // namespace share_test
