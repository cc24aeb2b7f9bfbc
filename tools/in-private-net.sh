#!/usr/bin/env bash
# Runs a command in a private network namespace where only loopback exists, with its own
# mount namespace so that test resolver files can be bind-mounted over /etc. Nothing a
# test does there can leave the machine. Needs root; without it the command runs as is.
set -euo pipefail
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "note: not isolating the network (needs root, unshare and ip)" >&2
    exec "$@"
fi
exec unshare --net --mount -- bash -c '
    set -e
    ip link set lo up
    mount --make-rprivate /
    # No name server is reachable here; make lookups fail fast instead of timing out.
    conf="$(mktemp)"
    echo "options timeout:1 attempts:1" > "$conf"
    mount --bind "$conf" /etc/resolv.conf
    rm -f "$conf"
    exec "$@"
' bash "$@"
