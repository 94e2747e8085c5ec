/*
 * Checks the macros that unwrap a std::expected or leave the enclosing function with its error.
 * Small helper functions put a macro around a call that can fail, and the tests compare what comes
 * out with the expected value or error. Where a helper takes a steps counter, it is raised after
 * each macro, so the count shows exactly where the function left. Later parts use types that can
 * only move, an lvalue operand, the void form, a converted error type and coroutines, whose result
 * travels from a spawned task to the test thread through a one-shot channel.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/runtime_asio.hpp"
#include "base/task.hpp"
#include "base/testing/time_scale.hpp"

namespace {

using namespace std::chrono_literals;

enum class Fault { bad_digit, too_long };

// Source of success and failure for most helpers here: '7' gives 7, and a character outside '0' to
// '9' gives bad_digit.
std::expected<int, Fault> digit(char c) {
    if (c < '0' || c > '9') return std::unexpected(Fault::bad_digit);
    return c - '0';
}

// Two digits through TAVRO_TRY: the first error stops the sum.
std::expected<int, Fault> sum_of_two(const std::string& text, int& steps) {
    // Must come before the indexing below, which relies on both characters being there; this
    // failure leaves steps at 0.
    if (text.size() != 2) return std::unexpected(Fault::too_long);
    TAVRO_TRY(const int first, digit(text[0]));
    // Reached only if the macro above did not return, so "3x" ends with steps at 1 and "x4" with
    // 0.
    ++steps;
    TAVRO_TRY(int second, digit(text[1]));
    ++steps;
    return first + second;
}

TEST(Try, PassesTheValueOnOrTheFirstErrorUp) {
    struct Case {
        const char* text;
        std::expected<int, Fault> want;
        int steps;
    };
    const Case cases[] = {
        {"34", 7, 2},
        {"x4", std::unexpected(Fault::bad_digit), 0},
        {"3x", std::unexpected(Fault::bad_digit), 1},
        {"345", std::unexpected(Fault::too_long), 0},
    };
    for (const auto& c : cases) {
        int steps = 0;
        EXPECT_EQ(sum_of_two(c.text, steps), c.want) << c.text;
        EXPECT_EQ(steps, c.steps) << c.text;
    }
}

// A value or error that can only move: the macros must not copy it.
using Owned = std::expected<std::unique_ptr<int>, std::unique_ptr<std::string>>;

// Both alternatives are unique_ptr, so a copy anywhere on the way through the macro would not
// compile.
Owned owned(bool ok) {
    if (ok) return std::make_unique<int>(5);
    return std::unexpected(std::make_unique<std::string>("gone"));
}

// The value type changes from unique_ptr to int while the error type stays, so only the error can
// pass straight through. For ok the result is 5 + 1 = 6.
std::expected<int, std::unique_ptr<std::string>> deref(bool ok) {
    TAVRO_TRY(auto value, owned(ok));
    return *value + 1;
}

TEST(Try, MovesValuesAndErrorsThatCannotBeCopied) {
    EXPECT_EQ(deref(true), 6);
    auto failed = deref(false);
    ASSERT_FALSE(failed.has_value());
    // Checks that the pointer itself came through the early return, before the next line
    // dereferences it.
    ASSERT_NE(failed.error(), nullptr);
    EXPECT_EQ(*failed.error(), "gone");
}

// An lvalue is read, not emptied, and the declaration may be a reference into it.
std::expected<std::size_t, std::string> length_of(
    const std::expected<std::string, std::string>& e) {
    // The reference points into the caller's object, which outlives this call, so text is still
    // valid when its size is read.
    TAVRO_TRY(const std::string& text, e);
    return text.size();
}

TEST(Try, ReadsAnLvalueInPlace) {
    const std::expected<std::string, std::string> good = "abc";
    const std::expected<std::string, std::string> bad = std::unexpected("no text");
    EXPECT_EQ(length_of(good), 3u);
    const auto failed = length_of(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no text");
    // Reading both sources again shows that the macro left the string and the error where they
    // were.
    EXPECT_EQ(*good, "abc");
    EXPECT_EQ(bad.error(), "no text");
}

// The void form accepts expected<void> and drops the value of any other expected.
std::expected<void, Fault> check(bool ok) {
    if (!ok) return std::unexpected(Fault::too_long);
    return {};
}

std::expected<void, Fault> both(bool first, char second, int& steps) {
    TAVRO_TRY_VOID(check(first));
    ++steps;
    // digit returns an int that is dropped here; only its error matters, so 'z' leaves with steps
    // at 1.
    TAVRO_TRY_VOID(digit(second));
    ++steps;
    return {};
}

TEST(Try, VoidFormStopsAtTheFirstError) {
    struct Case {
        bool first;
        char second;
        std::expected<void, Fault> want;
        int steps;
    };
    const Case cases[] = {
        {true, '1', {}, 2},
        {false, '1', std::unexpected(Fault::too_long), 0},
        {true, 'z', std::unexpected(Fault::bad_digit), 1},
    };
    for (const auto& c : cases) {
        int steps = 0;
        EXPECT_EQ(both(c.first, c.second, steps), c.want) << c.first << c.second;
        EXPECT_EQ(steps, c.steps) << c.first << c.second;
    }
}

// An error type built from the inner one, as std::unexpected allows.
struct Wrapped {
    Wrapped(Fault f)
        : fault(f) {}  // NOLINT(google-explicit-constructor): the conversion under test
    Fault fault;
};

std::expected<int, Wrapped> converted(char c) {
    // The early return turns a Fault into a Wrapped through the implicit constructor; making that
    // constructor explicit would change what is tested.
    TAVRO_TRY(int value, digit(c));
    return value * 10;
}

TEST(Try, ConvertsTheErrorToTheCallersType) {
    EXPECT_EQ(converted('4'), 40);
    auto failed = converted('-');
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().fault, Fault::bad_digit);
}

// The coroutine forms, awaiting inside the macro's expression.
tavro::Task<std::expected<int, Fault>> later(char c) {
    co_return digit(c);
}

tavro::Task<std::expected<int, Fault>> co_sum(char a, char b) {
    TAVRO_CO_TRY(int first, co_await later(a));
    // Awaits b once just for its error, so a bad b leaves here and the line below then meets a
    // good one.
    TAVRO_CO_TRY_VOID(co_await later(b));
    TAVRO_CO_TRY(int second, co_await later(b));
    co_return first + second;
}

std::optional<std::expected<int, Fault>> run_sum(char a, char b) {
    auto [tx, rx] = tavro::oneshot<std::expected<int, Fault>>();
    // The lambda captures nothing and takes its inputs as parameters, which are kept in the
    // coroutine frame. They therefore stay valid after the lambda object itself is gone.
    tavro::runtime::spawn(
        [](char a, char b, tavro::OneShotSender<std::expected<int, Fault>> tx) -> tavro::Task<> {
            tx.send(co_await co_sum(a, b));
        }(a, b, std::move(tx)));
    // An empty optional means no result came within the scaled limit, which keeps a hung task
    // apart from one that returned an error.
    return rx.recv_for(tavro::testing::scaled(5s));
}

TEST(Try, CoroutineFormsReturnWithCoReturn) {
    using Sum = std::expected<int, Fault>;
    struct Case {
        char a, b;
        Sum want;
    };
    const Case cases[] = {
        {'2', '5', 7},
        {'#', '5', std::unexpected(Fault::bad_digit)},
        {'2', '#', std::unexpected(Fault::bad_digit)},
    };
    for (const auto& c : cases) {
        const std::optional<Sum> got = run_sum(c.a, c.b);
        ASSERT_TRUE(got.has_value()) << "the task did not finish";
        EXPECT_EQ(*got, c.want) << c.a << c.b;
    }
}

}  // namespace
