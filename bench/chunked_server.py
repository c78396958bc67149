#!/usr/bin/env python3
"""A loopback HTTP server that answers GET /NAME with the file NAME sent in
chunked transfer coding (nginx never chunks for an HTTP/1.0 client).

Every response is built in memory before the server starts listening, so
sending costs the server no more than one sendall; what is measured is the
client. The server stops by itself after --seconds.
"""

import argparse
import os
import socket
import socketserver

from loopback_service import serve


def chunked_response(payload: bytes, chunk: int) -> bytes:
    parts = [b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
             b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"]
    for start in range(0, len(payload), chunk):
        piece = payload[start:start + chunk]
        parts.append(b"%x\r\n" % len(piece))
        parts.append(piece)
        parts.append(b"\r\n")
    parts.append(b"0\r\n\r\n")
    return b"".join(parts)


NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\nnot found\n"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        parts = head.split(b"\r\n", 1)[0].split(b" ")
        name = parts[1].lstrip(b"/").split(b"?", 1)[0].decode("latin-1") if len(parts) > 1 else ""
        self.request.sendall(self.server.responses.get(name, NOT_FOUND))
        try:
            self.request.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port-file", required=True, help="where the chosen port is written once listening")
    parser.add_argument("--seconds", type=float, default=600, help="the server stops after this long")
    parser.add_argument("--chunk", type=int, default=1024, help="bytes of data per chunk")
    parser.add_argument("files", nargs="+", help="files to serve, each under its base name")
    args = parser.parse_args()

    responses = {}
    for path in args.files:
        with open(path, "rb") as f:
            responses[os.path.basename(path)] = chunked_response(f.read(), args.chunk)

    server = Server(("127.0.0.1", 0), Handler)
    server.responses = responses
    serve(server, args.port_file, args.seconds, "chunked server")


if __name__ == "__main__":
    main()
