#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the extended tally of the JSON and HTML reports costs: quillet-report over the whole period of a
# store, without and with --json, interleaved round by round, one walk thread (no read-ahead) so that
# the figure is the walk's own work. Prints each variant's median wall, user and system seconds and
# the ratio of the medians of user + system time.
#   bench/reports/run.sh STORE_DIR [ROUNDS]      (STORE_DIR: a Maildir, e.g. from quillet-corpus)
set -euo pipefail
cd "$(dirname "$0")/../.."
store=${1:?usage: bench/reports/run.sh STORE_DIR [ROUNDS]}
rounds=${2:-7}
report=${QUILLET_BUILD_DIR:-build}/tools/quillet-report
times=$(mktemp)
trap 'rm -f "$times"' EXIT
for ((round = 0; round < rounds; round++)); do
    for variant in charts json; do
        extra=()
        [[ $variant == json ]] && extra=(--json /dev/null)
        /usr/bin/time -a -o "$times" -f "$variant %e %U %S" env QUILLET_READAHEAD=0 \
            "$report" --store "maildir:$store" --whole --quiet --no-cache "${extra[@]}" >/dev/null
    done
done
python3 - "$times" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
med = {}
for variant in ("charts", "json"):
    picked = [(float(e), float(u), float(s)) for v, e, u, s in rows if v == variant]
    med[variant] = [statistics.median(x) for x in zip(*picked)]
    cpu = statistics.median(u + s for _, u, s in picked)
    med[variant].append(cpu)
    print("%-6s wall %.3f s  user %.3f s  sys %.3f s  user+sys %.3f s" % ((variant,) + tuple(med[variant])))
print("json / charts, user+sys: %.3f" % (med["json"][3] / med["charts"][3]))
PY
