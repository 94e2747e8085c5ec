#include "base/overloaded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

struct OverloadedPing {
    int id;
};
struct OverloadedClose {
    std::string reason;
};

using OverloadedEvent = std::variant<OverloadedPing, OverloadedClose, int, double>;

// Each alternative reaches the lambda of its own type: int and double are not converted
// into each other, and a lambda taking a reference may change the held value.
TEST(Overloaded, VisitPicksTheLambdaOfEachAlternative) {
    const auto describe = tavro::Overloaded{
        [](const OverloadedPing& p) { return "ping " + std::to_string(p.id); },
        [](const OverloadedClose& c) { return "close " + c.reason; },
        [](int i) { return "int " + std::to_string(i); },
        [](double) { return std::string("double"); },
    };
    struct Case {
        OverloadedEvent event;
        std::string expected;
    };
    const Case cases[] = {
        {OverloadedPing{7}, "ping 7"},
        {OverloadedClose{"gone"}, "close gone"},
        {3, "int 3"},
        {2.5, "double"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::visit(describe, c.event), c.expected);

    OverloadedEvent held = OverloadedClose{"a"};
    std::visit(tavro::Overloaded{[](OverloadedClose& c) { c.reason += "b"; }, [](auto&) {}}, held);
    EXPECT_EQ(std::get<OverloadedClose>(held).reason, "ab");
}

}  // namespace
