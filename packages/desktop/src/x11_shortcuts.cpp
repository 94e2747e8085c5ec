// Global shortcuts on X11: passive key grabs on the root window over an XCB connection
// of our own, and a thread that reads its key events. Each shortcut is grabbed once for
// every combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock), so that it
// works whatever lock is on. XCB reports the failure of each grab request to its caller,
// so no process-wide X error handler is touched (GDK keeps its own).

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "desktop/shortcut.hpp"

namespace tavro::desktop::global_shortcut {

namespace {

constexpr std::uint16_t kShiftMask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kControlMask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kAltMask = XCB_MOD_MASK_1;
constexpr std::uint16_t kSuperMask = XCB_MOD_MASK_4;
constexpr std::uint16_t kShortcutMasks = kShiftMask | kControlMask | kAltMask | kSuperMask;

constexpr std::uint32_t kNumLockKeysym = 0xff7f;
constexpr std::uint32_t kScrollLockKeysym = 0xff14;

std::uint16_t x_modifiers(std::uint8_t m) {
    std::uint16_t out = 0;
    if (m & kShift) out |= kShiftMask;
    if (m & kControl) out |= kControlMask;
    if (m & kAlt) out |= kAltMask;
    if (m & kSuper) out |= kSuperMask;
    return out;
}

struct Grabbed {
    std::uint16_t modifiers = 0;
    std::vector<xcb_keycode_t> keycodes;
};

class X11Grabber : public KeyGrabber {
  public:
    explicit X11Grabber(Deliver deliver) : deliver_(std::move(deliver)) {
        int screen_number = 0;
        // A server that is still taking down connections that just closed may drop the
        // next new one during its setup; a second attempt gets through.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (conn_) xcb_disconnect(conn_);
            conn_ = xcb_connect(nullptr, &screen_number);
            if (!xcb_connection_has_error(conn_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
        }
        if (xcb_connection_has_error(conn_)) {
            const char* display = std::getenv("DISPLAY");
            why_ = fmt::format("global shortcuts need an X display, and {} could not be opened",
                               display ? fmt::format("\"{}\"", display) : std::string("none"));
            return;
        }
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            why_ = "the X display has no screen";
            return;
        }
        root_ = it.data->root;
        min_keycode_ = setup->min_keycode;
        max_keycode_ = setup->max_keycode;
        load_keyboard();
        // A window that nobody sees: the thread is woken through it when the grabber ends.
        wake_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, wake_, root_, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(conn_);
        auto thread = spawn_thread("tavro-hotkeys", [this] { read_events(); });
        if (!thread) {
            why_ = fmt::format("the shortcut thread could not start: {}", thread.error());
            return;
        }
        thread_ = std::move(*thread);
    }

    ~X11Grabber() override {
        if (thread_.joinable()) {
            xcb_client_message_event_t ev{};
            ev.response_type = XCB_CLIENT_MESSAGE;
            ev.format = 32;
            ev.window = wake_;
            ev.type = XCB_ATOM_NONE;
            xcb_send_event(conn_, 0, wake_, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&ev));
            xcb_flush(conn_);
            // A handler that dropped the last reference to us runs on that thread.
            if (std::this_thread::get_id() == reader_id_.load()) {
                thread_.detach();
                return;  // the connection stays with the detached thread's process
            }
            thread_.join();
        }
        if (conn_) xcb_disconnect(conn_);
    }

    std::expected<void, std::string> grab(const Shortcut& s) override {
        if (!why_.empty()) return std::unexpected(why_);
        const auto keysym = key_keysym(s.key);
        if (!keysym) return std::unexpected(fmt::format("`{}` is not a key name", s.key));
        std::lock_guard lock(mutex_);
        if (grabbed_.contains(s.text()))
            return std::unexpected(fmt::format("{} is already grabbed", s.text()));
        Grabbed g;
        g.modifiers = x_modifiers(s.modifiers);
        g.keycodes = keycodes_for(*keysym);
        if (g.keycodes.empty())
            return std::unexpected(fmt::format("the keyboard has no key for {}", s.key));
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> done;
        std::string failure;
        for (xcb_keycode_t code : g.keycodes) {
            for (std::uint16_t locks : lock_combinations()) {
                const std::uint16_t mods = g.modifiers | locks;
                xcb_void_cookie_t cookie = xcb_grab_key_checked(
                    conn_, 1, root_, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
                if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
                    failure = e->error_code == XCB_ACCESS
                                  ? fmt::format("{} is taken by another program", s.text())
                                  : fmt::format("the X server refused to grab {} (error {})",
                                                s.text(), e->error_code);
                    std::free(e);
                    break;
                }
                done.emplace_back(code, mods);
            }
            if (!failure.empty()) break;
        }
        if (!failure.empty()) {
            for (const auto& [code, mods] : done) xcb_ungrab_key(conn_, code, root_, mods);
            xcb_flush(conn_);
            return std::unexpected(failure);
        }
        shortcuts_[s.text()] = s;
        grabbed_[s.text()] = std::move(g);
        return {};
    }

    std::expected<void, std::string> ungrab(const Shortcut& s) override {
        if (!why_.empty()) return std::unexpected(why_);
        std::lock_guard lock(mutex_);
        auto it = grabbed_.find(s.text());
        if (it == grabbed_.end())
            return std::unexpected(fmt::format("{} is not grabbed", s.text()));
        for (xcb_keycode_t code : it->second.keycodes)
            for (std::uint16_t locks : lock_combinations())
                xcb_ungrab_key(conn_, code, root_, it->second.modifiers | locks);
        // Check the last request: the ungrabs are answered in order.
        xcb_void_cookie_t cookie =
            xcb_ungrab_key_checked(conn_, it->second.keycodes.front(), root_, it->second.modifiers);
        std::string failure;
        if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
            failure = fmt::format("the X server refused to release {} (error {})", s.text(),
                                  e->error_code);
            std::free(e);
        }
        grabbed_.erase(it);
        shortcuts_.erase(s.text());
        if (!failure.empty()) return std::unexpected(failure);
        return {};
    }

  private:
    // Keysyms per keycode and the masks of Num Lock and Scroll Lock (mutex_ held, or
    // before the thread starts).
    void load_keyboard() {
        const std::uint8_t count = static_cast<std::uint8_t>(max_keycode_ - min_keycode_ + 1);
        auto kc = xcb_get_keyboard_mapping(conn_, min_keycode_, count);
        xcb_get_keyboard_mapping_reply_t* reply =
            xcb_get_keyboard_mapping_reply(conn_, kc, nullptr);
        keysyms_.clear();
        per_code_ = 0;
        if (reply) {
            per_code_ = reply->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            const int n = xcb_get_keyboard_mapping_keysyms_length(reply);
            keysyms_.assign(syms, syms + n);
            std::free(reply);
        }
        num_lock_ = 0;
        scroll_lock_ = 0;
        auto mc = xcb_get_modifier_mapping(conn_);
        if (xcb_get_modifier_mapping_reply_t* mods =
                xcb_get_modifier_mapping_reply(conn_, mc, nullptr)) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
            const int per = mods->keycodes_per_modifier;
            const std::vector<xcb_keycode_t> num = keycodes_for(kNumLockKeysym);
            const std::vector<xcb_keycode_t> scroll = keycodes_for(kScrollLockKeysym);
            auto holds = [](const std::vector<xcb_keycode_t>& v, xcb_keycode_t c) {
                for (auto x : v)
                    if (x == c) return true;
                return false;
            };
            for (int m = 0; m < 8; ++m) {
                for (int k = 0; k < per; ++k) {
                    const xcb_keycode_t c = codes[m * per + k];
                    if (c == 0) continue;
                    if (holds(num, c)) num_lock_ |= static_cast<std::uint16_t>(1u << m);
                    if (holds(scroll, c)) scroll_lock_ |= static_cast<std::uint16_t>(1u << m);
                }
            }
            std::free(mods);
        }
        if (num_lock_ == 0) num_lock_ = XCB_MOD_MASK_2;
        // A lock that shares a mask with a shortcut modifier would swallow that modifier.
        num_lock_ &= static_cast<std::uint16_t>(~kShortcutMasks);
        scroll_lock_ &= static_cast<std::uint16_t>(~(kShortcutMasks | num_lock_));
    }

    // Keycodes whose first two levels (plain and shifted) carry the keysym.
    std::vector<xcb_keycode_t> keycodes_for(std::uint32_t keysym) const {
        std::vector<xcb_keycode_t> out;
        if (per_code_ == 0) return out;
        const std::size_t codes = keysyms_.size() / per_code_;
        for (std::size_t i = 0; i < codes; ++i) {
            for (std::size_t level = 0; level < std::min<std::size_t>(per_code_, 2); ++level) {
                if (keysyms_[i * per_code_ + level] == keysym) {
                    out.push_back(static_cast<xcb_keycode_t>(min_keycode_ + i));
                    break;
                }
            }
        }
        return out;
    }

    std::vector<std::uint16_t> lock_combinations() const {
        const std::uint16_t locks[] = {XCB_MOD_MASK_LOCK, num_lock_, scroll_lock_};
        std::vector<std::uint16_t> out{0};
        for (std::uint16_t l : locks) {
            if (l == 0) continue;
            const std::size_t n = out.size();
            for (std::size_t i = 0; i < n; ++i) out.push_back(out[i] | l);
        }
        return out;
    }

    // The shortcut a key press stands for (mutex_ held).
    std::optional<Shortcut> match(xcb_keycode_t code, std::uint16_t state) const {
        const std::uint16_t mods = state & kShortcutMasks;
        for (const auto& [text, g] : grabbed_) {
            if (g.modifiers != mods) continue;
            for (auto c : g.keycodes)
                if (c == code) return shortcuts_.at(text);
        }
        return std::nullopt;
    }

    // The next event if one comes within a short while (a repeat's press follows its
    // release at once); nothing otherwise.
    xcb_generic_event_t* next_event_soon() {
        if (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) return e;
        pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
        (void)::poll(&p, 1, 30);
        return xcb_poll_for_event(conn_);
    }

    void read_events() {
        reader_id_.store(std::this_thread::get_id());
        // Keys held down by a grab, with the shortcut their press reported: the release
        // reports the same shortcut even when a modifier went up first.
        std::map<xcb_keycode_t, Shortcut> held;
        xcb_generic_event_t* pending = nullptr;
        while (true) {
            xcb_generic_event_t* ev = pending ? pending : xcb_wait_for_event(conn_);
            pending = nullptr;
            if (!ev) return;  // the connection is gone
            const std::uint8_t type = ev->response_type & 0x7f;
            if (type == XCB_CLIENT_MESSAGE &&
                reinterpret_cast<xcb_client_message_event_t*>(ev)->window == wake_) {
                std::free(ev);
                return;
            }
            if (type == XCB_KEY_PRESS) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                std::optional<Shortcut> s;
                if (auto it = held.find(k->detail); it != held.end()) {
                    s = it->second;
                } else {
                    std::lock_guard lock(mutex_);
                    s = match(k->detail, k->state);
                }
                if (s) {
                    held[k->detail] = *s;
                    deliver_(*s, ShortcutState::Pressed);
                }
            } else if (type == XCB_KEY_RELEASE) {
                auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
                auto it = held.find(k->detail);
                if (it != held.end()) {
                    // The server's key repeat sends a release and a press of the same key
                    // at the same time: the key is still down, so only the press counts.
                    // The press may reach us a moment after the release.
                    xcb_generic_event_t* next = next_event_soon();
                    if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
                        auto* p = reinterpret_cast<xcb_key_press_event_t*>(next);
                        if (p->detail == k->detail && p->time == k->time) {
                            std::free(ev);
                            pending = next;
                            continue;
                        }
                    }
                    pending = next;
                    const Shortcut s = it->second;
                    held.erase(it);
                    deliver_(s, ShortcutState::Released);
                }
            } else if (type == XCB_MAPPING_NOTIFY) {
                std::lock_guard lock(mutex_);
                load_keyboard();
            }
            std::free(ev);
        }
    }

    Deliver deliver_;
    xcb_connection_t* conn_ = nullptr;
    std::string why_;  // set when nothing can be grabbed
    xcb_window_t root_ = 0;
    xcb_window_t wake_ = 0;
    xcb_keycode_t min_keycode_ = 8, max_keycode_ = 255;
    JoinHandle thread_;
    std::atomic<std::thread::id> reader_id_{};

    std::mutex mutex_;
    std::vector<xcb_keysym_t> keysyms_;
    std::size_t per_code_ = 0;
    std::uint16_t num_lock_ = 0, scroll_lock_ = 0;
    std::map<std::string, Grabbed> grabbed_;
    std::map<std::string, Shortcut> shortcuts_;
};

}  // namespace

std::unique_ptr<KeyGrabber> x11_grabber(KeyGrabber::Deliver deliver) {
    return std::make_unique<X11Grabber>(std::move(deliver));
}

}  // namespace tavro::desktop::global_shortcut
