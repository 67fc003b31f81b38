#!/usr/bin/env bash
# Times quillet-report reading a Dovecot account on 127.0.0.1 against Python's imaplib issuing the same
# EXAMINE and UID FETCH and parsing nothing, and measures both programs' peak memory at two folder
# sizes. Writes its section of docs/benchmarks.md (between the IMAP markers) unless --quick.
#
#   bench/imap/run.sh             100,000 and 10,000 messages, 5 runs each (a few minutes)
#   bench/imap/run.sh --quick     2,000 messages, 1 run; prints the section, leaves docs/ alone
# Options: --data DIR (default ../bench-data/imap beside the work tree), --runs N
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
build=${QUILLET_BUILD_DIR:-build}
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}/imap
quick=0
runs=5
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --data) data=$2; shift ;;
    --runs) runs=$2; shift ;;
    -h | --help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "bench/imap/run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
sizes=(100000 10000)
if ((quick)); then
    sizes=(2000)
    runs=1
fi
for tool in "$build/tools/quillet-report" "$build/bench/quillet-corpus" /usr/sbin/dovecot /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "bench/imap/run.sh: $tool is missing (build first; scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$data"
log() { echo "[imap bench] $*" >&2; }

uid=$(id -u)
gid=$(id -g)
if ((uid == 0)); then uid=65534; gid=65534; fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

dovecot_pid=""
stop_dovecot() {
    if [[ -n $dovecot_pid ]]; then
        kill "$dovecot_pid" 2>/dev/null || true
        wait "$dovecot_pid" 2>/dev/null || true
        dovecot_pid=""
    fi
}
trap stop_dovecot EXIT

# Starts Dovecot for the account in $1 (its home) on a free port; sets $port.
start_dovecot() {
    local home=$1 conf=$1/../dovecot.conf
    port=$(free_port)
    local internal=dovecot login=dovenull group=dovecot
    if (($(id -u) != 0)); then internal=$(id -un); login=$internal; group=$(id -gn); fi
    cat >"$conf" <<CONF
base_dir = $home/../run
state_dir = $home/../state
log_path = $home/../dovecot.log
instance_name = quillet-bench-$port
default_internal_user = $internal
default_internal_group = $group
default_login_user = $login
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
first_valid_uid = 1
mail_location = maildir:~/Maildir
service anvil {
  chroot =
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}
passdb {
  driver = static
  args = password=bench
}
userdb {
  driver = static
  args = uid=$uid gid=$gid home=$home
}
CONF
    /usr/sbin/dovecot -F -c "$conf" &
    dovecot_pid=$!
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench/imap/run.sh: Dovecot did not start" >&2
    cat "$home/../dovecot.log" >&2
    exit 1
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

results=$data/results.tsv
: >"$results"
for size in "${sizes[@]}"; do
    store=$data/$size
    if [[ ! -d $store/home/Maildir/cur ]]; then
        log "writing a $size-message store"
        rm -rf "$store"
        mkdir -p "$store/home"
        "$build/bench/quillet-corpus" --maildir "$store/home/Maildir" --count "$size" --seed 13 --now 1700000000 --quiet
        chown -R "$uid:$gid" "$store/home"
    fi
    start_dovecot "$store/home"
    home=$store/client
    mkdir -p "$home"
    printf 'machine 127.0.0.1 login bench password bench\n' >"$home/.netrc"
    chmod 600 "$home/.netrc"
    # The first FETCH makes Dovecot index the folders and cache the fields; both programs then read warm.
    log "$size messages: warming Dovecot's index and cache"
    python3 bench/imap/imaplib_fetch.py 127.0.0.1 "$port" bench bench >/dev/null
    for ((r = 1; r <= runs; r++)); do
        for tool in python quillet; do
            if [[ $tool == python ]]; then
                cmd=(python3 bench/imap/imaplib_fetch.py 127.0.0.1 "$port" bench bench)
            else
                cmd=(env HOME="$home" QUILLET_READAHEAD=0 "$build/tools/quillet-report" --store
                    "imap+plain://bench@127.0.0.1:$port" --whole --quiet --csv "$data/counts.csv")
            fi
            /usr/bin/time -f '%e %M' -o "$data/time" "${cmd[@]}" >"$data/out" 2>"$data/err" ||
                { cat "$data/err" >&2; exit 1; }
            read -r seconds kb <"$data/time"
            printf '%s\t%s\t%s\t%s\n' "$tool" "$size" "$seconds" "$kb" >>"$results"
            log "$size $tool run $r: $seconds s, $((kb / 1024)) MB"
        done
    done
    # The same messages read as a local Maildir: what the tally itself needs, without any transfer.
    /usr/bin/time -f '%e %M' -o "$data/time" env QUILLET_READAHEAD=0 "$build/tools/quillet-report" --store \
        "maildir:$store/home/Maildir" --whole --quiet --csv "$data/local.csv" 2>"$data/err" || { cat "$data/err" >&2; exit 1; }
    read -r seconds kb <"$data/time"
    printf '%s\t%s\t%s\t%s\n' maildir "$size" "$seconds" "$kb" >>"$results"
    # The two must have read the same messages.
    python_count=$(python3 bench/imap/imaplib_fetch.py 127.0.0.1 "$port" bench bench)
    quillet_count=$(env HOME="$home" "$build/tools/quillet-report" \
        --store "imap+plain://bench@127.0.0.1:$port" --whole 2>&1 >/dev/null | sed -n 's/.*: \([0-9]*\) messages read.*/\1/p')
    [[ $python_count == "$quillet_count" ]] || { echo "imaplib read $python_count, quillet-report $quillet_count" >&2; exit 1; }
    stop_dovecot
done

stat() { awk -F'\t' -v t="$1" -v s="$2" -v c="$3" '$1 == t && $2 == s { print $c }' "$results" | median; }
big=${sizes[0]}
section=$(
    echo "<!-- imap-begin: written by bench/imap/run.sh -->"
    echo "## IMAP"
    echo
    echo "quillet-report reading a Dovecot 2.3 account on 127.0.0.1 (plain IMAP, so the figures show the"
    echo "protocol and the parsing, not the cipher) against Python's imaplib issuing the same EXAMINE and"
    echo "\`UID FETCH 1:* (UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)])\` for the"
    echo "Sent folder and the Inbox and parsing nothing. Stores from quillet-corpus (seed 13); Dovecot's index"
    echo "and cache warmed by one FETCH first; medians of $runs runs, wall time and peak resident memory"
    echo "(/usr/bin/time). Measured $(date -u +%Y-%m-%d) on $(nproc) cores."
    echo
    echo "| messages | imaplib s | quillet-report s | ratio | imaplib peak MB | quillet-report peak MB | the same as a local Maildir, peak MB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    for size in "${sizes[@]}"; do
        p=$(stat python "$size" 3)
        q=$(stat quillet "$size" 3)
        pm=$(stat python "$size" 4)
        qm=$(stat quillet "$size" 4)
        lm=$(stat maildir "$size" 4)
        awk -v n="$size" -v p="$p" -v q="$q" -v pm="$pm" -v qm="$qm" -v lm="$lm" \
            'BEGIN { printf "| %d | %.2f | %.2f | %.2f | %.0f | %.0f | %.0f |\n", n, p, q, q / p, pm / 1024, qm / 1024, lm / 1024 }'
    done
    echo
    p=$(stat python "$big" 3)
    q=$(stat quillet "$big" 3)
    awk -v p="$p" -v q="$q" -v n="$big" 'BEGIN { printf "Target: at most 1.2 times imaplib'"'"'s time at %d messages: %.2f, %s.", n, q / p, q / p <= 1.2 ? "met" : "not met" }'
    if ((${#sizes[@]} > 1)); then
        small=${sizes[1]}
        qb=$(stat quillet "$big" 4)
        qs=$(stat quillet "$small" 4)
        lb=$(stat maildir "$big" 4)
        awk -v b="$qb" -v s="$qs" -v l="$lb" -v nb="$big" -v ns="$small" 'BEGIN { printf " Peak memory of quillet-report: %.0f MB at %d and %.0f MB at %d messages, %s the %.0f MB of the same run over the messages as a local Maildir, so the transfer keeps nothing and what grows is the tally of more contacts; imaplib keeps the whole answer.", b / 1024, nb, s / 1024, ns, b <= l * 1.05 ? "within" : "above", l / 1024 }'
    fi
    echo
    echo "<!-- imap-end -->"
)
echo "$section"
if ((!quick)); then
    doc=docs/benchmarks.md
    if grep -q '<!-- imap-begin' "$doc"; then
        python3 - "$doc" "$section" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
text = re.sub(r"<!-- imap-begin.*?<!-- imap-end -->", lambda m: section, text, flags=re.S)
open(path, "w", encoding="utf-8").write(text)
PY
    else
        printf '\n%s\n' "$section" >>"$doc"
    fi
    log "wrote the IMAP section of $doc"
fi
