#pragma once
// Headless desktop for unit tests: an application over the fake backend
// (fake_backend.hpp), whose pages the test simulates.

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "desktop/testing/fake_backend.hpp"

namespace tavro::desktop {

// Test helper: builds an application over the fake and simulates pages.
class FakeDesktop {
  public:
    explicit FakeDesktop(
        std::shared_ptr<FakeBackend::Shared> shared = std::make_shared<FakeBackend::Shared>())
        : shared(std::move(shared)) {}
    // Pending and later main-thread jobs are dropped: tasks awaiting them see their reply
    // channel close and end, releasing the application.
    ~FakeDesktop() {
        std::deque<std::function<void()>> pending;
        {
            std::lock_guard lock(shared->queue_mutex);
            shared->closed = true;
            pending.swap(shared->queue);
        }
        pending.clear();
    }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    std::expected<App, std::string> build(Builder& builder, Context context) {
        auto b = std::make_unique<FakeBackend>(shared);
        backend = b.get();
        auto app = builder.build_with(std::move(context), std::move(b));
        if (app) this->app = *app;
        return app;
    }
    // Creates the start windows and runs the setup hook, like the real loop's first turn.
    void start() { (void)app.run(); }
    void drain() { backend->drain(); }
    // Turns the loop until pred() holds or the time is up (for work posted from other threads).
    template <typename Pred>
    bool drain_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // A page of `label` invokes a command; returns the answer message after the queue drained.
    Json invoke(const std::string& label, const std::string& command,
                Payload payload = Json::object()) {
        static std::uint64_t next_id = 1;
        std::uint64_t id = next_id++;
        Json msg{{"id", id}, {"cmd", command}};
        if (auto* b = std::get_if<Bytes>(&payload)) {
            msg["bytes"] = base64_encode(std::span<const std::uint8_t>(*b));
        } else {
            msg["payload"] = std::get<Json>(payload);
        }
        core_on_page_message(*shared->core, label, msg.dump(), true);
        Json found = nullptr;
        drain_until([&] {
            auto it = shared->windows.find(label);
            if (it == shared->windows.end()) return true;
            for (const auto& m : it->second.delivered) {
                if (m.value("kind", "") == "answer" && m.value("id", 0ull) == id) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void request_close(const std::string& label) {
        core_on_window_event(*shared->core, label, WindowEventKind::CloseRequested);
        drain();
    }
    // A button of the notice shown in the window is chosen; false when none is shown or the
    // button is not there.
    bool choose_notice(const std::string& label, std::size_t button) {
        auto it = shared->windows.find(label);
        if (it == shared->windows.end() || !it->second.notice ||
            button >= it->second.notice->buttons.size())
            return false;
        auto chosen = std::move(it->second.notice_choice);
        it->second.notice.reset();
        it->second.notice_choice = nullptr;
        if (chosen) chosen(button);
        drain();
        return true;
    }
    // The web process of the window's page ends.
    void end_web_process(const std::string& label, std::string reason = "crashed") {
        core_on_window_event(*shared->core, label, WindowEventKind::WebProcessTerminated,
                             std::move(reason));
        drain();
    }
    std::vector<Json> events(const std::string& label, const std::string& event) const {
        std::vector<Json> out;
        auto it = shared->windows.find(label);
        if (it == shared->windows.end()) return out;
        for (const auto& m : it->second.delivered) {
            if (m.value("kind", "") == "event" && m.value("event", "") == event)
                out.push_back(m["payload"]);
        }
        return out;
    }

    std::shared_ptr<FakeBackend::Shared> shared;
    FakeBackend* backend = nullptr;
    App app;
};

}  // namespace tavro::desktop
