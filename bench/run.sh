#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times quillet-report against the tools a user might script instead and against the header-read floor,
# warm and cold, on generated stores of 100,000, 300,000 and 1,000,000 messages, and writes its report
# with a plot to DATA/report/ (benchmarks.md, benchmarks.png), whose figures the table at the top of
# docs/benchmarks.md quotes.
#
#   bench/run.sh                 everything (about two hours)
#   bench/run.sh --quick         a smoke run on a 1,000-message store (under a minute); writes its
#                                report to DATA/quick/ and leaves docs/ alone
# Options:
#   --data DIR        where the stores and results live (default: ../bench-data beside the work tree,
#                     or $QUILLET_BENCH_DATA); never inside the work tree
#   --sizes LIST      store sizes, e.g. 100k,300k (default 100k,300k,1m; 1m is Maildir only)
#   --only LIST       only these tools (quillet-1t,quillet-ra,floor-1t,floor-ra,cat,mblaze,python,notmuch,mu)
#   --regimes LIST    warm,cold (default both)
#   --report-only     only rewrite the report from the results measured so far
#   --no-profile      skip the perf profile of quillet-report (--only profile: nothing but the profile)
# Each invocation adds its figures to DATA/results/results.tsv; the report takes, for every tool, store,
# size and regime, the figures of the latest invocation that measured it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

quick=0
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}
sizes=100k,300k,1m
only=""
regimes=warm,cold
report_only=0
profile=1
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --data) data=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --only) only=$2; shift ;;
    --regimes) regimes=$2; shift ;;
    --report-only) report_only=1 ;;
    --no-profile) profile=0 ;;
    -h | --help) sed -n '3,20p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
case $(realpath -m "$data")/ in "$repo"/*) echo "bench/run.sh: keep --data outside the work tree" >&2; exit 2 ;; esac

runs=5       # fast tools: medians of 5 after a warm-up
slow_runs=3  # python, notmuch, mu
slow_max=100000 # notmuch and mu index bodies: only on stores up to this size
python_max=100000
if ((quick)); then
    data=$data/quick
    sizes=1k
    runs=1
    slow_runs=1
    slow_max=1000
    python_max=1000
    profile=0
fi
results=$data/results
docs=$data/report
mkdir -p "$data" "$results" "$docs"
tsv=$results/results.tsv
[[ -f $tsv ]] || printf 'session\ttool\tstore\tsize\tregime\trun\tseconds\tmax_rss_kb\tstatus\n' >"$tsv"
session=$(date -u +%Y%m%dT%H%M%SZ)

log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

# --- tools -------------------------------------------------------------------------------------------
((report_only)) || "$repo/scripts/setup.sh" --bench

# --- build -------------------------------------------------------------------------------------------
build=${QUILLET_BENCH_BUILD:-$repo/build-bench}
report_built=no
if ((!report_only)); then
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_BUILD_GUI=OFF \
            -DQUILLET_BUILD_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" --parallel "$(nproc)" --target quillet-corpus quillet-floor quillet-evict >/dev/null
    if cmake --build "$build" --parallel "$(nproc)" --target quillet-report >/dev/null 2>&1; then
        report_built=yes
    else
        log "quillet-report does not build from this tree; an earlier build is measured if there is one"
    fi
fi
corpus=$build/bench/quillet-corpus
floor=$build/bench/quillet-floor
evict=$build/bench/quillet-evict
report=$build/tools/quillet-report
py=/usr/bin/python3
[[ -x $py ]] || py=python3
cores=$(nproc)
ra=$((cores > 1 ? cores - 1 : 1)) # the walk's default read-ahead threads

want_tool() { [[ -z $only || ",$only," == *",$1,"* ]]; }
want_regime() { [[ ",$regimes," == *",$1,"* ]]; }
count_of() { case $1 in *k) echo $((${1%k} * 1000)) ;; *m) echo $((${1%m} * 1000000)) ;; *) echo "$1" ;; esac; }

# --- machine -----------------------------------------------------------------------------------------
if ((!report_only)); then
    {
        echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
        echo "cores=$cores"
        echo "memory_kb=$(awk '/MemTotal/ {print $2}' /proc/meminfo)"
        dev=$(df --output=source "$data" | tail -1)
        blk=$(lsblk -no PKNAME "$dev" 2>/dev/null | head -1)
        blk=${blk:-$(basename "$dev")}
        kind="block device"
        [[ $blk == vd* ]] && kind="virtio block device (a virtual machine's disk; what backs it is not visible)"
        [[ $blk == nvme* ]] && kind="NVMe SSD"
        echo "disk=/dev/$blk, $kind, $(lsblk -dno SIZE "/dev/$blk" 2>/dev/null | xargs), rotational flag $(cat "/sys/block/$blk/queue/rotational" 2>/dev/null || echo ?)"
        echo "filesystem=$(df --output=fstype "$data" | tail -1)"
        echo "kernel=$(uname -r)"
        echo "cold_method=posix_fadvise(POSIX_FADV_DONTNEED) on every store file (bench/QuilletEvict.cpp)"
        echo "readahead_threads=$ra"
        echo "nice=$(ps -o ni= $$ | xargs)"
        echo "loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg)"
        echo "session=$session"
        echo "commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
        echo "report_built=$report_built"
        for t in mblaze notmuch maildir-utils python3; do
            echo "version_$t=$(dpkg-query -W -f='${Version}' "$t" 2>/dev/null || echo none)"
        done
    } >"$results/machine-$session.txt"
    cp "$results/machine-$session.txt" "$results/machine.txt"
fi

# --- corpora -----------------------------------------------------------------------------------------
# Same seed and the same "now" for every size, so that a rerun writes the very same bytes.
now=1798761600
make_store() { # size
    local size=$1 n
    n=$(count_of "$size")
    local md=$data/m$size mb=$data/x$size
    if [[ ! -f $data/c$size.stats ]]; then
        rm -rf "$md" "$mb"
        local mbox=(--mbox "$mb")
        [[ $size == 1m ]] && mbox=()
        log "generating the $size store in $data"
        if ! "$corpus" --maildir "$md" "${mbox[@]}" --count "$n" --seed 1 --now $now --quiet --stats "$data/c$size.stats.tmp"; then
            log "the $size store does not fit; left out"
            rm -rf "$md" "$mb"
            return 1
        fi
        mv "$data/c$size.stats.tmp" "$data/c$size.stats"
    fi
    cp "$data/c$size.stats" "$results/corpus-$size.stats"
}

# --- timing ------------------------------------------------------------------------------------------
# timed_run TOOL STORE SIZE REGIME RUN EVICT_PATHS -- COMMAND...: one timed run, added to the results. A
# cold run first drops EVICT_PATHS (':'-separated) from the page cache; $PREPARE, when set, runs untimed
# just before. Returns the command's exit status.
timed_run() {
    local tool=$1 store=$2 size=$3 regime=$4 r=$5 paths=$6
    shift 7
    local start end rss status=0 p
    if [[ $regime == cold ]]; then
        IFS=: read -ra p <<<"$paths"
        "$evict" "${p[@]}" >/dev/null
    fi
    if [[ -n ${PREPARE:-} ]]; then eval "$PREPARE"; fi
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$results/.rss-$session" "$@" >"$results/.out-$session" 2>"$results/.err-$session" || status=$?
    end=$(date +%s%N)
    rss=$(tail -1 "$results/.rss-$session")
    [[ $rss =~ ^[0-9]+$ ]] || rss=0
    printf '%s\t%s\t%s\t%s\t%s\t%d\t%.3f\t%s\t%s\n' "$session" "$tool" "$store" "$size" "$regime" "$r" \
        "$(echo "($end - $start) / 1000000000" | bc -l)" "$rss" "$status" >>"$tsv"
    log "$tool $store $size $regime run $r: $(echo "scale=2; ($end - $start) / 1000000000" | bc) s, $((rss / 1024)) MB, exit $status"
    if ((status != 0)); then head -c 400 "$results/.err-$session" >&2; fi
    return $status
}

# The command of a fast tool on a store, into the array cmd.
tool_cmd() { # TOOL STORE MAILDIR MBOXDIR
    case $1/$2 in
    floor-1t/maildir) cmd=("$floor" --maildir "$3" --readahead 0 --quiet) ;;
    floor-ra/maildir) cmd=("$floor" --maildir "$3" --readahead $ra --quiet) ;;
    quillet-1t/maildir) cmd=(env QUILLET_READAHEAD=0 "$report" --store "maildir:$3" --whole --quiet --no-cache) ;;
    quillet-ra/maildir) cmd=(env QUILLET_READAHEAD=$ra "$report" --store "maildir:$3" --whole --quiet --no-cache) ;;
    mblaze/maildir) cmd=(bash -c 'mlist "$1/.Sent" "$1" | mhdr -h date:from:to >/dev/null' _ "$3") ;;
    cat/mbox) cmd=(bash -c 'cat "$1" "$2" >/dev/null' _ "$4/Inbox" "$4/Sent") ;;
    quillet-1t/mbox) cmd=(env QUILLET_READAHEAD=0 "$report" --store "mbox:$4/Inbox,$4/Sent" --whole --quiet --no-cache) ;;
    quillet-ra/mbox) cmd=(env QUILLET_READAHEAD=$ra "$report" --store "mbox:$4/Inbox,$4/Sent" --whole --quiet --no-cache) ;;
    *) return 1 ;;
    esac
}

# fast_group STORE SIZE REGIME RUNS EVICT_PATHS TOOL...: the tools' runs interleaved round by round
# (floor, quillet-report, peer, floor, ...), so that a burst of load from elsewhere on the machine falls
# on all of them alike. Warm rounds follow one untimed warm-up run of each tool.
fast_group() {
    local store=$1 size=$2 regime=$3 k=$4 paths=$5
    shift 5
    local tools=() t r md=$data/m$size mb=$data/x$size
    for t in "$@"; do
        want_tool "$t" || continue
        [[ $t == quillet-* && ! -x $report ]] && continue
        tools+=("$t")
    done
    ((${#tools[@]})) || return 0
    if [[ $regime == warm ]]; then
        for t in "${tools[@]}"; do
            tool_cmd "$t" "$store" "$md" "$mb"
            "${cmd[@]}" >/dev/null 2>&1 || true
        done
    fi
    for ((r = 1; r <= k; r++)); do
        for t in "${tools[@]}"; do
            tool_cmd "$t" "$store" "$md" "$mb"
            timed_run "$t" "$store" "$size" "$regime" "$r" "$paths" -- "${cmd[@]}" || true
        done
    done
}

# slow_tool TOOL STORE SIZE REGIME RUNS EVICT_PATHS -- COMMAND...: runs one after another. Warmed up by
# $WARMUP (reading the store's files once), not by a run of their own, which would take minutes.
slow_tool() {
    local tool=$1 store=$2 size=$3 regime=$4 k=$5 paths=$6 r
    shift 7
    want_tool "$tool" || return 0
    if [[ $regime == warm ]]; then eval "$WARMUP"; fi
    for ((r = 1; r <= k; r++)); do
        timed_run "$tool" "$store" "$size" "$regime" "$r" "$paths" -- "$@" || break
    done
}

notmuch_new() { # maildir db
    mkdir -p "$2/db"
    printf '[database]\npath=%s\nmail_root=%s\n[new]\ntags=unread;inbox\n[maildir]\nsynchronize_flags=false\n' \
        "$2/db" "$1" >"$2/config"
    NOTMUCH_CONFIG=$2/config notmuch new --quiet
}
export -f notmuch_new

run_size() {
    local size=$1 n regime md mb k
    n=$(count_of "$size")
    md=$data/m$size
    mb=$data/x$size
    local scratch=$data/scratch
    for regime in warm cold; do
        want_regime $regime || continue
        k=$runs
        [[ $size == 1m && $regime == cold ]] && k=3
        # Maildir
        fast_group maildir "$size" $regime $k "$md" floor-1t quillet-1t floor-ra quillet-ra mblaze
        if [[ $regime == warm ]]; then
            # How much of the store the page cache held after the warm runs (the 1m store exceeds memory).
            "$evict" --check "$md" >"$results/cache-$size.txt" 2>/dev/null || true
        fi
        local readall="find '$md' -type f -print0 | xargs -0 cat >/dev/null"
        if ((n <= python_max)); then
            WARMUP=$readall slow_tool python maildir "$size" $regime $slow_runs "$md" -- \
                "$py" "$repo/bench/mailbox_headers.py" maildir "$md"
        fi
        if ((n <= slow_max)); then
            local slow_k=$slow_runs
            [[ $regime == cold ]] && slow_k=1
            # A fresh database for every run; making it empty is not timed, the indexing is.
            WARMUP=$readall PREPARE="rm -rf '$scratch/notmuch'; mkdir -p '$scratch/notmuch'" \
                slow_tool notmuch maildir "$size" $regime $slow_k "$md" -- bash -c 'notmuch_new "$1" "$2"' _ "$md" "$scratch/notmuch"
            WARMUP=$readall PREPARE="rm -rf '$scratch/mu'; mu init --muhome='$scratch/mu' --maildir='$md' >/dev/null" \
                slow_tool mu maildir "$size" $regime $slow_k "$md" -- mu index --muhome="$scratch/mu" --quiet
        fi
        # mbox
        [[ -f $mb/Inbox ]] || continue
        fast_group mbox "$size" $regime $k "$mb" cat quillet-1t quillet-ra
        if ((n <= python_max)); then
            WARMUP="cat '$mb/Inbox' '$mb/Sent' >/dev/null" slow_tool python mbox "$size" $regime $slow_runs "$mb" -- \
                "$py" "$repo/bench/mailbox_headers.py" mbox "$mb/Inbox" "$mb/Sent"
        fi
    done
    rm -rf "$scratch"
}

if ((!report_only)); then
    IFS=, read -ra size_list <<<"$sizes"
    for size in "${size_list[@]}"; do
        make_store "$size" || continue
        run_size "$size"
    done
    echo "loadavg_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine-$session.txt"
    cp "$results/machine-$session.txt" "$results/machine.txt"

    # Where quillet-report's time goes: perf profiles (DWARF call chains) of warm runs on the 300k stores.
    if ((profile)) && [[ -x $report && -d $data/m300k ]] && command -v perf >/dev/null; then
        profile_run() { # NAME READAHEAD STORE
            # head ends perf report early; that SIGPIPE is no failure.
            set +o pipefail
            log "profiling quillet-report: $1"
            env QUILLET_READAHEAD=$2 "$report" --store "$3" --whole --quiet --no-cache >/dev/null 2>&1 || true
            env QUILLET_READAHEAD=$2 perf record -q -F 499 --call-graph dwarf,16384 -o "$results/perf-$1.data" \
                "$report" --store "$3" --whole --quiet --no-cache >/dev/null 2>&1 || return 0
            {
                echo "== samples per thread (499 per second of CPU time)"
                perf report -i "$results/perf-$1.data" --no-children --stdio --sort pid -n -g none 2>/dev/null |
                    grep -E '^ +[0-9]' | head -6
                echo "== inclusive time by function (children), all threads"
                perf report -i "$results/perf-$1.data" --children --stdio --sort symbol -g none \
                    --percent-limit 2.5 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-150 | head -45
                echo "== self time by library"
                perf report -i "$results/perf-$1.data" --no-children --stdio --sort dso -g none 2>/dev/null |
                    grep -E '^ +[0-9]' | head -8
            } >"$results/profile-$1.txt"
            rm -f "$results/perf-$1.data"
            set -o pipefail
        }
        profile_run maildir-1t 0 "maildir:$data/m300k"
        profile_run maildir-ra $ra "maildir:$data/m300k"
        if [[ -f $data/x300k/Inbox ]]; then profile_run mbox-1t 0 "mbox:$data/x300k/Inbox,$data/x300k/Sent"; fi
    fi
fi

rm -f "$results/.rss-$session" "$results/.out-$session" "$results/.err-$session"
"$py" "$repo/bench/report.py" --results "$results" --out "$docs/benchmarks.md" --plot "$docs/benchmarks.png" \
    $( ((quick)) && echo --quick)
log "wrote $docs/benchmarks.md and $docs/benchmarks.png (the table of docs/benchmarks.md quotes them by hand)"
