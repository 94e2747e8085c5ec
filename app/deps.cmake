# Packages and platform layers the application links.
set(APP_DEPS platform_desktop platform_update)
include(${CMAKE_CURRENT_LIST_DIR}/deps-context.cmake OPTIONAL)
