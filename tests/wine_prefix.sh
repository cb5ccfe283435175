#!/bin/sh
# Makes a fresh Wine prefix for the tests of quipscan.exe: WINEPREFIX names
# it. Wine's first start in a prefix sets it up, which can fail while an
# earlier Wine server is still going away: then it is tried again.
#   wine_prefix.sh WINE
set -u
wine=$1
server=$(dirname "$wine")/wineserver
attempt=1
while :; do
    "$server" -k 2>/dev/null
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init && "$wine" cmd /c exit 0
    status=$?
    if [ "$status" -eq 0 ]; then
        echo "Wine prefix ready: $WINEPREFIX"
        exit 0
    fi
    echo "Wine did not start in $WINEPREFIX (attempt $attempt, status $status)"
    [ "$attempt" -lt 3 ] || exit 1
    attempt=$((attempt + 1))
    sleep 3
done
