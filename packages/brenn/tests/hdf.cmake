# Tests and fuzz target of the HDF5 reader.
tavro_test(brenn-hdf-unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hdf_unit_test.cpp
  DEPS brenn)
tavro_test(brenn-hdf-interop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hdf_interop_test.cpp
  DEPS brenn
  ENV "HOME=/tmp/brenn-hdf-home;XDG_CACHE_HOME=/tmp/brenn-hdf-home/.cache"
  TIMEOUT 120)
if(TARGET brenn-hdf-interop)
  target_compile_definitions(brenn-hdf-interop PRIVATE
    BRENN_HDF_FIXTURE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/hdf_fixtures.py")
endif()
tavro_fuzz(brenn_hdf
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/brenn_hdf.cpp
  DEPS brenn)

