#!/usr/bin/env python3
"""The verified mode's time rules, end to end: builds whose transfers may
take a short base time before they must keep a floor rate, and whose lines
may take that base plus their size at the floor, all their tries together.
Against a server that trickles a listed file (one request, ended by the
floor, its bytes kept as a partial file, which the next run continues with
a range request), one that trickles the list (ended by the floor although
its bound would allow hours), one that is slow but steady above the floor
(it installs), and two lines at once to a host that drops every SYN (one
connect wait in all: a connect that got no answer is not fetched again).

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
from loopback_http import (IO_TIMEOUT, SERVER_LIFETIME, FullListener, close_after_reply, read_request,  # noqa: E402
                           request_target)
from outcome import tell  # noqa: E402
import range_server  # noqa: E402

RUN_TIMEOUT = 120
FILE = random.Random(27).randbytes(3000)
TRICKLE_PAUSE = 0.25   # one byte this often: far below any floor
TRICKLE_LIMIT = 100.0  # seconds the trickle would go on without a deadline
LIST_PAUSE = 1.0       # the list's bytes this far apart: its bound would allow hours
SYN_FILE_SIZE = 40000  # a line whose budget is far past the wide build's base
BIG = random.Random(37).randbytes((1 << 20) + 777)  # a file with a block index
BLOCK = 8192           # the index's blocks of a file of BIG's size
CHANGED_BLOCKS = 12    # blocks of BIG the old file lacks, far apart: one range each
RANGE_WAIT = 2.0       # before each answer: inside a range's own time
WHOLE_PIECE, WHOLE_PAUSE = 64 << 10, 0.23  # the whole file in about 3.7 s: past one range's 3 s
STEADY_PIECES = 20     # the whole file in this many pieces...
STEADY_PAUSE = 0.25    # ...this far apart: past the base, above the floor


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
                if target == b"/quenlit/files.txt" and self.mode == "trickle list":
                    self.trickle(conn, self.replies[target], LIST_PAUSE)
                elif target in self.replies:
                    conn.sendall(self.replies[target])
                elif target is not None and target.startswith(b"/f/"):
                    self.send_file(conn, bytes(received))
                else:
                    conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                close_after_reply(conn)
            except OSError:
                pass

    def trickle(self, conn, reply, pause):
        """The reply's head at once, then its body a byte at a time."""
        head, body = reply.split(b"\r\n\r\n", 1)
        conn.sendall(head + b"\r\n\r\n")
        end = time.monotonic() + TRICKLE_LIMIT
        for byte in body:
            if self.stopping.is_set() or time.monotonic() > end:
                return
            time.sleep(pause)
            conn.sendall(bytes([byte]))

    def send_file(self, conn, request):
        if self.mode == "trickle":
            self.trickle(conn, ok(FILE), TRICKLE_PAUSE)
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


def changed(data, blocks):
    """data with the first bytes of each of `blocks` turned over."""
    out = bytearray(data)
    for block in blocks:
        for at in range(block * BLOCK, block * BLOCK + 16):
            out[at] ^= 0x5A
    return bytes(out)


def publish(publish_exe, key, files, base, work):
    """The list and its signature of `files` ({name: bytes}) published for
    `base` by quenlit-publish with `key`, and what is served ({path: bytes})."""
    src, out = work / "src", work / "out"
    src.mkdir(parents=True)
    for name, data in files.items():
        (src / name).write_bytes(data)
    subprocess.run([publish_exe, "--base-url", base, "--secret-key", key, str(src), str(out)],
                   capture_output=True, timeout=60, check=True)
    served = {"/files/" + f.name: f.read_bytes() for f in src.iterdir() if f.is_file()}
    return {b"/quenlit/files.txt": ok((out / "files.txt").read_bytes()),
            b"/quenlit/files.txt.minisig": ok((out / "files.txt.minisig").read_bytes())}, served


def rebuild_cases(args, server, cases):
    """A rebuild whose ranges each come just inside what one range alone
    could take ends within the line's budget, and the next run continues
    what it built; a range answered with the whole file has the whole
    file's budget."""
    old = BIG
    blocks = [(i + 1) * (len(BIG) // BLOCK) // (CHANGED_BLOCKS + 1) for i in range(CHANGED_BLOCKS)]
    slow = [("ranges that each come just inside their own time", range_server.MULTI_WHOLE, changed(old, blocks),
             (RANGE_WAIT, len(BIG) + 4096, 0)),
            ("one range answered slowly with the whole file", range_server.IGNORED, changed(old, blocks[:1]),
             (0, WHOLE_PIECE, WHOLE_PAUSE))]
    for about, mode, new, pace in slow:
        with range_server.RangeServer({}, 0, mode) as files:
            base = f"http://127.0.0.1:{files.server_address[1]}/files"
            name = "rebuild-" + mode.replace(" ", "-")
            app = cases.folder(name, args.fast_updater)
            (app / "big.pak").write_bytes(old)
            server.replies, files.files = publish(args.publish, args.publish_key, {"big.pak": new}, base,
                                                  cases.work / (name + "-published"))
            files.pace = {"/files/big.pak": pace}
            done, took = run(app / "quenlit-updater", app)
            asked = [value for target, value, _ in files.log if target.split("?")[0] == "/files/big.pak"]
            problems = []
            if mode == range_server.IGNORED:
                # Taken as the whole file, within the whole file's time.
                if done.stdout != console(b"OK\r\nUpdating: big.pak .. OK", (b"big.pak",)):
                    problems.append(f"stdout {done.stdout!r}")
                if (app / "big.pak").read_bytes() != new:
                    problems.append("big.pak is not the listed file")
                if len(asked) != 1:
                    problems.append(f"the file was asked for {asked}, expected one range")
                cases.tell(about + " installs", problems)
                continue
            if done.stdout != console(b"ERROR\r\n", (b"big.pak",)):
                problems.append(f"stdout {done.stdout!r}")
            if took > 2 * args.fast_budget:
                problems.append(f"the run took {took:.1f} s; the line may take {args.fast_budget} s")
            kept = partials(app)
            have = kept[0].stat().st_size if len(kept) == 1 else 0
            if not 0 < have < len(new) or kept[0].read_bytes() != new[:have]:
                problems.append(f"partial files {[(p.name, p.stat().st_size) for p in kept]}")
            cases.tell(about + " end within the line's budget, the file's start kept", problems)

            files.pace = {}
            files.log.clear()
            done, _ = run(app / "quenlit-updater", app)
            asked = [value for target, value, _ in files.log if target.split("?")[0] == "/files/big.pak"]
            problems = []
            if done.stdout != console(b"OK\r\nUpdating: big.pak .. OK", (b"big.pak",)):
                problems.append(f"stdout {done.stdout!r}")
            if (app / "big.pak").read_bytes() != new:
                problems.append("big.pak is not the listed file")
            if asked != [f"bytes={have}-"]:
                problems.append(f"the file was asked for {asked}, expected the rest from byte {have}")
            cases.tell("the next run continues what the rebuild built", problems)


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


def console(outcome, names=(b"a.bin",)):
    lines = b"".join(b"Downloading: " + name + b" .. " + outcome + b"\r\n\r\n" for name in names)
    return b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\n" + lines + b"\r\nPress Enter to continue...\r\n"


# A list that did not come: as the plain program shows it.
LIST_FAILED = b"Quenlit updater v1.1b\r\nGetting update list .. \r\n\r\nPress Enter to continue...\r\n"


def run(exe, folder):
    started = time.monotonic()
    done = subprocess.run([str(exe)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT, cwd=folder,
                          env={k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")})
    took = time.monotonic() - started
    print(f"(the run took {took:.1f} s)", flush=True)
    return done, took


def partials(folder):
    return [p for p in Path(folder).iterdir() if p.name.startswith(".quenlit-partial-")]


class Cases:
    """The runs, each in a folder of its own, and their tally."""

    def __init__(self, work):
        self.work = work
        self.passed = self.failed = 0

    def folder(self, name, updater):
        folder = self.work / name
        folder.mkdir()
        shutil.copy2(updater, folder / "quenlit-updater")
        return folder

    def tell(self, name, problems):
        if tell(name, problems):
            self.passed += 1
        else:
            self.failed += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="the verified build with the short deadlines")
    parser.add_argument("--keys", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--base", type=float, required=True, help="the build's base time in seconds")
    parser.add_argument("--deadline", type=float, required=True,
                        help="seconds the build allows the test file (its base plus 3000 bytes at its floor)")
    parser.add_argument("--wide-updater", required=True,
                        help="the same with a longer base, far above what the machine's load may add")
    parser.add_argument("--wide-base", type=float, required=True)
    parser.add_argument("--fast-updater", help="the same with a floor high enough for a file with an index")
    parser.add_argument("--fast-budget", type=float, help="seconds its budget allows that file")
    parser.add_argument("--publish", help="quenlit-publish, for the rebuild cases (none: they are left out)")
    parser.add_argument("--publish-key", help="the secret key it signs with, one the updaters know")
    args = parser.parse_args()

    target = b"/f/a.bin?size=%d&sha256=%s&f=a.bin" % (len(FILE), hashlib.sha256(FILE).hexdigest().encode())
    listing = b"http://127.0.0.1:%d%s\r\n" % (args.port, target)
    file_list = {b"/quenlit/files.txt": ok(listing), b"/quenlit/files.txt.minisig": ok(signed(listing, args.keys))}
    server = FileServer(args.port, file_list)
    cases = Cases(Path(tempfile.mkdtemp(prefix="quenlit-deadlines-")))
    try:
        work = cases.folder("trickle", args.updater)
        server.mode = "trickle"
        done, took = run(work / "quenlit-updater", work)
        problems = []
        if done.stdout != console(b"ERROR\r\n"):
            problems.append(f"stdout {done.stdout!r}")
        # The floor ends it soon after the base; its cut is not continued in
        # the same run. Generous: without the floor the trickle would go on
        # for minutes.
        asked = [r for r in server.requests if request_target(r) == target]
        if len(asked) != 1:
            problems.append(f"{len(asked)} requests of the file, expected one")
        if took > args.deadline + 15:
            problems.append(f"the run took {took:.1f} s; the line may take {args.deadline} s")
        kept = partials(work)
        if len(kept) != 1 or not 0 < kept[0].stat().st_size < len(FILE):
            problems.append(f"partial files {[(p.name, p.stat().st_size) for p in kept]}")
        elif kept[0].read_bytes() != FILE[:kept[0].stat().st_size]:
            problems.append("the partial file does not hold the start of the file")
        have = kept[0].stat().st_size if len(kept) == 1 else 0
        cases.tell("a trickling server ends in ERROR soon after the base, in one request, its bytes kept", problems)

        server.mode = "whole"
        server.requests.clear()
        done, _ = run(work / "quenlit-updater", work)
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
        cases.tell("the next run continues the kept bytes", problems)

        steady = cases.folder("steady", args.updater)
        server.mode = "steady"
        done, _ = run(steady / "quenlit-updater", steady)
        problems = []
        if done.stdout != console(b"OK\r\nUpdating: a.bin .. OK"):
            problems.append(f"stdout {done.stdout!r}")
        if not (steady / "a.bin").exists() or (steady / "a.bin").read_bytes() != FILE:
            problems.append("a.bin is not the listed file")
        cases.tell("a slow but steady server above the floor installs", problems)

        slow_list = cases.folder("list", args.updater)
        server.mode = "trickle list"
        server.requests.clear()
        done, took = run(slow_list / "quenlit-updater", slow_list)
        problems = []
        if done.stdout != LIST_FAILED:
            problems.append(f"stdout {done.stdout!r}")
        if took > args.base + 15:
            problems.append(f"the run took {took:.1f} s; the list's floor ends it after {args.base} s")
        if any(request_target(r) == target for r in server.requests):
            problems.append("a file was requested")
        cases.tell("a list sent a byte at a time ends in ERROR soon after the base, whatever its bound", problems)

        silent = FullListener()
        try:
            names = (b"b.bin", b"c.bin")
            # Hashes of their own: lines of one hash would not be fetched at once.
            lines = b"".join(b"http://127.0.0.1:%d/%s?size=%d&sha256=%s&f=%s\r\n" %
                             (silent.port, name, SYN_FILE_SIZE, name[:1].hex().encode() * 32, name)
                             for name in names)
            server.replies = {b"/quenlit/files.txt": ok(lines),
                              b"/quenlit/files.txt.minisig": ok(signed(lines, args.keys))}
            server.mode = "whole"
            dropped = cases.folder("syn", args.wide_updater)
            done, took = run(dropped / "quenlit-updater", dropped)
            problems = []
            if not silent.full:
                problems.append("the listener's accept queue did not fill")
            if done.stdout != console(b"ERROR\r\n", names):
                problems.append(f"stdout {done.stdout!r}")
            # Both lines wait at once, once: a connect that got no answer is
            # not fetched again alone. Again, one after the other, would take
            # three waits.
            if took > 2 * args.wide_base:
                problems.append(f"the run took {took:.1f} s; one connect wait is {args.wide_base} s")
            cases.tell("two lines at once to a host that drops every SYN take one connect wait", problems)
        finally:
            silent.close()
            server.replies = file_list

        if args.publish:
            rebuild_cases(args, server, cases)
    finally:
        server.stop()
        shutil.rmtree(cases.work, ignore_errors=True)
    print(f"{cases.passed} passed, {cases.failed} failed")
    return 1 if cases.failed else 0


if __name__ == "__main__":
    sys.exit(main())
