// Single-instance enforcement over the session bus (GDBus).

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/plugins.hpp"

namespace tavro::desktop::single_instance {

namespace {

// Lets one process per application identifier and session bus stay running, and passes later
// launches to it. The plugin's setup exports an object with a Handover method, then asks for a bus
// name derived from the identifier. If another process holds the name, the new launch sends its
// arguments and working directory there and exits. In the owner, on_method checks the size and the
// sender's user before it runs the callback. Without a session bus, setup succeeds and nothing is
// enforced.
constexpr std::string_view kSingleInstanceLog = "platform_desktop::single_instance";
// Without this flag the bus would put a later launch in a queue for the name and make it the owner
// once the first process quits.
constexpr guint32 kDoNotQueue = 4;
// These two RequestName replies mean this process holds the name; setup treats any other as a sign
// that another process does.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// A hand-over's arguments and folder together, as they cross the bus.
constexpr gsize kMaxHandoverBytes = 64 * 1024;

// Works byte by byte, so a non-ASCII character becomes one underscore for each of its UTF-8 bytes.
std::string sanitize(std::string_view text, char keep) {
    std::string out;
    for (char c : text) out += (g_ascii_isalnum(c) || c == keep) ? c : '_';
    return out;
}

// Dots survive sanitize and then become separators: "com.example.my-app" gives
// "/com/example/my_app/SingleInstance".
std::string object_path(std::string_view identifier) {
    std::string path = "/" + sanitize(identifier, '.');
    for (char& c : path) {
        if (c == '.') c = '/';
    }
    return path + "/SingleInstance";
}

// How many senders' answers are remembered; past it the memory starts again.
constexpr std::size_t kMaxRememberedSenders = 256;

// Lives on the heap because on_method receives it as a raw pointer long after setup has returned.
// The object's registration owns it and deletes it through the free function passed along with it.
struct Registration {
    App app;
    SecondInstanceCallback callback;
    // The bus's answer per unique sender name (the bus never gives a unique name twice), so a
    // flood of hand-overs from one connection asks the bus once, not once per hand-over on
    // the main thread.
    std::unordered_map<std::string, bool> sender_is_us;
};

// The placeholder takes the bus name, which doubles as the interface name; hand_over relies on
// this by passing name for both. The argument types must agree with the "(ass)" built there and
// the "(as&s)" read in on_method.
const char* kIntrospection =
    "<node><interface name='{}'><method name='Handover'>"
    "<arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/>"
    "</method></interface></node>";

// The bus's answer to whether sender runs as our user; none when the bus gave no answer.
std::optional<bool> ask_bus_caller_is_us(GDBusConnection* conn, const char* sender) {
    GError* err = nullptr;
    // Blocks the calling thread for up to two seconds, which is why caller_is_us remembers the
    // answers.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixUser",
                                              g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (!r) {
        g_clear_error(&err);
        return std::nullopt;
    }
    guint32 uid = 0;
    g_variant_get(r, "(u)", &uid);
    g_variant_unref(r);
    return uid == getuid();
}

// Only answers are remembered: a bus too busy to answer in time is asked again next time.
bool caller_is_us(Registration& reg, GDBusConnection* conn, const char* sender) {
    if (sender == nullptr) return false;
    if (auto known = reg.sender_is_us.find(sender); known != reg.sender_is_us.end()) {
        return known->second;
    }
    const std::optional<bool> us = ask_bus_caller_is_us(conn, sender);
    // No answer counts as a refusal for this call only; nothing is stored, so the same sender can
    // still be accepted later.
    if (!us) return false;
    // Bounds the map without tracking age: with 256 senders stored, the next new one empties it
    // and becomes the only entry. Forgotten senders merely cost another question to the bus.
    if (reg.sender_is_us.size() >= kMaxRememberedSenders) reg.sender_is_us.clear();
    reg.sender_is_us.emplace(sender, *us);
    return *us;
}

void on_method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
               gpointer user) {
    auto* reg = static_cast<Registration*>(user);
    // Each path through this function must answer the invocation exactly once, or the caller would
    // wait until its timeout.
    if (g_strcmp0(method, "Handover") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
        return;
    }
    // Refused before anything is copied or asked of the bus.
    if (g_variant_get_size(params) > kMaxHandoverBytes) {
        const std::string why =
            fmt::format("the hand-over is larger than {} bytes", kMaxHandoverBytes);
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.LimitsExceeded", why.c_str());
        return;
    }
    if (!caller_is_us(*reg, conn, sender)) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "caller is another user");
        return;
    }
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    // The iterator is allocated here and must be freed, while "&s" only borrows the string from
    // params.
    g_variant_get(params, "(as&s)", &iter, &cwd);
    std::vector<std::string> args;
    const gchar* a = nullptr;
    while (g_variant_iter_loop(iter, "&s", &a)) args.emplace_back(a);
    g_variant_iter_free(iter);
    // Arguments and folder are copied before the reply, because replying gives up the invocation
    // and with it the hold on params that cwd points into.
    std::string dir = cwd ? cwd : "";
    // Replying before the callback lets the waiting launch exit at once, however long the callback
    // takes.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    App app = reg->app;
    reg->callback(app, std::move(args), std::move(dir));
}

std::expected<void, std::string> hand_over(GDBusConnection* conn, const std::string& name,
                                           const std::string& path,
                                           const std::vector<std::string>& args) {
    // D-Bus strings are UTF-8: arguments and the directory go over in lossy form.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // The builder copies each string, so the temporary from utf8_lossy need only last for this
    // call.
    for (const auto& a : args) g_variant_builder_add(&b, "s", utf8_lossy(a).c_str());
    gchar* dir = g_get_current_dir();
    std::string cwd = utf8_lossy(dir);
    g_free(dir);
    GError* err = nullptr;
    // Waits up to ten seconds. g_variant_new consumes the builder and the call takes the resulting
    // floating variant, so neither is freed here.
    GVariant* r =
        g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(), name.c_str(), "Handover",
                                    g_variant_new("(ass)", &b, cwd.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) {
        std::string msg = err ? err->message : "unknown error";
        g_clear_error(&err);
        return std::unexpected(fmt::format("could not hand over to the running instance: {}", msg));
    }
    g_variant_unref(r);
    return {};
}

}  // namespace

// Every launch must derive the same name from the same identifier, as this is how a later one
// finds the first.
std::string bus_name(std::string_view identifier) {
    return sanitize(identifier, '.') + ".SingleInstance";
}

Plugin init(SecondInstanceCallback callback) {
    Plugin p;
    p.name = "single-instance";
    // Nothing touches the bus until setup runs. The callback is copied into the Registration
    // rather than moved, since a non-mutable lambda's captures are const.
    p.setup = [callback = std::move(callback)](App& app) -> std::expected<void, std::string> {
        GError* err = nullptr;
        GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!conn) {
            TAVRO_WARN(kSingleInstanceLog, "no session bus, single instance not enforced: {}",
                       err ? err->message : "?");
            g_clear_error(&err);
            // A missing bus is not an error: the application starts as usual, and several copies
            // may then run.
            return {};
        }
        std::string name = bus_name(app.context().identifier);
        std::string path = object_path(app.context().identifier);
        // Export the object first, so a launch that finds the name can always reach it.
        std::string node_xml = fmt::format(fmt::runtime(kIntrospection), name);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(node_xml.c_str(), &err);
        if (!info) {
            std::string msg = err ? err->message : "?";
            g_clear_error(&err);
            g_object_unref(conn);
            return std::unexpected(msg);
        }
        static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
        auto* reg = new Registration{app, callback, {}};
        guint id = g_dbus_connection_register_object(
            conn, path.c_str(), info->interfaces[0], &vtable, reg,
            [](gpointer r) { delete static_cast<Registration*>(r); }, &err);
        // The registration holds its own reference to the interface description, so this one can
        // go whether or not the export worked.
        g_dbus_node_info_unref(info);
        if (id == 0) {
            std::string msg = err ? err->message : "?";
            g_clear_error(&err);
            g_object_unref(conn);
            return std::unexpected(
                fmt::format("could not export the single-instance object: {}", msg));
        }
        GVariant* r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!r) {
            std::string msg = err ? err->message : "?";
            g_clear_error(&err);
            // The export is undone on failure, so no object stays behind for a name this process
            // does not hold.
            g_dbus_connection_unregister_object(conn, id);
            g_object_unref(conn);
            return std::unexpected(
                fmt::format("could not claim {} on the session bus: {}", name, msg));
        }
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
        if (reply != kPrimaryOwner && reply != kAlreadyOwner) {
            // Another process owns the name, so this launch withdraws its own object before it
            // hands over.
            g_dbus_connection_unregister_object(conn, id);
            auto handed = hand_over(conn, name, path, app.args());
            g_object_unref(conn);
            // A failed hand-over becomes a setup error; the process does not carry on as a second
            // instance.
            if (!handed) return std::unexpected(handed.error());
            // Reached only after the owner has replied, so the arguments have arrived. std::exit
            // runs exit handlers but does not unwind the stack, and setup never returns to its
            // caller.
            std::exit(0);
        }
        // The connection stays open (and the name owned) until the process ends.
        return {};
    };
    return p;
}

}  // namespace tavro::desktop::single_instance
