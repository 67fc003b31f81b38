#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the keyring tests inside a private D-Bus session with a real gnome-keyring-daemon whose login
# keyring lives in a temporary home and is unlocked with a password made up here.
#   keyring_session.sh TEST_PROGRAM [ARGS...]
set -euo pipefail
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null ||
    ! command -v secret-tool >/dev/null; then
    echo "skipped: dbus-run-session, gnome-keyring-daemon or secret-tool is not installed" \
        "(Debian packages dbus-daemon, gnome-keyring, libsecret-tools)"
    exit 77
fi
if [[ ${QUILLET_IN_KEYRING_SESSION:-} != 1 ]]; then
    home=$(mktemp -d "${TMPDIR:-/tmp}/quillet-keyring-XXXXXX")
    trap 'rm -rf "$home"' EXIT
    QUILLET_IN_KEYRING_SESSION=1 HOME=$home dbus-run-session -- "$0" "$@" 2> >(grep -v 'fd limit' >&2)
    exit $?
fi
export XDG_RUNTIME_DIR=$HOME/run
mkdir -p "$XDG_RUNTIME_DIR" "$HOME/data"
chmod 700 "$XDG_RUNTIME_DIR"
# The daemon keeps its keyrings in a data folder of its own; it ends when the session's bus does.
eval "$(printf 'keyring-unlock-%s' "$RANDOM" | XDG_DATA_HOME=$HOME/data gnome-keyring-daemon --unlock --components=secrets)"
exec "$@"
