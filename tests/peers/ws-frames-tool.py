#!/usr/bin/python3
"""Speaks for the frame layer of Debian's python3-websockets (10.4), a WebSocket implementation
independent of ours, through its sans-I/O server connection in the OPEN state.

One request per line on stdin, one answer per line on stdout:
  parse <hex>             client frames (masked) -> "OPCODE fin=0|1 <payload hex>" per frame,
                          joined by ";", then "error=<text>" if the peer rejected them
  send <op>:<fin>:<hex>...  server frames for the ops (text, binary, cont, ping, pong, close),
                          as hex; for close the payload hex is the 2-byte code plus reason
"""
import sys

from websockets.connection import State
from websockets.frames import Close
from websockets.server import ServerConnection


def parse(hexdata):
    conn = ServerConnection(state=State.OPEN)
    conn.receive_data(bytes.fromhex(hexdata))
    out = [f"{f.opcode.name} fin={int(f.fin)} {f.data.hex()}" for f in conn.events_received()]
    if conn.parser_exc is not None:
        out.append(f"error={conn.parser_exc}")
    return ";".join(out)


def send(ops):
    conn = ServerConnection(state=State.OPEN)
    for op in ops:
        kind, fin, payload = op.split(":")
        data, fin = bytes.fromhex(payload), fin == "1"
        if kind == "text":
            conn.send_text(data, fin)
        elif kind == "binary":
            conn.send_binary(data, fin)
        elif kind == "cont":
            conn.send_continuation(data, fin)
        elif kind == "ping":
            conn.send_ping(data)
        elif kind == "pong":
            conn.send_pong(data)
        elif kind == "close":
            close = Close.parse(data)
            conn.send_close(close.code, close.reason)
    return b"".join(conn.data_to_send()).hex()


for line in sys.stdin:
    words = line.split()
    try:
        print(parse(words[1] if len(words) > 1 else "") if words[0] == "parse" else send(words[1:]), flush=True)
    except Exception as e:  # an answer per request, whatever happens
        print(f"error={e}", flush=True)
