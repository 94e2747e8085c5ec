# The application context: the build-time packing of the web UI into the
# library, and the context's tests.

# The library links "redaction"; until that package exists, an empty stand-in keeps it linkable.
if(NOT TARGET redaction AND NOT EXISTS ${PROJECT_SOURCE_DIR}/packages/redaction/CMakeLists.txt)
  add_library(redaction INTERFACE)
endif()

if(NOT TARGET PkgConfig::TAVRO_BROTLI)
  pkg_check_modules(TAVRO_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
endif()
target_link_libraries(tavro_desktop_lib PUBLIC PkgConfig::TAVRO_BROTLI)
find_package(OpenSSL REQUIRED)

add_executable(tavro-pack-assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/pack_assets.cpp)
target_link_libraries(tavro-pack-assets PRIVATE PkgConfig::TAVRO_BROTLI OpenSSL::Crypto)

# tavro_pack_ui(<output .cpp> <folder or ""> <qualified function name>)
function(tavro_pack_ui out dir function)
  set(args --out ${out} --function ${function})
  set(deps tavro-pack-assets)
  if(dir)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
    list(APPEND args --dir ${dir})
    list(APPEND deps ${files})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND tavro-pack-assets ${args}
    DEPENDS ${deps}
    COMMENT "Packing web UI assets into ${function}"
    VERBATIM)
endfunction()

# The service's domain in the page policy (its API, WebSocket and media hosts).
set(TAVRO_SERVICE_DOMAIN "tavro.app" CACHE STRING "Domain of the voice service's hosts in the page policy")
if(NOT TAVRO_SERVICE_DOMAIN MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "TAVRO_SERVICE_DOMAIN is not a host name: ${TAVRO_SERVICE_DOMAIN}")
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/context/csp.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS TAVRO_SERVICE_DOMAIN="${TAVRO_SERVICE_DOMAIN}")

set(TAVRO_UI_DIR ${PROJECT_SOURCE_DIR}/ui CACHE PATH "Folder of the web UI that is packed into the program")
set(TAVRO_CONTEXT_GEN ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TAVRO_CONTEXT_GEN})
if(EXISTS ${TAVRO_UI_DIR}/index.html)
  set(ui_dir ${TAVRO_UI_DIR})
else()
  message(WARNING "no web UI at ${TAVRO_UI_DIR}: the program embeds an empty asset table")
  set(ui_dir "")
endif()
tavro_pack_ui(${TAVRO_CONTEXT_GEN}/ui_assets.cpp "${ui_dir}" tavro::context::embedded_ui_assets)
target_sources(tavro_desktop_lib PRIVATE ${TAVRO_CONTEXT_GEN}/ui_assets.cpp)

# A small page with an unhashed inline script, a module script and one file of
# each served kind; the context tests and the GUI tests serve it.
set(TAVRO_CONTEXT_FIXTURE_UI ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/fixture-ui)
tavro_pack_ui(${TAVRO_CONTEXT_GEN}/fixture_ui_assets.cpp ${TAVRO_CONTEXT_FIXTURE_UI}
              tavro::context::testing::fixture_ui_assets)
add_library(tavro_context_fixture_ui STATIC ${TAVRO_CONTEXT_GEN}/fixture_ui_assets.cpp)
target_link_libraries(tavro_context_fixture_ui PUBLIC tavro_desktop_lib)
target_include_directories(tavro_context_fixture_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/context)

tavro_test(context_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/csp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/assets_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/access_test.cpp
  DEPS tavro_desktop_lib tavro_context_fixture_ui
  LABELS context
  TIMEOUT 120)
if(TARGET context_tests)
  target_compile_definitions(context_tests PRIVATE
    TAVRO_CONTEXT_FIXTURE_UI="${TAVRO_CONTEXT_FIXTURE_UI}"
    TAVRO_CONTEXT_UI_DIR="${ui_dir}")
endif()

# The page policy in a real web view (WebKitGTK under a virtual display).
pkg_check_modules(TAVRO_CONTEXT_WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
if(TAVRO_CONTEXT_WEBKIT_FOUND)
  tavro_test(context_webview_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/context/webview_csp_test.cpp
    DEPS tavro_desktop_lib tavro_context_fixture_ui PkgConfig::TAVRO_CONTEXT_WEBKIT OpenSSL::Crypto
    LABELS context gui
    WRAP xvfb-run -a dbus-run-session --
    ENV WEBKIT_DISABLE_COMPOSITING_MODE=1
    TIMEOUT 120)
endif()

tavro_bench(context SOURCES ${PROJECT_SOURCE_DIR}/bench/context_bench.cpp DEPS tavro_context_fixture_ui)
tavro_fuzz(context_resolver SOURCES ${PROJECT_SOURCE_DIR}/fuzz/context_resolver.cpp DEPS tavro_context_fixture_ui)
