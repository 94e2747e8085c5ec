// The passkey commands.

#include "tavro/passkeys.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/channel.hpp"
#include "base/channel_async.hpp"
#include "base/thread.hpp"

#include "tavro/context/csp.hpp"

namespace tavro {

using desktop::Json;

namespace {

using Answer = std::expected<Json, std::string>;

// Cancels the ceremony when the task's frame goes, answered or dropped.
struct CancelOnExit {
    // Shared with the ceremony's limit, so the thread can still read the flag after the coroutine
    // frame is gone.
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
};

template <typename Options>
Task<Answer> run_ceremony(Options options, std::string origin,
                          Answer (*ceremony)(const Options&, std::string_view,
                                             const passkeys::Ceremony&),
                          const char* thread_name) {
    // As a frame local it is destroyed on a normal return and also when a suspended task is
    // dropped. After an answer the ceremony function has already returned, so raising the flag
    // then changes nothing for it.
    CancelOnExit cancel{std::make_shared<std::atomic<bool>>(false)};
    passkeys::Ceremony c;
    c.service_domain = std::string(context::configured_service_domain());
    c.source = passkey_key_source();
    c.console = &passkeys::terminal_console();
    // The deadline is fixed before the thread starts, so the time taken to start it counts against
    // the limit.
    c.limit.deadline = std::chrono::steady_clock::now() + passkeys::time_limit(options.timeout_ms);
    c.limit.cancelled = cancel.flag;

    // The answer travels boxed: a one-shot of an expected trips g++'s uninitialised-use check.
    using Boxed = std::shared_ptr<Answer>;
    auto channel = oneshot<Boxed>();
    auto reply = std::make_shared<OneShotSender<Boxed>>(std::move(std::get<0>(channel)));
    auto rx = std::move(std::get<1>(channel));
    // The thread gets its own options and origin and a copy of c, and refers to nothing in the
    // frame by reference. The copied c still shares the same cancel flag.
    auto started = spawn_thread(thread_name, [options = std::move(options),
                                              origin = std::move(origin), c, reply, ceremony] {
        try {
            (void)reply->send(std::make_shared<Answer>(ceremony(options, origin, c)));
        } catch (const std::exception& e) {
            (void)reply->send(std::make_shared<Answer>(std::unexpected(std::string(e.what()))));
        }
    });
    if (!started) co_return std::unexpected(started.error());
    // Nothing joins the thread: a dropped task raises the flag but does not wait for the ceremony
    // to stop.
    started->detach();
    auto done = co_await async_recv(rx);
    if (!done || !*done)
        co_return std::unexpected(std::string("the ceremony ended without an answer"));
    co_return std::move(**done);
}

}  // namespace

constinit Seam<std::optional<std::string>, PasskeysTestAccess> passkey_socket_folder;

passkeys::KeySource passkey_key_source() {
    if (std::string dir = passkey_socket_folder.get().value_or(std::string()); !dir.empty())
        return {passkeys::KeySource::Kind::Sockets, std::move(dir)};
    return {passkeys::KeySource::Kind::Usb, {}};
}

Task<Answer> passkey_register(passkeys::CreationOptions options, std::string origin) {
    // Not a coroutine itself: it hands on the task of run_ceremony, whose by-value parameters keep
    // options and origin alive in that frame.
    return run_ceremony<passkeys::CreationOptions>(std::move(options), std::move(origin),
                                                   passkeys::register_passkey, "passkey-register");
}

Task<Answer> passkey_authenticate(passkeys::RequestOptions options, std::string origin) {
    return run_ceremony<passkeys::RequestOptions>(std::move(options), std::move(origin),
                                                  passkeys::authenticate_passkey, "passkey-auth");
}

void add_passkey_commands(std::vector<CommandSpec>& t) {
    // The bodies return a Task, so command() fills the row's task and leaves arm empty; with
    // Runs::Main it would panic. The argument kinds stand in the order of the body's parameters.
    t.push_back(
        command("passkey_register", Runs::Task, passkey_register,
                arg::Named<passkeys::CreationOptions>{"challenge", passkeys::read_creation_options},
                arg::Text{"origin"}));
    t.push_back(
        command("passkey_authenticate", Runs::Task, passkey_authenticate,
                arg::Named<passkeys::RequestOptions>{"challenge", passkeys::read_request_options},
                arg::Text{"origin"}));
}

}  // namespace tavro
