#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, checks the formatting, and runs every test; then the sanitizer
# builds and their tests (scripts/sanitize.sh) and each fuzz target for 30 seconds (scripts/fuzz.sh
# --ci). Every stage runs even when an earlier one failed, and the exit status is 1 when any did.
# QUILLET_TEST_QUICK=1 stops after the ordinary tests. Arguments are passed on to ctest.
#   scripts/test.sh --unit [CTEST ARGS]   the inner loop: build, then only the tests labelled unit
#                                         (seconds; no package check, format check or sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLET_BUILD_DIR:-build}
if [[ ${1:-} == --unit ]]; then
    shift
    scripts/build.sh
    exec ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" -L '^unit$' "$@"
fi
scripts/setup.sh
scripts/build.sh
status=0
cmake --build "$build" --target check-format || { status=1; echo "test.sh: run 'ninja -C $build format'" >&2; }
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@" || status=1
if [[ ${QUILLET_TEST_QUICK:-0} != 1 ]]; then
    scripts/sanitize.sh || status=1
    scripts/fuzz.sh --ci || status=1
fi
exit $status
