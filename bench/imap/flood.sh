#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The peak memory of quillet-report against a server that floods it with untagged responses before
# any login (bench/imap/flood_server.py on 127.0.0.1), over imap+plain:// and imap+starttls://, with
# the bytes the server got to send before the client gave up, the exit status and the message.
#   bench/imap/flood.sh           every flood kind, both schemes
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
build=${QUILLET_BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '| flood | scheme | peak RSS | sent by the server | seconds | exit | message |\n|---|---|---|---|---|---|---|\n'
for mode in names repeats status wide; do
    for scheme in imap+plain imap+starttls; do
        coproc server { exec python3 bench/imap/flood_server.py "$mode"; }
        read -r port <&"${server[0]}"
        set +e
        XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
            /usr/bin/time -v -o "$work/time" "$build/tools/quillet-report" --store "$scheme://u@127.0.0.1:$port" \
            --password-command 'echo pw' --whole --quiet 2>"$work/err"
        status=$?
        set -e
        read -r sent <&"${server[0]}" || sent='?'
        wait "$server_PID" 2>/dev/null || true
        rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
        seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time")
        message=$(sed -n 's/.*could not be opened: //p' "$work/err" | head -1)
        printf '| %s | %s | %s MB | %s MB | %s | %s | %s |\n' "$mode" "$scheme" "$((rss / 1024))" \
            "$((sent / 1048576))" "$seconds" "$status" "$message"
    done
done
