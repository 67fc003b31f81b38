#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds quillet-report of an earlier commit, to measure or compare today's tree against: a detached
# git worktree DIR/tree at COMMIT and its build in DIR/build (RelWithDebInfo, through ccache when it
# is installed, with the caller's CCACHE_DIR; QUILLET_BUILD_JOBS jobs, 4 by default), and prints the
# program's path. A DIR that holds the build of that commit already is reused. The chart library is
# linked from this tree's node_modules when both trees' package-lock.json are the same, else installed
# with npm ci.
#
#   bench/scope/build_base.sh COMMIT DIR     e.g. bench/scope/build_base.sh 04c194d^ /tmp/base
#   bench/scope/build_base.sh --remove DIR   removes the worktree and its build
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [[ ${1:-} == --remove ]]; then
    dir=${2:?usage: build_base.sh --remove DIR}
    [[ -d $dir/tree ]] && git -C "$repo" worktree remove --force "$dir/tree"
    rm -rf "$dir"
    exit 0
fi
commit=${1:?usage: build_base.sh COMMIT DIR}
dir=${2:?usage: build_base.sh COMMIT DIR}
case $(realpath -m "$dir")/ in "$repo"/*) echo "build_base.sh: keep DIR outside the work tree" >&2; exit 2 ;; esac
want=$(git -C "$repo" rev-parse --verify "$commit^{commit}")
tree=$dir/tree
build=$dir/build
mkdir -p "$dir"
if [[ -d $tree ]] && [[ $(git -C "$tree" rev-parse HEAD) != "$want" ]]; then
    git -C "$repo" worktree remove --force "$tree"
    rm -rf "$build"
fi
[[ -d $tree ]] || git -C "$repo" worktree add --detach "$tree" "$want" >&2
if [[ ! -e $tree/node_modules ]]; then
    if cmp -s "$repo/package-lock.json" "$tree/package-lock.json" && [[ -d $repo/node_modules ]]; then
        ln -s "$repo/node_modules" "$tree/node_modules"
    else
        (cd "$tree" && npm ci --no-audit --no-fund --silent) >&2
    fi
fi
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >&2
fi
cmake --build "$build" -j "${QUILLET_BUILD_JOBS:-4}" --target quillet-report >&2
echo "$build/tools/quillet-report"
