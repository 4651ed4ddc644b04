#!/usr/bin/python3
"""Checks JSON Web Tokens with Debian's python3-jwt (PyJWT), a JWT implementation independent
of ours.

As a module, for the test servers:
  bearer_claims(authorization, key, alg) -> the claims of "Bearer <token>", or raises

As a tool, one request per line on stdin, one answer line each on stdout:
  {"alg": "ES256", "key": "<secret text or public key file>", "token": "..."}
  -> {"header": {...}, "payload": {...}}  or  {"error": "<exception class>: <message>"}
printed compact, keys sorted, as jwt-verify.mjs prints them, so the two answers compare as text.

A key names a file for RS and ES (a PEM public key) and is the secret itself for HS. "aud" is
read, not checked; "exp" and "nbf" are checked with a few seconds' leeway for slow machines.
"""
import json
import sys

import jwt

LEEWAY = 5


def key_material(alg, key):
    if alg.startswith("HS"):
        return key.encode()
    with open(key, "rb") as f:
        return f.read()


def decode(token, alg, key):
    return jwt.api_jwt.decode_complete(token, key_material(alg, key), algorithms=[alg], leeway=LEEWAY,
                                       options={"verify_aud": False})


def bearer_claims(authorization, key, alg):
    scheme, _, token = (authorization or "").partition(" ")
    if scheme != "Bearer" or not token:
        raise ValueError("no bearer token")
    return decode(token, alg, key)["payload"]


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            decoded = decode(request["token"], request["alg"], request["key"])
            answer = {"header": decoded["header"], "payload": decoded["payload"]}
        except Exception as e:  # the test wants every refusal as an answer line
            answer = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(answer, sort_keys=True, separators=(",", ":"), ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
