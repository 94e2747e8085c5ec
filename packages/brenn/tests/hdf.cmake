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


# Benchmark against libhdf5 (linked only here).
if(TAVRO_BENCH)
  find_package(HDF5 COMPONENTS C)
  if(HDF5_FOUND)
    tavro_bench(brenn_hdf SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/hdf_bench.cpp DEPS brenn)
    target_include_directories(bench-brenn_hdf PRIVATE ${HDF5_INCLUDE_DIRS})
    target_link_libraries(bench-brenn_hdf PRIVATE ${HDF5_C_LIBRARIES})
  endif()
endif()
