#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds Quillet into build/ (or $QUILLET_BUILD_DIR), showing the build's own progress.
#   scripts/build.sh          the programs, the benchmark tools and the tests
#   scripts/build.sh --run    a first configuration without the tests (what scripts/run.sh needs); a
#                             build folder configured with the tests keeps them
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLET_BUILD_DIR:-build}
tests=ON
[[ ${1:-} == --run ]] && tests=OFF
if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "build: configuring $build (cmake)"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_BUILD_TESTS=$tests >/dev/null
elif [[ $tests == ON ]] && grep -q '^QUILLET_BUILD_TESTS:BOOL=OFF' "$build/CMakeCache.txt"; then
    echo "build: configuring $build again, with the tests"
    cmake -S . -B "$build" -DQUILLET_BUILD_TESTS=ON >/dev/null
fi
echo "build: building in $build (ninja, $(nproc) jobs)"
cmake --build "$build" --parallel "$(nproc)"
