// The layout event as pages receive it, the file picker and picked-file reader, and
// blocking work that holds no runtime worker, all over the fake desktop.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "base/runtime_asio.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"
#include "platform/keyring/keyring.hpp"
#include "platform/keyring/testing/keyring_test_access.hpp"

#include "tavro/app_context.hpp"
#include "tavro/layout.hpp"
#include "tavro/picker.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"

namespace {

using tavro::desktop::FakeDesktop;
using tavro::desktop::Json;

// An upper limit for waits that normally end as soon as their condition holds. Only a failing test
// takes this long.
constexpr auto kPatience = std::chrono::seconds(60);

// A started app on the fake desktop, with its own temporary directory. The XDG variables are set
// before the build, so paths read from the environment land in that directory. They stay set
// afterwards, until the next Services replaces them.
struct Services {
    FakeDesktop fake;
    std::filesystem::path dir = tavro::testing::make_temp_dir("tavro-services");
    Services() {
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        auto b = tavro::make_builder(true);
        b.args({"/opt/tavro/tavro-desktop"});
        auto app = fake.build(b, tavro::build_desktop_context());
        // Not fatal, since googletest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(app.has_value());
        fake.start();
    }
    // Subscribes a window through the same plugin command a page would use. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    void listen(const std::string& label, const std::string& event) {
        ASSERT_EQ(fake.invoke(label, "plugin:event|listen", Json{{"event", event}})["ok"], true);
    }
};

TEST(LayoutEvent, EveryWindowHearsEachAcceptedChange) {
    Services s;
    // A second window makes the difference between an event sent to all windows and one sent only
    // to the window that made the change.
    tavro::desktop::WindowSettings panel;
    panel.label = "panel-chat__9";
    ASSERT_TRUE(s.fake.app.create_window(panel).has_value());
    // Both windows subscribe before the first change, so neither can miss its event.
    s.listen("main", "layout:changed");
    s.listen("panel-chat__9", "layout:changed");
    struct Step {
        Json mutation;
        const char* event;  // nullptr: refused, no event
    };
    // The first tree change builds on revision 0 and makes revision 1. The second still names 0
    // and is refused, yet the command itself answers ok. The panel state counts its own revisions,
    // so the third step gives 1 again and not 2, even though its value is null.
    const Step steps[] = {
        {Json{{"kind", "tree"}, {"value", 1}, {"baseRevision", 0}},
         R"({"identity":"bob","domain":"tree","revision":1})"},
        {Json{{"kind", "tree"}, {"value", 2}, {"baseRevision", 0}}, nullptr},
        {Json{{"kind", "panelState"}, {"instanceId", "p"}, {"value", nullptr}},
         R"({"identity":"bob","domain":"panelState","instanceId":"p","revision":1})"},
    };
    std::vector<std::string> want;
    for (const auto& st : steps) {
        Json a = s.fake.invoke("panel-chat__9", "layout_set",
                               Json{{"identity", "bob"}, {"mutation", st.mutation}});
        EXPECT_EQ(a["ok"], true) << a.dump();
        if (st.event) want.push_back(st.event);
    }
    for (const char* label : {"main", "panel-chat__9"}) {
        // Waiting for at least the expected number lets the full comparison below catch a surplus
        // event that has already arrived, such as one for the refused step.
        ASSERT_TRUE(s.fake.drain_until(
            [&] { return s.fake.events(label, "layout:changed").size() >= want.size(); },
            kPatience));
        std::vector<std::string> got;
        // Events are compared as text, so the order of the keys is checked along with their
        // values.
        for (const auto& e : s.fake.events(label, "layout:changed")) got.push_back(e.dump());
        EXPECT_EQ(got, want) << label;
    }
}

TEST(Picker, AnswersUnsupportedAndServesOnlyPickedFiles) {
    Services s;
    struct Case {
        Json request;
        std::string error;
    };
    const std::string bad = "invalid args `request` for command `pick_files`: ";
    // The first three requests are well formed and get as far as the picker's answer: the unknown
    // key "other" is ignored, and an array is read by position as multiple, then extensions. The
    // others fail while the argument is decoded, each with the text for its first fault.
    const Case cases[] = {
        {Json{{"multiple", true}, {"extensions", {"png"}}}, "unsupported"},
        {Json{{"multiple", false}, {"extensions", Json::array()}, {"other", 1}}, "unsupported"},
        {Json::array({true, {"jpg", "mp4"}}), "unsupported"},
        {Json{{"extensions", {"png"}}}, bad + "missing field `multiple`"},
        {Json{{"multiple", true}}, bad + "missing field `extensions`"},
        {Json{{"multiple", "yes"}, {"extensions", Json::array()}},
         bad + "invalid type: string \"yes\", expected a boolean"},
        {Json{{"multiple", true}, {"extensions", {"png", 3}}},
         bad + "invalid type: integer `3`, expected a string"},
        {Json::array({true}),
         bad + "invalid length 1, expected struct PickRequest with 2 elements"},
        {Json(5), bad + "invalid type: integer `5`, expected struct PickRequest"},
    };
    for (const auto& c : cases) {
        Json a = s.fake.invoke("main", "pick_files", Json{{"request", c.request}});
        EXPECT_EQ(a["ok"], false) << c.request.dump();
        EXPECT_EQ(a["error"], c.error) << c.request.dump();
    }
    // Leaving out the whole argument gives a different text from a request that lacks one of its
    // fields.
    EXPECT_EQ(s.fake.invoke("main", "pick_files")["error"],
              "invalid args `request` for command `pick_files`: command pick_files missing "
              "required key request");

    // This is the state object the command itself reads, so paths inserted here count as picked
    // without any dialog.
    auto picked = s.fake.app.state<tavro::PickedFiles>();
    ASSERT_TRUE(picked);
    EXPECT_TRUE(picked->paths.lock()->empty()) << "the picker records nothing";
    const auto file = s.dir / "shot.png";
    const auto empty = s.dir / "empty";
    // The length is given because the fifth of the six bytes is zero; built from the bare literal,
    // the string would end after four.
    std::ofstream(file, std::ios::binary) << std::string("\x89PNG\0x", 6);
    std::ofstream(empty, std::ios::binary).flush();
    // Never created, but entered in the set below, so the read passes the check for picked files
    // and then fails to open the file.
    const auto gone = s.dir / "gone";
    picked->paths.lock()->insert({file.string(), empty.string(), gone.string()});
    auto read = [&](const std::string& path) {
        return s.fake.invoke("main", "read_picked_bytes", Json{{"path", path}});
    };
    struct Read {
        std::string path;
        std::optional<std::string> bytes;  // nullopt: an error
        std::string error;
    };
    // Paths are compared as text. The one with "/./" in it leads to the same shot.png, yet it is
    // refused because that spelling was never recorded.
    const Read reads[] = {
        {file.string(), std::string("\x89PNG\0x", 6), ""},
        {empty.string(), std::string(), ""},
        {gone.string(), std::nullopt, "No such file or directory"},
        {(s.dir / "." / "shot.png").string(), std::nullopt, "not a file this session picked"},
        {"/etc/passwd", std::nullopt, "not a file this session picked"},
    };
    // File content travels as Base64, so the zero byte and the byte above 127 survive the JSON
    // answer. An empty file is a success with no bytes, not an error.
    for (const auto& r : reads) {
        Json a = read(r.path);
        if (r.bytes) {
            ASSERT_EQ(a["ok"], true) << a.dump();
            auto bytes = tavro::base64_decode(a["bytes"].get<std::string>());
            ASSERT_TRUE(bytes);
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *r.bytes) << r.path;
        } else {
            EXPECT_EQ(a["error"], r.error) << r.path;
        }
    }
    EXPECT_EQ(s.fake.invoke("main", "read_picked_bytes")["error"],
              "invalid args `path` for command `read_picked_bytes`: command read_picked_bytes "
              "missing required key path");
    // Has to come last: once the lock is poisoned, even the file that was read before is refused.
    picked->paths.poison_for_test();
    EXPECT_EQ(read(file.string())["error"], "the picker's own bookkeeping is poisoned");
}

// A keyring whose every open waits until the test lets it go.
class GatedKeyring final : public tavro::platform::keyring::Keyring {
  public:
    std::expected<std::unique_ptr<tavro::platform::keyring::Entry>, tavro::platform::keyring::Error>
    open(std::string_view, std::string_view) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        // Waiting gives up the mutex, so many calls can stand here at once and release can still
        // take it. As open_ stays true, a call that comes after release passes straight through.
        cv_.wait(lock, [&] { return open_; });
        // Even after the gate opens the result is an error, so the commands end without any stored
        // entry.
        return std::unexpected(tavro::platform::keyring::Error{
            tavro::platform::keyring::Error::Kind::Failure, "gate"});
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

TEST(BlockingWork, HoldsNoRuntimeWorker) {
    Services s;
    auto store = s.fake.app.state<tavro::LayoutStore>();
    ASSERT_TRUE(store);
    auto gate = std::make_shared<GatedKeyring>();
    tavro::platform::keyring::KeyringTestAccess::set_current_keyring(gate);
    // Twice as many calls of each kind as there are workers. With 4 workers that is 8 layout and 8
    // keyring calls, so either kind alone would fill the pool if its calls waited on workers.
    const std::size_t calls = 2 * tavro::runtime::worker_count();
    std::atomic<std::size_t> answered{0};
    // Hands the command over without waiting for its answer. The fake's own invoke returns the
    // answer, so it could not be used for calls that are meant to hang.
    auto send = [&](const char* name, Json args) {
        tavro::desktop::Invoke inv;
        inv.command = name;
        inv.payload = std::move(args);
        inv.webview = {s.fake.app, "main", "main"};
        // Answers may come from different threads, hence the atomic counter. It is held by
        // reference, so the test has to see all answers before it returns.
        inv.resolver = tavro::desktop::Resolver([&](auto) { ++answered; });
        ASSERT_TRUE(tavro::invoke_handler(inv));
    };
    {
        // Every layout call waits for the store's lock, every keyring call at the gate.
        auto held = store->documents().lock();
        for (std::size_t i = 0; i < calls; ++i) {
            send("layout_get", Json{{"identity", "i" + std::to_string(i)}});
            // Odd rounds load the session and even ones ask for the fingerprint, so two different
            // commands wait at the gate.
            send(i % 2 ? "session_load" : "get_device_fingerprint", Json::object());
        }
        // A timer task still runs on the runtime meanwhile.
        auto ticks = std::make_shared<std::atomic<int>>(0);
        // The counter goes in as a parameter and not as a capture. Parameters are kept in the
        // coroutine's frame, while captures would die with the temporary lambda at the end of this
        // statement.
        tavro::runtime::spawn([](std::shared_ptr<std::atomic<int>> t) -> tavro::Task<> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (int i = 0; i < 5; ++i) {
                timer.expires_after(std::chrono::milliseconds(2));
                co_await timer.async_wait(boost::asio::use_awaitable);
                ++*t;
            }
        }(ticks));
        auto until = std::chrono::steady_clock::now() + kPatience;
        // Polls from the test's own thread, which is no runtime worker, and gives up at the
        // deadline instead of hanging.
        while (ticks->load() < 5 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(ticks->load(), 5);
        // No answers yet proves that the calls really were blocked while the timer ran. Without
        // this, five ticks would say little.
        EXPECT_EQ(answered.load(), 0u);
    }
    // The store's lock was given up at the end of the block above and the gate opens here; the two
    // kinds of calls need one each. Every round sent two calls, hence 2 * calls answers.
    gate->release();
    ASSERT_TRUE(s.fake.drain_until([&] { return answered.load() == 2 * calls; }, kPatience));
    // The keyring is set for the whole process, so the gate is taken out again for the tests that
    // follow.
    tavro::platform::keyring::KeyringTestAccess::set_current_keyring(nullptr);
}

}  // namespace
