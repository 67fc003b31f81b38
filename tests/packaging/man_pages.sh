#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A program's man page: free of groff warnings (man --warnings), and its OPTIONS list exactly the options
# of the program's --help, with the same argument names, so that neither falls behind the other.
#   man_pages.sh PROGRAM MAN_PAGE
set -u
program=$1
page=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "$warnings"; fail "man --warnings on $page"; }

# --help: the lines of the Options block that begin with an option, up to the first gap of two spaces,
# without the range a check adds to the argument name ("N:UINT in [1 - 100000]" is "N").
help_options=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help |
    awk '/^Options:/ { on = 1; next } on && /^[^ ]/ { on = 0 }
         on && /^  -/ { sub(/^  /, ""); sub(/  .*/, ""); sub(/:[A-Z]+ in \[[^]]*\]$/, ""); print }' |
    sort)
# The page: the tag line after each .TP of the OPTIONS section, its font macro dropped, its words joined
# the way groff joins them (outside quotes, the spaces only separate arguments) and \- made a hyphen.
page_options=$(awk '
    /^\.SH / { on = ($2 == "OPTIONS"); next }
    on && /^\.TP/ { tag = 1; next }
    on && tag {
        tag = 0
        line = $0
        sub(/^\.[BI]?[BIR]? /, "", line)
        out = ""; quoted = 0
        for (i = 1; i <= length(line); i++) {
            c = substr(line, i, 1)
            if (c == "\"") { quoted = !quoted; continue }
            if (c == " " && !quoted) continue
            out = out c
        }
        gsub(/\\-/, "-", out)
        gsub(/, /, ",", out)
        print out
    }' "$page" | sort)
[[ -n $help_options ]] || fail "$program --help lists no options"
if [[ $help_options != "$page_options" ]]; then
    fail "the options of $page differ from $program --help (< help, > page):"
    diff <(echo "$help_options") <(echo "$page_options")
fi
exit $status
