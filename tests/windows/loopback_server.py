"""A scripted HTTP server on 127.0.0.1 for the Windows tests: each request
target gets fixed reply bytes (a 404 when the target is unknown), every
request is recorded, and the server stops by itself after a bounded time."""

import socketserver
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import close_after_reply, read_request, request_target  # noqa: E402

IO_TIMEOUT = 20
LIFETIME = 120


def ok(body):
    return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


NOT_FOUND = b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        received = bytearray()
        read_request(sock, received)
        self.server.requests.append(bytes(received))
        try:
            sock.sendall(self.server.replies.get(request_target(received), NOT_FOUND))
            close_after_reply(sock)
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
