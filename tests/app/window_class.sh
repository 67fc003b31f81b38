#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop program's window on a real X server (Xvfb): its WM_CLASS is the class the menu entry's
# StartupWMClass names, so that a dock groups the window with its launcher.
#   window_class.sh PROGRAM DESKTOP_FILE
set -u
program=$1
desktop=$2
if [[ -z ${QUILLET_WINDOW_CLASS_UNDER_X:-} ]]; then
    command -v xvfb-run >/dev/null && command -v xdotool >/dev/null && command -v xprop >/dev/null ||
        { echo "skipped: xvfb-run, xdotool and xprop are needed"; exit 77; }
    QUILLET_WINDOW_CLASS_UNDER_X=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
expected=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[[ -n $expected ]] || { echo "FAIL: $desktop has no StartupWMClass"; exit 1; }
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
QT_QPA_PLATFORM=xcb "$program" &
pid=$!
status=0
window=$(timeout 60 xdotool search --sync --onlyvisible --pid "$pid" --name '^Quillets$' | head -n 1)
if [[ -z $window ]]; then
    echo "FAIL: no window of the program came up"
    status=1
else
    # WM_CLASS(STRING) = "instance", "class"
    class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
    [[ $class == "$expected" ]] || { echo "FAIL: the window's class is '$class', StartupWMClass '$expected'"; status=1; }
    echo "WM_CLASS class: $class"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
