// A program's start-up set-up runs once, before its tests; program_setup_other_test.cpp is a
// program of its own whose tests must not see it, also when the two are linked as one.

#include <gtest/gtest.h>

#include <cstdlib>

#include <base/testing/program_setup.hpp>

namespace {

int g_runs = 0;

const tavro::testing::ProgramSetup g_setup(__FILE__, [] {
    ++g_runs;
    ::setenv("TAVRO_PROGRAM_SETUP_RAN", "base_program_setup_tests", 1);
});

}  // namespace

TEST(ProgramSetup, RanOnceBeforeTheTests) {
    EXPECT_EQ(g_runs, 1);
    const char* ran = std::getenv("TAVRO_PROGRAM_SETUP_RAN");
    ASSERT_NE(ran, nullptr);
    EXPECT_STREQ(ran, "base_program_setup_tests");
}
