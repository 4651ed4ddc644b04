#!/usr/bin/python3
"""A WebSocket echo server (python3-websockets) that admits only an opening request carrying
"Authorization: Bearer <JWT>" that python3-jwt accepts; any other gets 401 and no upgrade.

  ws-bearer-server.py --port P --jwt-alg ES256 --jwt-key KEY

KEY as jwt_check.py takes it: a PEM public key file for RS and ES, the secret for HS.
Prints one JSON line per event: refused (why), open (the token's claims), msg (the text).
"""
import argparse
import asyncio
import http
import json

import websockets

import jwt_check

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--jwt-alg", required=True)
parser.add_argument("--jwt-key", required=True)
args = parser.parse_args()


def log(entry):
    print(json.dumps(entry), flush=True)


async def check_bearer(path, headers):
    try:
        claims = jwt_check.bearer_claims(headers.get("Authorization"), args.jwt_key, args.jwt_alg)
    except Exception as e:
        log({"ev": "refused", "why": f"{type(e).__name__}: {e}"})
        return http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", "Bearer")], b"bearer token refused"
    log({"ev": "open", "path": path, "claims": claims})
    return None


async def echo(ws, path):
    async for message in ws:
        log({"ev": "msg", "text": message})
        await ws.send(message)


async def main():
    async with websockets.serve(echo, "127.0.0.1", args.port, process_request=check_bearer):
        await asyncio.Future()


asyncio.run(main())
