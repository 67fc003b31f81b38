#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The per-message path against the floor, on Maildir stores, as docs/benchmarks.md reports it: every
# configuration once per round, the stores one after the other in each round, ROUNDS rounds, medians,
# so that a load that changes during the series falls on every configuration alike. Prints one Markdown
# table (and the raw times on stderr).
#
#   bench/ratios.sh --build build [--rounds 7] [--no-cold | --cold-only] STORE...
#
# Per store and round:
#   cold   quillet-evict, then quillet-report without read-ahead; quillet-evict, then the floor on one
#          thread (open, one 8 KiB pread, close). The two swap places every other round: eviction drops
#          the files' pages but not the cached directory entries and inodes, which the first of the
#          two may have to read back for both. The cold ratio given is the geometric mean of the
#          medians of the two orders' ratios, in which that advantage cancels; both are shown too.
#   warm   (after one untimed run) quillet-report without read-ahead, the floor on one thread, the floor
#          with read-ahead on the walk's own load-based default count N (taken at that moment), quillet-
#          report with N threads, quillet-report with one thread
# quillet-report runs with --no-cache (every message read and decoded) and --whole. Needs /usr/bin/time.
set -euo pipefail
build=build
rounds=7
cold=1
warm=1
stores=()
while (($#)); do
    case $1 in
    --build) build=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --no-cold) cold=0 ;;
    --cold-only) warm=0 ;;
    -h | --help) sed -n '3,16p' "$0"; exit 0 ;;
    -*) echo "ratios.sh: unknown option $1" >&2; exit 2 ;;
    *) stores+=("$1") ;;
    esac
    shift
done
((${#stores[@]})) || { echo "ratios.sh: name at least one store" >&2; exit 2; }
report=$build/tools/quillet-report
floor=$build/bench/quillet-floor
evict=$build/bench/quillet-evict
for tool in "$report" "$floor" "$evict"; do
    [[ -x $tool ]] || { echo "ratios.sh: $tool is not built" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config

# Appends "SECONDS" of one run of the command to the file named first.
timed() {
    local out=$1
    shift
    /usr/bin/time -f '%e' -a -o "$out" "$@" >/dev/null 2>&1 || echo "ratios.sh: failed: $*" >&2
}
# The command of a quillet-report run with $1 read-ahead threads over store $2.
report_cmd() { cmd=(env QUILLET_READAHEAD="$1" "$report" --store "maildir:$2" --whole --quiet --no-cache); }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); cores: $(nproc)" >&2
for s in "${stores[@]}"; do
    [[ -d $s ]] || { echo "ratios.sh: no store $s" >&2; exit 2; }
    report_cmd 0 "$s"
    "${cmd[@]}" >/dev/null 2>&1
done
for ((r = 1; r <= rounds; r++)); do
    for s in "${stores[@]}"; do
        k=$(basename "$s")
        if ((cold)); then
            report_cmd 0 "$s"
            for first in $(((r % 2)) && echo report floor || echo floor report); do
                "$evict" "$s" >/dev/null
                if [[ $first == report ]]; then
                    timed "$tmp/$k.cold-report" "${cmd[@]}"
                else
                    timed "$tmp/$k.cold-floor" "$floor" --maildir "$s" --readahead 0 --quiet
                fi
            done
            ((warm)) || continue
            "${cmd[@]}" >/dev/null 2>&1 # warm again
        fi
        report_cmd 0 "$s"
        for first in $(((r % 2)) && echo report floor || echo floor report); do
            if [[ $first == report ]]; then
                timed "$tmp/$k.report0" "${cmd[@]}"
            else
                timed "$tmp/$k.floor1" "$floor" --maildir "$s" --readahead 0 --quiet
            fi
        done
        # The floor takes the walk's default count now; the walk is given the same count.
        line=$( { /usr/bin/time -f 'wall=%e' env -u QUILLET_READAHEAD "$floor" --maildir "$s" --quiet; } 2>&1)
        n=$(sed -n 's/.*threads=\([0-9]*\).*/\1/p' <<<"$line")
        sed -n 's/.*wall=\([0-9.]*\).*/\1/p' <<<"$line" >>"$tmp/$k.floorN"
        echo "$n" >>"$tmp/$k.threads"
        report_cmd "$n" "$s"
        timed "$tmp/$k.reportN" "${cmd[@]}"
        report_cmd 1 "$s"
        timed "$tmp/$k.report1" "${cmd[@]}"
        echo "round $r $k: threads $n, load $(cut -d' ' -f1 /proc/loadavg)" >&2
    done
    ((warm)) || echo "round $r: load $(cut -d' ' -f1 /proc/loadavg)" >&2
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$tmp" "$cold" "${stores[@]}" <<'EOF'
import os, statistics, sys
tmp, cold, stores = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
def read(k, what):
    path = os.path.join(tmp, f"{k}.{what}")
    return [float(x) for x in open(path).read().split()] if os.path.exists(path) else []
def med(v):
    return statistics.median(v) if v else float("nan")
def ratio(a, b):  # median of the rounds' own ratios
    return med([x / y for x, y in zip(a, b) if y > 0])
print("| Store | Rounds | Warm, no read-ahead (s) | Floor, 1 thread (s) | ×floor | Read-ahead threads (default) "
      "| Warm, default read-ahead (s) | Floor, same threads (s) | ×floor, same threads | Warm, 1 thread (s) "
      "| 1 thread ×no read-ahead |" + (" Cold, no read-ahead (s) | Cold floor, 1 thread (s) | ×cold floor "
      "(walk first; floor first) |" if cold else ""))
print("|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|" + ("---:|---:|---:|" if cold else ""))
for s in stores:
    k = os.path.basename(s.rstrip("/"))
    r0, f1, fn, rn, r1 = (read(k, w) for w in ("report0", "floor1", "floorN", "reportN", "report1"))
    threads = [int(x) for x in read(k, "threads")] or [0]
    row = (f"| {k} | {max(len(r0), len(read(k, 'cold-report')))} | {med(r0):.2f} | {med(f1):.2f} | **{ratio(r0, f1):.2f}** | "
           f"{min(threads)}–{max(threads)} (median {statistics.median(threads):g}) | {med(rn):.2f} | {med(fn):.2f} | "
           f"**{ratio(rn, fn):.2f}** | {med(r1):.2f} | **{ratio(r1, r0):.2f}** |")
    if cold:
        cr, cf = read(k, "cold-report"), read(k, "cold-floor")
        # Odd rounds ran the walk first, even rounds the floor first.
        first, second = ratio(cr[0::2], cf[0::2]), ratio(cr[1::2], cf[1::2])
        both = (first * second) ** 0.5 if cr[1::2] else first
        row += f" {med(cr):.2f} | {med(cf):.2f} | **{both:.2f}** ({first:.2f}; {second:.2f}) |"
    print(row)
    for w in ("report0", "floor1", "floorN", "reportN", "report1", "threads", "cold-report", "cold-floor"):
        print(f"{k} {w}: {' '.join(open(os.path.join(tmp, f'{k}.{w}')).read().split())}"
              if os.path.exists(os.path.join(tmp, f"{k}.{w}")) else "", file=sys.stderr)
EOF
