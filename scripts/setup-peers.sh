#!/usr/bin/env bash
# Installs what the end-to-end tests run against: the Debian peers, Node.js (Debian's, only
# when no node is on the machine) and the npm packages of tests/peers (again only when
# package-lock.json changed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh" peers
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  "$root/scripts/setup-deps.sh" node
fi
cd "$root/tests/peers"
stamp=node_modules/.installed-from-lock
if [[ ! -f $stamp || package-lock.json -nt $stamp ]]; then
  npm ci --no-audit --no-fund
  touch "$stamp"
fi
