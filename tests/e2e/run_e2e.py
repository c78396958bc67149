#!/usr/bin/env python3
"""Runs the real updater against scripted loopback HTTP servers.

Each file in cases/ is one scenario: the files present before the run, the
exact bytes each server replies per request target, and what must come out:
console bytes, exit code, the requests the servers received and the folder
contents afterwards. The executable is copied into a fresh folder per case,
so the folder it writes into is known and everything around it can be checked
for stray writes.

Faults come from the case as well: servers that stall, drop or reset the
connection, file operations that fail (through a preloaded library), a file
size limit, and standard descriptors that are closed or lead nowhere. A case
file with "variants" is a table of runs that differ only in such settings.
"""

import argparse
import base64
import difflib
import gzip
import hashlib
import json
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import IO_TIMEOUT, AtOnce, FullListener, InTurn, Reply, ScriptedServer, request_target  # noqa: E402
from outcome import tell  # noqa: E402
from tree import snapshot  # noqa: E402

CASES_DIR = Path(__file__).resolve().parent / "cases"
RUN_TIMEOUT = 60       # seconds for one run of the program

SERVER_NAMES = re.compile(r"^(PORT[2-9]?|V6PORT|FIRST)$")
CASE_KEYS = {"about", "program", "servers", "files", "cwd_files", "outside_files",
             "cwd", "stdin", "stdout_to", "faults", "limits", "expect", "linux_only",
             "hosts", "port80", "other_run", "blobs", "then", "at_once", "together", "silent"}
# A second run of the program in the same folder, against the same servers,
# after the first: its own "files" before it (added to what the first left),
# new replies of servers ("servers", replacing theirs), and the stdout, exit
# code, files and request targets that must follow.
THEN_KEYS = {"files", "servers", "expect"}
THEN_EXPECT_KEYS = {"exit", "stdout", "files", "targets"}
# The program "testnet" runs on a socket library that resolves the case's
# "hosts" (name: IPv4 address, and no IPv6 address) and sends a connection to
# port 80 of loopback to the server that "port80" names. Linux only.
TESTNET_PROGRAM = "quenlit-updater-testnet"
# The server FIRST is the first update host of a build with two (the second
# is PORT), on the port --first-port gives; "silent": true puts a listener
# there that drops every SYN instead, so connecting neither succeeds nor fails.
# The program "at_3" is a verified build whose own keys are the publisher's
# key set version 3 (--updater-at-3).
# A case file may hold a table of runs: "variants" maps a name to the keys in
# which that run differs; its "expect", "blobs" and "servers" (by server) are
# merged into the common ones.
VARIANT_KEY = "variants"
EXPECT_KEYS = {"exit", "stdout", "stdout_regex", "stderr", "stderr_nonempty",
               "files", "requests", "targets", "most_sent", "at_once", "owned"}
# "owned": paths in the executable folder that must each be a regular file
# of the user the program ran as, with one link (a new file, no one else's).
# "at_once": {server: {"take": n}} makes a server serve its connections at
# once and count them (see AtOnce); with "take" it resets a connection
# beyond n waiting ones. Its replies are held until as many connections as
# the program may have in flight (3 at most) wait, or until one was reset
# (the update list and the key files, which come alone, are not held).
# Expected "at_once": {server: {"least": n}}: the most connections waiting
# at once were from n to twice the program's setting (as many again opened
# ahead of their requests), the most requests waiting at once at most the
# setting, and with "take" at least one was reset; for a program at setting
# 1, exactly one of each and none.
AT_ONCE_KEYS = {"take"}
AT_ONCE_EXPECT_KEYS = {"least"}
REPLY_KEYS = {"pieces", "pause", "delay", "read", "end", "endless", "after"}
SIGN_KEYS = {"sign", "key", "comment", "legacy", "relabelled"}
DEFAULT_TRUSTED_COMMENT = "timestamp:1000\tfile:files.txt"
STDOUT_KINDS = {"pipe", "/dev/full", "closed", "broken_pipe"}
# File operations the preloaded fault library can make fail, by path pattern.
FAULT_KINDS = {"create", "write", "full_after_18mib", "close", "fsync", "rename", "unlink", "access", "stall_write",
               "stall_rename"}
# "other_run": the program runs once more in the same folder first, with its
# own "faults", until a stall holds it in the middle of a save; "ends":
# "before" kills it there before the case's run, "after" lets it wait while
# the case's run goes on and kills it afterwards. What it left stays until
# then, and must still be there unchanged when it ends "after".
OTHER_RUN_KEYS = {"faults", "ends"}
# "together": the program runs once more in the same folder, started when
# the server PORT has first been asked for "after" (a target), while the
# case's run goes on; it gets a line on standard input, and its "stdout"
# and exit code ("exit", 0 by default) must be those given. The servers then
# serve their connections at once; "after": {"target": t, "times": n} in a
# reply holds it until the server has been asked for t n times (see Reply),
# which orders the two runs; with "within": s it goes on after s seconds
# all the same (a run that rightly waits for the other never asks).
# Its standard error must be empty, or one of "stderr_either" (a run that
# waits long enough for the other says so).
TOGETHER_KEYS = {"after", "stdout", "exit", "stderr_either"}
OWN_LEFTOVERS = (b".quenlit-update-", b".quenlit-old-")
LIMIT_KEYS = {"file_size", "address_space"}


class CaseError(Exception):
    """A case file that cannot be understood; reported as a failure, never ignored."""


class Skip(Exception):
    pass



def substitute(text, values):
    return re.sub(r"\{([A-Z0-9_]+)\}",
                  lambda m: str(values[m.group(1)]) if m.group(1) in values else m.group(0),
                  text)


def minisign_signature(data, key, comment, legacy, keys_dir):
    """The .minisig file the real minisign makes for the data with a test key."""
    if not keys_dir:
        raise CaseError("a signed value needs --keys")
    with tempfile.TemporaryDirectory(prefix="quenlit-sign-") as work:
        message = os.path.join(work, "files.txt")
        with open(message, "wb") as f:
            f.write(data)
        command = ["minisign", "-S", "-s", os.path.join(keys_dir, key + ".key"), "-m", message,
                   "-t", comment] + (["-l"] if legacy else [])
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise CaseError(f"minisign failed: {done.stderr.decode(errors='replace')}")
        with open(message + ".minisig", "rb") as f:
            return f.read()


def relabelled(signature):
    """The signature file with its record's algorithm "ED" (over the file's
    BLAKE2b-512 hash) relabelled "Ed", the legacy form (over the file): no
    signature covers the label."""
    lines = signature.split(b"\n")
    record = base64.b64decode(lines[1], validate=True)
    if record[:2] != b"ED":
        raise CaseError("only a signature in the default form can be relabelled")
    lines[1] = base64.b64encode(b"Ed" + record[2:])
    return b"\n".join(lines)


def to_bytes(value, values):
    """Case data: a string (one byte per character, U+0000..U+00FF), a list of
    data joined together, {"repeat": data, "count": n} or {"range": [a, b]};
    for signed lists also {"blob": name} (a value of the case's "blobs",
    whose size and SHA-256 texts name {SIZE_name} and {SHA_name} stand for)
    and {"sign": data, "key": name, "comment": text, "legacy": bool,
    "relabelled": bool} (the signature file minisign makes with a test key,
    in its legacy form, or in its default form relabelled as the legacy
    one), {"blake2b512": data} (the data's hash); for compressed files
    {"gzip": data} (as `gzip -9` makes it) and {"deflated_zeros": n,
    "gzip_header": bool} (see below); {"slice": data, "start": a, "end": b}
    is a part of data, as Python slices it, and {"chunked": data, "piece": n}
    the data as a chunked body of n-byte chunks; {"unhex": text} the bytes
    that hex digits stand for."""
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
    if isinstance(value, dict) and set(value) <= {"slice", "start", "end"} and "slice" in value:
        return to_bytes(value["slice"], values)[value.get("start"):value.get("end")]
    if isinstance(value, dict) and set(value) == {"chunked", "piece"}:
        data, piece = to_bytes(value["chunked"], values), int(value["piece"])
        return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + piece]), data[i:i + piece])
                        for i in range(0, len(data), piece)) + b"0\r\n\r\n"
    if isinstance(value, dict) and set(value) == {"unhex"}:
        return bytes.fromhex(substitute(value["unhex"], values))
    if isinstance(value, dict) and set(value) == {"gzip"}:
        return gzip.compress(to_bytes(value["gzip"], values), 9, mtime=0)
    if isinstance(value, dict) and set(value) <= {"deflated_zeros", "gzip_header"}:
        # Raw deflate data for that many zero bytes, ended by a full flush so
        # that copies of it in a row inflate alike: a bomb without end.
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        data = packer.compress(bytes(int(value["deflated_zeros"]))) + packer.flush(zlib.Z_FULL_FLUSH)
        return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03" if value.get("gzip_header") else b"") + data
    if isinstance(value, dict) and set(value) == {"blob"}:
        blobs = values.get("blobs", {})
        if value["blob"] not in blobs:
            raise CaseError(f"no blob {value['blob']!r} (blobs may name only earlier ones)")
        return blobs[value["blob"]]
    if isinstance(value, dict) and "sign" in value and set(value) <= SIGN_KEYS:
        comment = substitute(value.get("comment", DEFAULT_TRUSTED_COMMENT), values)
        signature = minisign_signature(to_bytes(value["sign"], values), value.get("key", "a"), comment,
                                       bool(value.get("legacy")), values.get("keys_dir"))
        return relabelled(signature) if value.get("relabelled") else signature
    if isinstance(value, dict) and set(value) == {"blake2b512"}:
        return hashlib.blake2b(to_bytes(value["blake2b512"], values), digest_size=64).digest()
    raise CaseError(f"not a data value: {value!r}")


# A verified build asks for the next key file before the list; the list's
# servers (PORT, and FIRST of a build with two hosts) answer those that a
# case does not give with 404 (no rotation).
MISSING_KEY_FILES = [b"/quenlit/keys-%d.txt" % n for n in range(2, 80)]
KEY_FILE_MISSING = b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"


def server_replies(name, replies, values, args):
    made = {to_bytes(target, values): make_reply(reply, values) for target, reply in replies.items()}
    if args.keys and name in ("PORT", "FIRST"):
        for target in MISSING_KEY_FILES:
            made.setdefault(target, make_reply(KEY_FILE_MISSING.decode("latin-1"), values))
    return made


def file_write(piece, values):
    """A reply piece {"write": path, "data": data}: instead of sending, the
    server writes the data to the file at the path (another program changing
    a file while the run goes on)."""
    if set(piece) != {"write", "data"}:
        raise CaseError("a write piece needs write and data")
    path, data = substitute(piece["write"], values), to_bytes(piece["data"], values)

    def write():
        with open(path, "wb") as f:
            f.write(data)
    return write


def make_reply(value, values):
    """A reply is data sent at once, or {"pieces": [data, ...], ...} sent piece
    by piece, with the optional settings of Reply, or {"in_turn": [reply, ...]}
    for the requests of one target in turn. "{BODYLEN}" becomes the
    number of bytes after the header end that follows it."""
    settings = {}
    if isinstance(value, dict) and set(value) == {"in_turn"}:
        return InTurn([make_reply(v, values) for v in value["in_turn"]])
    if isinstance(value, dict) and "pieces" in value and set(value) <= REPLY_KEYS:
        pieces = [file_write(p, values) if isinstance(p, dict) and "write" in p else to_bytes(p, values)
                  for p in value["pieces"]]
        settings = {k: v for k, v in value.items() if k != "pieces"}
        if settings.get("end", "close") not in ("close", "drop", "reset"):
            raise CaseError(f"unknown end of a reply: {settings['end']!r}")
    else:
        pieces = [to_bytes(value, values)]
    if "after" in settings:
        after = settings["after"]
        if not isinstance(after, dict) or not {"target", "times"} <= set(after) <= {"target", "times", "within"}:
            raise CaseError("after needs target and times, and may have within")
        settings["after"] = (to_bytes(after["target"], values), int(after["times"]),
                             float(after.get("within", IO_TIMEOUT)))
    if "endless" in settings:
        settings["endless"] = to_bytes(settings["endless"], values)
        if not settings["endless"]:
            raise CaseError("an endless body needs bytes to repeat")
    whole = b"".join(p for p in pieces if isinstance(p, bytes))
    mark = whole.find(b"{BODYLEN}")
    if mark >= 0:
        end = whole.find(b"\r\n\r\n", mark)
        if end < 0:
            raise CaseError("{BODYLEN} without a header end after it")
        length = str(len(whole) - end - 4).encode()
        pieces = [p.replace(b"{BODYLEN}", length) if isinstance(p, bytes) else p for p in pieces]
    return Reply(pieces, **settings)


FILE_KEYS = {"data", "mode", "owner"}


def tree_entries(layout, values, prefix=b"", modes=None, owners=None):
    """Flattens a folder description {name: data | {"data": data, "mode":
    "0755", "owner": user} | {"dir": {...}, "mode": "1777"} | {"link": target}
    | {"hardlink": path} | {"fifo": true}} into {relative path: ("file",
    bytes) | ("dir",) | ("link", target bytes) | ("hardlink", path bytes) |
    ("fifo",)}; the permission bits that a file or folder names go into
    `modes` by path, the user who owns a file into `owners`. A hard link
    names the file it links to by its full path ({ROOT}/...)."""
    entries = {}
    for name, value in layout.items():
        path = prefix + to_bytes(name, values)
        if isinstance(value, dict) and "data" in value and set(value) <= FILE_KEYS:
            entries[path] = ("file", to_bytes(value["data"], values))
            if modes is not None and "mode" in value:
                modes[path] = int(value["mode"], 8)
            if owners is not None and "owner" in value:
                owners[path] = value["owner"]
        elif isinstance(value, dict) and "dir" in value and set(value) <= {"dir", "mode"}:
            entries[path] = ("dir",)
            entries.update(tree_entries(value["dir"], values, path + b"/", modes, owners))
            if modes is not None and "mode" in value:
                modes[path] = int(value["mode"], 8)
        elif isinstance(value, dict) and set(value) == {"link"}:
            entries[path] = ("link", to_bytes(value["link"], values))
        elif isinstance(value, dict) and set(value) == {"hardlink"}:
            entries[path] = ("hardlink", to_bytes(value["hardlink"], values))
        elif isinstance(value, dict) and set(value) == {"fifo"}:
            entries[path] = ("fifo",)
        else:
            entries[path] = ("file", to_bytes(value, values))
    return entries


def make_tree(root, entries, modes=None, owners=None):
    # Hard links last: what they link to may be made here too.
    for path, entry in sorted(entries.items(), key=lambda item: (item[1][0] == "hardlink", item[0])):
        full = os.path.join(root, path)
        if entry[0] == "dir":
            os.makedirs(full, exist_ok=True)
        elif entry[0] == "link":
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.symlink(entry[1], full)
        elif entry[0] == "hardlink":
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.link(entry[1], full)
        elif entry[0] == "fifo":
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.mkfifo(full)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(entry[1])
        if owners and path in owners:
            if os.geteuid() != 0:
                raise Skip("giving a file to another user needs root")
            os.chown(full, pwd.getpwnam(owners[path]).pw_uid, -1)
    # Last, so that a folder that others may not write is still filled.
    for path, mode in sorted((modes or {}).items()):
        os.chmod(os.path.join(root, path), mode)


def ownership_problems(root, paths):
    """Each path a regular file of this process's user with one link."""
    problems = []
    for path in paths:
        try:
            info = os.lstat(os.path.join(root, path))
        except OSError as exc:
            problems.append(f"{os.fsdecode(path)!r}: {exc.strerror}")
            continue
        if not stat.S_ISREG(info.st_mode) or info.st_nlink != 1 or info.st_uid != os.geteuid():
            problems.append(f"{os.fsdecode(path)!r} is not a file of uid {os.geteuid()} with one link "
                            f"(mode {info.st_mode:o}, {info.st_nlink} links, uid {info.st_uid})")
    return problems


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


def mode_problems(root, modes):
    problems = []
    for path, wanted in sorted(modes.items()):
        try:
            got = os.lstat(os.path.join(root, path)).st_mode & 0o7777
        except OSError as exc:
            problems.append(f"mode of {os.fsdecode(path)!r}: {exc.strerror}")
            continue
        if got != wanted:
            problems.append(f"mode of {os.fsdecode(path)!r} is {got:04o}, expected {wanted:04o}")
    return problems



def child_environment(case, args, values):
    """The environment of the program: the caller's, plus the fault library
    and its path patterns when the case asks for failing file operations,
    and the test names and port of the "testnet" program."""
    env = None
    if "hosts" in case or "port80" in case:
        if case.get("program") != "testnet":
            raise CaseError("hosts and port80 need the program testnet")
        env = dict(os.environ)
        env["QUENLIT_TEST_HOSTS"] = ",".join(f"{name}={address}" for name, address in case.get("hosts", {}).items())
        if "port80" in case:
            env["QUENLIT_TEST_PORT80"] = str(values[case["port80"]])
    faults = case.get("faults")
    if not faults:
        return env
    if not isinstance(faults, dict):
        raise CaseError("faults must map operations to path patterns")
    check_keys("faults", faults, FAULT_KINDS)
    if not os.path.isfile(args.faultlib):
        raise CaseError(f"fault library {args.faultlib} is missing")
    env = env or dict(os.environ)
    env["LD_PRELOAD"] = " ".join(p for p in (args.faultlib, env.get("LD_PRELOAD", "")) if p)
    # A sanitizer build would refuse a library loaded ahead of its runtime.
    env["ASAN_OPTIONS"] = ":".join(p for p in (env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if p)
    for kind, patterns in faults.items():
        if isinstance(patterns, str):
            patterns = [patterns]
        env["QUENLIT_FAULT_" + kind.upper()] = "\n".join(substitute(p, values) for p in patterns)
    return env


def child_preparation(case, stdin_closed):
    """What the child does between fork and exec: limits, and the standard
    descriptors that the case wants closed."""
    limits = case.get("limits", {})
    check_keys("limits", limits, LIMIT_KEYS)
    close_fds = ([0] if stdin_closed else []) + ([1] if case.get("stdout_to") == "closed" else [])
    if not limits and not close_fds:
        return None
    file_size = limits.get("file_size")
    address_space = limits.get("address_space")

    def prepare():
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
            # The default, as a shell leaves it: the program itself must keep
            # the limit's signal from ending it (Python ignores it).
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass  # closed already, as wanted
    return prepare


class OtherRun:
    """The other run of a case, held in a stall; always ended by stop()."""

    def __init__(self, settings, args, values, command, cwd, app):
        if not isinstance(settings, dict) or settings.get("ends") not in ("before", "after"):
            raise CaseError("other_run needs faults and ends: before or after")
        check_keys("other_run", settings, OTHER_RUN_KEYS)
        self.ends = settings["ends"]
        self.app = app
        self.marks = tempfile.mkdtemp(prefix="quenlit-e2e-mark-")
        mark = os.path.join(self.marks, "stalled")
        env = child_environment({"faults": settings.get("faults")}, args, values)
        if env is None:
            raise CaseError("other_run needs faults that stall it")
        env["QUENLIT_STALL_MARK"] = mark
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + IO_TIMEOUT
        while not os.path.exists(mark) and self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        self.held = {k: v for k, v in snapshot(app.encode()).items() if k.startswith(OWN_LEFTOVERS)}
        self.problems = [] if os.path.exists(mark) else ["the other run never reached its stall"]
        if self.ends == "before":
            self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.marks, ignore_errors=True)

    def check_and_end(self, after_files):
        """After the case's run: what the other run holds must be untouched;
        then it ends, and its leftovers are not the case's."""
        problems = list(self.problems)
        if self.ends == "after":
            # With downloads at once it may have begun more files after the
            # first stall; its names carry its process number.
            own = b"-%d-" % self.proc.pid
            mine = {k: v for k, v in snapshot(self.app.encode()).items()
                    if k.startswith(OWN_LEFTOVERS) and own in k}
            now = {k: v for k, v in mine.items() if k in self.held}
            if now != self.held:
                problems.append(f"the other run's files {sorted(self.held)} became {sorted(now)}")
            if not self.held:
                problems.append("the other run held no file")
            self.stop()
            for path in mine:
                after_files.pop(path, None)
        return problems


class Together:
    """The run of a case's "together", started on a thread of its own once
    the server PORT has been asked for its "after"; end() waits for it and
    leaves what went wrong in `problems`."""

    def __init__(self, settings, servers, args, exe, cwd, values):
        if not isinstance(settings, dict) or "after" not in settings or "stdout" not in settings:
            raise CaseError("together needs after and stdout")
        check_keys("together", settings, TOGETHER_KEYS)
        if "PORT" not in servers:
            raise CaseError("together needs the server PORT")
        self.after = to_bytes(settings["after"], values)
        self.want = to_bytes(settings["stdout"], values)
        self.exit = settings.get("exit", 0)
        self.stderr_either = [b""] + [to_bytes(e, values) for e in settings.get("stderr_either", [])]
        self.problems = []
        self.thread = threading.Thread(target=self.run, args=(servers["PORT"], args, exe, cwd), daemon=True)
        self.thread.start()

    def run(self, server, args, exe, cwd):
        if not server.wait_for_target(self.after):
            self.problems.append(f"the first run never asked for {self.after!r}")
            return
        proc = subprocess.Popen(args.wrapper + [exe], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(b"\n", timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            self.problems.append(f"did not end within {RUN_TIMEOUT} s; killed")
        self.problems += exit_problem(proc.returncode, self.exit)
        if out != self.want:
            self.problems += describe_bytes("stdout", self.want, out)
        if err not in self.stderr_either:
            self.problems += describe_bytes("stderr", self.stderr_either[-1], err)

    def end(self):
        self.thread.join(2 * RUN_TIMEOUT)


def arrival_order(requests, args):
    """The requests as the comparison takes them: in the order they came
    from a program that downloads one file after the other; sorted from one
    with several downloads at once, whose connections arrive in any order
    (what it shows and saves is still checked in list order)."""
    return requests if args.in_flight == 1 else sorted(requests, key=lambda r: (r is None, r or b""))


def is_sanitizer_build(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def exit_problem(returncode, wanted):
    if returncode == wanted:
        return []
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return [f"killed by {name}, expected exit code {wanted}"]
    return [f"exit code {returncode}, expected {wanted}"]



def check_keys(where, given, allowed):
    unknown = set(given) - allowed
    if unknown:
        raise CaseError(f"unknown keys in {where}: {sorted(unknown)}")


def run_case(case, args):
    check_keys("case", case, CASE_KEYS)
    if args.platform != "linux" and "linux_only" in case:
        raise Skip(f"Linux only: {case['linux_only']}")
    if args.platform != "linux" and case.get("faults"):
        raise Skip("Linux only: the file faults are injected into the Linux C library")
    if args.platform != "linux" and case.get("program") == "testnet":
        raise Skip("Linux only: the test names and port 80 come from a Linux socket library")
    expect = case.get("expect")
    if not isinstance(expect, dict):
        raise CaseError("no expect section")
    check_keys("expect", expect, EXPECT_KEYS)
    stdout_kind = case.get("stdout_to", "pipe")
    if stdout_kind not in STDOUT_KINDS:
        raise CaseError(f"unknown stdout_to {stdout_kind!r}")
    if stdout_kind == "pipe" and "stdout" not in expect and "stdout_regex" not in expect:
        raise CaseError("stdout is neither expected exactly nor by pattern")
    for name in list(case.get("servers", {})) + list(expect.get("requests", {})):
        if not SERVER_NAMES.match(name):
            raise CaseError(f"unknown server name {name!r}")

    if case.get("program") == "at_3" and not args.updater_at_3:
        raise Skip("no build at key set version 3 given (--updater-at-3)")
    program = {"updater": args.updater, "nolib": args.updater_nolib, "at_3": args.updater_at_3,
               "testnet": os.path.join(os.path.dirname(args.updater), TESTNET_PROGRAM)}[case.get("program", "updater")]
    if "address_space" in case.get("limits", {}) and is_sanitizer_build(program):
        raise Skip("AddressSanitizer reserves more address space than the limit allows")
    # Resolved, so that it reads as the program sees its own path.
    root = os.path.realpath(tempfile.mkdtemp(prefix="quenlit-e2e-"))
    servers = {}
    other = None
    refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent = None
    if ("FIRST" in case.get("servers", {}) or case.get("silent")) and not args.first_port:
        raise CaseError("FIRST and silent need a build with two update hosts (--first-port)")
    try:
        if case.get("silent"):
            silent = FullListener(args.first_port)
            if not silent.full:
                raise Skip("the accept queue of a loopback listener does not fill here")
        # Bound but never listening: connecting there is refused, and no one
        # else can take the port while the case runs.
        refused.bind(("127.0.0.1", 0))
        for name in case.get("servers", {}):
            if name == "V6PORT":
                try:
                    servers[name] = ScriptedServer(host="::1")
                except OSError as exc:
                    raise Skip(f"::1 cannot be bound ({exc})")
            else:
                at_once = case.get("at_once", {}).get(name)
                if at_once is not None:
                    check_keys("at_once", at_once, AT_ONCE_KEYS)
                    at_once = AtOnce(hold_until=min(3, args.in_flight), take=at_once.get("take"),
                                     alone=[b"/quenlit/files.txt", b"/quenlit/keys-"])
                elif "together" in case:
                    # Two runs: connections at once, none held for a count.
                    at_once = AtOnce()
                port = {"PORT": args.port, "FIRST": args.first_port}.get(name, 0)
                servers[name] = ScriptedServer(port=port, at_once=at_once)
        values = {"PORT": args.port, "FIRST": args.first_port, "REFUSED": refused.getsockname()[1], "ROOT": root,
                  # What the name of a verified download's partial file starts with.
                  "PARTIAL": ".quenlit-partial-" if args.platform == "linux" else "~qp",
                  # The executable's folder as the program names it (Wine's drive Z: is /).
                  "APP": root + "/app/" if args.platform == "linux" else "Z:" + root.replace("/", "\\") + "\\app\\"}
        values.update({name: server.port for name, server in servers.items()})
        # Not names for {NAME} in texts: those are upper case.
        values["keys_dir"] = args.keys
        values["blobs"] = {}
        for name, blob in case.get("blobs", {}).items():
            data = values["blobs"][name] = to_bytes(blob, values)
            values["SIZE_" + name] = len(data)
            values["SHA_" + name] = hashlib.sha256(data).hexdigest()
        for name, server in servers.items():
            server.set_replies(server_replies(name, case["servers"][name], values, args))

        app = os.path.join(root, "app")
        others = os.path.join(root, "cwd")
        os.makedirs(app)
        os.makedirs(others)
        with open(os.path.join(root, "outside.txt"), "wb") as f:
            f.write(b"must stay as it is\n")
        make_tree(root.encode(), tree_entries(case.get("outside_files", {}), values))
        make_tree(others.encode(), tree_entries(case.get("cwd_files", {}), values))
        before_modes, before_owners = {}, {}
        before_files = tree_entries(case.get("files", {}), values, modes=before_modes, owners=before_owners)
        make_tree(app.encode(), before_files, before_modes, before_owners)
        # What a hard link planted in the folder shows: the file it links to.
        before_files = {path: ("file", open(os.path.join(app.encode(), path), "rb").read())
                        if entry[0] == "hardlink" else entry for path, entry in before_files.items()}
        exe_name = os.path.basename(program)
        exe = os.path.join(app, exe_name)
        shutil.copy2(program, exe)
        around_before = {k: v for k, v in snapshot(root.encode()).items()
                         if k != b"app" and not k.startswith(b"app/")}

        for server in servers.values():
            server.start()
        cwd = {"other": others, "app": app}[case.get("cwd", "other")]
        # Standard input: a line by default, data, at its end (null) or
        # closed ({"closed": true}).
        stdin_given = case.get("stdin", "\n")
        stdin_closed = stdin_given == {"closed": True}
        stdin_data = None if stdin_closed or stdin_given is None else to_bytes(stdin_given, values)
        stdin_file = None if stdin_closed else subprocess.DEVNULL if stdin_data is None else subprocess.PIPE
        env = child_environment(case, args, values)
        prepare = child_preparation(case, stdin_closed)
        if "other_run" in case:
            other = OtherRun(case["other_run"], args, values, args.wrapper + [exe], cwd, app)
        parent_end = None
        if stdout_kind == "/dev/full":
            stdout_file = parent_end = os.open("/dev/full", os.O_WRONLY)
        elif stdout_kind == "broken_pipe":
            # Nobody reads: every write of the program meets a closed pipe.
            read_end, parent_end = os.pipe()
            os.close(read_end)
            stdout_file = parent_end
        elif stdout_kind == "closed":
            stdout_file = None  # inherited, then closed in the child
        else:
            stdout_file = subprocess.PIPE
        try:
            proc = subprocess.Popen(args.wrapper + [exe], cwd=cwd, env=env, preexec_fn=prepare,
                                    stdin=stdin_file, stdout=stdout_file, stderr=subprocess.PIPE)
        finally:
            if parent_end is not None:
                os.close(parent_end)
        together = Together(case["together"], servers, args, exe, cwd, values) if "together" in case else None
        timed_out = False
        try:
            out, err = proc.communicate(stdin_data, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            timed_out = True
        finally:
            if together is not None:
                together.end()
        out = out or b""
        requests_before_then = {name: len(server.requests) for name, server in servers.items()}
        if "then" not in case:
            for server in servers.values():
                server.stop()

        problems = []
        if timed_out:
            problems.append(f"did not end within {RUN_TIMEOUT} s; killed")
        problems += exit_problem(proc.returncode, expect.get("exit", 0))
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
            got = arrival_order([bytes(r) for r in servers[name].requests], args)
            want = arrival_order([to_bytes(r, values) for r in wanted], args)
            if got != want:
                if len(got) != len(want):
                    problems.append(f"{name} received {len(got)} request(s), expected {len(want)}")
                for i in range(max(len(got), len(want))):
                    g = got[i] if i < len(got) else b""
                    w = want[i] if i < len(want) else b""
                    if g != w:
                        problems += describe_bytes(f"{name} request {i + 1}", w, g)
        for name, wanted in expect.get("targets", {}).items():
            if name not in servers:
                raise CaseError(f"targets expected from {name}, which is not started")
            got = arrival_order([request_target(bytes(r)) for r in servers[name].requests], args)
            want = arrival_order([to_bytes(t, values) for t in wanted], args)
            if got != want:
                problems.append(f"{name} was asked for {got!r}, expected {want!r}")
        for name, wanted in expect.get("at_once", {}).items():
            check_keys("expected at_once", wanted, AT_ONCE_EXPECT_KEYS)
            counted = servers[name].at_once if name in servers else None
            if counted is None:
                raise CaseError(f"at_once expected from {name}, which does not count")
            least, most = (1, 1) if args.in_flight == 1 else (wanted.get("least", 1), 2 * args.in_flight)
            if not least <= counted.most <= most:
                problems.append(f"{name} saw at most {counted.most} connection(s) at once, "
                                f"expected {least} to {most}")
            if not 1 <= counted.most_asked <= args.in_flight:
                problems.append(f"{name} saw at most {counted.most_asked} request(s) at once, "
                                f"expected 1 to {args.in_flight}")
            if counted.take is not None and (counted.resets > 0) != (args.in_flight > 1):
                problems.append(f"{name} reset {counted.resets} connection(s)")
        for name, most in expect.get("most_sent", {}).items():
            if name not in servers:
                raise CaseError(f"most_sent expected from {name}, which is not started")
            if any(sent > most for sent in servers[name].sent):
                problems.append(f"{name} sent {max(servers[name].sent)} bytes on one connection, "
                                f"expected at most {most}: the client did not stop reading")
        if together is not None:
            problems += [f"run together: {p}" for p in together.problems]
        after_files = snapshot(app.encode())
        after_files.pop(exe_name.encode(), None)
        if other is not None:
            problems += other.check_and_end(after_files)
        want_modes = {}
        want_files = (tree_entries(expect["files"], values, modes=want_modes) if "files" in expect
                      else before_files)
        problems += describe_tree("executable folder", want_files, after_files)
        problems += mode_problems(app.encode(), want_modes if "files" in expect else before_modes)
        problems += ownership_problems(app.encode(), [to_bytes(p, values) for p in expect.get("owned", [])])
        around_after = {k: v for k, v in snapshot(root.encode()).items()
                        if k != b"app" and not k.startswith(b"app/")}
        problems += describe_tree("outside the executable folder", around_before, around_after)
        if "then" in case:
            problems += [f"second run: {p}" for p in
                         run_again(case["then"], args, exe, cwd, app, values, servers, requests_before_then)]
        return problems
    finally:
        if other is not None:
            other.stop()
        for server in servers.values():
            server.stop()
        refused.close()
        if silent is not None:
            silent.close()
        shutil.rmtree(root, ignore_errors=True)


def run_again(then, args, exe, cwd, app, values, servers, requests_before):
    """The second run of a case with "then"; its problems."""
    check_keys("then", then, THEN_KEYS)
    expect = then.get("expect", {})
    check_keys("then expect", expect, THEN_EXPECT_KEYS)
    make_tree(app.encode(), tree_entries(then.get("files", {}), values))
    for name, replies in then.get("servers", {}).items():
        if name not in servers:
            raise CaseError(f"then: server {name} is not started")
        servers[name].set_replies(server_replies(name, replies, values, args))
    before_files = snapshot(app.encode())
    before_files.pop(os.path.basename(exe).encode(), None)
    proc = subprocess.Popen(args.wrapper + [exe], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    problems = []
    try:
        out, err = proc.communicate(b"\n", timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        problems.append(f"did not end within {RUN_TIMEOUT} s; killed")
    for server in servers.values():
        server.stop()
    problems += exit_problem(proc.returncode, expect.get("exit", 0))
    if "stdout" in expect and out != to_bytes(expect["stdout"], values):
        problems += describe_bytes("stdout", to_bytes(expect["stdout"], values), out)
    if err:
        problems += describe_bytes("stderr", b"", err)
    for name, wanted in expect.get("targets", {}).items():
        got = arrival_order([request_target(bytes(r)) for r in servers[name].requests[requests_before[name]:]], args)
        want = arrival_order([to_bytes(t, values) for t in wanted], args)
        if got != want:
            problems.append(f"{name} was asked for {got!r}, expected {want!r}")
    after_files = snapshot(app.encode())
    after_files.pop(os.path.basename(exe).encode(), None)
    want_files = tree_entries(expect["files"], values) if "files" in expect else before_files
    problems += describe_tree("executable folder", want_files, after_files)
    return problems


def expand_variants(name, case):
    """The runs of one case file: the case itself, or one per variant."""
    if not isinstance(case, dict) or VARIANT_KEY not in case:
        return [(name, case)]
    variants = case[VARIANT_KEY]
    if not isinstance(variants, dict) or not variants:
        raise CaseError("variants must name at least one run")
    common = {k: v for k, v in case.items() if k != VARIANT_KEY}
    runs = []
    for variant, changes in variants.items():
        check_keys(f"variant {variant}", changes, CASE_KEYS)
        merged = {**common, **changes}
        for key in ("expect", "blobs", "servers"):
            if key in changes:
                merged[key] = {**common.get(key, {}), **changes[key]}
        runs.append((f"{name}/{variant}", merged))
    return runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="updater built for the loopback list server")
    parser.add_argument("--updater-nolib", required=True, help="updater built with a missing socket library")
    parser.add_argument("--updater-at-3", help="verified updater built with key d as key set version 3")
    parser.add_argument("--port", type=int, required=True, help="port built into the updater's list URL")
    parser.add_argument("--first-port", type=int, help="port of the first update host of a build with two, "
                                                       "the second being --port")
    parser.add_argument("--faultlib", help="library preloaded for failing file operations "
                                           "(default: the one beside --updater)")
    parser.add_argument("--in-flight", type=int, default=1,
                        help="downloads the updater has in flight at once (its build setting)")
    parser.add_argument("--cases", default=str(CASES_DIR), help="folder of the case files")
    parser.add_argument("--keys", help="folder of the minisign test keys that signed values name")
    parser.add_argument("--filter", action="append", default=[],
                        help="regular expression; run only cases whose name it matches (repeatable)")
    parser.add_argument("--wrapper", default="", help="command that runs the program, such as wine")
    parser.add_argument("--platform", choices=["linux", "windows"], default="linux",
                        help="the program's platform; cases marked linux_only are skipped on windows")
    args = parser.parse_args()
    args.wrapper = shlex.split(args.wrapper)
    args.updater = os.path.abspath(args.updater)
    args.faultlib = os.path.abspath(args.faultlib or os.path.join(
        os.path.dirname(args.updater), "libquenlit-e2e-disk-faults.so"))
    args.updater_nolib = os.path.abspath(args.updater_nolib)
    args.updater_at_3 = args.updater_at_3 and os.path.abspath(args.updater_at_3)

    runs = []
    for path in sorted(Path(args.cases).glob("*.json")):
        try:
            with open(path, encoding="utf-8") as f:
                runs += expand_variants(path.stem, json.load(f))
        except (CaseError, ValueError, TypeError, AttributeError) as exc:
            runs.append((path.stem, CaseError(f"{exc!r}")))
    passed = failed = skipped = 0
    for name, case in runs:
        if args.filter and not any(re.search(f, name) for f in args.filter):
            continue
        try:
            if isinstance(case, Exception):
                raise case
            problems = run_case(case, args)
        except Skip as exc:
            print(f"skip {name}: {exc}", flush=True)
            skipped += 1
            continue
        except (CaseError, ValueError, KeyError, TypeError) as exc:
            problems = [f"bad case file: {exc!r}"]
        except OSError as exc:
            problems = [f"could not run: {exc!r}"]
        if tell(name, problems):
            passed += 1
        else:
            failed += 1
    if skipped:
        print(f"{skipped} skipped")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not (passed or skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
