#!/usr/bin/env bash
# The MQTT client workloads side by side with libmosquitto and paho.mqtt.c: against the sink/flood broker (client
# cost alone) and through a local mosquitto.   Usage: scripts/run-bench-mqtt.sh BUILD_DIR [N]
set -euo pipefail
build=$1
n=${2:-200000}
work=$(mktemp -d)
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
sink=$(free_port)
"$build/bench/mqtt_sink_broker" --port "$sink" --flood "$n" &
pids=$!
broker=$(free_port)
printf 'user root\nlistener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$broker" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids="$pids $!"
trap 'kill $pids 2>/dev/null; rm -rf "$work"' EXIT
wait_port "$sink" && wait_port "$broker" || { echo "run-bench-mqtt: a broker did not start" >&2; cat "$work/mosquitto.log" >&2; exit 1; }

clients=("$build/bench/bench_mqtt_pub")
for peer in libmosquitto paho; do
  [[ -x $build/bench/bench_mqtt_pub_$peer ]] && clients+=("$build/bench/bench_mqtt_pub_$peer")
done
for client in "${clients[@]}"; do
  rows=("--qos 0" "--qos 1" "--qos 1 --window 1 --n $((n / 10))")
  # Ours also with each publish writing to the socket itself (no send queue).
  [[ $client == "${clients[0]}" ]] && rows+=("--qos 0 --backlog 0 --label vyn_direct"
    "--qos 1 --backlog 0 --label vyn_direct" "--qos 1 --window 1 --n $((n / 10)) --backlog 0 --label vyn_direct")
  for args in "${rows[@]}"; do
    echo "sink: $("$client" --port "$sink" --n "$n" $args)"
    echo "mosquitto: $("$client" --port "$broker" --n "$n" $args)"
  done
  for qos in 0 1; do
    echo "flood: $("$client" --port "$sink" --mode sub --qos $qos --n "$n")"
  done
done
# Receiving through mosquitto, fed by our own publisher.
for qos in 0 1; do
  for client in "${clients[@]}"; do
    rm -f "$work/ready"
    "$client" --port "$broker" --mode sub --qos $qos --n "$n" --ready-file "$work/ready" >"$work/sub.log" &
    while [[ ! -e $work/ready ]]; do sleep 0.05; done
    "$build/bench/bench_mqtt_pub" --port "$broker" --qos $qos --n "$n" --label feeder >/dev/null
    wait $!
    echo "mosquitto: $(cat "$work/sub.log")"
  done
done
