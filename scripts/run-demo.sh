#!/usr/bin/env bash
# Opens the window beside a local stand-in for an AWS IoT endpoint, for trying it without a
# cloud account: mosquitto on localhost:8883 with TLS and client certificates, demo
# certificates under the window's default file names in the working directory, and OpenSSL
# pointed at the demo CA. Type "localhost" as endpoint and press Connect, Subscribe, Publish.
#   Usage: scripts/run-demo.sh BUILD_DIR [program options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
demo=$build/demo
mkdir -p "$demo"
[[ -f $demo/certs/ca.pem ]] || "$root/tests/peers/make-certs.sh" "$demo/certs" >/dev/null
cp "$demo/certs/client.pem" "$demo/amazon-certificate.pem.crt"
cp "$demo/certs/client.key" "$demo/amazon-private.pem.key"
cat >"$demo/mosquitto.conf" <<CONF
user root
listener 8883 127.0.0.1
cafile $demo/certs/ca.pem
certfile $demo/certs/server.pem
keyfile $demo/certs/server.key
require_certificate true
allow_anonymous true
CONF
mosquitto -c "$demo/mosquitto.conf" >"$demo/mosquitto.log" 2>&1 &
broker=$!
trap 'kill $broker 2>/dev/null' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8883) 2>/dev/null && break; sleep 0.05; done
kill -0 $broker 2>/dev/null || { echo "run-demo: mosquitto did not start:" >&2; cat "$demo/mosquitto.log" >&2; exit 1; }
cd "$demo"
SSL_CERT_FILE=$demo/certs/ca.pem "$build/app/vyn-client-iot" "${@:2}"
