# Shell tests: headless unit tests over the fake backend, and GUI tests that
# start the real program under a virtual display and session bus.
target_compile_definitions(tavro_desktop_lib PRIVATE TAVRO_UI_DIR="${CMAKE_SOURCE_DIR}/ui")

tavro_test(shell_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_unit_test.cpp
  DEPS tavro_desktop_lib
  TIMEOUT 60)
