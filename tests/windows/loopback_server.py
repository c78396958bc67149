"""A scripted HTTP server on 127.0.0.1 for the Windows tests: each request
target gets fixed reply bytes (a 404 when the target is unknown), every
request is recorded, and the server stops by itself after a bounded time."""

import socket
import socketserver
import threading
import time

IO_TIMEOUT = 20
LIFETIME = 120


def ok(body):
    return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


NOT_FOUND = b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"


def request_target(request):
    line = request.split(b"\r\n", 1)[0]
    parts = line.split(b" ", 1)
    if len(parts) < 2:
        return None
    cut = parts[1].rfind(b" HTTP/")
    return parts[1][:cut] if cut >= 0 else parts[1]


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        received = b""
        try:
            while b"\r\n\r\n" not in received:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
            self.server.requests.append(received)
            sock.sendall(self.server.replies.get(request_target(received), NOT_FOUND))
            # Closing with unread bytes would reset the connection; let the
            # client close first.
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        except OSError:
            pass


class LoopbackServer(socketserver.TCPServer):
    allow_reuse_address = True
    timeout = 0.1

    def __init__(self, port, replies):
        self.replies = replies
        self.requests = []
        self._stop = threading.Event()
        super().__init__(("127.0.0.1", port), _Handler)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        deadline = time.monotonic() + LIFETIME
        while not self._stop.is_set() and time.monotonic() < deadline:
            self.handle_request()

    def handle_error(self, request, client_address):
        pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(LIFETIME)
        self.server_close()
