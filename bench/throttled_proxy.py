#!/usr/bin/env python3
"""A loopback TCP relay to another loopback port whose replies share one
link of a fixed rate (100 Mbit/s by default): what a client on a slow line
sees of a fast server. The requests pass unthrottled (they are tiny).

The rate is held by one token bucket for all connections together, with a
burst of 64 KiB, as a single line would be. It stops by itself after
--seconds.
"""

import argparse
import socket
import socketserver
import threading
import time

from loopback_service import serve

PIECE = 16 * 1024
BURST = 64 * 1024


class Link:
    """Hands out the right to send, at `rate` bytes per second."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.tokens = BURST
        self.stamp = time.monotonic()

    def take(self, count):
        with self.lock:
            now = time.monotonic()
            self.tokens = min(BURST, self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            self.tokens -= count
            wait = -self.tokens / self.rate if self.tokens < 0 else 0.0
        if wait > 0:
            time.sleep(wait)


def pump(source, sink, link=None):
    try:
        while True:
            data = source.recv(PIECE)
            if not data:
                break
            if link:
                link.take(len(data))
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.server.target), timeout=60)
        except OSError:
            return
        with upstream:
            self.request.settimeout(60)
            forward = threading.Thread(target=pump, args=(self.request, upstream), daemon=True)
            forward.start()
            pump(upstream, self.request, self.server.link)
            forward.join(timeout=60)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--target", type=int, required=True, help="the loopback port relayed to")
    parser.add_argument("--port-file", required=True, help="where the chosen port is written once listening")
    parser.add_argument("--mbit", type=float, default=100, help="the link's rate in Mbit/s")
    parser.add_argument("--seconds", type=float, default=600, help="the relay stops after this long")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.target = args.target
    server.link = Link(args.mbit * 1e6 / 8)
    serve(server, args.port_file, args.seconds, "throttled proxy")


if __name__ == "__main__":
    main()
