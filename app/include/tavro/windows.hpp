#pragma once
// Window commands.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"

namespace tavro {

inline constexpr desktop::Rgba kOpaqueBackground{16, 16, 20, 255};

std::expected<void, std::string> set_window_opaque(const desktop::Window& window, bool opaque);
std::expected<void, std::string> close_panel_window(const desktop::App& app,
                                                    std::string_view instance_id);
std::expected<void, std::string> focus_panel_window(const desktop::App& app,
                                                    std::string_view instance_id);
void open_devtools(const desktop::Window& window);

// The ends of each window's page (its web process crashed or was ended): a page is
// loaded again unless it ended kMaxPageEnds times within kPageEndSpan.
class PageRestarts {
  public:
    static constexpr std::size_t kMaxPageEnds = 3;
    static constexpr std::chrono::seconds kPageEndSpan{60};
    // Notes an end of the page of `label` at `now`; true: load it again, false: give up.
    bool note_end(const std::string& label, std::chrono::steady_clock::time_point now);
    // A person asked for the page again: its earlier ends no longer count.
    void forget(const std::string& label);

  private:
    std::mutex mutex_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> ends_;
};

// The page of a window ended: logged with its reason; the microphone is muted at once
// (a call runs on without the page that steers it) and the page is loaded again, where it
// reads the call's state. A page that keeps ending is given up: the call is left and the
// window shows page_stopped_notice, whose buttons load the page again or quit (close a panel).
void on_page_ended(const desktop::Window& window, std::string_view reason);
// What a window whose page was given up says; `reason` tells how the page ended.
desktop::WindowNotice page_stopped_notice(std::string_view label, std::string_view reason);

// Background of panel windows and their web views.
inline constexpr desktop::Rgba kPanelBackground{16, 16, 20, 255};

struct PanelRequest {
    std::string instance_id;
    std::string section;
    std::optional<double> x, y, width, height;
};
// Creates the panel window "panel-<section>__<instanceId>" (main thread).
std::expected<void, std::string> open_panel_window(const desktop::App& app,
                                                   const PanelRequest& request);

}  // namespace tavro
