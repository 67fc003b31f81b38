#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what Quillet needs on Debian 12: Debian packages through apt and the chart library (and, for
# the tests, the browser driver) through npm. Quiet when everything is there already; otherwise it says
# what it installs and how far it is.
#   scripts/setup.sh --run    what building and running the programs need (scripts/run.sh)
#   scripts/setup.sh          that and what the tests need (scripts/test.sh, scripts/package.sh)
#   scripts/setup.sh --bench  also the tools the benchmarks compare against
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running: the compiler and build tools, Qt with its web view, the mail, TLS and JSON libraries,
# the chart page's script libraries, the icons' rendering (the installed PNG icons), and a font for the
# dialogs.
run_packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-webengine-dev libqt6webenginecore6-bin libgl-dev
    libgmime-3.0-dev libsqlite3-dev libcli11-dev libxxhash-dev libgnutls28-dev libsecret-1-dev nlohmann-json3-dev
    libjs-modernizr libjs-excanvas librsvg2-bin
    nodejs fonts-dejavu-core
)
# The tests: GoogleTest, the real mail programs and servers the stores are checked against, the
# browser and display of the page and dialog tests, the keyring, the sanitizer and fuzzing compilers,
# and the package checks.
test_packages=(
    libgtest-dev libgmock-dev
    chromium xvfb xauth adwaita-qt6
    dovecot-core dovecot-imapd dovecot-lmtpd dovecot-pop3d isync thunderbird nmh mutt neomutt offlineimap3 getmail6
    claws-mail xdotool geary evolution evolution-data-server dbus-x11 alpine tmux faketime balsa
    gnome-keyring libsecret-tools dbus-daemon openssl
    clang libclang-rt-14-dev clang-format
    python3 python3-jsonschema
    util-linux iproute2
    dpkg-dev file desktop-file-utils appstream man-db groff-base lintian
)
bench_packages=(mblaze notmuch maildir-utils python3 python3-matplotlib hyperfine time bc linux-perf sqlite3)

set_name=all
packages=("${run_packages[@]}" "${test_packages[@]}")
case "${1:-}" in
--run)
    set_name=run
    packages=("${run_packages[@]}")
    ;;
--bench) packages+=("${bench_packages[@]}") ;;
"") ;;
*)
    echo "usage: scripts/setup.sh [--run|--bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Debian's npm package conflicts with the nodejs builds that bundle npm: only ask for it when npm is absent.
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    echo "setup: ${#missing[@]} Debian packages to install: ${missing[*]}"
    echo "setup: updating the package lists"
    $sudo apt-get update -qq
    # apt says how many packages the missing ones bring (their dependencies too); each one set up
    # is counted against that, so that a first install of several minutes shows how far it is.
    total=$($sudo apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
    # Downloading comes first and takes most of a first install: its progress every 25 packages.
    echo "setup: downloading $total packages"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --download-only --no-install-recommends \
        "${missing[@]}" 2>&1 |
        while IFS= read -r line; do
            case $line in
            Get:*)
                got=${line#Get:}
                got=${got%% *}
                ((got % 25 == 0 || got == total)) && echo "setup: [$got/$total] downloaded"
                ;;
            E:* | W:*) echo "setup: $line" ;;
            esac
        done || true
    echo "setup: installing $total packages"
    done_count=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 |
        while IFS= read -r line; do
            case $line in
            "Setting up "*)
                done_count=$((done_count + 1))
                name=${line#Setting up }
                echo "setup: [$done_count/$total] set up ${name%% *}"
                ;;
            E:* | W:*) echo "setup: $line" ;;
            esac
        done || true
    # The pipe hides apt's own status; a package still missing is the failure to report.
    still=()
    for p in "${missing[@]}"; do
        [[ $p == npm ]] && { command -v npm >/dev/null || still+=(npm); continue; }
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || still+=("$p")
    done
    if ((${#still[@]})); then
        echo "setup: apt-get could not install: ${still[*]}" >&2
        exit 1
    fi
fi

# npm ci only when the lock file changed since the last install, or the tests now need the packages
# a run leaves out (the browser driver).
stamp=node_modules/.quillet-lock
stamp_set=node_modules/.quillet-set
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp" ||
    [[ $set_name == all && $(cat "$stamp_set" 2>/dev/null || echo all) != all ]]; then
    if [[ $set_name == run ]]; then
        echo "setup: installing the chart library (npm)"
        npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null
    else
        echo "setup: installing the chart library and the browser driver of the tests (npm)"
        npm ci --no-audit --no-fund --loglevel=error >/dev/null
    fi
    cp package-lock.json "$stamp"
    echo "$set_name" >"$stamp_set"
fi
