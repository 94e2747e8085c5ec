# Crypto provider, DTLS, SRTP/SRTCP, STUN and candidates.
pkg_check_modules(RILK_SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)

tavro_test(rilk-crypto-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_crypto_test.cpp
  DEPS rilk TIMEOUT 120)

tavro_test(rilk-dtls-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_dtls_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_dtls_gnutls_test.cpp
  DEPS rilk TIMEOUT 120)

tavro_test(rilk-srtp-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_srtp_test.cpp
  DEPS rilk PkgConfig::RILK_SRTP2 TIMEOUT 120)

tavro_bench(rilk-srtp SOURCES ${PROJECT_SOURCE_DIR}/bench/rilk_srtp.cpp DEPS rilk PkgConfig::RILK_SRTP2)

tavro_test(rilk-stun-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_stun_test.cpp
  DEPS rilk TIMEOUT 120
  ENV HOME=/tmp XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)

tavro_test(rilk-ice-candidates-test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/sec_ice_test.cpp
  DEPS rilk TIMEOUT 60)

tavro_fuzz(rilk_stun SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rilk_stun.cpp DEPS rilk)
