#!/usr/bin/env bash
# What the summary cache buys: quillet-report's second whole-period and --week runs over a Maildir or
# an MH root (the cache written by the run before) against listing the store's folders alone (find
# -printf '', which reads the directories with getdents and stats nothing; and find -printf '%i %s %T@',
# which stats every file, as an MH folder's listing must) and against a run with --no-cache; and the
# first run, which writes the cache, against --no-cache. Warm: one untimed run of each first. Cold
# (--cold): before each timed run the store's files and the cache file are dropped from the page cache
# with quillet-evict (directory entries and inodes may stay cached, as they do for the listing). The
# variants are interleaved round by round so that load from elsewhere falls on all of them alike; the
# report is each variant's median wall time and peak memory, with the load average before and after
# and the cache's size per message. The store is only read; the cache goes to a temporary
# XDG_CACHE_HOME, with no setting file (the cache is on by default). QUILLET_BENCH_TIMES=FILE keeps
# every run's figures (variant, wall, user, system seconds, peak KB) in FILE.
#
#   bench/cache/run.sh [--cold] STORE [ROUNDS]   (STORE: a Maildir, e.g. from quillet-corpus, or mh:DIR)
set -euo pipefail
cd "$(dirname "$0")/../.."
cold=0
if [[ ${1:-} == --cold ]]; then
    cold=1
    shift
fi
store=${1:?usage: bench/cache/run.sh [--cold] STORE [ROUNDS]}
spec=maildir:$store
if [[ $store == mh:* ]]; then
    spec=$store
    store=${store#mh:}
fi
rounds=${2:-5}
build=${QUILLET_BUILD_DIR:-build}
report=$build/tools/quillet-report
evict=$build/bench/quillet-evict
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that a rebuild meanwhile (a new build stamp: every cache ignored) cannot change the runs.
cp "$report" "$work/quillet-report"
report=$work/quillet-report
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
times=$work/times
messages=$(find "$store" -path '*/tmp' -prune -o -type f -print | wc -l)

run() { # variant command...
    local variant=$1
    shift
    if ((cold)); then
        "$evict" "$store" >/dev/null 2>&1
        [[ -d $XDG_CACHE_HOME ]] && "$evict" "$XDG_CACHE_HOME" >/dev/null 2>&1
    fi
    /usr/bin/time -a -o "$times" -f "$variant %e %U %S %M" "$@" >/dev/null 2>&1
}
variant() { # name: runs it once
    case $1 in
    listing) run listing find "$store" -printf '' ;;
    listing-stat) run listing-stat find "$store" -printf '%i %s %T@\n' ;;
    no-cache-whole) run "$1" "$report" --store "$spec" --whole --quiet --no-cache ;;
    no-cache-week) run "$1" "$report" --store "$spec" --week --quiet --no-cache ;;
    first-whole) rm -rf "$XDG_CACHE_HOME"; run "$1" "$report" --store "$spec" --whole --quiet ;;
    second-whole) run "$1" "$report" --store "$spec" --whole --quiet ;;
    second-week) run "$1" "$report" --store "$spec" --week --quiet ;;
    esac
}
order=(listing listing-stat no-cache-whole first-whole second-whole second-week no-cache-week)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for v in "${order[@]}"; do variant "$v"; done # warm-up, untimed
: >"$times"
for ((round = 0; round < rounds; round++)); do
    for v in "${order[@]}"; do variant "$v"; done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# Every run's figures, when asked for: QUILLET_BENCH_TIMES=FILE.
[[ -n ${QUILLET_BENCH_TIMES:-} ]] && cp "$times" "$QUILLET_BENCH_TIMES"
cache_bytes=$(cat "$XDG_CACHE_HOME"/quillet/*.summary | wc -c)
python3 - "$times" "$messages" "$cache_bytes" "$load_before" "$load_after" "$(nproc)" "$cold" "${order[@]}" <<'PY'
import statistics, sys
path, messages, cache, before, after, cores, cold = sys.argv[1:8]
order = sys.argv[8:]
rows = [line.split() for line in open(path) if line.strip() and not line.startswith("Command")]
med = {}
for v in order:
    picked = [(float(e), float(u), float(s), float(m)) for name, e, u, s, m in rows if name == v]
    med[v] = [statistics.median(x) for x in zip(*picked)] + [len(picked)]
floor = med["listing"][0]
print(f"{int(messages):,} messages, {'cold' if cold == '1' else 'warm'}; {cores} cores; "
      f"load average {before} before, {after} after")
print(f"cache file: {int(cache):,} bytes, {int(cache) / int(messages):.1f} bytes per message")
print()
print("| run | median wall s | user s | system s | peak MB | vs listing | vs --no-cache |")
print("|---|---:|---:|---:|---:|---:|---:|")
ref = {"first-whole": "no-cache-whole", "second-whole": "no-cache-whole", "second-week": "no-cache-week"}
for v in order:
    e, u, s, m, n = med[v]
    vs = f"{med[v][0] / med[ref[v]][0]:.2f}x" if v in ref else ""
    print(f"| {v} ({n} runs) | {e:.2f} | {u:.2f} | {s:.2f} | {m / 1024:.0f} | {e / floor:.1f}x | {vs} |")
PY
