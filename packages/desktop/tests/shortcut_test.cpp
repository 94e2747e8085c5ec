// Accelerator texts: what each form reads as, and why the others are refused; the
// registry's rules over a fake grabber.

#include <gtest/gtest.h>

#include "desktop/plugins.hpp"
#include "desktop/shortcut.hpp"
#include "desktop/testing/fake.hpp"
#include "desktop/testing/fake_shortcuts.hpp"

namespace gs = tavro::desktop::global_shortcut;
namespace desktop = tavro::desktop;

namespace {

// Several texts may share one canonical text: F8 and f8 both have to come out as F8.
struct Accepted {
    const char* text;
    const char* shortcut;  // Shortcut::text()
};

TEST(Accelerator, EveryFormTheWebUiWritesAndTheCodeValuesRead) {
    // The rows fix the reading rules: case does not matter, blanks around a part are dropped, a
    // repeated modifier counts once, and modifiers come out in the order Control, Alt, Shift,
    // Super. So " control + shift + m " splits at the plus signs into three parts and reads as
    // Control+Shift+KeyM, and Shift+Control+M gives the same text.
    const Accepted cases[] = {
        {"F8", "F8"},
        {"f8", "F8"},
        {"F24", "F24"},
        {"Control+Shift+M", "Control+Shift+KeyM"},
        {" control + shift + m ", "Control+Shift+KeyM"},
        {"Ctrl+KeyM", "Control+KeyM"},
        {"Shift+Control+M", "Control+Shift+KeyM"},
        {"Control+Alt+Shift+Super+Delete", "Control+Alt+Shift+Super+Delete"},
        {"Alt+7", "Alt+Digit7"},
        {"Digit1", "Digit1"},
        {"ArrowUp", "ArrowUp"},
        {"Up", "ArrowUp"},
        {"down", "ArrowDown"},
        {"Left", "ArrowLeft"},
        {"Right", "ArrowRight"},
        {"Equal", "Equal"},
        {"=", "Equal"},
        {"Minus", "Minus"},
        {"Control+-", "Control+Minus"},
        {"`", "Backquote"},
        {"[", "BracketLeft"},
        {"]", "BracketRight"},
        {"\\", "Backslash"},
        {";", "Semicolon"},
        {"'", "Quote"},
        {",", "Comma"},
        {".", "Period"},
        {"/", "Slash"},
        {"Space", "Space"},
        {"Tab", "Tab"},
        {"CapsLock", "CapsLock"},
        {"Insert", "Insert"},
        {"Home", "Home"},
        {"End", "End"},
        {"PageUp", "PageUp"},
        {"PageDown", "PageDown"},
        {"Numpad0", "Numpad0"},
        {"numpad9", "Numpad9"},
        {"CmdOrCtrl+Shift+K", "Control+Shift+KeyK"},
        {"Super+Escape", "Super+Escape"},
        {"Control+Control+A", "Control+KeyA"},
    };
    for (const auto& c : cases) {
        auto s = gs::parse_accelerator(c.text);
        // Stops the test before s is dereferenced below; the streamed s.error() is evaluated only
        // when the assertion fails, so it is never asked of a good result.
        ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error();
        EXPECT_EQ(s->text(), c.shortcut) << c.text;
        // The text alone could be right for a key that has no keysym, so each accepted key is
        // looked up as well.
        EXPECT_TRUE(gs::key_keysym(s->key).has_value()) << c.text << " has no keysym";
    }
}

struct Refused {
    const char* text;
    const char* reason;
};

TEST(Accelerator, EmptyPartsMissingOrDoubledKeysAndUnknownNamesAreRefusedWithTheReason) {
    // Parts are what lies between plus signs, so Control++M has the parts Control, nothing and M,
    // and the plus sign itself cannot be named as a key. Function keys run from F1 to F24 without
    // a leading zero, which is why F08 is refused although F8 reads. The reason quotes the
    // offending part as it was written, non-ASCII letters included.
    const Refused cases[] = {
        {"", "the accelerator has an empty part"},
        {"Control+", "the accelerator has an empty part"},
        {"Control+Shift+M+", "the accelerator has an empty part"},
        {"+M", "the accelerator has an empty part"},
        {"Control++M", "the accelerator has an empty part"},
        {"Control+ +M", "the accelerator has an empty part"},
        {"Control", "the accelerator names no key"},
        {"Control+Shift", "the accelerator names no key"},
        {"A+B", "the accelerator names two keys, `A` and `B`"},
        {"Control+F8+F9", "the accelerator names two keys, `F8` and `F9`"},
        {"Hyper+M", "`Hyper` is not a key name"},
        {"F0", "`F0` is not a key name"},
        {"F25", "`F25` is not a key name"},
        {"F08", "`F08` is not a key name"},
        {"Numpad10", "`Numpad10` is not a key name"},
        {"KeyMM", "`KeyMM` is not a key name"},
        {"Control+Ä", "`Ä` is not a key name"},
    };
    for (const auto& c : cases) {
        auto s = gs::parse_accelerator(c.text);
        ASSERT_FALSE(s.has_value()) << c.text << " read as " << s->text();
        EXPECT_EQ(s.error(), c.reason) << c.text;
    }
}

// WAYLAND_DISPLAY counts as soon as it is set, even to an empty text, and outweighs a session type
// of x11. XDG_SESSION_TYPE counts only as the exact lower-case word, so Wayland with a capital
// does not.
TEST(Accelerator, WaylandIsSeenFromEitherVariable) {
    struct Case {
        const char* wayland_display;  // nullptr: unset
        const char* session_type;
        bool wayland;
    } cases[] = {
        {nullptr, nullptr, false},  {"", nullptr, true},         {"wayland-0", "x11", true},
        {nullptr, "wayland", true}, {nullptr, "Wayland", false}, {nullptr, "x11", false},
    };
    for (const auto& c : cases) {
        // Both variables are set or removed for each row, because the environment would otherwise
        // carry over from the row before. The test is on the pointer, so an empty text is still
        // set.
        if (c.wayland_display)
            setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        if (c.session_type)
            setenv("XDG_SESSION_TYPE", c.session_type, 1);
        else
            unsetenv("XDG_SESSION_TYPE");
        // An unset variable is printed as a dash, since a null pointer must not be streamed as
        // text.
        EXPECT_EQ(gs::wayland_session(), c.wayland)
            << (c.wayland_display ? c.wayland_display : "-") << " / "
            << (c.session_type ? c.session_type : "-");
    }
    // The last row left XDG_SESSION_TYPE at x11, so the empty WAYLAND_DISPLAY is the only sign of
    // Wayland when the grabber is made and asked.
    setenv("WAYLAND_DISPLAY", "", 1);
    auto grabber = gs::system_grabber([](const gs::Shortcut&, gs::ShortcutState) {});
    auto refused = grabber->grab(*gs::parse_accelerator("F8"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), gs::kWaylandRefusal);
    // Leaves neither variable behind for tests that run later in the same process.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

// The registry over the fake grabber: one handler per shortcut whatever form named it,
// a refusal of the grabber registers nothing, handlers get the application and the
// event, and unregistering releases the grab.
TEST(GlobalShortcuts, OneHandlerPerShortcutAndTheGrabbersRefusalRegistersNothing) {
    // Declared before the fake desktop and so destroyed after it: the application never outlives
    // the grabber that its plug-in was given.
    gs::FakeGrabber grabber;
    desktop::FakeDesktop fake;
    desktop::Builder b;
    b.plugin(gs::init(grabber.factory()));
    ASSERT_TRUE(fake.build(b, desktop::Context{}).has_value());
    fake.start();
    auto registry = fake.app.state<gs::GlobalShortcut>();
    ASSERT_TRUE(registry);

    std::vector<std::string> heard;
    // Each handler writes its own name into the record, so heard shows which registration was
    // called and not just that one was.
    auto handler = [&heard](std::string name) {
        return [&heard, name](desktop::App& app, const gs::Shortcut& s, gs::ShortcutEvent e) {
            EXPECT_TRUE(app.valid());
            heard.push_back(name + " " + s.text() +
                            (e.state == gs::ShortcutState::Pressed ? " down" : " up"));
        };
    };
    const auto m = *gs::parse_accelerator("Control+Shift+M");
    ASSERT_TRUE(registry->register_shortcut(m, handler("mute")));
    // This text differs in order, case and key form but parses to the shortcut held in m, so the
    // registry has to compare parsed shortcuts, not texts.
    auto again =
        registry->register_shortcut(*gs::parse_accelerator("shift+ctrl+KeyM"), handler("other"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Control+Shift+KeyM is already registered");

    const auto f9 = *gs::parse_accelerator("F9");
    // Marks F9 as held elsewhere before the registration, so that the refusal comes from the
    // grabber and not from the registry's own check for duplicates.
    grabber.take(f9);
    auto taken = registry->register_shortcut(f9, handler("leave"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "F9 is taken by another program");
    EXPECT_FALSE(registry->is_registered(f9));

    EXPECT_TRUE(grabber.press(m));
    EXPECT_TRUE(grabber.release(m));
    // Only mute is heard: the refused second registration did not replace the first handler.
    EXPECT_EQ(heard, (std::vector<std::string>{"mute Control+Shift+KeyM down",
                                               "mute Control+Shift+KeyM up"}));
    ASSERT_TRUE(registry->unregister(m));
    // With the grab released, the fake reports that the press reached nobody.
    EXPECT_FALSE(grabber.press(m));
    auto gone = registry->unregister(m);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Control+Shift+KeyM is not registered");
    // The second registration of the same shortcut, the refused F9 and the second unregister left
    // no entry: one successful grab is matched by one release.
    EXPECT_EQ(grabber.log(),
              (std::vector<std::string>{"grab Control+Shift+KeyM", "ungrab Control+Shift+KeyM"}));
}

// The plug-in's own commands only ask and clear: a query of a text that is no shortcut
// answers false, a missing one is an argument error, and registering is no command.
TEST(GlobalShortcuts, PluginCommandsQueryAndClearTheRegistry) {
    gs::FakeGrabber grabber;
    desktop::FakeDesktop fake;
    desktop::Builder b;
    b.plugin(gs::init(grabber.factory()));
    desktop::Context ctx;
    desktop::WindowSettings w;
    // The calls below are invoked in the name of this label, so the window has to be in the
    // context before the build.
    w.label = "main";
    ctx.windows.push_back(w);
    ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
    fake.start();
    auto registry = fake.app.state<gs::GlobalShortcut>();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(
        registry->register_shortcut(*gs::parse_accelerator("F8"),
                                    [](desktop::App&, const gs::Shortcut&, gs::ShortcutEvent) {}));
    const auto call = [&](const std::string& command, desktop::Json args) {
        return fake.invoke("main", "plugin:global-shortcut|" + command, std::move(args));
    };
    // Registered as F8 and asked for as f8: the command parses its argument before it looks it up.
    EXPECT_EQ(call("is_registered", {{"shortcut", "f8"}})["value"], true);
    EXPECT_EQ(call("is_registered", {{"shortcut", "F9"}})["value"], false);
    EXPECT_EQ(call("is_registered", {{"shortcut", "no key"}})["value"], false);
    EXPECT_EQ(call("is_registered", desktop::Json::object())["error"],
              "invalid args `shortcut` for command `plugin:global-shortcut|is_registered`: command "
              "plugin:global-shortcut|is_registered missing required key shortcut");
    // F9 is a valid and free shortcut here, so the error can come only from the command not
    // existing.
    EXPECT_EQ(call("register", {{"shortcut", "F9"}})["error"],
              "Command plugin:global-shortcut|register not found");
    desktop::Json cleared = call("unregister_all", desktop::Json::object());
    EXPECT_EQ(cleared["ok"], true);
    EXPECT_EQ(cleared["value"], nullptr);
    EXPECT_EQ(call("is_registered", {{"shortcut", "F8"}})["value"], false);
    // The ungrab entry shows that clearing also released the key at the grabber, which the query
    // above could not tell.
    EXPECT_EQ(grabber.log(), (std::vector<std::string>{"grab F8", "ungrab F8"}));
}

}  // namespace
