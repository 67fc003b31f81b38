#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times quillet-report reading an Evolution summary database (folders.db) of N rows, warm, against the
# sqlite3 command-line shell reading the same columns of the same rows (mail_from, mail_to, mail_cc,
# dreceived, dsent of INBOX and Sent), and prints the medians and quillet-report's peak memory:
#   without the summary cache (--no-cache); a first run (no cache yet: it writes one); a second run
#   over an unchanged database (answered from the cache alone); a second run after the database's
#   time changed, as a write to any folder of the account changes it (every row read and checked
#   against the cache, the cache written anew).
#   bench/sqlite_summaries/run.sh [--rows 1000000] [--runs 5] [--data DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
rows=1000000
runs=5
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}/sqlite_summaries
while (($#)); do
    case $1 in
    --rows) rows=$2; shift ;;
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    -h | --help) sed -n '3,10p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
report=${QUILLET_BUILD_DIR:-$repo/build}/tools/quillet-report
command -v sqlite3 >/dev/null || { echo "run.sh: sqlite3 is not installed (scripts/setup.sh --bench)" >&2; exit 1; }
store=$data/evolution-$rows
if [[ ! -f $store/folders.db ]]; then
    mkdir -p "$store"
    python3 "$repo/bench/sqlite_summaries/make_folders_db.py" "$store/folders.db.tmp" "$rows"
    mv "$store/folders.db.tmp" "$store/folders.db"
fi
# The runs' own cache and log folders, so that the user's are neither read nor written.
cache=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$cache" "$logs"' EXIT
export XDG_CACHE_HOME=$cache XDG_DATA_HOME=$logs
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One timed run: "seconds peak-KB".
timed() { { /usr/bin/time -f "%e %M" "$report" --store "evolution:$store" --whole --quiet --script /dev/null "$@"; } 2>&1; }
# Warm: one read of each first.
"$report" --store "evolution:$store" --whole --quiet --script /dev/null --no-cache
# Settled times, each run's its own: a time within the clock's resolution of now proves nothing.
base=$(($(date +%s) - 7200))
touch -d "@$base" "$store/folders.db"
declare -A t m
add() { t[$1]+="${2% *} " m[$1]+="${2#* } "; }
for ((i = 0; i < runs; i++)); do
    add nocache "$(timed --no-cache)"
    rm -rf "${cache:?}"/*
    add first "$(timed)"
    add second "$(timed)"
    touch -d "@$((base + i + 1))" "$store/folders.db"
    add changed "$(timed)"
    add second "$(timed)"
    s=$( { /usr/bin/time -f "%e" sqlite3 -readonly "$store/folders.db" \
        "SELECT mail_from, mail_to, mail_cc, dreceived, dsent FROM INBOX;
         SELECT mail_from, mail_to, mail_cc, dreceived, dsent FROM Sent" >/dev/null; } 2>&1)
    t[sqlite3]+="$s "
done
figure() { echo "$(tr ' ' '\n' <<<"${t[$1]}" | grep . | median) s (peak $(tr ' ' '\n' <<<"${m[$1]}" | grep . | median) KB)"; }
echo "rows $rows (median of $runs warm runs):"
echo "  --no-cache            $(figure nocache)"
echo "  first run             $(figure first)"
echo "  second run, unchanged $(figure second)"
echo "  second run, changed   $(figure changed)"
echo "  sqlite3               $(tr ' ' '\n' <<<"${t[sqlite3]}" | grep . | median) s"
grep -c "its rows are checked one by one" "$logs"/fenwold/Tovane/Quillet_Log.txt | sed 's/^/  (runs that checked the rows one by one: /; s/$/)/'
