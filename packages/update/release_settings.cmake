# The update settings of a build: the feed's base URL and the key that signs releases. Read by
# the package's CMakeLists.txt, and on its own by its test:
#   cmake -DTAVRO_RELEASE_BUILD=ON -DTAVRO_UPDATE_PUBLIC_KEY=<hex> -DTAVRO_UPDATE_BASE_URL=<url>
#         -P release_settings.cmake
# A release build refuses the test key (its private half is in the repository) and the
# placeholder feed host.
set(TAVRO_UPDATE_PLACEHOLDER_BASE_URL "https://updates.tavro.invalid/desktop/")
file(READ ${CMAKE_CURRENT_LIST_DIR}/../../tests/peers/update_test_key.pub.hex TAVRO_TEST_UPDATE_KEY)
string(STRIP "${TAVRO_TEST_UPDATE_KEY}" TAVRO_TEST_UPDATE_KEY)

function(tavro_check_update_settings release base_url public_key)
  set(how "a packager sets both: cmake --preset release -DTAVRO_UPDATE_PUBLIC_KEY=<64 hex digits of the release signing key's Ed25519 public key> -DTAVRO_UPDATE_BASE_URL=https://<feed host>/<path>/")
  if(NOT base_url MATCHES "^https://.*/$")
    message(FATAL_ERROR "TAVRO_UPDATE_BASE_URL must be https and end in /")
  endif()
  string(LENGTH "${public_key}" key_length)
  if(NOT public_key MATCHES "^[0-9a-fA-F]+$" OR NOT key_length EQUAL 64)
    message(FATAL_ERROR "TAVRO_UPDATE_PUBLIC_KEY must be 64 hex digits")
  endif()
  if(NOT release)
    return()
  endif()
  string(TOLOWER "${public_key}" key_lower)
  if(key_lower STREQUAL TAVRO_TEST_UPDATE_KEY)
    message(FATAL_ERROR "a release build refuses the test update key (its private half is in the repository): TAVRO_UPDATE_PUBLIC_KEY must be the release signing key; ${how}")
  endif()
  if(base_url STREQUAL TAVRO_UPDATE_PLACEHOLDER_BASE_URL OR base_url MATCHES "^https://[^/]*\\.invalid(:[0-9]+)?/")
    message(FATAL_ERROR "a release build needs its own update feed: TAVRO_UPDATE_BASE_URL is the placeholder ${base_url}; ${how}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED TAVRO_UPDATE_PUBLIC_KEY)
    set(TAVRO_UPDATE_PUBLIC_KEY "${TAVRO_TEST_UPDATE_KEY}")
  endif()
  if(NOT DEFINED TAVRO_UPDATE_BASE_URL)
    set(TAVRO_UPDATE_BASE_URL "${TAVRO_UPDATE_PLACEHOLDER_BASE_URL}")
  endif()
  tavro_check_update_settings("${TAVRO_RELEASE_BUILD}" "${TAVRO_UPDATE_BASE_URL}" "${TAVRO_UPDATE_PUBLIC_KEY}")
  message(STATUS "update settings accepted")
endif()
