// The core plug-ins over the headless backend: how position and size arguments
// are checked, the path text rules, and that resources belong to the web view
// that made them.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "desktop/backend.hpp"
#include "desktop/testing/fake.hpp"

using namespace tavro::desktop;

namespace {

// Each test builds its own Harness, so windows, resource ids and the fake backend's records start
// fresh every time. The constructor builds an application with one window, main, and starts it;
// tests then send commands as a page would and read either the JSON answer or the state the fake
// recorded in `shared`.
struct Harness {
    FakeDesktop fake;
    Harness() {
        Context c;
        c.product_name = "Test";
        c.version = "2.3.4";
        c.identifier = "org.example.plugins";
        WindowSettings w;
        w.label = "main";
        w.title = "Main title";
        c.windows.push_back(w);
        Builder b;
        b.args({"prog"});
        // build comes before start, and its result is checked with EXPECT because the ASSERT
        // macros return from the function and cannot be used in a constructor.
        EXPECT_TRUE(fake.build(b, std::move(c)).has_value());
        fake.start();
    }
    // Sends the command as the page of the window named by `from` and hands back the whole answer.
    // A success has "ok" true with "value" or "bytes"; a refusal has "ok" false with "error".
    // Indexing a key that is not there yields null, so a comparison with a real value then fails
    // instead of throwing.
    Json call(const std::string& command, Json args = Json::object(),
              const std::string& from = "main") {
        return fake.invoke(from, command, std::move(args));
    }
    // Goes through call and also demands a refusal, so a command that wrongly succeeds fails the
    // test here. The default "" keeps a missing error text from throwing; the caller's comparison
    // then shows the difference.
    std::string error(const std::string& command, Json args, const std::string& from = "main") {
        Json a = call(command, std::move(args), from);
        EXPECT_EQ(a["ok"], false) << command << " " << a.dump();
        return a.value("error", "");
    }
};

}  // namespace

// Runs set_size and set_position on main and compares whole error texts. The number type is
// checked before the range: 4294967295 fits u32 and is refused for exceeding 32767, while
// 4294967296 does not fit and is refused as no u32. Physical sizes start at 1, logical ones need
// only be above 0, so 0.5 passes. Coordinates run from -32767 to 32767 in both units.
TEST(CorePlugins, PositionAndSizeArgumentsAreLogicalOrPhysicalAndChecked) {
    Harness h;
    const std::string size = "invalid args `value` for command `plugin:window|set_size`: ";
    const std::string pos = "invalid args `value` for command `plugin:window|set_position`: ";
    struct Case {
        const char* command;
        Json value;
        std::string error;  // empty: accepted
    } cases[] = {
        {"set_size", {{"Physical", {{"width", 1}, {"height", 32767}}}}, ""},
        {"set_size",
         {{"Physical", {{"width", 1}, {"height", 4294967295u}}}},
         size + "invalid value: integer `4294967295`, expected a size of at most 32767"},
        {"set_size", {{"Logical", {{"width", 0.5}, {"height", 10}}}}, ""},
        {"set_size",
         {{"Physical", {{"width", 0}, {"height", 1}}}},
         size + "invalid value: integer `0`, expected u32 of at least 1"},
        {"set_size",
         {{"Physical", {{"width", 1.5}, {"height", 1}}}},
         size + "invalid type: floating point `1.5`, expected u32 of at least 1"},
        {"set_size",
         {{"Physical", {{"width", 4294967296ull}, {"height", 1}}}},
         size + "invalid value: integer `4294967296`, expected u32 of at least 1"},
        {"set_size",
         {{"Logical", {{"width", -3}, {"height", 1}}}},
         size + "invalid value: integer `-3`, expected f64 above 0"},
        {"set_size", {{"Logical", {{"width", 3}}}}, size + "missing field `height`"},
        {"set_size",
         {{"Logical", {{"width", "3"}, {"height", 1}}}},
         size + "invalid type: string \"3\", expected f64 above 0"},
        {"set_size",
         {{"Logical", {{"width", 3}, {"height", 1}}}, {"Physical", {{"width", 3}, {"height", 1}}}},
         size + "unknown variant, expected `Logical` or `Physical`"},
        {"set_size",
         {{"logical", {{"width", 3}, {"height", 1}}}},
         size + "unknown variant, expected `Logical` or `Physical`"},
        {"set_size", Json::array({3, 1}),
         size + "invalid type: a sequence, expected a Logical or Physical size"},
        {"set_size", {{"Logical", 5}}, size + "invalid type: integer `5`, expected a map"},
        {"set_position", {{"Physical", {{"x", -32767}, {"y", 32767}}}}, ""},
        {"set_position", {{"Logical", {{"x", -0.5}, {"y", 32767}}}}, ""},
        {"set_position",
         {{"Physical", {{"x", -2147483648ll}, {"y", 0}}}},
         pos + "invalid value: integer `-2147483648`, expected a coordinate from -32767 to 32767"},
        {"set_position",
         {{"Logical", {{"x", 0}, {"y", 1e300}}}},
         pos +
             "invalid value: floating point `1e+300`, expected a coordinate from -32767 to 32767"},
        {"set_position",
         {{"Physical", {{"x", 2147483648ll}, {"y", 0}}}},
         pos + "invalid value: integer `2147483648`, expected i32"},
        {"set_position", {{"Physical", {{"y", 0}}}}, pos + "missing field `x`"},
        {"set_position",
         {{"Logical", {{"x", nullptr}, {"y", 0}}}},
         pos + "invalid type: null, expected f64"},
    };
    // The rows run in order against one window, so the position checked after the loop is that of
    // the last accepted set_position row: logical -0.5, 32767, stored as 0, 32767. A new accepted
    // position row further down changes that expected value.
    for (const auto& c : cases) {
        Json a = h.call(std::string("plugin:window|") + c.command, Json{{"value", c.value}});
        if (c.error.empty()) {
            EXPECT_EQ(a["ok"], true) << c.value.dump() << " " << a.dump();
        } else {
            EXPECT_EQ(a["error"], c.error) << c.value.dump();
        }
    }
    // Only the accepted requests reached the window.
    EXPECT_EQ(h.fake.shared->windows["main"].position, (Point{0, 32767}));
    // With no `value` key at all there is nothing to decode, so the reason names the command and
    // the missing key instead of a wrong type.
    EXPECT_EQ(h.error("plugin:window|set_size", Json::object()),
              "invalid args `value` for command `plugin:window|set_size`: command "
              "plugin:window|set_size missing "
              "required key value");
}

// Window commands take an optional label: absent or null means the calling window, and any other
// text must name an existing one. The same test pins the answers for unknown names, for a command
// the platform lacks and for a window that is not shown.
TEST(CorePlugins, WindowTargetsAndUnknownCommands) {
    Harness h;
    WindowSettings p;
    p.label = "panel-a__1";
    p.title = "Panel";
    // Created hidden so that the later show has an effect that can be seen.
    p.visible = false;
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    EXPECT_EQ(h.call("plugin:window|title")["value"], "Main title");
    EXPECT_EQ(h.call("plugin:window|title", Json{{"label", "panel-a__1"}})["value"], "Panel");
    EXPECT_EQ(h.call("plugin:window|title", Json{{"label", nullptr}})["value"], "Main title");
    EXPECT_EQ(h.error("plugin:window|show", Json{{"label", "panel-b__1"}}),
              "window `panel-b__1` not found");
    // The refused show for the unknown label panel-b__1 must not have fallen back to some other
    // window, so panel-a__1 is still hidden here.
    EXPECT_FALSE(h.fake.shared->windows["panel-a__1"].visible);
    EXPECT_EQ(h.call("plugin:window|show", Json{{"label", "panel-a__1"}})["ok"], true);
    EXPECT_TRUE(h.fake.shared->windows["panel-a__1"].visible);
    // main comes before panel-a__1 both by creation and by alphabet, so this list does not tell
    // which of the two orders the command keeps.
    EXPECT_EQ(h.call("plugin:window|get_all_windows")["value"],
              Json::array({"main", "panel-a__1"}));
    // Near misses of real names: an extra letter, an empty command after the bar, no bar, a wrong
    // plug-in name. Names have to match in full, and the answer repeats the name as it was sent.
    for (const char* name : {"plugin:window|shows", "plugin:window|", "plugin:window",
                             "plugin:windows|show", "plugin:menu|popups", "plugin:app|versions"}) {
        EXPECT_EQ(h.error(name, Json::object()), fmt::format("Command {} not found", name));
    }
    // This command is known but not available here, which is a different answer from "not found".
    // The tooltip argument is complete, so the refusal is not about the arguments.
    EXPECT_EQ(h.error("plugin:tray|set_tooltip", Json{{"tooltip", "x"}}),
              "plugin:tray|set_tooltip is not supported on this platform");
    // Not shown: nothing to drag.
    p.label = "panel-b__2";
    // `p` still carries visible = false from the first panel; only its label changed. That
    // leftover flag is what makes the drag below fail.
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    EXPECT_EQ(h.error("plugin:window|start_dragging", Json{{"label", "panel-b__2"}}),
              "the window is not shown");
}

// These rules work on the text alone. Take "/../x//y/./": a parent step at the root is dropped,
// the doubled slash collapses, "." vanishes and the trailing slash stays, giving "/x/y/". In a
// relative path leading ".." steps are kept, so "../a/b/../c" becomes "../a/c". resolve starts
// again at an absolute part: "/x", "y", "/z", ".." goes /x, /x/y, /z and ends at "/".
TEST(CorePlugins, PathTextRules) {
    Harness h;
    struct Case {
        const char* command;
        Json args;
        Json expected;  // a string answer, or {"error": text}
    } cases[] = {
        {"normalize", {{"path", ""}}, "."},
        {"normalize", {{"path", "a/.."}}, "."},
        {"normalize", {{"path", "/../x//y/./"}}, "/x/y/"},
        {"normalize", {{"path", "../a/b/../c"}}, "../a/c"},
        {"join", {{"paths", Json::array()}}, "."},
        {"join", {{"paths", {"/", "a", "", "b"}}}, "/a/b"},
        {"join", {{"paths", {"a", "../.."}}}, ".."},
        {"dirname", {{"path", "a"}}, "."},
        {"dirname", {{"path", "/a"}}, "/"},
        {"dirname", {{"path", "/"}}, "/"},
        {"dirname", {{"path", "a//b//"}}, "a"},
        {"dirname", {{"path", ""}}, {{"error", "the path is empty"}}},
        {"basename", {{"path", "/a/b/"}}, "b"},
        {"basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt"},
        {"basename", {{"path", "/"}}, {{"error", "the path / has no file name"}}},
        {"extname", {{"path", "/a.b/c"}}, {{"error", "the path /a.b/c has no extension"}}},
        {"extname", {{"path", "archive.tar.gz"}}, "gz"},
        {"extname", {{"path", ".bashrc"}}, {{"error", "the path .bashrc has no extension"}}},
        {"is_absolute", {{"path", "a/b"}}, false},
        {"resolve", {{"paths", {"/x", "y", "/z", ".."}}}, "/"},
        {"resolve_directory",
         {{"directory", 0}},
         {{"error",
           "invalid args `directory` for command `plugin:path|resolve_directory`: invalid value: "
           "integer "
           "`0`, expected a directory number from 1 to 23"}}},
        {"resolve_directory",
         {{"directory", 13}, {"path", "/etc"}},
         {{"error",
           "invalid args `path` for command `plugin:path|resolve_directory`: the path must be "
           "relative"}}},
    };
    for (const auto& c : cases) {
        Json a = h.call(std::string("plugin:path|") + c.command, c.args);
        // An object marks a refusal, which works because none of the expected answers in this
        // table is itself an object. `c` is const, and indexing a const Json needs the key to
        // exist, so an object row must have an "error" entry.
        if (c.expected.is_object()) {
            EXPECT_EQ(a["error"], c.expected["error"]) << c.command << " " << c.args.dump();
        } else {
            EXPECT_EQ(a["value"], c.expected)
                << c.command << " " << c.args.dump() << " " << a.dump();
        }
    }
    // Set after the application has started, and the answers below must reflect them. The last
    // argument 1 overwrites values from the surrounding environment. Both variables stay set for
    // the rest of the process.
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    // Directory 13 answers with the configuration base plus the application's identifier, which
    // the Harness set to org.example.plugins.
    EXPECT_EQ(h.call("plugin:path|resolve_directory", Json{{"directory", 13}})["value"],
              "/cfg/org.example.plugins");
    // XDG base directories have to be absolute, so "relative/run" counts as not set and the
    // command refuses instead of returning a relative path.
    EXPECT_EQ(h.error("plugin:path|resolve_directory", Json{{"directory", 22}}),
              "the runtime directory is not known on this system");
}

// Arguments are read in the command's order and the first fault answers: a later
// argument is not read once an earlier one, or a check on it, has failed.
TEST(CorePlugins, DataPluginsReadArgumentsInOrderAndStopAtTheFirstFault) {
    Harness h;
    // Builds the frame shared by argument errors; the rows supply only the key and the reason.
    const auto arg_error = [](const char* command, const char* key, const std::string& why) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
    };
    // The reason for a missing key names the command again, so the full text holds it twice, once
    // in the frame and once in the reason.
    const auto missing = [&](const char* command, const char* key) {
        return arg_error(command, key,
                         fmt::format("command {} missing required key {}", command, key));
    };
    constexpr auto kDir = "plugin:path|resolve_directory";
    constexpr auto kBase = "plugin:path|basename";
    constexpr auto kNew = "plugin:image|new";
    // Many rows carry two faults to show which one answers. With directory 24 and path 5 the
    // directory is reported and the path is not looked at; with directory 13 the same path 5 is
    // the fault. For basename, an empty path is refused before the wrongly typed ext is read.
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {kDir, {{"path", "a"}}, missing(kDir, "directory")},
        {kDir,
         {{"directory", 24}, {"path", 5}},
         arg_error(kDir, "directory",
                   "invalid value: integer `24`, expected a directory number from 1 to 23")},
        {kDir,
         {{"directory", 13}, {"path", 5}},
         arg_error(kDir, "path", "invalid type: integer `5`, expected a string")},
        {kBase, {{"path", ""}, {"ext", 5}}, "the path is empty"},
        {kBase, {{"path", "/"}, {"ext", 5}}, "the path / has no file name"},
        {kBase,
         {{"path", "/a"}, {"ext", 5}},
         arg_error(kBase, "ext", "invalid type: integer `5`, expected a string")},
        {"plugin:path|extname", {{"path", ""}}, "the path is empty"},
        {"plugin:path|normalize",
         {{"path", 5}},
         arg_error("plugin:path|normalize", "path",
                   "invalid type: integer `5`, expected a string")},
        {"plugin:path|join",
         {{"paths", {"a", 1}}},
         arg_error("plugin:path|join", "paths", "invalid type: integer `1`, expected a string")},
        {"plugin:path|resolve",
         {{"paths", "a"}},
         arg_error("plugin:path|resolve", "paths",
                   "invalid type: string \"a\", expected a sequence")},
        {kNew,
         {{"rgba", "x"}},
         arg_error(kNew, "rgba", "invalid type: string \"x\", expected a sequence of bytes")},
        {kNew,
         {{"rgba", {1, 256}}},
         arg_error(kNew, "rgba", "invalid value: integer `256`, expected u8")},
        {kNew, {{"rgba", {1, 2, 3, 4}}}, missing(kNew, "width")},
        {kNew, {{"rgba", {1, 2, 3, 4}}, {"width", 1}}, missing(kNew, "height")},
        {"plugin:image|from_path",
         {{"path", "x.png"}},
         arg_error("plugin:image|from_path", "path", "the path must be absolute")},
        {"plugin:image|size", Json::object(), missing("plugin:image|size", "rid")},
        {"plugin:image|rgba", {{"rid", 99}}, "resource id 99 is no image"},
        {"plugin:resources|close",
         {{"rid", -1}},
         arg_error("plugin:resources|close", "rid", "invalid value: integer `-1`, expected u32")},
        {"plugin:resources|close", {{"rid", 99}}, "resource id 99 is invalid"},
    };
    // h.error fits here because every row is a refusal; an accepted row would fail inside it.
    for (const auto& c : cases) {
        EXPECT_EQ(h.error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
    }
    // A byte payload has no keyed arguments.
    Json raw = h.fake.invoke("main", "plugin:path|join", Bytes{1});
    EXPECT_EQ(raw["error"],
              "invalid args `paths` for command `plugin:path|join`: command plugin:path|join "
              "expected a value for key paths but the IPC call used a bytes payload");
    // The argument object is empty, yet the answer is "not found" and not a missing key: the name
    // is settled before any argument is read.
    for (const char* name : {"plugin:path|basenames", "plugin:image|news", "plugin:resources|"}) {
        EXPECT_EQ(h.error(name, Json::object()), fmt::format("Command {} not found", name));
    }
}

// A resource is looked up by its id together with the calling web view. The image is made from
// main, and a second window then tries to use and close it with the right id.
TEST(CorePlugins, ImagesBelongToTheWebViewThatMadeThem) {
    Harness h;
    WindowSettings p;
    p.label = "panel-a__1";
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    // One pixel takes four bytes, so 1 by 1 with four values is the smallest image whose sizes
    // match.
    Json made =
        h.call("plugin:image|new", Json{{"rgba", {9, 8, 7, 6}}, {"width", 1}, {"height", 1}});
    // Fatal on purpose: the lines below convert this value to a number, which throws if the answer
    // was an error.
    ASSERT_TRUE(made["value"].is_number_unsigned()) << made.dump();
    Json rid{{"rid", made["value"]}};
    EXPECT_EQ(h.call("plugin:image|size", rid)["value"], (Json{{"width", 1}, {"height", 1}}));
    // The text for another web view's image is the same one an unused id gets, so the caller
    // cannot tell the two apart.
    std::string foreign =
        fmt::format("resource id {} is no image", made["value"].get<std::uint32_t>());
    EXPECT_EQ(h.error("plugin:image|size", rid, "panel-a__1"), foreign);
    // close has its own wording. The refused call must also leave the image in place, which the
    // next check from main confirms by reading the pixels.
    EXPECT_EQ(h.error("plugin:resources|close", rid, "panel-a__1"),
              fmt::format("resource id {} is invalid", made["value"].get<std::uint32_t>()));
    // The base64 of the four bytes 9, 8, 7, 6 given above.
    EXPECT_EQ(h.call("plugin:image|rgba", rid)["bytes"], "CQgHBg==");

    // Sizes that do not match the pixels, or that overflow when multiplied.
    for (const Json& args :
         {Json{{"rgba", {1, 2, 3, 4}}, {"width", 2}, {"height", 1}},
          Json{{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2147483650u}, {"height", 2147483650u}},
          Json{{"rgba", Json::array()}, {"width", 0}, {"height", 0}}}) {
        // Two by one needs 8 bytes and gets 4. For 2147483650 squared, times 4 bytes, the true
        // count is 2^64 + 2^35 + 16, which does not fit 64 bits and so must not be compared after
        // wrapping. Zero by zero matches its empty list and is still refused. Just the start of
        // the text is compared, so the reason itself is not pinned.
        EXPECT_TRUE(h.error("plugin:image|new", args)
                        .starts_with("invalid args `rgba` for command `plugin:image|new`: "))
            << args.dump();
    }
    EXPECT_TRUE(h.error("plugin:image|from_bytes", Json{{"bytes", {1, 2, 3}}})
                    .starts_with("the bytes are no image of a known format"));
    // The path is absolute, so it passes the check on its form and fails at reading the file.
    EXPECT_EQ(h.error("plugin:image|from_path", Json{{"path", "/nonexistent/x.png"}}),
              "/nonexistent/x.png is no readable file");

    // Closing the window drops its images; a new window of the same label starts empty.
    h.fake.request_close("main");
    // panel-a__1 is still open at this point, so closing main did not close the last window and a
    // new main can be created.
    WindowSettings again;
    again.label = "main";
    ASSERT_TRUE(h.fake.app.create_window(again).has_value());
    // The id from the old main must mean nothing to the new one, although the label is the same.
    EXPECT_EQ(h.error("plugin:image|size", rid), foreign);
}

// Modifiers become GTK's bracketed names and keys their GTK key names; case in the input does not
// matter, as "ctrl+space" shows. In "Ctrl++" the second plus is the key, while "Ctrl+" has no key
// and is refused. Function keys reach F24, and F04 is refused for its leading zero.
TEST(CorePlugins, AcceleratorsInGtkForm) {
    struct {
        const char* text;
        const char* gtk;  // nullptr: refused
    } cases[] = {{"CmdOrCtrl+Shift+K", "<Control><Shift>k"},
                 {"Alt+F4", "<Alt>F4"},
                 {"ctrl+space", "<Control>space"},
                 {"Super+Enter", "<Super>Return"},
                 {"Ctrl++", "<Control>plus"},
                 {"F24", "F24"},
                 {"Shift+PageDown", "<Shift>Page_Down"},
                 {"Ctrl+7", "<Control>7"},
                 {"Hyper+K", nullptr},
                 {"Ctrl+F25", nullptr},
                 {"Ctrl+", nullptr},
                 {"Ctrl+KK", nullptr},
                 {"", nullptr},
                 {"Ctrl+F04", nullptr}};
    for (const auto& c : cases) {
        auto got = gtk_accelerator(c.text);
        if (c.gtk) {
            // The fallback text turns an unexpected refusal into a readable mismatch instead of an
            // access to an empty result.
            EXPECT_EQ(got.value_or("<refused>"), c.gtk) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text << " -> " << got.value_or("");
        }
    }
}

// Menus and their items are resources too. A call names one by rid and, for most commands, by the
// kind it is believed to have; the kind must agree with the resource, and then the command must
// make sense for that kind.
TEST(CorePlugins, MenuStructureRules) {
    Harness h;
    // Creates a menu resource and returns its id, the first element of the answer. It returns a
    // value, so it cannot use ASSERT; on a bad answer it reports the failure and yields 0 instead
    // of throwing on the conversion.
    auto make = [&](Json args) {
        Json r = h.call("plugin:menu|new", std::move(args));
        EXPECT_TRUE(r["value"].is_array()) << r.dump();
        return r["value"].is_array() ? r["value"][0].get<std::uint32_t>() : 0u;
    };
    std::uint32_t root = make({{"kind", "Menu"}});
    std::uint32_t other = make({{"kind", "Menu"}});
    std::uint32_t sub = make({{"kind", "Submenu"}, {"options", {{"text", "Sub"}}}});
    // inner already contains sub. Because the pair starts with a number and not a string, the
    // braces build a list of [rid, kind] pairs and not an object.
    std::uint32_t inner = make(
        {{"kind", "Submenu"}, {"options", {{"text", "Inner"}, {"items", {{sub, "Submenu"}}}}}});
    std::uint32_t item = make({{"kind", "MenuItem"}, {"options", {{"text", "A"}}}});
    auto items = [](std::uint32_t rid, const char* kind) {
        return Json::array({Json::array({rid, kind})});
    };
    EXPECT_EQ(h.error("plugin:menu|append",
                      {{"rid", root}, {"kind", "Menu"}, {"items", items(other, "Menu")}}),
              "a menu cannot be an item of another menu");
    // Appending inner to sub would close the loop sub, inner, sub. The check therefore has to look
    // through the children of the new item, not just compare the two ids.
    EXPECT_EQ(h.error("plugin:menu|append",
                      {{"rid", sub}, {"kind", "Submenu"}, {"items", items(inner, "Submenu")}}),
              "a submenu cannot contain itself");
    EXPECT_EQ(h.error("plugin:menu|append",
                      {{"rid", item}, {"kind", "MenuItem"}, {"items", items(sub, "Submenu")}}),
              "MenuItem is no menu or submenu");
    // The id is valid, but it belongs to a MenuItem and the call says Check. The next two calls
    // give the right kind and fail because the command does not apply to it.
    EXPECT_EQ(h.error("plugin:menu|text", {{"rid", item}, {"kind", "Check"}}),
              fmt::format("resource id {} is no Check", item));
    EXPECT_EQ(h.error("plugin:menu|is_checked", {{"rid", item}, {"kind", "MenuItem"}}),
              "MenuItem is no check item");
    EXPECT_EQ(h.error("plugin:menu|set_accelerator",
                      {{"rid", sub}, {"kind", "Submenu"}, {"accelerator", "Ctrl+A"}}),
              "Submenu takes no accelerator");
    EXPECT_EQ(h.error("plugin:menu|set_as_app_menu", {{"rid", sub}}),
              fmt::format("resource id {} is no Menu", sub));
    EXPECT_TRUE(
        h.error("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}})
            .starts_with(
                "invalid args `options` for command `plugin:menu|new`: unknown predefined item"));
    EXPECT_TRUE(h.error("plugin:menu|new",
                        {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Nope"}}}})
                    .ends_with("invalid accelerator Ctrl+Nope"));
    EXPECT_TRUE(h.error("plugin:menu|new", {{"kind", "MenuItem"}, {"handler", "channel"}})
                    .starts_with("invalid args `handler` for command `plugin:menu|new`"));
    // The page of another window holds none of these.
    WindowSettings p;
    p.label = "panel-a__1";
    ASSERT_TRUE(h.fake.app.create_window(p).has_value());
    EXPECT_EQ(h.error("plugin:menu|items", {{"rid", root}, {"kind", "Menu"}}, "panel-a__1"),
              fmt::format("resource id {} is no menu or menu item", root));
    // A hidden window shows no pop-up.
    h.fake.shared->windows["main"].visible = false;
    // The hidden state was set straight in the fake's record, so the command has to look at the
    // window's current state. The refused call must not have recorded a pop-up either.
    EXPECT_EQ(h.error("plugin:menu|popup", {{"rid", root}, {"kind", "Menu"}}),
              "the window is not shown");
    EXPECT_TRUE(h.fake.shared->popups.empty());
    // A disabled item does nothing when activated; a check item flips.
    std::uint32_t check =
        make({{"kind", "Check"}, {"options", {{"text", "C"}, {"enabled", false}}}});
    ASSERT_EQ(h.call("plugin:menu|append",
                     {{"rid", root}, {"kind", "Menu"}, {"items", items(check, "Check")}})["ok"],
              true);
    // One entry: the new check item. The refused append of `other` to root earlier left nothing
    // behind.
    Json listed = h.call("plugin:menu|items", {{"rid", root}, {"kind", "Menu"}})["value"];
    ASSERT_EQ(listed.size(), 1u);
    // Hanging the menu on main gives the fake a menu bar for that window, whose first item is the
    // check item used below.
    ASSERT_EQ(h.call("plugin:menu|set_as_window_menu", {{"rid", root}})["value"], Json(nullptr));
    // This node is activated twice, before and after set_enabled, so the enabled state has to be
    // judged at the time of activation.
    auto node = h.fake.shared->menubars["main"]->items[0];
    // Reports the activation to the core in the way a backend does. The item is disabled, so its
    // check mark must stay off.
    core_on_menu_activated(*h.fake.shared->core, "main", node);
    EXPECT_EQ(h.call("plugin:menu|is_checked", {{"rid", check}, {"kind", "Check"}})["value"],
              false);
    ASSERT_EQ(h.call("plugin:menu|set_enabled",
                     {{"rid", check}, {"kind", "Check"}, {"enabled", true}})["ok"],
              true);
    core_on_menu_activated(*h.fake.shared->core, "main", node);
    EXPECT_EQ(h.call("plugin:menu|is_checked", {{"rid", check}, {"kind", "Check"}})["value"], true);
}

// Folder answers must come from what the backend reports, and a picture written by the backend
// must read back with the same pixels.
TEST(CorePlugins, SessionFoldersAndImageFilesComeFromTheBackend) {
    Harness h;
    // Only Music, Templates and the temporary folder are given values. The document and desktop
    // folders stay unset, which is what their error rows rely on. The trailing slash of the
    // templates path must be returned as it stands.
    h.fake.shared->user_dirs[UserDir::Music] = "/srv/music";
    h.fake.shared->user_dirs[UserDir::Templates] = "/srv/templates/";
    h.fake.shared->temp_dir = "/var/tmp/fake";
    struct {
        std::uint32_t directory;
        Json expected;  // a path, or {"error": text}
    } cases[] = {
        {1, "/srv/music"},
        {23, "/srv/templates/"},
        {12, "/var/tmp/fake"},
        {6, {{"error", "the document directory is not known on this system"}}},
        {18, {{"error", "the desktop directory is not known on this system"}}},
    };
    for (const auto& c : cases) {
        Json a = h.call("plugin:path|resolve_directory", Json{{"directory", c.directory}});
        if (c.expected.is_string()) {
            EXPECT_EQ(a["value"], c.expected) << c.directory << " " << a.dump();
        } else {
            EXPECT_EQ(a["error"], c.expected["error"]) << c.directory;
        }
    }

    // A tray icon's image is written as a PNG by the backend and reads back the same.
    char tmpl[] = "/tmp/tavro-core-plugins-XXXXXX";
    // mkdtemp writes the final name into the array itself, which is why it is a writable char
    // array. A failure has to stop the test, since the files below go into this directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Moves the fake's temporary folder from the made-up /var/tmp/fake to a directory that really
    // exists, because a real PNG is written now.
    h.fake.shared->temp_dir = dir;
    // One wide and two high, so eight bytes. The second pixel has alpha 128, so a round trip that
    // lost partial transparency or altered its colours would show.
    Json image =
        h.call("plugin:image|new",
               Json{{"rgba", {10, 20, 30, 255, 40, 50, 60, 128}}, {"width", 1}, {"height", 2}});
    ASSERT_TRUE(image["value"].is_number_unsigned()) << image.dump();
    Json made =
        h.call("plugin:tray|new",
               Json{{"options", {{"id", "t"}, {"icon", image["value"]}, {"tempDirPath", dir}}}});
    ASSERT_TRUE(made["value"].is_array()) << made.dump();
    ASSERT_EQ(h.fake.shared->pngs_written.size(), 1u);
    const std::string png = h.fake.shared->pngs_written[0];
    EXPECT_EQ(h.fake.shared->trays["t"].icon_path, png);
    // Taken after the tray icon was made, so just the decoding done by from_path is counted.
    int decoded = h.fake.shared->images_decoded;
    Json back = h.call("plugin:image|from_path", Json{{"path", png}});
    ASSERT_TRUE(back["value"].is_number_unsigned()) << back.dump();
    EXPECT_EQ(h.fake.shared->images_decoded, decoded + 1);
    // The vector is a temporary, but it lives to the end of the full expression, so the span over
    // it is still valid while base64_encode reads it.
    EXPECT_EQ(h.call("plugin:image|rgba", Json{{"rid", back["value"]}})["bytes"],
              tavro::base64_encode(std::span<const std::uint8_t>(
                  std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 128})));
    std::filesystem::remove_all(dir);
}

// Checks the limits on two ways in: the set_size and set_position commands, and the settings given
// to create_window. A refused value must leave the backend's state as it was.
TEST(CorePlugins, WindowGeometryIsCheckedBeforeItReachesTheBackend) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Harness h;
    const std::string size = "invalid args `value` for command `plugin:window|set_size`: ";
    const std::string pos = "invalid args `value` for command `plugin:window|set_position`: ";
    struct Case {
        bool is_size;
        const char* unit;
        // Width and height when is_size is true, otherwise x and y.
        double a, b;
        std::string error;  // empty: accepted and handed to the backend
    } cases[] = {
        {true, "Logical", 640, 480, ""},
        {true, "Logical", 32767, 0.5, ""},
        // The page's JSON writes NaN and infinities as null; 1e400 does not parse at all.
        {true, "Logical", nan, 480, size + "invalid type: null, expected f64 above 0"},
        {true, "Logical", 640, std::numeric_limits<double>::max(),
         size + "invalid value: floating point `1.7976931348623157e+308`, expected a size of at "
                "most 32767"},
        {true, "Logical", 1e300, 480,
         size + "invalid value: floating point `1e+300`, expected a size of at most 32767"},
        {true, "Logical", 32767.5, 480,
         size + "invalid value: floating point `32767.5`, expected a size of at most 32767"},
        {true, "Logical", -640, 480,
         size + "invalid value: floating point `-640`, expected f64 above 0"},
        {true, "Physical", 40000, 480,
         size + "invalid value: integer `40000`, expected a size of at most 32767"},
        {true, "Physical", -1, 480,
         size + "invalid value: integer `-1`, expected u32 of at least 1"},
        {false, "Logical", -32767, 12.5, ""},
        {false, "Logical", nan, 0, pos + "invalid type: null, expected f64"},
        {false, "Logical", 0, -inf, pos + "invalid type: null, expected f64"},
        {false, "Logical", -1e300, 0,
         pos +
             "invalid value: floating point `-1e+300`, expected a coordinate from -32767 to 32767"},
        {false, "Physical", 0, 32768,
         pos + "invalid value: integer `32768`, expected a coordinate from -32767 to 32767"},
    };
    for (const auto& c : cases) {
        // `unit` is a char pointer; the string_view makes this compare the text and not the
        // addresses.
        const bool physical = std::string_view(c.unit) == "Physical";
        // Physical values are sent as JSON integers, which is why 40000 is reported as an integer
        // and 32767.5 as floating point. Keep nan, infinities and huge values out of Physical
        // rows, since casting them to int64 is undefined.
        auto number = [&](double v) {
            return physical ? Json(static_cast<std::int64_t>(v)) : Json(v);
        };
        Json inner = c.is_size ? Json{{"width", number(c.a)}, {"height", number(c.b)}}
                               : Json{{"x", number(c.a)}, {"y", number(c.b)}};
        // A copy, whereas `after` below is a reference to the live record; with two references the
        // comparison would hold whatever the command did.
        const auto before = h.fake.shared->windows["main"];
        Json a = h.call(c.is_size ? "plugin:window|set_size" : "plugin:window|set_position",
                        Json{{"value", {{c.unit, inner}}}});
        const auto& after = h.fake.shared->windows["main"];
        if (c.error.empty()) {
            EXPECT_EQ(a["ok"], true) << inner.dump() << " " << a.dump();
            if (c.is_size) {
                // The fake applies no scale, so logical 640 by 480 is expected as 640 by 480
                // pixels. Fractions such as 0.5 are converted with sat_cast to match what the
                // backend receives.
                EXPECT_EQ(after.size, (Extent{tavro::sat_cast<std::uint32_t>(c.a),
                                              tavro::sat_cast<std::uint32_t>(c.b)}));
            } else {
                EXPECT_EQ(after.position, (Point{tavro::sat_cast<std::int32_t>(c.a),
                                                 tavro::sat_cast<std::int32_t>(c.b)}));
            }
        } else {
            EXPECT_EQ(a["error"], c.error) << inner.dump();
            EXPECT_EQ(after.size, before.size) << inner.dump();
            EXPECT_EQ(after.position, before.position) << inner.dump();
        }
    }

    // Windows made from settings (a panel the page asked for) are checked the same way.
    struct Made {
        double width, height;
        // Left empty, the settings carry no position; the rows written with {} use that.
        std::optional<double> x, y;
        std::string error;
    } made[] = {
        {480, 640, 10, -20, ""},
        {32767, 1, -32767, 32767, ""},
        {nan, 640, {}, {}, "the window `w` cannot have width nan: expected 1 to 32767"},
        {480, inf, {}, {}, "the window `w` cannot have height inf: expected 1 to 32767"},
        {1e300, 640, {}, {}, "the window `w` cannot have width 1e+300: expected 1 to 32767"},
        {-480, 640, {}, {}, "the window `w` cannot have width -480: expected 1 to 32767"},
        {0, 640, {}, {}, "the window `w` cannot have width 0: expected 1 to 32767"},
        {480, 640, nan, 0, "the window `w` cannot have x nan: expected -32767 to 32767"},
        {480, 640, 0, -1e300, "the window `w` cannot have y -1e+300: expected -32767 to 32767"},
    };
    // The nan rows need a check that asks whether the value lies inside the range, since nan < 1
    // and nan > 32767 are both false.
    for (const auto& m : made) {
        WindowSettings s;
        s.label = "w";
        s.width = m.width;
        s.height = m.height;
        s.x = m.x;
        s.y = m.y;
        auto w = h.fake.app.create_window(s);
        if (m.error.empty()) {
            // The streamed part is evaluated only when the assertion fails, so error() is not read
            // on a successful result.
            ASSERT_TRUE(w.has_value()) << m.width << " " << w.error();
            EXPECT_EQ(h.fake.shared->windows["w"].size,
                      (Extent{static_cast<std::uint32_t>(m.width),
                              static_cast<std::uint32_t>(m.height)}));
            // Frees the label for the next row, as labels are unique. main stays open, so this is
            // not the last window.
            h.fake.request_close("w");
        } else {
            ASSERT_FALSE(w.has_value()) << m.error;
            EXPECT_EQ(w.error(), m.error);
            EXPECT_FALSE(h.fake.shared->windows.contains("w")) << m.error;
        }
    }
    WindowSettings small;
    small.label = "w";
    small.min_width = -1;
    // A minimum width may be 0, unlike the width itself, which starts at 1; hence the different
    // range in the text.
    EXPECT_EQ(h.fake.app.create_window(small).error(),
              "the window `w` cannot have minimum width -1: expected 0 to 32767");
}
