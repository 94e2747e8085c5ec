/*
 * Wraps GDBus in value types: arguments travel as Value trees turned into GVariants, replies and
 * signal parameters come back the other way, and a GError becomes an Error. A Runtime makes its
 * main context the default of the creating thread, and callbacks of calls and subscriptions
 * started there run when that context is iterated, so it must exist first. The blocking functions
 * start an asynchronous call and turn the context through run_until until the callback has stored
 * a result. The portal request builds on all of this: it subscribes to the answer, sends the call,
 * then waits for a response, cancellation or the portal's exit.
 */
#include "platform/dbus/dbus.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/random.hpp"
#include "base/try.hpp"

namespace tavro::platform::dbus {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then take back its dead
    // number.
    if (this != &other) {
        reset();
        fd_ = other.take();
    }
    return *this;
}

void OwnedFd::reset() {
    // Descriptor 0 is valid, so negative values alone mean "none". Setting -1 afterwards makes a
    // second reset harmless instead of closing a number the process may have reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Linear search in which the first of several equal keys wins. The pointer refers into the
// dictionary, so it must not outlive it or a change to it; an absent key gives null.
const Value* find(const Dict& dict, std::string_view key) {
    for (const DictEntry& entry : dict)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

std::string Error::text() const {
    // An empty name marks a failure that did not arrive as a D-Bus error reply, such as a refused
    // connection or a cancelled call.
    if (name.empty()) return fmt::format("D-Bus failure: {}", detail);
    return fmt::format("D-Bus error {}: {}", name, detail);
}

std::string RequestError::text() const {
    if (kind == Kind::NoResponse) return "Portal request didn't receive a response";
    return error.text();
}

namespace {

// Drops one full reference. It suits the child and inner values returned by the GVariant getters
// below, not the floating values built by to_gvariant, which their container or call takes over.
struct GVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

// Takes ownership of the GError and frees it, so callers must not touch it afterwards.
Error error_from(GError* error) {
    Error out;
    if (g_dbus_error_is_remote_error(error)) {
        // The name has to be read before stripping, because both work on the message prefix.
        // "GDBus.Error:org.example.Failed: no disk" yields the name "org.example.Failed" and
        // leaves "no disk" as the detail.
        gchar* name = g_dbus_error_get_remote_error(error);
        out.name = name ? name : "";
        g_free(name);
        g_dbus_error_strip_remote_error(error);
    }
    out.detail = error->message ? error->message : "";
    g_error_free(error);
    return out;
}

std::string signature_of(const Value& value);

std::string signature_of(const Value& value) {
    return std::visit(
        Overloaded{[](bool) -> std::string { return "b"; },
                   [](std::uint8_t) -> std::string { return "y"; },
                   [](std::int32_t) -> std::string { return "i"; },
                   [](std::uint32_t) -> std::string { return "u"; },
                   [](std::int64_t) -> std::string { return "x"; },
                   [](std::uint64_t) -> std::string { return "t"; },
                   [](double) -> std::string { return "d"; },
                   [](const std::string&) -> std::string { return "s"; },
                   [](const ObjectPath&) -> std::string { return "o"; },
                   [](const FdIndex&) -> std::string { return "h"; },
                   [](const Array& a) -> std::string { return "a" + a.element_signature; },
                   [](const Struct& s) -> std::string {
                       std::string sig = "(";
                       for (const Value& f : s.fields) sig += signature_of(f);
                       return sig + ")";
                   },
                   [](const Dict&) -> std::string { return "a{sv}"; }},
        value.data);
}

GVariant* to_gvariant(const Value& value);

// Builds the tree bottom-up and returns a floating reference. Each container absorbs the floating
// references of its children, so the caller has one value to hand over and nothing to release.
GVariant* to_gvariant(const Value& value) {
    return std::visit(
        Overloaded{
            [](bool b) -> GVariant* { return g_variant_new_boolean(b); },
            [](std::uint8_t v) -> GVariant* { return g_variant_new_byte(v); },
            [](std::int32_t v) -> GVariant* { return g_variant_new_int32(v); },
            [](std::uint32_t v) -> GVariant* { return g_variant_new_uint32(v); },
            [](std::int64_t v) -> GVariant* { return g_variant_new_int64(v); },
            [](std::uint64_t v) -> GVariant* { return g_variant_new_uint64(v); },
            [](double v) -> GVariant* { return g_variant_new_double(v); },
            [](const std::string& s) -> GVariant* { return g_variant_new_string(s.c_str()); },
            [](const ObjectPath& p) -> GVariant* {
                // GLib demands a syntactically valid object path here, so the caller must supply
                // one.
                return g_variant_new_object_path(p.value.c_str());
            },
            [](const FdIndex& h) -> GVariant* { return g_variant_new_handle(h.index); },
            [](const Array& a) -> GVariant* {
                // The element type comes from the stored signature rather than from the items,
                // which lets an empty array still have a definite type. Items must match it: with
                // "s", each item has to be a string.
                GVariantType* element = g_variant_type_new(a.element_signature.c_str());
                GVariantBuilder builder;
                GVariantType* type = g_variant_type_new_array(element);
                g_variant_builder_init(&builder, type);
                for (const Value& item : a.items)
                    g_variant_builder_add_value(&builder, to_gvariant(item));
                // The builder holds its own copy of the type, so both type objects can go before
                // the array is finished.
                g_variant_type_free(type);
                g_variant_type_free(element);
                return g_variant_builder_end(&builder);
            },
            [](const Struct& s) -> GVariant* {
                // The vector holds bare pointers because the tuple takes over the floating
                // children. No fields gives the unit tuple "()".
                std::vector<GVariant*> children;
                for (const Value& f : s.fields) children.push_back(to_gvariant(f));
                return g_variant_new_tuple(children.data(), children.size());
            },
            [](const Dict& d) -> GVariant* {
                GVariantBuilder builder;
                // The "{sv}" format wraps each value in a variant, which is what lets one
                // dictionary mix types. Entries keep their order, and duplicate keys are passed on
                // as they are.
                g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
                for (const DictEntry& e : d)
                    g_variant_builder_add(&builder, "{sv}", e.key.c_str(), to_gvariant(e.value));
                return g_variant_builder_end(&builder);
            }},
        value.data);
}

Value from_gvariant(GVariant* v);

// Borrows the GVariant and copies its content into a Value, recursing through containers. Strings
// and paths are copied too, so the result stays valid after the source is released.
Value from_gvariant(GVariant* v) {
    const GVariantType* type = g_variant_get_type(v);
    switch (g_variant_classify(v)) {
        case G_VARIANT_CLASS_BOOLEAN:
            return Value{static_cast<bool>(g_variant_get_boolean(v))};
        case G_VARIANT_CLASS_BYTE:
            return Value{static_cast<std::uint8_t>(g_variant_get_byte(v))};
        // 16-bit integers are widened because Value has no such alternative. A received "n" of -5
        // becomes an int32 of -5 and would be sent back as "i".
        case G_VARIANT_CLASS_INT16:
            return Value{static_cast<std::int32_t>(g_variant_get_int16(v))};
        case G_VARIANT_CLASS_UINT16:
            return Value{static_cast<std::uint32_t>(g_variant_get_uint16(v))};
        case G_VARIANT_CLASS_INT32:
            return Value{static_cast<std::int32_t>(g_variant_get_int32(v))};
        case G_VARIANT_CLASS_UINT32:
            return Value{static_cast<std::uint32_t>(g_variant_get_uint32(v))};
        case G_VARIANT_CLASS_INT64:
            return Value{static_cast<std::int64_t>(g_variant_get_int64(v))};
        case G_VARIANT_CLASS_UINT64:
            return Value{static_cast<std::uint64_t>(g_variant_get_uint64(v))};
        case G_VARIANT_CLASS_DOUBLE:
            return Value{g_variant_get_double(v)};
        case G_VARIANT_CLASS_STRING:
        // Signatures become ordinary strings, so the difference between "g" and "s" is lost after
        // conversion.
        case G_VARIANT_CLASS_SIGNATURE:
            return Value{std::string(g_variant_get_string(v, nullptr))};
        case G_VARIANT_CLASS_OBJECT_PATH:
            return Value{ObjectPath{g_variant_get_string(v, nullptr)}};
        case G_VARIANT_CLASS_HANDLE:
            return Value{FdIndex{g_variant_get_handle(v)}};
        // Variants are unwrapped: a variant holding the uint32 7 comes out as a plain uint32 7.
        // Callers can therefore ask for the inner type directly, also for the values of a Dict.
        case G_VARIANT_CLASS_VARIANT: {
            VariantPtr inner(g_variant_get_variant(v));
            return from_gvariant(inner.get());
        }
        case G_VARIANT_CLASS_MAYBE:
            return Value{
                Array{std::string(g_variant_type_peek_string(g_variant_type_element(type)),
                                  g_variant_type_get_string_length(g_variant_type_element(type))),
                      {}}};
        case G_VARIANT_CLASS_ARRAY: {
            // This test must precede the general array path, since a{sv} is an array class as
            // well. Other dictionaries, such as a{ss}, fall through and become an Array of
            // two-field Structs.
            if (g_variant_type_equal(type, G_VARIANT_TYPE_VARDICT)) {
                Dict dict;
                const gsize n = g_variant_n_children(v);
                for (gsize i = 0; i < n; ++i) {
                    VariantPtr entry(g_variant_get_child_value(v, i));
                    VariantPtr key(g_variant_get_child_value(entry.get(), 0));
                    VariantPtr val(g_variant_get_child_value(entry.get(), 1));
                    dict.push_back(DictEntry{g_variant_get_string(key.get(), nullptr),
                                             from_gvariant(val.get())});
                }
                return Value{std::move(dict)};
            }
            const GVariantType* element = g_variant_type_element(type);
            // A GVariantType is not NUL-terminated, so its length has to be passed along. The
            // signature is stored even when there are no elements, which keeps an empty "as"
            // distinct from an empty "au".
            Array array{std::string(g_variant_type_peek_string(element),
                                    g_variant_type_get_string_length(element)),
                        {}};
            const gsize n = g_variant_n_children(v);
            for (gsize i = 0; i < n; ++i) {
                VariantPtr child(g_variant_get_child_value(v, i));
                array.items.push_back(from_gvariant(child.get()));
            }
            return Value{std::move(array)};
        }
        case G_VARIANT_CLASS_TUPLE:
        // A dictionary entry has exactly two children, so it converts like a tuple: key in field
        // 0, value in field 1.
        case G_VARIANT_CLASS_DICT_ENTRY: {
            Struct s;
            const gsize n = g_variant_n_children(v);
            for (gsize i = 0; i < n; ++i) {
                VariantPtr child(g_variant_get_child_value(v, i));
                s.fields.push_back(from_gvariant(child.get()));
            }
            return Value{std::move(s)};
        }
    }
    return Value{std::string()};
}

// D-Bus parameters arrive as one tuple; this splits it into one Value per argument. A null tuple
// gives an empty body, and the tuple itself remains the caller's.
std::vector<Value> body_of(GVariant* tuple) {
    std::vector<Value> body;
    if (!tuple) return body;
    const gsize n = g_variant_n_children(tuple);
    for (gsize i = 0; i < n; ++i) {
        VariantPtr child(g_variant_get_child_value(tuple, i));
        body.push_back(from_gvariant(child.get()));
    }
    return body;
}

// The counterpart of body_of: packs the arguments into the single tuple GDBus expects, "()" when
// there are none. The result is floating and is consumed by the call it is passed to.
GVariant* args_of(const std::vector<Value>& args) {
    std::vector<GVariant*> children;
    for (const Value& a : args) children.push_back(to_gvariant(a));
    return g_variant_new_tuple(children.data(), children.size());
}

}  // namespace

// ---- Runtime ----

struct Runtime::Impl {
    GMainContext* context = nullptr;
    ~Impl() {
        if (context) g_main_context_unref(context);
    }
};

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
    auto impl = std::make_shared<Impl>();
    impl->context = g_main_context_new();
    if (!impl->context) return std::unexpected(std::string("no main context"));
    // GDBus delivers asynchronous results and signals to the context that is the thread's default
    // when they are requested. Pushing it here routes them to this Runtime, and obliges the
    // destructor to run on the same thread, as the pop must match this push.
    g_main_context_push_thread_default(impl->context);
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
    // What is still queued for this context (finished calls, unsubscribed signals)
    // is released here.
    while (g_main_context_iteration(impl_->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl_->context);
}

// The condition is tested before each blocking iteration, so an already satisfied one returns at
// once. Only an event or a wakeup on the context causes another test; a change made on another
// thread needs the waker as well.
void Runtime::run_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(impl_->context, TRUE);
}

std::function<void()> Runtime::waker() const {
    // Copying the shared pointer, rather than capturing this, lets the waker be called from
    // another thread even after the Runtime's destruction.
    std::shared_ptr<Impl> impl = impl_;
    return [impl] { g_main_context_wakeup(impl->context); };
}

// ---- Connection ----

struct Connection::Impl {
    GDBusConnection* connection = nullptr;
    ~Impl() {
        if (connection) {
            // Subscriptions hold references of their own to the GDBusConnection, so dropping this
            // one might not disconnect. Closing explicitly makes the bus see the client leave now.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::expected<std::shared_ptr<Connection>, Error> Connection::open(const std::string& address) {
    GError* error = nullptr;
    // The message bus flag makes GDBus perform the Hello exchange, through which the connection
    // receives its unique name, before this returns.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) return std::unexpected(error_from(error));
    // Keeps GDBus from terminating the process when the bus goes away; calls then fail with an
    // error instead.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    auto impl = std::make_unique<Impl>();
    impl->connection = c;
    return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

// The lock is held while connecting, so threads arriving together wait and share one result rather
// than opening several connections. A failure stores nothing, so the next call tries again.
std::expected<std::shared_ptr<Connection>, Error> Connection::session() {
    static std::mutex mutex;
    static std::shared_ptr<Connection> shared;
    std::lock_guard<std::mutex> lock(mutex);
    // A connection the bus has closed is opened again.
    if (shared && !g_dbus_connection_is_closed(shared->impl_->connection)) return shared;
    shared.reset();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected(error_from(error));
    auto opened = open(address);
    g_free(address);
    if (opened) shared = *opened;
    return opened;
}

std::string Connection::unique_name() const {
    const gchar* name = g_dbus_connection_get_unique_name(impl_->connection);
    return name ? name : "";
}

namespace {

struct CallData {
    std::function<void(std::expected<Reply, Error>)> done;
};

void on_call_done(GObject* source, GAsyncResult* result, gpointer user_data) {
    // Takes back the CallData released in start_call, so it is freed on both the error and the
    // success path.
    std::unique_ptr<CallData> data(static_cast<CallData*>(user_data));
    GError* error = nullptr;
    GUnixFDList* fd_list = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                      &fd_list, result, &error);
    if (!reply) {
        data->done(std::unexpected(error_from(error)));
        return;
    }
    Reply out;
    out.body = body_of(reply);
    g_variant_unref(reply);
    if (fd_list) {
        gint n = 0;
        // Stealing moves the descriptors out of the list, and each is handed to an OwnedFd that
        // closes it. Their order must stay, because an FdIndex in the body is a position in this
        // list. Freeing the array does not close them.
        gint* fds = g_unix_fd_list_steal_fds(fd_list, &n);
        for (gint i = 0; i < n; ++i) out.fds.emplace_back(fds[i]);
        g_free(fds);
        g_object_unref(fd_list);
    }
    data->done(std::move(out));
}

void start_call(GDBusConnection* connection, const Call& call, GCancellable* cancellable,
                std::function<void(std::expected<Reply, Error>)> done) {
    // With a signature given, GDBus turns a reply of another type into an error, so a caller may
    // rely on the shape of the body. An empty signature accepts whatever comes.
    GVariantType* reply_type =
        call.reply_signature.empty() ? nullptr : g_variant_type_new(call.reply_signature.c_str());
    // G_MAXINT means no timeout, so the call ends by a reply, an error or the cancellable. The
    // CallData belongs to the callback from here on.
    g_dbus_connection_call_with_unix_fd_list(
        connection, call.destination.c_str(), call.path.c_str(), call.interface.c_str(),
        call.method.c_str(), args_of(call.args), reply_type, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
        nullptr, cancellable, on_call_done, new CallData{std::move(done)});
    if (reply_type) g_variant_type_free(reply_type);
}

}  // namespace

void Connection::call(const Call& call, std::function<void(std::expected<Reply, Error>)> done) {
    start_call(impl_->connection, call, nullptr, std::move(done));
}

// The callback refers to a local variable, which holds because run_until does not return before it
// has run. The runtime must be the current thread's, or the reply would be delivered to a context
// nobody turns here.
std::expected<Reply, Error> Connection::call_sync(Runtime& runtime, const Call& c) {
    std::optional<std::expected<Reply, Error>> result;
    call(c, [&result](std::expected<Reply, Error> r) { result = std::move(r); });
    runtime.run_until([&] { return result.has_value(); });
    return std::move(*result);
}

void Connection::call_no_reply(const Call& call) {
    // Without a callback GDBus marks the message as expecting no reply. NO_AUTO_START keeps a
    // message to a service that has left from launching it again.
    g_dbus_connection_call(impl_->connection, call.destination.c_str(), call.path.c_str(),
                           call.interface.c_str(), call.method.c_str(), args_of(call.args), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // Starts pushing the message out without waiting for it, so the outcome is not reported.
    g_dbus_connection_flush(impl_->connection, nullptr, nullptr, nullptr);
}

// ---- Subscription ----

struct SignalData {
    std::string sender;
    std::function<void(const std::string&, const std::vector<Value>&)> on_signal;
};

// Its own reference keeps the GDBusConnection valid for the unsubscribe even if the Connection is
// destroyed first.
struct Subscription::Impl {
    GDBusConnection* connection = nullptr;
    guint id = 0;
    ~Impl() {
        g_dbus_connection_signal_unsubscribe(connection, id);
        g_object_unref(connection);
    }
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscription::~Subscription() = default;

namespace {

void on_signal_cb(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                  GVariant* parameters, gpointer user_data) {
    auto* data = static_cast<SignalData*>(user_data);
    // Only the named sender counts, whatever the bus or GDBus let through.
    if (!sender || data->sender != sender) return;
    data->on_signal(sender, body_of(parameters));
}

// GDBus calls this once the subscription is removed and the data is no longer needed, which can be
// later than the unsubscribe call, when the context is next turned.
void free_signal_data(gpointer user_data) {
    delete static_cast<SignalData*>(user_data);
}

}  // namespace

std::unique_ptr<Subscription> Connection::subscribe(
    const std::string& sender, const std::string& path, const std::string& interface,
    const std::string& member,
    std::function<void(const std::string&, const std::vector<Value>&)> on_signal) {
    // GDBus owns this from the subscribe call on and releases it through free_signal_data, so Impl
    // keeps only the id.
    auto* data = new SignalData{sender, std::move(on_signal)};
    auto impl = std::make_unique<Subscription::Impl>();
    impl->connection = G_DBUS_CONNECTION(g_object_ref(impl_->connection));
    impl->id = g_dbus_connection_signal_subscribe(
        impl_->connection, sender.c_str(), interface.c_str(), member.c_str(), path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal_cb, data, free_signal_data);
    return std::make_unique<Subscription>(std::move(impl));
}

// ---- helpers ----

std::expected<std::string, Error> name_owner(Runtime& runtime, Connection& connection,
                                             const std::string& name) {
    TAVRO_TRY(auto reply, connection.call_sync(runtime, Call{"org.freedesktop.DBus",
                                                             "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus",
                                                             "GetNameOwner",
                                                             {Value{name}},
                                                             "(s)"}));
    // The "(s)" reply signature guarantees exactly one string, which is why neither the index nor
    // the pointer is checked.
    return *reply.body.at(0).get_if<std::string>();
}

// Builds the object path on which a portal answers. Path elements allow no colon or dot, so
// ":1.42" with the token "t" gives prefix/1_42/t.
std::string request_path(std::string_view prefix, std::string_view unique_name,
                         std::string_view token) {
    std::string sender(unique_name);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return fmt::format("{}/{}/{}", prefix, sender, token);
}

std::string random_token(std::string_view prefix) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string token(prefix);
    // Appends ten characters, all legal in an object path element. The starting value 255 lies
    // outside the accepted range and forces a first draw; a byte of 65 then gives 65 % 62 = 3, the
    // letter "D".
    for (int i = 0; i < 10; ++i) {
        // 62 * 4 = 248: bytes at or above it are drawn again, so each letter is even.
        std::uint8_t byte = 255;
        while (byte >= 248) {
            std::uint8_t b[1];
            tavro::random_bytes(b);
            byte = b[0];
        }
        token.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
    return token;
}

// Sends a portal call and waits for its Response signal. The owner should be a unique name, since
// signals are matched against it, and the call's options should already carry the same handle
// token, which is used here just to derive the path.
std::expected<Response, RequestError> portal_request(Runtime& runtime, Connection& connection,
                                                     const std::string& owner, const Call& call,
                                                     const std::string& handle_token,
                                                     const std::function<bool()>& cancelled) {
    std::string path = request_path("/org/freedesktop/portal/desktop/request",
                                    connection.unique_name(), handle_token);
    std::optional<Response> response;
    bool owner_gone = false;
    auto on_response = [&response](const std::string&, const std::vector<Value>& args) {
        // The first well-formed answer wins. Repeated signals and ones without a uint32 code and a
        // dictionary are ignored, so the wait goes on.
        if (response || args.size() != 2) return;
        const auto* code = args[0].get_if<std::uint32_t>();
        const auto* results = args[1].get_if<Dict>();
        if (!code || !results) return;
        response = Response{*code, *results};
    };
    // Subscribing comes before the call, because the portal may answer as soon as it has the
    // request and a signal sent earlier would be lost.
    auto subscription = connection.subscribe(owner, path, "org.freedesktop.portal.Request",
                                             "Response", on_response);
    // The portal leaving the bus ends every wait for its Response.
    auto owner_watch = connection.subscribe(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        [&owner_gone, &owner](const std::string&, const std::vector<Value>& a) {
            // The arguments are name, old owner and new owner. An empty new owner means that the
            // name has left the bus.
            if (a.size() == 3 && a[0].get_if<std::string>() &&
                *a[0].get_if<std::string>() == owner && a[2].get_if<std::string>() &&
                a[2].get_if<std::string>()->empty())
                owner_gone = true;
        });

    GCancellable* cancellable = g_cancellable_new();
    std::optional<std::expected<Reply, Error>> reply;
    start_call(connection.impl_->connection, call, cancellable,
               [&reply](std::expected<Reply, Error> r) { reply = std::move(r); });
    // Captures the path by reference, so after a redirect to another handle it closes the request
    // actually in use.
    auto close_request = [&] {
        connection.call_no_reply(
            Call{owner, path, "org.freedesktop.portal.Request", "Close", {}, ""});
    };
    runtime.run_until([&] { return reply.has_value() || cancelled(); });
    if (!reply) {
        g_cancellable_cancel(cancellable);
        // Cancelling only asks for the callback, which still writes to the local reply. Returning
        // before it has run would leave it with a dangling reference.
        runtime.run_until([&] { return reply.has_value(); });
        g_object_unref(cancellable);
        // The portal may have opened the request before the cancellation took effect, so Close is
        // sent whether or not the call got through.
        close_request();
        return std::unexpected(RequestError{RequestError::Kind::Cancelled, {"", "cancelled"}});
    }
    g_object_unref(cancellable);
    if (!*reply) return std::unexpected(RequestError{RequestError::Kind::Call, reply->error()});
    // A portal that answers with another request path than the derived one is followed
    // there (older portals did so).
    if (!(*reply)->body.empty()) {
        if (const auto* handle = (*reply)->body[0].get_if<ObjectPath>();
            handle && handle->value != path) {
            path = handle->value;
            // The new subscription replaces the old one and feeds the same response variable, so
            // the wait below needs no change.
            subscription = connection.subscribe(owner, path, "org.freedesktop.portal.Request",
                                                "Response", on_response);
        }
    }
    runtime.run_until([&] { return response.has_value() || owner_gone || cancelled(); });
    // Checked first, so an answer that came in just before the portal left or the caller cancelled
    // is still returned.
    if (response) return std::move(*response);
    if (owner_gone)
        return std::unexpected(
            RequestError{RequestError::Kind::NoResponse, {"", "the portal left the bus"}});
    close_request();
    return std::unexpected(RequestError{RequestError::Kind::Cancelled, {"", "cancelled"}});
}

}  // namespace tavro::platform::dbus
