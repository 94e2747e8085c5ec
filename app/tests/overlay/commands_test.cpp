// The overlay commands through the application: its setup starts the hub and the
// socket's server thread, the page publishes over the bridge, and socat reads the
// socket like a layer would.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"
#include "overlay/records.hpp"

#include "socket_client.hpp"
#include "tavro/app_context.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/overlay.hpp"

namespace {

using namespace overlay_test;
using tavro::desktop::Json;
using tavro::overlay::OverlayState;
using tavro::overlay::serialize_overlay_line;

// One application for the whole program: its server thread is never stopped.
struct App {
    tavro::testing::TempDir dir{"overlay-commands"};
    tavro::desktop::FakeDesktop fake;
    // The environment is set before the builder is made, so that paths derived from it point into
    // the temporary directory instead of the user's own.
    App() {
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);
        auto b = tavro::make_builder(true);
        b.args({"/opt/tavro/tavro-desktop"});
        EXPECT_TRUE(fake.build(b, tavro::build_desktop_context()).has_value());
        fake.start();
    }
    Json call(const std::string& command, Json args = Json::object()) {
        return fake.invoke("main", command, std::move(args));
    }
};

// Allocated once and never deleted, so the server thread still has a live application while the
// program exits. The tests share it, so a state published by one is what the next one's client is
// greeted with.
App& app() {
    static App* a = new App();
    return *a;
}

// Goes through the line serializer, so a test publishes a state under the same field names that
// the socket sends.
Json state_json(const OverlayState& s) {
    return Json::parse(serialize_overlay_line(s));
}

// For three people the levels are 0, 0.25 and 0.5 and the azimuths -45, -30 and -15; these are
// exact in binary, so the state compares equal after its trip through JSON.
OverlayState in_call(int people) {
    OverlayState s;
    s.in_call = true;
    for (int i = 0; i < people; ++i) {
        tavro::overlay::OverlayParticipant p;
        p.name = "person " + std::to_string(i);
        p.level = 0.25f * static_cast<float>(i);
        p.azimuth = -45.0f + 15.0f * static_cast<float>(i);
        s.participants.push_back(p);
    }
    s.loss_percent = 3;
    s.rtt_ms = 180;
    return s;
}

TEST(OverlayCommands, PublishReachesEveryLayerAndRefusalsChangeNothing) {
    auto& a = app();
    auto hub = tavro::voice::overlay_hub(a.fake.app);
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(a.fake.app.state<tavro::voice::OverlayInteractive>(), nullptr);
    const std::string path = tavro::voice::overlay_socket_path();
    // The server thread makes the socket on its own time, so the file may not be there yet when
    // the application has started.
    ASSERT_TRUE(wait_for([&] { return ::access(path.c_str(), F_OK) == 0; }));
    Child socat({"socat", "-u", "UNIX-CONNECT:" + path, "STDOUT"});
    ASSERT_TRUE(socat.started());
    // The greeting is compared with the hub's state, not the default, as another test may have
    // published before; reading it also leaves the publish as socat's next line.
    ASSERT_EQ(socat.out().next(), serialize_overlay_line(hub->snapshot()));

    const OverlayState first = in_call(3);
    Json answer = a.call("voice_overlay_publish", {{"state", state_json(first)}});
    // The contains() check matters: on a mutable Json, indexing a missing key inserts a null, so
    // is_null() alone would also accept an error answer.
    EXPECT_TRUE(answer.contains("value") && answer["value"].is_null()) << answer.dump();
    EXPECT_EQ(socat.out().next(), serialize_overlay_line(first));
    EXPECT_EQ(hub->snapshot(), first);

    // Refused before anything happens: the stored state and the layers see no change.
    Json bad = state_json(in_call(1));
    bad.erase("participants");
    answer = a.call("voice_overlay_publish", {{"state", bad}});
    EXPECT_EQ(answer["error"],
              "invalid args `state` for command `voice_overlay_publish`: missing field "
              "`participants`");
    answer = a.call("voice_overlay_publish", Json::object());
    EXPECT_TRUE(answer["error"].get<std::string>().find("missing required key state") !=
                std::string::npos)
        << answer.dump();
    EXPECT_EQ(hub->snapshot(), first);

    // The array form is a state too; the next line is the next accepted state.
    const Json arrays = Json::array(
        {true, false, Json::array({Json::array({"solo", 1, true, true})}), nullptr, nullptr});
    answer = a.call("voice_overlay_publish", {{"state", arrays}});
    EXPECT_TRUE(answer["value"].is_null()) << answer.dump();
    // The array is read by position: the leading true is in_call, the nested array the
    // participants, and the integer 1 becomes the level 1.0. The nulls leave their fields at the
    // defaults, as in this state.
    OverlayState solo;
    solo.in_call = true;
    solo.participants.push_back({});
    solo.participants[0].name = "solo";
    solo.participants[0].level = 1.0f;
    solo.participants[0].muted = true;
    solo.participants[0].is_self = true;
    EXPECT_EQ(socat.out().next(), serialize_overlay_line(solo));
}

TEST(OverlayCommands, AWindowThatCannotTakeTheFrameStopsNothing) {
    auto& a = app();
    const std::string path = tavro::voice::overlay_socket_path();
    Child socat({"socat", "-u", "UNIX-CONNECT:" + path, "STDOUT"});
    ASSERT_TRUE(socat.started());
    auto hub = tavro::voice::overlay_hub(a.fake.app);
    ASSERT_EQ(socat.out().next(), serialize_overlay_line(hub->snapshot()));
    tavro::desktop::WindowSettings w;
    w.label = "voice-overlay";
    ASSERT_TRUE(a.fake.app.create_window(w).has_value());
    a.fake.drain();
    // Every monitor gone: the window has nowhere to go.
    const auto monitors = a.fake.shared->monitors;
    // The copy taken above goes back right after the call, since later tests use the same
    // application.
    a.fake.shared->monitors.clear();
    const OverlayState s = in_call(2);
    const Json answer = a.call("voice_overlay_publish", {{"state", state_json(s)}});
    a.fake.shared->monitors = monitors;
    EXPECT_TRUE(answer.contains("value") && answer["value"].is_null()) << answer.dump();
    EXPECT_EQ(socat.out().next(), serialize_overlay_line(s));
    // The window is removed again so that the shared application has none for the tests that
    // follow, and drain() lets the removal take effect.
    ASSERT_TRUE(a.fake.app.get_window("voice-overlay")->destroy());
    a.fake.drain();
}

TEST(OverlayCommands, LayerCommands) {
    auto& a = app();
    Json answer = a.call("voice_overlay_inject", {{"windowTitle", "Some Game"}});
    EXPECT_EQ(answer["error"],
              (Json{{"code", "voice.error.overlay_inject"},
                    {"message", "this platform does not reach a game by injection"}}));
    // Without its argument the command is refused while the arguments are read, which answers with
    // a bare string instead of an object with a code.
    answer = a.call("voice_overlay_inject");
    EXPECT_TRUE(answer["error"].is_string()) << answer.dump();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(a.call("voice_overlay_launch_option")["value"], "");

    // Off twice succeeds; on without a delivered library names it (the test program has
    // none beside it).
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(a.call("voice_overlay_set_layer", {{"enabled", false}})["value"].is_null());
    bool delivered = false;
    for (const auto& c : tavro::voice::layer_library_candidates())
        delivered = delivered || std::filesystem::is_regular_file(c);
    // With a library present, turning the layer on would not give this error, so the case is
    // checked only without one.
    if (!delivered) {
        EXPECT_EQ(a.call("voice_overlay_set_layer", {{"enabled", true}})["error"],
                  (Json{{"code", "voice.error.overlay_layer"},
                        {"message", "libtavro_overlay_vulkan.so is not in this build"}}));
    }
    answer = a.call("voice_overlay_set_layer", {{"enabled", "yes"}});
    EXPECT_TRUE(answer["error"].is_string()) << answer.dump();
}

}  // namespace
