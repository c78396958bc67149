#!/usr/bin/env python3
"""Checks the download progress as a person at a terminal sees it: the real
updater runs in a tmux pseudo-terminal against a server that sends a large
body slowly. While the body is on its way the screen must show how far it has
come; afterwards the screen must hold exactly the run's usual text, a name
in UTF-8 shown as its characters. The same run with standard output going to
a pipe must carry no progress bytes, and the list's bytes of that name.

With the verified updater, a file rebuilt from its old version shows one
progress for the line: what of the new file stands so far, out of its
listed size, growing to it; before that, the old file's bytes read. So
does a large file that comes in ranges at once."""

import argparse
import hashlib
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import NOT_FOUND, Reply, ScriptedServer, http_ok  # noqa: E402
from outcome import tell  # noqa: E402
import range_server  # noqa: E402

BODY = bytes(range(256)) * 4096  # 1 MiB
PIECE = 16 * 1024
EXPECTED_SCREEN = [
    "Quenlit updater v1.1b",
    "Getting update list .. OK",
    "",
    "Downloading: big.dat .. OK",
    "Updating: big.dat .. OK",
    "",
    # A name in UTF-8: its characters on the screen, under Wine too, where
    # only a console write in UTF-16 shows them whatever the code page.
    "Downloading: gone-caf\u00e9.dat .. ERROR",
    "",
    "",
    "",
    "Press Enter to continue...",
]
PROGRESS = re.compile(r"Downloading: big\.dat \.\. \d+\.\d of 1\.0 MiB \(\d+%\)")


def slow_server(port, hold_seconds):
    """Serves the list, a 404 and a large body; halfway through the body it
    waits until `resume` is set (or a bounded time has passed). The server
    carries the two events as `halfway` and `resume`."""
    halfway, resume = threading.Event(), threading.Event()

    def hold():
        halfway.set()
        resume.wait(hold_seconds)

    base = f"http://127.0.0.1:{port}"
    listing = f"{base}/big.dat?f=big.dat\r\n{base}/missing?f=gone-caf\u00e9.dat\r\n".encode()
    half = len(BODY) // 2
    pieces = ([b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY)]
              + [BODY[start:start + PIECE] for start in range(0, half, PIECE)] + [hold]
              + [BODY[start:start + PIECE] for start in range(half, len(BODY), PIECE)])
    server = ScriptedServer({b"/quenlit/files.txt": http_ok(listing), b"/big.dat?f=big.dat": Reply(pieces, pause=0.02)},
                            port=port, default=NOT_FOUND)
    server.halfway, server.resume = halfway, resume
    return server.start()


# A tmux server of this run's own, so that two test runs on one machine do
# not end each other's sessions.
TMUX_SOCKET = f"quenlit-progress-{os.getpid()}"


def tmux(*args):
    return subprocess.run(["tmux", "-L", TMUX_SOCKET, *args], capture_output=True, text=True, timeout=30)


def screen(session):
    lines = tmux("capture-pane", "-p", "-t", session).stdout.split("\n")
    lines = [line.rstrip() for line in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def finish_at_the_prompt(session, rc_file, expected_screen):
    """Waits for the prompt, compares the final screen, answers Enter and
    checks that the program ended with 0: what went wrong, if anything."""
    failures = []
    if not wait_for(lambda: "Press Enter to continue..." in screen(session), 60):
        failures.append("the prompt never appeared")
    final = screen(session)
    if final != expected_screen:
        failures.append("final screen differs:\n  expected " + repr(expected_screen) + "\n  got      " + repr(final))
    tmux("send-keys", "-t", session, "Enter")
    if not wait_for(lambda: os.path.exists(rc_file) and open(rc_file).read().strip() != "", 30):
        failures.append("the program did not end after Enter")
    elif open(rc_file).read().strip() != "0":
        failures.append("exit code " + open(rc_file).read().strip())
    return failures


def check_terminal(exe, folder, port, wrapper):
    server = slow_server(port, hold_seconds=60)
    session = "progress"
    rc_file = os.path.join(folder, "rc")
    tmux("kill-server")
    started = tmux("new-session", "-d", "-s", session, "-x", "100", "-y", "30",
                   f"cd {folder} && {shlex.join(wrapper + ['./' + os.path.basename(exe)])}; echo $? > {rc_file}; sleep 5")
    if started.returncode != 0:
        server.stop()
        return [f"tmux could not start: {started.stderr.strip()}"]
    failures = []
    try:
        if not server.halfway.wait(60):
            return ["the download never reached its middle"]
        seen = wait_for(lambda: any(PROGRESS.search(line) for line in screen(session)), 30)
        progress_screen = screen(session)
        server.resume.set()
        if not seen:
            failures.append("no progress on the screen while the body was arriving:\n  "
                            + "\n  ".join(progress_screen))
        failures += finish_at_the_prompt(session, rc_file, EXPECTED_SCREEN)
        with open(os.path.join(folder, "big.dat"), "rb") as written:
            if written.read() != BODY:
                failures.append("big.dat differs from the body sent")
    finally:
        server.resume.set()
        tmux("kill-server")
        server.stop()
    return failures


def check_pipe(exe, folder, port, wrapper):
    server = slow_server(port, hold_seconds=1.5)  # long enough that a console would show progress
    try:
        result = subprocess.run(wrapper + [exe], cwd=folder, input=b"\n", capture_output=True, timeout=120)
    finally:
        server.stop()
    expected = ("\r\n".join(EXPECTED_SCREEN) + "\r\n").encode()
    failures = []
    if result.stdout != expected:
        failures.append(f"piped output differs:\n  expected {expected!r}\n  got      {result.stdout!r}")
    if result.returncode != 0:
        failures.append(f"exit code {result.returncode}")
    return failures


BLOCK = 8192
REBUILT = random.Random(30).randbytes(4 << 20)
# 16 blocks of the old file differ, spread over it: the rebuild copies the
# rest from it and asks for those in one request.
OLD = bytearray(REBUILT)
for changed in range(16):
    at = changed * 32 * BLOCK + 3 * BLOCK
    OLD[at:at + BLOCK] = bytes(b ^ 0x5A for b in OLD[at:at + BLOCK])
OLD = bytes(OLD)
REBUILD_SCREEN = [
    "Quenlit updater v1.1b",
    "Getting update list .. OK",
    "",
    "Downloading: big.pak .. OK",
    "Updating: big.pak .. OK",
    "",
    "",
    "Press Enter to continue...",
]
LINE_COUNT = re.compile(rb"(?<![:\d.])(\d+\.\d) of 4\.0 MiB \((\d+)%\)")
OLD_FILE_READ = re.compile(rb"old file read: \d+\.\d MiB")


def published_big_pak(folder, port, wrapper, publish, key):
    """What the servers serve for a list of big.pak (REBUILT) published by
    quenlit-publish, its index twin included; a failure's text instead."""
    src, out = Path(folder) / "src", Path(folder) / "out"
    src.mkdir()
    (src / "big.pak").write_bytes(REBUILT)
    published = subprocess.run(wrapper + [publish, "--base-url", f"http://127.0.0.1:{port}/files", "--secret-key",
                                          key, str(src), str(out)], capture_output=True, timeout=60)
    if published.returncode != 0:
        return f"quenlit-publish: exit {published.returncode}, {published.stderr!r}"
    files = {"/quenlit/files.txt": (out / "files.txt").read_bytes(),
             "/quenlit/files.txt.minisig": (out / "files.txt.minisig").read_bytes()}
    files.update({f"/files/{name}": (src / name).read_bytes() for name in os.listdir(src)})
    return files


def run_big_pak(exe, folder, port, wrapper, files, pace):
    """The updater on a terminal against a range server of `files` paced by
    `pace`: the failures of its final screen and file, the server's log and
    the bytes the terminal took in while big.pak's line stood."""
    session, raw, go = "rebuild", os.path.join(folder, "raw"), os.path.join(folder, "go")
    rc_file = os.path.join(folder, "rc")
    failures = []
    tmux("kill-server")
    with range_server.RangeServer(files, port, pace=pace) as server:
        try:
            # The program starts once every byte the terminal takes in is kept.
            started = tmux("new-session", "-d", "-s", session, "-x", "100", "-y", "30",
                           f"cd {folder} && while [ ! -e go ]; do sleep 0.05; done; "
                           f"{shlex.join(wrapper + ['./' + os.path.basename(exe)])}; echo $? > {rc_file}; sleep 5")
            if started.returncode != 0:
                return [f"tmux could not start: {started.stderr.strip()}"]
            tmux("pipe-pane", "-t", session, f"cat >> {shlex.quote(raw)}")
            Path(go).touch()
            failures += finish_at_the_prompt(session, rc_file, REBUILD_SCREEN)
        finally:
            tmux("kill-server")
        log = list(server.log)
    if (Path(folder) / "big.pak").read_bytes() != REBUILT:
        failures.append("big.pak is not the listed file")
    drawn = Path(raw).read_bytes() if os.path.exists(raw) else b""
    return failures, log, drawn.partition(b"Downloading: big.pak .. ")[2].partition(b"Updating:")[0]


def line_counts_grow(line):
    """What is wrong with the one progress of big.pak's line: many counts
    drawn, growing to its listed size."""
    counts = [(float(mib), int(percent)) for mib, percent in LINE_COUNT.findall(line)]
    if len(set(counts)) < 5:
        return [f"few counts drawn for the line: {line!r}"]
    if counts != sorted(counts) or counts[-1] != (4.0, 100):
        return [f"the line's counts do not grow to the listed size: {counts!r}"]
    return []


def big_pak_asked(log):
    return [value for target, value, _ in log if target.startswith("/files/big.pak?") or target == "/files/big.pak"]


def check_rebuild(exe, folder, port, wrapper, publish, key):
    """A rebuild on a terminal: its drawn texts, read from the bytes the
    terminal took in, and its final screen."""
    files = published_big_pak(folder, port, wrapper, publish, key)
    if isinstance(files, str):
        return [files]
    (Path(folder) / "big.pak").write_bytes(OLD)
    # The index comes late, so that the line's progress shows from its
    # first step; the ranges come in pieces over about two seconds.
    pace = {"/files/big.pak.quenlit-index": (0.8, 1 << 20, 0), "/files/big.pak": (0.3, BLOCK, 0.1)}
    failures, log, line = run_big_pak(exe, folder, port, wrapper, files, pace)
    ranges = big_pak_asked(log)
    if len(ranges) != 1 or not ranges[0] or ranges[0].count(",") != 15:
        failures.append(f"not rebuilt from the old file in one request of 16 ranges: {log!r}")
    failures += line_counts_grow(line)
    # The old file is read through before the first byte of the new one stands.
    scan = OLD_FILE_READ.search(line)
    if scan is None or LINE_COUNT.search(line, scan.end()) is None:
        failures.append(f"no old file's bytes read drawn before the new file's were: {line!r}")
    return failures


def check_ranged(exe, folder, port, wrapper, publish, key):
    """A large file in ranges at once on a terminal (a build that takes
    files from 1 MiB on as large): one progress for the line, growing to its
    listed size as the ranges come, and the usual final screen."""
    files = published_big_pak(folder, port, wrapper, publish, key)
    if isinstance(files, str):
        return [files]
    # Each range of 256 KiB in pieces over about a second.
    failures, log, line = run_big_pak(exe, folder, port, wrapper, files, {"/files/big.pak": (0, 32 << 10, 0.12)})
    ranges = big_pak_asked(log)
    if len(ranges) < 2 or None in ranges:
        failures.append(f"not fetched in ranges: {ranges!r}")
    return failures + line_counts_grow(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--wrapper", default="", help="command that runs the program, such as wine")
    parser.add_argument("--verified-updater", help="the verified updater, for a rebuild's progress, and a large "
                        "file's in ranges at once (it takes files from 1 MiB on as large)")
    parser.add_argument("--verified-updater-one", help="the same with one download at a time, whose rebuild "
                        "draws on the run's thread, not from the pool")
    parser.add_argument("--publish", help="quenlit-publish, which makes the rebuild's list")
    parser.add_argument("--key", help="the secret key the verified updater trusts")
    args = parser.parse_args()
    if shutil.which("tmux") is None:
        print("tmux is missing")
        print("0 passed, 1 failed")
        return 1
    passed = failed = 0
    checks = [("progress on a terminal", args.updater, check_terminal),
              ("no progress into a pipe", args.updater, check_pipe)]
    if args.verified_updater:
        checks.append(("a rebuild's progress on a terminal", args.verified_updater,
                       lambda *common: check_rebuild(*common, args.publish, args.key)))
        checks.append(("a large file's progress on a terminal, in ranges at once", args.verified_updater,
                       lambda *common: check_ranged(*common, args.publish, args.key)))
    if args.verified_updater_one:
        checks.append(("a rebuild's progress on a terminal, one download at a time", args.verified_updater_one,
                       lambda *common: check_rebuild(*common, args.publish, args.key)))
    for name, updater, check in checks:
        with tempfile.TemporaryDirectory() as folder:
            exe = os.path.join(folder, os.path.basename(updater))
            shutil.copy2(updater, exe)
            failures = check(exe, folder, args.port, shlex.split(args.wrapper))
        if tell(name, failures):
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
