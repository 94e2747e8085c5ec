#pragma once
// The core plug-ins' command tables: one row per command, matched by exact name.
// A row names the command, its body and its arguments in extraction order:
//
//   row("set_visible", set_visible, arg::U32{"rid"}, arg::Flag{"visible"}),
//
// The arm reads the arguments one by one and stops at the first bad one with its
// error text before the body runs; the body gets the call (the invocation, its
// application core and the calling web view) and the values, and the arm answers
// once from what it returns:
//   void                          -> JSON null
//   Json or a value               -> that value
//   std::optional<T>              -> null, or the answer of T
//   Bytes                         -> a raw-bytes answer
//   std::expected<T, std::string> -> the answer of T, or the text as the error

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core.hpp"

namespace tavro::platform::desktop::table {

// What every body gets first.
struct Call {
    Invoke& inv;
    AppCore& core;
    const std::string& owner;  // the calling web view's label

    std::unexpected<std::string> bad(std::string_view key, std::string_view why) const {
        return std::unexpected(Args::invalid(inv.command, key, why));
    }
};

struct Row {
    std::string_view name;
    std::function<void(Call&)> arm;
};

namespace arg {

template <typename T>
using Read = std::expected<T, std::string>;

struct Text {
    std::string_view key;
    using type = std::string;
    Read<type> read(const Call& c) const { return c.inv.text(key); }
};
struct OptionalText {
    std::string_view key;
    using type = std::optional<std::string>;
    Read<type> read(const Call& c) const { return c.inv.optional_text(key); }
};
struct Flag {
    std::string_view key;
    using type = bool;
    Read<type> read(const Call& c) const { return c.inv.flag(key); }
};
struct U32 {
    std::string_view key;
    using type = std::uint32_t;
    Read<type> read(const Call& c) const { return c.inv.u32(key); }
};
// Any JSON value under the key.
struct Value {
    std::string_view key;
    using type = Json;
    Read<type> read(const Call& c) const { return c.inv.value(key); }
};
// A {"Logical": {...}} / {"Physical": {...}} position or size.
struct Vector {
    std::string_view key;
    bool size = false;
    using type = WindowVector;
    Read<type> read(const Call& c) const { return vector_arg(c.inv, key, size); }
};
// A value read by a reader of the plug-in's own.
template <typename T>
struct Custom {
    std::string_view key;
    std::expected<T, std::string> (*reader)(const Call&, std::string_view key);
    using type = T;
    Read<type> read(const Call& c) const { return reader(c, key); }
};

}  // namespace arg

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename T>
struct IsExpected<std::expected<T, std::string>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void answer(const Resolver& r, T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, Bytes>) {
        r.resolve_bytes(std::forward<T>(value));
    } else if constexpr (IsExpected<D>::value) {
        if (!value) return r.reject(Json(std::move(value.error())));
        if constexpr (std::is_void_v<typename D::value_type>) {
            r.resolve(nullptr);
        } else {
            answer(r, std::move(*value));
        }
    } else if constexpr (IsOptional<D>::value) {
        if (!value) return r.resolve(nullptr);
        answer(r, std::move(*value));
    } else {
        r.resolve(Json(std::forward<T>(value)));
    }
}

template <typename... Specs, std::size_t... I>
bool extract(const Call& c, const std::tuple<Specs...>& specs,
             std::tuple<std::optional<typename Specs::type>...>& out, std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](const auto& spec, auto& slot) {
        auto v = spec.read(c);
        if (!v) {
            c.inv.resolver.reject(Json(std::move(v.error())));
            return false;
        }
        slot.emplace(std::move(*v));
        return true;
    };
    return (one(std::get<I>(specs), std::get<I>(out)) && ...);
}

template <typename Body, typename... Specs>
void run_arm(Call& c, const Body& body, const std::tuple<Specs...>& specs) {
    std::tuple<std::optional<typename Specs::type>...> values;
    if (!extract(c, specs, values, std::index_sequence_for<Specs...>{})) return;
    auto call = [&] {
        return std::apply([&](auto&... v) { return body(c, std::move(*v)...); }, values);
    };
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        c.inv.resolver.resolve(nullptr);
    } else {
        answer(c.inv.resolver, call());
    }
}

}  // namespace detail

// One table row.
template <typename Body, typename... Specs>
Row row(std::string_view name, Body body, Specs... specs) {
    return Row{name, [body = std::move(body), specs = std::tuple<Specs...>(specs...)](Call& c) {
                   detail::run_arm(c, body, specs);
               }};
}

// A row for a command that this platform has no meaning for.
inline Row unsupported(std::string_view name) {
    return Row{name, [](Call& c) { c.inv.resolver.reject(Args::unsupported(c.inv.command)); }};
}

// Runs the row named `command`; false (and no answer) when the table has none.
inline bool dispatch(std::span<const Row> rows, Invoke& inv, std::string_view command) {
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == command; });
    if (it == rows.end()) return false;
    Call c{inv, inv.webview.app.core(), inv.webview.webview_label};
    it->arm(c);
    return true;
}

// A plug-in whose commands are the rows of `rows` (kept alive by the caller).
inline Plugin plugin(std::string name, std::span<const Row> (*rows)()) {
    Plugin p;
    p.name = std::move(name);
    p.invoke = [rows](Invoke& inv, std::string_view command, const Json&) {
        return dispatch(rows(), inv, command);
    };
    return p;
}

}  // namespace tavro::platform::desktop::table
