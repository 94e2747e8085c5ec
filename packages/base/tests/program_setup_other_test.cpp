// The set-up of program_setup_test.cpp belongs to that program alone.

#include <gtest/gtest.h>

#include <cstdlib>

TEST(ProgramSetupOfAnother, NeverRanForThisProgram) {
    EXPECT_EQ(std::getenv("TAVRO_PROGRAM_SETUP_RAN"), nullptr);
}
