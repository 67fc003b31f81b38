#!/usr/bin/env bash
# Installs what is missing, builds, and shows how you use e-mail: the desktop program on your default
# mail store, or on a generated demo store when you have none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
build=${QUILLET_BUILD_DIR:-build}

if ! "$build/tools/quillet-report" --find-store >/dev/null 2>&1; then
    demo="$build/demo-store"
    if [[ ! -d $demo/cur ]]; then
        echo "No mail store found; generating a demo store in $demo"
        "$build/bench/quillet-corpus" --maildir "$demo" --count 3000 --seed 1 --small
    fi
    export MAILDIR="$PWD/$demo"
fi

if [[ -x $build/app/quillet && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
    exec "$build/app/quillet"
fi
exec "$build/tools/quillet-report" --whole --script - "$@"
