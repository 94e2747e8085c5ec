# Libraries the call engine links besides base.
set(SYLDE_DEPS platform_audio)

# Stand-ins for shared utilities that have not landed in packages/base yet.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/packages/base/include/base/channel.hpp)
  if(NOT TARGET sylde_interim_base)
    add_library(sylde_interim_base INTERFACE)
    target_include_directories(sylde_interim_base INTERFACE ${CMAKE_CURRENT_LIST_DIR}/interim)
  endif()
  list(APPEND SYLDE_DEPS sylde_interim_base)
endif()

pkg_check_modules(SYLDE_OPUS REQUIRED IMPORTED_TARGET opus)
list(APPEND SYLDE_DEPS PkgConfig::SYLDE_OPUS)

include(${CMAKE_CURRENT_LIST_DIR}/deps-dsp.cmake OPTIONAL)
