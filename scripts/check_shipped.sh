#!/bin/bash
# check_shipped.sh PROGRAM...: fails when a shipped program holds test code, and names it.
# Test code is a function of a test-access class or of a testing library, the writer of a
# seam, a *_for_test function or one of the former hooks; a test variable is any
# TAVRO_TEST_ name among the program's strings.
set -u
hooks='TestAccess::|::testing::|tavro::Seam<.*>::(replace|update)|_for_test'
hooks+='|use_keys|refuse_next_capture_thread|rearm_playback_notices|set_hrtf_loader'
hooks+='|set_current_host|set_current_keyring|set_instance_proc_addr_override|set_route\b'
hooks+='|set_connector|set_model_override|set_system_root|set_note_fetch_limits'
hooks+='|set_manager_options|set_exit_request|set_socket_folder|set_base_url|set_ca_file'
hooks+='|apply_test_environment'
status=0
if [ $# -eq 0 ]; then
    echo "usage: check_shipped.sh PROGRAM..." >&2
    exit 2
fi
for program in "$@"; do
    if [ ! -f "$program" ]; then
        echo "$program: no such program"
        status=1
        continue
    fi
    if ! symbols=$(nm -C "$program" 2>&1); then
        echo "$program: nm failed: $symbols"
        status=1
        continue
    fi
    found=$(printf '%s\n' "$symbols" | sed -E 's/^[0-9a-f]* *[A-Za-z] //' | grep -E "$hooks" | sort -u)
    if [ -n "$found" ]; then
        printf '%s\n' "$found" | sed "s|^|$program: test hook: |"
        status=1
    fi
    variables=$(strings -a "$program" | grep -o 'TAVRO_TEST_[A-Z0-9_]*' | sort -u)
    if [ -n "$variables" ]; then
        printf '%s\n' "$variables" | sed "s|^|$program: test variable: |"
        status=1
    fi
done
if [ $status -eq 0 ]; then
    echo "no test hooks or test variables in: $*"
fi
exit $status
