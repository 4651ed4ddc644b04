#!/usr/bin/python3
"""An HTTP(S) server for the HTTP client tests.
  /status/NNN  answers with status NNN and the body "failure NNN"
  /sse         a server-sent event stream of three events, then the end
  anything else  echoes the request as JSON: method, path, headers, body, the client's port

  http-test-server.py --port P [--cert C --key K [--client-ca CA]] [--jwt-alg ALG --jwt-key KEY]

With --jwt-alg every request must carry "Authorization: Bearer <JWT>" that python3-jwt accepts
(KEY as jwt_check.py takes it), else it gets 401; the echo then holds the token's claims.
"""
import argparse
import json
import time
import ssl
from http.server import BaseHTTPRequestHandler

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--tls-max", choices=["1.2", "1.3"])
parser.add_argument("--client-ca", help="require a client certificate issued by this CA")
parser.add_argument("--jwt-alg")
parser.add_argument("--jwt-key")
args = parser.parse_args()


def bearer_claims(headers):
    """The claims of the request's bearer token; None when it has no valid one."""
    import jwt_check  # here: only this mode needs python3-jwt
    try:
        return jwt_check.bearer_claims(headers.get("Authorization"), args.jwt_key, args.jwt_alg)
    except Exception:
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length).decode("latin-1")
        claims = bearer_claims(self.headers) if args.jwt_alg else None
        if args.jwt_alg and claims is None:
            self.reply(401, b"bearer token refused", "text/plain")
        elif self.path.startswith("/status/"):
            code = int(self.path.split("/")[2])
            self.reply(code, f"failure {code}".encode(), "text/plain")
        elif self.path == "/endless":  # a body that never ends
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"e" * (1 << 20))
            except OSError:
                pass
            self.close_connection = True
        elif self.path == "/stall":  # promises a body, sends a little of it, then nothing
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"s" * 10)
            self.wfile.flush()
            time.sleep(3600)
        elif self.path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for event in ("one", "two", "three"):
                self.wfile.write(f"data: {event}\n\n".encode())
                self.wfile.flush()
            self.close_connection = True
        else:
            echo = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body,
                    "client_port": self.client_address[1]}
            if args.client_ca:
                subject = dict(field[0] for field in self.connection.getpeercert()["subject"])
                echo["client_cn"] = subject.get("commonName")
            if claims is not None:
                echo["claims"] = claims
            self.reply(200, json.dumps(echo).encode(), "application/json")

    def reply(self, code, data, ctype):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer

    def log_message(self, *a):
        pass


wrap = lambda sock: sock
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.client_ca:
        context.load_verify_locations(args.client_ca)
        context.verify_mode = ssl.CERT_REQUIRED
    wrap = lambda sock: context.wrap_socket(sock, server_side=True)
loopback.serve_forever(loopback.http_servers(args.port, Handler, wrap))
