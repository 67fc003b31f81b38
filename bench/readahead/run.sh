#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The read-ahead's default thread count against fixed counts: quillet-report --no-cache --whole over a
# Maildir, warm (one untimed run of each first), with QUILLET_READAHEAD set to each count and without it
# (the default), interleaved round by round so that load from elsewhere falls on every count alike.
# --load N adds N processes that spin on the CPU for the whole series (a busy machine); --cpus LIST
# runs every timed command under taskset -c LIST (a run allowed fewer CPUs, as in a container).
# Prints each variant's median wall, user and system seconds, the CPUs the runs may use, and the
# default's median against the best fixed count's.
#
#   bench/readahead/run.sh [--load N] [--cpus LIST] [--counts 0,1,2,4,8,14] [--rounds 5] [--cold] STORE
#   --cold: the store dropped from the page cache (quillet-evict) before each run
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
load=0
cpus=
counts=0,1,2,4,8,14
rounds=5
cold=0
store=
while (($#)); do
    case $1 in
    --load) load=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --counts) counts=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --cold) cold=1 ;;
    -h | --help) sed -n '3,12p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) store=$1 ;;
    esac
    shift
done
[[ -d $store ]] || { echo "run.sh: name a Maildir store" >&2; exit 2; }
build=${QUILLET_BUILD_DIR:-$repo/build}
report=$build/tools/quillet-report
evict=$build/bench/quillet-evict
[[ -x $report ]] || { echo "run.sh: build quillet-report first (scripts/build.sh)" >&2; exit 1; }
work=$(mktemp -d)
spinners=()
cleanup() {
    for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cp "$report" "$work/quillet-report"
report=$work/quillet-report
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")
times=$work/times

IFS=, read -ra fixed <<<"$counts"
variants=(default "${fixed[@]}")
run() { # variant
    local v=$1
    local env=(env -u QUILLET_READAHEAD)
    [[ $v != default ]] && env=(env QUILLET_READAHEAD="$v")
    ((cold)) && "$evict" "$store" >/dev/null 2>&1
    /usr/bin/time -a -o "$times" -f "$v %e %U %S" "${pin[@]}" "${env[@]}" "$report" --store "maildir:$store" \
        --whole --quiet --no-cache >/dev/null 2>&1
}

for ((i = 0; i < load; i++)); do
    sh -c 'while :; do :; done' &
    spinners+=($!)
done
sleep 1
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The CPUs the runs may use (nproc counts the affinity mask, as the program does).
usable=$("${pin[@]}" nproc)
for v in "${variants[@]}"; do run "$v"; done # warm-up, untimed
: >"$times"
for ((r = 0; r < rounds; r++)); do
    for v in "${variants[@]}"; do run "$v"; done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$times" "$load" "${cpus:-all}" "$(nproc --all)" "$load_before" "$load_after" "$usable" \
    "$cold" "${variants[@]}" <<'PY'
import statistics, sys
path, load, cpus, cores, before, after, usable, cold = sys.argv[1:9]
variants = sys.argv[9:]
rows = [l.split() for l in open(path) if l.strip() and not l.startswith("Command")]
med = {}
for v in variants:
    picked = [(float(e), float(u), float(s)) for name, e, u, s in rows if name == v]
    med[v] = [statistics.median(x) for x in zip(*picked)] + [len(picked)]
print(f"{'cold' if cold == '1' else 'warm'}; {cores} cores, CPUs {cpus}, {load} spinning processes added; "
      f"load average {before} before, {after} after; {usable} CPUs usable")
print()
print("| threads | runs | median wall s | user s | system s |")
print("|---|---:|---:|---:|---:|")
for v in variants:
    e, u, s, n = med[v]
    print(f"| {v} | {n} | {e:.2f} | {u:.2f} | {s:.2f} |")
best = min((v for v in variants if v != "default"), key=lambda v: med[v][0])
print()
print(f"best fixed count: {best} ({med[best][0]:.2f} s); default / best: {med['default'][0] / med[best][0]:.2f}x")
PY
