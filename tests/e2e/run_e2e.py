#!/usr/bin/env python3
"""Runs the real updater against scripted loopback HTTP servers.

Each file in cases/ is one scenario: the files present before the run, the
exact bytes each server replies per request target, and what must come out:
console bytes, exit code, the requests the servers received and the folder
contents afterwards. The executable is copied into a fresh folder per case,
so the folder it writes into is known and everything around it can be checked
for stray writes.
"""

import argparse
import difflib
import json
import os
import re
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

CASES_DIR = Path(__file__).resolve().parent / "cases"
RUN_TIMEOUT = 60       # seconds for one run of the program
IO_TIMEOUT = 20        # seconds a server waits for a request or for the client to close
SERVER_LIFETIME = 120  # a server stops by itself after this, whatever happens
PIECE_PAUSE = 0.05     # between reply pieces, so they arrive as separate packets

SERVER_NAMES = re.compile(r"^(PORT[2-9]?|V6PORT)$")
CASE_KEYS = {"about", "program", "servers", "files", "cwd_files", "outside_files",
             "cwd", "stdin", "stdout_to", "expect"}
EXPECT_KEYS = {"exit", "stdout", "stdout_regex", "stderr", "stderr_nonempty",
               "files", "requests"}


class CaseError(Exception):
    """A case file that cannot be understood; reported as a failure, never ignored."""


class Skip(Exception):
    pass


# --- case data -------------------------------------------------------------

def substitute(text, values):
    return re.sub(r"\{([A-Z0-9]+)\}",
                  lambda m: str(values[m.group(1)]) if m.group(1) in values else m.group(0),
                  text)


def to_bytes(value, values):
    """Case data: a string (one byte per character, U+0000..U+00FF), a list of
    data joined together, {"repeat": data, "count": n} or {"range": [a, b]}."""
    if isinstance(value, str):
        try:
            return substitute(value, values).encode("latin-1")
        except UnicodeEncodeError as exc:
            raise CaseError(f"character outside one byte in {value!r}") from exc
    if isinstance(value, list):
        return b"".join(to_bytes(v, values) for v in value)
    if isinstance(value, dict) and set(value) == {"repeat", "count"}:
        return to_bytes(value["repeat"], values) * int(value["count"])
    if isinstance(value, dict) and set(value) == {"range"}:
        low, high = value["range"]
        return bytes(range(low, high))
    raise CaseError(f"not a data value: {value!r}")


def reply_pieces(value, values):
    """A reply is data sent at once, or {"pieces": [data, ...]} sent piece by
    piece. "{BODYLEN}" becomes the number of bytes after the header end that
    follows it."""
    if isinstance(value, dict) and set(value) == {"pieces"}:
        pieces = [to_bytes(p, values) for p in value["pieces"]]
    else:
        pieces = [to_bytes(value, values)]
    whole = b"".join(pieces)
    mark = whole.find(b"{BODYLEN}")
    if mark >= 0:
        end = whole.find(b"\r\n\r\n", mark)
        if end < 0:
            raise CaseError("{BODYLEN} without a header end after it")
        length = str(len(whole) - end - 4).encode()
        pieces = [p.replace(b"{BODYLEN}", length) for p in pieces]
    return pieces


def tree_entries(layout, values, prefix=b""):
    """Flattens a folder description {name: data | {"dir": {...}}} into
    {relative path: ("file", bytes) | ("dir",)}."""
    entries = {}
    for name, value in layout.items():
        path = prefix + to_bytes(name, values)
        if isinstance(value, dict) and set(value) == {"dir"}:
            entries[path] = ("dir",)
            entries.update(tree_entries(value["dir"], values, path + b"/"))
        else:
            entries[path] = ("file", to_bytes(value, values))
    return entries


def make_tree(root, entries):
    for path, entry in sorted(entries.items()):
        full = os.path.join(root, path)
        if entry[0] == "dir":
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(entry[1])


def snapshot(root):
    """Every entry below root, without following links."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                entries[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                entries[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    entries[rel] = ("file", f.read())
    return entries


# --- scripted server -------------------------------------------------------

def request_target(request):
    """The target of the request line, spaces inside it included."""
    line = request.split(b"\r\n", 1)[0]
    if b" " not in line:
        return None
    rest = line.split(b" ", 1)[1]
    cut = rest.rfind(b" HTTP/")
    return rest[:cut] if cut >= 0 else rest


class ReplyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        received = bytearray()
        self.server.requests.append(received)
        try:
            while b"\r\n\r\n" not in received:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
        pieces = self.server.replies.get(request_target(bytes(received)), [])
        try:
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(PIECE_PAUSE)
                sock.sendall(piece)
            # Half-close, then wait for the client to close: what it still
            # sends is recorded, and closing on unread data would reset it.
            sock.shutdown(socket.SHUT_WR)
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass


class ScriptedServer(socketserver.TCPServer):
    """Serves one connection at a time, which is all the program uses."""
    allow_reuse_address = True
    timeout = 0.1

    def __init__(self, family, host, port):
        self.address_family = family
        self.replies = {}
        self.requests = []
        self._stop = threading.Event()
        super().__init__((host, port), ReplyHandler)
        self.port = self.server_address[1]
        self._thread = None

    def start(self):
        deadline = time.monotonic() + SERVER_LIFETIME
        def serve():
            while not self._stop.is_set() and time.monotonic() < deadline:
                self.handle_request()
        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(SERVER_LIFETIME)
        self.server_close()

    def handle_error(self, request, client_address):
        pass


# --- comparison output -----------------------------------------------------

def describe_bytes(label, expected, actual):
    if len(expected) > 4000 or len(actual) > 4000:
        first = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
                     min(len(expected), len(actual)))
        return [f"{label}: expected {len(expected)} bytes, got {len(actual)}; "
                f"first difference at offset {first}"]
    exp = [repr(l)[2:-1] for l in expected.splitlines(keepends=True)]
    act = [repr(l)[2:-1] for l in actual.splitlines(keepends=True)]
    diff = difflib.unified_diff(exp, act, "expected", "actual", lineterm="", n=2)
    return [f"{label} differs:"] + ["    " + d for d in diff]


def describe_tree(label, expected, actual):
    lines = []
    for path in sorted(set(expected) | set(actual)):
        exp, act = expected.get(path), actual.get(path)
        if exp == act:
            continue
        name = os.fsdecode(path) if isinstance(path, bytes) else path
        if exp is None:
            lines.append(f"{label}: unexpected {act[0]} {name!r}")
        elif act is None:
            lines.append(f"{label}: missing {exp[0]} {name!r}")
        elif exp[0] != act[0] or exp[0] != "file":
            lines.append(f"{label}: {name!r} is a {act[0]}, expected a {exp[0]}")
        else:
            lines += describe_bytes(f"{label}: content of {name!r}", exp[1], act[1])
    return lines


# --- one case --------------------------------------------------------------

def check_keys(where, given, allowed):
    unknown = set(given) - allowed
    if unknown:
        raise CaseError(f"unknown keys in {where}: {sorted(unknown)}")


def run_case(case, args):
    check_keys("case", case, CASE_KEYS)
    expect = case.get("expect")
    if not isinstance(expect, dict):
        raise CaseError("no expect section")
    check_keys("expect", expect, EXPECT_KEYS)
    to_full = case.get("stdout_to", "pipe") == "/dev/full"
    if not to_full and "stdout" not in expect and "stdout_regex" not in expect:
        raise CaseError("stdout is neither expected exactly nor by pattern")
    for name in list(case.get("servers", {})) + list(expect.get("requests", {})):
        if not SERVER_NAMES.match(name):
            raise CaseError(f"unknown server name {name!r}")

    program = {"updater": args.updater, "nolib": args.updater_nolib}[case.get("program", "updater")]
    root = tempfile.mkdtemp(prefix="quenlit-e2e-")
    servers = {}
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # Bound but never listening: connecting there is refused, and no one
        # else can take the port while the case runs.
        refused.bind(("127.0.0.1", 0))
        for name in case.get("servers", {}):
            if name == "V6PORT":
                try:
                    servers[name] = ScriptedServer(socket.AF_INET6, "::1", 0)
                except OSError as exc:
                    raise Skip(f"::1 cannot be bound ({exc})")
            else:
                servers[name] = ScriptedServer(socket.AF_INET, "127.0.0.1",
                                               args.port if name == "PORT" else 0)
        values = {"PORT": args.port, "REFUSED": refused.getsockname()[1], "ROOT": root}
        values.update({name: server.port for name, server in servers.items()})
        for name, server in servers.items():
            server.replies = {to_bytes(target, values): reply_pieces(reply, values)
                              for target, reply in case["servers"][name].items()}

        app = os.path.join(root, "app")
        others = os.path.join(root, "cwd")
        os.makedirs(app)
        os.makedirs(others)
        with open(os.path.join(root, "outside.txt"), "wb") as f:
            f.write(b"must stay as it is\n")
        make_tree(root.encode(), tree_entries(case.get("outside_files", {}), values))
        make_tree(others.encode(), tree_entries(case.get("cwd_files", {}), values))
        before_files = tree_entries(case.get("files", {}), values)
        make_tree(app.encode(), before_files)
        exe_name = os.path.basename(program)
        exe = os.path.join(app, exe_name)
        shutil.copy2(program, exe)
        around_before = {k: v for k, v in snapshot(root.encode()).items()
                         if k != b"app" and not k.startswith(b"app/")}

        for server in servers.values():
            server.start()
        cwd = {"other": others, "app": app}[case.get("cwd", "other")]
        stdin_data = None
        if "stdin" not in case:
            stdin_data = b"\n"
        elif case["stdin"] is not None:
            stdin_data = to_bytes(case["stdin"], values)
        stdout_file = open("/dev/full", "wb") if to_full else subprocess.PIPE
        proc = subprocess.Popen([exe], cwd=cwd,
                                stdin=subprocess.DEVNULL if stdin_data is None else subprocess.PIPE,
                                stdout=stdout_file, stderr=subprocess.PIPE)
        timed_out = False
        try:
            out, err = proc.communicate(stdin_data, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            timed_out = True
        finally:
            if to_full:
                stdout_file.close()
        for server in servers.values():
            server.stop()

        problems = []
        if timed_out:
            problems.append(f"did not end within {RUN_TIMEOUT} s; killed")
        want_exit = expect.get("exit", 0)
        if proc.returncode != want_exit:
            problems.append(f"exit code {proc.returncode}, expected {want_exit}")
        if "stdout" in expect:
            want = to_bytes(expect["stdout"], values)
            if out != want:
                problems += describe_bytes("stdout", want, out)
        if "stdout_regex" in expect:
            pattern = substitute(expect["stdout_regex"], values).encode("latin-1")
            if not re.fullmatch(pattern, out or b"", re.DOTALL):
                problems.append(f"stdout {out!r} does not match {pattern!r}")
        if expect.get("stderr_nonempty"):
            if not err:
                problems.append("stderr is empty, expected a report")
        else:
            want = to_bytes(expect.get("stderr", ""), values)
            if err != want:
                problems += describe_bytes("stderr", want, err)
        for name, wanted in expect.get("requests", {}).items():
            if name not in servers:
                raise CaseError(f"requests expected from {name}, which is not started")
            got = [bytes(r) for r in servers[name].requests]
            want = [to_bytes(r, values) for r in wanted]
            if got != want:
                if len(got) != len(want):
                    problems.append(f"{name} received {len(got)} request(s), expected {len(want)}")
                for i in range(max(len(got), len(want))):
                    g = got[i] if i < len(got) else b""
                    w = want[i] if i < len(want) else b""
                    if g != w:
                        problems += describe_bytes(f"{name} request {i + 1}", w, g)
        after_files = snapshot(app.encode())
        after_files.pop(exe_name.encode(), None)
        want_files = tree_entries(expect["files"], values) if "files" in expect else before_files
        problems += describe_tree("executable folder", want_files, after_files)
        around_after = {k: v for k, v in snapshot(root.encode()).items()
                        if k != b"app" and not k.startswith(b"app/")}
        problems += describe_tree("outside the executable folder", around_before, around_after)
        return problems
    finally:
        for server in servers.values():
            server.stop()
        refused.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="updater built for the loopback list server")
    parser.add_argument("--updater-nolib", required=True, help="updater built with a missing socket library")
    parser.add_argument("--port", type=int, required=True, help="port built into the updater's list URL")
    parser.add_argument("--filter", action="append", default=[],
                        help="regular expression; run only cases whose name it matches (repeatable)")
    args = parser.parse_args()
    args.updater = os.path.abspath(args.updater)
    args.updater_nolib = os.path.abspath(args.updater_nolib)

    passed = failed = skipped = 0
    for path in sorted(CASES_DIR.glob("*.json")):
        name = path.stem
        if args.filter and not any(re.search(f, name) for f in args.filter):
            continue
        try:
            with open(path, encoding="utf-8") as f:
                case = json.load(f)
            problems = run_case(case, args)
        except Skip as exc:
            print(f"skip {name}: {exc}", flush=True)
            skipped += 1
            continue
        except (CaseError, ValueError, KeyError, TypeError) as exc:
            problems = [f"bad case file: {exc!r}"]
        except OSError as exc:
            problems = [f"could not run: {exc!r}"]
        if problems:
            failed += 1
            print(f"FAIL {name}", flush=True)
            for line in problems:
                print("    " + line, flush=True)
        else:
            passed += 1
            print(f"ok {name}", flush=True)
    if skipped:
        print(f"{skipped} skipped")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not (passed or skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
