// Global shortcuts on a real X server (Xvfb), pressed with xdotool: the grab catches the
// key with its modifiers whatever lock is on, reports press and release on the grabber's
// own thread, lets other keys through, and refuses a shortcut that another X client holds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"

#include "desktop/shortcut.hpp"

namespace gs = tavro::desktop::global_shortcut;
using namespace std::chrono_literals;

namespace {

// What a grabber delivered, in order, and the threads it came on.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::string> threads;

    gs::KeyGrabber::Deliver deliver() {
        return [this](const gs::Shortcut& s, gs::ShortcutState state) {
            std::lock_guard lock(mutex);
            events.push_back(s.text() + (state == gs::ShortcutState::Pressed ? " down" : " up"));
            threads.push_back(tavro::current_thread_name());
            changed.notify_all();
        };
    }
    // Waits until `n` events came (generous: the server and xdotool may be slow).
    std::vector<std::string> wait(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return events.size() >= n; });
        return events;
    }
    // Waits until pred holds for the events so far (at least one).
    template <typename Pred>
    std::vector<std::string> wait_for(Pred pred) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return !events.empty() && pred(events); });
        return events;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
        threads.clear();
    }
};

void xdotool(const std::string& args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

gs::Shortcut shortcut(const char* text) {
    return *gs::parse_accelerator(text);
}

TEST(X11Shortcuts, GrabbedKeysArriveOnTheGrabbersThreadWithEveryLockAndOthersPassBy) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    Heard heard;
    auto grabber = gs::x11_grabber(heard.deliver());
    const auto mute = shortcut("Control+Shift+M");
    const auto ptt = shortcut("F8");
    const auto up = shortcut("ArrowUp");
    ASSERT_TRUE(grabber->grab(mute));
    ASSERT_TRUE(grabber->grab(ptt));
    ASSERT_TRUE(grabber->grab(up));

    // A key of no shortcut, and M without its modifiers, reach nobody; F8 marks the end.
    xdotool("key m");
    xdotool("key shift+m");
    xdotool("key ctrl+shift+m");
    xdotool("key F8");
    EXPECT_EQ(heard.wait(4),
              (std::vector<std::string>{"Control+Shift+KeyM down", "Control+Shift+KeyM up",
                                        "F8 down", "F8 up"}));
    {
        std::lock_guard lock(heard.mutex);
        for (const auto& t : heard.threads) EXPECT_EQ(t, "tavro-hotkeys");
    }

    // With Caps Lock, then Num Lock too, the same shortcuts still arrive.
    struct Lock {
        const char* key;
    } locks[] = {{"Caps_Lock"}, {"Num_Lock"}};
    for (const auto& l : locks) {
        heard.clear();
        xdotool(std::string("key ") + l.key);
        xdotool("key ctrl+shift+m Up");
        EXPECT_EQ(heard.wait(4),
                  (std::vector<std::string>{"Control+Shift+KeyM down", "Control+Shift+KeyM up",
                                            "ArrowUp down", "ArrowUp up"}))
            << "with " << l.key;
    }
    xdotool("key Caps_Lock Num_Lock");

    // Held: the press comes at keydown, the release at keyup, also when the modifier
    // went up first.
    heard.clear();
    xdotool("keydown F8");
    EXPECT_EQ(heard.wait(1).front(), "F8 down");
    xdotool("keyup F8");
    auto held = heard.wait(2);
    EXPECT_EQ(held.back(), "F8 up");
    for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_EQ(held[i], "F8 down");
    // Held long enough for the server's key repeat: more presses, one release.
    heard.clear();
    xdotool("keydown F8");
    EXPECT_GE(heard.wait(4).size(), 4u) << "the key repeat sent no more presses";
    xdotool("keyup F8");
    held = heard.wait_for([](const std::vector<std::string>& e) { return e.back() == "F8 up"; });
    EXPECT_EQ(held.back(), "F8 up");
    for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_EQ(held[i], "F8 down") << i;

    heard.clear();
    xdotool("keydown ctrl keydown shift keydown m keyup ctrl keyup shift");
    EXPECT_EQ(heard.wait(1).front(), "Control+Shift+KeyM down");
    xdotool("keyup m");
    EXPECT_EQ(heard.wait(2).back(), "Control+Shift+KeyM up");

    // Released grabs let the key through again.
    ASSERT_TRUE(grabber->ungrab(ptt));
    auto twice = grabber->ungrab(ptt);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "F8 is not grabbed");
    heard.clear();
    xdotool("key F8 Up");
    EXPECT_EQ(heard.wait(2), (std::vector<std::string>{"ArrowUp down", "ArrowUp up"}));
}

// A second grabber is a second X client: it cannot take what the first holds, until the
// first lets go.
TEST(X11Shortcuts, AShortcutAnotherClientHoldsIsRefusedUntilItIsReleased) {
    Heard first_heard, second_heard;
    auto first = gs::x11_grabber(first_heard.deliver());
    auto second = gs::x11_grabber(second_heard.deliver());
    const auto f9 = shortcut("Alt+F9");
    auto grabbed_first = first->grab(f9);
    ASSERT_TRUE(grabbed_first) << grabbed_first.error();
    auto refused = second->grab(f9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Alt+F9 is taken by another program");
    // The refused grab left nothing behind in the second client: the first still gets the
    // key whatever lock is on.
    xdotool("key Caps_Lock alt+F9 Caps_Lock");
    EXPECT_EQ(first_heard.wait(2), (std::vector<std::string>{"Alt+F9 down", "Alt+F9 up"}));
    ASSERT_TRUE(first->ungrab(f9));
    ASSERT_TRUE(second->grab(f9));
    xdotool("key alt+F9");
    EXPECT_EQ(second_heard.wait(2), (std::vector<std::string>{"Alt+F9 down", "Alt+F9 up"}));
    EXPECT_EQ(first_heard.wait(2).size(), 2u);
}

TEST(X11Shortcuts, NoDisplayRefusesEveryGrabWithTheReason) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":987", 1);
    auto grabber = gs::x11_grabber([](const gs::Shortcut&, gs::ShortcutState) {});
    auto refused = grabber->grab(shortcut("F8"));
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "global shortcuts need an X display, and \":987\" could not be opened");
}

}  // namespace
