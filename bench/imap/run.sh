#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times quillet-report reading a Dovecot account on 127.0.0.1 against Python's imaplib issuing the same
# EXAMINE and UID FETCH and parsing nothing, over IMAP with TLS (imap://, imaplib's IMAP4_SSL, both
# trusting a CA this script makes) and over plain IMAP, and measures both programs' peak memory at
# two folder sizes. The runs of the two programs and the two transports take turns, so that load from
# elsewhere on the machine falls on all of them alike; the machine's load average is recorded with
# each run. Writes its section to DATA/imap/report.md (between the IMAP markers) unless --quick; the
# table at the top of docs/benchmarks.md quotes it.
#
#   bench/imap/run.sh             100,000 and 10,000 messages, 5 rounds each (a few minutes)
#   bench/imap/run.sh --quick     2,000 messages, 1 run; prints the section, leaves docs/ alone
#   bench/imap/run.sh --cache     100,000 messages over TLS, 5 rounds of quillet-report with --no-cache,
#                                 a first run (no cache file) and a second run over the file the first
#                                 one wrote; writes its own section (the IMAP cache markers)
# Options: --data DIR (default ../bench-data/imap beside the work tree), --runs N
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
build=${QUILLET_BUILD_DIR:-build}
data=${QUILLET_BENCH_DATA:-$(dirname "$repo")/bench-data}/imap
quick=0
cache=0
runs=5
while (($#)); do
    case $1 in
    --quick) quick=1 ;;
    --cache) cache=1 ;;
    --data) data=$2; shift ;;
    --runs) runs=$2; shift ;;
    -h | --help) sed -n '3,13p' "$0"; exit 0 ;;
    *) echo "bench/imap/run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
sizes=(100000 10000)
if ((cache)); then
    sizes=(100000)
fi
if ((quick)); then
    sizes=(2000)
    runs=1
fi
for tool in "$build/tools/quillet-report" "$build/bench/quillet-corpus" /usr/sbin/dovecot /usr/bin/time python3 openssl; do
    command -v "$tool" >/dev/null || { echo "bench/imap/run.sh: $tool is missing (build first; scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$data"
log() { echo "[imap bench] $*" >&2; }

uid=$(id -u)
gid=$(id -g)
if ((uid == 0)); then uid=65534; gid=65534; fi
# A CA and a certificate for 127.0.0.1 signed by it, made once for the data folder.
tls=$data/tls
if [[ ! -f $tls/server.pem ]]; then
    mkdir -p "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" \
        -out "$tls/ca.pem" -days 30 -subj "/CN=Quillet benchmark CA" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/server.key" \
        -out "$tls/server.csr" -subj /CN=127.0.0.1 2>/dev/null
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
        -out "$tls/server.pem" -days 30 -extfile "$tls/server.ext" 2>/dev/null
fi
ca=$tls/ca.pem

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

# Starts Dovecot for the account in $1 (its home) on free ports: plain IMAP on $port, IMAP over TLS on
# $tls_port.
start_dovecot() {
    local home=$1 conf=$1/../dovecot.conf
    port=$(free_port)
    tls_port=$(free_port)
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
ssl = yes
ssl_cert = <$tls/server.pem
ssl_key = <$tls/server.key
disable_plaintext_auth = no
# The protocol and cipher of each login, for the figures' description.
login_log_format_elements = user=<%u> method=%m rip=%r %k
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
    address = 127.0.0.1
    port = $tls_port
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
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1); socket.create_connection(('127.0.0.1', $tls_port), 1)" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench/imap/run.sh: Dovecot did not start" >&2
    cat "$home/../dovecot.log" >&2
    exit 1
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

results=$data/results.tsv
: >"$results"
load() { cut -d' ' -f1 /proc/loadavg; }
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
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
    cache_home=$data/cache-home
    for ((r = 1; r <= runs && cache; r++)); do
        for variant in nocache first second; do
            opts=()
            case $variant in
            nocache) opts=(--no-cache) ;;
            first) rm -rf "$cache_home" ;;
            esac
            before=$(load)
            /usr/bin/time -f '%e %M' -o "$data/time" env HOME="$home" XDG_CACHE_HOME="$cache_home" \
                "$build/tools/quillet-report" --store "imap://bench@127.0.0.1:$tls_port" --ca-file "$ca" --whole \
                --quiet --csv "$data/$variant.csv" "${opts[@]}" 2>"$data/err" || { cat "$data/err" >&2; exit 1; }
            read -r seconds kb <"$data/time"
            printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$variant" "$size" "$seconds" "$kb" tls "$before" >>"$results"
            log "$size cache $variant round $r: $seconds s, $((kb / 1024)) MB, load $before"
        done
        cmp -s "$data/nocache.csv" "$data/second.csv" ||
            { echo "bench/imap/run.sh: the second run counted otherwise than --no-cache" >&2; exit 1; }
    done
    if ((cache)); then
        cache_bytes=$(du -b "$cache_home"/quillet/*.summary | awk '{ s += $1 } END { print s }')
        stop_dovecot
        continue
    fi
    for ((r = 1; r <= runs; r++)); do
        for transport in tls plain; do
            for tool in python quillet; do
                case $tool/$transport in
                python/tls) cmd=(python3 bench/imap/imaplib_fetch.py 127.0.0.1 "$tls_port" bench bench "$ca") ;;
                python/plain) cmd=(python3 bench/imap/imaplib_fetch.py 127.0.0.1 "$port" bench bench) ;;
                quillet/tls) cmd=(env HOME="$home" QUILLET_READAHEAD=0 "$build/tools/quillet-report" --store
                    "imap://bench@127.0.0.1:$tls_port" --ca-file "$ca" --whole --quiet --csv "$data/counts.csv") ;;
                quillet/plain) cmd=(env HOME="$home" QUILLET_READAHEAD=0 "$build/tools/quillet-report" --store
                    "imap+plain://bench@127.0.0.1:$port" --whole --quiet --csv "$data/counts.csv") ;;
                esac
                before=$(load)
                /usr/bin/time -f '%e %M' -o "$data/time" "${cmd[@]}" >"$data/out" 2>"$data/err" ||
                    { cat "$data/err" >&2; exit 1; }
                read -r seconds kb <"$data/time"
                printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$size" "$seconds" "$kb" "$transport" "$before" >>"$results"
                log "$size $transport $tool round $r: $seconds s, $((kb / 1024)) MB, load $before"
            done
        done
    done
    # The same messages read as a local Maildir: what the tally itself needs, without any transfer.
    /usr/bin/time -f '%e %M' -o "$data/time" env QUILLET_READAHEAD=0 "$build/tools/quillet-report" --store \
        "maildir:$store/home/Maildir" --whole --quiet --csv "$data/local.csv" 2>"$data/err" || { cat "$data/err" >&2; exit 1; }
    read -r seconds kb <"$data/time"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' maildir "$size" "$seconds" "$kb" local "$(load)" >>"$results"
    # The two must have read the same messages, over either transport.
    python_count=$(python3 bench/imap/imaplib_fetch.py 127.0.0.1 "$tls_port" bench bench "$ca")
    for spec in "imap://bench@127.0.0.1:$tls_port" "imap+plain://bench@127.0.0.1:$port"; do
        quillet_count=$(env HOME="$home" "$build/tools/quillet-report" --store "$spec" --ca-file "$ca" --whole 2>&1 \
            >/dev/null | sed -n 's/.*: \([0-9]*\) messages read.*/\1/p')
        [[ $python_count == "$quillet_count" ]] ||
            { echo "imaplib read $python_count, quillet-report $quillet_count from $spec" >&2; exit 1; }
    done
    cipher=$(sed -n 's/.*Login: user=<bench>.*\(TLSv[^ ]* with cipher [^ ]*\).*/\1/p' "$store/home/../dovecot.log" |
        sort -u | paste -sd'|' | sed 's/|/ and /g')
    stop_dovecot
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# The median of column $4 of the runs of tool $1 at size $2 over transport $3.
stat() {
    awk -F'\t' -v t="$1" -v s="$2" -v x="$3" -v c="$4" '$1 == t && $2 == s && $5 == x { print $c }' "$results" | median
}
big=${sizes[0]}
if ((cache)); then
    load_range=$(awk -F'\t' '{ print $6 }' "$results" | sort -g | awk '{ a[NR] = $1 } END { printf "%s to %s (median %s)", a[1], a[NR], a[int((NR + 1) / 2)] }')
    section=$(
        echo "<!-- imap-cache-begin: written by bench/imap/run.sh --cache -->"
        echo "### IMAP"
        echo
        echo "quillet-report over a Dovecot 2.3 account on 127.0.0.1 with TLS (\`imap://\`, the setup of the IMAP"
        echo "section: quillet-corpus seed 13, Dovecot's index warmed by one FETCH), $big messages:"
        echo "**--no-cache** fetches every message's header fields; a **first** run has no cache file"
        echo "(it fetches the same and writes one); a **second** run over the file the first one wrote, the"
        echo "account unchanged, asks for the UIDs (\`UID SEARCH RETURN (ALL) ALL\`, ranges) and fetches nothing."
        echo "The three take turns, $runs rounds; medians of wall time and peak resident memory."
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores while other builds and tests ran: 1-minute load"
        echo "average $load_range at the start of the runs (${load_start} before them, ${load_end} after)."
        echo "The cache file: $cache_bytes bytes."
        echo
        echo "| run | median wall s | peak MB | × --no-cache |"
        echo "|---|---:|---:|---:|"
        n=$(stat nocache "$big" tls 3)
        for variant in nocache first second; do
            t=$(stat "$variant" "$big" tls 3)
            m=$(stat "$variant" "$big" tls 4)
            awk -v v="$variant" -v t="$t" -v m="$m" -v n="$n" \
                'BEGIN { name = v == "nocache" ? "--no-cache" : v " run"; printf "| %s | %.2f | %.0f | %.2f |\n", name, t, m / 1024, t / n }'
        done
        echo
        echo "<!-- imap-cache-end -->"
    )
    echo "$section"
    if ((!quick)); then
        touch "$data/report.md"
        python3 - "$data/report.md" "$section" <<'PY'
import re, sys
path, section = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
if "<!-- imap-cache-begin" in text:
    text = re.sub(r"<!-- imap-cache-begin.*?<!-- imap-cache-end -->", lambda m: section, text, flags=re.S)
else:
    # At the end of the summary cache's section.
    at = text.find("\n## ", text.find("## Second runs with the summary cache") + 1)
    at = len(text) if at < 0 else at
    text = text[:at].rstrip("\n") + "\n\n" + section + "\n" + text[at:]
open(path, "w", encoding="utf-8").write(text)
PY
        log "wrote the IMAP cache section of $data/report.md"
    fi
    exit 0
fi
load_range=$(awk -F'\t' '$1 != "maildir" { print $6 }' "$results" | sort -g | awk '{ a[NR] = $1 } END { printf "%s to %s (median %s)", a[1], a[NR], a[int((NR + 1) / 2)] }')
section=$(
    echo "<!-- imap-begin: written by bench/imap/run.sh -->"
    echo "## IMAP"
    echo
    echo "quillet-report reading a Dovecot 2.3 account on 127.0.0.1 against Python's imaplib issuing the same"
    echo "EXAMINE and \`UID FETCH 1:* (UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (RECEIVED DATE FROM SENDER TO)])\`"
    echo "for the Sent folder and the Inbox and parsing nothing: over IMAP with TLS (quillet-report's"
    echo "\`imap://\` through GnuTLS, imaplib's \`IMAP4_SSL\` through OpenSSL, both trusting a CA the script makes;"
    echo "Dovecot logged ${cipher:-no cipher}) and over plain IMAP (\`imap+plain://\`), which"
    echo "shows the protocol and the parsing without the cipher. Stores from quillet-corpus (seed 13); Dovecot's"
    echo "index and cache warmed by one FETCH first; medians of $runs rounds in which the two programs and the"
    echo "two transports take turns; wall time and peak resident memory (/usr/bin/time, the maximum resident"
    echo "set size that \`time -v\` shows). Measured $(date -u +%Y-%m-%d) on $(nproc) cores while other builds and"
    echo "tests ran on the machine: its 1-minute load average was $load_range at the start of the runs"
    echo "(${load_start} before them, ${load_end} after)."
    echo
    echo "| messages | transport | imaplib s | quillet-report s | ratio | imaplib peak MB | quillet-report peak MB | the same as a local Maildir, peak MB |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|"
    for size in "${sizes[@]}"; do
        for transport in tls plain; do
            p=$(stat python "$size" "$transport" 3)
            q=$(stat quillet "$size" "$transport" 3)
            pm=$(stat python "$size" "$transport" 4)
            qm=$(stat quillet "$size" "$transport" 4)
            lm=$(stat maildir "$size" local 4)
            awk -v n="$size" -v x="$([[ $transport == tls ]] && echo TLS || echo plain)" -v p="$p" -v q="$q" \
                -v pm="$pm" -v qm="$qm" -v lm="$lm" \
                'BEGIN { printf "| %d | %s | %.2f | %.2f | %.2f | %.0f | %.0f | %.0f |\n", n, x, p, q, q / p, pm / 1024, qm / 1024, lm / 1024 }'
        done
    done
    echo
    p=$(stat python "$big" tls 3)
    q=$(stat quillet "$big" tls 3)
    awk -v p="$p" -v q="$q" -v n="$big" 'BEGIN { printf "Target: at most 1.2 times imaplib'"'"'s time at %d messages over TLS: %.2f, %s.", n, q / p, q / p <= 1.2 ? "met" : "not met" }'
    pp=$(stat python "$big" plain 3)
    qp=$(stat quillet "$big" plain 3)
    awk -v p="$p" -v q="$q" -v pp="$pp" -v qp="$qp" 'BEGIN { printf " TLS adds %.2f s to quillet-report'"'"'s time and %.2f s to imaplib'"'"'s.", q - qp, p - pp }'
    if ((${#sizes[@]} > 1)); then
        small=${sizes[1]}
        qb=$(stat quillet "$big" tls 4)
        qs=$(stat quillet "$small" tls 4)
        qps=$(stat quillet "$small" plain 4)
        pb=$(stat python "$big" tls 4)
        ps=$(stat python "$small" tls 4)
        lb=$(stat maildir "$big" local 4)
        ls=$(stat maildir "$small" local 4)
        awk -v b="$qb" -v s="$qs" -v sp="$qps" -v pb="$pb" -v ps="$ps" -v lb="$lb" -v ls="$ls" -v nb="$big" -v ns="$small" \
            'BEGIN { printf " Peak memory of quillet-report over TLS: %.0f MB at %d and %.0f MB at %d messages, growing by %.0f MB where the same run over the messages as a local Maildir (%.0f and %.0f MB) grows by %.0f MB: the transfer keeps nothing as the folder grows, what grows is the tally of more contacts, and TLS itself costs a fixed few MB (%.0f MB over plain IMAP at %d). imaplib keeps the whole answer (%.0f MB and %.0f MB).", b / 1024, nb, s / 1024, ns, (b - s) / 1024, lb / 1024, ls / 1024, (lb - ls) / 1024, (s - sp) / 1024, ns, pb / 1024, ps / 1024 }'
    fi
    echo
    echo "<!-- imap-end -->"
)
echo "$section"
if ((!quick)); then
    doc=$data/report.md
    touch "$doc"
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
