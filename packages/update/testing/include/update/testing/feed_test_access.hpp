#pragma once
// Test-only: the feed's base URL and the trust store of the update managers.

#include <string>
#include <utility>

#include "update/manager.hpp"

namespace tavro::update {

struct FeedTestAccess {
    // update_base_url() answers base from now on (https, ends in "/"); empty: the build's.
    static void set_base_url(std::string base) { base_url_seam.replace(std::move(base)); }
    // default_options() trusts the CA in file from now on; empty: the system trust store.
    static void set_ca_file(std::string file) { ca_file_seam.replace(std::move(file)); }
};

}  // namespace tavro::update
