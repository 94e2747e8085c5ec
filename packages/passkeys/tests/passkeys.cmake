# Ceremonies against the software authenticator of tests/peers/ over the socket source,
# answers checked by python3-fido2's Fido2Server and python3-cbor2, origins by Node.
tavro_test(passkeys_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passkey_test.cpp ${CMAKE_CURRENT_LIST_DIR}/answer_test.cpp
  DEPS passkeys base::testing
  TIMEOUT 480
  ENV "PYTHONDONTWRITEBYTECODE=1")
if(TARGET passkeys_tests)
  tavro_tree_paths(passkeys_tests TAVRO_PEERS_DIR "${PROJECT_SOURCE_DIR}/tests/peers")
  # The console prompt under a pseudo-terminal: a small program around one ceremony.
  add_executable(fido2-ceremony ${CMAKE_CURRENT_LIST_DIR}/ceremony_tool.cpp)
  target_link_libraries(fido2-ceremony PRIVATE passkeys)
  tavro_tree_paths(passkeys_tests TAVRO_CEREMONY_BIN "$<TARGET_FILE:fido2-ceremony>")
  add_dependencies(passkeys_tests fido2-ceremony)
endif()
