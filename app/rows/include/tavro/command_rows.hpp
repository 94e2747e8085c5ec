#pragma once
// Rows of the application's command table: the desktop layer's typed rows
// (desktop/command_table.hpp: argument kinds, extraction, answers) with what the
// application adds: a UUID argument, and where a command runs. A row names the command,
// where it runs, its body and its arguments in extraction order:
//
//   command("voice_set_mute", Runs::Main, set_mute, arg::State<ControllerHandle>{"state"},
//   arg::Flag{"muted"}),
//
// The body gets the argument values only; the arm answers from what it returns as every
// table does (a CommandError fails the call with its serialize() object).
// Task rows run on the async runtime; their arguments are read inside the task. A task
// row's body that returns Task<R> (R any of the answer forms) is awaited by a coroutine
// and holds no worker while it waits; a plain body may block, so it runs on the
// blocking pool. A body that throws or panics drops the invocation, whose resolver then
// fails the call.

#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"
#include "base/task.hpp"
#include "base/uuid.hpp"
#include "desktop/command_table.hpp"
#include "desktop/desktop.hpp"

namespace tavro {

enum class Runs { Main, Task };

struct CommandSpec {
    std::string_view name;
    Runs runs;
    // Reads the arguments in order and answers the invocation exactly once. Empty for a
    // task row whose body is a coroutine.
    std::function<void(desktop::Invoke&)> arm;
    // The same as a coroutine that owns the invocation (task rows with a Task body only).
    std::function<Task<>(desktop::Invoke)> task;
};

// Argument kinds: the desktop layer's, and a UUID.
namespace arg {

using desktop::table::arg::App;
using desktop::table::arg::Channel;
using desktop::table::arg::Flag;
using desktop::table::arg::Float;
using desktop::table::arg::Named;
using desktop::table::arg::OptionalNumber;
using desktop::table::arg::OptionalText;
using desktop::table::arg::Read;
using desktop::table::arg::State;
using desktop::table::arg::Text;
using desktop::table::arg::U32;
using desktop::table::arg::Window;

struct Uuid {
    std::string_view key;
    using type = ::tavro::Uuid;
    Read<type> read(const desktop::Invoke& inv) const;
};

}  // namespace arg

namespace route {

template <typename T>
struct IsTask : std::false_type {};
template <typename T, typename Executor>
struct IsTask<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <typename Body, typename... Specs>
using BodyResult = std::invoke_result_t<const Body&, typename Specs::type...>;

// The arm of a task row with a coroutine body. Everything is a parameter, so the
// invocation and the body (with the captures of a coroutine lambda) live in the frame
// until the body's task has ended.
template <typename Body, typename... Specs>
Task<> run_task_arm(desktop::Invoke inv, Body body, std::tuple<Specs...> specs) {
    namespace table = desktop::table;
    table::Values<Specs...> values;
    if (!table::extract(inv, specs, values, std::index_sequence_for<Specs...>{})) co_return;
    auto start = [&] {
        return std::apply([&](auto&... v) { return body(std::move(*v)...); }, values);
    };
    using R = typename decltype(start())::value_type;
    if constexpr (std::is_void_v<R>) {
        co_await start();
        inv.resolver.resolve(nullptr);
    } else {
        table::answer(inv.resolver, co_await start());
    }
}

}  // namespace route

// One table row.
template <typename Body, typename... Specs>
CommandSpec command(std::string_view name, Runs runs, Body body, Specs... specs) {
    if constexpr (route::IsTask<route::BodyResult<Body, Specs...>>::value) {
        // A main row answers before dispatch returns: it cannot await.
        if (runs != Runs::Task) panic("a coroutine command body needs a task row");
        return CommandSpec{
            name,
            runs,
            {},
            [body = std::move(body), specs = std::tuple<Specs...>(specs...)](desktop::Invoke inv) {
                return route::run_task_arm(std::move(inv), body, specs);
            }};
    } else {
        return CommandSpec{name,
                           runs,
                           [body = std::move(body), specs = std::tuple<Specs...>(specs...)](
                               desktop::Invoke& inv) { desktop::table::run_arm(inv, body, specs); },
                           {}};
    }
}

}  // namespace tavro
