#!/bin/bash
# The update settings a build accepts (release_settings.cmake run on its own by cmake -P):
# a release build refuses the test key and the placeholder feed, with a text that says how
# to set them; the default build keeps both.
set -u
settings=$1
test_key=$(tr -d '[:space:]' < "$2")
made_up_key=3f1c9a0b7d2e4f6a8b0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a
upper_test_key=$(tr 'a-f' 'A-F' <<<"$test_key")
feed=https://updates.example.org/desktop/
placeholder=https://updates.tavro.invalid/desktop/

# release | key | base URL | expected text (a failure unless it is "update settings accepted")
cases=(
    "ON|$test_key|$feed|refuses the test update key"
    "ON|$upper_test_key|$feed|refuses the test update key"
    "ON|$made_up_key|$placeholder|needs its own update feed"
    "ON|$made_up_key|https://feed.example.invalid:8443/u/|needs its own update feed"
    "ON|$made_up_key|$feed|update settings accepted"
    "OFF|$test_key|$placeholder|update settings accepted"
    "ON|1234|$feed|must be 64 hex digits"
    "ON|$made_up_key|http://updates.example.org/desktop/|must be https and end in /"
)
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r release key url expected <<<"$c"
    out=$("${CMAKE:-cmake}" -DTAVRO_RELEASE_BUILD="$release" -DTAVRO_UPDATE_PUBLIC_KEY="$key" \
        -DTAVRO_UPDATE_BASE_URL="$url" -P "$settings" 2>&1)
    rc=$?
    if [ "$expected" = "update settings accepted" ]; then want_rc=0; else want_rc=1; fi
    if [ $rc -ne $want_rc ] || ! grep -q -- "$expected" <<<"$out"; then
        echo "FAIL release=$release key=$key url=$url: status $rc, wanted $want_rc and \"$expected\":"
        echo "$out"
        failed=1
    elif [ $want_rc -ne 0 ] && [ "$release" = ON ] && [[ "$expected" != must* ]] &&
        ! grep -q -- "-DTAVRO_UPDATE_PUBLIC_KEY=" <<<"$out"; then
        echo "FAIL release=$release url=$url: the text does not say how to set the key and feed:"
        echo "$out"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "all ${#cases[@]} cases as expected"
exit $failed
