#!/usr/bin/env bash
# Times quillet-report reading an Evolution summary database (folders.db) of N rows, warm, against the
# sqlite3 command-line shell reading the same columns of the same rows (mail_from, mail_to, mail_cc,
# dreceived, dsent of INBOX and Sent), and prints the medians and quillet-report's peak memory.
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
    -h | --help) sed -n '2,5p' "$0"; exit 0 ;;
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
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Warm: one read of each first.
"$report" --store "evolution:$store" --whole --quiet --script /dev/null
q=() s=() m=()
for ((i = 0; i < runs; i++)); do
    out=$( { /usr/bin/time -f "%e %M" "$report" --store "evolution:$store" --whole --quiet --script /dev/null; } 2>&1)
    q+=("${out% *}") m+=("${out#* }")
    t=$( { /usr/bin/time -f "%e" sqlite3 -readonly "$store/folders.db" \
        "SELECT mail_from, mail_to, mail_cc, dreceived, dsent FROM INBOX;
         SELECT mail_from, mail_to, mail_cc, dreceived, dsent FROM Sent" >/dev/null; } 2>&1)
    s+=("$t")
done
echo "rows $rows: quillet-report $(printf '%s\n' "${q[@]}" | median) s (peak $(printf '%s\n' "${m[@]}" | median) KB)," \
    "sqlite3 $(printf '%s\n' "${s[@]}" | median) s (median of $runs warm runs)"
