#pragma once
// Set-up that a test program does once, before its tests: a private home, say.

// Defined only by the main of a test bundle (cmake/test_bundle_main.cpp), which links the test
// programs of a folder into one: it keeps the set-up for when that program's tests run.
extern "C" [[gnu::weak]] void tavro_test_bundle_defer_setup(const char* file, void (*setup)());

namespace tavro::testing {

// At namespace scope in one of a program's test sources:
//     const tavro::testing::ProgramSetup g_setup(__FILE__, [] { ... });
// runs the set-up at start-up in a program of its own, and in a test bundle only before the
// tests of the program that <file> belongs to, so that it changes nothing for the others.
class ProgramSetup {
  public:
    ProgramSetup(const char* file, void (*setup)()) {
        if (tavro_test_bundle_defer_setup != nullptr) {
            tavro_test_bundle_defer_setup(file, setup);
        } else {
            setup();
        }
    }
};

}  // namespace tavro::testing
