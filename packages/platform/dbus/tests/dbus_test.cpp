// The D-Bus client against the bus daemon of a private session bus (libdbus's
// dbus-daemon, another implementation): calls and their typed replies, signal
// subscriptions filtered by sender, errors, and the portal's request paths and tokens.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "platform/dbus/dbus.hpp"

namespace dbus = tavro::platform::dbus;

namespace {

// Template addressed to the bus daemon itself, which is present on any message bus, so no other
// service is needed. The method is left empty for bus_call to fill in.
const dbus::Call kBusCall{
    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "", {}, ""};

dbus::Call bus_call(std::string method, std::vector<dbus::Value> args, std::string reply) {
    dbus::Call c = kBusCall;
    c.method = std::move(method);
    c.args = std::move(args);
    c.reply_signature = std::move(reply);
    return c;
}

// Members are destroyed in reverse order, so the connection reference goes before the runtime. If
// connecting fails, bus stays null, and the tests check for that before using it.
struct Rig {
    std::unique_ptr<dbus::Runtime> runtime;
    std::shared_ptr<dbus::Connection> bus;
    Rig() {
        auto r = dbus::Runtime::create();
        EXPECT_TRUE(r.has_value());
        runtime = std::move(*r);
        auto c = dbus::Connection::session();
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
        if (c) bus = *c;
    }
};

TEST(DbusClient, TheSessionBusIsOneConnection) {
    Rig rig;
    ASSERT_TRUE(rig.bus);
    auto again = dbus::Connection::session();
    ASSERT_TRUE(again.has_value());
    // Comparing pointers shows that the second call handed out the cached connection rather than
    // an equal new one.
    EXPECT_EQ(again->get(), rig.bus.get());
    EXPECT_TRUE(rig.bus->unique_name().starts_with(":"));
}

TEST(DbusClient, RepliesKeepTheirTypesAndOrder) {
    Rig rig;
    ASSERT_TRUE(rig.bus);
    // a{sv} from the daemon.
    auto credentials = rig.bus->call_sync(
        *rig.runtime,
        bus_call("GetConnectionCredentials", {dbus::Value{rig.bus->unique_name()}}, "(a{sv})"));
    ASSERT_TRUE(credentials.has_value()) << credentials.error().text();
    const auto* dict = credentials->body.at(0).get_if<dbus::Dict>();
    ASSERT_NE(dict, nullptr);
    // The values of an a{sv} are variants on the wire but are read here as plain uint32, which
    // also covers the unwrapping in the conversion.
    const dbus::Value* pid = dbus::find(*dict, "ProcessID");
    const dbus::Value* uid = dbus::find(*dict, "UnixUserID");
    ASSERT_TRUE(pid && uid);
    ASSERT_NE(pid->get_if<std::uint32_t>(), nullptr);
    // The daemon reports the process at the other end of the socket, which is this test, so the
    // expected values are known without fixtures.
    EXPECT_EQ(*pid->get_if<std::uint32_t>(), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(*uid->get_if<std::uint32_t>(), static_cast<std::uint32_t>(getuid()));
    // as, with our own name in it.
    auto names = rig.bus->call_sync(*rig.runtime, bus_call("ListNames", {}, "(as)"));
    ASSERT_TRUE(names.has_value());
    const auto* list = names->body.at(0).get_if<dbus::Array>();
    ASSERT_NE(list, nullptr);
    // The element signature is taken from the reply's type, so it would be "s" even for an empty
    // list.
    EXPECT_EQ(list->element_signature, "s");
    EXPECT_TRUE(std::any_of(list->items.begin(), list->items.end(), [&](const dbus::Value& v) {
        return v.get_if<std::string>() && *v.get_if<std::string>() == rig.bus->unique_name();
    }));
    // b and u arguments.
    auto reply = rig.bus->call_sync(
        *rig.runtime,
        bus_call("NameHasOwner", {dbus::Value{std::string("org.example.None")}}, "(b)"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply->body.at(0).get_if<bool>(), false);
}

TEST(DbusClient, ErrorsCarryTheirNames) {
    Rig rig;
    ASSERT_TRUE(rig.bus);
    auto owner = dbus::name_owner(*rig.runtime, *rig.bus, "org.example.Nobody");
    ASSERT_FALSE(owner.has_value());
    // The remote name must survive separately from the message, and the text must show it once,
    // after the fixed prefix.
    EXPECT_EQ(owner.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");
    EXPECT_TRUE(owner.error().text().starts_with(
        "D-Bus error org.freedesktop.DBus.Error.NameHasNoOwner: "));
    // The bus treats a unique name as its own owner, which gives a successful lookup without
    // claiming a name.
    auto own = dbus::name_owner(*rig.runtime, *rig.bus, rig.bus->unique_name());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, rig.bus->unique_name());
    // The empty reply signature accepts a reply of whatever type, so the failure can only be the
    // daemon's error and not a type mismatch.
    auto bad = rig.bus->call_sync(*rig.runtime, bus_call("NoSuchMethod", {}, ""));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().name, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST(DbusClient, SignalsOnlyFromTheNamedSender) {
    Rig rig;
    ASSERT_TRUE(rig.bus);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    // Both lists are declared before the subscriptions whose callbacks refer to them, so they are
    // destroyed after the subscriptions.
    std::vector<std::string> from_daemon;
    std::vector<std::string> from_other;
    auto daemon = rig.bus->subscribe("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameOwnerChanged",
                                     [&](const std::string&, const std::vector<dbus::Value>& args) {
                                         if (args.size() == 3 && args[0].get_if<std::string>())
                                             from_daemon.push_back(*args[0].get_if<std::string>());
                                     });
    // The same signal, but only from a sender that never sends it.
    auto other = rig.bus->subscribe(
        ":1.999999", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        [&](const std::string& s, const std::vector<dbus::Value>&) { from_other.push_back(s); });
    // A round trip makes sure both match rules are in place before the signal.
    ASSERT_TRUE(rig.bus->call_sync(*rig.runtime, bus_call("ListNames", {}, "(as)")).has_value());
    std::string second_name;
    {
        // Opened by address because session() would return the shared connection and cause no
        // change of owner. Connecting makes the name appear, and leaving the scope closes the
        // connection and makes it vanish.
        auto second = dbus::Connection::open(address);
        ASSERT_TRUE(second.has_value());
        second_name = (*second)->unique_name();
    }
    // Two signals carry the second name: one for its arrival and one for its departure. Counting
    // that name alone keeps other clients coming or going from ending the wait early.
    rig.runtime->run_until(
        [&] { return std::count(from_daemon.begin(), from_daemon.end(), second_name) >= 2; });
    // Tested after both signals were delivered, since an empty list before that would prove
    // nothing.
    EXPECT_TRUE(from_other.empty());
}

TEST(DbusClient, RuntimeWakesFromAnotherThread) {
    Rig rig;
    std::atomic<bool> flag{false};
    auto wake = rig.runtime->waker();
    std::thread t([&] {
        // The flag must be set before the wakeup. In the other order the loop could wake, still
        // see false and block again with no further wakeup coming.
        flag = true;
        wake();
    });
    rig.runtime->run_until([&] { return flag.load(); });
    t.join();
    EXPECT_TRUE(flag.load());
}

TEST(DbusPortal, RequestPaths) {
    struct Case {
        const char* unique;
        const char* token;
        const char* path;
    };
    // The cases cover a colon to strip, several dots to replace, and a name without a colon, which
    // must keep its first character: "1.7" becomes "1_7".
    for (const Case& c : std::vector<Case>{
             {":1.42", "tavro_abc", "/org/freedesktop/portal/desktop/request/1_42/tavro_abc"},
             {":1.2.3", "t", "/org/freedesktop/portal/desktop/request/1_2_3/t"},
             {"1.7", "x", "/org/freedesktop/portal/desktop/request/1_7/x"}})
        EXPECT_EQ(dbus::request_path("/org/freedesktop/portal/desktop/request", c.unique, c.token),
                  c.path);
}

TEST(DbusPortal, TokensAreFreshPathElements) {
    std::set<std::string> seen;
    std::set<char> letters;
    for (int i = 0; i < 200; ++i) {
        const std::string t = dbus::random_token("tavro_");
        // Six characters of prefix plus ten random ones make 16.
        ASSERT_EQ(t.size(), 16u);
        ASSERT_TRUE(t.starts_with("tavro_"));
        // Skips the prefix, whose underscore is not in the random alphabet and would fail the
        // range check.
        for (char ch : t.substr(6)) {
            ASSERT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9'))
                << t;
            letters.insert(ch);
        }
        seen.insert(t);
    }
    // A set drops duplicates, so a size of 200 means that no token was repeated. With 62 choices
    // in each of ten places, a chance repeat is practically excluded.
    EXPECT_EQ(seen.size(), 200u);
    // 2000 draws from 62 letters leave none out unless the draw is broken.
    EXPECT_EQ(letters.size(), 62u);
}

}  // namespace
