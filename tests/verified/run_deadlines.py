#!/usr/bin/env python3
"""The verified mode's deadlines, end to end: a build whose transfers may
take a short base time plus their bytes at a floor rate, against a server
that trickles a listed file (it must end with ERROR in time and keep what
came as a partial file, which the next run continues with a range request),
and against one that is slow but steady above the floor (it installs).

The server here answers by hand, so that a continued request gets the 206
its Range header asks for, whatever the partial file held."""

import argparse
import hashlib
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import IO_TIMEOUT, SERVER_LIFETIME, close_after_reply, read_request, request_target  # noqa: E402
from outcome import tell  # noqa: E402

RUN_TIMEOUT = 120
FILE = random.Random(27).randbytes(3000)
TRICKLE_PAUSE = 0.25   # one byte this often: far below any floor
TRICKLE_LIMIT = 100.0  # seconds the trickle would go on without a deadline
TRIES = 4              # a first try, and a cut one continued three times
STEADY_PIECES = 20     # the whole file in this many pieces...
STEADY_PAUSE = 0.1     # ...this far apart: above the floor


class FileServer:
    """Serves the signed list and its one file on 127.0.0.1:`port`; the file
    as `mode` says: "trickle", "steady" or "whole" (a range request gets its
    206)."""

    def __init__(self, port, replies):
        self.replies = replies
        self.mode = "whole"
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.1)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join(SERVER_LIFETIME)
        self.listener.close()

    def serve(self):
        deadline = time.monotonic() + SERVER_LIFETIME
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(IO_TIMEOUT)
            received = bytearray()
            read_request(conn, received)
            self.requests.append(bytes(received))
            target = request_target(received)
            try:
                if target in self.replies:
                    conn.sendall(self.replies[target])
                elif target is not None and target.startswith(b"/f/"):
                    self.send_file(conn, bytes(received))
                else:
                    conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                close_after_reply(conn)
            except OSError:
                pass

    def send_file(self, conn, request):
        if self.mode == "trickle":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(FILE))
            end = time.monotonic() + TRICKLE_LIMIT
            for byte in FILE:
                if self.stopping.is_set() or time.monotonic() > end:
                    return
                time.sleep(TRICKLE_PAUSE)
                conn.sendall(bytes([byte]))
        elif self.mode == "steady":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(FILE))
            piece = len(FILE) // STEADY_PIECES
            for at in range(0, len(FILE), piece):
                time.sleep(STEADY_PAUSE)
                conn.sendall(FILE[at:at + piece])
        else:
            asked = re.search(rb"\r\nRange: bytes=(\d+)-\r\n", request)
            start = int(asked.group(1)) if asked else 0
            if asked and 0 < start < len(FILE):
                conn.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                             b"Content-Length: %d\r\n\r\n" % (start, len(FILE) - 1, len(FILE), len(FILE) - start) +
                             FILE[start:])
            else:
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(FILE) + FILE)


def signed(data, keys):
    with tempfile.TemporaryDirectory(prefix="quenlit-sign-") as work:
        message = Path(work) / "files.txt"
        message.write_bytes(data)
        subprocess.run(["minisign", "-S", "-s", str(Path(keys) / "a.key"), "-m", str(message),
                        "-t", "timestamp:1700000000\tfile:files.txt"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60, check=True)
        return (Path(work) / "files.txt.minisig").read_bytes()


def ok(body):
    return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def console(outcome):
    return (b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\nDownloading: a.bin .. " + outcome +
            b"\r\n\r\n\r\nPress Enter to continue...\r\n")


def run(exe, folder):
    started = time.monotonic()
    done = subprocess.run([str(exe)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT, cwd=folder,
                          env={k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")})
    took = time.monotonic() - started
    print(f"(the run took {took:.1f} s)", flush=True)
    return done, took


def partials(folder):
    return [p for p in Path(folder).iterdir() if p.name.startswith(".quenlit-partial-")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="the verified build with the short deadlines")
    parser.add_argument("--keys", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--deadline", type=float, required=True,
                        help="seconds the build allows the test file (its base plus 3000 bytes at its floor)")
    args = parser.parse_args()

    target = b"/f/a.bin?size=%d&sha256=%s&f=a.bin" % (len(FILE), hashlib.sha256(FILE).hexdigest().encode())
    listing = b"http://127.0.0.1:%d%s\r\n" % (args.port, target)
    server = FileServer(args.port, {b"/quenlit/files.txt": ok(listing),
                                    b"/quenlit/files.txt.minisig": ok(signed(listing, args.keys))})
    work = Path(tempfile.mkdtemp(prefix="quenlit-deadlines-"))
    passed = failed = 0
    try:
        exe = work / "quenlit-updater"
        shutil.copy2(args.updater, exe)

        server.mode = "trickle"
        done, took = run(exe, work)
        problems = []
        if done.stdout != console(b"ERROR\r\n"):
            problems.append(f"stdout {done.stdout!r}")
        # Each try has its deadline: the first and the three continuations of
        # a cut download. Generous: without it the trickle would go on for
        # minutes.
        if took > TRIES * args.deadline + 30:
            problems.append(f"the run took {took:.1f} s; {TRIES} tries of at most {args.deadline} s each")
        kept = partials(work)
        if len(kept) != 1 or not 0 < kept[0].stat().st_size < len(FILE):
            problems.append(f"partial files {[(p.name, p.stat().st_size) for p in kept]}")
        elif kept[0].read_bytes() != FILE[:kept[0].stat().st_size]:
            problems.append("the partial file does not hold the start of the file")
        have = kept[0].stat().st_size if len(kept) == 1 else 0
        if tell("a trickling server ends in ERROR at the deadline, its bytes kept", problems):
            passed += 1
        else:
            failed += 1

        server.mode = "whole"
        server.requests.clear()
        done, _ = run(exe, work)
        problems = []
        if done.stdout != console(b"OK\r\nUpdating: a.bin .. OK"):
            problems.append(f"stdout {done.stdout!r}")
        if not (work / "a.bin").exists() or (work / "a.bin").read_bytes() != FILE:
            problems.append("a.bin is not the listed file")
        asked = [r for r in server.requests if request_target(r) == target]
        if len(asked) != 1 or b"\r\nRange: bytes=%d-\r\n" % have not in asked[0]:
            problems.append(f"the file's requests {asked}, expected one from byte {have}")
        if partials(work):
            problems.append("a partial file is left")
        if tell("the next run continues the kept bytes", problems):
            passed += 1
        else:
            failed += 1

        steady = work / "steady"
        steady.mkdir()
        shutil.copy2(args.updater, steady / "quenlit-updater")
        server.mode = "steady"
        done, _ = run(steady / "quenlit-updater", steady)
        problems = []
        if done.stdout != console(b"OK\r\nUpdating: a.bin .. OK"):
            problems.append(f"stdout {done.stdout!r}")
        if not (steady / "a.bin").exists() or (steady / "a.bin").read_bytes() != FILE:
            problems.append("a.bin is not the listed file")
        if tell("a slow but steady server above the floor installs", problems):
            passed += 1
        else:
            failed += 1
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
