#!/usr/bin/env bash
# Times quillet-report reading a Thunderbird Sent folder that has only its summary (.msf), warm, on
# generated profiles laid out as Thunderbird 153 writes them (bench/summaries/make_msf.py), against
# reading the same file with cat, and prints the medians and the peak memory.
#   bench/summaries/run.sh [--sizes 100000,1000000] [--runs 5] [--data DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
sizes=100000,1000000
runs=5
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}/summaries
while (($#)); do
    case $1 in
    --sizes) sizes=$2; shift ;;
    --runs) runs=$2; shift ;;
    --data) data=$2; shift ;;
    -h | --help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
report=${QUILLET_BUILD_DIR:-$repo/build}/tools/quillet-report
[[ -x $report ]] || { echo "run.sh: build quillet-report first (scripts/build.sh)" >&2; exit 1; }
mkdir -p "$data"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-9s %-14s %10s %10s %12s\n' rows tool seconds rows/s "peak MB"
IFS=, read -ra counts <<<"$sizes"
for n in "${counts[@]}"; do
    profile=$data/profile-$n
    [[ -f $profile/ImapMail/imap.example.org/Sent.msf ]] || /usr/bin/python3 "$repo/bench/summaries/make_msf.py" "$profile" "$n"
    msf=$profile/ImapMail/imap.example.org/Sent.msf
    cat "$msf" >/dev/null # warm
    times=() peak=0
    for ((i = 0; i < runs; i++)); do
        out=$( { /usr/bin/time -f '%e %M' "$report" --store "thunderbird:$profile" --whole --quiet \
            --csv "$data/out.csv" >/dev/null; } 2>&1 | tail -1)
        times+=("${out% *}")
        ((${out#* } > peak)) && peak=${out#* }
    done
    t=$(printf '%s\n' "${times[@]}" | median)
    printf '%-9s %-14s %10s %10.0f %12.0f\n' "$n" quillet-report "$t" "$(bc -l <<<"$n / $t")" "$(bc -l <<<"$peak / 1024")"
    times=()
    for ((i = 0; i < runs; i++)); do
        out=$( { /usr/bin/time -f '%e' cat "$msf" >/dev/null; } 2>&1 | tail -1)
        times+=("$out")
    done
    t=$(printf '%s\n' "${times[@]}" | median)
    printf '%-9s %-14s %10s\n' "$n" "cat (floor)" "$t"
done
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
