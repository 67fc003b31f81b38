#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the summary cache buys: quillet-report's second whole-period and --week runs over a Maildir or
# an MH root (the cache written by the run before) against listing the store's folders alone (find
# -printf '', which reads the directories with getdents and stats nothing; and find -printf '%i %s %T@',
# which stats every file, as an MH folder's listing must) and against a run with --no-cache; and the
# first run, which writes the cache, against --no-cache. Warm: one untimed run of each first. Cold
# (--cold): before each timed run the store's files and the cache file are dropped from the page cache
# with quillet-evict (directory entries and inodes may stay cached, as they do for the listing). The
# variants are interleaved round by round so that load from elsewhere falls on all of them alike; the
# report is each variant's median wall time and peak memory, with the load average before and after
# and the cache's size per message. The cache goes to a temporary XDG_CACHE_HOME, with no setting file
# (the cache is on by default). QUILLET_BENCH_TIMES=FILE keeps every run's figures (variant, wall,
# user, system seconds, peak KB) in FILE.
#
# A second run finds the store's folders unchanged (their directories as cached, settled): no folder
# is listed and no file looked at. Two more variants change that: second-recheck (--recheck: every
# folder listed and every file checked, as a folder that changed is), and, with --renames, second-
# renamed: before it, 1 % of the messages in each cur/ are renamed (the flag F added, or taken off
# again in the next round, as a client marks mail), so the run lists both folders and finds the renamed
# files by their unique names. --renames changes the store's file names (and back, every other
# round); it is the last variant of a round, and the round ends with an untimed run after the
# directories settled (2.5 s), so that the next round's second runs find the folders unchanged.
#
#   bench/cache/run.sh [--cold] [--renames] STORE [ROUNDS]   (STORE: a Maildir, e.g. from
#   quillet-corpus, or mh:DIR)
set -euo pipefail
cd "$(dirname "$0")/../.."
cold=0
renames=0
while [[ ${1:-} == --* ]]; do
    case $1 in
    --cold) cold=1 ;;
    --renames) renames=1 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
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
    second-recheck) run "$1" "$report" --store "$spec" --whole --quiet --recheck ;;
    second-renamed)
        # Outside the timing: 1 % of each cur/ renamed, a flag added or taken off again.
        python3 - "$store" <<'PY'
import os, sys
root = sys.argv[1]
for dirpath, dirnames, _ in os.walk(root):
    dirnames[:] = [d for d in dirnames if d not in ("new", "tmp")]
    if os.path.basename(dirpath) != "cur":
        continue
    for name in sorted(os.listdir(dirpath))[::100]:
        # The flagged flag F (not T, which trashes the message: the walk leaves it out).
        head, sep, flags = name.rpartition(":2,")
        if not sep:
            continue
        flags = flags.replace("F", "") if "F" in flags else "".join(sorted(flags + "F"))
        os.rename(os.path.join(dirpath, name), os.path.join(dirpath, head + sep + flags))
PY
        run "$1" "$report" --store "$spec" --whole --quiet
        sleep 2.5
        "$report" --store "$spec" --whole --quiet >/dev/null 2>&1 # settles the cache, untimed
        ;;
    esac
}
order=(listing listing-stat no-cache-whole first-whole second-whole second-week no-cache-week second-recheck)
((renames)) && order+=(second-renamed)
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
ref = {"first-whole": "no-cache-whole", "second-whole": "no-cache-whole", "second-week": "no-cache-week",
       "second-recheck": "no-cache-whole", "second-renamed": "no-cache-whole"}
for v in order:
    e, u, s, m, n = med[v]
    vs = f"{med[v][0] / med[ref[v]][0]:.2f}x" if v in ref else ""
    print(f"| {v} ({n} runs) | {e:.2f} | {u:.2f} | {s:.2f} | {m / 1024:.0f} | {e / floor:.1f}x | {vs} |")
PY
