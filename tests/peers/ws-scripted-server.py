#!/usr/bin/python3
"""A WebSocket server that misbehaves on purpose, for what real servers will not do.

  ws-scripted-server.py --port P --mode MODE [--cert PEM --key PEM]
    status200        answers the handshake with 200 OK
    badaccept        answers 101 with a wrong Sec-WebSocket-Accept
    noprotocol       answers 101 correctly but names no subprotocol
    redirect:URL     answers 302 with Location: URL
    nopong           completes the handshake, then never answers pings (reads and drops frames)
    drop             completes the handshake, then closes the TCP connection at once
    fragments        completes the handshake, then sends 1 MiB fragments of one binary message
                     without ever sending its last one
    stopreading      completes the handshake, then never reads again: the client's writes fill
                     the socket buffers and block
With --cert and --key it speaks TLS. Logs one JSON line per request: its path.
"""
import argparse
import base64
import hashlib
import json
import threading

import loopback

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()
context = loopback.server_context(args.cert, args.key)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    print(json.dumps({"path": data.split(b" ")[1].decode("latin-1")}), flush=True)
    headers = {}
    for line in data.decode("latin-1").split("\r\n")[1:]:
        if ": " in line:
            name, value = line.split(": ", 1)
            headers[name.lower()] = value
    return headers


def accept(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def serve(conn):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        headers = read_request(conn)
        if headers is None:
            return
        key = headers.get("sec-websocket-key", "")
        ok = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Accept: {accept(key)}\r\n")
        protocol = headers.get("sec-websocket-protocol")
        mode = args.mode
        if mode == "status200":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        elif mode == "badaccept":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
        elif mode == "noprotocol":
            conn.sendall((ok + "\r\n").encode())
        elif mode.startswith("redirect:"):
            conn.sendall(f"HTTP/1.1 302 Found\r\nLocation: {mode[9:]}\r\n\r\n".encode())
        else:
            if protocol:
                ok += f"Sec-WebSocket-Protocol: {protocol.split(',')[0].strip()}\r\n"
            conn.sendall((ok + "\r\n").encode())
            if mode == "drop":
                return
            if mode == "stopreading":
                threading.Event().wait()
            if mode == "fragments":
                chunk = b"f" * (1 << 20)
                head = bytes([0x7F]) + (1 << 20).to_bytes(8, "big")
                conn.sendall(bytes([0x02]) + head + chunk)  # binary, FIN clear
                while True:
                    conn.sendall(bytes([0x00]) + head + chunk)  # continuation, FIN clear
        while conn.recv(65536):
            pass
    finally:
        conn.close()


loopback.accept_forever(loopback.listeners(args.port), serve)
