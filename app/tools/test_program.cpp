// Linked into tavro-desktop-test beside the program's own main: the test variables are
// applied before main runs (the values they set are constant-initialised, so they exist by
// then).

#include "tavro/testing/test_environment.hpp"

namespace {

[[maybe_unused]] const bool applied = (tavro::testing::apply_test_environment(), true);

}  // namespace
