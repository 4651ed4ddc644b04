#!/usr/bin/python3
"""WebSocket echo server on Debian's python3-websockets (10.4, legacy asyncio API).

  ws-echo-server.py --port P [--cert C --key K [--client-ca CA]] [--subprotocols mqtt,chat] [--deflate SETTINGS]

--deflate turns permessage-deflate on: "on" for the defaults, or a comma list of
server_no_context_takeover, client_no_context_takeover, server_max_window_bits=N and
client_max_window_bits=N.

Plain HTTP GETs (no upgrade) are answered as the transport's own server would: a session for
/vyn/req/auth/session/USER/PASSWORD (lines: id, extensions, protocols), and a binding to this
server for /vyn@lb@client@get@binding.

Echoes every message. Prints one JSON line per event: open (path, subprotocol, the request's
Authorization and Origin headers), msg (length), close (code). The text "__close__ CODE REASON"
makes it close with that code.
"""
import argparse
import asyncio
import http
import json
import ssl

import websockets

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--client-ca")  # require a client certificate this CA issued
parser.add_argument("--subprotocols")
parser.add_argument("--deflate")
args = parser.parse_args()


def log(entry):
    print(json.dumps(entry), flush=True)


async def handler(ws, path):
    peer = ws.transport.get_extra_info("peercert") if args.client_ca else None
    client_cn = dict(field[0] for field in peer["subject"]).get("commonName") if peer else None
    log({"ev": "open", "path": path, "subprotocol": ws.subprotocol, "client_cn": client_cn,
         "authorization": ws.request_headers.get("Authorization"), "origin": ws.request_headers.get("Origin"),
         "extensions": ws.response_headers.get("Sec-WebSocket-Extensions")})
    try:
        async for message in ws:
            log({"ev": "msg", "len": len(message), "text": isinstance(message, str)})
            if isinstance(message, str) and message.startswith("__close__ "):
                _, code, reason = message.split(" ", 2)
                await ws.close(int(code), reason)
                break
            await ws.send(message)
    finally:
        log({"ev": "close", "code": ws.close_code})


async def plain_http(path, headers):
    if "upgrade" in headers.get("Connection", "").lower():
        return None
    log({"ev": "http", "path": path})
    if path.startswith("/vyn/req/auth/session/"):
        return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"SESSION42\r\nnone\r\nnone\r\n"
    if path == "/vyn@lb@client@get@binding":
        body = {"method": "vyn@lb@server@binding", "host": "127.0.0.1", "port": args.port, "ssl": bool(args.cert)}
        return http.HTTPStatus.OK, [("Content-Type", "application/json")], json.dumps(body).encode()
    return http.HTTPStatus.NOT_FOUND, [], b"not found"


async def main():
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.load_verify_locations(args.client_ca)
            context.verify_mode = ssl.CERT_REQUIRED
    subprotocols = args.subprotocols.split(",") if args.subprotocols else None
    extensions = None
    if args.deflate:
        from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
        settings = {}
        for item in args.deflate.split(","):
            name, _, value = item.partition("=")
            if name != "on":
                settings[name] = int(value) if value else True
        extensions = [ServerPerMessageDeflateFactory(**settings)]
    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context, subprotocols=subprotocols,
                                compression=None, extensions=extensions, max_size=None,
                                process_request=plain_http):
        await asyncio.Future()


asyncio.run(main())
