#!/usr/bin/python3
"""A TLS (or plain) echo server for the e2e tests, on Python's ssl module.
Echoes every byte back. Prints one JSON line per accepted connection with the SNI name, the
negotiated ALPN name and TLS version and the client certificate's CN, or the handshake error.

  tls-echo.py --port P [--cert C --key K] [--cafile CA --require-cert] [--alpn a,b]
              [--tls-max 1.2] [--silent] (never answers: holds connections open)
"""
import argparse
import json
import ssl

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--cafile")
parser.add_argument("--require-cert", action="store_true")
parser.add_argument("--alpn")
parser.add_argument("--tls-max")
parser.add_argument("--silent", action="store_true")
args = parser.parse_args()

context = None
sni = {}
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.cafile:
        context.load_verify_locations(args.cafile)
        context.verify_mode = ssl.CERT_REQUIRED if args.require_cert else ssl.CERT_OPTIONAL
    if args.alpn:
        context.set_alpn_protocols(args.alpn.split(","))
    if args.tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2

    def remember_sni(sock, name, ctx):
        sni[id(sock)] = name

    context.sni_callback = remember_sni


def log(entry):
    print(json.dumps(entry), flush=True)


def serve(conn):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
            cert = conn.getpeercert()
            cn = ""
            for field in (cert or {}).get("subject", ()):
                for key, value in field:
                    if key == "commonName":
                        cn = value
            log({"ev": "open", "sni": sni.get(id(conn)), "alpn": conn.selected_alpn_protocol(),
                 "tls": conn.version(), "client_cn": cn})
        else:
            log({"ev": "open"})
        if args.silent:  # swallow whatever comes, answer nothing
            while conn.recv(65536):
                pass
            return
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    except Exception as e:  # a failed handshake or a reset: logged, the server goes on
        log({"ev": "error", "error": str(e)})
    finally:
        conn.close()


socks = loopback.listeners(args.port)
if args.silent and context is not None:
    context = None  # silent means: accept the TCP connection, never say a word
loopback.accept_forever(socks, serve)
