#!/usr/bin/env python3
"""A small update server for the demo: serves an update list and sample files
on 127.0.0.1, or the files of a folder (--root), and stops by itself after a
while."""

import argparse
import http.server
import os
import threading

SAMPLES = {
    "/files/readme.txt": b"Quenlit 2.4 - release notes\r\nEverything is up to date.\r\n",
    "/files/quenlit.dat": bytes(range(256)) * 64,
    "/files/tiny.dat": b"abc",
}


def make_list(port):
    base = f"http://127.0.0.1:{port}"
    return (
        f"{base}/files/readme.txt?f=readme.txt\r\n"
        f"{base}/files/quenlit.dat?f=quenlit.dat\r\n"
        f"{base}/files/tiny.dat?f=tiny.dat\r\n"
        f"{base}/files/gone.dat?f=gone.dat\r\n"
    ).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if self.server.root is not None:
            body = self.from_root(path)
        else:
            body = make_list(self.server.server_port) if path == "/quenlit/files.txt" else SAMPLES.get(path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def from_root(self, path):
        """The bytes of the file the path names below the root, read afresh
        for every request; nothing for anything else."""
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--root", help="serve the files below this folder instead of the samples")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.root = args.root
    threading.Timer(args.seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
