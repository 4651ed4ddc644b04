#!/usr/bin/env bash
# Runs every benchmark program of a build with its defaults; the echo benchmark gets a local
# python3-websockets echo server on a free port.   Usage: scripts/run-bench.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
for program in "$build"/bench/bench_*; do
  [[ -x $program ]] || continue
  [[ $(basename "$program") == bench_mqtt_pub* ]] && continue  # below, with its brokers
  if [[ $(basename "$program") == bench_ws_echo ]]; then
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    /usr/bin/python3 "$root/tests/peers/ws-echo-server.py" --port "$port" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
    "$program" --port "$port" || status=$?
    kill "$server"
    [[ ${status:-0} -eq 0 ]] || exit "$status"
  else
    "$program"
  fi
done
"$root/scripts/run-bench-mqtt.sh" "$build"
