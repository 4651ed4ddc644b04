#!/usr/bin/python3
"""An MQTT broker that misbehaves on purpose, over raw TCP or WebSocket (--ws, subprotocol mqtt).

  mqtt-scripted-broker.py --port P --mode MODE [--ws]
    nopong       CONNACK, then never answers PINGREQ
    nosession    CONNACK with session present 0 every time; acknowledges nothing else
    disconnect5  CONNACK (level 5), then DISCONNECT 0x8B "Server shutting down", then closes
    pack         CONNACK and three PUBLISHes (QoS 0, topic p) in one write, the third cut in two
                 writes; over WebSocket each write is one binary message
"""
import argparse
import asyncio

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", required=True)
parser.add_argument("--ws", action="store_true")
args = parser.parse_args()


def publish(text):
    body = b"\x00\x01p" + text
    return bytes([0x30, len(body)]) + body


def plan(level5):
    """The chunks to send after the CONNECT, each one write (or one WebSocket message)."""
    connack = b"\x20\x03\x00\x00\x00" if level5 else b"\x20\x02\x00\x00"
    if args.mode == "disconnect5":
        return [connack, b"\xe0\x02\x8b\x00"], True
    if args.mode == "pack":
        three = publish(b"third")
        return [connack + publish(b"first") + publish(b"second") + three[:4], three[4:]], False
    return [connack], False


async def serve(read, write, close):
    first = await read()
    if not first:
        return
    level5 = len(first) > 8 and first[8] == 5  # protocol level after "\x00\x04MQTT"
    chunks, then_close = plan(level5)
    for chunk in chunks:
        await write(chunk)
    if then_close:
        await close()
        return
    while await read():  # swallow everything else: no PINGRESP, no acknowledgements
        pass


async def tcp_handler(reader, writer):
    async def read():
        return await reader.read(65536)

    async def write(data):
        writer.write(data)
        await writer.drain()

    async def close():
        writer.close()

    try:
        await serve(read, write, close)
    finally:
        writer.close()


async def ws_handler(ws, path):
    async def read():
        try:
            return await ws.recv()
        except Exception:
            return b""

    async def write(data):
        await ws.send(data)

    async def close():
        await ws.close()

    await serve(read, write, close)


async def main():
    if args.ws:
        import websockets
        async with websockets.serve(ws_handler, "127.0.0.1", args.port, subprotocols=["mqtt"], compression=None):
            await asyncio.Future()
    else:
        server = await asyncio.start_server(tcp_handler, "127.0.0.1", args.port)
        async with server:
            await server.serve_forever()


asyncio.run(main())
