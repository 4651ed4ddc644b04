#!/usr/bin/python3
"""An HTTP CONNECT proxy that lies: after its 200 it sends bytes of its own, in the same write,
as if the server had sent them, then relays the tunnel as a proxy would.

  hostile-proxy.py --port P --append TEXT

TEXT may hold Python escapes (\\r\\n, \\x00). Logs one JSON line per tunnel: its target and the
bytes the client sent through it (so a test can tell that nothing went out).
"""
import argparse
import json
import socket
import threading

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--append", required=True)
args = parser.parse_args()
injected = args.append.encode("latin-1").decode("unicode_escape").encode("latin-1")


def serve(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        target = head.split(b" ")[1].decode("latin-1")
        host, _, port = target.rpartition(":")
        upstream = socket.create_connection((host.strip("[]"), int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + injected)
        sent = []
        relay = threading.Thread(target=loopback.pump, args=(conn, upstream, sent), daemon=True)
        relay.start()
        loopback.pump(upstream, conn)
        relay.join()
        print(json.dumps({"target": target, "client_bytes": sum(sent)}), flush=True)
    except Exception:
        conn.close()


loopback.accept_forever(loopback.listeners(args.port), serve)
