#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What --folders all costs against the default run on a Thunderbird profile whose Inbox and Sent folder
# are only summaries (bench/summaries/make_msf.py: the Sent folder of N messages, an empty Inbox), so
# that both runs read the same messages: quillet-report --whole --no-cache --csv, warm (one untimed run
# of each variant first), the variants interleaved round by round so that load from elsewhere falls on
# all alike; each variant's median wall and user seconds, its peak memory, and the load average before
# and after. With --base-report FILE an earlier tree's quillet-report runs both variants too. Every
# variant's CSV must be that of this tree's run of the same scope (the script stops otherwise).
#   bench/summaries/every.sh [--sizes 300000] [--rounds 5] [--data DIR] [--base-report FILE]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
sizes=300000
rounds=5
base_report=
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}/summaries
while (($#)); do
    case $1 in
    --sizes) sizes=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --data) data=$2; shift ;;
    --base-report) base_report=$2; shift ;;
    -h | --help) sed -n '3,10p' "$0"; exit 0 ;;
    *) echo "every.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
report=${QUILLET_BUILD_DIR:-$repo/build}/tools/quillet-report
[[ -x $report ]] || { echo "every.sh: build quillet-report first (scripts/build.sh)" >&2; exit 1; }
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Copies, so that a rebuild meanwhile cannot change the runs.
cp "$report" "$work/quillet-report"
trees=(this)
declare -A program=([this]=$work/quillet-report)
if [[ -n $base_report ]]; then
    cp "$base_report" "$work/base-report"
    trees+=(base)
    program[base]=$work/base-report
fi
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores"
printf '%-8s %-6s %-14s %8s %8s %8s %9s\n' rows tree run seconds user "peak MB" "us/msg"
IFS=, read -ra counts <<<"$sizes"
for n in "${counts[@]}"; do
    profile=$data/profile-$n
    [[ -f $profile/ImapMail/imap.example.org/Sent.msf ]] || /usr/bin/python3 "$repo/bench/summaries/make_msf.py" "$profile" "$n"
    cat "$profile/ImapMail/imap.example.org/Sent.msf" >/dev/null # warm
    declare -A wall=() user=() peak=()
    run() { # tree scope round
        local flags=()
        [[ $2 == all ]] && flags=(--folders all)
        local out
        out=$( { /usr/bin/time -f '%e %U %M' "${program[$1]}" --store "thunderbird:$profile" --whole --quiet --no-cache \
            "${flags[@]}" --csv "$work/$1-$2.csv" >/dev/null; } 2>&1 | tail -1)
        if [[ $3 -ge 0 ]]; then
            read -r w u m <<<"$out"
            wall[$1-$2]+="$w "
            user[$1-$2]+="$u "
            ((m > ${peak[$1-$2]:-0})) && peak[$1-$2]=$m
        fi
        if [[ $1 != this ]] && ! cmp -s "$work/$1-$2.csv" "$work/this-$2.csv"; then
            echo "every.sh: the $1 tree's CSV of --folders $2 differs from this tree's" >&2
            exit 1
        fi
    }
    for scope in inbox all; do
        for tree in "${trees[@]}"; do run "$tree" "$scope" -1; done
    done
    echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    for ((i = 0; i < rounds; i++)); do
        for scope in inbox all; do
            for tree in "${trees[@]}"; do run "$tree" "$scope" "$i"; done
        done
    done
    echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    for scope in inbox all; do
        for tree in "${trees[@]}"; do
            k=$tree-$scope
            w=$(tr ' ' '\n' <<<"${wall[$k]}" | grep . | median)
            u=$(tr ' ' '\n' <<<"${user[$k]}" | grep . | median)
            printf '%-8s %-6s %-14s %8s %8s %8.1f %9.2f\n' "$n" "$tree" "--folders $scope" "$w" "$u" \
                "$(bc -l <<<"${peak[$k]} / 1024")" "$(bc -l <<<"$w * 1000000 / $n")"
        done
    done
    unset wall user peak
done
