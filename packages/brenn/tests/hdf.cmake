# Tests of the HDF5 reader.
find_package(ZLIB REQUIRED)
tavro_test(brenn_hdf_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hdf_unit_test.cpp
  DEPS brenn ZLIB::ZLIB)
tavro_test(brenn_hdf_interop_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hdf_interop_test.cpp
  DEPS brenn base::testing
  ENV "HOME=/tmp/brenn-hdf-home;XDG_CACHE_HOME=/tmp/brenn-hdf-home/.cache"
  TIMEOUT 120)
if(TARGET brenn_hdf_interop_tests)
  tavro_tree_paths(brenn_hdf_interop_tests BRENN_HDF_FIXTURE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/hdf_fixtures.py")
endif()
