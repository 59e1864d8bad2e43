#!/usr/bin/env bash
# The Wine session the program's tests under Wine run in, in $WINEPREFIX:
#   tests/windows/wine_session.sh WINE PROGRAM start|end
# start makes the prefix where it is missing, and starts Wine's server, to
# stay until end, and its services (by a first run of PROGRAM), all with no
# descriptor of the caller's but /dev/null: Wine's first process of a prefix
# starts them, and they keep whatever that process inherited, so that a
# test's pipe they held would never end. end stops them all.
set -euo pipefail
wine=$1 program=$2 what=$3
server=$(dirname "$wine")/wineserver
case $what in
start)
    "$(dirname "$0")/../../tools/wine-prefix.sh" "$wine" "$wine" --version > /dev/null
    # A server of the prefix already running (the one that made it, or one
    # that an interrupted run left) goes first, with its processes.
    "$server" -k 2> /dev/null || true
    "$server" -w
    for fd in /proc/$$/fd/*; do
        fd=${fd##*/}
        # (255: the script bash reads.)
        [ "$fd" -le 2 ] || [ "$fd" -eq 255 ] || eval "exec $fd>&-"
    done
    "$server" -p < /dev/null > /dev/null 2>&1
    "$wine" "$program" --version < /dev/null > /dev/null 2>&1
    ;;
end)
    "$server" -k || true
    ;;
*)
    echo "usage: $0 WINE PROGRAM start|end" >&2
    exit 2
    ;;
esac
