# Crypto provider, DTLS, SRTP/SRTCP, STUN and candidates.
if(TAVRO_TESTS)
  pkg_check_modules(RILK_SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
endif()

tavro_test(rilk_crypto_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_crypto_test.cpp
  DEPS rilk OpenSSL::Crypto TIMEOUT 120)

tavro_test(rilk_dtls_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_dtls_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_dtls_gnutls_test.cpp
  DEPS rilk rilk::testing base::testing OpenSSL::Crypto TIMEOUT 120)

tavro_test(rilk_srtp_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_srtp_test.cpp
  DEPS rilk PkgConfig::RILK_SRTP2 TIMEOUT 120)

# The STUN test reads the aioice peer's JSON lines.
find_package(nlohmann_json REQUIRED)
tavro_test(rilk_stun_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_stun_test.cpp
  DEPS rilk nlohmann_json::nlohmann_json TIMEOUT 120
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)

tavro_test(rilk_ice_candidates_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_ice_test.cpp
  DEPS rilk TIMEOUT 60)
