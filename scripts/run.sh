#!/usr/bin/env bash
# Installs what is missing (not the tests' packages), builds, and shows how you use e-mail: the desktop
# program on your default mail store, or on a generated demo store when you have none. Without a
# display it prints the chart data of the whole period from the command-line report instead (extra
# arguments go to that report). It says what it is doing at each step: a first start takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and running need; the tests' mail programs and servers come with scripts/test.sh.
scripts/setup.sh --run
build=${QUILLET_BUILD_DIR:-build}
if ! scripts/build.sh --run; then
    echo "The build failed; see above." >&2
    exit 1
fi
build=$(realpath "$build")

if ! "$build/tools/quillet-report" --find-store >/dev/null 2>&1; then
    demo="$build/demo-store"
    if [[ ! -f $demo/.complete ]]; then
        echo "Generating a demo store in $demo"
        # Written aside and moved in place once whole, so an interrupted run never leaves half a store.
        rm -rf "$demo" "$demo.partial"
        "$build/bench/quillet-corpus" --maildir "$demo.partial" --count 3000 --seed 1 --small --quiet
        touch "$demo.partial/.complete"
        mv "$demo.partial" "$demo"
    fi
    export MAILDIR="$demo"
    # Said at every start, so that made-up mail never passes for the user's; the window names the
    # store it read (under build/demo-store) beneath the chart.
    echo "No mail store of yours was found (quillet-report --help lists where it looks);" \
        "showing the generated demo store $demo: its mail is made up." >&2
fi

if [[ -x $build/app/quillet && ( -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ) ]]; then
    # QtWebEngine's sandbox cannot run as root; it is switched off only then.
    if [[ $(id -u) -eq 0 ]]; then
        export QTWEBENGINE_DISABLE_SANDBOX=1
    fi
    exec "$build/app/quillet"
fi
if [[ ! -x $build/app/quillet ]]; then
    echo "The desktop program was not built (QUILLET_BUILD_GUI is off); showing the report instead." >&2
else
    echo "No display (DISPLAY or WAYLAND_DISPLAY) for the desktop program; showing the report instead." >&2
fi
exec "$build/tools/quillet-report" --whole --script - "$@"
