/*
 * Hands environment variables to static test overrides, so that code reading those later needs no
 * parameters for them.
 */
#include "tavro/testing/test_environment.hpp"

#include <cstdlib>

#include "update/testing/feed_test_access.hpp"

#include "tavro/testing/passkeys_test_access.hpp"

namespace tavro::testing {

void apply_test_environment() {
    namespace up = update;
    // getenv returns null for an unset variable, hence the pointer test before the first character
    // is read.
    if (const char* base = std::getenv("TAVRO_TEST_UPDATE_BASE"); base && *base)
        up::FeedTestAccess::set_base_url(base);
    if (const char* ca = std::getenv("TAVRO_TEST_UPDATE_CA"); ca && *ca)
        up::FeedTestAccess::set_ca_file(ca);
    if (const char* keys = std::getenv("TAVRO_TEST_FIDO2_KEYS"); keys && *keys)
        PasskeysTestAccess::set_socket_folder(keys);
}

}  // namespace tavro::testing
