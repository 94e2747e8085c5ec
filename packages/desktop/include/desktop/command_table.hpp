#pragma once
// Typed command tables: one row per command, matched by exact name. A row names the
// command, its body and its arguments in extraction order:
//
//   row("set_visible", set_visible, arg::U32{"rid"}, arg::Flag{"visible"}),
//
// The arm reads the arguments one by one and stops at the first bad one with its
// error text before the body runs; then it answers once from what the body returns:
//   void                  -> JSON null
//   Json or a value       -> that value (anything nlohmann can convert)
//   std::optional<T>      -> null, or the answer of T
//   Bytes                 -> a raw-bytes answer
//   std::expected<T, E>   -> the answer of T, or the error E: a text as a JSON string,
//                            anything with serialize() (a JSON value) as that value
// A value that cannot be written as JSON fails the call with the writer's message.
//
// A plug-in row's body gets the call (the invocation, its application core, the calling
// web view and the plug-in's granted scope) before the values. Other tables (the
// application's router) build their rows from the same argument kinds and `run_arm`.

#include <algorithm>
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

#include "base/try.hpp"
#include "desktop/desktop.hpp"

namespace tavro::desktop {

// A {"Logical": {...}} / {"Physical": {...}} position (x, y) or size (width, height) argument.
std::expected<WindowVector, std::string> vector_arg(const Invoke& inv, std::string_view key,
                                                    bool size);

namespace table {

// What every plug-in body gets first.
struct Call {
    Invoke& inv;
    AppCore& core;
    const std::string& owner;  // the calling web view's label
    const Json& scope;         // the plug-in's global scope, as the access check granted it

    std::unexpected<std::string> bad(std::string_view key, std::string_view why) const {
        return std::unexpected(Args::invalid(inv.command, key, why));
    }
};

struct Row {
    std::string_view name;
    std::function<void(Call&)> arm;
};

// Argument kinds. Keyed kinds read the payload; the context kinds do not.
namespace arg {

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
struct U32 {
    std::string_view key;
    using type = std::uint32_t;
    Read<type> read(const Invoke& inv) const { return inv.u32(key); }
};
struct I32 {
    std::string_view key;
    using type = std::int32_t;
    Read<type> read(const Invoke& inv) const { return inv.i32(key); }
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
// Any JSON value under the key.
struct Value {
    std::string_view key;
    using type = Json;
    Read<type> read(const Invoke& inv) const { return inv.value(key); }
};
struct Channel {
    std::string_view key;
    using type = desktop::Channel;
    Read<type> read(const Invoke& inv) const { return inv.channel(key); }
};
// A {"Logical": {...}} / {"Physical": {...}} position or size.
struct Vector {
    std::string_view key;
    bool size = false;
    using type = WindowVector;
    Read<type> read(const Invoke& inv) const { return vector_arg(inv, key, size); }
};
// A record or enumeration under `key`, read by its own reader. The reader gets the
// JSON value and describes a fault in the JSON reader's words ("missing field
// `shapes`", "invalid type: ..."); the framework's message wraps that text.
template <typename T>
struct Named {
    std::string_view key;
    std::expected<T, std::string> (*reader)(const Json&);
    using type = T;
    Read<type> read(const Invoke& inv) const {
        TAVRO_TRY(auto v, inv.value(key));
        auto r = reader(v);
        if (!r) return std::unexpected(Args::invalid(inv.command, key, r.error()));
        return r;
    }
};
// A value read by a reader of the plug-in's own (plug-in rows only), which answers in
// its own words.
template <typename T>
struct Custom {
    std::string_view key;
    std::expected<T, std::string> (*reader)(const Call&, std::string_view key);
    using type = T;
    Read<type> read(const Call& c) const { return reader(c, key); }
};
// Managed state, looked up by type; `param` names it in the error ("state", "store", ...).
template <typename T>
struct State {
    std::string_view param;
    using type = std::shared_ptr<T>;
    Read<type> read(const Invoke& inv) const { return inv.template state<T>(param); }
};
struct App {
    using type = desktop::App;
    Read<type> read(const Invoke& inv) const { return inv.webview.app; }
};
struct Window {
    using type = desktop::Window;
    Read<type> read(const Invoke& inv) const { return inv.window(); }
};

}  // namespace arg

// ---- answers ----

// The JSON writer's message when `value` cannot be written, nothing when it can.
std::optional<std::string> unwritable(const Json& value);
// resolve() and reject(), or the writer's message as the error when the value cannot be written.
void answer_json(const Resolver& r, Json value);
void reject_json(const Resolver& r, Json error);

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename E>
void reject(const Resolver& r, E&& error) {
    using D = std::remove_cvref_t<E>;
    if constexpr (requires(const D& e) {
                      { e.serialize() } -> std::convertible_to<Json>;
                  }) {
        reject_json(r, error.serialize());
    } else {
        static_assert(std::is_convertible_v<D, std::string>,
                      "a command fails with a text or a record that serializes itself");
        reject_json(r, Json(std::string(std::forward<E>(error))));
    }
}

template <typename T>
void answer(const Resolver& r, T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, Bytes>) {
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
        answer_json(r, Json(std::forward<T>(value)));
    }
}

// ---- extraction ----

namespace detail {

inline const Invoke& invocation(const Invoke& inv) {
    return inv;
}
inline const Invoke& invocation(const Call& c) {
    return c.inv;
}

// A kind reads from the call when it needs the plug-in's context, else from the invocation.
template <typename Spec, typename Source>
arg::Read<typename Spec::type> read(const Spec& spec, const Source& source) {
    if constexpr (requires { spec.read(source); }) {
        return spec.read(source);
    } else {
        return spec.read(invocation(source));
    }
}

}  // namespace detail

template <typename... Specs>
using Values = std::tuple<std::optional<typename Specs::type>...>;

// Reads every argument in order into `out`; the first failure answers and stops.
// `source` is the invocation, or a plug-in's call.
template <typename Source, typename... Specs, std::size_t... I>
bool extract(const Source& source, const std::tuple<Specs...>& specs, Values<Specs...>& out,
             std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](const auto& spec, auto& slot) {
        auto v = detail::read(spec, source);
        if (!v) {
            reject(detail::invocation(source).resolver, std::move(v.error()));
            return false;
        }
        slot.emplace(std::move(*v));
        return true;
    };
    return (one(std::get<I>(specs), std::get<I>(out)) && ...);
}

// Reads the arguments, runs the body with `lead...` before their values and answers
// from what it returns.
template <typename Source, typename Body, typename... Specs, typename... Lead>
void run_arm(const Source& source, const Body& body, const std::tuple<Specs...>& specs,
             Lead&... lead) {
    Values<Specs...> values;
    if (!extract(source, specs, values, std::index_sequence_for<Specs...>{})) return;
    const Resolver& r = detail::invocation(source).resolver;
    auto call = [&] {
        return std::apply([&](auto&... v) { return body(lead..., std::move(*v)...); }, values);
    };
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        r.resolve(nullptr);
    } else {
        answer(r, call());
    }
}

// ---- rows ----

// One plug-in row.
template <typename Body, typename... Specs>
Row row(std::string_view name, Body body, Specs... specs) {
    return Row{name, [body = std::move(body), specs = std::tuple<Specs...>(specs...)](Call& c) {
                   run_arm(c, body, specs, c);
               }};
}

// A row for a command that this platform has no meaning for.
inline Row unsupported(std::string_view name) {
    return Row{name, [](Call& c) { c.inv.resolver.reject(Args::unsupported(c.inv.command)); }};
}

// The row named exactly `name`, or nullptr.
template <typename R>
const R* find(std::span<const R> rows, std::string_view name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const R& r) { return r.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

// Runs the row named `command`; false (and no answer) when the table has none.
inline bool dispatch(std::span<const Row> rows, Invoke& inv, std::string_view command,
                     const Json& scope) {
    const Row* r = find(rows, command);
    if (!r) return false;
    Call c{inv, inv.webview.app.core(), inv.webview.webview_label, scope};
    r->arm(c);
    return true;
}

// A plug-in whose commands are the rows of `rows` (kept alive by the caller).
inline Plugin plugin(std::string name, std::span<const Row> (*rows)()) {
    Plugin p;
    p.name = std::move(name);
    p.invoke = [rows](Invoke& inv, std::string_view command, const Json& scope) {
        return dispatch(rows(), inv, command, scope);
    };
    return p;
}

}  // namespace table

}  // namespace tavro::desktop
