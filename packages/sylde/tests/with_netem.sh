#!/bin/sh
# with_netem.sh DELAY_MS COMMAND...
# Runs the command in a network namespace of its own whose loopback holds every packet
# DELAY_MS milliseconds (netem), with TAVRO_NETEM_DELAY_MS=DELAY_MS in its environment. Where
# the machine allows no such namespace or has no netem, runs the command as it is.
delay="$1"
shift
PATH="$PATH:/usr/sbin:/sbin"
setup='ip link set lo up && tc qdisc add dev lo root netem delay "$0ms"'
for ns in "unshare -n" "unshare -rn"; do
    if $ns /bin/sh -c "$setup" "$delay" >/dev/null 2>&1; then
        TAVRO_NETEM_DELAY_MS="$delay" exec $ns /bin/sh -c "$setup"' && exec "$@"' "$delay" "$@"
    fi
done
exec "$@"
