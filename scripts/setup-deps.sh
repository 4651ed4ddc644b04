#!/usr/bin/env bash
# Installs the Debian packages that the named groups need, skipping what is already there,
# so that a warm machine starts at once.   Usage: scripts/setup-deps.sh GROUP...
set -euo pipefail

declare -A GROUP=(
  [build]="g++ make cmake ninja-build pkg-config libssl-dev zlib1g-dev libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev libboost-dev libmosquitto-dev libpaho-mqtt-dev libcpp-httplib-dev"
  [app]="qt6-base-dev libgl-dev fonts-dejavu-core fonts-dejavu-extra xvfb xauth"
  [fuzz]="clang libclang-rt-14-dev"
  [node]="nodejs npm"
  [peers]="python3-websockets python3-paho-mqtt python3-botocore python3-jwt python3-cryptography python3-hpack python3-h2 openssl tinyproxy microsocks mosquitto mosquitto-clients"
)

wanted=()
for group in "$@"; do
  [[ -n "${GROUP[$group]+x}" ]] || { echo "setup-deps: unknown group '$group'" >&2; exit 2; }
  read -r -a pkgs <<<"${GROUP[$group]}"
  wanted+=("${pkgs[@]}")
done

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup-deps: installing ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
