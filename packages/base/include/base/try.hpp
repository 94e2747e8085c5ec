#pragma once
// Passing an error up: each macro evaluates an expression that yields a std::expected and, on
// error, returns the error object from the enclosing function (its error type must be
// constructible from it); otherwise execution goes on with the value.
//
//   TAVRO_TRY(auto value, parse(text));      // declares `value`, or assigns: TAVRO_TRY(x, f());
//   TAVRO_TRY_VOID(write(file, value));      // the value, if any, is dropped
//   TAVRO_CO_TRY(auto reply, co_await ask()); // the same with co_return, in coroutines
//   TAVRO_CO_TRY_VOID(co_await send(frame));
//
// A statement expression would read nicer but is an extension that -Wpedantic refuses, so
// TAVRO_TRY is a statement that declares its variable in the enclosing scope: use it directly
// in a block (not as the only statement of an unbraced if/else), at most once per line, and
// without structured bindings (a comma in the declaration splits the macro's arguments).

#include <expected>
#include <utility>

#define TAVRO_TRY_CAT_(a, b) a##b
#define TAVRO_TRY_NAME_(line) TAVRO_TRY_CAT_(tavro_try_, line)

#define TAVRO_TRY_AS_(ret, tmp, decl, ...)                                   \
    auto&& tmp = (__VA_ARGS__);                                              \
    if (!tmp) ret std::unexpected(std::forward<decltype(tmp)>(tmp).error()); \
    decl = *std::forward<decltype(tmp)>(tmp)

#define TAVRO_TRY_VOID_AS_(ret, ...)                                                     \
    do {                                                                                 \
        auto&& tavro_try_ = (__VA_ARGS__);                                               \
        if (!tavro_try_)                                                                 \
            ret std::unexpected(std::forward<decltype(tavro_try_)>(tavro_try_).error()); \
    } while (false)

#define TAVRO_TRY(decl, ...) TAVRO_TRY_AS_(return, TAVRO_TRY_NAME_(__LINE__), decl, __VA_ARGS__)
#define TAVRO_TRY_VOID(...) TAVRO_TRY_VOID_AS_(return, __VA_ARGS__)
#define TAVRO_CO_TRY(decl, ...) \
    TAVRO_TRY_AS_(co_return, TAVRO_TRY_NAME_(__LINE__), decl, __VA_ARGS__)
#define TAVRO_CO_TRY_VOID(...) TAVRO_TRY_VOID_AS_(co_return, __VA_ARGS__)
