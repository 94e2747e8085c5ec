# Libraries the call engine links besides base.
set(SYLDE_DEPS platform_audio)

pkg_check_modules(SYLDE_OPUS REQUIRED IMPORTED_TARGET opus)
list(APPEND SYLDE_DEPS PkgConfig::SYLDE_OPUS)

include(${CMAKE_CURRENT_LIST_DIR}/deps-dsp.cmake OPTIONAL)
