/*
 * Holds the D-Bus conversation with the desktop portal in which the user chooses what to share,
 * then keeps the portal session open while the share lasts. portal_session makes its calls in the
 * order the portal requires: CreateSession, SelectSources, Start, OpenPipeWireRemote. Its result,
 * a PipeWire descriptor with a node id or an error, goes through the outcome channel, after which
 * portal_session_task waits for the cancel signal before it closes the session. A cancelled
 * conversation sends nothing, and the receiver sees the channel close instead.
 */
#include "sylde/screen_share/pipeline/portal.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace sylde {

namespace dbus = tavro::platform::dbus;

namespace {

constexpr const char* kDestination = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr std::string_view kTokenPrefix = "tavro_";

// The client-side portal session; closing it ends the portal's session.
class PortalSession {
  public:
    PortalSession(std::shared_ptr<dbus::Connection> connection, std::string owner, std::string path)
        : connection_(std::move(connection)), owner_(std::move(owner)), path_(std::move(path)) {}
    // Not copyable, since two copies would both send Close for the same session path.
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;
    ~PortalSession() { close(); }

    const std::string& path() const { return path_; }
    void close() {
        // Close goes out at most once: portal_session_task calls close() itself, and the
        // destructor calls it again afterwards.
        if (closed_) return;
        closed_ = true;
        // No reply is awaited, so a destructor can make this call without the runtime. It is
        // addressed to the owner found at the start, so a portal restarted under the well-known
        // name is not sent a path it did not create.
        connection_->call_no_reply(dbus::Call{owner_, path_, kSession, "Close", {}, ""});
    }

  private:
    std::shared_ptr<dbus::Connection> connection_;
    std::string owner_;
    std::string path_;
    bool closed_ = false;
};

// The two halves part after the conversation: the stream moves to the capture thread, while the
// session stays with the portal thread and must outlast the stream's use.
struct PortalGrant {
    std::unique_ptr<PortalSession> session;
    PortalStream stream;
};

// The conversation ends early when the share is cancelled; nothing is reported then.
struct Cancelled {};

using Step = std::variant<PortalGrant, ScreenShareError, Cancelled>;

std::string response_text(std::uint32_t code) {
    if (code == 1) return "Portal request was cancelled";
    if (code == 2) return "Portal request didn't succeed with no information";
    return fmt::format("Portal request ended with code {}", code);
}

// What the three portal requests have in common. The runtime is held by reference, so a
// Conversation must not outlive the one that run_portal_thread owns.
struct Conversation {
    dbus::Runtime& runtime;
    std::shared_ptr<dbus::Connection> connection;
    std::function<bool()> cancelled;
    std::string owner;

    // A portal method answers twice: at once with the path of a request object, hence the "(o)"
    // signature, and later with a Response that carries a code and the results. The token must be
    // the one the caller also put in handle_token, because the request's path is built from it.
    std::expected<dbus::Response, dbus::RequestError> request(std::string method,
                                                              std::vector<dbus::Value> args,
                                                              const std::string& token) {
        return dbus::portal_request(
            runtime, *connection, owner,
            dbus::Call{kDestination, kPath, kScreenCast, std::move(method), std::move(args), "(o)"},
            token, cancelled);
    }
};

dbus::Value u32(std::uint32_t v) {
    return dbus::Value{v};
}
dbus::Value text(std::string v) {
    return dbus::Value{std::move(v)};
}

bool is_cancel(const dbus::RequestError& e) {
    return e.kind == dbus::RequestError::Kind::Cancelled;
}

Step portal_session(dbus::Runtime& runtime, std::string_view source_id,
                    const std::function<bool()>& cancelled) {
    // The "version" property tells whether a portal implements ScreenCast; the name's owner
    // is the only sender whose Responses count.
    auto connection = dbus::Connection::session();
    if (!connection)
        return ScreenShareError::capture(
            fmt::format("no screen-cast portal: {}", connection.error().text()));
    auto version = (*connection)
                       ->call_sync(runtime, dbus::Call{kDestination,
                                                       kPath,
                                                       "org.freedesktop.DBus.Properties",
                                                       "Get",
                                                       {text(kScreenCast), text("version")},
                                                       "(v)"});
    if (!version) {
        const std::string& name = version.error().name;
        // With these three errors the portal did answer but does not know ScreenCast or its
        // version property, so the message names the interface. Other errors keep their own text.
        if (name == "org.freedesktop.DBus.Error.UnknownInterface" ||
            name == "org.freedesktop.DBus.Error.UnknownProperty" ||
            name == "org.freedesktop.DBus.Error.InvalidArgs")
            return ScreenShareError::capture(fmt::format(
                "no screen-cast portal: A portal frontend implementing `{}` was not found",
                kScreenCast));
        return ScreenShareError::capture(
            fmt::format("no screen-cast portal: {}", version.error().text()));
    }
    auto owner = dbus::name_owner(runtime, **connection, kDestination);
    if (!owner)
        return ScreenShareError::capture(
            fmt::format("no screen-cast portal: {}", owner.error().text()));
    // The calls above are not given the cancel predicate, so a cancellation during them is noticed
    // here, before there is a session to close.
    if (cancelled()) return Cancelled{};
    Conversation portal{runtime, *connection, cancelled, *owner};

    // The first token names the request, the second the session. Choosing the session token
    // beforehand lets the cancel branch below work out the session's path without having received
    // an answer.
    const std::string create_token = dbus::random_token(kTokenPrefix);
    const std::string session_token = dbus::random_token(kTokenPrefix);
    auto created = portal.request("CreateSession",
                                  {dbus::Value{dbus::Dict{
                                      {"handle_token", text(create_token)},
                                      {"session_handle_token", text(session_token)},
                                  }}},
                                  create_token);
    if (!created) {
        if (is_cancel(created.error())) {
            // The portal may have made the session already: it lives at the path its
            // token gives.
            PortalSession(*connection, *owner,
                          dbus::request_path("/org/freedesktop/portal/desktop/session",
                                             (*connection)->unique_name(), session_token))
                .close();
            return Cancelled{};
        }
        return ScreenShareError::capture(
            fmt::format("portal session failed: {}", created.error().text()));
    }
    // A request that was answered can still have been refused. Code 1 gives "portal session
    // failed: Portal request was cancelled", which is reported as an error, unlike Cancelled,
    // which stands for the share's own cancel signal.
    if (created->code != 0)
        return ScreenShareError::capture(
            fmt::format("portal session failed: {}", response_text(created->code)));
    // The handle is accepted as a plain string or as an object path. A missing key or another type
    // leaves the path empty, and that is refused because the later calls could not name the
    // session.
    std::string session_path;
    if (const dbus::Value* handle = dbus::find(created->results, "session_handle")) {
        if (const auto* s = handle->get_if<std::string>()) session_path = *s;
        if (const auto* o = handle->get_if<dbus::ObjectPath>()) session_path = o->value;
    }
    if (session_path.empty())
        return ScreenShareError::capture(
            "portal session failed: the portal's answer has no session_handle");
    auto session = std::make_unique<PortalSession>(*connection, *owner, session_path);
    // From here on every way out closes the session (its destructor).

    // The answer to SelectSources is not examined: Start's answer says what was chosen.
    const std::string select_token = dbus::random_token(kTokenPrefix);
    auto selected = portal.request("SelectSources",
                                   {dbus::Value{dbus::ObjectPath{session_path}},
                                    dbus::Value{dbus::Dict{
                                        {"handle_token", text(select_token)},
                                        {"types", u32(portal_source_types(source_id))},
                                        {"multiple", dbus::Value{false}},
                                        {"cursor_mode", u32(2)},
                                        {"persist_mode", u32(0)},
                                    }}},
                                   select_token);
    // A request that failed outright still ends the conversation here; it is the code inside an
    // answer that goes unread. Both returns destroy session and so close it.
    if (!selected) {
        if (is_cancel(selected.error())) return Cancelled{};
        return ScreenShareError::capture(
            fmt::format("source selection failed: {}", selected.error().text()));
    }

    // Start shows the chooser.
    const std::string start_token = dbus::random_token(kTokenPrefix);
    auto started = portal.request("Start",
                                  {dbus::Value{dbus::ObjectPath{session_path}}, text(""),
                                   dbus::Value{dbus::Dict{{"handle_token", text(start_token)}}}},
                                  start_token);
    if (!started) {
        if (is_cancel(started.error())) return Cancelled{};
        return ScreenShareError::capture(
            fmt::format("portal start failed: {}", started.error().text()));
    }
    // The chooser's outcome arrives as the code, so a nonzero one is reported with the same short
    // text whatever its value.
    if (started->code != 0) return ScreenShareError::capture("share was declined");
    // Only the first stream is shared.
    std::optional<std::uint32_t> node_id;
    // The streams come as an array of structs whose first field is the node id. The type is
    // checked at each level, so a missing key, an empty array or an unexpected type leaves node_id
    // unset and gives the error below.
    if (const dbus::Value* streams = dbus::find(started->results, "streams")) {
        if (const auto* list = streams->get_if<dbus::Array>(); list && !list->items.empty()) {
            if (const auto* first = list->items.front().get_if<dbus::Struct>();
                first && !first->fields.empty())
                if (const auto* id = first->fields.front().get_if<std::uint32_t>()) node_id = *id;
        }
    }
    if (!node_id) return ScreenShareError::capture("portal returned no stream");
    // The next call cannot be interrupted by the cancel signal either, so this is the last point
    // to leave before a descriptor is opened.
    if (cancelled()) return Cancelled{};

    auto remote = (*connection)
                      ->call_sync(runtime, dbus::Call{kDestination,
                                                      kPath,
                                                      kScreenCast,
                                                      "OpenPipeWireRemote",
                                                      {dbus::Value{dbus::ObjectPath{session_path}},
                                                       dbus::Value{dbus::Dict{}}},
                                                      "(h)"});
    if (!remote)
        return ScreenShareError::capture(
            fmt::format("no PipeWire remote: {}", remote.error().text()));
    // D-Bus sends descriptors beside the message, and the body holds an index into that list. With
    // one descriptor attached, index 0 is accepted while 1 and -1 are refused.
    const auto* index = remote->body.empty() ? nullptr : remote->body[0].get_if<dbus::FdIndex>();
    if (!index || index->index < 0 || static_cast<std::size_t>(index->index) >= remote->fds.size())
        return ScreenShareError::capture(
            "no PipeWire remote: the portal's answer holds no descriptor");
    // The descriptor is moved out of the reply, so the stream carries it on to the capture thread
    // after the reply is gone.
    PortalStream stream{std::move(remote->fds[static_cast<std::size_t>(index->index)]), *node_id};
    return PortalGrant{std::move(session), std::move(stream)};
}

void portal_session_task(dbus::Runtime& runtime, tavro::Sender<PortalOutcome>& outcome,
                         const std::string& source_id, ShareCancelReceiver& cancel) {
    // Registered before the conversation starts, so that a cancel signal completed on another
    // thread wakes the runtime while it waits; the predicate below is then evaluated again.
    cancel.on_ready(runtime.waker());
    const std::function<bool()> cancelled = [&cancel] { return cancel.ready(); };
    Step step = portal_session(runtime, source_id, cancelled);
    // Nothing is sent, and the outcome sender goes when run_portal_thread returns. The capture
    // thread's recv then comes back empty and does not wait forever.
    if (std::holds_alternative<Cancelled>(step)) return;
    std::unique_ptr<PortalSession> held;
    if (auto* error = std::get_if<ScreenShareError>(&step)) {
        (void)outcome.send(PortalOutcome{std::move(*error)});
    } else {
        PortalGrant& grant = std::get<PortalGrant>(step);
        // Kept apart from the stream for the close after the wait. After an error it stays null
        // and there is nothing to close.
        held = std::move(grant.session);
        // A PipeWire thread that has gone drops the stream, which closes the descriptor.
        (void)outcome.send(PortalOutcome{std::move(grant.stream)});
    }
    // The wait also follows an error: this thread leaves when the cancel signal completes, not
    // when the capture thread ends. Closing the session earlier would end the screen cast while
    // frames are still being read.
    runtime.run_until(cancelled);
    if (held) held->close();
}

}  // namespace

// The first seven characters decide: "window:12" gives 2, while "win" and an empty id give 3. A
// short id is no problem, since substr from position 0 returns whatever is there.
std::uint32_t portal_source_types(std::string_view source_id) {
    return source_id.substr(0, 7) == "window:" ? 2 : 3;
}

// Runs the whole conversation on the calling thread and returns after cancellation, or at once
// when no runtime can be made. The runtime and the arguments live in this frame, so the references
// handed to portal_session_task stay valid until it returns.
void run_portal_thread(tavro::Sender<PortalOutcome> outcome, std::string source_id,
                       ShareCancelReceiver cancel) {
    auto runtime = dbus::Runtime::create();
    if (!runtime) {
        (void)outcome.send(PortalOutcome{
            ScreenShareError::capture(fmt::format("portal runtime failed: {}", runtime.error()))});
        return;
    }
    portal_session_task(**runtime, outcome, source_id, cancel);
}

}  // namespace sylde
