# The application context's tests.
tavro_test(app_context_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/csp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/assets_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/access_test.cpp
  DEPS tavro_context app::testing base base::testing PkgConfig::TAVRO_BROTLI
  LABELS context
  TIMEOUT 120)
if(TARGET app_context_tests)
  tavro_tree_paths(app_context_tests
    TAVRO_CONTEXT_FIXTURE_UI "${TAVRO_CONTEXT_FIXTURE_UI}"
    TAVRO_CONTEXT_UI_DIR "${TAVRO_PACKED_UI_DIR}")
endif()

# The page policy in a real web view (WebKitGTK under a virtual display).
tavro_test(app_context_webview_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/webview_csp_test.cpp
  DEPS tavro_context app::testing base base::testing PkgConfig::DESKTOP_GTK
  LABELS context gui
  WRAP xvfb-run -a dbus-run-session --
  ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
  TIMEOUT 120)
