#!/usr/bin/python3
"""An AWS service stand-in that judges Signature Version 4 as AWS does, with Debian's botocore
(SigV4Auth) computing what the service would: from the request as it arrived (the Host header,
the raw request target, the signed headers and the body).

  any request with an Authorization header
      answers 200 with what botocore computes from the request as received, and a verdict:
      "valid", or why AWS would refuse it
  POST /oracle
      botocore's answer for a request that is described, not sent: the method in
      X-Oracle-Method, the URL in X-Oracle-Url, the time stamp in X-Oracle-Date, each signed
      header as an X-Oracle-Header "name:value", the body as this request's body

Answers are lines "field hex-of-value": canonical_request, string_to_sign, authorization,
payload_hash, host, verdict.

  sigv4-service.py --port P --access A --secret S
"""
import argparse
import hashlib
from http.server import BaseHTTPRequestHandler

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import loopback

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--access", required=True)
parser.add_argument("--secret", required=True)
args = parser.parse_args()


def botocore_answer(method, url, headers, body, stamp, region, service):
    auth = SigV4Auth(Credentials(args.access, args.secret), service, region)
    request = AWSRequest(method=method, url=url, headers=headers, data=body)
    request.context["timestamp"] = stamp
    canonical = auth.canonical_request(request)
    to_sign = auth.string_to_sign(request, canonical)
    auth._inject_signature_to_request(request, auth.signature(to_sign, request))
    return {"canonical_request": canonical, "string_to_sign": to_sign,
            "authorization": request.headers["Authorization"],
            "payload_hash": hashlib.sha256(body).hexdigest()}


def parse_authorization(value):
    """(region, service, signed header names) of an AWS4-HMAC-SHA256 Authorization value."""
    algorithm, _, rest = value.partition(" ")
    if algorithm != "AWS4-HMAC-SHA256":
        raise ValueError(f"unknown algorithm {algorithm!r}")
    fields = dict(part.strip().split("=", 1) for part in rest.split(","))
    _access, _day, region, service, _terminator = fields["Credential"].split("/")
    return region, service, fields["SignedHeaders"].split(";")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/oracle":
            # As a server reads header lines: the value without the blanks around it.
            headers = {name: value.strip() for name, value in
                       (line.split(":", 1) for line in self.headers.get_all("X-Oracle-Header", []))}
            url = self.headers["X-Oracle-Url"]
            answer = botocore_answer(self.headers["X-Oracle-Method"], url, headers, body,
                                     self.headers["X-Oracle-Date"], "eu-west-1", "iot")
        else:
            answer = self.judge(body)
        text = "".join(f"{name} {value.encode().hex()}\n" for name, value in answer.items())
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text.encode())

    def judge(self, body):
        host = self.headers.get("Host", "")
        given = self.headers.get("Authorization", "")
        try:
            region, service, signed = parse_authorization(given)
        except (ValueError, KeyError) as e:
            return {"host": host, "verdict": f"malformed Authorization: {e}"}
        missing = [name for name in signed if name not in self.headers]
        if missing:
            return {"host": host, "verdict": "signed headers not sent: " + ",".join(missing)}
        headers = {name: self.headers[name] for name in signed}
        answer = botocore_answer(self.command, "http://" + host + self.path, headers, body,
                                 self.headers.get("X-Amz-Date", ""), region, service)
        if self.headers.get("X-Amz-Content-SHA256") != answer["payload_hash"]:
            verdict = "x-amz-content-sha256 is not the body's hash"
        elif answer["authorization"] != given:
            verdict = "signature does not match"
        else:
            verdict = "valid"
        return {**answer, "host": host, "verdict": verdict}

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_one

    def log_message(self, *_):
        pass


loopback.serve_forever(loopback.http_servers(args.port, Handler))
