#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) into build-fuzz/
# (or $QUILLET_FUZZ_BUILD_DIR) and runs each one from its seed corpus, which it never writes to.
#   scripts/fuzz.sh                 every target for 60 s
#   scripts/fuzz.sh --ci            every target for 30 s (what scripts/test.sh runs)
#   scripts/fuzz.sh --time 1800 header_block mbox_scanner
#                                   the named targets for 30 minutes each
#   --jobs N      targets fuzzed at once (default: all of them)
#   --keep-going  fuzz on after a crash, hang or out-of-memory input (libFuzzer's fork mode), so that a
#                 long run reports every finding instead of stopping at the first
# QUILLET_FUZZ_MASK_OPEN=1 makes the targets pass over findings that are reported but not fixed yet
# (see docs/reliability.md), so that a long run can look for others.
# New inputs go to <build>/fuzz-work/<target>/corpus, crashing inputs to <build>/fuzz-work/<target>/
# artifacts (emptied when the target runs again); the log of each run (with libFuzzer's final
# statistics) to <build>/fuzz-work/<target>/log.
# Exit status 1 when any target crashed, hung, ran out of memory or could not be built.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(request_handler header_block mbox_scanner profiles_ini prefs_js thunderbird_folders maildir_name mork imap_response imap_uid_set netrc evolution_source client_identities store_settings claws_config mutt_config pinerc balsa_config)
seconds=60
jobs=0
keep_going=0
targets=()
while (($#)); do
    case $1 in
    --ci) seconds=30 ;;
    --time) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --keep-going) keep_going=1 ;;
    -h | --help) sed -n '3,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
    esac
    shift
done
((${#targets[@]})) || targets=("${all_targets[@]}")
((jobs > 0)) || jobs=${#targets[@]}

build=${QUILLET_FUZZ_BUILD_DIR:-build-fuzz}
if [[ ! -f $build/CMakeCache.txt ]]; then
    # The request logic is defined beside the chart server, whose folder is configured only with the
    # desktop program (Qt must be found); the request target itself links no Qt. Only the fuzz targets
    # and what they need are built.
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLET_FUZZ=ON -DQUILLET_SANITIZE=address,undefined \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=all" \
        -DQUILLET_BUILD_BENCH=OFF -DQUILLET_WERROR=OFF >/dev/null
fi
cores=$(nproc)
cmake --build "$build" --parallel "$((cores < 8 ? cores : 8))" --target "${targets[@]/#/fuzz_}"

# Bytes beyond what a reader ever looks at add nothing but time; the request buffer is 8096 bytes.
max_len() {
    case $1 in
    request_handler) echo 9000 ;;
    header_block | mbox_scanner | imap_response) echo 65536 ;;
    *) echo 8192 ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
    local target=$1 work=$build/fuzz-work/$1
    # Only this run's findings count; the corpus it grew is kept for the next run.
    rm -rf "$work/artifacts"
    mkdir -p "$work/corpus" "$work/artifacts"
    local dict=()
    [[ -f tests/fuzz/dict/$target.dict ]] && dict=("-dict=tests/fuzz/dict/$target.dict")
    local mode=()
    ((keep_going)) && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    local rc=0
    "$build/tests/fuzz/fuzz_$target" "${mode[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len "$target")" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "${dict[@]}" "$work/corpus" "tests/fuzz/corpus/$target" >"$work/log" 2>&1 || rc=$?
    echo "$rc" >"$work/rc"
}

for target in "${targets[@]}"; do
    rm -f "$build/fuzz-work/$target/rc"
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    run_one "$target" &
done
wait

status=0
printf '%-20s %8s %10s %8s %6s  %s\n' target inputs "inputs/s" corpus cov result
for target in "${targets[@]}"; do
    work=$build/fuzz-work/$target
    log=$work/log
    fuzz_stat() { grep -o "^stat::$1: *[0-9]*" "$log" | grep -o '[0-9]*$' | tail -1 || true; }
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
    inputs=$(fuzz_stat number_of_executed_units)
    speed=$(fuzz_stat average_exec_per_sec)
    if ((keep_going)); then
        # Fork mode prints no final statistics; its last status line carries the totals.
        last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
        inputs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
        speed=$(grep -oE 'exec/s [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
    fi
    corpus=$(find "$work/corpus" -type f | wc -l)
    rc=$(cat "$work/rc" 2>/dev/null || echo 1)
    result=ok
    if [[ $rc != 0 ]] || [[ -n $(ls -A "$work/artifacts") ]]; then
        result="FAILED (exit $rc; see $log and $work/artifacts)"
        status=1
    fi
    printf '%-20s %8s %10s %8s %6s  %s\n' "$target" "${inputs:-?}" "${speed:-?}" "$corpus" "${cov:-?}" "$result"
done
exit $status
