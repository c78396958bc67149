"""What every scripted loopback server of the tests does with one HTTP
exchange: take the request, find its target, and after the reply wait for
the client to close."""

import socket


def read_request(sock, into):
    """Receives into the bytearray `into` until the request's header has
    ended or the client stops sending; a socket error ends it as well."""
    try:
        while b"\r\n\r\n" not in into:
            chunk = sock.recv(65536)
            if not chunk:
                return
            into += chunk
    except OSError:
        pass


def request_target(request):
    """The target of the request line, spaces inside it included; None
    without one."""
    line = bytes(request).split(b"\r\n", 1)[0]
    if b" " not in line:
        return None
    rest = line.split(b" ", 1)[1]
    cut = rest.rfind(b" HTTP/")
    return rest[:cut] if cut >= 0 else rest


def close_after_reply(sock, into=None):
    """Half-closes, then takes what the client still sends (kept in `into`
    when given) until it closes: closing on unread bytes would reset the
    connection instead."""
    try:
        sock.shutdown(socket.SHUT_WR)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return
            if into is not None:
                into += chunk
    except OSError:
        pass
