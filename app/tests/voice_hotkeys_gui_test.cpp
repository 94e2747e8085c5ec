// The voice hotkeys on a real X server (Xvfb), pressed with xdotool, in a real call on the
// loopback voice service (tests/peers/voice_service.py): push-to-talk opens and closes the
// capture gate (the service sees the producer resumed and paused), toggle mute, whisper and
// leave act, the arrange hotkey emits its toggle, the arrange-mode keys emit their events
// only while on, and an accelerator that does not parse is answered as invalid.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/plugins.hpp"
#include "desktop/testing/fake.hpp"
#include "platform/audio/testing/fake.hpp"

#include "sylde/testing/signaling_service.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/voice/hotkeys.hpp"

using tavro::desktop::Json;
namespace pa = tavro::platform::audio;
namespace gs = tavro::desktop::global_shortcut;

namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "5d1e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6";
constexpr const char* kBob = "00000000-0000-4000-8000-0000000000bb";

void xdotool(const std::string& args) {
    const std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The server's key repeat off for the test's presses: a held key then sends one press and
// one release, so the frames the service sees follow the key strokes one to one.
void set_key_repeat(bool on) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    for (int i = 0; i < 5 && xcb_connection_has_error(c); ++i) {
        xcb_disconnect(c);
        c = xcb_connect(nullptr, nullptr);
    }
    ASSERT_FALSE(xcb_connection_has_error(c));
    const std::uint32_t mode = on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
    auto cookie = xcb_change_keyboard_control_checked(c, XCB_KB_AUTO_REPEAT_MODE, &mode);
    xcb_generic_error_t* e = xcb_request_check(c, cookie);
    EXPECT_EQ(e, nullptr);
    std::free(e);
    xcb_disconnect(c);
}

struct HotkeysInACall : ::testing::Test {
    tavro::desktop::FakeDesktop fake;
    std::shared_ptr<pa::FakeHost> host = pa::FakeHost::create();
    std::shared_ptr<tavro::voice::HotkeyState> state =
        std::make_shared<tavro::voice::HotkeyState>();
    std::size_t frames_seen = 0;

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
        set_key_repeat(false);
        host->add_device(pa::fake_microphone("mic", "Fake Mic"));
        host->add_device(pa::fake_speaker("spk"));
        host->set_default_input("mic");
        host->set_default_output("spk");
        pa::HostTestAccess::set_current_host(host);
        tavro::desktop::Builder b;
        b.plugin(gs::init());
        b.manage(state);
        b.invoke_handler(tavro::invoke_handler);
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.hotkeys-gui-test";
        ctx.version = "0.1.0";
        tavro::desktop::WindowSettings main;
        main.label = "main";
        ctx.windows.push_back(main);
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
        for (auto name : {"voice://connection-state", "voice://self-state",
                          "overlay://arrange-toggle", "overlay://arrange-key"})
            ASSERT_EQ(fake.invoke("main", "plugin:event|listen", Json{{"event", name}})["ok"],
                      true);
    }
    void TearDown() override {
        pa::HostTestAccess::set_current_host(nullptr);
        set_key_repeat(true);
    }

    Json call(const std::string& name, Json args) {
        Json m = fake.invoke("main", name, std::move(args));
        return m.value("ok", false) ? Json{{"ok", m["value"]}} : Json{{"error", m["error"]}};
    }
    // Waits until the page has `n` events of the name; their payloads.
    std::vector<Json> events(const std::string& name, std::size_t n) {
        std::vector<Json> got;
        fake.drain_until(
            [&] {
                got = fake.events("main", name);
                return got.size() >= n;
            },
            60s);
        return got;
    }
    // The next frame the connection sent with one of the ops, as "OP d-text"; "none".
    std::string received(sylde::test::VoiceService& service, int conn,
                         const std::vector<std::string>& ops) {
        std::string out = "none";
        service.find_from(
            frames_seen,
            [&](const Json& j) {
                if (j.value("event", "") != "recv" || j.value("conn", 0) != conn) return false;
                auto frame = Json::parse(j.value("text", ""), nullptr, false);
                if (!frame.is_object()) return false;
                const std::string op = frame.value("op", "");
                if (std::find(ops.begin(), ops.end(), op) == ops.end()) return false;
                out = frame.contains("d") ? op + " " + frame["d"].dump() : op;
                return true;
            },
            60s);
        return out;
    }
};

}  // namespace

TEST_F(HotkeysInACall, EveryHotkeyActsOnTheCallAndArrangeKeysOnlyWhileOn) {
    sylde::test::VoiceService service;
    ASSERT_TRUE(service.ok()) << "the voice service did not start";
    tavro::start_voice_controller(fake.app);

    // An accelerator that does not parse: the invalid answer, the ones before it bound.
    Json invalid = call("voice_set_hotkeys", Json{{"config",
                                                   {{"pushToTalk", "F8"},
                                                    {"toggleMute", "Control+Shift+"},
                                                    {"leave", "Control+Shift+L"}}}});
    EXPECT_EQ(invalid,
              (Json{{"error",
                     {{"code", "voice.error.hotkey_invalid"},
                      {"message", "Control+Shift+: the accelerator has an empty part"}}}}));
    auto registry = fake.app.state<gs::GlobalShortcut>();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->is_registered(*gs::parse_accelerator("F8")));
    EXPECT_FALSE(registry->is_registered(*gs::parse_accelerator("Control+Shift+L")));

    ASSERT_EQ(call("voice_set_hotkeys", Json{{"config",
                                              {{"pushToTalk", "F8"},
                                               {"toggleMute", "Control+Shift+M"},
                                               {"leave", "Control+Shift+L"},
                                               {"whisper", "F7"},
                                               {"arrange", "Control+Alt+A"},
                                               {"whisperTo", {kBob}}}}}),
              (Json{{"ok", nullptr}}));
    ASSERT_EQ(
        call("voice_join",
             Json{{"roomId", kRoom}, {"gatewayUrl", service.plain_url()}, {"token", "alice"}}),
        (Json{{"ok", nullptr}}));
    auto identified = service.next("identify", 0, 60s);
    ASSERT_TRUE(identified);
    const int conn = identified->value("conn", 0);
    ASSERT_TRUE(fake.drain_until(
        [&] {
            for (const auto& e : fake.events("main", "voice://connection-state"))
                if (e["state"] == "connected" || e["state"] == "failed") return true;
            return false;
        },
        90s));
    ASSERT_EQ(fake.events("main", "voice://connection-state").back()["state"], "connected");
    const std::string user = identified->value("user_id", "");
    auto producer = service.command(Json{{"cmd", "producers"}});
    ASSERT_TRUE(producer);
    std::string producer_id;
    for (const auto& p : (*producer)["detail"])
        if (p.value("user_id", "") == user && p.value("kind", "") == "audio")
            producer_id = p.value("producer_id", "");
    ASSERT_FALSE(producer_id.empty());
    const std::string pause = "PAUSE_PRODUCER {\"id\":\"" + producer_id + "\"}";
    const std::string resume = "RESUME_PRODUCER {\"id\":\"" + producer_id + "\"}";
    const std::vector<std::string> gate = {"PAUSE_PRODUCER", "RESUME_PRODUCER"};

    // Push-to-talk: the gate starts open, so the first press changes nothing; the release
    // closes it, the next press opens it, its release closes it again.
    xdotool("keydown F8");
    xdotool("keyup F8");
    EXPECT_EQ(received(service, conn, gate), pause);
    xdotool("keydown F8");
    EXPECT_EQ(received(service, conn, gate), resume);
    xdotool("keyup F8");
    EXPECT_EQ(received(service, conn, gate), pause);

    // Toggle mute asks the controller and flips its mute, each press.
    fake.drain();
    const std::size_t states = fake.events("main", "voice://self-state").size();
    xdotool("key ctrl+shift+m");
    EXPECT_EQ(received(service, conn, gate), pause);
    auto self = events("voice://self-state", states + 1);
    ASSERT_EQ(self.size(), states + 1);
    EXPECT_EQ(self.back(), (Json{{"type", "selfState"}, {"muted", true}}));
    xdotool("key ctrl+shift+m");
    EXPECT_EQ(received(service, conn, gate), resume);
    self = events("voice://self-state", states + 2);
    ASSERT_EQ(self.size(), states + 2);
    EXPECT_EQ(self.back(), (Json{{"type", "selfState"}, {"muted", false}}));

    // Whisper while held, to the configured list.
    xdotool("keydown F7");
    EXPECT_EQ(received(service, conn, {"WHISPER"}),
              std::string("WHISPER {\"user_ids\":[\"") + kBob + "\"],\"whispering\":true}");
    xdotool("keyup F7");
    EXPECT_EQ(received(service, conn, {"WHISPER"}),
              "WHISPER {\"user_ids\":[],\"whispering\":false}");

    // The arrange hotkey emits its toggle; the arrange keys reach nobody until they are on.
    xdotool("key Up");
    xdotool("key ctrl+alt+a");
    EXPECT_EQ(events("overlay://arrange-toggle", 1), std::vector<Json>{Json(nullptr)});
    EXPECT_TRUE(fake.events("main", "overlay://arrange-key").empty());
    ASSERT_EQ(call("voice_overlay_arrange_keys", Json{{"on", true}}), (Json{{"ok", nullptr}}));
    xdotool("key Up minus 3 Tab");
    EXPECT_EQ(events("overlay://arrange-key", 4),
              (std::vector<Json>{"ArrowUp", "Minus", "Digit3", "Tab"}));
    ASSERT_EQ(call("voice_overlay_arrange_keys", Json{{"on", false}}), (Json{{"ok", nullptr}}));
    xdotool("key Up ctrl+alt+a");
    EXPECT_EQ(events("overlay://arrange-toggle", 2).size(), 2u);
    EXPECT_EQ(fake.events("main", "overlay://arrange-key").size(), 4u);

    // Leave: the service sees the room left and the page the idle state.
    xdotool("key ctrl+shift+l");
    EXPECT_EQ(received(service, conn, {"LEAVE_ROOM"}),
              std::string("LEAVE_ROOM {\"room_id\":\"") + kRoom + "\"}");
    EXPECT_TRUE(fake.drain_until(
        [&] { return fake.events("main", "voice://connection-state").back()["state"] == "idle"; },
        60s));
}
