#pragma once
// One factor for every deadline a test waits on. TAVRO_TEST_TIME_SCALE (default 1, at most
// 100) stretches them all on a slow or crowded machine; CTest's time-outs get the same factor
// (the CMake cache variable of the same name, which also sets the variable for each test).

#include <chrono>
#include <cstdlib>

namespace tavro::testing {

inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("TAVRO_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return *end == '\0' && value >= 1.0 && value <= 100.0 ? value : 1.0;
    }();
    return scale;
}

// A deadline of `d` on this machine.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(d) * time_scale());
}

}  // namespace tavro::testing
