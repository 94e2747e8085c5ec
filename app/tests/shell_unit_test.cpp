#include <gtest/gtest.h>

#include "tavro/shell.hpp"

TEST(LaunchUrlArgs, Placeholder) { EXPECT_EQ(tavro::launch_url_args("tavro://room/lobby"), "tavro://room/<redacted>"); }
