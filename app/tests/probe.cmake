# ipc-probe: the application headless, its router driven over standard input.
add_executable(ipc-probe ${CMAKE_CURRENT_LIST_DIR}/../tools/ipc_probe.cpp)
target_link_libraries(ipc-probe PRIVATE tavro_desktop_lib)

tavro_test(ipc_probe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_probe_test.cpp
  DEPS base
  TIMEOUT 60)
if(TARGET ipc_probe)
  target_compile_definitions(ipc_probe PRIVATE TAVRO_IPC_PROBE_BIN="$<TARGET_FILE:ipc-probe>")
  add_dependencies(ipc_probe ipc-probe)
endif()
