#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package of Quillet from this tree: installs what is missing, builds the two programs
# and their installed files into build/ (or $QUILLET_BUILD_DIR, reusing what is built there), and packs
# them with CPack. The last line printed is the path of the .deb; install it with
#   sudo apt install ./build/package/quillet_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${QUILLET_BUILD_DIR:-build}
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# A package of sanitizer builds would need the sanitizer runtimes on every machine it goes to.
if grep -Eq '^QUILLET_SANITIZE:STRING=.+' "$build/CMakeCache.txt"; then
    echo "package.sh: $build is a sanitizer build; set QUILLET_BUILD_DIR to an ordinary one" >&2
    exit 1
fi
# The build's output only matters when it fails.
if ! log=$(cmake --build "$build" --parallel "$(nproc)" --target quillet quillet-report quillet_packaging_files 2>&1); then
    printf '%s\n' "$log" >&2
    echo "package.sh: the build failed; see above." >&2
    exit 1
fi
build=$(realpath "$build")
if ! log=$(cd "$build" && cpack -G DEB 2>&1); then
    printf '%s\n' "$log" >&2
    echo "package.sh: cpack failed; see above." >&2
    exit 1
fi
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$log" | tail -n 1)
if [[ -z $deb || ! -f $deb ]]; then
    printf '%s\n' "$log" >&2
    echo "package.sh: cpack named no .deb" >&2
    exit 1
fi
echo "$deb"
