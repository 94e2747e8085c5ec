# The D-Bus client on a private session bus of its own.
tavro_test(platform_dbus_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbus_test.cpp
  DEPS platform_dbus WRAP dbus-run-session -- TIMEOUT 60)
