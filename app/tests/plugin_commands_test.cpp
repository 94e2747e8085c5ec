// Every plug-in command that the application grants to its windows, called from
// the page of "main" over the headless backend through the real access tables:
// each one either does what it means (checked on the backend's state or on its
// answer) or answers the platform's unsupported error; argument errors name the
// key and the command; no payload makes a call go unanswered.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include "base/base64.hpp"
#include "base/testing/program_setup.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"

#include "tavro/app_context.hpp"
#include "tavro/context/access.hpp"
#include "tavro/context/context.hpp"
#include "tavro/shell.hpp"
#include "tavro/snap_layout.hpp"

using tavro::desktop::Bytes;
using tavro::desktop::FakeDesktop;
using tavro::desktop::Json;
namespace fs = std::filesystem;

namespace {

// A 2 x 1 RGB PNG: one red pixel, one blue pixel.
const Bytes kPng = {137, 80,  78,  71,  13,  10, 26,  10, 0,  0,  0,   13,  73,  72,
                    68,  82,  0,   0,   0,   2,  0,   0,  0,  1,  8,   2,   0,   0,
                    0,   123, 64,  232, 221, 0,  0,   0,  13, 73, 68,  65,  84,  120,
                    156, 99,  248, 207, 0,   4,  255, 1,  7,  0,  1,   255, 226, 35,
                    158, 89,  0,   0,   0,   0,  73,  69, 78, 68, 174, 66,  96,  130};

// A private home with a desktop handler that records every URI it is asked to open.
struct Home {
    // Declared before `opened`, whose initializer builds on it.
    fs::path root = tavro::testing::make_temp_dir("tavro-plugins");
    fs::path opened = root / "opened.txt";
    Home() {
        // Set before the application asks GLib for these folders, because GLib works them out once
        // and keeps them. The last argument replaces a value that the environment already has.
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "config");
        fs::path script = root / "record-open.sh";
        // The script appends its first argument as one line, which is the form opened_uris reads.
        // The path stands between single quotes, so the folder's name must not contain one.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
                              << "'\n";
        // The desktop entry starts the script directly, so it needs the execute bit. The temporary
        // stream above is closed at the end of its statement, and the file is complete here.
        fs::permissions(script, fs::perms::owner_all);
        // %u hands over one URI for each start. The entry takes https links and folders, the two
        // kinds that the opener rows send.
        std::ofstream(root / "data/applications/record-open.desktop")
            << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << script.string()
            << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;inode/directory;\n";
        // Names the entry as the default for both kinds, so the choice does not hang on what else
        // is installed.
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=record-open.desktop\n"
               "inode/directory=record-open.desktop\n";
    }
    // The error_code form keeps a failed removal from throwing out of a destructor.
    ~Home() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The URIs opened so far, waiting a little for the handler process.
    std::vector<std::string> opened_uris(std::size_t want) const {
        // The handler is a separate process and may write after the command has answered. This
        // polls 250 times with 20 ms between tries, about five seconds, and then returns what is
        // there, even if that is less than `want`; the caller's search reports the gap.
        std::vector<std::string> out;
        for (int i = 0; i < 250; ++i) {
            // Each try reads the file from its start, so the lines of the try before must go or
            // they would count twice.
            out.clear();
            std::ifstream in(opened);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            if (out.size() >= want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }
};

// Built on the first call and removed when the process ends. All tests share it, so files and
// recorded URIs outlive a single test.
const Home& plugins_home() {
    static const Home h;
    return h;
}
// Calling plugins_home is all the hook has to do, since constructing the home sets the
// environment.
const tavro::testing::ProgramSetup g_setup(__FILE__, [] { plugins_home(); });

// Goes through the same tables and the same resolution as the application. If that fails the set
// is empty, and the count in the coverage test reports it.
std::set<std::string> granted_keys() {
    auto manifests = tavro::context::build_manifest_table();
    const tavro::context::Capability caps[] = {tavro::context::application_capability()};
    auto access = tavro::context::resolve_access(manifests, caps);
    std::set<std::string> out;
    if (access) {
        for (const auto& [key, grants] : access->allowed) out.insert(key);
    }
    return out;
}

// A running application on the fake backend, with state that the tests can read and set through
// `fake`. The second argument is a link, which the deep-link row expects to get back.
struct Shell {
    FakeDesktop fake;
    Shell() {
        auto b = tavro::make_builder(true);
        b.args({"/opt/tavro/tavro-desktop", "tavro://room/lobby"});
        auto app = fake.build(b, tavro::build_desktop_context());
        // A constructor cannot use the ASSERT forms, which return from the function.
        EXPECT_TRUE(app.has_value());
        fake.start();
    }
    tavro::desktop::FakeBackend::FakeWindow& win(const std::string& label = "main") {
        return fake.shared->windows[label];
    }
    // Creates the window through the application and not through a page command, so it also works
    // for labels that have no grants. A failed assertion leaves only this helper; the test goes
    // on.
    void open(const std::string& label, bool visible = true) {
        tavro::desktop::WindowSettings s;
        s.label = label;
        s.visible = visible;
        s.title = "panel";
        ASSERT_TRUE(fake.app.create_window(s).has_value());
    }
    // Calls from the page of "main". Tests that need another caller use fake.invoke with its
    // label.
    Json call(const std::string& key, Json args = Json::object()) {
        return fake.invoke("main", key, std::move(args));
    }
};

// Unsupported rows are checked for their error text alone. NoEffectHere rows are run and checked
// just like Works rows and count as such; the name only records that the desktop shows no effect.
enum class Kind { Works, Unsupported, NoEffectHere };

// One command with its arguments and checks. The two functions run in the test and not while the
// table is built, so they can use what earlier rows left behind and prepare state for their own
// call.
struct Row {
    std::string key;
    Kind kind = Kind::Works;
    std::function<Json(Shell&)> args = [](Shell&) { return Json::object(); };
    // Checks the answer value and the effect on the backend.
    std::function<void(Shell&, const Json& answer)> check = [](Shell&, const Json&) {};
    // Arguments that are wrong, and the key that the error must name.
    Json bad_args = nullptr;
    // Left empty for an error that names no key. The test then expects the message about an
    // unknown window, which only the window-closing row produces.
    std::string bad_key;
};

// For arguments that are fixed when the table is built. An id made by an earlier row needs a
// lambda instead, because this would copy its value too early.
std::function<Json(Shell&)> with(Json j) {
    return [j](Shell&) { return j; };
}

// The first four numbers are position and size, the last four the work area, which is the monitor
// less what panels reserve.
Json monitor(const char* name, int x, int y, int w, int h, int wx, int wy, int ww, int wh) {
    return Json{{"name", name},
                {"position", {{"x", x}, {"y", y}}},
                {"size", {{"width", w}, {"height", h}}},
                {"workArea",
                 {{"position", {{"x", wx}, {"y", wy}}}, {"size", {{"width", ww}, {"height", wh}}}}},
                {"scaleFactor", 1.0}};
}

// The first monitor reserves 32 pixels at its top, which leaves 1080 - 32 = 1048 for windows. The
// second starts at x 1920, right beside it, and reserves nothing. The centring row depends on
// these numbers.
const Json kFake1 = monitor("FAKE-1", 0, 0, 1920, 1080, 0, 32, 1920, 1048);
const Json kFake2 = monitor("FAKE-2", 1920, 0, 1280, 1024, 1920, 0, 1280, 1024);

std::uint32_t g_image = 0;  // resource ids made by earlier rows
// Zero until the rows for new menus have run. The argument functions read these when they are
// called, so a row moved before its maker would send id 0.
struct {
    std::uint32_t root = 0, item = 0, check = 0, sub = 0, sep = 0, copy = 0, default_menu = 0;
} g_menu;
std::uint32_t g_tray = 0;
std::string g_tray_icon;
std::uint32_t g_decoded = 0;

Row unsupported(std::string key) {
    Row row;
    row.key = std::move(key);
    row.kind = Kind::Unsupported;
    return row;
}

// The order of the rows matters: they run on one application, and many build on the result of
// those before, such as an image used later by the tray. Building the table calls no command, so
// the coverage test can make it just to read the keys.
std::vector<Row> rows() {
    std::vector<Row> r;
    // Without wrong arguments the row gets a null there, and the test skips the error check.
    auto works = [&](std::string key, std::function<Json(Shell&)> args,
                     std::function<void(Shell&, const Json&)> check, Json bad = nullptr,
                     std::string bad_key = "") {
        r.push_back(Row{std::move(key), Kind::Works, std::move(args), std::move(check),
                        std::move(bad), std::move(bad_key)});
    };
    // Compares the answer's "value" alone; the test itself checks "ok" for each row.
    auto equals = [](Json expected) {
        return [expected](Shell&, const Json& a) { EXPECT_EQ(a["value"], expected); };
    };
    auto none = with(Json::object());
    // A number where a window label belongs. It serves the window and webview rows that take
    // nothing but a label.
    const Json bad_label{{"label", 5}};

    // app
    works("plugin:app|version", none, equals(std::string(tavro::context::kVersion)));
    works("plugin:app|name", none, equals("Tavro"));
    works("plugin:app|identifier", none, equals("com.tavro.desktop"));
    works("plugin:app|desktop_version", none, equals("1.0.0"));
    works("plugin:app|bundle_type", none, equals(nullptr));
    works("plugin:app|supports_multiple_windows", none, equals(true));
    r.push_back(unsupported("plugin:app|register_listener"));
    r.push_back(unsupported("plugin:app|remove_listener"));

    // The application got this link as its second command line argument in Shell.
    works("plugin:deep-link|get_current", none, equals(Json::array({"tavro://room/lobby"})));

    // event: listen first, then emit to the listening page, then stop listening.
    works(
        "plugin:event|listen", with({{"event", "probe"}}),
        [](Shell& s, const Json&) {
            // The event comes from the application, which shows that the page's listener is
            // registered. drain() lets the queued delivery happen before the list is read.
            ASSERT_TRUE(s.fake.app.emit("probe", 0).has_value());
            s.fake.drain();
            EXPECT_EQ(s.fake.events("main", "probe"), (std::vector<Json>{0}));
        },
        Json{{"event", 1}}, "event");
    works(
        "plugin:event|emit", with({{"event", "probe"}, {"payload", 1}}),
        [](Shell& s, const Json&) {
            s.fake.drain();
            // The list keeps growing over the event rows: [0] after listening, [0,1] here, [0,1,2]
            // after the next. A row tried alone would not match.
            EXPECT_EQ(s.fake.events("main", "probe"), (std::vector<Json>{0, 1}));
        },
        Json{{"payload", 1}}, "event");
    works(
        "plugin:event|emit_to", with({{"target", "main"}, {"event", "probe"}, {"payload", 2}}),
        [](Shell& s, const Json&) {
            s.fake.drain();
            EXPECT_EQ(s.fake.events("main", "probe"), (std::vector<Json>{0, 1, 2}));
        },
        Json{{"event", "probe"}}, "target");
    works(
        "plugin:event|unlisten", with({{"event", "probe"}}),
        [](Shell& s, const Json&) {
            // Payload 3 is sent after the listener has gone, so the list must still end at 2.
            ASSERT_TRUE(s.fake.app.emit("probe", 3).has_value());
            s.fake.drain();
            EXPECT_EQ(s.fake.events("main", "probe"), (std::vector<Json>{0, 1, 2}));
        },
        Json{{"event", nullptr}}, "event");

    // image and resources
    works(
        "plugin:image|new", with({{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}}),
        [](Shell&, const Json& a) {
            // Two pixels by one with four bytes each make 8 bytes. The wrong arguments give 3 for
            // the same size and are refused under "rgba".
            ASSERT_TRUE(a["value"].is_number_unsigned());
            g_image = a["value"].get<std::uint32_t>();
        },
        Json{{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}, "rgba");
    works(
        "plugin:image|size",
        [](Shell&) {
            // Read when the row runs. Built with `with`, the value would be the 0 from before the
            // image existed.
            return Json{{"rid", g_image}};
        },
        equals(Json{{"width", 2}, {"height", 1}}), Json{{"rid", -1}}, "rid");
    works(
        "plugin:image|rgba",
        [](Shell&) {
            return Json{{"rid", g_image}};
        },
        [](Shell&, const Json& a) {
            // Binary answers arrive as base64 under "bytes", not under "value".
            EXPECT_EQ(tavro::base64_decode(a["bytes"].get<std::string>()).value(),
                      (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        },
        Json{{"rid", "1"}}, "rid");
    works(
        "plugin:image|from_bytes", with({{"bytes", kPng}}),
        [](Shell& s, const Json& a) {
            ASSERT_TRUE(a["value"].is_number_unsigned()) << a.dump();
            g_decoded = a["value"].get<std::uint32_t>();
            // The PNG has no alpha channel, so decoding adds 255 to each pixel: red becomes
            // 255,0,0,255 and blue 0,0,255,255. The wrong arguments hold 256, one more than a byte
            // can take.
            Json px = s.call("plugin:image|rgba", Json{{"rid", g_decoded}});
            EXPECT_EQ(tavro::base64_decode(px["bytes"].get<std::string>()).value(),
                      (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
        },
        Json{{"bytes", {256}}}, "bytes");
    works(
        "plugin:image|from_path",
        [](Shell&) {
            // The file is written here so that it exists when the call is made. The wrong
            // arguments use the same name as a relative path, which the command refuses whether or
            // not such a file exists.
            fs::path p = plugins_home().root / "two.png";
            std::ofstream(p, std::ios::binary)
                .write(reinterpret_cast<const char*>(kPng.data()), kPng.size());
            return Json{{"path", p.string()}};
        },
        [](Shell& s, const Json& a) {
            ASSERT_TRUE(a["value"].is_number_unsigned()) << a.dump();
            EXPECT_EQ(s.call("plugin:image|size", Json{{"rid", a["value"]}})["value"],
                      (Json{{"width", 2}, {"height", 1}}));
        },
        Json{{"path", "two.png"}}, "path");
    works(
        "plugin:resources|close",
        [](Shell&) {
            return Json{{"rid", g_decoded}};
        },
        [](Shell& s, const Json&) {
            // After the close the id is gone for both users of it, each with its own wording: the
            // image command finds no image, and a second close finds no resource.
            EXPECT_EQ(s.call("plugin:image|size", Json{{"rid", g_decoded}})["error"],
                      fmt::format("resource id {} is no image", g_decoded));
            EXPECT_EQ(s.call("plugin:resources|close", Json{{"rid", g_decoded}})["error"],
                      fmt::format("resource id {} is invalid", g_decoded));
        },
        Json{{"rid", 1.5}}, "rid");

    // menu: a root menu with an item (its clicks go to a channel), a check item and a submenu.
    auto ref = [](std::uint32_t rid, const char* kind) { return Json::array({rid, kind}); };
    works(
        "plugin:menu|new", with({{"kind", "Menu"}, {"options", {{"id", "root"}}}}),
        [](Shell& s, const Json& a) {
            // This row creates every menu object that the following rows put together. The answer
            // to a new menu is a pair of resource id and menu id.
            ASSERT_TRUE(a["value"].is_array()) << a.dump();
            EXPECT_EQ(a["value"][1], "root");
            g_menu.root = a["value"][0].get<std::uint32_t>();
            // Returns 0 if the creation failed, after recording the failure, so the later rows
            // report errors instead of throwing on a missing array.
            auto made = [&](Json args) {
                Json r = s.call("plugin:menu|new", std::move(args));
                EXPECT_TRUE(r["value"].is_array()) << r.dump();
                return r["value"].is_array() ? r["value"][0].get<std::uint32_t>() : 0u;
            };
            // The handler text names channel 7. The pop-up row looks for a message on that channel
            // when it clicks this item.
            g_menu.item = made(
                {{"kind", "MenuItem"},
                 {"options", {{"id", "hello"}, {"text", "Hello"}, {"accelerator", "CmdOrCtrl+H"}}},
                 {"handler", "__CHANNEL__:7"}});
            g_menu.check =
                made({{"kind", "Check"},
                      {"options", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}}}});
            g_menu.sub =
                made({{"kind", "Submenu"}, {"options", {{"id", "more"}, {"text", "More"}}}});
            g_menu.sep = made({{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
            g_menu.copy =
                made({{"kind", "Predefined"}, {"options", {{"id", "copy"}, {"item", "Copy"}}}});
        },
        Json{{"kind", "Icon"}}, "kind");
    works(
        "plugin:menu|append",
        [ref](Shell&) {
            return Json{{"rid", g_menu.root},
                        {"kind", "Menu"},
                        {"items", {ref(g_menu.item, "MenuItem"), ref(g_menu.sub, "Submenu")}}};
        },
        [](Shell& s, const Json&) {
            Json items =
                s.call("plugin:menu|items", Json{{"rid", g_menu.root}, {"kind", "Menu"}})["value"];
            // Entries are listed as resource id, own id and kind, in menu order. The root now
            // holds the item and then the submenu.
            EXPECT_EQ(items, Json::array({Json::array({g_menu.item, "hello", "MenuItem"}),
                                          Json::array({g_menu.sub, "more", "Submenu"})}));
        },
        Json{{"rid", 1}, {"kind", "Menu"}, {"items", "x"}}, "items");
    works(
        "plugin:menu|prepend",
        [ref](Shell&) {
            return Json{
                {"rid", g_menu.root}, {"kind", "Menu"}, {"items", {ref(g_menu.check, "Check")}}};
        },
        [](Shell& s, const Json&) {
            Json items =
                s.call("plugin:menu|items", Json{{"rid", g_menu.root}, {"kind", "Menu"}})["value"];
            ASSERT_EQ(items.size(), 3u);
            // The check item is now in front: mute, hello, more.
            EXPECT_EQ(items[0][1], "mute");
        },
        Json{{"rid", 1}, {"kind", "Menu"}, {"items", {{1}}}}, "items");
    works(
        "plugin:menu|insert",
        [ref](Shell&) {
            return Json{{"rid", g_menu.root},
                        {"kind", "Menu"},
                        {"items", {ref(g_menu.sep, "Predefined")}},
                        {"position", 1}};
        },
        [](Shell& s, const Json&) {
            Json items =
                s.call("plugin:menu|items", Json{{"rid", g_menu.root}, {"kind", "Menu"}})["value"];
            ASSERT_EQ(items.size(), 4u);
            // Position 1 puts the separator between mute and hello. It is checked by kind because
            // it was created without an id of its own.
            EXPECT_EQ(items[1][2], "Predefined");
        },
        Json{{"rid", 1}, {"kind", "Menu"}, {"items", Json::array()}, {"position", -1}}, "position");
    works(
        "plugin:menu|items",
        [](Shell&) {
            return Json{{"rid", g_menu.sub}, {"kind", "Submenu"}};
        },
        equals(Json::array()), Json{{"rid", 1}, {"kind", 2}}, "kind");
    works(
        "plugin:menu|get",
        [](Shell&) {
            return Json{{"rid", g_menu.root}, {"kind", "Menu"}, {"id", "hello"}};
        },
        [](Shell&, const Json& a) {
            EXPECT_EQ(a["value"], Json::array({g_menu.item, "hello", "MenuItem"}));
        },
        Json{{"rid", 1}, {"kind", "Menu"}}, "id");
    works(
        "plugin:menu|remove",
        [ref](Shell&) {
            return Json{
                {"rid", g_menu.root}, {"kind", "Menu"}, {"item", ref(g_menu.sep, "Predefined")}};
        },
        [](Shell& s, const Json&) {
            Json items =
                s.call("plugin:menu|items", Json{{"rid", g_menu.root}, {"kind", "Menu"}})["value"];
            EXPECT_EQ(items.size(), 3u);
        },
        Json{{"rid", 1}, {"kind", "Menu"}, {"item", 5}}, "item");
    works(
        "plugin:menu|remove_at",
        [](Shell&) {
            return Json{{"rid", g_menu.root}, {"kind", "Menu"}, {"position", 0}};
        },
        [](Shell& s, const Json& a) {
            // Position 0 holds the check item, as the separator is already out. The root is left
            // with hello and more, the order in which the pop-up row clicks them. A position past
            // the end, 9 here, answers null and is no error.
            EXPECT_EQ(a["value"], Json::array({g_menu.check, "mute", "Check"}));
            EXPECT_EQ(
                s.call("plugin:menu|remove_at",
                       Json{{"rid", g_menu.root}, {"kind", "Menu"}, {"position", 9}})["value"],
                Json(nullptr));
        },
        Json{{"rid", 1}, {"kind", "Menu"}, {"position", "0"}}, "position");
    works(
        "plugin:menu|text",
        [](Shell&) {
            return Json{{"rid", g_menu.item}, {"kind", "MenuItem"}};
        },
        equals("Hello"), Json{{"rid", 1}}, "kind");
    works(
        "plugin:menu|set_text",
        [](Shell&) {
            return Json{{"rid", g_menu.item}, {"kind", "MenuItem"}, {"text", "Hi"}};
        },
        [](Shell& s, const Json&) {
            EXPECT_EQ(s.call("plugin:menu|text",
                             Json{{"rid", g_menu.item}, {"kind", "MenuItem"}})["value"],
                      "Hi");
        },
        Json{{"rid", 1}, {"kind", "MenuItem"}, {"text", 1}}, "text");
    works(
        "plugin:menu|is_enabled",
        [](Shell&) {
            return Json{{"rid", g_menu.item}, {"kind", "MenuItem"}};
        },
        equals(true), Json{{"rid", -1}}, "rid");
    works(
        "plugin:menu|set_enabled",
        [](Shell&) {
            // The item stays disabled after this row; the pop-up row enables it again before its
            // click.
            return Json{{"rid", g_menu.item}, {"kind", "MenuItem"}, {"enabled", false}};
        },
        [](Shell& s, const Json&) {
            EXPECT_EQ(s.call("plugin:menu|is_enabled",
                             Json{{"rid", g_menu.item}, {"kind", "MenuItem"}})["value"],
                      false);
        },
        Json{{"rid", 1}, {"kind", "MenuItem"}, {"enabled", "no"}}, "enabled");
    works(
        "plugin:menu|set_accelerator",
        [](Shell&) {
            return Json{
                {"rid", g_menu.item}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+Shift+K"}};
        },
        equals(nullptr), Json{{"rid", 1}, {"kind", "MenuItem"}, {"accelerator", 3}}, "accelerator");
    works(
        "plugin:menu|is_checked",
        [](Shell&) {
            return Json{{"rid", g_menu.check}, {"kind", "Check"}};
        },
        equals(true), Json{{"rid", 1}, {"kind", "Checkbox"}}, "kind");
    works(
        "plugin:menu|set_checked",
        [](Shell&) {
            return Json{{"rid", g_menu.check}, {"kind", "Check"}, {"checked", false}};
        },
        [](Shell& s, const Json&) {
            EXPECT_EQ(s.call("plugin:menu|is_checked",
                             Json{{"rid", g_menu.check}, {"kind", "Check"}})["value"],
                      false);
        },
        Json{{"rid", 1}, {"kind", "Check"}}, "checked");
    works(
        "plugin:menu|popup",
        [](Shell& s) {
            // The main window is still hidden at this point, so it is made visible directly on the
            // backend for the pop-up. The check hides it again, because a later row expects
            // is_visible to be false.
            s.win().visible = true;
            return Json{{"rid", g_menu.root},
                        {"kind", "Menu"},
                        {"at", {{"Logical", {{"x", 5}, {"y", 6}}}}}};
        },
        [](Shell& s, const Json&) {
            ASSERT_EQ(s.fake.shared->popups.size(), 1u);
            const auto& popup = s.fake.shared->popups[0];
            EXPECT_EQ(popup.label, "main");
            EXPECT_EQ(popup.menu->id, "root");
            ASSERT_TRUE(popup.at.has_value());
            // Logical 5 stays 5.
            EXPECT_EQ(popup.at->a, 5);
            // A click on an enabled item reaches its channel; predefined items act on the window.
            EXPECT_EQ(
                s.call("plugin:menu|set_enabled",
                       Json{{"rid", g_menu.item}, {"kind", "MenuItem"}, {"enabled", true}})["ok"],
                true);
            auto& core = *s.fake.shared->core;
            // Stands in for the backend reporting a click on hello, the first entry since the
            // check item was taken out. The page has to receive the item's id on channel 7.
            tavro::desktop::core_on_menu_activated(core, "main", popup.menu->items[0]);
            s.fake.drain();
            bool clicked = false;
            for (const auto& m : s.win().delivered) {
                if (m.value("kind", "") == "channel" && m.value("id", 0) == 7 &&
                    m["value"] == "hello")
                    clicked = true;
            }
            EXPECT_TRUE(clicked);
            Json copy = s.call("plugin:menu|append",
                               Json{{"rid", g_menu.sub},
                                    {"kind", "Submenu"},
                                    {"items", {Json::array({g_menu.copy, "Predefined"})}}});
            EXPECT_EQ(copy["ok"], true);
            // The submenu was empty until the append just above, so its first entry is the copy
            // item. Finding it through the pop-up shows that an open menu sees later changes.
            // Activating it becomes an editing action on the window.
            tavro::desktop::core_on_menu_activated(core, "main", popup.menu->items[1]->items[0]);
            EXPECT_EQ(s.fake.shared->editing,
                      (std::vector<std::pair<std::string, std::string>>{{"main", "Copy"}}));
            s.win().visible = false;
        },
        Json{{"rid", 1}, {"kind", "Menu"}, {"at", {{"Physical", {{"x", 0.5}, {"y", 0}}}}}}, "at");
    works("plugin:menu|create_default", none, [](Shell& s, const Json& a) {
        ASSERT_TRUE(a["value"].is_array());
        g_menu.default_menu = a["value"][0].get<std::uint32_t>();
        Json items = s.call("plugin:menu|items",
                            Json{{"rid", g_menu.default_menu}, {"kind", "Menu"}})["value"];
        std::vector<std::string> texts;
        for (const auto& i : items) {
            // Each entry is asked for its text with the id and kind from its own listing.
            texts.push_back(
                s.call("plugin:menu|text", Json{{"rid", i[0]}, {"kind", i[2]}})["value"]);
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
    });
    works(
        "plugin:menu|set_as_app_menu",
        [](Shell&) {
            return Json{{"rid", g_menu.root}};
        },
        [](Shell& s, const Json& a) {
            // Null because there was no application menu before. The main window takes the new one
            // at once, and a window opened afterwards takes it as well. That second window stays
            // open for the next row.
            EXPECT_EQ(a["value"], Json(nullptr));
            EXPECT_EQ(s.fake.shared->menubars["main"]->id, "root");
            s.open("panel-m__1");
            EXPECT_EQ(s.fake.shared->menubars["panel-m__1"]->id, "root")
                << "new windows get the application menu";
        },
        Json{{"rid", "1"}}, "rid");
    works(
        "plugin:menu|set_as_window_menu",
        [](Shell&) {
            return Json{{"rid", g_menu.default_menu}, {"window", "panel-m__1"}};
        },
        [](Shell& s, const Json& a) {
            // The answer is the menu that the window had before, here the application menu. Only
            // the named window changes, and main keeps its own.
            EXPECT_EQ(a["value"], Json::array({g_menu.root, "root"}));
            EXPECT_EQ(s.fake.shared->menubars["main"]->id, "root");
            EXPECT_NE(s.fake.shared->menubars["panel-m__1"]->id, "root");
            // Closed again, because a later row expects "main" to be the only window.
            s.fake.request_close("panel-m__1");
        },
        Json{{"rid", 1}, {"window", 3}}, "window");
    for (const char* c :
         {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp", "set_icon"})
        r.push_back(unsupported(std::string("plugin:menu|") + c));
    // tray: one status-notifier icon with an image, a title and the menu above.
    works(
        "plugin:tray|new",
        [](Shell&) {
            // Uses the image and the root menu of earlier rows by their ids. The folder for the
            // icon file lies in the test's home.
            return Json{{"options",
                         {{"id", "t1"},
                          {"title", "Tavro"},
                          {"icon", g_image},
                          {"menu", Json::array({g_menu.root, "Menu"})},
                          {"tempDirPath", (plugins_home().root / "tray").string()}}}};
        },
        [](Shell& s, const Json& a) {
            ASSERT_TRUE(a["value"].is_array()) << a.dump();
            EXPECT_EQ(a["value"][1], "t1");
            g_tray = a["value"][0].get<std::uint32_t>();
            const auto& t = s.fake.shared->trays["t1"];
            EXPECT_EQ(t.title, std::optional<std::string>("Tavro"));
            ASSERT_TRUE(t.menu);
            EXPECT_EQ(t.menu->id, "root");
            EXPECT_EQ(fs::path(t.icon_path).parent_path(), plugins_home().root / "tray");
            // The icon file holds the image's pixels.
            Json rid = s.call("plugin:image|from_path", Json{{"path", t.icon_path}})["value"];
            // Reading the file back through the image commands compares the pixels and not the
            // file's bytes, which depend on the encoder.
            Json px = s.call("plugin:image|rgba", Json{{"rid", rid}});
            EXPECT_EQ(tavro::base64_decode(px["bytes"].get<std::string>()).value(),
                      (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        },
        Json{{"options", {{"tooltip", "x"}}}}, "options");
    works(
        "plugin:tray|get_by_id", with({{"id", "t1"}}),
        [](Shell&, const Json& a) { EXPECT_EQ(a["value"], g_tray); }, Json{{"id", 1}}, "id");
    works(
        "plugin:tray|set_title",
        [](Shell&) {
            return Json{{"rid", g_tray}, {"title", "Calls"}};
        },
        [](Shell& s, const Json&) {
            EXPECT_EQ(s.fake.shared->trays["t1"].title, std::optional<std::string>("Calls"));
        },
        Json{{"rid", 1}, {"title", 5}}, "title");
    works(
        "plugin:tray|set_visible",
        [](Shell&) {
            // Hidden, not removed: the rows after this still change the same icon.
            return Json{{"rid", g_tray}, {"visible", false}};
        },
        [](Shell& s, const Json&) { EXPECT_FALSE(s.fake.shared->trays["t1"].visible); },
        Json{{"rid", 1}}, "visible");
    works(
        "plugin:tray|set_icon",
        [](Shell& s) {
            // Remembered before the call, because the same image must still get a file with a new
            // name. The old path is then checked to be gone.
            g_tray_icon = s.fake.shared->trays["t1"].icon_path;
            return Json{{"rid", g_tray}, {"icon", g_image}};
        },
        [](Shell& s, const Json&) {
            EXPECT_NE(s.fake.shared->trays["t1"].icon_path, g_tray_icon);
            EXPECT_TRUE(fs::exists(s.fake.shared->trays["t1"].icon_path));
            EXPECT_FALSE(fs::exists(g_tray_icon)) << "the old file is gone";
        },
        Json{{"rid", 1}, {"icon", "x"}}, "icon");
    works(
        "plugin:tray|set_menu",
        [](Shell&) {
            // Null takes the menu away. In the wrong arguments the reference names a menu item, a
            // kind that cannot be a tray's menu.
            return Json{{"rid", g_tray}, {"menu", nullptr}};
        },
        [](Shell& s, const Json&) { EXPECT_FALSE(s.fake.shared->trays["t1"].menu); },
        Json{{"rid", 1}, {"menu", Json::array({1, "MenuItem"})}}, "menu");
    works(
        "plugin:tray|set_temp_dir_path",
        [](Shell&) {
            return Json{{"rid", g_tray}, {"path", (plugins_home().root / "tray2").string()}};
        },
        [](Shell& s, const Json&) {
            // Changing the folder also moves the current icon into it, without another set_icon. A
            // relative folder is refused.
            EXPECT_EQ(fs::path(s.fake.shared->trays["t1"].icon_path).parent_path(),
                      plugins_home().root / "tray2");
        },
        Json{{"rid", 1}, {"path", "tray3"}}, "path");
    works(
        "plugin:tray|remove_by_id", with({{"id", "t1"}}),
        [](Shell& s, const Json&) {
            // The backend's icon goes and the lookup by id answers null. The old resource id is
            // still known well enough for the error to name the icon it belonged to.
            EXPECT_FALSE(s.fake.shared->trays.contains("t1"));
            EXPECT_EQ(s.call("plugin:tray|get_by_id", Json{{"id", "t1"}})["value"], Json(nullptr));
            EXPECT_EQ(
                s.call("plugin:tray|set_title", Json{{"rid", g_tray}, {"title", "x"}})["error"],
                "the tray icon t1 was removed");
        },
        Json{{"id", nullptr}}, "id");
    for (const char* c : {"set_tooltip", "set_icon_as_template", "set_icon_with_as_template",
                          "set_show_menu_on_left_click"})
        r.push_back(unsupported(std::string("plugin:tray|") + c));

    // opener: the desktop's handler of the URL's kind is started with it.
    works(
        "plugin:opener|open_url", with({{"url", "https://example.org/a?b=c"}}),
        [](Shell&, const Json& a) {
            EXPECT_EQ(a["value"], nullptr) << a.dump();
            // The answer comes before the handler has written its line, hence the wait for one
            // URI.
            auto uris = plugins_home().opened_uris(1);
            EXPECT_NE(std::find(uris.begin(), uris.end(), "https://example.org/a?b=c"), uris.end());
        },
        Json{{"url", false}}, "url");
    works(
        "plugin:opener|reveal_item_in_dir",
        [](Shell&) {
            // Made first, so that there is a real file to reveal.
            fs::create_directories(plugins_home().root / "docs");
            std::ofstream(plugins_home().root / "docs/a.txt") << "a";
            return Json{{"path", (plugins_home().root / "docs/a.txt").string()}};
        },
        [](Shell&, const Json& a) {
            EXPECT_EQ(a["value"], nullptr) << a.dump();
            // Two, because the line from the row before is still in the file. Waiting for one
            // would return at once, before this handler has run.
            auto uris = plugins_home().opened_uris(2);
            // The handler gets the folder holding the item, as a path or a file URI.
            std::string dir = (plugins_home().root / "docs").string();
            EXPECT_TRUE(std::find(uris.begin(), uris.end(), dir) != uris.end() ||
                        std::find(uris.begin(), uris.end(), "file://" + dir) != uris.end());
        },
        Json{{"path", Json::array()}}, "path");

    // path
    works("plugin:path|resolve_directory", with({{"directory", 14}, {"path", "notes/./a.txt"}}),
          equals((plugins_home().root / "data/com.tavro.desktop/notes/a.txt").string()),
          Json{{"directory", 24}}, "directory");
    // The parts start from the current folder: a, then ../b makes it b, then c gives b/c.
    works("plugin:path|resolve", with({{"paths", {"a", "../b", "c"}}}),
          equals((fs::current_path() / "b/c").string()), Json{{"paths", "a"}}, "paths");
    // The slash in front of "b" does not start the path anew, and c/.. cancels out: a/b is left,
    // without a slash at its end.
    works("plugin:path|join", with({{"paths", {"a/", "/b", "c/.."}}}), equals("a/b"),
          Json{{"paths", {1}}}, "paths");
    // b and .. cancel out and the dot goes, but a slash at the end is kept.
    works("plugin:path|normalize", with({{"path", "/a/./b/../c/"}}), equals("/a/c/"),
          Json::object(), "path");
    // A slash at the end does not count as a level: /a/b/ is read as /a/b, whose folder is /a.
    works("plugin:path|dirname", with({{"path", "/a/b/"}}), equals("/a"), Json{{"path", 1}},
          "path");
    // Only the last extension counts, and it comes without its dot.
    works("plugin:path|extname", with({{"path", "x.tar.gz"}}), equals("gz"),
          Json{{"path", nullptr}}, "path");
    works("plugin:path|basename", with({{"path", "/a/b.txt"}, {"ext", ".txt"}}), equals("b"),
          Json{{"path", "/a/b.txt"}, {"ext", 2}}, "ext");
    works("plugin:path|is_absolute", with({{"path", "/x"}}), equals(true), Json{{"path", true}},
          "path");

    // snap-layout: no snap layouts on this desktop; the arguments are still checked.
    r.push_back(Row{"plugin:snap-layout|update_snap_bounds", Kind::NoEffectHere,
                    with({{"x", -1}, {"y", 2}, {"width", 300}, {"height", 200}}),
                    [](Shell& s, const Json& a) {
                        EXPECT_EQ(a["value"], nullptr);
                        // The plug-in's state has to exist although nothing is snapped. The width
                        // in the wrong arguments, 2147483648, is one more than a signed 32-bit
                        // integer holds.
                        EXPECT_TRUE(s.fake.app.state<tavro::SnapLayout>());
                    },
                    Json{{"x", 1}, {"y", 2}, {"width", 2147483648ll}, {"height", 1}}, "width"});
    r.push_back(Row{"plugin:snap-layout|detach_snap_bounds", Kind::NoEffectHere, none,
                    equals(nullptr), nullptr, ""});

    // webview
    works("plugin:webview|get_all_webviews", none, [](Shell&, const Json& a) {
        // Searched for instead of compared as a whole, so the row passes beside other web views.
        EXPECT_NE(std::find(a["value"].begin(), a["value"].end(),
                            Json{{"windowLabel", "main"}, {"label", "main"}}),
                  a["value"].end());
    });
    works("plugin:webview|webview_position", none, equals(Json{{"x", 0}, {"y", 0}}), bad_label,
          "label");
    works("plugin:webview|webview_size", none, equals(Json{{"width", 1280}, {"height", 800}}),
          bad_label, "label");
    works(
        "plugin:webview|internal_toggle_devtools", none,
        [](Shell& s, const Json&) {
            EXPECT_TRUE(s.win().inspector);
            // The second call turns the inspector off again, which shows that it is a toggle and
            // leaves the window as it was.
            EXPECT_EQ(s.call("plugin:webview|internal_toggle_devtools")["ok"], true);
            EXPECT_FALSE(s.win().inspector);
        },
        bad_label, "label");

    // window: queries of the configured main window first, then requests.
    works(
        "plugin:window|get_all_windows", none,
        [](Shell&, const Json& a) { EXPECT_EQ(a["value"], Json::array({"main"})); }, nullptr, "");
    // These read the main window as configured, before any row changes it: hidden, decorated, 1280
    // by 800 at 0,0. They have to stay ahead of the rows that show, size and move it.
    works("plugin:window|title", none, equals("Tavro"), bad_label, "label");
    works("plugin:window|scale_factor", none, equals(1.0), bad_label, "label");
    works("plugin:window|inner_size", none, equals(Json{{"width", 1280}, {"height", 800}}),
          bad_label, "label");
    works("plugin:window|outer_size", none, equals(Json{{"width", 1280}, {"height", 800}}),
          bad_label, "label");
    works("plugin:window|inner_position", none, equals(Json{{"x", 0}, {"y", 0}}), bad_label,
          "label");
    works("plugin:window|outer_position", none, equals(Json{{"x", 0}, {"y", 0}}), bad_label,
          "label");
    works("plugin:window|is_visible", none, equals(false), bad_label, "label");
    works("plugin:window|is_decorated", none, equals(true), bad_label, "label");
    works("plugin:window|is_resizable", none, equals(true), bad_label, "label");
    works("plugin:window|is_maximizable", none, equals(true), bad_label, "label");
    works("plugin:window|is_minimizable", none, equals(true), bad_label, "label");
    works("plugin:window|is_closable", none, equals(true), bad_label, "label");
    works("plugin:window|is_enabled", none, equals(true), bad_label, "label");
    works("plugin:window|is_always_on_top", none, equals(false), bad_label, "label");
    works("plugin:window|is_focused", none, equals(false), bad_label, "label");
    works("plugin:window|is_minimized", none, equals(false), bad_label, "label");
    works("plugin:window|is_maximized", none, equals(false), bad_label, "label");
    works("plugin:window|is_fullscreen", none, equals(false), bad_label, "label");
    works("plugin:window|theme", none, equals("light"), bad_label, "label");
    works("plugin:window|current_monitor", none, equals(kFake1), bad_label, "label");
    works("plugin:window|primary_monitor", none, equals(kFake1), bad_label, "label");
    works("plugin:window|available_monitors", none, equals(Json::array({kFake1, kFake2})),
          bad_label, "label");
    // x 2000.5 lies past 1920, where the second monitor begins, so that one is the answer. Points
    // may have fractions.
    works("plugin:window|monitor_from_point", with({{"x", 2000.5}, {"y", 10}}), equals(kFake2),
          Json{{"x", "1"}}, "x");
    works("plugin:window|cursor_position", none, equals(Json{{"x", 100}, {"y", 200}}), bad_label,
          "label");

    works(
        "plugin:window|show", none, [](Shell& s, const Json&) { EXPECT_TRUE(s.win().visible); },
        bad_label, "label");
    works(
        "plugin:window|set_size",
        with({{"value", {{"Logical", {{"width", 800}, {"height", 600.5}}}}}}),
        [](Shell& s, const Json&) {
            // The fraction is dropped: 600.5 logical at scale 1 becomes 600. A width of 0 is
            // refused in the wrong arguments.
            EXPECT_EQ(s.win().size, (tavro::desktop::Extent{800, 600}));
            EXPECT_EQ(s.call("plugin:window|inner_size")["value"],
                      (Json{{"width", 800}, {"height", 600}}));
        },
        Json{{"value", {{"Physical", {{"width", 0}, {"height", 10}}}}}}, "value");
    works(
        "plugin:window|set_position", with({{"value", {{"Physical", {{"x", 2000}, {"y", -5}}}}}}),
        [](Shell& s, const Json&) {
            // y -5 lies above both monitors, so no monitor is current although x 2000 is within
            // the second one's width.
            EXPECT_EQ(s.win().position, (tavro::desktop::Point{2000, -5}));
            EXPECT_EQ(s.call("plugin:window|current_monitor")["value"], Json(nullptr))
                << "above every monitor";
        },
        Json{{"value", {{"Physical", {{"x", 1.5}, {"y", 0}}}}}}, "value");
    works(
        "plugin:window|center", none,
        [](Shell& s, const Json&) {
            // Centred in the first monitor's work area with the size set above: (1920 - 800) / 2 =
            // 560 across, and 32 + (1048 - 600) / 2 = 256 down.
            EXPECT_EQ(s.win().position, (tavro::desktop::Point{560, 256}));
            EXPECT_EQ(s.call("plugin:window|outer_position")["value"],
                      (Json{{"x", 560}, {"y", 256}}));
        },
        bad_label, "label");
    works(
        "plugin:window|set_decorations", with({{"value", false}}),
        [](Shell& s, const Json&) {
            // Checked on the backend and through the query, so the two cannot disagree unnoticed.
            EXPECT_FALSE(s.win().decorated);
            EXPECT_EQ(s.call("plugin:window|is_decorated")["value"], false);
        },
        Json{{"value", "no"}}, "value");
    works(
        "plugin:window|set_fullscreen", with({{"value", true}}),
        [](Shell& s, const Json&) {
            EXPECT_EQ(s.call("plugin:window|is_fullscreen")["value"], true);
        },
        Json::object(), "value");
    works(
        "plugin:window|toggle_maximize", none,
        [](Shell& s, const Json&) {
            EXPECT_EQ(s.call("plugin:window|is_maximized")["value"], true);
            // Toggled back, because the next row toggles once more and expects to end up
            // maximized.
            EXPECT_EQ(s.call("plugin:window|toggle_maximize")["ok"], true);
            EXPECT_FALSE(s.win().maximized);
        },
        bad_label, "label");
    works(
        "plugin:window|internal_toggle_maximize", none,
        [](Shell& s, const Json&) { EXPECT_TRUE(s.win().maximized); }, bad_label, "label");
    works(
        "plugin:window|start_dragging", none,
        [](Shell& s, const Json&) { EXPECT_TRUE(s.win().dragging); }, bad_label, "label");
    works(
        "plugin:window|minimize", none,
        [](Shell& s, const Json&) {
            EXPECT_TRUE(s.win().minimized);
            EXPECT_EQ(s.call("plugin:window|is_minimized")["value"], true);
        },
        bad_label, "label");
    // Acting on another window by label.
    works(
        "plugin:window|close",
        [](Shell& s) {
            // Closes a window of its own, since main has to live on as the caller. Here the wrong
            // arguments are well formed but name no window, so the row leaves the key empty.
            s.open("panel-c__1");
            return Json{{"label", "panel-c__1"}};
        },
        [](Shell& s, const Json&) { EXPECT_FALSE(s.fake.shared->windows.contains("panel-c__1")); },
        Json{{"label", "panel-none__9"}}, "");
    works(
        "plugin:window|destroy",
        [](Shell& s) {
            s.open("panel-d__2");
            return Json{{"label", "panel-d__2"}};
        },
        [](Shell& s, const Json&) {
            // The check drains the queue before it looks, so work still waiting from the command
            // is done by then.
            s.fake.drain();
            EXPECT_FALSE(s.fake.shared->windows.contains("panel-d__2"));
        },
        bad_label, "label");
    for (const char* c : {"activity_name", "scene_identifier", "set_shadow"})
        r.push_back(unsupported(std::string("plugin:window|") + c));
    return r;
}

}  // namespace

TEST(PluginCommands, TheTableCoversExactlyTheGrantedKeys) {
    std::set<std::string> table;
    for (const auto& row : rows())
        EXPECT_TRUE(table.insert(row.key).second) << "twice: " << row.key;
    auto granted = granted_keys();
    // The fixed number, 97 working and 12 unsupported, makes a change of the grants show up here
    // even when the table was changed along with it. The comparison after it names the keys that
    // differ.
    EXPECT_EQ(granted.size(), 109u);
    EXPECT_EQ(table, granted);
}

TEST(PluginCommands, EachGrantedCommandWorksOrAnswersThatItIsUnsupported) {
    // One application for all rows; they rely on what the rows before them did.
    Shell s;
    std::size_t works = 0, unsupported = 0;
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.key);
        // The arguments are made right before the call, when the ids of earlier rows are known and
        // state can still be prepared.
        Json a = s.call(row.key, row.args(s));
        ASSERT_TRUE(a.is_object()) << "no answer";
        if (row.kind == Kind::Unsupported) {
            ++unsupported;
            EXPECT_EQ(a["ok"], false);
            EXPECT_EQ(a["error"], row.key + " is not supported on this platform");
            continue;
        }
        ++works;
        EXPECT_EQ(a["ok"], true) << a.dump();
        row.check(s, a);
        if (row.bad_args.is_null()) continue;
        // Sent after the check has run. The call must fail and leave things as they are, or the
        // rows after it would start from another state.
        Json bad = s.call(row.key, row.bad_args);
        EXPECT_EQ(bad["ok"], false) << bad.dump();
        if (row.bad_key.empty()) {
            EXPECT_EQ(bad["error"], "window `panel-none__9` not found");
        } else {
            // Only the start is compared: the key and the command are fixed, and the words after
            // them depend on what was wrong with the value.
            EXPECT_TRUE(bad["error"].get<std::string>().starts_with(
                fmt::format("invalid args `{}` for command `{}`: ", row.bad_key, row.key)))
                << bad.dump();
        }
    }
    // Includes the two snap-layout rows, which are run like the working ones.
    EXPECT_EQ(works, 97u);
    EXPECT_EQ(unsupported, 12u);
}

TEST(PluginCommands, OddPayloadsAlwaysGetAnAnswer) {
    Shell s;
    // The calls come from a panel and not from main, so the test also covers the grants of panel
    // labels.
    s.open("panel-x__1");
    // Raw bytes, an array, a bare string, null, and an object with an unknown label and a size
    // that is null. None of them is a well-formed request for a command that needs arguments.
    const tavro::desktop::Payload payloads[] = {
        Bytes{1, 2, 3}, Json::array({1}), Json("text"), Json(nullptr),
        Json{{"label", "nowhere"}, {"value", {{"Logical", nullptr}}}}};
    for (const auto& key : granted_keys()) {
        for (const auto& p : payloads) {
            Json a = s.fake.invoke("panel-x__1", key, p);
            ASSERT_TRUE(a.is_object()) << key << " went unanswered";
            // Failing is allowed, as long as the error is text. An ACL refusal is not, because it
            // would mean that the payload never got as far as the command.
            if (a["ok"] == false) {
                EXPECT_TRUE(a["error"].is_string()) << key;
                EXPECT_EQ(a["error"].get<std::string>().find("not allowed by ACL"),
                          std::string::npos)
                    << key;
            }
        }
    }
}

TEST(PluginCommands, UngrantedCommandsAreRefusedBeforeTheirPlugin) {
    Shell s;
    // The last two are near misses of a granted key, with a capital letter and with a space at the
    // end. Keys are compared exactly, so both are refused.
    for (const char* key :
         {"plugin:window|hide", "plugin:window|set_focus", "plugin:window|set_title",
          "plugin:opener|open_path", "plugin:global-shortcut|register", "plugin:app|app_hide",
          "plugin:webview|create_webview", "plugin:window|Show", "plugin:window|show "}) {
        Json a = s.call(key, Json{{"label", "main"}});
        EXPECT_EQ(a["error"], fmt::format("Command {} not allowed by ACL", key));
    }
    EXPECT_FALSE(s.win().visible) << "a refused hide or show left the window alone";
    // The label differs from "main" only in its capital letter and gets none of its grants. The
    // window starts hidden, so a call that slipped through would be seen.
    s.open("Main", false);
    EXPECT_EQ(s.fake.invoke("Main", "plugin:window|show")["error"],
              "Command plugin:window|show not allowed by ACL");
    EXPECT_FALSE(s.win("Main").visible);
}

TEST(PluginCommands, AWatchWindowNamesItselfAfterTheSharer) {
    Shell s;
    // The label decides the grants: this window may set its title, while the test above shows main
    // being refused the same command.
    const std::string watch = "panel-watch__0f8fad5b-d9cb-469f-a165-70867728950e";
    s.open(watch);
    Json a = s.fake.invoke(watch, "plugin:window|set_title", Json{{"value", "Screen of 0f8fad5b"}});
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(s.win(watch).title, "Screen of 0f8fad5b");
    EXPECT_EQ(s.fake.invoke(watch, "plugin:window|title")["value"], "Screen of 0f8fad5b");
    // The command is granted but the value has the wrong type. The call fails, and the title set
    // before has to stay.
    EXPECT_EQ(s.fake.invoke(watch, "plugin:window|set_title", Json{{"value", 7}})["ok"], false);
    EXPECT_EQ(s.win(watch).title, "Screen of 0f8fad5b");
}
