#!/usr/bin/env bash
# Runs a Windows program under Wine in $WINEPREFIX, making the prefix first
# where it is missing:
#   tools/wine-prefix.sh WINE PROGRAM [ARGS...]
# Wine tells on standard error that it made a prefix (and, where only the
# 64-bit Wine is installed, that it found no 32-bit rundll32 to run),
# which is no part of any program's output: the prefix is made on its own
# beforehand, Wine's words kept in a log beside it and shown only if the
# making fails.
set -euo pipefail
wine=$1
prefix=${WINEPREFIX:?tools/wine-prefix.sh: WINEPREFIX is not set}
if [ ! -e "$prefix/.update-timestamp" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9> "$prefix.lock"
    flock 9
    # Made again from nothing if a try fails: one of several prefixes made at
    # once by the stages side by side once ended at once, saying nothing
    # (WINEDEBUG=-all: its words are let through here, into the log).
    tries=0
    : > "$prefix.log"
    while [ ! -e "$prefix/.update-timestamp" ]; do
        tries=$((tries + 1))
        env -u WINEDEBUG "$wine" wineboot --init >> "$prefix.log" 2>&1 && [ -e "$prefix/.update-timestamp" ] && break
        echo "(try $tries failed)" >> "$prefix.log"
        if [ $tries -ge 3 ]; then
            cat "$prefix.log" >&2
            echo "tools/wine-prefix.sh: the Wine prefix $prefix cannot be made" >&2
            exit 1
        fi
        rm -rf "$prefix"
    done
    exec 9>&-
fi
exec "$@"
