# Third-party libraries of the brenn package, one find_package + one list line each.
# To add one (for example kissfft for the renderer), append a block like:
#   find_package(PkgConfig REQUIRED)
#   pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
#   list(APPEND BRENN_DEPS PkgConfig::KISSFFT)
set(BRENN_DEPS "")

# HDF5 reader: inflation of deflated chunks.
find_package(ZLIB REQUIRED)
list(APPEND BRENN_DEPS ZLIB::ZLIB)
