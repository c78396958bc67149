#!/usr/bin/env python3
"""Checks the real updater's start-up and teardown of its socket library.

Without its socket library the program must end at once with runtime error
217 and never connect. With a library that records its start-up and cleanup
calls, the start-up call must come exactly once before the first output and
the cleanup call exactly once, only after the Enter key.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import IO_TIMEOUT, Reply, ScriptedServer  # noqa: E402
from outcome import tell  # noqa: E402

RUN_TIMEOUT = 60      # seconds for a whole run of the program

BANNER = b"Quenlit updater v1.1b\r\n"
PROMPT = b"Press Enter to continue...\r\n"
RUNTIME_ERROR = re.compile(rb"Runtime error 217 at [0-9A-F]{8}\r\n")
STARTUP_LINE = "WSAStartup 514 record"
CLEANUP_LINE = "WSACleanup"


class OutputReader:
    """Collects a pipe's bytes in a thread, so the script can wait for a
    given text with a timeout."""

    def __init__(self, pipe):
        self.data = b""
        self.closed = False
        self._pipe = pipe
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            piece = os.read(self._pipe.fileno(), 4096)
            with self._changed:
                if not piece:
                    self.closed = True
                    self._changed.notify_all()
                    return
                self.data += piece
                self._changed.notify_all()

    def wait_for(self, predicate, timeout=IO_TIMEOUT):
        """True when predicate(data) held before the timeout or the end."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self.data):
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def finish(self):
        self._thread.join(timeout=IO_TIMEOUT)
        return self.data


def copy_program(program, folder):
    target = Path(folder) / Path(program).name
    shutil.copy2(program, target)
    return target


def log_lines(path):
    try:
        return Path(path).read_text().splitlines()
    except FileNotFoundError:
        return []


class Checks:
    """The problems of one group of checks, told at the end as one outcome."""

    def __init__(self):
        self.problems = []

    def check(self, name, ok, detail=""):
        if not ok:
            self.problems.append(name + (f": {detail}" if detail else ""))
        return ok


def start_server(checks, label, port, reply):
    """Answers every request with `reply` (None: no answer, just the close)."""
    try:
        return ScriptedServer({b"*": Reply([] if reply is None else [reply])}, port=port).start()
    except OSError as error:
        checks.check(f"{label}: listen on 127.0.0.1:{port}", False, str(error))
        return None


def check_missing_library(checks, program, port):
    server = start_server(checks, "missing library", port, None)
    if server is None:
        return
    try:
        with tempfile.TemporaryDirectory(prefix="quenlit-nolib-") as folder:
            exe = copy_program(program, folder)
            try:
                run = subprocess.run([str(exe)], cwd=folder, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                checks.check("missing library: program ends", False, "still running")
                return
            checks.check("missing library: exit code 217", run.returncode == 217,
                         f"exit code {run.returncode}")
            checks.check("missing library: only the runtime-error line on stdout",
                         RUNTIME_ERROR.fullmatch(run.stdout) is not None, repr(run.stdout))
            checks.check("missing library: stderr empty", run.stderr == b"", repr(run.stderr))
            left = sorted(p.name for p in Path(folder).iterdir())
            checks.check("missing library: nothing written beside the program",
                         left == [exe.name], repr(left))
    finally:
        server.stop()
    checks.check("missing library: no connection to the update server",
                 server.connections == 0, f"{server.connections} connection(s)")


def check_startup_and_cleanup(checks, program, port):
    server = start_server(checks, "recording", port, b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
    if server is None:
        return
    try:
        with tempfile.TemporaryDirectory(prefix="quenlit-calls-") as logs, \
                tempfile.TemporaryDirectory(prefix="quenlit-recording-") as folder:
            log = Path(logs) / "calls.log"
            exe = copy_program(program, folder)
            env = dict(os.environ, QUENLIT_CALL_LOG=str(log))
            process = subprocess.Popen([str(exe)], cwd=folder, env=env, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            stdout = OutputReader(process.stdout)
            stderr = OutputReader(process.stderr)
            try:
                # The start-up call must be on record by the time anything is
                # printed: it is made before the run begins.
                first = stdout.wait_for(lambda data: len(data) > 0)
                at_first_output = log_lines(log)
                checks.check("recording: program prints something", first, repr(stdout.data))
                checks.check("recording: start-up call once, with version 2.2, before the first output",
                             at_first_output == [STARTUP_LINE], repr(at_first_output))
                stdout.wait_for(lambda data: len(data) >= len(BANNER))
                checks.check("recording: the banner is the first output",
                             stdout.data.startswith(BANNER), repr(stdout.data))

                prompted = stdout.wait_for(lambda data: data.endswith(PROMPT))
                checks.check("recording: prompt reached", prompted, repr(stdout.data))
                # The program now waits for Enter; give it a moment in which a
                # premature cleanup call would show.
                time.sleep(0.2)
                at_prompt = log_lines(log)
                checks.check("recording: no cleanup call before Enter",
                             at_prompt == [STARTUP_LINE], repr(at_prompt))
                still_running = process.poll() is None
                checks.check("recording: program waits for Enter", still_running,
                             f"exit code {process.returncode}")

                try:
                    process.stdin.write(b"\n")
                    process.stdin.flush()
                    process.stdin.close()
                except BrokenPipeError:
                    checks.check("recording: Enter reaches the program", False, "stdin closed early")
                try:
                    code = process.wait(timeout=RUN_TIMEOUT)
                except subprocess.TimeoutExpired:
                    checks.check("recording: program ends after Enter", False, "still running")
                    return
                checks.check("recording: exit code 0", code == 0, f"exit code {code}")
                after = log_lines(log)
                checks.check("recording: cleanup call once, after the start-up call",
                             after == [STARTUP_LINE, CLEANUP_LINE], repr(after))
                out = stdout.finish()
                checks.check("recording: nothing printed after the prompt",
                             out.endswith(PROMPT), repr(out[-80:]))
                err = stderr.finish()
                checks.check("recording: stderr empty", err == b"", repr(err))
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait(timeout=IO_TIMEOUT)
    finally:
        server.stop()
    requests = server.requests
    checks.check("recording: the list was requested through the library",
                 len(requests) == 1 and requests[0].startswith(b"GET /quenlit/files.txt HTTP/1.0\r\n"),
                 repr(requests))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--updater-recording", required=True)
    parser.add_argument("--recording-port", type=int, required=True)
    parser.add_argument("--updater-nolib", required=True)
    parser.add_argument("--nolib-port", type=int, required=True)
    args = parser.parse_args()

    passed = failed = 0
    for name, check, program, port in (
            ("missing library", check_missing_library, args.updater_nolib, args.nolib_port),
            ("start-up and cleanup calls", check_startup_and_cleanup, args.updater_recording, args.recording_port)):
        checks = Checks()
        try:
            check(checks, program, port)
        except Exception as exc:  # a broken check is a failure, never a pass
            checks.check("the check itself", False, repr(exc))
        if tell(name, checks.problems):
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
