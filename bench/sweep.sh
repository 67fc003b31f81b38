#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Interleaved timing of quillet-report and the floors on one Maildir store: every configuration once
# per round, ROUNDS rounds, medians of wall time (and of the largest resident set), so that a load that
# changes during the series falls on every configuration alike. Prints a Markdown table.
#
#   bench/sweep.sh --build build --store DIR [--rounds 5] [--threads 0,1,2,4,8,14] [--cpus 0,1]
#
# Configurations: quillet-report with QUILLET_READAHEAD=N for each N of --threads (--no-cache: every
# message is read and decoded, not taken from the summary cache), and the floors with
# the same thread counts: `floor` (open, one 8 KiB pread, close: no work per byte) and `floor-scan`
# (the walk's reads, the end found by the walk's scan). --cpus runs everything under taskset, to
# emulate a smaller machine. Needs /usr/bin/time (Debian package time).
set -euo pipefail
build=build
store=""
rounds=5
threads=0,1,2,4,8,14
cpus=""
while (($#)); do
    case $1 in
    --build) build=$2; shift ;;
    --store) store=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --threads) threads=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    -h | --help) sed -n '3,13p' "$0"; exit 0 ;;
    *) echo "sweep.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ -d $store ]] || { echo "sweep.sh: --store DIR is required" >&2; exit 2; }
report=$build/tools/quillet-report
floor=$build/bench/quillet-floor
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")
IFS=, read -ra counts <<<"$threads"

names=()
cmds=()
for n in "${counts[@]}"; do
    names+=("quillet-report, $n read-ahead threads")
    cmds+=("env QUILLET_READAHEAD=$n $report --store maildir:$store --whole --quiet --no-cache")
done
for n in "${counts[@]}"; do
    names+=("floor, $n threads" "floor-scan, $n threads")
    cmds+=("$floor --maildir $store --readahead $n --quiet" "$floor --maildir $store --readahead $n --find-end --quiet")
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# One untimed run of each, so that the store is in the page cache.
for c in "${cmds[@]}"; do "${pin[@]}" $c >/dev/null 2>&1 || true; done
for ((r = 1; r <= rounds; r++)); do
    for i in "${!cmds[@]}"; do
        /usr/bin/time -f '%e %M' -a -o "$tmp/$i" "${pin[@]}" ${cmds[$i]} >/dev/null 2>&1 || true
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "| Configuration${cpus:+ (CPUs $cpus)} | Runs | Wall (s), median | min–max | Peak memory (MB) |"
echo "|---|---:|---:|---:|---:|"
for i in "${!cmds[@]}"; do
    med=$(cut -d' ' -f1 "$tmp/$i" | median)
    lo=$(cut -d' ' -f1 "$tmp/$i" | sort -n | head -1)
    hi=$(cut -d' ' -f1 "$tmp/$i" | sort -n | tail -1)
    rss=$(cut -d' ' -f2 "$tmp/$i" | sort -n | tail -1)
    printf '| %s | %d | %.2f | %.2f–%.2f | %.0f |\n' "${names[$i]}" "$(wc -l <"$tmp/$i")" "$med" "$lo" "$hi" "$((rss / 1024))"
done
