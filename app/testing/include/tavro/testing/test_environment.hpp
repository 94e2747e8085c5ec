#pragma once
// The variables through which the end-to-end tests steer a test build of the program
// (ipc-probe, tavro-desktop-test):
//   TAVRO_TEST_UPDATE_BASE  the update feed's base URL (https, ends in "/")
//   TAVRO_TEST_UPDATE_CA    a CA file the update downloads trust in place of the system's
//   TAVRO_TEST_FIDO2_KEYS   a folder of software keys' sockets in place of USB

namespace tavro::testing {

// Applies each variable that is set and not empty; call it first in main.
void apply_test_environment();

}  // namespace tavro::testing
