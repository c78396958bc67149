#!/usr/bin/env python3
"""The verified runs' lock, end to end on Linux: the lock file is its
owner's only while a run holds it (also one an earlier version left open to
others, and whatever the umask); a run that finds it held by another process
says so on standard error after a second, asks the server for nothing while
it waits, and goes on once it is let go; a build whose wait is cut short
gives up with 'Getting update list .. ERROR'.

The server answers every request with 404, so a run that goes on ends at
the list; that it asked for its first key file shows it went on."""

import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import NOT_FOUND, Reply, ScriptedServer  # noqa: E402
from outcome import tell  # noqa: E402

RUN_TIMEOUT = 60
LOCK = "quenlit-updater.lock"
BANNER = b"Quenlit updater v1.1b\r\n"
PROMPT = b"\r\nPress Enter to continue...\r\n"
NOT_FOUND_RUN = BANNER + b"Getting update list .. \r\n" + PROMPT
GAVE_UP_RUN = BANNER + b"Getting update list .. ERROR\r\n\r\n" + PROMPT
FIRST_KEY_FILE = b"/quenlit/keys-2.txt"


def told(app):
    return (b"quenlit-updater: waiting for the lock file %s/%s, which another run of the updater in this folder, "
            b"or another program, holds\r\n" % (app.encode(), LOCK.encode()))


def gave_up(app):
    return (b"quenlit-updater: the lock file %s/%s was held by another for too long; nothing is updated\r\n"
            % (app.encode(), LOCK.encode()))


class Run:
    """The updater started in `app`, its standard error read as it comes."""

    def __init__(self, exe, app, umask=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(app, os.path.basename(exe))], cwd=app,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.err = bytearray()
        self.err_at = None
        # Read here alone: communicate() must not take any of it.
        self.err_file, self.proc.stderr = self.proc.stderr, None
        self.reader = threading.Thread(target=self.read_err, daemon=True)
        self.reader.start()

    def read_err(self):
        for piece in iter(lambda: os.read(self.err_file.fileno(), 4096), b""):
            if self.err_at is None:
                self.err_at = time.monotonic() - self.started
            self.err.extend(piece)

    def wait_for_err(self, want):
        deadline = time.monotonic() + RUN_TIMEOUT
        while want not in bytes(self.err) and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.02)
        return want in bytes(self.err)

    def end(self):
        """The run's exit code and standard output, killed when it does not end."""
        try:
            out = self.proc.communicate(b"\n", timeout=RUN_TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out = self.proc.communicate()[0]
            return None, out
        finally:
            self.reader.join(RUN_TIMEOUT)
            self.err_file.close()
        return self.proc.returncode, out


def folder_with(exe, root):
    app = os.path.join(root, "app")
    os.makedirs(app)
    shutil.copy2(exe, app)
    return app


def outcome_problems(code, out, want_out):
    problems = []
    if code != 0:
        problems.append(f"exit code {code}")
    if out != want_out:
        problems.append(f"stdout {out!r}, expected {want_out!r}")
    return problems


def check_mode(exe, port, left_open):
    """While a run holds it, the lock file is a file of its user with mode
    0600 (the child's umask is 0); `left_open`: one of mode 0644 is there
    before, as a killed run of an earlier version left it."""
    with tempfile.TemporaryDirectory(prefix="quenlit-lock-") as root:
        app = folder_with(exe, root)
        lock = os.path.join(app, LOCK)
        if left_open:
            with open(lock, "wb"):
                pass
            os.chmod(lock, 0o644)
        seen = []

        def look():
            info = os.lstat(lock)
            seen.append((info.st_mode & 0o7777, info.st_uid))

        with ScriptedServer({FIRST_KEY_FILE: Reply([look, NOT_FOUND])}, port=port, default=NOT_FOUND):
            run = Run(exe, app, umask=0)
            code, out = run.end()
        problems = outcome_problems(code, out, NOT_FOUND_RUN)
        if seen != [(0o600, os.geteuid())]:
            problems.append(f"the lock file while held (mode, owner): {[(oct(m), u) for m, u in seen]}, "
                            f"expected [('0o600', {os.geteuid()})]")
        if run.err:
            problems.append(f"stderr {bytes(run.err)!r}")
        if os.path.lexists(lock):
            problems.append("the lock file is still there")
        return problems


def check_held(exe, port, let_go):
    """Another process holds the lock (flock, as a run does): the run says
    so once on standard error after a second, and asks for nothing; with
    `let_go` that process lets it go (removing it, as a run does), and the
    run goes on; otherwise the run gives up when its wait runs out."""
    with tempfile.TemporaryDirectory(prefix="quenlit-lock-") as root:
        app = folder_with(exe, root)
        lock = os.path.join(app, LOCK)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        problems = []
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            with ScriptedServer({}, port=port, default=NOT_FOUND) as server:
                run = Run(exe, app)
                if not run.wait_for_err(told(app)):
                    problems.append(f"no word of the wait on stderr: {bytes(run.err)!r}")
                elif run.err_at < 1.0:
                    problems.append(f"the wait was told after {run.err_at:.2f} s, before a second")
                asked_while_held = len(server.requests)
                if let_go:
                    os.unlink(lock)
                    os.close(fd)
                    fd = None
                code, out = run.end()
                if asked_while_held:
                    problems.append(f"{asked_while_held} request(s) while the lock was held")
                if let_go:
                    problems += outcome_problems(code, out, NOT_FOUND_RUN)
                    if not server.wait_for_target(FIRST_KEY_FILE, timeout=1):
                        problems.append("the run did not go on once the lock was let go")
                    want_err = told(app)
                else:
                    problems += outcome_problems(code, out, GAVE_UP_RUN)
                    if server.requests:
                        problems.append(f"{len(server.requests)} request(s) after giving up")
                    want_err = told(app) + gave_up(app)
                if bytes(run.err) != want_err:
                    problems.append(f"stderr {bytes(run.err)!r}, expected {want_err!r}")
        finally:
            if fd is not None:
                os.close(fd)
        return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="verified build for the loopback list server")
    parser.add_argument("--updater-short-wait", required=True,
                        help="the same build with a lock wait of a few seconds (LOCK_WAIT_MS)")
    parser.add_argument("--port", type=int, required=True, help="port built into both builds' list URL")
    args = parser.parse_args()
    checks = [
        ("the lock file is its owner's only", lambda: check_mode(args.updater, args.port, False)),
        ("a lock file left open to others is made its owner's only",
         lambda: check_mode(args.updater, args.port, True)),
        ("a lock another process holds: told after a second, then the run goes on",
         lambda: check_held(args.updater, args.port, True)),
        ("a lock held past the wait: told, then ERROR", lambda: check_held(args.updater_short_wait, args.port, False)),
    ]
    failed = sum(not tell(name, check()) for name, check in checks)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
