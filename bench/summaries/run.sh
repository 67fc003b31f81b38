#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times quillet-report reading a Thunderbird Sent folder that has only its summary (.msf), warm, on
# generated profiles laid out as Thunderbird 153 writes them (bench/summaries/make_msf.py), against
# reading the same file with cat, and prints the medians and the peak memory. Three runs take turns
# round by round, so that load from elsewhere falls on all alike: --no-cache; a first run (no cache
# file: it parses the summary and writes the cache); a second run over the cache the first one wrote,
# the summary unchanged (it answers every row from the cache and reads nothing of the .msf). The cache
# goes to a temporary XDG_CACHE_HOME; the profiles are only read.
#   bench/summaries/run.sh [--sizes 100000,1000000] [--runs 5] [--data DIR] [--json]
#   --json: the report's JSON too (the recipient lists decoded and cached)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
sizes=100000,1000000
runs=5
json=0
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}/summaries
while (($#)); do
    case $1 in
    --sizes) sizes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    --json) json=1 ;;
    -h | --help) sed -n '3,11p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
report=${QUILLET_BUILD_DIR:-$repo/build}/tools/quillet-report
[[ -x $report ]] || { echo "run.sh: build quillet-report first (scripts/build.sh)" >&2; exit 1; }
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that a rebuild meanwhile (a new build stamp: every cache ignored) cannot change the runs.
cp "$report" "$work/quillet-report"
report=$work/quillet-report
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) before"
printf '%-9s %-24s %10s %10s %10s\n' rows run seconds rows/s "peak MB"
IFS=, read -ra counts <<<"$sizes"
for n in "${counts[@]}"; do
    profile=$data/profile-$n
    [[ -f $profile/ImapMail/imap.example.org/Sent.msf ]] || /usr/bin/python3 "$repo/bench/summaries/make_msf.py" "$profile" "$n"
    msf=$profile/ImapMail/imap.example.org/Sent.msf
    cat "$msf" >/dev/null # warm
    outputs=(--csv "$work/out.csv")
    ((json)) && outputs+=(--json "$work/out.json")
    rm -rf "$XDG_CACHE_HOME"
    declare -A times=() peak=()
    for ((i = 0; i < runs; i++)); do
        for variant in no-cache first second; do
            flags=()
            case $variant in
            no-cache) flags=(--no-cache) ;;
            first) rm -rf "$XDG_CACHE_HOME" ;;
            esac
            out=$( { /usr/bin/time -f '%e %M' "$report" --store "thunderbird:$profile" --whole --quiet \
                "${outputs[@]}" "${flags[@]}" >/dev/null; } 2>&1 | tail -1)
            times[$variant]+="${out% *} "
            ((${out#* } > ${peak[$variant]:-0})) && peak[$variant]=${out#* }
        done
    done
    for variant in no-cache first second; do
        t=$(tr ' ' '\n' <<<"${times[$variant]}" | grep . | median)
        case $variant in
        no-cache) name="--no-cache" ;;
        first) name="first (cache written)" ;;
        second) name="second (cache used)" ;;
        esac
        printf '%-9s %-24s %10s %10.0f %10.0f\n' "$n" "$name" "$t" "$(bc -l <<<"$n / $t")" \
            "$(bc -l <<<"${peak[$variant]} / 1024")"
    done
    unset times peak
    ctimes=()
    for ((i = 0; i < runs; i++)); do
        out=$( { /usr/bin/time -f '%e' cat "$msf" >/dev/null; } 2>&1 | tail -1)
        ctimes+=("$out")
    done
    t=$(printf '%s\n' "${ctimes[@]}" | median)
    printf '%-9s %-24s %10s\n' "$n" "cat (floor)" "$t"
    echo "cache file: $(cat "$XDG_CACHE_HOME"/quillet/*.summary | wc -c) bytes"
done
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) after"
