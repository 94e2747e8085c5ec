/*
 * Puts the display, file and event-loop interfaces on GTK. The display and file classes declare no
 * data of their own, while the loop keeps a thread id, a running flag and an exit code. start()
 * has to be called on the main thread before on_main_thread() can give a useful answer. Work from
 * elsewhere goes through post(), which hands it to gtk_post.
 */
#pragma once
// The display, the user's folders and image files, and the main loop.

#include <thread>

#include "gtk_backend/shared.hpp"

namespace tavro::desktop {

class GtkDisplay : public DisplayBackend {
  public:
    std::vector<MonitorInfo> monitors() override;
    std::expected<Point, std::string> cursor_position() override;
    std::string theme() override;
};

class GtkFiles : public FileBackend {
  public:
    std::optional<std::string> user_dir(UserDir dir) override;
    std::string temp_dir() override;
    std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t max_rgba_bytes) override;
    std::expected<void, std::string> write_png(const std::string& path, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const std::uint8_t> rgba) override;
};

class GtkLoop : public EventLoop {
  public:
    // The calling thread is the main thread from here on.
    void start() { main_thread_ = std::this_thread::get_id(); }

    void post(std::function<void()> fn) override { gtk_post(std::move(fn)); }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    int run_loop() override;
    void quit_loop(int code) override;

  private:
    // Until start() runs this id stands for no thread, so on_main_thread() is false for every
    // caller.
    std::thread::id main_thread_;
    bool running_ = false;
    int exit_code_ = 0;
};

}  // namespace tavro::desktop
