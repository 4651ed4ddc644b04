#!/usr/bin/python3
"""A server that never answers, for the time-limit and cancel tests of the HTTP clients.

Without a certificate it accepts connections and never sends a byte, so a TLS handshake never
completes; with one it completes the handshake, reads whatever comes and never answers. Prints
"connected" for each connection and "handshake done" once its TLS is up.

  silent-server.py --port P [--cert C --key K]
"""
import argparse

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

context = loopback.server_context(args.cert, args.key)


def handle(conn):
    print("connected", flush=True)
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
            print("handshake done", flush=True)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


loopback.accept_forever(loopback.listeners(args.port), handle)
