"""Listeners on both loopback addresses for the test servers.

The tests reach their servers by the name "localhost", which a standard Debian /etc/hosts gives
as ::1 first and 127.0.0.1 second. Our client tries each address in turn, but a proxy that
resolves the name (microsocks, for SOCKS 5) tries only the first; so a server listens on both.
A machine without an IPv6 loopback gets the IPv4 listener alone.
"""
import errno
import socket
import ssl
import threading
from http.server import ThreadingHTTPServer

ADDRESSES = (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6))


def _on_each_address(make):
    made = []
    for host, family in ADDRESSES:
        try:
            made.append(make(host, family))
        except OSError as e:
            if family != socket.AF_INET6 or e.errno not in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                raise
    return made


def _run_all(loops):
    for loop in loops[1:]:
        threading.Thread(target=loop, daemon=True).start()
    loops[0]()


def server_context(cert, key):
    """The TLS context of a test server given a certificate, or None for a plain one."""
    if not cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def listeners(port):
    """Listening sockets on 127.0.0.1 and, where the machine has it, ::1, both on `port`."""
    return _on_each_address(lambda host, family: socket.create_server((host, port), family=family))


def accept_forever(socks, handle):
    """Runs handle(conn) on a thread of its own for every connection accepted on any of socks."""

    def accept_loop(sock):
        def loop():
            while True:
                conn, _ = sock.accept()
                threading.Thread(target=handle, args=(conn,), daemon=True).start()
        return loop

    _run_all([accept_loop(sock) for sock in socks])


def http_servers(port, handler, wrap=lambda sock: sock):
    """ThreadingHTTPServers for `handler` on both loopback addresses; `wrap` turns each listening
    socket into the one that serves (a TLS context's wrap_socket, say)."""

    def make(host, family):
        server = type("Server", (ThreadingHTTPServer,), {"address_family": family})((host, port), handler)
        server.socket = wrap(server.socket)
        return server

    return _on_each_address(make)


def serve_forever(servers):
    """Serves every server of http_servers until the process ends."""
    _run_all([server.serve_forever for server in servers])


def pump(source, sink, seen=None):
    """Copies source to sink until either ends, then shuts both down; the length of each chunk
    goes to seen (a list) when given."""
    try:
        while data := source.recv(65536):
            if seen is not None:
                seen.append(len(data))
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
