#!/usr/bin/python3
"""HTTP/2 frames through Debian's python3-h2, for cross-checking the frame engine.

  h2-frames-tool.py server < client-bytes   h2 as a server reads a client's connection
                                             (preface included) and prints its events
  h2-frames-tool.py client < server-bytes   h2 as a client that has sent GET / on stream 1
                                             reads a server's frames and prints its events
  h2-frames-tool.py frames                  prints, as hex, on one line what an h2 client
                                             writes (preface, GET on streams 1, 3 and 5, a
                                             POST on 7, PRIORITY, PING, WINDOW_UPDATE), on
                                             the next what an h2 server writes to answer it

Events are printed one per line, fields separated by blanks, headers as name=value joined
by commas. Exit status 0 unless h2 refused the input (then the last line says why).
"""
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.errors
import h2.settings


def headers_text(headers):
    return ",".join(f"{n}={v}" for n, v in headers)


def describe(event):
    e = event
    if isinstance(e, h2.events.RequestReceived):
        return f"RequestReceived {e.stream_id} {headers_text(e.headers)}"
    if isinstance(e, h2.events.ResponseReceived):
        return f"ResponseReceived {e.stream_id} {headers_text(e.headers)}"
    if isinstance(e, h2.events.TrailersReceived):
        return f"TrailersReceived {e.stream_id} {headers_text(e.headers)}"
    if isinstance(e, h2.events.DataReceived):
        return f"DataReceived {e.stream_id} {len(e.data)} {e.flow_controlled_length} {e.data[:16].decode('latin-1')}"
    if isinstance(e, h2.events.StreamEnded):
        return f"StreamEnded {e.stream_id}"
    if isinstance(e, h2.events.StreamReset):
        return f"StreamReset {e.stream_id} {int(e.error_code)}"
    if isinstance(e, h2.events.PingReceived):
        return f"PingReceived {e.ping_data.decode('latin-1')}"
    if isinstance(e, h2.events.PingAckReceived):
        return f"PingAckReceived {e.ping_data.decode('latin-1')}"
    if isinstance(e, h2.events.RemoteSettingsChanged):
        changed = ",".join(f"{int(k)}={v.new_value}" for k, v in sorted(e.changed_settings.items()))
        return f"RemoteSettingsChanged {changed}"
    if isinstance(e, h2.events.SettingsAcknowledged):
        return "SettingsAcknowledged"
    if isinstance(e, h2.events.WindowUpdated):
        return f"WindowUpdated {e.stream_id} {e.delta}"
    if isinstance(e, h2.events.PriorityUpdated):
        return f"PriorityUpdated {e.stream_id} {e.depends_on} {e.weight} {int(e.exclusive)}"
    if isinstance(e, h2.events.PushedStreamReceived):
        return f"PushedStreamReceived {e.parent_stream_id} {e.pushed_stream_id} {headers_text(e.headers)}"
    if isinstance(e, h2.events.ConnectionTerminated):
        debug = (e.additional_data or b"").decode("latin-1")
        return f"ConnectionTerminated {int(e.error_code)} {e.last_stream_id} {debug}"
    return type(e).__name__


def read_all(conn, data):
    try:
        for event in conn.receive_data(data):
            print(describe(event))
    except h2.exceptions.ProtocolError as error:
        print(f"REFUSED {type(error).__name__}: {error}")
        return 1
    return 0


def config(client_side):
    return h2.config.H2Configuration(client_side=client_side, header_encoding="utf-8")


def serve_ours():
    server = h2.connection.H2Connection(config(False))
    server.initiate_connection()
    return read_all(server, sys.stdin.buffer.read())


def client_of_ours():
    client = h2.connection.H2Connection(config(True))
    client.initiate_connection()
    client.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":path", "/"), (":authority", "example.com")],
                        end_stream=True)
    return read_all(client, sys.stdin.buffer.read())


def frames_of_h2():
    client = h2.connection.H2Connection(config(True))
    server = h2.connection.H2Connection(config(False))
    client.initiate_connection()
    for stream in (1, 3, 5):
        client.send_headers(stream, [(":method", "GET"), (":scheme", "https"), (":path", f"/{stream}"),
                                     (":authority", "example.com")], end_stream=True)
    server.initiate_connection()
    server.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
                            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
    client.send_headers(7, [(":method", "POST"), (":scheme", "https"), (":path", "/7"),
                            (":authority", "example.com")])
    client.send_data(7, b"posted", end_stream=True, pad_length=3)
    client.prioritize(5, weight=32, depends_on=3)
    client.ping(b"client!!")
    client.increment_flow_control_window(777)
    requests = client.data_to_send()
    print(requests.hex())
    server.receive_data(requests)
    big = "v" * 20000  # beyond one frame: HEADERS then CONTINUATION
    server.send_headers(1, [(":status", "200"), ("content-type", "text/plain; charset=utf-8"), ("x-big", big)])
    server.push_stream(1, 2, [(":method", "GET"), (":scheme", "https"), (":path", "/pushed.css"),
                              (":authority", "example.com")])
    server.send_data(1, b"hello ", pad_length=5)
    server.send_data(1, b"world", end_stream=True)
    server.send_headers(2, [(":status", "200")])
    server.send_data(2, b"css", end_stream=True)
    server.send_headers(3, [(":status", "200")])
    for _ in range(3):  # past half of our default window: we give credit back
        server.send_data(3, b"x" * 16000)
    server.send_headers(3, [("grpc-status", "0")], end_stream=True)
    server.reset_stream(5, error_code=h2.errors.ErrorCodes.CANCEL)
    server.reset_stream(7, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
    server.ping(b"h2-ping!")
    server.increment_flow_control_window(1000)
    server.close_connection(error_code=0, additional_data=b"bye", last_stream_id=7)
    print(server.data_to_send().hex())
    return 0


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    modes = {"server": serve_ours, "client": client_of_ours, "frames": frames_of_h2}
    if mode not in modes:
        sys.exit(__doc__)
    sys.exit(modes[mode]())
