#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the toolkit-free core and its tests with sanitizers (g++), each build in its own folder, and
# runs the tests there. Any sanitizer report fails the test it happens in, and so this script.
#   scripts/sanitize.sh           both builds
#   scripts/sanitize.sh --asan    AddressSanitizer with UndefinedBehaviorSanitizer: every core test
#                                 ($QUILLET_ASAN_BUILD_DIR, default build-asan)
#   scripts/sanitize.sh --tsan    ThreadSanitizer: the tests of the run, the log, the read-ahead, the
#                                 chart script slot, the fault tests, the IMAP store and quillet-report
#                                 (the summary cache's writer thread among them)
#                                 ($QUILLET_TSAN_BUILD_DIR, default build-tsan)
# The desktop program, the chart server and the benchmarks are left out (-DQUILLET_BUILD_GUI=OFF
# -DQUILLET_BUILD_BENCH=OFF): Qt is not built with sanitizers, and CI time is better spent on the core.
set -euo pipefail
cd "$(dirname "$0")/.."

asan=0
tsan=0
case ${1:-} in
"") asan=1 tsan=1 ;;
--asan) asan=1 ;;
--tsan) tsan=1 ;;
-h | --help) sed -n '3,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
*) echo "sanitize.sh: unknown option $1" >&2; exit 2 ;;
esac

cores=$(nproc)
jobs=$((cores < 8 ? cores : 8))

# -O1 -g1 (line tables only) is enough for the sanitizers and their stack traces, and compiles about
# seven times faster than -O2 -g with the instrumentation. The instrumentation also makes g++ 12 warn
# of "maybe uninitialized" values inside the standard library (<regex>, <functional>) that are not;
# warnings stay errors otherwise.
configure() {
    local dir=$1 sanitizers=$2
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS=-O1 -g1 -Wno-maybe-uninitialized" \
        -DQUILLET_SANITIZE="$sanitizers" -DQUILLET_BUILD_GUI=OFF -DQUILLET_BUILD_BENCH=OFF >/dev/null
}

# A sanitizer report ends the process with a failing status, so the test fails and names it.
export ASAN_OPTIONS=halt_on_error=1:exitcode=99:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:exitcode=98:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:exitcode=97:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-glib.supp

status=0
if ((asan)); then
    dir=${QUILLET_ASAN_BUILD_DIR:-build-asan}
    configure "$dir" address,undefined
    cmake --build "$dir" --parallel "$jobs" || { status=1; echo "sanitize.sh: the ASan build failed" >&2; }
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every core test"
    ctest --test-dir "$dir" --output-on-failure --parallel "$cores" || status=1
fi
if ((tsan)); then
    dir=${QUILLET_TSAN_BUILD_DIR:-build-tsan}
    configure "$dir" thread
    folders=(run log mbox fault core imap tools)
    # The test programs of those folders, as the build names them (tests/run/run_analysis_test).
    build=()
    for folder in "${folders[@]}"; do
        build+=($(ninja -C "$dir" -t targets all | sed -n "s|^\(tests/$folder/[a-z_]*_test\): CXX_EXECUTABLE.*|\1|p"))
    done
    cmake --build "$dir" --parallel "$jobs" --target "${build[@]}" ||
        { status=1; echo "sanitize.sh: the TSan build failed" >&2; }
    echo "== ThreadSanitizer: the run, the log, the read-ahead, the core (chart script slot), the fault tests," \
        "the IMAP store (its stop flag, proxies and scripted servers) and quillet-report (the summary cache)"
    for folder in "${folders[@]}"; do
        [[ -d $dir/tests/$folder ]] || continue
        ctest --test-dir "$dir/tests/$folder" --output-on-failure --parallel "$cores" || status=1
    done
fi
exit $status
