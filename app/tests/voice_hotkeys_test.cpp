// The voice hotkeys and the arrange-mode keys through the router, over the fake key
// grabber: how the configuration is read, what is grabbed and released in which order,
// what each press queues or emits, and the keys that two registrations want at once.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "desktop/plugins.hpp"
#include "desktop/testing/fake.hpp"
#include "desktop/testing/fake_shortcuts.hpp"
#include "sylde/core/queues.hpp"

#include "tavro/router.hpp"
#include "tavro/voice/hotkeys.hpp"

using sylde::ControllerCommand;
using tavro::desktop::Json;
namespace gs = tavro::desktop::global_shortcut;
namespace voice = tavro::voice;

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* kUserLower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

std::string inv_msg(const std::string& key, const std::string& why) {
    return "invalid args `" + key + "` for command `voice_set_hotkeys`: " + why;
}

gs::Shortcut key(const char* text) {
    return *gs::parse_accelerator(text);
}

struct Answer {
    bool ok = false;
    Json value;
};

struct Hotkeys : ::testing::Test {
    tavro::desktop::FakeDesktop fake;
    gs::FakeGrabber grabber;
    std::shared_ptr<voice::HotkeyState> state = std::make_shared<voice::HotkeyState>();
    std::optional<sylde::CommandReceiver> queue;
    tavro::testing::CapturingLogger& log = tavro::testing::CapturingLogger::installed();

    void SetUp() override {
        log.clear();
        auto [handle, receiver] = sylde::controller_channel();
        queue.emplace(std::move(receiver));
        tavro::desktop::Builder b;
        b.plugin(gs::init(grabber.factory()));
        b.manage(std::make_shared<sylde::ControllerHandle>(std::move(handle)));
        b.manage(state);
        b.invoke_handler(tavro::invoke_handler);
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.hotkeys-test";
        tavro::desktop::WindowSettings main;
        main.label = "main";
        ctx.windows.push_back(main);
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
        for (const char* e : {"overlay://arrange-toggle", "overlay://arrange-key"})
            ASSERT_EQ(fake.invoke("main", "plugin:event|listen", Json{{"event", e}})["ok"], true);
    }

    Answer call(const std::string& name, Json args) {
        Json m = fake.invoke("main", name, std::move(args));
        if (m.value("ok", false)) return Answer{true, m["value"]};
        return Answer{false, m["error"]};
    }
    Answer set(Json config) {
        return call("voice_set_hotkeys", Json{{"config", std::move(config)}});
    }
    Answer arrange(bool on) { return call("voice_overlay_arrange_keys", Json{{"on", on}}); }

    std::vector<std::optional<std::string>> texts() {
        auto b = state->bindings.lock();
        return {b->texts.begin(), b->texts.end()};
    }
    std::vector<std::string> arrange_names() {
        std::vector<std::string> out;
        for (const auto& k : *state->arrange_keys.lock()) out.push_back(k.name);
        return out;
    }
    std::vector<std::string> grabbed() {
        std::vector<std::string> out;
        for (const auto& s : grabber.grabbed()) out.push_back(s.text());
        return out;
    }
    std::vector<ControllerCommand> queued() {
        std::vector<ControllerCommand> out;
        while (auto c = queue->raw().try_recv()) out.push_back(std::move(*c));
        return out;
    }
    std::vector<Json> events(const char* name) {
        fake.drain();
        return fake.events("main", name);
    }
};

template <typename T>
const T* as(const ControllerCommand& c) {
    return std::get_if<T>(&c.command);
}

const std::vector<std::string> kTen = {"ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Equal",
                                       "Minus",   "Digit1",    "Digit2",    "Digit3",     "Tab"};

}  // namespace

TEST_F(Hotkeys, TheConfigurationReadsAsObjectOrArrayAndBadOnesChangeNothing) {
    using T = std::vector<std::optional<std::string>>;
    const std::nullopt_t no = std::nullopt;
    struct Good {
        Json config;
        T texts;
        std::vector<std::string> grabbed;
    } good[] = {
        {Json::object(), {no, no, no, no, no}, {}},
        {Json{{"pushToTalk", "F8"}, {"leave", nullptr}, {"whisperTo", {kUser}}, {"extra", 1}},
         {"F8", no, no, no, no},
         {"F8"}},
        {Json::array({"F8", nullptr, nullptr, nullptr}), {"F8", no, no, no, no}, {"F8"}},
        {Json::array({nullptr, "Control+Shift+M", "F9", "F7", "Control+Alt+A", {kUser}}),
         {no, "Control+Shift+M", "F9", "F7", "Control+Alt+A"},
         {"Control+Shift+KeyM", "F7", "F9", "Control+Alt+KeyA"}},
    };
    for (const auto& g : good) {
        Answer a = set(g.config);
        ASSERT_TRUE(a.ok) << g.config << ": " << a.value;
        EXPECT_TRUE(a.value.is_null());
        EXPECT_EQ(texts(), g.texts) << g.config;
        EXPECT_EQ(grabbed(), g.grabbed) << g.config;
    }

    struct Bad {
        Json config;
        std::string why;
    } bad[] = {
        {Json::array({"F8", nullptr, nullptr}),
         "invalid length 3, expected struct HotkeyConfig with 6 elements"},
        {Json::array({"F8", nullptr, nullptr, nullptr, nullptr, Json::array(), nullptr}),
         "invalid length 7, expected struct HotkeyConfig with 6 elements"},
        {Json("F8"), "invalid type: string \"F8\", expected struct HotkeyConfig"},
        {Json(nullptr), "invalid type: null, expected struct HotkeyConfig"},
        {Json{{"pushToTalk", 1}}, "invalid type: integer `1`, expected a string"},
        {Json{{"whisperTo", "x"}}, "invalid type: string \"x\", expected a sequence"},
        {Json{{"whisperTo", {1}}}, "invalid type: integer `1`, expected a UUID string"},
        {Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid type: null, expected a sequence"},
    };
    for (const auto& b : bad) {
        Answer a = set(b.config);
        ASSERT_FALSE(a.ok) << b.config;
        EXPECT_EQ(a.value, inv_msg("config", b.why)) << b.config;
    }
    Answer not_uuid = set(Json{{"pushToTalk", "F1"}, {"whisperTo", {kUser, "not-a-uuid"}}});
    ASSERT_FALSE(not_uuid.ok);
    EXPECT_TRUE(
        not_uuid.value.get<std::string>().starts_with(inv_msg("config", "UUID parsing failed: ")))
        << not_uuid.value;
    Answer missing = call("voice_set_hotkeys", Json::object());
    EXPECT_EQ(missing.value,
              inv_msg("config", "command voice_set_hotkeys missing required key config"));
    // Nothing of the refused ones reached the state or the grabs.
    EXPECT_EQ(texts(), good[3].texts);
    EXPECT_EQ(grabbed(), good[3].grabbed);
}

TEST_F(Hotkeys, ActionsRegisterInOrderAndAnInvalidTextStopsHalfWayKeepingWhatWasBound) {
    Json all{{"pushToTalk", "F1"},
             {"toggleMute", "F2"},
             {"leave", "F3"},
             {"whisper", "F4"},
             {"arrange", "F5"}};
    ASSERT_TRUE(set(all).ok);
    ASSERT_TRUE(set(all).ok);
    EXPECT_EQ(grabber.log(), (std::vector<std::string>{
                                 "grab F1", "grab F2", "grab F4", "grab F3", "grab F5", "ungrab F1",
                                 "ungrab F2", "ungrab F3", "ungrab F4", "ungrab F5", "grab F1",
                                 "grab F2", "grab F4", "grab F3", "grab F5"}));

    Answer a = set(Json{{"pushToTalk", "F8"}, {"toggleMute", "Control+"}, {"leave", "F9"}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, (Json{{"code", "voice.error.hotkey_invalid"},
                             {"message", "Control+: the accelerator has an empty part"}}));
    EXPECT_EQ(grabbed(), std::vector<std::string>{"F8"});
    EXPECT_EQ(texts(), (std::vector<std::optional<std::string>>{"F8", "Control+", "F9",
                                                                std::nullopt, std::nullopt}));
    // The next configuration releases F8 and passes over the text that never parsed.
    ASSERT_TRUE(set(Json::object()).ok);
    EXPECT_TRUE(grabbed().empty());
    EXPECT_EQ(grabber.log().back(), "ungrab F8");
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "global shortcut"), 0u);
}

TEST_F(Hotkeys, ARefusedShortcutIsLoggedAndTheCommandStillSucceeds) {
    grabber.take(key("F10"));
    ASSERT_TRUE(set(Json{{"pushToTalk", "F8"}, {"toggleMute", "f8"}, {"leave", "F10"}}).ok);
    EXPECT_EQ(grabbed(), std::vector<std::string>{"F8"});
    EXPECT_EQ(log.count(tavro::log::Level::Warn,
                        "global shortcut f8 could not be bound: F8 is already registered"),
              1u);
    EXPECT_EQ(log.count(tavro::log::Level::Warn,
                        "global shortcut F10 could not be bound: F10 is taken by another program"),
              1u);
    // Only what was bound is released: F8 once.
    ASSERT_TRUE(set(Json::object()).ok);
    auto l = grabber.log();
    EXPECT_EQ(std::count(l.begin(), l.end(), "ungrab F8"), 1);
}

TEST_F(Hotkeys, PressesQueueTheirCommandsAndTheArrangeKeyEmitsItsToggle) {
    ASSERT_TRUE(set(Json{{"pushToTalk", "F8"},
                         {"toggleMute", "Control+Shift+M"},
                         {"leave", "F9"},
                         {"whisper", "F7"},
                         {"arrange", "Control+Alt+A"},
                         {"whisperTo", {kUser}}})
                    .ok);
    ASSERT_TRUE(grabber.press(key("F8")));
    ASSERT_TRUE(grabber.press(key("F8")));
    ASSERT_TRUE(grabber.release(key("F8")));
    ASSERT_TRUE(grabber.press(key("F7")));
    ASSERT_TRUE(grabber.release(key("F7")));
    ASSERT_TRUE(grabber.press(key("F9")));
    ASSERT_TRUE(grabber.release(key("F9")));
    auto q = queued();
    ASSERT_EQ(q.size(), 6u);
    for (int i : {0, 1}) EXPECT_TRUE(as<ControllerCommand::PushToTalk>(q[i])->held) << i;
    EXPECT_FALSE(as<ControllerCommand::PushToTalk>(q[2])->held);
    auto* whisper = as<ControllerCommand::Whisper>(q[3]);
    ASSERT_TRUE(whisper && whisper->user_ids);
    ASSERT_EQ(whisper->user_ids->size(), 1u);
    EXPECT_EQ((*whisper->user_ids)[0].to_string(), kUserLower);
    ASSERT_TRUE(as<ControllerCommand::Whisper>(q[4]));
    EXPECT_FALSE(as<ControllerCommand::Whisper>(q[4])->user_ids.has_value());
    EXPECT_TRUE(as<ControllerCommand::Leave>(q[5]));

    // Toggle mute asks for the state and sends the opposite, once per press.
    ASSERT_TRUE(grabber.press(key("Control+Shift+M")));
    ASSERT_TRUE(grabber.release(key("Control+Shift+M")));
    std::optional<ControllerCommand> get;
    ASSERT_TRUE(fake.drain_until([&] { return (get = queue->raw().try_recv()).has_value(); }, 30s));
    auto* ask = std::get_if<ControllerCommand::GetState>(&get->command);
    ASSERT_TRUE(ask);
    sylde::VoiceSnapshot snapshot;
    snapshot.muted = true;
    ASSERT_TRUE(ask->reply.send(snapshot));
    std::optional<ControllerCommand> mute;
    ASSERT_TRUE(
        fake.drain_until([&] { return (mute = queue->raw().try_recv()).has_value(); }, 30s));
    ASSERT_TRUE(as<ControllerCommand::SetMute>(*mute));
    EXPECT_FALSE(as<ControllerCommand::SetMute>(*mute)->muted);
    EXPECT_TRUE(queued().empty());

    ASSERT_TRUE(grabber.press(key("Control+Alt+A")));
    ASSERT_TRUE(grabber.release(key("Control+Alt+A")));
    EXPECT_EQ(events("overlay://arrange-toggle"), std::vector<Json>{Json(nullptr)});

    // An empty whisper list is sent as an empty list, its release as none.
    ASSERT_TRUE(set(Json{{"whisper", "F7"}}).ok);
    ASSERT_TRUE(grabber.press(key("F7")));
    ASSERT_TRUE(grabber.release(key("F7")));
    q = queued();
    ASSERT_EQ(q.size(), 2u);
    ASSERT_TRUE(as<ControllerCommand::Whisper>(q[0])->user_ids.has_value());
    EXPECT_TRUE(as<ControllerCommand::Whisper>(q[0])->user_ids->empty());
    EXPECT_FALSE(as<ControllerCommand::Whisper>(q[1])->user_ids.has_value());
}

TEST_F(Hotkeys, ArrangeKeysEmitOnlyWhileOnAndNeverTakeAVoiceHotkeyAway) {
    ASSERT_TRUE(arrange(false).ok);
    EXPECT_TRUE(grabber.log().empty());
    ASSERT_TRUE(arrange(true).ok);
    ASSERT_TRUE(arrange(true).ok);
    EXPECT_EQ(grabbed(), kTen);
    EXPECT_EQ(arrange_names(), kTen);
    for (const auto& k : kTen) {
        ASSERT_TRUE(grabber.press(key(k.c_str())));
        ASSERT_TRUE(grabber.release(key(k.c_str())));
    }
    std::vector<Json> keys;
    for (const auto& k : kTen) keys.emplace_back(k);
    EXPECT_EQ(events("overlay://arrange-key"), keys);
    ASSERT_TRUE(arrange(false).ok);
    EXPECT_TRUE(grabbed().empty());
    EXPECT_TRUE(arrange_names().empty());

    // A voice hotkey on Tab keeps it: arrange mode records the refused key but does not
    // release it when it ends.
    ASSERT_TRUE(set(Json{{"pushToTalk", "Tab"}}).ok);
    ASSERT_TRUE(arrange(true).ok);
    EXPECT_EQ(arrange_names(), kTen);
    EXPECT_EQ(log.count(tavro::log::Level::Warn,
                        "global shortcut Tab could not be bound: Tab is already registered"),
              1u);
    ASSERT_TRUE(arrange(false).ok);
    EXPECT_EQ(grabbed(), std::vector<std::string>{"Tab"});
    (void)queued();
    ASSERT_TRUE(grabber.press(key("Tab")));
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(as<ControllerCommand::PushToTalk>(q[0])->held);

    // And the other way round: a voice hotkey refused because arrange mode holds the key
    // does not release the arrange key when the hotkeys change.
    ASSERT_TRUE(set(Json::object()).ok);
    ASSERT_TRUE(arrange(true).ok);
    ASSERT_TRUE(set(Json{{"pushToTalk", "ArrowUp"}}).ok);
    ASSERT_TRUE(set(Json::object()).ok);
    const std::size_t before = events("overlay://arrange-key").size();
    ASSERT_TRUE(grabber.press(key("ArrowUp")));
    EXPECT_EQ(events("overlay://arrange-key").size(), before + 1);
}

TEST_F(Hotkeys, PoisonedLocksAnswerTheInternalErrorAndChangeNothing) {
    ASSERT_TRUE(set(Json{{"pushToTalk", "F8"}}).ok);
    state->bindings.poison_for_test();
    Answer a = set(Json::object());
    EXPECT_EQ(a.value,
              (Json{{"code", "voice.error.internal"}, {"message", "hotkey state lock poisoned"}}));
    EXPECT_EQ(grabbed(), std::vector<std::string>{"F8"});
    state->arrange_keys.poison_for_test();
    Answer b = arrange(true);
    EXPECT_EQ(b.value,
              (Json{{"code", "voice.error.internal"}, {"message", "hotkey state lock poisoned"}}));
    EXPECT_EQ(grabbed(), std::vector<std::string>{"F8"});
    Answer c = call("voice_overlay_arrange_keys", Json{{"on", "yes"}});
    EXPECT_EQ(c.value,
              "invalid args `on` for command `voice_overlay_arrange_keys`: invalid type: "
              "string \"yes\", expected a boolean");
}
