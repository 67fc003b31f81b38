#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs `bash -n` on every shell script under bench/, scripts/ and tests/ of the source tree given as the
# first argument: files named *.sh and files whose first line names bash or sh. A script that does not
# parse only fails when it is run, often deep into a long benchmark; this finds it at once.
set -euo pipefail
root=${1:?usage: check_syntax.sh SOURCE_DIR}
cd "$root"

scripts=()
while IFS= read -r -d '' f; do
    if [[ $f == *.sh ]] || head -n1 "$f" | grep -Eq '^#!.*(/|env )(ba)?sh\b'; then
        scripts+=("$f")
    fi
done < <(find bench scripts tests -type f -not -path '*/node_modules/*' -not -path '*/corpus/*' -print0 | sort -z)

# Finding none means the search itself broke, not that everything parses.
if ((${#scripts[@]} == 0)); then
    echo "check_syntax.sh: no shell scripts found under $root" >&2
    exit 1
fi

failed=0
for f in "${scripts[@]}"; do
    if ! out=$(bash -n "$f" 2>&1); then
        echo "FAIL $f"
        echo "$out" | sed 's/^/    /'
        failed=1
    fi
done
echo "bash $BASH_VERSION: checked ${#scripts[@]} scripts"
exit $failed
