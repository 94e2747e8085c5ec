# The passkey commands through ipc-probe against the software CTAP2 key of tests/peers/.
if(TAVRO_TESTS)
  tavro_script_test(app_ipc_probe_passkeys_tests
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ipc_probe_passkeys_test.py
            --probe $<TARGET_FILE:ipc-probe>
    TIMEOUT 240
    ENV XDG_CACHE_HOME=/tmp PYTHONDONTWRITEBYTECODE=1)
endif()
