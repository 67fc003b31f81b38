#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What reading several stores and every folder costs, on a Maildir of quillet-corpus (the 1,000,000
# message store): quillet-report --whole --no-cache, warm (one untimed run of each variant first),
# the variants of a series interleaved round by round so that load from elsewhere falls on all of
# them alike; each variant's median wall, user and system seconds and peak memory (/usr/bin/time),
# the load average before and after each series.
#
# Series (--series, default all four):
#   default  the default run of this tree (no --folders; and --folders inbox) against the default run
#            of an earlier tree (--base, default the commit before several stores came in), both also
#            with the read-ahead fixed at --readahead N threads (default the CPUs less one), and
#            --folders all over the same two folders (its walk decodes what a report run decodes:
#            the sender, the receivers and the Message-ID of every message), and both with --json,
#            which decodes as much in the default run too
#   ids      --folders all against --folders inbox over the same Inbox and .Sent of --sizes distinct
#            messages (every other one of STORE's, or STORE itself at its size): what the set of
#            Message-IDs and the walk's direction by sender add, per message
#   every    --folders all and --folders inbox on Maildir++ stores of --sizes distinct messages
#            (default 250000,500000,1000000) laid out as a Gmail-like account: the Inbox, .Sent,
#            .Archive, .Archive.2025, .Lists.dev, an ".All Mail" holding every message once more, a
#            .Projects.quillet copy of 4 % of the received mail, and .Trash and .Drafts copies the
#            walk leaves out. Prints the memory per distinct message between the smallest and the
#            largest size, and the time per message file walked
#   two      the store read once against its two halves (every other message) read as two --store
#   instructions  (not in the default set) the instructions the default run and a --json run of each
#            tree execute, counted by valgrind's callgrind, one thread (QUILLET_READAHEAD=0), on
#            --instruction-size messages of STORE (default 20000): a figure the machine's load does
#            not change
#
# The derived stores are hard links into STORE (no message is copied), in --links DIR (default
# STORE's folder/scope-links, which must be on STORE's file system), made once and kept; --remove-links
# deletes them (while they are kept, deleting STORE frees none of its space). The earlier tree is
# built with bench/scope/build_base.sh into --base-dir DIR (default STORE's folder/scope-base) unless
# --base-report FILE names its quillet-report. QUILLET_BENCH_TIMES=FILE keeps every run's figures
# (variant, wall, user, system seconds, peak KB).
#
#   bench/scope/run.sh [--series default,ids,every,two,instructions] [--rounds 5] [--sizes LIST]
#                      [--readahead N] [--instruction-size N] [--base COMMIT]
#                      [--base-dir DIR | --base-report FILE] [--links DIR] [--remove-links] STORE
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
series=default,ids,every,two
rounds=5
sizes=250000,500000,1000000
base=04c194d^
base_dir=
base_report=
links=
remove_links=0
fixed=$(($(nproc) > 1 ? $(nproc) - 1 : 1))
instruction_size=20000
store=
while (($#)); do
    case $1 in
    --series) series=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --base) base=$2; shift ;;
    --base-dir) base_dir=$2; shift ;;
    --base-report) base_report=$2; shift ;;
    --links) links=$2; shift ;;
    --readahead) fixed=$2; shift ;;
    --instruction-size) instruction_size=$2; shift ;;
    --remove-links) remove_links=1 ;;
    -h | --help) sed -n '3,40p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) store=$(realpath "$1") ;;
    esac
    shift
done
[[ -d $store/cur && -d $store/.Sent/cur ]] || { echo "run.sh: name a Maildir with a .Sent folder" >&2; exit 2; }
links=${links:-$(dirname "$store")/scope-links}
if ((remove_links)); then
    rm -rf "$links"
    exit 0
fi
want() { [[ ",$series," == *",$1,"* ]]; }
build=${QUILLET_BUILD_DIR:-$repo/build}
[[ -x $build/tools/quillet-report ]] || { echo "run.sh: build quillet-report first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Copies, so that a rebuild meanwhile cannot change the runs.
cp "$build/tools/quillet-report" "$work/quillet-report"
report=$work/quillet-report
if want default || want instructions; then
    if [[ -z $base_report ]]; then
        base_report=$("$repo/bench/scope/build_base.sh" "$base" "${base_dir:-$(dirname "$store")/scope-base}")
    fi
    cp "$base_report" "$work/quillet-report-base"
fi
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config HOME=$work/home
mkdir -p "$HOME"
times=$work/times
: >"$times"
IFS=, read -ra size_list <<<"$sizes"

# The derived stores, with a counts file each: distinct messages, files --folders all and --folders
# inbox walk.
mkdir -p "$links"
python3 - "$store" "$links" "$(want every && echo "$sizes")" "$(want two && echo yes)" \
    "$(want ids && echo "$sizes")$(want instructions && echo ",$instruction_size")" <<'PY'
import json, os, sys
store, links, sizes, two, plain = sys.argv[1:6]

def names(folder):
    out = []
    for sub in ("cur", "new"):
        d = os.path.join(store, folder, sub)
        out += [(sub, n) for n in sorted(os.listdir(d))]
    return out

inbox, sent = names(""), names(".Sent")

def spread(items, n):
    return [items[i * len(items) // n] for i in range(n)] if n else []

def link(folder, sub, name, root, into):
    d = os.path.join(root, into, sub)
    os.link(os.path.join(store, folder, sub, name), os.path.join(d, name))

def make(root, layout, fill):
    if os.path.exists(os.path.join(root, ".complete")):
        return
    if os.path.exists(root):
        raise SystemExit("run.sh: %s is there but was not finished; --remove-links and run again" % root)
    for folder in layout:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(root, folder, sub))
    counts = fill(root)
    with open(os.path.join(root, ".counts"), "w") as f:
        json.dump(counts, f)
    open(os.path.join(root, ".complete"), "w").close()
    print("made %s: %s" % (root, counts), file=sys.stderr)

EVERY = ["", ".Sent", ".Archive", ".Archive.2025", ".Lists.dev", ".All Mail", ".Projects.quillet", ".Trash",
         ".Drafts"]
HOMES = ["", "", "", "", "", ".Archive", ".Archive", ".Archive", ".Archive", ".Archive", ".Archive", ".Archive",
         ".Archive.2025", ".Archive.2025", ".Archive.2025", ".Archive.2025", ".Lists.dev", ".Lists.dev",
         ".Lists.dev", ".Lists.dev"]

def every(n):
    def fill(root):
        ni = round(n * len(inbox) / (len(inbox) + len(sent)))
        walked = {f: 0 for f in EVERY}
        for i, (sub, name) in enumerate(spread(inbox, ni)):
            copies = [HOMES[i % 20], ".All Mail"]
            if i % 25 == 0:
                copies.append(".Projects.quillet")
            if i % 50 == 1:
                copies.append(".Trash")
            for c in copies:
                link("", sub, name, root, c)
                walked[c] += 1
        for j, (sub, name) in enumerate(spread(sent, n - ni)):
            for c in [".Sent", ".All Mail"] + ([".Drafts"] if j % 100 == 0 else []):
                link(".Sent", sub, name, root, c)
                walked[c] += 1
        return {"distinct": n, "received": ni, "sent": n - ni,
                "files_all": sum(v for f, v in walked.items() if f not in (".Trash", ".Drafts")),
                "files_inbox": walked[""] + walked[".Sent"]}
    return fill

def plain_of(n):
    def fill(root):
        ni = round(n * len(inbox) / (len(inbox) + len(sent)))
        for folder, items, k in (("", inbox, ni), (".Sent", sent, n - ni)):
            for sub, name in spread(items, k):
                link(folder, sub, name, root, folder)
        return {"distinct": n, "files_inbox": n}
    return fill

def half(parity):
    def fill(root):
        k = 0
        for folder, items in (("", inbox), (".Sent", sent)):
            for i, (sub, name) in enumerate(items):
                if i % 2 == parity:
                    link(folder, sub, name, root, folder)
                    k += 1
        return {"distinct": k, "files_inbox": k}
    return fill

for n in (int(s) for s in sizes.split(",") if s):
    if n > len(inbox) + len(sent):
        raise SystemExit("run.sh: the store has fewer than %d messages" % n)
    make(os.path.join(links, "every-%d" % n), EVERY, every(n))
for n in (int(s) for s in plain.split(",") if s):
    if n < len(inbox) + len(sent):
        make(os.path.join(links, "plain-%d" % n), ["", ".Sent"], plain_of(n))
if two:
    for parity in (0, 1):
        make(os.path.join(links, "half-%d" % parity), ["", ".Sent"], half(parity))
PY

counts() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1/.counts" "$2"; }
store_files=$(($(find "$store/cur" "$store/new" "$store/.Sent/cur" "$store/.Sent/new" -type f | wc -l)))

# The variants: NAME -> the command's arguments, and the message files it walks.
declare -A cmd files
add() { # name files program args...
    local name=$1
    files[$name]=$2
    shift 2
    cmd[$name]=$(printf '%q ' "$@")
}
common=(--whole --quiet --no-cache)
default_v=() ids_v=() every_v=() two_v=()
if want default; then
    ra=(env QUILLET_READAHEAD="$fixed")
    add base "$store_files" "$work/quillet-report-base" --store "maildir:$store" "${common[@]}"
    add main "$store_files" "$report" --store "maildir:$store" "${common[@]}"
    add main-inbox "$store_files" "$report" --store "maildir:$store" --folders inbox "${common[@]}"
    add "base-ra$fixed" "$store_files" "${ra[@]}" "$work/quillet-report-base" --store "maildir:$store" "${common[@]}"
    add "main-ra$fixed" "$store_files" "${ra[@]}" "$report" --store "maildir:$store" "${common[@]}"
    add main-all "$store_files" "$report" --store "maildir:$store" --folders all "${common[@]}"
    add main-json "$store_files" "$report" --store "maildir:$store" "${common[@]}" --json "$work/report.json"
    add main-all-json "$store_files" "$report" --store "maildir:$store" --folders all "${common[@]}" \
        --json "$work/report.json"
    default_v=(base main main-inbox "base-ra$fixed" "main-ra$fixed" main-all main-json main-all-json)
fi
if want ids; then
    for n in "${size_list[@]}"; do
        d=$links/plain-$n
        ((n == store_files)) && d=$store
        add "ids-all-$n" "$n" "$report" --store "maildir:$d" --folders all "${common[@]}"
        add "ids-inbox-$n" "$n" "$report" --store "maildir:$d" --folders inbox "${common[@]}"
        ids_v+=("ids-all-$n" "ids-inbox-$n")
    done
fi
if want every; then
    for n in "${size_list[@]}"; do
        d=$links/every-$n
        add "all-$n" "$(counts "$d" files_all)" "$report" --store "maildir:$d" --folders all "${common[@]}"
        add "inbox-$n" "$(counts "$d" files_inbox)" "$report" --store "maildir:$d" --folders inbox "${common[@]}"
        every_v+=("all-$n" "inbox-$n")
    done
fi
if want two; then
    add one "$store_files" "$report" --store "maildir:$store" "${common[@]}"
    add two "$(($(counts "$links/half-0" files_inbox) + $(counts "$links/half-1" files_inbox)))" "$report" \
        --store "maildir:$links/half-0" --store "maildir:$links/half-1" "${common[@]}"
    two_v=(one two)
fi

run() { # variant [figures file]
    local out=${2:-$times}
    eval "/usr/bin/time -a -o \"\$out\" -f \"$1 %e %U %S %M\" ${cmd[$1]}" >/dev/null 2>&1
}
# What a variant counted (the JSON's totals), from one untimed run: the checks below compare them.
totals() { # variant
    eval "${cmd[$1]} --json -" 2>/dev/null |
        python3 -c 'import json,sys; t=json.load(sys.stdin)["totals"]; print(t["sent"], t["received"])'
}
declare -A load_of
series_run() { # name variants...
    local name=$1 v r
    shift
    (($#)) || return 0
    for v in "$@"; do run "$v" "$work/warm-up"; done
    load_of[$name]="$(cut -d' ' -f1 /proc/loadavg)"
    for ((r = 0; r < rounds; r++)); do
        for v in "$@"; do run "$v"; done
    done
    load_of[$name]+=" → $(cut -d' ' -f1 /proc/loadavg)"
    echo "series $name done at $(date -u +%H:%M:%S) UTC" >&2
}

checks=()
if want default; then
    checks+=("base and main count alike: $(totals base) / $(totals main) / all: $(totals main-all)")
fi
if want every; then
    for n in "${size_list[@]}"; do
        checks+=("every-$n --folders all counts $(totals "all-$n") (sent received), of $(counts "$links/every-$n" sent) sent and $(counts "$links/every-$n" received) received")
    done
fi
if want two; then
    checks+=("one store counts $(totals one), its two halves summed $(totals two)")
fi
: >"$times"
started=$(date -u +%Y-%m-%dT%H:%MZ)
series_run default "${default_v[@]}"
series_run ids "${ids_v[@]}"
series_run every "${every_v[@]}"
series_run two "${two_v[@]}"
[[ -n ${QUILLET_BENCH_TIMES:-} ]] && cp "$times" "$QUILLET_BENCH_TIMES"
instructions=()
if want instructions; then
    d=$links/plain-$instruction_size
    ((instruction_size == store_files)) && d=$store
    for who in base main; do
        program=$report
        [[ $who == base ]] && program=$work/quillet-report-base
        for kind in default json; do
            extra=()
            [[ $kind == json ]] && extra=(--json "$work/report.json")
            n=$(QUILLET_READAHEAD=0 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" \
                --store "maildir:$d" "${common[@]}" "${extra[@]}" 2>&1 >/dev/null | sed -n 's/.*Collected : //p')
            instructions+=("$who $kind ${n:-0}")
        done
    done
    echo "instructions counted at $(date -u +%H:%M:%S) UTC" >&2
fi

{
    echo "started $started, $(nproc) CPUs, $rounds rounds, warm, --whole --no-cache; store $store ($store_files messages)"
    for s in default ids every two; do [[ -n ${load_of[$s]:-} ]] && echo "load average (1 min) of series $s: ${load_of[$s]}"; done
    for c in "${checks[@]}"; do echo "check: $c"; done
    for v in "${default_v[@]}" "${ids_v[@]}" "${every_v[@]}" "${two_v[@]}"; do echo "files $v ${files[$v]}"; done
    for i in "${instructions[@]}"; do echo "instructions $i"; done
} >"$work/meta"
python3 - "$times" "$work/meta" "${size_list[*]}" "$fixed" "${default_v[@]}" "${ids_v[@]}" \
    "${every_v[@]}" "${two_v[@]}" <<'PY'
import statistics, sys
path, meta, sizes, fixed = sys.argv[1:5]
order = sys.argv[5:]
sizes = sizes.split()
small, large = sizes[0], sizes[-1]
files = {}
instructions = {}
for line in open(meta):
    if line.startswith("files "):
        _, v, n = line.split()
        files[v] = int(n)
    elif line.startswith("instructions "):
        _, who, kind, n = line.split()
        instructions[(who, kind)] = int(n)
    else:
        print(line.rstrip())
rows = [l.split() for l in open(path) if l.strip() and not l.startswith("Command")]
med = {}
for v in order:
    picked = [tuple(map(float, r[1:5])) for r in rows if r[0] == v]
    if picked:
        med[v] = [statistics.median(x) for x in zip(*picked)] + [len(picked)]
if med:
    print()
    print("| variant | runs | median wall s | user s | system s | peak MB | files walked | µs wall per file |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
for v in order:
    if v not in med:
        continue
    e, u, s, m, n = med[v]
    print(f"| {v} | {n} | {e:.2f} | {u:.2f} | {s:.2f} | {m / 1024:.1f} | {files[v]:,} | {e / files[v] * 1e6:.2f} |")
if "base" in med:
    for v, against in (("main", "base"), ("main-inbox", "base"), (f"main-ra{fixed}", f"base-ra{fixed}"),
                       ("main-all", "main"), ("main-all-json", "main-json")):
        print(f"{v} against {against}: {med[v][0] / med[against][0]:.3f} x the time, "
              f"{med[v][1] / med[against][1]:.3f} x the user time, {med[v][3] - med[against][3]:+.0f} KB peak memory")
for n in sizes:
    a, i = med.get(f"ids-all-{n}"), med.get(f"ids-inbox-{n}")
    if a and i:
        print(f"{int(n):,} messages, --folders all against --folders inbox: {a[0] / i[0]:.3f} x the time, "
              f"{a[1] / i[1]:.3f} x the user time, +{(a[3] - i[3]) / 1024:.1f} MB peak memory, "
              f"{(a[3] - i[3]) * 1024 / int(n):.1f} bytes per message")
a, b = f"all-{small}", f"all-{large}"
if a in med and b in med and small != large:
    d = int(large) - int(small)
    for kind in ("all", "inbox"):
        lo, hi = med[f"{kind}-{small}"][3], med[f"{kind}-{large}"][3]
        print(f"--folders {kind}: peak memory {lo / 1024:.1f} MB at {int(small):,} and {hi / 1024:.1f} MB at "
              f"{int(large):,} distinct messages: {(hi - lo) * 1024 / d:.1f} bytes per message more")
for kind in ("default", "json"):
    b, m = instructions.get(("base", kind)), instructions.get(("main", kind))
    if b and m:
        print(f"instructions, {kind} run, one thread: base {b:,}, main {m:,} ({(m - b) / b * 100:+.2f} %)")
if "one" in med and "two" in med:
    print(f"two stores against one: {med['two'][0] / med['one'][0]:.3f} x the time, "
          f"{med['two'][3] - med['one'][3]:+.0f} KB peak memory")
PY
