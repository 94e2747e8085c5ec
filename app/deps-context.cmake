# Dependencies of the application context (included by deps.cmake): libbrotli
# for the embedded web UI, libcrypto for the build-time script hashes.
if(NOT TARGET PkgConfig::TAVRO_BROTLI)
  pkg_check_modules(TAVRO_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
endif()
list(APPEND APP_DEPS PkgConfig::TAVRO_BROTLI)
