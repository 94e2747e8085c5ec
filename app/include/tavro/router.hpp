#pragma once
// The command router: one table of the application's commands, matched by exact
// name. A row names the command, where it runs, its body and its arguments in
// extraction order:
//
//   command("voice_set_mute", Runs::Main, set_mute, arg::State<ControllerHandle>{"state"},
//   arg::Flag{"muted"}),
//
// The arm reads the arguments one by one and stops at the first bad one with the
// framework's argument error (a text) before the body runs; then it answers once
// from what the body returns:
//   void                      -> JSON null
//   platform::desktop::Json or a value  -> that value (anything nlohmann can convert)
//   std::optional<T>          -> null, or the answer of T
//   platform::desktop::Bytes            -> a raw-bytes answer
//   std::expected<T, E>       -> the answer of T, or the error E: a text as a JSON
//                                string, a CommandError (anything with serialize())
//                                as its object
// A value that cannot be written as JSON fails the call with the writer's message.
// Task rows run on the async runtime; their arguments are read inside the task. A task
// row's body that returns Task<R> (R any of the forms above) is awaited by a coroutine
// and holds no worker while it waits; a plain body may block, so it runs on the
// blocking pool. A body that throws or panics drops the invocation, whose resolver then
// fails the call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <base/panic.hpp>
#include <base/task.hpp>
#include <base/uuid.hpp>
#include <platform/desktop/desktop.hpp>

namespace tavro {

enum class Runs { Main, Task };

struct CommandSpec {
    std::string_view name;
    Runs runs;
    // Reads the arguments in order and answers the invocation exactly once. Empty for a
    // task row whose body is a coroutine.
    std::function<void(platform::desktop::Invoke&)> arm;
    // The same as a coroutine that owns the invocation (task rows with a Task body only).
    std::function<Task<>(platform::desktop::Invoke)> task;
};

// Argument kinds. Keyed kinds read the payload; the context kinds do not.
namespace arg {

using platform::desktop::Invoke;
template <typename T>
using Read = std::expected<T, std::string>;

struct Text {
    std::string_view key;
    using type = std::string;
    Read<type> read(const Invoke& inv) const { return inv.text(key); }
};
struct OptionalText {
    std::string_view key;
    using type = std::optional<std::string>;
    Read<type> read(const Invoke& inv) const { return inv.optional_text(key); }
};
struct Flag {
    std::string_view key;
    using type = bool;
    Read<type> read(const Invoke& inv) const { return inv.flag(key); }
};
struct Uuid {
    std::string_view key;
    using type = ::tavro::Uuid;
    Read<type> read(const Invoke& inv) const;
};
struct U32 {
    std::string_view key;
    using type = std::uint32_t;
    Read<type> read(const Invoke& inv) const { return inv.u32(key); }
};
struct Float {
    std::string_view key;
    using type = float;
    Read<type> read(const Invoke& inv) const { return inv.f32(key); }
};
struct OptionalNumber {
    std::string_view key;
    using type = std::optional<double>;
    Read<type> read(const Invoke& inv) const { return inv.optional_number(key); }
};
struct Channel {
    std::string_view key;
    using type = platform::desktop::Channel;
    Read<type> read(const Invoke& inv) const { return inv.channel(key); }
};
// A record or enumeration under `key`, read by its own reader. The reader gets the
// JSON value and describes a fault in the JSON reader's words ("missing field
// `shapes`", "invalid type: ..."); the framework's message wraps that text.
template <typename T>
struct Named {
    std::string_view key;
    std::expected<T, std::string> (*reader)(const platform::desktop::Json&);
    using type = T;
    Read<type> read(const Invoke& inv) const {
        auto v = inv.value(key);
        if (!v) return std::unexpected(std::move(v.error()));
        auto r = reader(*v);
        if (!r)
            return std::unexpected(platform::desktop::Args::invalid(inv.command, key, r.error()));
        return r;
    }
};
// Managed state, looked up by type; `param` names it in the error ("state", "store", ...).
template <typename T>
struct State {
    std::string_view param;
    using type = std::shared_ptr<T>;
    Read<type> read(const Invoke& inv) const { return inv.template state<T>(param); }
};
struct App {
    using type = platform::desktop::App;
    Read<type> read(const Invoke& inv) const { return inv.webview.app; }
};
struct Window {
    using type = platform::desktop::Window;
    Read<type> read(const Invoke& inv) const { return inv.window(); }
};

}  // namespace arg

namespace route {

// The JSON writer's message when `value` cannot be written, nothing when it can.
std::optional<std::string> unwritable(const platform::desktop::Json& value);

void answer_json(const platform::desktop::Resolver& r, platform::desktop::Json value);
void reject_json(const platform::desktop::Resolver& r, platform::desktop::Json error);

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsTask : std::false_type {};
template <typename T, typename Executor>
struct IsTask<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <typename E>
void reject(const platform::desktop::Resolver& r, E&& error) {
    using D = std::remove_cvref_t<E>;
    if constexpr (requires(const D& e) {
                      { e.serialize() } -> std::convertible_to<platform::desktop::Json>;
                  }) {
        reject_json(r, error.serialize());
    } else {
        static_assert(std::is_convertible_v<D, std::string>,
                      "a command fails with a text or a CommandError");
        reject_json(r, platform::desktop::Json(std::string(std::forward<E>(error))));
    }
}

template <typename T>
void answer(const platform::desktop::Resolver& r, T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, platform::desktop::Bytes>) {
        r.resolve_bytes(std::forward<T>(value));
    } else if constexpr (IsExpected<D>::value) {
        if (!value) return reject(r, std::move(value.error()));
        if constexpr (std::is_void_v<typename D::value_type>) {
            r.resolve(nullptr);
        } else {
            answer(r, std::move(*value));
        }
    } else if constexpr (IsOptional<D>::value) {
        if (!value) return r.resolve(nullptr);
        answer(r, std::move(*value));
    } else {
        answer_json(r, platform::desktop::Json(std::forward<T>(value)));
    }
}

// Reads every argument in order into `out`; the first failure answers and stops.
template <typename... Specs, std::size_t... I>
bool extract(const platform::desktop::Invoke& inv, const std::tuple<Specs...>& specs,
             std::tuple<std::optional<typename Specs::type>...>& out, std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](const auto& spec, auto& slot) {
        auto v = spec.read(inv);
        if (!v) {
            reject(inv.resolver, std::move(v.error()));
            return false;
        }
        slot.emplace(std::move(*v));
        return true;
    };
    return (one(std::get<I>(specs), std::get<I>(out)) && ...);
}

template <typename Body, typename... Specs>
using BodyResult = std::invoke_result_t<const Body&, typename Specs::type...>;

template <typename Body, typename... Specs>
void run_arm(const platform::desktop::Invoke& inv, const Body& body,
             const std::tuple<Specs...>& specs) {
    std::tuple<std::optional<typename Specs::type>...> values;
    if (!extract(inv, specs, values, std::index_sequence_for<Specs...>{})) return;
    auto call = [&] {
        return std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
    };
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        inv.resolver.resolve(nullptr);
    } else {
        answer(inv.resolver, call());
    }
}

// The arm of a task row with a coroutine body. Everything is a parameter, so the
// invocation and the body (with the captures of a coroutine lambda) live in the frame
// until the body's task has ended.
template <typename Body, typename... Specs>
Task<> run_task_arm(platform::desktop::Invoke inv, Body body, std::tuple<Specs...> specs) {
    std::tuple<std::optional<typename Specs::type>...> values;
    if (!extract(inv, specs, values, std::index_sequence_for<Specs...>{})) co_return;
    auto start = [&] {
        return std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
    };
    using R = typename decltype(start())::value_type;
    if constexpr (std::is_void_v<R>) {
        co_await start();
        inv.resolver.resolve(nullptr);
    } else {
        answer(inv.resolver, co_await start());
    }
}

}  // namespace route

// One table row.
template <typename Body, typename... Specs>
CommandSpec command(std::string_view name, Runs runs, Body body, Specs... specs) {
    if constexpr (route::IsTask<route::BodyResult<Body, Specs...>>::value) {
        // A main row answers before dispatch returns: it cannot await.
        if (runs != Runs::Task) panic("a coroutine command body needs a task row");
        return CommandSpec{name,
                           runs,
                           {},
                           [body = std::move(body),
                            specs = std::tuple<Specs...>(specs...)](platform::desktop::Invoke inv) {
                               return route::run_task_arm(std::move(inv), body, specs);
                           }};
    } else {
        return CommandSpec{
            name,
            runs,
            [body = std::move(body), specs = std::tuple<Specs...>(specs...)](
                platform::desktop::Invoke& inv) { route::run_arm(inv, body, specs); },
            {}};
    }
}

// Every application command, in table order.
std::span<const CommandSpec> command_table();

// Matches the name exactly against `table`: false (and no answer) when it is not
// there; else runs the row's arm, at once or as a detached task, and returns true.
bool dispatch(std::span<const CommandSpec> table, platform::desktop::Invoke& invoke);

// The application's command handler: dispatch over command_table().
bool invoke_handler(platform::desktop::Invoke& invoke);

}  // namespace tavro
