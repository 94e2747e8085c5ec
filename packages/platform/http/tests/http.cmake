# The client against Python's http.server over Python's ssl (tests/peers/https_peer.py),
# and the fake host.
tavro_test(platform_http_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  DEPS platform_http platform_http::testing base base::testing
  TIMEOUT 180
  ENV "PYTHONDONTWRITEBYTECODE=1")
