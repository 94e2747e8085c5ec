# The passkey commands through ipc-probe against the software CTAP2 key of tests/peers/.
if(TAVRO_TESTS)
  add_test(NAME app_ipc_probe_passkeys_tests
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ipc_probe_passkeys_test.py
                   --probe $<TARGET_FILE:ipc-probe>
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(app_ipc_probe_passkeys_tests PROPERTIES
    TIMEOUT 240
    ENVIRONMENT "XDG_CACHE_HOME=/tmp;PYTHONDONTWRITEBYTECODE=1")
endif()
