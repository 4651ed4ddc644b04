#!/usr/bin/env bash
# Runs a command with /etc/hosts as a standard Debian 12 install writes it, where "localhost" is
# ::1 first and 127.0.0.1 second. The file is bind-mounted in a private mount namespace, so the
# machine's own /etc/hosts is never touched. A machine whose localhost is ::1 first already runs
# the command as it is.
#   scripts/with-debian-hosts.sh make test
set -euo pipefail

localhost_first() { getent ahosts localhost | awk 'NR == 1 { print $1 }'; }
if [ "$(localhost_first)" = "::1" ]; then exec "$@"; fi
if [ "$(id -u)" != 0 ]; then
    echo "with-debian-hosts: needs root for a private mount namespace" >&2
    exit 1
fi

hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cat >"$hosts" <<HOSTS
127.0.0.1	localhost
127.0.1.1	$(hostname)

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
HOSTS
chmod 644 "$hosts"

export -f localhost_first
unshare --mount --propagation private bash -c '
    mount --bind "$0" /etc/hosts
    if [ "$(localhost_first)" != "::1" ]; then
        echo "with-debian-hosts: localhost does not resolve to ::1 first here" >&2
        exit 1
    fi
    echo "with-debian-hosts: localhost is $(getent ahosts localhost | awk "{ print \$1 }" | uniq | paste -sd " ")"
    exec "$@"' "$hosts" "$@"
