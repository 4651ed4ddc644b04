#!/usr/bin/python3
"""A stand-in for an AWS IoT device endpoint in the e2e tests: a TLS listener that relays to a
local mosquitto, raw MQTT to its plain listener and WebSocket to its WebSocket listener.
Prints one JSON line per connection with what the service would judge: the negotiated ALPN
name, the client certificate's CN, and for WebSocket the request path, the headers and, for a
presigned URL, whether its Signature Version 4 is valid (checked here, with hashlib and hmac,
against --secret).

  aws-edge.py --port P --cert C --key K --cafile CA --mqtt-port M --ws-port W
              [--secret S --region R]
"""
import argparse
import datetime
import hashlib
import hmac
import json
import socket
import ssl
import threading
import urllib.parse

import loopback

parser = argparse.ArgumentParser()
for name in ("--cert", "--key", "--cafile"):
    parser.add_argument(name, required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mqtt-port", type=int, required=True)
parser.add_argument("--ws-port", type=int, required=True)
parser.add_argument("--secret", default="")
parser.add_argument("--region", default="")
args = parser.parse_args()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
context.load_verify_locations(args.cafile)
context.verify_mode = ssl.CERT_OPTIONAL
context.set_alpn_protocols(["x-amzn-mqtt-ca", "mqtt", "http/1.1"])


def log(entry):
    print(json.dumps(entry), flush=True)


def presign_verdict(target, host):
    """'valid', or why not, for a presigned /mqtt?... target."""
    path, _, query = target.partition("?")
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    given = params.get("X-Amz-Signature", [""])[0]
    # The signed query is what precedes the signature; the session token follows it unsigned.
    signed = query.split("&X-Amz-Signature=")[0]
    stamp = params.get("X-Amz-Date", [""])[0]
    scope = params.get("X-Amz-Credential", [""])[0].split("/")
    if len(scope) != 5 or scope[1] != stamp[:8]:
        return "credential date differs from X-Amz-Date"
    age = datetime.datetime.now(datetime.timezone.utc) - datetime.datetime.strptime(
        stamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    if abs(age.total_seconds()) > 300:
        return "stale X-Amz-Date"
    empty = hashlib.sha256(b"").hexdigest()
    canonical = f"GET\n{path}\n{signed}\nhost:{host}\n\nhost\n{empty}"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, "/".join(scope[1:]),
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + args.secret).encode()
    for part in scope[1:]:
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return "valid" if hmac.compare_digest(expected, given) else "bad signature"


def serve(raw):
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        log({"error": str(e)})
        raw.close()
        return
    cert = conn.getpeercert()
    entry = {"alpn": conn.selected_alpn_protocol(),
             "client_cn": dict(x[0] for x in cert["subject"]).get("commonName") if cert else None}
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4096)
        if not chunk:
            conn.close()
            return
        head += chunk
    port = args.mqtt_port
    if head.startswith(b"GET "):
        while b"\r\n\r\n" not in head:
            head += conn.recv(4096)
        lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
        target = lines[0].split(" ")[1]
        headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        entry.update(path=target, headers=headers)
        if "X-Amz-Signature=" in target:
            entry["sigv4"] = presign_verdict(target, headers.get("Host", ""))
        port = args.ws_port
    log(entry)
    upstream = socket.create_connection(("127.0.0.1", port))
    upstream.sendall(head)
    threading.Thread(target=loopback.pump, args=(upstream, conn), daemon=True).start()
    loopback.pump(conn, upstream)


loopback.accept_forever(loopback.listeners(args.port), serve)
