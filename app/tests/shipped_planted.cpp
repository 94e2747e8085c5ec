// What the shipped-program check must find: a former hook's name and a test variable.

#include <cstdlib>

namespace rilk {

struct Rtc {
    static int use_keys_for_tests(const char* name);
};

int Rtc::use_keys_for_tests(const char* name) {
    return std::getenv(name) != nullptr ? 1 : 0;
}

}  // namespace rilk

int main() {
    return rilk::Rtc::use_keys_for_tests("TAVRO_TEST_PLANTED");
}
