#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Bounded smoke start of the desktop program offscreen: it must come up, start its chart server and make
# its hidden first page load (logged as "No Chart Data found!!!"), and still be running; then it is ended.
#   smoke_start.sh PROGRAM [ARGUMENTS...]
set -u
program=$1
shift
log="$XDG_DATA_HOME/fenwold/Tovane/Quillet_Log.txt"
rm -f "$log"
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
"$program" "$@" &
pid=$!
for _ in $(seq 1 120); do
    if grep -q "No Chart Data found!!!" "$log" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "quillet ended early"
        wait "$pid"
        exit 1
    fi
    sleep 0.5
done
status=0
grep -q "No Chart Data found!!!" "$log" 2>/dev/null || { echo "no first page load in the log"; status=1; }
kill -0 "$pid" 2>/dev/null || { echo "quillet is not running"; status=1; }
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
