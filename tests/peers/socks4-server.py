#!/usr/bin/python3
"""A SOCKS 4 / 4A proxy for the e2e tests (microsocks speaks SOCKS 5 only).

  socks4-server.py --port P [--userid NAME]

Logs one JSON line per request: version 4 or 4a, destination, user id. A user id other than
the required one is refused with code 0x5D.
"""
import argparse
import json
import socket
import threading

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--userid")
args = parser.parse_args()


def read_until_nul(conn):
    data = b""
    while not data.endswith(b"\0"):
        chunk = conn.recv(1)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data[:-1].decode("latin-1")


def serve(conn):
    try:
        head = b""
        while len(head) < 8:
            head += conn.recv(8 - len(head))
        port = int.from_bytes(head[2:4], "big")
        ip = socket.inet_ntoa(head[4:8])
        userid = read_until_nul(conn)
        version, host = "4", ip
        if head[4:7] == b"\0\0\0" and head[7] != 0:
            version, host = "4a", read_until_nul(conn)
        print(json.dumps({"version": version, "host": host, "port": port, "userid": userid}), flush=True)
        if args.userid is not None and userid != args.userid:
            conn.sendall(b"\0\x5d" + b"\0" * 6)
            conn.close()
            return
        target = socket.create_connection((host, port))
        conn.sendall(b"\0\x5a" + b"\0" * 6)
        threading.Thread(target=loopback.pump, args=(conn, target), daemon=True).start()
        loopback.pump(target, conn)
    except Exception:
        conn.close()


loopback.accept_forever(loopback.listeners(args.port), serve)
