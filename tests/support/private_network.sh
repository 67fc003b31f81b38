#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test in a network namespace of its own whose only interface is the loopback, so that the
# chart server's ports from 20000 are the test's own: a Quillet the developer has open, or another
# test run on the same machine, cannot hold them. As root the namespace is made directly (unshare -n);
# others get it inside a user namespace that keeps their own user id (unshare -c --keep-caps -n). Where
# neither works, the test runs on the shared loopback and says so; a test that then finds its port
# taken skips, and ctest shows it as skipped.
#   private_network.sh PROGRAM [ARGUMENTS...]
#   private_network.sh --check      exits 0 when a private namespace can be made here, else 1
if [ "${QUILLET_PRIVATE_NETWORK:-}" != 1 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
        flags=-n
    else
        flags="-c --keep-caps -n"
    fi
    if unshare $flags ip link set lo up 2>/dev/null; then
        [ "$1" = --check ] && exit 0
        QUILLET_PRIVATE_NETWORK=1
        export QUILLET_PRIVATE_NETWORK
        exec unshare $flags sh -c 'ip link set lo up && exec "$@"' private-network "$@"
    fi
fi
[ "$1" = --check ] && exit 1
echo "private_network.sh: no private network namespace can be made here (unshare -n / -rn); the test" \
    "shares the machine's loopback and skips where a port it needs is taken" >&2
exec "$@"
