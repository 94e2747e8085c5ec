#!/bin/bash
# shipped_check_test.sh CHECK PLANTED: the check fails on a program with a planted hook
# and test variable, and names both.
set -u
check=$1
planted=$2
out=$("$check" "$planted")
rc=$?
echo "$out"
[ $rc -eq 1 ] || { echo "the check answered $rc, not 1"; exit 1; }
grep -q 'test hook: rilk::Rtc::use_keys_for_tests(char const\*)' <<<"$out" ||
    { echo "the planted hook was not named"; exit 1; }
grep -q 'test variable: TAVRO_TEST_PLANTED' <<<"$out" ||
    { echo "the planted variable was not named"; exit 1; }
echo "the check names the planted hook and variable"
