#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Compares the desktop program's whole-period run with quillet-report's over one Maildir++ store, warm:
# one untimed run of each first, then RUNS pairs, each a quillet-report --whole --quiet --no-cache (wall time of the
# process) followed by a fresh quillet-desktop-run (press of Start to the handling of the run's end).
# Interleaving the pairs keeps a changing machine load from favouring either side. Prints every run,
# the medians and their ratio, and the load average before and after. With --percent-steps each pair gains
# a third run, of the desktop program with progress passed on only when its percentage changes (the
# what-if of docs/desktop-run.md). With --cold every run, the untimed first ones too, starts after
# quillet-evict has dropped the store from the page cache (posix_fadvise POSIX_FADV_DONTNEED).
#
#   bench/desktop/run.sh --build BUILD_DIR --store MAILDIR [--runs 5] [--readahead N] [--percent-steps] [--cold]
set -euo pipefail

build=""
store=""
runs=5
readahead=""
steps=0
cold=0
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --store) store="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --readahead) readahead="$2"; shift 2 ;;
    --percent-steps) steps=1; shift ;;
    --cold) cold=1; shift ;;
    *) echo "usage: $0 --build BUILD_DIR --store MAILDIR [--runs N] [--readahead N]" >&2; exit 2 ;;
    esac
done
[[ -n "$build" && -n "$store" ]] || { echo "usage: $0 --build BUILD_DIR --store MAILDIR [--runs N] [--readahead N]" >&2; exit 2; }
report="$build/tools/quillet-report"
desktop="$build/bench/desktop/quillet-desktop-run"
[[ -x "$report" && -x "$desktop" ]] || { echo "$0: build quillet-report and quillet-desktop-run in $build first" >&2; exit 2; }

# Both programs write their log into a data folder of this run's own, and read the same store with the
# same read-ahead.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home" MAILDIR="$store" TZ="${TZ:-Europe/Berlin}"
if [[ -n "$readahead" ]]; then
    export QUILLET_READAHEAD="$readahead"
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

evict="$build/bench/quillet-evict"
if ((cold)) && [[ ! -x "$evict" ]]; then
    echo "$0: --cold needs quillet-evict in $build" >&2
    exit 2
fi
drop() {
    if ((cold)); then
        "$evict" "$store" >/dev/null
    fi
}

time_report() {
    local start end
    drop
    start=$(date +%s.%N)
    "$report" --whole --quiet --no-cache
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

time_desktop() {
    # The seconds of its one timed run (the dialog's start-up before the press reads no mail).
    drop
    "$desktop" --repeat 1 --settle-ms 0 "$@" 2>/dev/null | tee -a "$home/desktop$*.log" | awk '/^run 1:/ { print $3 }'
}

echo "store: $store ($(find "$store" -type f -path '*/cur/*' -o -type f -path '*/new/*' | wc -l) messages)"
echo "regime: $( ((cold)) && echo "cold (quillet-evict before every run)" || echo warm)"
# The default's text is a variable of its own: bash 5.2 reads an apostrophe inside "${VAR:-...}" as a quote.
default_readahead="the programs' default (the cores less one, less those other tasks keep running)"
echo "read-ahead: ${QUILLET_READAHEAD:-$default_readahead}; cores: $(nproc)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'warm-up: report %.3f s, desktop %.3f s\n' "$(time_report)" "$(time_desktop)"

reports=()
desktops=()
stepped=()
ratios=()
for ((i = 1; i <= runs; i++)); do
    r=$(time_report)
    d=$(time_desktop)
    reports+=("$r")
    desktops+=("$d")
    extra=""
    if ((steps)); then
        p=$(time_desktop --percent-steps)
        stepped+=("$p")
        extra=$(printf ', desktop --percent-steps %.3f s' "$p")
    fi
    ratios+=("$(echo "$d / $r" | bc -l)")
    printf 'pair %d: report %.3f s, desktop %.3f s (ratio %.3f)%s, load %s\n' "$i" "$r" "$d" "${ratios[-1]}" "$extra" \
        "$(cut -d' ' -f1 /proc/loadavg)"
done
grep '^run 1:' "$home/desktop.log" | sed 's/^run 1:/desktop run:/'
mr=$(printf '%s\n' "${reports[@]}" | median)
md=$(printf '%s\n' "${desktops[@]}" | median)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'median of %d: report %.3f s, desktop %.3f s, ratio %.3f; median of the pairs'"'"' ratios %.3f\n' "$runs" "$mr" "$md" \
    "$(echo "$md / $mr" | bc -l)" "$(printf '%s\n' "${ratios[@]}" | median)"
if ((steps)); then
    grep '^run 1:' "$home/desktop--percent-steps.log" | sed 's/^run 1:/desktop --percent-steps run:/'
    mp=$(printf '%s\n' "${stepped[@]}" | median)
    printf 'median of %d: desktop --percent-steps %.3f s, ratio to the report %.3f\n' "$runs" "$mp" "$(echo "$mp / $mr" | bc -l)"
fi
