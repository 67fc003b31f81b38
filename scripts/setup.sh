#!/usr/bin/env bash
# Installs what building, running and testing Quillet needs on Debian 12: Debian packages through apt
# and the chart library and browser driver through npm. Quiet when everything is there already.
#   scripts/setup.sh          what the program and its tests need
#   scripts/setup.sh --bench  also the tools the benchmarks compare against
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-webengine-dev libqt6webenginecore6-bin libgl-dev
    libgmime-3.0-dev libsqlite3-dev libcli11-dev libgtest-dev libgmock-dev libxxhash-dev
    libjs-modernizr libjs-excanvas
    nodejs chromium xvfb xauth fonts-dejavu-core adwaita-qt6
    dovecot-core dovecot-imapd dovecot-lmtpd isync thunderbird nmh mutt neomutt python3 offlineimap3 getmail6
    claws-mail dovecot-pop3d xdotool
    libgnutls28-dev libsecret-1-dev gnome-keyring libsecret-tools dbus-daemon openssl
    geary evolution evolution-data-server dbus-x11
    clang libclang-rt-14-dev clang-format
    python3 python3-jsonschema
    util-linux iproute2
    dpkg-dev file librsvg2-bin desktop-file-utils appstream man-db groff-base lintian
)
if [[ "${1:-}" == "--bench" ]]; then
    packages+=(mblaze notmuch maildir-utils python3 python3-matplotlib hyperfine time bc linux-perf sqlite3)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Debian's npm package conflicts with the nodejs builds that bundle npm: only ask for it when npm is absent.
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci only when the lock file changed since the last install.
stamp=node_modules/.quillet-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json "$stamp"
fi
