#!/usr/bin/env python3
"""Runs the real quenlit-publish on folders made for each check.

Keys come from the real minisign (`minisign -G -W`), and every list written
must verify with `minisign -V`, a verifier this project did not write. A
refused run must leave every folder as it was, byte for byte.
"""

import argparse
import base64
import gzip
import hashlib
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import NOT_FOUND, ScriptedServer, http_ok, request_target  # noqa: E402
from outcome import tell  # noqa: E402
from tree import snapshot  # noqa: E402
import range_server  # noqa: E402
import static_servers  # noqa: E402

DATA_DIR = Path(__file__).resolve().parent / "data"
RUN_TIMEOUT = 60
BASE = "http://127.0.0.1:8080/quenlit"
COMMENT = re.compile(rb"^trusted comment: timestamp:(\d+)\tfile:files.txt(?:\texpires:(\d+))?$")
DAY = 86400
MiB = 1 << 20


class Context:
    def __init__(self, publish, work, updater=None, port=None, updater_key=None, wrapper=(), windows=False,
                 proxy_port=None, updater_two_of_two=None, updater_second_key=None):
        self.publish = publish
        self.work = Path(work)
        self.count = 0
        self.key, self.public = self.make_key("main")
        self.updater, self.port = updater, port
        self.updater_key = Path(updater_key) if updater_key else None
        self.wrapper, self.windows = list(wrapper), windows
        self.proxy_port = proxy_port
        self.updater_two_of_two = updater_two_of_two
        self.updater_second_key = Path(updater_second_key) if updater_second_key else None

    def folder(self, name):
        self.count += 1
        path = self.work / f"{self.count:02d}-{name}"
        path.mkdir()
        return path

    def make_key(self, name):
        folder = self.work / f"key-{name}"
        folder.mkdir()
        subprocess.run(["minisign", "-G", "-W", "-p", str(folder / "k.pub"), "-s", str(folder / "k.key")],
                       check=True, capture_output=True, timeout=RUN_TIMEOUT)
        public = (folder / "k.pub").read_text().splitlines()[1]
        return folder / "k.key", public

    def argv(self, args, key=None, program=None):
        argv = self.wrapper + [program or self.publish]
        if key is not False:
            argv += ["--base-url", BASE + "/", "--secret-key", str(key or self.key)]
        return argv + [str(a) for a in args]

    def run(self, *args, key=None, user=None, program=None):
        """Runs the command (as another user when given its id); gives (exit
        code, stdout, stderr) as bytes."""
        done = subprocess.run(self.argv(args, key, program), capture_output=True, timeout=RUN_TIMEOUT,
                              preexec_fn=(lambda: os.setuid(user)) if user is not None else None)
        return done.returncode, crlf_to_lf(done.stdout), crlf_to_lf(done.stderr)


def crlf_to_lf(text):
    # Windows writes its console lines with CR LF.
    return text.replace(b"\r\n", b"\n")


def make_files(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def expected_list(files):
    lines = []
    for name in sorted(files, key=lambda n: n.encode()):
        data = files[name]
        lines.append(f"{BASE}/{name}?size={len(data)}&sha256={hashlib.sha256(data).hexdigest()}&f={name}\r\n")
    return "".join(lines).encode()


def verify(public, out, expires_in=None, clock=None):
    """Problems of the signed list in out, as minisign sees it; the signed
    timestamp. The comment holds an expiry only for a list published with
    --expires-in, that many days after the clock's reading: between the
    readings of `clock` (start, end) when given, else the timestamp's."""
    done = subprocess.run(["minisign", "-V", "-P", public, "-m", str(out / "files.txt")],
                          capture_output=True, timeout=RUN_TIMEOUT)
    problems = []
    if done.returncode != 0:
        problems.append(f"minisign -V failed: {done.stderr!r}")
    lines = (out / "files.txt.minisig").read_bytes().split(b"\n")
    match = COMMENT.match(lines[2]) if len(lines) == 5 and lines[4] == b"" else None
    if not match:
        problems.append(f"signature file not in minisign's form: {lines!r}")
        return problems, None
    timestamp = int(match.group(1))
    expires = None if match.group(2) is None else int(match.group(2))
    start, end = clock or (timestamp, timestamp)
    if (expires is None) != (expires_in is None) or (
            expires is not None and not start + expires_in * DAY <= expires <= end + expires_in * DAY):
        problems.append(f"expiry {expires} for --expires-in {expires_in} at timestamp {timestamp}, clock {clock}")
    return problems, timestamp


def sign_with_minisign(ctx, out, timestamp):
    """An older signed list in out, made by minisign itself."""
    (out / "files.txt").write_bytes(b"http://old/x?f=x\r\n")
    subprocess.run(["minisign", "-S", "-s", str(ctx.key), "-m", str(out / "files.txt"),
                    "-t", f"timestamp:{timestamp}\tfile:files.txt"],
                   check=True, capture_output=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)


SAMPLE = {
    "a.txt": b"hello world\n",
    ".hidden": b"sixsix",
    "x=y,z~.txt": b"odd but plain name",
    "sub/deeper/b.bin": os.urandom(5000),
    "sub/c.dat": bytes(range(256)) * 3,
}


def check_good_folder(ctx):
    src = ctx.folder("src")
    make_files(src, SAMPLE)
    out = ctx.folder("out") / "made" / "here"
    before = snapshot(src)
    start = int(time.time())
    code, stdout, stderr = ctx.run(src, out)
    end = int(time.time())
    problems = []
    if code != 0:
        return [f"exit {code}, stderr {stderr!r}"]
    if (out / "files.txt").read_bytes() != expected_list(SAMPLE):
        problems.append(f"files.txt: {(out / 'files.txt').read_bytes()!r}")
    found, timestamp = verify(ctx.public, out)
    problems += found
    if timestamp is not None and not start <= timestamp <= end:
        problems.append(f"timestamp {timestamp} is not the clock's ({start}..{end})")
    notes = [b'quenlit-publish: note: the files in "%s" install only where the folder "%s" exists beside the updater'
             % (f, f) for f in (b"sub", b"sub/deeper")]
    if stderr.splitlines() != notes:
        problems.append(f"stderr {stderr!r}")
    if not re.fullmatch(rb"quenlit-publish: 5 file\(s\) in .*files.txt, signed by key [0-9A-F]{16} at timestamp \d+\n",
                        stdout):
        problems.append(f"stdout {stdout!r}")
    if sorted(os.listdir(out)) != ["files.txt", "files.txt.minisig"]:
        problems.append(f"output folder holds {sorted(os.listdir(out))}")
    if snapshot(src) != before:
        problems.append("the source folder changed")
    return problems


def check_timestamp_follows_older_list(ctx):
    src = ctx.folder("src")
    make_files(src, {"a.bin": b"abcdef"})
    out = ctx.folder("out")
    problems = []
    ahead = int(time.time()) + 100000
    for old, expect in ((ahead, lambda t: t == ahead + 1), (1000, lambda t: t >= int(time.time()) - 60)):
        sign_with_minisign(ctx, out, old)
        code, _, stderr = ctx.run(src, out)
        found, timestamp = verify(ctx.public, out) if code == 0 else ([f"exit {code}: {stderr!r}"], None)
        problems += found
        if timestamp is not None and not expect(timestamp):
            problems.append(f"after a list of {old}: timestamp {timestamp}")
    # Twice within one second: the second list still has the greater one.
    stamps = []
    for _ in range(2):
        ctx.run(src, out)
        stamps.append(verify(ctx.public, out)[1])
    if None in stamps or stamps[1] <= stamps[0]:
        problems.append(f"two runs gave timestamps {stamps}")
    return problems


def check_expiry(ctx):
    src = ctx.folder("src")
    make_files(src, {"a.bin": b"abcdef"})
    problems = []
    for days in ("1", "3650", "0030"):
        out = ctx.folder("out")
        code, stdout, stderr = ctx.run("--expires-in", days, src, out)
        if code != 0:
            problems.append(f"--expires-in {days}: exit {code}, stderr {stderr!r}")
            continue
        found, timestamp = verify(ctx.public, out, int(days))
        problems += found
        if timestamp is not None and not stdout.endswith(
                b" at timestamp %d, expires at %d\n" % (timestamp, timestamp + int(days) * DAY)):
            problems.append(f"--expires-in {days}: stdout {stdout!r}")
    return problems


AHEAD_NOTE = re.compile(rb"quenlit-publish: note: the timestamp \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC follows the "
                        rb"list signed before and is ahead of the clock \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC")
NOT_AFTER = re.compile(rb"quenlit-publish: the expiry .* UTC would not come after the timestamp .* UTC; "
                       rb"nothing written")


def check_expiry_from_the_clock(ctx):
    """After a list signed by a clock far ahead, the timestamp follows that
    list but the expiry counts from the clock, with a note when the
    timestamp is more than a day ahead; an expiry that would then not come
    after the timestamp signs nothing."""
    src = ctx.folder("src")
    make_files(src, {"a.bin": b"abcdef"})
    problems = []
    for ahead, days, note, signed in ((3600, 30, False, True), (10 * DAY, 30, True, True),
                                      (400 * DAY, 30, True, False)):
        about = f"a list {ahead} s ahead, --expires-in {days}"
        out = ctx.folder("out")
        old = int(time.time()) + ahead
        sign_with_minisign(ctx, out, old)
        before = snapshot(out)
        start = int(time.time())
        code, _, stderr = ctx.run("--expires-in", days, src, out)
        end = int(time.time())
        want = ([AHEAD_NOTE] if note else []) + ([] if signed else [NOT_AFTER])
        lines = stderr.splitlines()
        if len(lines) != len(want) or not all(p.fullmatch(line) for p, line in zip(want, lines)):
            problems.append(f"{about}: stderr {stderr!r}")
        if not signed:
            if code != 1 or snapshot(out) != before:
                problems.append(f"{about}: exit {code}, or the folder changed")
            continue
        found, timestamp = verify(ctx.public, out, days, (start, end)) if code == 0 else \
            ([f"exit {code}: {stderr!r}"], None)
        problems += [f"{about}: {p}" for p in found]
        if timestamp is not None and timestamp != old + 1:
            problems.append(f"{about}: timestamp {timestamp}, expected {old + 1}")
    return problems


LOCK = ".quenlit-publish.lock"
LOCKED_OUT = re.compile(rb'quenlit-publish: ".*": another quenlit-publish run is writing there '
                        rb'\(waited 5 seconds\); nothing written\n')


def check_source_is_output(ctx):
    src = ctx.folder("src")
    make_files(src, SAMPLE)
    # What a killed run leaves in the output folder: its temporary file and
    # its lock file, which no one holds. Not published; taken over, cleared.
    leftover = ".quenlit-publish-999999-0"
    (src / leftover).write_bytes(b"half of a list")
    (src / LOCK).write_bytes(b"")
    problems = []
    for attempt in (1, 2):
        code, _, stderr = ctx.run(src, src)
        if code != 0:
            return [f"run {attempt}: exit {code}, {stderr!r}"]
        if (src / "files.txt").read_bytes() != expected_list(SAMPLE):
            problems.append(f"run {attempt} listed {(src / 'files.txt').read_bytes()!r}")
        problems += verify(ctx.public, src)[0]
    if (src / leftover).exists() or (src / LOCK).exists():
        problems.append(f"a killed run's files are still there: {sorted(os.listdir(src))}")
    return problems


def check_two_runs_at_once(ctx, rounds):
    """Two runs into one folder at once, round after round: each writes a
    list that verifies and follows the one before, or the later one fails
    with its message; the folder always holds a list and its signature that
    match."""
    src = ctx.folder("src")
    make_files(src, {f"f{i:03d}.bin": os.urandom(2000) for i in range(50)})
    out = ctx.folder("out")
    problems = []
    last = 0
    for round_number in range(rounds):
        runs = [subprocess.Popen(ctx.argv([src, out]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(2)]
        done = [(run.wait(timeout=RUN_TIMEOUT), *map(crlf_to_lf, run.communicate())) for run in runs]
        stamps = []
        for code, stdout, stderr in done:
            if code == 0:
                found = re.fullmatch(rb"quenlit-publish: 50 file\(s\) in .*, signed by key \w+ at timestamp (\d+)\n",
                                     stdout)
                if found:
                    stamps.append(int(found.group(1)))
                else:
                    problems.append(f"round {round_number}: stdout {stdout!r}")
            elif code != 1 or not LOCKED_OUT.fullmatch(stderr) or stdout:
                problems.append(f"round {round_number}: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
        found, timestamp = verify(ctx.public, out)
        problems += [f"round {round_number}: {p}" for p in found]
        if len(set(stamps)) != len(stamps) or any(t <= last for t in stamps) or timestamp != max(stamps, default=last):
            problems.append(f"round {round_number}: timestamps {stamps} after {last}, the folder's {timestamp}")
        last = timestamp or last
        if sorted(os.listdir(out)) != ["files.txt", "files.txt.minisig"]:
            problems.append(f"round {round_number}: the folder holds {sorted(os.listdir(out))}")
        if problems:
            break
    return problems


def check_held_lock(ctx):
    """A run into a folder whose lock another run holds the whole time waits
    for it, then fails and writes nothing."""
    import fcntl
    src = ctx.folder("src")
    make_files(src, {"a.bin": b"abcdefgh"})
    out = ctx.folder("out")
    sign_with_minisign(ctx, out, 1000)
    with open(out / LOCK, "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        before = snapshot(out)
        code, stdout, stderr = ctx.run(src, out)
        after = snapshot(out)
    if code != 1 or stdout or not LOCKED_OUT.fullmatch(stderr):
        return [f"exit {code}, stdout {stdout!r}, stderr {stderr!r}"]
    return [] if after == before else ["the folder changed"]


def check_list_names_in_other_letters(ctx):
    """With the output folder the source, a file named like the list or its
    signature in other letters is the publisher's: refused, untouched."""
    problems = []
    for name in ("FILES.TXT", "Files.txt.MINISIG"):
        src = ctx.folder("src")
        make_files(src, {"a.bin": b"abcdefgh", name: b"the publisher's own document"})
        before = snapshot(src)
        code, stdout, stderr = ctx.run(src, src)
        if code != 1 or stdout or not re.fullmatch(
                b'quenlit-publish: refused "%s": with the output folder the source, it would be taken for '
                b'files.txt(.minisig)?, whose name differs only in letter case\n'
                b'quenlit-publish: nothing written: 1 file\\(s\\) or folder\\(s\\) cannot be published\n'
                % name.encode(), stderr):
            problems.append(f"{name}: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
        if snapshot(src) != before:
            problems.append(f"{name}: the source folder changed")
    return problems


# Two names beside each other, and whether Windows takes them as one: NTFS
# and the system's comparison that ignores case upper-case each UTF-16 unit,
# a letter only to the capital whose small letter it is.
CASE_PAIRS = [
    ("readme.txt", "README.TXT", True),
    ("caf\u00e9.txt", "CAF\u00c9.txt", True),
    ("\u00ff.bin", "\u0178.bin", True),            # a Latin-1 letter whose capital is beyond Latin-1
    ("\u03a9mega", "\u03c9mega", True),
    ("\u03c3\u03bf\u03c6\u03af\u03b1", "\u03a3\u039f\u03a6\u038a\u0391", True),
    ("\u043f\u0440\u0438\u0432\u0435\u0442.txt", "\u041f\u0420\u0418\u0412\u0415\u0422.txt", True),
    ("\u2c65.bin", "\u023a.bin", True),            # the capital two bytes in UTF-8, the small letter three
    ("\u0250.bin", "\u2c6f.bin", True),            # and the other way round
    ("\u01c6.bin", "\u01c4.bin", True),
    ("\u0131d.bin", "Id.bin", False),              # the dotless i stays as it is
    ("\u017fum.bin", "Sum.bin", False),            # and the long s
    ("\u03c2.bin", "\u03a3.bin", False),            # and the final sigma
    ("\u01c5.bin", "\u01c4.bin", False),            # and a title-case digraph
    ("k.bin", "\u212a.bin", False),                # the Kelvin sign is a capital of its own
    ("stra\u00dfe", "STRASSE", False),
    ("stra\u00dfe.txt", "STRA\u1e9eE.txt", False),
    ("\U00010428.bin", "\U00010400.bin", False),    # letters past U+FFFF
]


def check_case_pairs(ctx):
    """Two names that differ only in letter case as Windows folds it are
    refused, the later in name order; those it takes apart are published."""
    problems = []
    src = ctx.folder("pairs")
    refused = []
    for number, (a, b, one) in enumerate(CASE_PAIRS):
        make_files(src, {f"p{number:02d}/{a}": b"the first of two names", f"p{number:02d}/{b}": b"the second of two"})
        if one:
            first, later = sorted((a, b), key=str.encode)
            refused.append(f'quenlit-publish: refused "p{number:02d}/{later}": it and "p{number:02d}/{first}" differ '
                           "only in letter case, which Windows takes as one name\n")
    out = ctx.folder("out")
    code, stdout, stderr = ctx.run(src, out)
    want = "".join(refused) + (f"quenlit-publish: nothing written: {len(refused)} file(s) or folder(s) "
                                "cannot be published\n")
    if code != 1 or stdout or stderr != want.encode():
        problems.append(f"all pairs: exit {code}, stdout {stdout!r}, stderr {stderr.decode(errors='replace')!r}")
    if os.listdir(out):
        problems.append("all pairs: something was written")
    apart = ctx.folder("apart")
    files = {}
    for a, b, one in CASE_PAIRS:
        if not one:
            files.update({a: b"the first of two names", b: b"the second of two"})
    make_files(apart, files)
    out = ctx.folder("out")
    code, stdout, stderr = ctx.run(apart, out)
    if code != 0 or stderr:
        problems.append(f"the pairs Windows takes apart: exit {code}, stderr {stderr.decode(errors='replace')!r}")
    else:
        names = [line.split(b"&f=")[1].decode() for line in (out / "files.txt").read_bytes().splitlines()]
        if sorted(names) != sorted(files):
            problems.append(f"the pairs Windows takes apart: the list names {names!r}")
    return problems


def check_key_file_forms(ctx):
    """A secret key file as editors save it, which minisign also reads: with
    a byte-order mark, CR LF line ends, blank lines at the end."""
    text = ctx.key.read_bytes()
    forms = {
        "bom": b"\xef\xbb\xbf" + text,
        "crlf": text.replace(b"\n", b"\r\n"),
        "blank-lines": text + b"\n\n",
        "all-three": b"\xef\xbb\xbf" + text.replace(b"\n", b"\r\n") + b"\r\n \r\n",
    }
    src = ctx.folder("src")
    make_files(src, {"a.bin": b"abcdefgh"})
    problems = []
    for form, data in forms.items():
        key = ctx.folder(f"key-{form}") / "k.key"
        key.write_bytes(data)
        # minisign itself takes the form.
        subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(src / "a.bin"), "-x", str(key) + ".sig"],
                       check=True, capture_output=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        out = ctx.folder("out")
        code, _, stderr = ctx.run(src, out, key=key)
        found = verify(ctx.public, out)[0] if code == 0 else [f"exit {code}, {stderr!r}"]
        problems += [f"{form}: {p}" for p in found]
    return problems


def check_unreadable(ctx):
    """Every file and folder that cannot be read is named by its own path, one
    line each. As root, the run is made by another user, who cannot read them."""
    area = Path(tempfile.mkdtemp(prefix="quenlit-publish-unreadable-"))
    try:
        area.chmod(0o755)
        src = area / "src"
        make_files(src, {"a.bin": b"abcdefgh", "closed-1.bin": b"abcdefgh", "sub/closed-2.bin": b"abcdefgh",
                         "sub/open.bin": b"abcdefgh", "shut/inside.bin": b"abcdefgh"})
        key = area / "k.key"
        shutil.copy(ctx.key, key)
        # The program too: its own folder may be closed to that user.
        program = area / "quenlit-publish"
        shutil.copy(ctx.publish, program)
        for path in [key, program] + list(src.rglob("*")):
            path.chmod(0o755 if path.is_dir() or path == program else 0o644)
        for name in ("closed-1.bin", "sub/closed-2.bin", "shut"):
            (src / name).chmod(0)
        code, stdout, stderr = ctx.run(src, area / "out", key=key, user=65534 if os.getuid() == 0 else None,
                                       program=program)
        expected = [b'quenlit-publish: refused "closed-1.bin": cannot be read: Permission denied',
                    b'quenlit-publish: refused "shut": the folder cannot be read: Permission denied',
                    b'quenlit-publish: refused "sub/closed-2.bin": cannot be read: Permission denied',
                    b"quenlit-publish: nothing written: 3 file(s) or folder(s) cannot be published"]
        problems = []
        if code != 1 or stdout or stderr.splitlines() != expected:
            problems.append(f"exit {code}, stdout {stdout!r}, stderr {stderr!r}")
        if (area / "out").exists():
            problems.append("the output folder was made")
        return problems
    finally:
        for path in [area] + list(area.rglob("*")):
            path.chmod(0o755)
        shutil.rmtree(area)


def check_paths_as_they_are(ctx):
    """Folders with non-ASCII names, and paths longer than Windows' old limit
    of 260 characters: published, and shown in messages as they are."""
    src = ctx.folder("quelle-\u00fcber-\u65e5\u672c")
    make_files(src, {"a.bin": b"abcdefgh"})
    deep = ctx.folder("deep")
    for level in range(10):
        deep = deep / f"a-folder-with-a-rather-long-name-{level}"
    problems = []
    for out in (ctx.folder("ziel-\u00e9t\u00e9"), deep):
        code, stdout, stderr = ctx.run(src, out)
        if code != 0 or not stdout.startswith(f"quenlit-publish: 1 file(s) in {out}".encode()):
            problems.append(f"into {len(str(out))} characters: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
        else:
            problems += verify(ctx.public, out)[0]
    # A path in the platform's own form, backslashes on Windows, as it is.
    missing = str(src / "nowhere-\u00fc")
    if ctx.windows:
        missing = "Z:" + missing.replace("/", "\\")
    code, stdout, stderr = ctx.run(missing, ctx.folder("out"))
    if code != 1 or stderr != f'quenlit-publish: "{missing}": not a folder\n'.encode():
        problems.append(f"a missing folder: exit {code}, stderr {stderr!r}")
    return problems


def names_below(root):
    return sorted(os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files)


def fifo(path):
    os.mkfifo(path)


def folder_link(path):
    target = path.parent / "real-folder"
    target.mkdir()
    (target / "inside.bin").write_bytes(b"inside the linked folder")
    os.symlink(target, path)


def file_link(path):
    # To a file outside the source folder.
    target = path.parent.parent / f"outside-{path.parent.name}.bin"
    target.write_bytes(b"a file outside the source")
    os.symlink(target, path)


def case_twin(twin):
    """Makes the entry and, beside it, a file whose name differs from it only
    in letter case (relative to the entry's folder)."""
    def make(path):
        path.write_bytes(b"the second of two names")
        other = path.parent / twin
        other.parent.mkdir(parents=True, exist_ok=True)
        other.write_bytes(b"the first of two names")
    return make


# One bad entry beside good files each: (entry name as bytes, how it is made,
# the name as the message shows it[, what else the message must name]).
REFUSALS = [
    (b"a b.txt", None, b'"a b.txt"'),
    (b"a%41.txt", None, b'"a%41.txt"'),
    (b"a#b", None, b'"a#b"'),
    (b"what?", None, b'"what?"'),
    (b"a&b", None, b'"a&b"'),
    (b"c++.dat", None, b'"c++.dat"'),
    (b"tab\there", None, b'"tab\\x09here"'),
    (b"bad-\xff-utf8", None, b'"bad-\\xff-utf8"'),
    (b"c1-\xc2\x9b-control", None, b'"c1-\\xc2\\x9b-control"'),
    (b"back\\slash", None, b'"back\\slash"'),
    (b"sub/con.txt", None, b'"sub/con.txt"'),
    (b"drive:stream", None, b'"drive:stream"'),
    (b"star*", None, b'"star*"'),
    (b"ends-in-dot.", None, b'"ends-in-dot."'),
    (b"folder./x.bin", None, b'"folder./x.bin"'),
    (b"quenlit-updater.state", None, b'"quenlit-updater.state"'),
    (b"QUENLIT-Updater.State", None, b'"QUENLIT-Updater.State"'),
    (b"selff=x.bin", None, b'"selff=x.bin"'),
    (b"five.b", b"12345", b'"five.b"'),
    (b"empty", b"", b'"empty"'),
    (b"pipe", fifo, b'"pipe"'),
    (b"linked", folder_link, b'"linked"'),
    (b"file-link", file_link, b'"file-link"'),
    # The updater's own temporary names, of either platform: its clean-up
    # would delete them, or rename them to the name they end in.
    (b".quenlit-update-1-2", None, b'".quenlit-update-1-2"'),
    (b"sub/.quenlit-old-1-2-b.txt", None, b'"sub/.quenlit-old-1-2-b.txt"'),
    (b"~qu0000beef", None, b'"~qu0000beef"'),
    (b"~qo1a-0-a.txt", None, b'"~qo1a-0-a.txt"'),
    # Its own, in a folder that is not its output.
    (b".quenlit-publish-12-0", None, b'".quenlit-publish-12-0"'),
    (b"readme.txt", case_twin("README.txt"), b'"readme.txt"', b'"README.txt"'),
    (b"sub/x.dat", case_twin("../Sub/x.dat"), b'"sub/x.dat"', b'"Sub/x.dat"'),
    (b"folder", case_twin("FOLDER/inside.bin"), b'"folder"', b'"FOLDER" (a folder)'),
]


# Those that stand on a Linux file system as the same name for a Windows
# program under Wine.
WINDOWS_REFUSALS = {b"a b.txt", b"a%41.txt", b"a#b", b"a&b", b"c++.dat", b"quenlit-updater.state",
                    b"QUENLIT-Updater.State", b"selff=x.bin", b"five.b", b"empty", b"c1-\xc2\x9b-control",
                    b".quenlit-update-1-2", b"sub/.quenlit-old-1-2-b.txt", b"~qu0000beef", b"~qo1a-0-a.txt",
                    b".quenlit-publish-12-0", b"readme.txt", b"sub/x.dat", b"folder"}


def check_refusals(ctx):
    problems = []
    for name, how, shown, *also in REFUSALS:
        if ctx.windows and name not in WINDOWS_REFUSALS:
            continue
        src = ctx.folder("refuse")
        make_files(src, {"good.bin": b"a good file"})
        path = src / os.fsdecode(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        if callable(how):
            how(path)
        else:
            path.write_bytes(b"enough bytes" if how is None else how)
        # The source's names only where reading it back would block on the pipe.
        source = (lambda: names_below(src)) if how is fifo else (lambda: snapshot(src))
        source_before = source()
        # Into a folder holding an older list, into a missing one, and into
        # the source itself.
        held = ctx.folder("held")
        sign_with_minisign(ctx, held, 1000)
        before = snapshot(held)
        missing = ctx.folder("missing") / "out"
        # (Its own temporary files in its output folder are what a killed run
        # left, and cleared.)
        for out in (held, missing) + (() if name.startswith(b".quenlit-publish-") else (src,)):
            code, stdout, stderr = ctx.run(src, out)
            lines = stderr.splitlines()
            if code != 1 or stdout or len(lines) != 2 or not lines[0].startswith(
                    b"quenlit-publish: refused " + shown + b": ") or not all(a in lines[0] for a in also) \
                    or b"nothing written" not in lines[1]:
                problems.append(f"{name!r}: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
        if missing.exists() or snapshot(held) != before or source() != source_before:
            problems.append(f"{name!r}: a refused run wrote something")
    return problems


def check_errors(ctx):
    area = ctx.folder("errors")
    src = area / "src"
    make_files(src, {"a.bin": b"abcdefgh"})
    damaged = area / "damaged.key"
    text = ctx.key.read_text().splitlines()
    record = bytearray(base64.b64decode(text[1]))
    record[100] ^= 1  # a byte of the public half
    damaged.write_text(f"{text[0]}\n{base64.b64encode(bytes(record)).decode()}\n")
    garbled = area / "garbled"
    garbled.mkdir()
    (garbled / "files.txt.minisig").write_bytes(b"not a signature\n")
    unstamped = area / "unstamped"
    unstamped.mkdir()
    sign_with_minisign(ctx, unstamped, 1000)
    signature = (unstamped / "files.txt.minisig").read_bytes()
    (unstamped / "files.txt.minisig").write_bytes(signature + signature.replace(b"timestamp:1000\t", b""))
    a_file = src / "a.bin"
    out = area / "never-made"
    cases = [
        # (about, arguments, with the usual options, exit code, stderr pattern)
        ("no arguments", [], False, 2, rb"--base-url is missing \(see --help\)"),
        ("an unknown option", ["--force", src, out], True, 2, rb"unknown option --force \(see --help\)"),
        ("one folder only", [src], True, 2, rb"expected a source folder and an output folder \(see --help\)"),
        *((f"an expiry of {days!r} days", ["--expires-in", days, src, out], True, 2,
           rb"--expires-in takes a whole number of days from 1 to 3650 \(see --help\)")
          for days in ("0", "3651", "-1", "7d", "1.5", "99999999999999999999999")),
        ("an empty expiry", ["--expires-in=", src, out], True, 2, rb"--expires-in needs a value \(see --help\)"),
        ("an ftp base", ["--base-url", "ftp://h/q", "--secret-key", ctx.key, src, out], False, 2,
         rb'--base-url "ftp://h/q": it must begin with http:// or https://'),
        ("a base with a query", ["--base-url", "http://h/q?x=1", "--secret-key", ctx.key, src, out], False, 2,
         rb'--base-url "http://h/q\?x=1": it holds "\?", which cannot stand raw in a list line'),
        ("no source folder", [area / "nowhere", out], True, 1, rb'".*nowhere": not a folder'),
        ("a file as source", [a_file, out], True, 1, rb'".*a.bin": not a folder'),
        ("a file as output", [src, a_file], True, 1, rb'".*a.bin": not a folder'),
        ("no key file", ["--base-url", BASE, "--secret-key", area / "none.key", src, out], False, 1,
         rb'".*none.key": cannot read the secret key: .+'),
        ("a password-protected key", ["--base-url", BASE, "--secret-key", DATA_DIR / "password.key", src, out],
         False, 1, rb'".*password.key": the secret key is protected by a password, .*minisign -G -W\)'),
        ("a public key as secret key",
         ["--base-url", BASE, "--secret-key", ctx.key.with_suffix(".pub"), src, out], False, 1,
         rb'".*k.pub": not a minisign secret key file \(its key has the wrong form\)'),
        ("a damaged key", ["--base-url", BASE, "--secret-key", damaged, src, out], False, 1,
         rb'".*damaged.key": the key does not sign \(its halves do not match\)'),
        ("an unreadable older signature", [src, garbled], True, 1,
         rb'".*files.txt.minisig": the timestamp to follow cannot be read: it holds 1 line, not four for each '
         rb'signature; nothing written \(mend the file, or move it away to start a new series of lists\)'),
        ("joined signatures, the second without a timestamp", [src, unstamped], True, 1,
         rb'".*files.txt.minisig": the timestamp to follow cannot be read: the trusted comment on its line 7 '
         rb'holds no timestamp; nothing written \(mend the file, or move it away to start a new series of lists\)'),
    ]
    problems = []
    for about, args, usual, code, pattern in cases:
        before = snapshot(area)
        got, stdout, stderr = ctx.run(*args, key=None if usual else False)
        if got != code or stdout or not re.fullmatch(rb"quenlit-publish: " + pattern + rb"\n", stderr):
            problems.append(f"{about}: exit {got}, stdout {stdout!r}, stderr {stderr!r}")
        if snapshot(area) != before:
            problems.append(f"{about}: something was written")
    got, stdout, stderr = ctx.run("--help", key=False)
    if got != 0 or not stdout.startswith(b"Usage: quenlit-publish --base-url URL --secret-key FILE... SOURCE OUTPUT\n") \
            or stderr:
        problems.append(f"--help: exit {got}, stdout {stdout!r}, stderr {stderr!r}")
    return problems


class ScriptedServing:
    """The published files served by the scripted server, each request target
    mapped to its reply; counts the requests of each run."""

    def __init__(self, ctx, out, src, files, base):
        self.port = ctx.port
        self.replies = {b"/quenlit/files.txt": http_ok((out / "files.txt").read_bytes()),
                        b"/quenlit/files.txt.minisig": http_ok((out / "files.txt.minisig").read_bytes())}
        for line in (out / "files.txt").read_bytes().split(b"\r\n")[:-1]:
            name = line.split(b"&f=")[1].decode()
            # A line with gzip= points at the twin.
            served = (src / (name + ".gz")).read_bytes() if b"&gzip=" in line else files[name]
            # The request carries the name's bytes above 127 percent-encoded.
            target = re.sub(rb"[\x80-\xff]", lambda m: b"%%%02X" % m.group()[0], line[len(base) - len("/files"):])
            self.replies[target] = http_ok(served)
        self.server = None

    def __enter__(self):
        self.server = ScriptedServer(self.replies, port=self.port, default=NOT_FOUND).__enter__()
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    def requests(self):
        return len(self.server.requests)


class NginxServing:
    """The published folder and the source folder served by nginx as they lie
    on disk, which finds a file by its name's percent-decoded bytes; counts
    the requests of each run in its access log."""

    def __init__(self, ctx, out, src, files, base):
        root = ctx.folder("nginx")
        www = root / "www"
        shutil.copytree(out, www / "quenlit")
        shutil.copytree(src, www / "files")
        self.server = static_servers.Nginx(www, root / "server", ctx.port)

    def __enter__(self):
        self.server.__enter__()
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    def requests(self):
        return self.server.requests()


def check_updater_installs_the_list(ctx, serving=ScriptedServing):
    """The other end: a verified updater, built with the key's public half,
    installs what was published (a file with a gzip twin too, one with a
    block index, whose line an updater that knows no index installs as well,
    names beyond ASCII in UTF-8, in a folder of such a name as well), and
    finds it up to date the second time."""
    src = ctx.folder("served")
    files = {"a.bin": b"first file", "b.dat": bytes(range(200)), "sub/c.txt": b"in a subfolder",
             "d.dll": PROGRAM, "e.pak": os.urandom(MiB + 5), "caf\u00e9.txt": b"a name beyond ASCII",
             "\u6570\u636e/\u8bf4\u660e.txt": b"in a folder of such a name", "\U0001f642.dat": b"an emoji name"}
    make_files(src, files)
    gzip_twin(src / "d.dll")
    out = ctx.folder("published")
    base = f"http://127.0.0.1:{ctx.port}/files"
    # With an expiry, which the updater honours and which is a day away.
    done = subprocess.run(ctx.wrapper + [ctx.publish, "--base-url", base, "--secret-key", str(ctx.updater_key),
                                         "--expires-in", "1", src, out], capture_output=True, timeout=RUN_TIMEOUT)
    if done.returncode != 0:
        return [f"publish: exit {done.returncode}, {done.stderr!r}"]
    if b"/d.dll.gz?" not in (out / "files.txt").read_bytes() or b"&index=" not in (out / "files.txt").read_bytes():
        return [f"d.dll is not listed by its twin, or e.pak without its index: {(out / 'files.txt').read_bytes()!r}"]
    server = serving(ctx, out, src, files, base)
    app = ctx.folder("app")
    (app / "sub").mkdir()
    (app / "\u6570\u636e").mkdir()
    program = app / os.path.basename(ctx.updater)
    shutil.copy2(ctx.updater, program)
    head = b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\n"
    tail = b"\r\nPress Enter to continue...\r\n"
    names = sorted(files)
    expected = {
        "first run": head + b"".join(b"Downloading: %s .. OK\r\nUpdating: %s .. OK\r\n\r\n" % (n.encode(), n.encode())
                                     for n in names) + tail,
        "second run": head + b"".join(b"Up to date: %s\r\n\r\n" % n.encode() for n in names) + tail,
    }
    problems = []
    for run, console in expected.items():
        with server:
            got = subprocess.run(ctx.wrapper + [str(program)], input=b"\n", capture_output=True,
                                 timeout=RUN_TIMEOUT)
        if got.returncode != 0 or got.stdout != console:
            problems.append(f"{run}: exit {got.returncode}, console {got.stdout!r}")
        # The next key file (none: 404), the list and its signature.
        if run == "second run" and server.requests() != 3:
            problems.append(f"{run}: {server.requests()} requests, not only the key file, the list and its signature")
        for name, data in files.items():
            if not (app / name).is_file() or (app / name).read_bytes() != data:
                problems.append(f"{run}: {name} is not what was published")
    return problems


def check_updater_takes_the_mirrors(ctx):
    """A list published with --mirror twice: minisign verifies it and its
    comment names the base and the mirrors in order; with its files served
    by the second mirror alone (the base's host refuses connections, the
    first mirror answers 404), a verified updater installs each of them from
    there, with the same console as from the base."""
    src = ctx.folder("mirrored")
    files = {"a.bin": b"first file", "sub/c.txt": b"in a subfolder", "e.pak": os.urandom(70000)}
    make_files(src, files)
    out = ctx.folder("published-mirrored")
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))
    base = f"http://127.0.0.1:{refused.getsockname()[1]}/files"
    mirrors = [f"http://127.0.0.1:{ctx.port}/gone", f"http://127.0.0.1:{ctx.port}/mirror/"]
    try:
        done = subprocess.run(ctx.wrapper + [ctx.publish, "--base-url", base, "--mirror", mirrors[0], "--mirror",
                                             mirrors[1], "--secret-key", str(ctx.updater_key), src, out],
                              capture_output=True, timeout=RUN_TIMEOUT)
        if done.returncode != 0:
            return [f"publish: exit {done.returncode}, {done.stderr!r}"]
        public = ctx.updater_key.with_suffix(".pub").read_text().splitlines()[1]
        checked = subprocess.run(["minisign", "-V", "-P", public, "-m", str(out / "files.txt")],
                                 capture_output=True, timeout=RUN_TIMEOUT)
        problems = [] if checked.returncode == 0 else [f"minisign -V failed: {checked.stderr!r}"]
        comment = (out / "files.txt.minisig").read_bytes().split(b"\n")[2]
        wanted = f"\tbase:{base}\tmirror:{mirrors[0]}\tmirror:{mirrors[1][:-1]}".encode()
        if not comment.endswith(wanted):
            problems.append(f"trusted comment {comment!r} does not end with {wanted!r}")
        replies = {b"/quenlit/files.txt": http_ok((out / "files.txt").read_bytes()),
                   b"/quenlit/files.txt.minisig": http_ok((out / "files.txt.minisig").read_bytes())}
        for line in (out / "files.txt").read_bytes().split(b"\r\n")[:-1]:
            name = line.split(b"&f=")[1].decode()
            replies[b"/mirror" + line[len(base):]] = http_ok(files[name])
        app = ctx.folder("app-mirrored")
        (app / "sub").mkdir()
        program = app / os.path.basename(ctx.updater)
        shutil.copy2(ctx.updater, program)
        with ScriptedServer(replies, port=ctx.port, default=NOT_FOUND) as server:
            got = subprocess.run(ctx.wrapper + [str(program)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT)
            asked = [request_target(bytes(r)) for r in server.requests]
    finally:
        refused.close()
    console = (b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\n" +
               b"".join(b"Downloading: %s .. OK\r\nUpdating: %s .. OK\r\n\r\n" % (n.encode(), n.encode())
                        for n in sorted(files)) + b"\r\nPress Enter to continue...\r\n")
    if got.returncode != 0 or got.stdout != console:
        problems.append(f"exit {got.returncode}, console {got.stdout!r}")
    for name, data in files.items():
        if not (app / name).is_file() or (app / name).read_bytes() != data:
            problems.append(f"{name} is not what was published")
    for name in files:
        if not any(t.startswith(b"/gone/" + name.encode() + b"?") for t in asked):
            problems.append(f"the first mirror was not asked for {name} first: {asked!r}")
    return problems


def check_older_updater_passes_over_the_mirrors(ctx):
    """An updater from before mirrors (--older-updater) installs a list
    published with --mirror as it installs the same release published
    without: the same console, the same files, the same requests."""
    src = ctx.folder("older-source")
    files = {"a.bin": b"first file", "sub/c.txt": b"in a subfolder"}
    make_files(src, files)
    base = f"http://127.0.0.1:{ctx.port}/files"
    seen = {}
    for form, extra in (("plain", []), ("mirrored", ["--mirror", "http://127.0.0.1:1/m", "--mirror", base + "2"])):
        out = ctx.folder("older-" + form)
        done = subprocess.run(ctx.wrapper + [ctx.publish, "--base-url", base, *extra, "--secret-key",
                                             str(ctx.updater_key), src, out], capture_output=True, timeout=RUN_TIMEOUT)
        if done.returncode != 0:
            return [f"{form}: publish: exit {done.returncode}, {done.stderr!r}"]
        app = ctx.folder("older-app-" + form)
        (app / "sub").mkdir()
        program = app / os.path.basename(ctx.older_updater)
        shutil.copy2(ctx.older_updater, program)
        with ScriptedServing(ctx, out, src, files, base) as serving:
            got = subprocess.run(ctx.wrapper + [str(program)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT)
            asked = sorted(request_target(bytes(r)) for r in serving.server.requests)
        seen[form] = (got.returncode, got.stdout, {n: (app / n).read_bytes() if (app / n).is_file() else None
                                                   for n in files}, asked)
    if seen["plain"] != seen["mirrored"]:
        return [f"without mirrors {seen['plain']!r}, with them {seen['mirrored']!r}"]
    if seen["plain"][2] != files or b"Updating: a.bin .. OK" not in seen["plain"][1]:
        return [f"the older updater did not install the release: {seen['plain']!r}"]
    return []


def gzip_twin(path, data=None):
    """`gzip -k -9` beside the file at path (of data when given); the twin's bytes."""
    if data is not None:
        path.write_bytes(data)
    subprocess.run(["gzip", "-k", "-9", "-f", str(path)], check=True, capture_output=True, timeout=RUN_TIMEOUT)
    return path.with_name(path.name + ".gz").read_bytes()


def twin_line(name, data, twin):
    return (f"{BASE}/{name}.gz?size={len(data)}&sha256={hashlib.sha256(data).hexdigest()}"
            f"&gzip={len(twin)}&f={name}\r\n").encode()


# Compressible like a program: repeated structure with some variety.
PROGRAM = b"".join(b"\x55\x8b\xec\x83\xec%c\xe8%c\x00\x00\x00\xc9\xc3" % (i % 251, i % 7) for i in range(40000))


def check_gzip_twins(ctx):
    src = ctx.folder("twins")
    files = {"app.dll": PROGRAM, "sub/notes.txt": b"notes of the release\n" * 500, "plain.bin": b"no twin here",
             "lone.gz": gzip.compress(b"a gzip file without a twin")}
    make_files(src, files)
    twins = {name: gzip_twin(src / name) for name in ("app.dll", "sub/notes.txt")}
    out = ctx.folder("out")
    code, stdout, stderr = ctx.run(src, out)
    if code != 0:
        return [f"exit {code}, stderr {stderr!r}"]
    expected = {name: twin_line(name, files[name], twins[name]) for name in twins}
    expected.update({name: expected_list({name: files[name]}) for name in ("plain.bin", "lone.gz")})
    problems = []
    listed = (out / "files.txt").read_bytes()
    if listed != b"".join(expected[name] for name in sorted(expected, key=lambda n: n.encode())):
        problems.append(f"files.txt: {listed!r}")
    problems += verify(ctx.public, out)[0]
    if not re.fullmatch(rb"quenlit-publish: 4 file\(s\) in .*\n", stdout):
        problems.append(f"stdout {stdout!r}")
    return problems


def check_gzip_twin_mismatches(ctx):
    """A twin that does not inflate to its file's bytes: refused by name, nothing written."""
    data = b"the file as it must be installed\n" * 100
    good = gzip.compress(data, 9)
    cases = [
        ("of other bytes", gzip.compress(data[:-1] + b"?", 9), b"does not inflate to the bytes of"),
        ("cut short", good[:-5], b"is not one whole gzip stream"),
        ("with a byte after it", good + b"\0", b"is not one whole gzip stream"),
        ("two members", gzip.compress(data[:100]) + gzip.compress(data[100:]), b"is not one whole gzip stream"),
        ("no gzip at all", data, b"is not one whole gzip stream"),
        ("inflating to fewer bytes", gzip.compress(data[:-1], 9), b"inflates to fewer bytes than"),
        ("inflating to more bytes", gzip.compress(data + b"!", 9), b"inflates to more bytes than"),
    ]
    problems = []
    for about, twin, reason in cases:
        src = ctx.folder("mismatch")
        make_files(src, {"good.bin": b"a good file", "data.txt": data, "data.txt.gz": twin})
        held = ctx.folder("held")
        sign_with_minisign(ctx, held, 1000)
        before = snapshot(held), snapshot(src)
        code, stdout, stderr = ctx.run(src, held)
        lines = stderr.splitlines()
        if code != 1 or stdout or len(lines) != 2 or not lines[0].startswith(
                b'quenlit-publish: refused "data.txt.gz": the compressed twin of "data.txt" ' + reason) \
                or b"nothing written" not in lines[1]:
            problems.append(f"{about}: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
        if (snapshot(held), snapshot(src)) != before:
            problems.append(f"{about}: a refused run wrote something")
    return problems


def cut_signatures(joined):
    """The signature files of a joined one, four lines each."""
    lines = joined.split(b"\n")
    if lines[-1] != b"" or (len(lines) - 1) % 4:
        return None
    return [b"\n".join(lines[i:i + 4]) + b"\n" for i in range(0, len(lines) - 1, 4)]


def verify_each(publics, signed, signature, name):
    """Problems of a joined signature file: each of its signatures, cut into
    a file of its own, must verify with minisign -V under the public key at
    its place, with a trusted comment naming the file."""
    cut = cut_signatures(signature.read_bytes())
    if cut is None or len(cut) != len(publics):
        return [f"{signature.name} holds no {len(publics)} signatures in minisign's form: {signature.read_bytes()!r}"]
    problems = []
    for i, (public, one) in enumerate(zip(publics, cut)):
        alone = signature.parent.parent / f"{signature.name}.{i}"
        alone.write_bytes(one)
        done = subprocess.run(["minisign", "-V", "-P", public, "-m", str(signed), "-x", str(alone)],
                              capture_output=True, timeout=RUN_TIMEOUT)
        if done.returncode != 0:
            problems.append(f"signature {i} of {signature.name}: minisign -V failed: {done.stderr!r}")
        if not re.search(rb"\ntrusted comment: timestamp:\d+\tfile:" + re.escape(name.encode()) + rb"\n", one):
            problems.append(f"signature {i} of {signature.name}: comment {one!r}")
    return problems


def check_several_keys(ctx):
    src = ctx.folder("src")
    make_files(src, {"a.txt": b"hello world\n"})
    out = ctx.folder("out")
    second, second_public = ctx.make_key("second")
    code, stdout, stderr = ctx.run("--base-url", BASE + "/", "--secret-key", second, "--secret-key", ctx.key,
                                   src, out, key=False)
    if code != 0:
        return [f"exit {code}, stderr {stderr!r}"]
    problems = verify_each([second_public, ctx.public], out / "files.txt", out / "files.txt.minisig", "files.txt")
    if not re.fullmatch(rb"quenlit-publish: 1 file\(s\) in .*files.txt, signed by keys [0-9A-F]{16}, [0-9A-F]{16} "
                        rb"at timestamp \d+\n", stdout):
        problems.append(f"stdout {stdout!r}")
    before = snapshot(out)
    code, stdout, stderr = ctx.run("--base-url", BASE + "/", "--secret-key", ctx.key, "--secret-key", second,
                                   "--secret-key", ctx.key, src, out, key=False)
    if code != 1 or b"is given twice" not in stderr or snapshot(out) != before:
        problems.append(f"a key given twice: exit {code}, stderr {stderr!r}")
    return problems


def check_releases_with_two_keys(ctx, install=False):
    """Three releases in a row into one folder, each signed by the same two
    keys: each follows the timestamps of the joined signatures before it and
    verifies with minisign for each key; with install, a build that needs
    both keys' signatures installs each release over the one before."""
    src = ctx.folder("releases")
    out = ctx.folder("released")
    app = ctx.folder("released-app")
    if install:
        keys = [ctx.updater_key, ctx.updater_second_key]
        base = f"http://127.0.0.1:{ctx.port}/files"
        program = app / os.path.basename(ctx.updater_two_of_two)
        shutil.copy2(ctx.updater_two_of_two, program)
    else:
        keys = [ctx.key, ctx.make_key("release-second")[0]]
        base = BASE
    publics = [key.with_suffix(".pub").read_text().splitlines()[1] for key in keys]
    signing = [a for key in keys for a in ("--secret-key", key)]
    files = {"a.bin": b"stays the same", "b.txt": b"release 0"}
    problems = []
    previous = 0
    for release in range(3):
        files["b.txt"] = b"release %d" % release
        make_files(src, files)
        code, stdout, stderr = ctx.run("--base-url", base, *signing, src, out, key=False)
        if code != 0:
            return problems + [f"release {release}: exit {code}, stderr {stderr!r}"]
        problems += [f"release {release}: {p}" for p in
                     verify_each(publics, out / "files.txt", out / "files.txt.minisig", "files.txt")]
        timestamps = [int(t) for t in re.findall(rb"\ntrusted comment: timestamp:(\d+)\t",
                                                 (out / "files.txt.minisig").read_bytes())]
        if len(set(timestamps)) != 1 or timestamps[0] <= previous:
            problems.append(f"release {release}: timestamps {timestamps} after {previous}")
        previous = max(timestamps)
        if not install:
            continue
        console = b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\n"
        for name in sorted(files):
            fetched = release == 0 or name == "b.txt"
            console += (b"Downloading: %s .. OK\r\nUpdating: %s .. OK\r\n\r\n" % (name.encode(), name.encode())
                        if fetched else b"Up to date: %s\r\n\r\n" % name.encode())
        console += b"\r\nPress Enter to continue...\r\n"
        with ScriptedServing(ctx, out, src, files, base):
            got = subprocess.run(ctx.wrapper + [str(program)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT)
        if got.returncode != 0 or got.stdout != console:
            problems.append(f"release {release}: exit {got.returncode}, console {got.stdout!r}")
        for name, data in files.items():
            if not (app / name).is_file() or (app / name).read_bytes() != data:
                problems.append(f"release {release}: {name} is not what was published")
    return problems


def check_rotation(ctx):
    keys = [ctx.make_key(f"rotation-{i}") for i in range(3)]
    plans = ctx.folder("plans")
    out = ctx.folder("out")

    def plan(name, text):
        (plans / name).write_bytes(text.encode())
        return plans / name

    def rotate(*args, signers):
        signing = [a for i in signers for a in ("--secret-key", keys[i][0])]
        return ctx.run("rotate", *args, *signing, out, key=False)

    problems = []
    first = plan("first.txt", f"threshold: 2\nkey: {keys[0][1]}\nkey: {keys[1][1]}\n")
    code, stdout, stderr = rotate("--next", first, signers=[1, 0])
    if code != 0:
        return [f"the first set: exit {code}, stderr {stderr!r}"]
    if (out / "keys-1.txt").read_bytes() != f"version: 1\nthreshold: 2\nkey: {keys[0][1]}\nkey: {keys[1][1]}\n".encode():
        problems.append(f"keys-1.txt: {(out / 'keys-1.txt').read_bytes()!r}")
    problems += verify_each([keys[1][1], keys[0][1]], out / "keys-1.txt", out / "keys-1.txt.minisig", "keys-1.txt")
    if not re.fullmatch(rb"quenlit-publish: key set version 1, 2 key\(s\), threshold 2, in .*keys-1.txt, signed by keys "
                        rb"[0-9A-F]{16}, [0-9A-F]{16}\n"
                        rb"quenlit-publish: a build at this set takes -DQUENLIT_KEY_SET_VERSION=1 "
                        + re.escape(f"-DQUENLIT_UPDATE_PUBLIC_KEY={keys[0][1]},{keys[1][1]} -DQUENLIT_KEY_THRESHOLD=2\n".encode()),
                        stdout):
        problems.append(f"stdout {stdout!r}")

    current = ["--keys", out / "keys-1.txt"]
    second = plan("second.txt", f"threshold: 1\r\nkey: {keys[2][1]}\r\n")
    # Each refused: exit 1, nothing written.
    refused = [
        ("one of two current keys", current + ["--next", second], [0, 2], b"which needs 2"),
        ("no key of the next set", current + ["--next", second], [0, 1], b"which needs 1"),
        ("a key of neither set", ["--next", plan("c.txt", f"threshold: 1\nkey: {keys[0][1]}\n")], [0, 2],
         b"neither set"),
        ("a version that is not the next", current + ["--next", plan("v.txt", f"version: 3\nthreshold: 1\nkey: {keys[2][1]}\n")],
         [0, 1, 2], b"the next one is 2"),
        ("a key twice in the next set", current + ["--next", plan("d.txt", f"threshold: 1\nkey: {keys[2][1]}\nkey: {keys[2][1]}\n")],
         [0, 1, 2], b"none twice"),
        ("a secret key given twice", current + ["--next", second], [0, 1, 2, 1], b"is given twice"),
        ("the first set again", ["--next", first], [0, 1], b"is there already"),
    ]
    for what, args, signers, said in refused:
        before = snapshot(out)
        code, stdout, stderr = rotate(*args, signers=signers)
        if code != 1 or said not in stderr or stdout or snapshot(out) != before:
            problems.append(f"{what}: exit {code}, stdout {stdout!r}, stderr {stderr!r}")

    code, stdout, stderr = rotate(*current, "--next", second, signers=[2, 0, 1])
    if code != 0:
        return problems + [f"the second set: exit {code}, stderr {stderr!r}"]
    if (out / "keys-2.txt").read_bytes() != f"version: 2\nthreshold: 1\nkey: {keys[2][1]}\n".encode():
        problems.append(f"keys-2.txt: {(out / 'keys-2.txt').read_bytes()!r}")
    problems += verify_each([keys[2][1], keys[0][1], keys[1][1]], out / "keys-2.txt", out / "keys-2.txt.minisig",
                            "keys-2.txt")
    if not stdout.endswith(b"\nquenlit-publish: a build at this set takes -DQUENLIT_KEY_SET_VERSION=2 "
                           + f"-DQUENLIT_UPDATE_PUBLIC_KEY={keys[2][1]} -DQUENLIT_KEY_THRESHOLD=1\n".encode()) or \
            not stdout.startswith(b"quenlit-publish: key set version 2, 1 key(s), threshold 1, in "):
        problems.append(f"the second set: stdout {stdout!r}")

    # After a lost key: a set that follows none, at a later version, for a new build.
    code, stdout, stderr = rotate("--next", plan("recovery.txt", f"version: 4\nthreshold: 1\nkey: {keys[1][1]}\n"),
                                  signers=[1])
    if code != 0:
        return problems + [f"a first set at version 4: exit {code}, stderr {stderr!r}"]
    if (out / "keys-4.txt").read_bytes() != f"version: 4\nthreshold: 1\nkey: {keys[1][1]}\n".encode():
        problems.append(f"keys-4.txt: {(out / 'keys-4.txt').read_bytes()!r}")
    problems += verify_each([keys[1][1]], out / "keys-4.txt", out / "keys-4.txt.minisig", "keys-4.txt")
    if not stdout.startswith(b"quenlit-publish: key set version 4, ") or not stdout.endswith(
            f" -DQUENLIT_KEY_SET_VERSION=4 -DQUENLIT_UPDATE_PUBLIC_KEY={keys[1][1]} -DQUENLIT_KEY_THRESHOLD=1\n".encode()):
        problems.append(f"a first set at version 4: stdout {stdout!r}")
    return problems


INDEX_SUFFIX = ".quenlit-index"


def index_line(name, data, twin, gzip_size=None):
    path = f"{name}.gz" if gzip_size is not None else name
    gz = f"&gzip={gzip_size}" if gzip_size is not None else ""
    return (f"{BASE}/{path}?size={len(data)}&sha256={hashlib.sha256(data).hexdigest()}{gz}"
            f"&index={len(twin)}&indexsha256={hashlib.sha256(twin).hexdigest()}&f={name}\r\n").encode()


def check_index_twins(ctx):
    """Files of 1 MiB and more get a block index twin beside them, named in
    their line; smaller ones none. A second run over the same folder makes
    the same twins again; a twin's name without its file is refused."""
    big = os.urandom(2 * MiB + 100)
    files = {"big.pak": big, "sub/exact.bin": big[:MiB], "small.bin": big[:MiB - 1],
             "packed.dll": PROGRAM * 3}
    src = ctx.folder("indexed")
    make_files(src, files)
    packed_twin = gzip_twin(src / "packed.dll")
    problems = []
    for attempt in (1, 2):
        code, stdout, stderr = ctx.run(src, src)
        if code != 0:
            return [f"run {attempt}: exit {code}, stderr {stderr!r}"]
        # A file that travels as its gzip twin has its index of the file as it is.
        twins = {name: (src / (name + INDEX_SUFFIX)) for name in ("big.pak", "sub/exact.bin", "packed.dll")}
        if (src / ("small.bin" + INDEX_SUFFIX)).exists():
            problems.append(f"run {attempt}: a twin for a file under 1 MiB")
        if not all(path.is_file() for path in twins.values()):
            problems.append(f"run {attempt}: twins missing: {sorted(os.listdir(src))}")
            continue
        # The header and one entry of 12 bytes per block of 8 KiB.
        for name, path in twins.items():
            twin = path.read_bytes()
            blocks = -(-len(files[name]) // 8192)
            if twin[:8] != b"QLBI\x01\x04\x08\x00" or len(twin) != 20 + 12 * blocks:
                problems.append(f"run {attempt}: {name}'s twin starts {twin[:20]!r}, {len(twin)} bytes")
        expected = {name: index_line(name, files[name], twins[name].read_bytes(),
                                     len(packed_twin) if name == "packed.dll" else None) for name in twins}
        expected["small.bin"] = expected_list({"small.bin": files["small.bin"]})
        listed = (src / "files.txt").read_bytes()
        if listed != b"".join(expected[name] for name in sorted(expected, key=lambda n: n.encode())):
            problems.append(f"run {attempt}: files.txt {listed!r}")
        problems += verify(ctx.public, src)[0]
    # A twin's name that no file of 1 MiB stands beside: refused, nothing written.
    for stray in ("small.bin" + INDEX_SUFFIX, "gone.pak" + INDEX_SUFFIX):
        folder = ctx.folder("stray")
        make_files(folder, {"small.bin": files["small.bin"], stray: b"QLBI\x01\x04\x08\x00"})
        held = ctx.folder("held")
        before = snapshot(held), snapshot(folder)
        code, stdout, stderr = ctx.run(folder, held)
        if code != 1 or not stderr.startswith(b'quenlit-publish: refused "%s": a block index twin' % stray.encode()):
            problems.append(f"{stray}: exit {code}, stderr {stderr!r}")
        if (snapshot(held), snapshot(folder)) != before:
            problems.append(f"{stray}: a refused run wrote something")
    return problems


BLOCK = 8192


def block_span(data_size, at, count):
    """The Range value of the index's blocks that bytes at..at+count-1 touch."""
    first, last = at // BLOCK * BLOCK, min(((at + count - 1) // BLOCK + 1) * BLOCK, data_size) - 1
    return f"{first}-{last}"


def overwrite(data, at, count=4096):
    return data[:at] + bytes(b ^ 0x5A for b in data[at:at + count]) + data[at + count:]


DELTA_HEAD = b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\n"
DELTA_TAIL = b"\r\nPress Enter to continue...\r\n"
NOTE = b"a small file beside it"


def delta_console(*lines):
    """The console of a run over the lines given as (name, outcome): "OK"
    (downloaded and installed), "ERROR" or "current"."""
    shown = {"OK": b"Downloading: %s .. OK\r\nUpdating: %s .. OK\r\n\r\n",
             "ERROR": b"Downloading: %s .. ERROR\r\n\r\n\r\n", "current": b"Up to date: %s\r\n\r\n"}
    return DELTA_HEAD + b"".join(shown[outcome].replace(b"%s", name.encode()) for name, outcome in lines) + DELTA_TAIL


def publish_served(ctx, server, files, twins=()):
    """files ({name: bytes}, with gzip twins of `twins`) published for the
    range server's /files/ and served by it: the published folder and what
    it serves ({path: bytes}: the files, their twins), or None and a problem."""
    base = f"http://127.0.0.1:{server.server_address[1]}/files"
    src = ctx.folder("delta")
    make_files(src, files)
    for name in twins:
        gzip_twin(src / name)
    out = ctx.folder("published")
    done = subprocess.run(ctx.wrapper + [ctx.publish, "--base-url", base, "--secret-key", str(ctx.updater_key),
                                         src, out], capture_output=True, timeout=RUN_TIMEOUT)
    if done.returncode != 0:
        return None, f"publish: exit {done.returncode}, {done.stderr!r}"
    server.files = {f"/files/{file.relative_to(src).as_posix()}": file.read_bytes()
                    for file in src.rglob("*") if file.is_file()}
    return out, server.files


def updater_app(ctx, old):
    """A fresh folder with the verified updater and the old files ({name:
    bytes, or "fifo"})."""
    app = ctx.folder("app")
    shutil.copy2(ctx.updater, app / os.path.basename(ctx.updater))
    for name, data in old.items():
        if data == "fifo":
            os.mkfifo(app / name)
        else:
            (app / name).write_bytes(data)
    return app


def run_verified(ctx, app, out, env=None, killed_at=None):
    """The updater run in app on the list in out, served on the list's port,
    with the proxy variables of `env` only; killed once the event
    `killed_at` is set (and given None then)."""
    environment = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    environment.update(env or {})
    replies = {b"/quenlit/files.txt": http_ok((out / "files.txt").read_bytes()),
               b"/quenlit/files.txt.minisig": http_ok((out / "files.txt.minisig").read_bytes())}
    command = ctx.wrapper + [str(app / os.path.basename(ctx.updater))]
    with ScriptedServer(replies, port=ctx.port, default=NOT_FOUND):
        if killed_at is None:
            return subprocess.run(command, input=b"\n", capture_output=True, timeout=RUN_TIMEOUT, env=environment)
        with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=environment) as program:
            killed_at.wait(RUN_TIMEOUT)
            # What it took in before the stall reaches its file.
            time.sleep(1)
            program.kill()
            program.wait(RUN_TIMEOUT)
    return None


def own_files_left(app):
    """The updater's own files in app but its state and lock: temporary,
    kept and partial files."""
    return sorted(n for n in os.listdir(app) if n.startswith((".quenlit", "~q")))


def partial_of(app, data):
    """The bytes of data's partial file in app, or None."""
    sha = hashlib.sha256(data).hexdigest()
    for name in (".quenlit-partial-" + sha, "~qp" + sha):
        if (app / name).is_file():
            return (app / name).read_bytes()
    return None


def requests_of(log, skip=("note.txt",)):
    """(target without its query, Range) of each request a range server logged,
    but those of the files named in `skip`."""
    return [(target.split("?")[0], value) for target, value, _ in log
            if not target.split("?")[0].endswith(tuple("/" + name for name in skip))]


def installed_problems(about, got, console, app, files):
    """The exit code and console of the run, the files in app ({name: bytes}),
    and nothing of the updater's own left."""
    problems = []
    if got.returncode != 0 or got.stdout != console:
        problems.append(f"{about}: exit {got.returncode}, console {got.stdout!r}, not {console!r}")
    for name, data in files.items():
        if not (app / name).is_file() or (app / name).read_bytes() != data:
            problems.append(f"{about}: {name} is not the file it should be")
    if own_files_left(app):
        problems.append(f"{about}: left {own_files_left(app)}")
    return problems


def check_delta_updates(ctx):
    """A verified updater that holds an older version of a file with an
    index fetches the index and only the ranges it lacks, and installs the
    listed bytes: after a 4 KiB overwrite, after 1 KiB inserted near the
    start, for a file that travels as a gzip twin (from the file as it is),
    and whatever the server does with ranges (several answered whole, Range
    ignored, wrong bytes: each ends installed). An index that is not the
    listed one is not used, and an old file that is not a regular file is
    not read: the file is fetched whole."""
    old = os.urandom(3 * MiB + 777)
    size = len(old)
    middle = size // 2 + 100
    inserted = old[:4000] + os.urandom(1024) + old[4000:]
    twice = overwrite(overwrite(old, 100000), 2 * MiB)
    packed_old = PROGRAM * 3
    packed_new = overwrite(packed_old, len(packed_old) // 2)
    # (about, old file or "fifo", new file, server mode, served index or None,
    #  the requests of the file's server: (path, Range) in order)
    cases = [
        ("4 KiB overwritten", old, overwrite(old, middle), range_server.RANGES, None,
         [("index", None), ("file", "bytes=" + block_span(size, middle, 4096))]),
        ("1 KiB inserted near the start", old, inserted, range_server.RANGES, None,
         [("index", None), ("file", "bytes=0-8191")]),
        ("several ranges answered whole", old, twice, range_server.MULTI_WHOLE, None,
         [("index", None), ("file", f"bytes={block_span(size, 100000, 4096)},{block_span(size, 2 * MiB, 4096)}"),
          ("file", "bytes=" + block_span(size, 100000, 4096)), ("file", "bytes=" + block_span(size, 2 * MiB, 4096))]),
        ("Range ignored", old, overwrite(old, middle), range_server.IGNORED, None,
         [("index", None), ("file", "bytes=" + block_span(size, middle, 4096))]),
        ("wrong bytes in a 206", old, overwrite(old, middle), range_server.WRONG_BYTES, None,
         [("index", None), ("file", "bytes=" + block_span(size, middle, 4096)), ("file", None)]),
        ("an index that is not the listed one", old, overwrite(old, middle), range_server.RANGES, b"QLBI" * 100,
         [("index", None), ("file", None)]),
        ("a gzip twin: the ranges of the file as it is", packed_old, packed_new, range_server.RANGES, None,
         [("index", None), ("file", "bytes=" + block_span(len(packed_new), len(packed_old) // 2, 4096))]),
    ]
    if not ctx.windows:
        cases.append(("an old file that is not a regular file", "fifo", overwrite(old, middle), range_server.RANGES,
                      None, [("file", None)]))
    problems = []
    names = {"/files/big.pak" + INDEX_SUFFIX: "index", "/files/big.pak": "file", "/files/big.pak.gz": "file"}
    for about, before, after, mode, served_index, expected in cases:
        packed = about.startswith("a gzip twin")
        with range_server.RangeServer({}, 0, mode) as files:
            out, served = publish_served(ctx, files, {"big.pak": after, "note.txt": NOTE},
                                         twins=("big.pak",) if packed else ())
            if out is None:
                problems.append(f"{about}: {served}")
                continue
            index = served["/files/big.pak" + INDEX_SUFFIX]
            if served_index:
                served["/files/big.pak" + INDEX_SUFFIX] = served_index
            app = updater_app(ctx, {"big.pak": before})
            got = run_verified(ctx, app, out)
            log = list(files.log)
        problems += installed_problems(about, got, delta_console(("big.pak", "OK"), ("note.txt", "OK")), app,
                                       {"big.pak": after, "note.txt": NOTE})
        seen = [(names.get(path, path), value) for path, value in requests_of(log)]
        if seen != expected:
            problems.append(f"{about}: the file's server was asked {seen}, not {expected}")
        # What a rebuild fetched: the index and the ranges, a small share of the file.
        if mode == range_server.RANGES and served_index is None and before != "fifo":
            sent = sum(count for target, _, count in log if not target.startswith("/files/note.txt"))
            if sent > len(index) + 3 * BLOCK:
                problems.append(f"{about}: {sent} bytes sent for the file, more than its index and its ranges")
    return problems


def continued_from(start, size, cuts):
    """Where a download of bytes start.. of a file of `size`, each try cut
    in the middle of what it asked for, stands after `cuts` tries."""
    for _ in range(cuts):
        start += (size - start) // 2
    return start


def check_delta_cut_off(ctx):
    """A rebuild cut off keeps the new file's bytes built so far as its
    partial file, and a whole try continues it: at once in the same run, or,
    after every try of a run was cut (ERROR, the old file kept) or the run
    was killed while building, by the next run, which asks for the rest and
    nothing else. A file that travels as its gzip twin keeps no partial of a
    rebuild: the twin is fetched whole. Each ends with the listed file and
    nothing of the updater's own left."""
    old = os.urandom(3 * MiB + 777)
    size = len(old)
    middle = size // 2 + 100
    one = overwrite(old, middle)
    first, last = (int(n) for n in block_span(size, middle, 4096).split("-"))
    cut_one = first + (last - first + 1) // 2
    twice = overwrite(overwrite(old, 100000), 2 * MiB)
    spans = f"{block_span(size, 100000, 4096)},{block_span(size, 2 * MiB, 4096)}"
    second = int(block_span(size, 2 * MiB, 4096).split("-")[0])
    cut_two = second + BLOCK // 2
    packed_old = PROGRAM * 3
    packed_new = overwrite(packed_old, len(packed_old) // 2)
    stuck = continued_from(cut_one, size, 4)
    ranges = "bytes=" + block_span(size, middle, 4096)
    # (about, old and new file, the first run's server (mode, cuts, stall),
    #  its console for big.pak, its requests; the partial left after it; the
    #  second run's requests or None)
    cases = [
        ("a range cut off: continued in the same run", old, one, (range_server.RANGES, 1, False), "OK",
         [("index", None), ("file", ranges), ("file", f"bytes={cut_one}-")], None, None),
        ("the whole file given for a range cut off: continued in the same run", old, one,
         (range_server.IGNORED, 1, False), "OK",
         [("index", None), ("file", ranges), ("file", f"bytes={size // 2}-")], None, None),
        ("the multipart body cut off in its last part: continued in the same run", old, twice,
         (range_server.RANGES, 1, False), "OK",
         [("index", None), ("file", "bytes=" + spans), ("file", f"bytes={cut_two}-")], None, None),
        ("every try cut off: ERROR, the next run continues", old, one, (range_server.RANGES, 5, False), "ERROR",
         [("index", None), ("file", ranges)] +
         [("file", f"bytes={continued_from(cut_one, size, n)}-") for n in range(4)], stuck,
         [("file", f"bytes={stuck}-")]),
        ("the run killed while it builds: the next run continues", old, one, (range_server.RANGES, 1, True), None,
         [("index", None), ("file", ranges)], "some", [("file", "bytes={partial}-")]),
        ("a gzip twin's range cut off: the twin fetched whole", packed_old, packed_new,
         (range_server.RANGES, 1, False), "OK",
         [("index", None), ("file", "bytes=" + block_span(len(packed_new), len(packed_old) // 2, 4096)),
          ("twin", None)], None, None),
    ]
    problems = []
    for about, before, after, (mode, cuts, stall), outcome, expected, left, then in cases:
        packed = about.startswith("a gzip twin")
        names = {"/files/big.pak" + INDEX_SUFFIX: "index", "/files/big.pak": "file", "/files/big.pak.gz": "twin"}
        with range_server.RangeServer({}, 0, mode, cuts=cuts, stall=stall) as files:
            out, served = publish_served(ctx, files, {"big.pak": after, "note.txt": NOTE},
                                         twins=("big.pak",) if packed else ())
            if out is None:
                problems.append(f"{about}: {served}")
                continue
            app = updater_app(ctx, {"big.pak": before})
            got = run_verified(ctx, app, out, killed_at=files.stalled if stall else None)
            seen = [(names.get(path, path), value) for path, value in requests_of(list(files.log))]
            if seen != expected:
                problems.append(f"{about}: the file's server was asked {seen}, not {expected}")
            if outcome == "OK":
                problems += installed_problems(about, got, delta_console(("big.pak", "OK"), ("note.txt", "OK")),
                                               app, {"big.pak": after, "note.txt": NOTE})
                continue
            if got is not None and (got.returncode != 0 or
                                    got.stdout != delta_console(("big.pak", outcome), ("note.txt", "OK"))):
                problems.append(f"{about}: exit {got.returncode}, console {got.stdout!r}")
            # The old file as it was, and the new file's first bytes as its partial.
            partial = partial_of(app, after)
            if (app / "big.pak").read_bytes() != before:
                problems.append(f"{about}: the old file was changed")
            if not partial or after[:len(partial)] != partial or (left != "some" and len(partial) != left):
                problems.append(f"{about}: the partial holds {None if partial is None else len(partial)} bytes, "
                                f"not the new file's first {left}")
                continue
            # The server mends its ways.
            files.cuts = 0
            files.release.set()
            files.log.clear()
            got = run_verified(ctx, app, out)
            seen = [(names.get(path, path), value) for path, value in requests_of(list(files.log))]
        expected = [(name, value.format(partial=len(partial))) for name, value in then]
        if seen != expected:
            problems.append(f"{about}: the next run asked {seen}, not {expected}")
        # A killed run came to no line's save.
        problems += installed_problems(f"{about}, the next run", got,
                                       delta_console(("big.pak", "OK"), ("note.txt", "OK" if stall else "current")), app,
                                       {"big.pak": after, "note.txt": NOTE})
    return problems


def check_delta_never_fails_for_good(ctx):
    """No rebuild leaves behind what would fail the runs after it. Against a
    server that answers every Range, one range too, with a
    multipart/byteranges body, a rebuild cut off leaves a partial whose
    continuation's answer cannot be taken: the partial goes and the file is
    fetched whole in the same run. A rebuild refused for a part sent twice
    keeps no partial: the file is fetched whole, not continued. An empty
    partial, as a kill leaves it, counts as none: the file is rebuilt. Each
    ends with the listed file and nothing of the updater's own left."""
    old = os.urandom(3 * MiB + 777)
    size = len(old)
    middle = size // 2 + 100
    one = overwrite(old, middle)
    ranges = "bytes=" + block_span(size, middle, 4096)
    first, last = (int(n) for n in block_span(size, middle, 4096).split("-"))
    cut_one = first + (last - first + 1) // 2
    twice = overwrite(overwrite(old, 100000), 2 * MiB)
    spans = f"bytes={block_span(size, 100000, 4096)},{block_span(size, 2 * MiB, 4096)}"
    # (about, new file, server mode, answers to a Range cut, an empty partial
    #  planted, the requests of the file's server)
    cases = [
        ("multipart for every range, the rebuild cut off: fetched whole in the same run", one,
         range_server.MULTIPART_ALWAYS, 1, False,
         [("index", None), ("file", ranges), ("file", f"bytes={cut_one}-"), ("file", None)]),
        ("a part sent twice: the rebuild refused, no partial kept, the file fetched whole", twice,
         range_server.PART_TWICE, 0, False, [("index", None), ("file", spans), ("file", None)]),
        ("an empty partial left by a kill: the file rebuilt", one, range_server.RANGES, 0, True,
         [("index", None), ("file", ranges)]),
    ]
    problems = []
    names = {"/files/big.pak" + INDEX_SUFFIX: "index", "/files/big.pak": "file"}
    for about, after, mode, cuts, empty_partial, expected in cases:
        with range_server.RangeServer({}, 0, mode, cuts=cuts) as files:
            out, served = publish_served(ctx, files, {"big.pak": after, "note.txt": NOTE})
            if out is None:
                problems.append(f"{about}: {served}")
                continue
            app = updater_app(ctx, {"big.pak": old})
            if empty_partial:
                prefix = "~qp" if ctx.windows else ".quenlit-partial-"
                (app / (prefix + hashlib.sha256(after).hexdigest())).write_bytes(b"")
            got = run_verified(ctx, app, out)
            seen = [(names.get(path, path), value) for path, value in requests_of(list(files.log))]
        if seen != expected:
            problems.append(f"{about}: the file's server was asked {seen}, not {expected}")
        problems += installed_problems(about, got, delta_console(("big.pak", "OK"), ("note.txt", "OK")), app,
                                       {"big.pak": after, "note.txt": NOTE})
    return problems


def check_delta_old_file_bound(ctx):
    """A rebuild reads its old file no further than twice the new file's
    listed size plus 64 MiB: in a sparse old file of 8 GiB the first half of
    a new file of 1 MiB stands at the start and its second half past that
    bound, so only the first half is copied and the second is asked for."""
    new = os.urandom(MiB)
    half = MiB // 2
    beyond = 2 * MiB + 64 * MiB + 4096
    problems = []
    names = {"/files/big.pak" + INDEX_SUFFIX: "index", "/files/big.pak": "file"}
    with range_server.RangeServer({}, 0, range_server.RANGES) as files:
        out, served = publish_served(ctx, files, {"big.pak": new, "note.txt": NOTE})
        if out is None:
            return [served]
        app = updater_app(ctx, {})
        with open(app / "big.pak", "wb") as old:
            old.write(new[:half])
            old.seek(beyond)
            old.write(new[half:])
            old.truncate(8 << 30)
        got = run_verified(ctx, app, out)
        seen = [(names.get(path, path), value) for path, value in requests_of(list(files.log))]
    expected = [("index", None), ("file", f"bytes={half}-{MiB - 1}")]
    if seen != expected:
        problems.append(f"the file's server was asked {seen}, not {expected}")
    return problems + installed_problems("the rebuild", got, delta_console(("big.pak", "OK"), ("note.txt", "OK")), app,
                                         {"big.pak": new, "note.txt": NOTE})


def check_delta_redirected(ctx):
    """The index and the ranges of a rebuild follow a redirect of their URLs
    (301, 302, 307; to another path, to another port) with the same Range
    line, as a whole download does; a redirect the rules refuse (to another
    scheme) is refused for the ranges as for the whole try: ERROR, the old
    file kept, nothing left. An index refused so leaves the file to be
    fetched whole."""
    old = os.urandom(3 * MiB + 777)
    size = len(old)
    twice = overwrite(overwrite(old, 100000), 2 * MiB)
    ranges = f"bytes={block_span(size, 100000, 4096)},{block_span(size, 2 * MiB, 4096)}"
    index, big = "/files/big.pak" + INDEX_SUFFIX, "/files/big.pak"
    # (about, status, where the index and the file go (a path or "other
    #  port"; or {path: URL} for those redirected), the requests of the first
    #  server and of the other port's)
    cases = [
        ("301 to another path", 301, "/moved",
         [(index, None), ("/moved/big.pak" + INDEX_SUFFIX, None), (big, ranges), ("/moved/big.pak", ranges)], []),
        ("302 to another port", 302, "other port",
         [(index, None), (big, ranges)], [("/elsewhere/big.pak" + INDEX_SUFFIX, None), ("/elsewhere/big.pak", ranges)]),
        ("307 to another port", 307, "other port",
         [(index, None), (big, ranges)], [("/elsewhere/big.pak" + INDEX_SUFFIX, None), ("/elsewhere/big.pak", ranges)]),
        ("302 of the file to another scheme: refused", 302, {big: "ftp://127.0.0.1/big.pak"},
         [(index, None), (big, ranges), (big, None)], []),
        ("302 of the index to another scheme: the file fetched whole", 302, {index: "ftp://127.0.0.1/i"},
         [(index, None), (big, None)], []),
    ]
    problems = []
    for about, status, to, expected, expected_other in cases:
        with range_server.RangeServer({}, 0) as files, range_server.RangeServer({}, 0) as other:
            out, served = publish_served(ctx, files, {"big.pak": twice, "note.txt": NOTE})
            if out is None:
                problems.append(f"{about}: {served}")
                continue
            if isinstance(to, dict):
                files.redirects = {path: (status, url) for path, url in to.items()}
            elif to.startswith("/"):
                for path in (index, big):
                    files.files[to + path[len("/files"):]] = files.files.pop(path)
                    files.redirects[path] = (status, to + path[len("/files"):])
            elif to == "other port":
                for path in (index, big):
                    other.files["/elsewhere" + path[len("/files"):]] = files.files.pop(path)
                    files.redirects[path] = (status, f"http://127.0.0.1:{other.server_address[1]}/elsewhere"
                                                     + path[len("/files"):])
            app = updater_app(ctx, {"big.pak": old})
            got = run_verified(ctx, app, out)
            seen, seen_other = requests_of(list(files.log)), requests_of(list(other.log))
        if (seen, seen_other) != (expected, expected_other):
            problems.append(f"{about}: the servers were asked {seen} and {seen_other}, "
                            f"not {expected} and {expected_other}")
        refused = isinstance(to, dict) and big in to
        problems += installed_problems(about, got, delta_console(("big.pak", "ERROR" if refused else "OK"),
                                                                 ("note.txt", "OK")),
                                       app, {"big.pak": old if refused else twice, "note.txt": NOTE})
    return problems


def check_delta_through_proxies(ctx):
    """A rebuild through an HTTP proxy (a scripted one that answers ranges
    itself, tinyproxy with Basic credentials, squid, all on loopback): the
    index and the ranges, several in one request, go through it, and the
    file installs."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "proxy"))
    import run_proxy  # noqa: E402
    old = os.urandom(3 * MiB + 777)
    size = len(old)
    twice = overwrite(overwrite(old, 100000), 2 * MiB)
    ranges = f"bytes={block_span(size, 100000, 4096)},{block_span(size, 2 * MiB, 4096)}"
    index, big = "/files/big.pak" + INDEX_SUFFIX, "/files/big.pak"
    binaries = {"tinyproxy": shutil.which("tinyproxy") or "/usr/bin/tinyproxy",
                "squid": shutil.which("squid") or "/usr/sbin/squid"}
    missing = [binary for binary in binaries.values() if not os.access(binary, os.X_OK)]
    if missing:
        return [f"{missing} missing (scripts/lib/deps.sh installs tinyproxy and squid)"]
    # Outside the test's private folder: the proxies drop their rights when started as root.
    work = tempfile.mkdtemp(prefix="quenlit-publish-proxies-")
    os.chmod(work, 0o777)
    problems = []
    proxies = {}
    try:
        proxies["tinyproxy"] = run_proxy.start_tinyproxy(binaries["tinyproxy"], work, ctx.proxy_port)
        proxies["squid"] = run_proxy.start_squid(binaries["squid"], work, ctx.proxy_port + 1)
        credentials = f"{run_proxy.PROXY_USER}:{run_proxy.PROXY_PASSWORD_IN_URL}@"
        for name in ("scripted", "tinyproxy", "squid"):
            with range_server.RangeServer({}, 0) as files, range_server.RangeServer({}, 0) as scripted:
                origin = f"http://127.0.0.1:{files.server_address[1]}"
                out, served = publish_served(ctx, files, {"big.pak": twice, "note.txt": NOTE})
                if out is None:
                    problems.append(f"{name}: {served}")
                    continue
                if name == "scripted":
                    # It answers for the origin, which sees nothing; the list's server too.
                    files.files = {}
                    scripted.files = {origin + path: data for path, data in served.items()}
                    for listed in ("files.txt", "files.txt.minisig"):
                        scripted.files[f"http://127.0.0.1:{ctx.port}/quenlit/{listed}"] = (out / listed).read_bytes()
                    proxy = f"http://127.0.0.1:{scripted.server_address[1]}"
                else:
                    proxy = f"http://{credentials if name == 'tinyproxy' else ''}127.0.0.1:{proxies[name].port}"
                app = updater_app(ctx, {"big.pak": old})
                got = run_verified(ctx, app, out, env={"http_proxy": proxy})
                seen = requests_of(list(scripted.log if name == "scripted" else files.log))
            expected = [(index, None), (big, ranges)]
            if name == "scripted":
                # The next key file (none), the list and its signature came through it too.
                expected = [(f"http://127.0.0.1:{ctx.port}/quenlit/{listed}", None)
                            for listed in ("keys-2.txt", "files.txt", "files.txt.minisig")] + \
                    [(origin + path, value) for path, value in expected]
            if seen != expected:
                problems.append(f"{name}: asked {seen}, not {expected}")
            if name == "scripted" and files.log:
                problems.append(f"{name}: the origin was reached directly: {files.log}")
            problems += installed_problems(name, got, delta_console(("big.pak", "OK"), ("note.txt", "OK")), app,
                                           {"big.pak": twice, "note.txt": NOTE})
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        problems.append(f"the proxies: {error}")
    finally:
        for proxy in proxies.values():
            proxy.stop()
        shutil.rmtree(work, ignore_errors=True)
    return problems


def updated_on_range_server(ctx, new, olds, **server):
    """new ({name: bytes}) published on a range server made with `server`
    and installed by the verified updater over olds: the run and its
    folder, the requests (target without its query, Range) and the server;
    or None and a problem."""
    with range_server.RangeServer({}, 0, **server) as files:
        out, served = publish_served(ctx, files, new)
        if out is None:
            return None, served, files
        app = updater_app(ctx, olds)
        got = run_verified(ctx, app, out)
        return (got, app), requests_of(list(files.log), skip=()), files


def check_delta_at_once(ctx):
    """Downloads at once with some lines rebuilt and some fetched whole (a
    small file, a large one with no old file, a file up to date between
    them): the console in list order, each file the listed one, a rebuilt
    line's ranges only. The server answers several ranges whole, which the
    first rebuild learns and the second is spared, unless it asked for them
    already while running ahead, before the first had learned it."""
    olds = {name: os.urandom(3 * MiB + 777) for name in ("a.pak", "c.pak", "e.pak")}
    size = 3 * MiB + 777
    new = {"a.pak": overwrite(overwrite(olds["a.pak"], 100000), 2 * MiB), "b.bin": b"a small file between",
           "c.pak": overwrite(overwrite(olds["c.pak"], 300000), MiB), "d.pak": os.urandom(MiB + 99),
           "e.pak": olds["e.pak"], "f.txt": NOTE}
    spans = {"a.pak": [block_span(size, 100000, 4096), block_span(size, 2 * MiB, 4096)],
             "c.pak": [block_span(size, 300000, 4096), block_span(size, MiB, 4096)]}
    # Each file's requests in order: the index and the ranges of a rebuilt
    # one, the several ranges refused first where it asked for them.
    def rebuilt(name, several):
        return ([("index", None)] + [("file", "bytes=" + ",".join(spans[name]))] * several +
                [("file", "bytes=" + span) for span in spans[name]])
    whole = {"b.bin": [("file", None)], "d.pak": [("file", None)], "f.txt": [("file", None)]}
    accepted = [dict(whole, **{"a.pak": rebuilt("a.pak", a), "c.pak": rebuilt("c.pak", c)})
                for a, c in ((1, 0), (1, 1), (0, 1))]
    expected = accepted[0]
    run, log, _ = updated_on_range_server(ctx, new, olds, mode=range_server.MULTI_WHOLE)
    if run is None:
        return [log]
    got, app = run
    seen = {}
    for path, value in log:
        name = path.rsplit("/", 1)[1]
        kind = "index" if name.endswith(INDEX_SUFFIX) else "file"
        seen.setdefault(name.removesuffix(INDEX_SUFFIX), []).append((kind, value))
    problems = []
    if seen not in (accepted if ctx.in_flight > 1 else [expected]):
        problems.append(f"asked {seen}, not {expected}")
    console = delta_console(*((name, "current" if name == "e.pak" else "OK") for name in sorted(new)))
    return problems + installed_problems("at once", got, console, app, new)


def changed_in_two_places(count):
    """`count` files of 3 MiB, each changed in two 4 KiB stretches at its own
    places: the file's size, the names, the old files and the offsets of
    their changes, and the new files ({name: ...})."""
    size = 3 * MiB + 777
    names = [f"{chr(ord('a') + n)}.pak" for n in range(count)]
    olds = {name: os.urandom(size) for name in names}
    changed = {name: (100000 + 8192 * 17 * n, MiB + 8192 * 5 * n) for n, name in enumerate(names)}
    new = {name: overwrite(overwrite(olds[name], at[0]), at[1]) for name, at in changed.items()}
    return size, names, olds, changed, new


def check_delta_at_once_ranges_ignored(ctx):
    """Eight lines to rebuild at once from a server that ignores Range: each
    rebuild already running when the first learns it takes the whole file
    its ranges were answered with (after its index and, unless another had
    learned it, its several ranges refused); those that begin after it, as
    every line does past the places in flight, are fetched whole without an
    index, as in list order. The console is that of one line after the
    other, and each file is the listed one."""
    size, names, olds, changed, new = changed_in_two_places(8)
    run, log, _ = updated_on_range_server(ctx, new, olds, mode=range_server.IGNORED)
    if run is None:
        return [log]
    got, app = run
    problems = installed_problems("Range ignored", got, delta_console(*((name, "OK") for name in names)), app, new)
    asked = {name: [value for path, value in log if path.startswith(f"/files/{name}")] for name in names}
    rebuilt = 0
    for n, name in enumerate(names):
        spans = [block_span(size, at, 4096) for at in changed[name]]
        several, one = "bytes=" + ",".join(spans), "bytes=" + spans[0]
        whole = asked[name] == [None]
        if n >= ctx.in_flight and not whole:
            problems.append(f"{name}, past the places in flight, was asked {asked[name]}, not only the whole file")
        elif not whole and asked[name] not in ([None, several, one], [None, one]):
            problems.append(f"{name}: asked {asked[name]}, not its index, its ranges refused and one answered whole")
        rebuilt += not whole
    if rebuilt == 0:
        problems.append("no line was rebuilt: none learned that the server ignores ranges")
    return problems


def check_delta_six_at_once(ctx):
    """Six lines rebuilt from their old files: with downloads at once they
    run ahead of their turns (the first line's index is answered only once
    the six indexes have been asked for); the console is that of one line
    after the other, each file is the listed one, and the requests are
    those of each rebuild alone, the index and one request for its ranges."""
    size, names, olds, changed, new = changed_in_two_places(6)
    expected = sorted([(f"/files/{name}{INDEX_SUFFIX}", None) for name in names] +
                      [(f"/files/{name}", "bytes=" + ",".join(block_span(size, at, 4096) for at in changed[name]))
                       for name in names])
    gate = (f"/files/a.pak{INDEX_SUFFIX}", {f"/files/{name}{INDEX_SUFFIX}" for name in names})
    run, log, server = updated_on_range_server(ctx, new, olds, gate=gate if ctx.in_flight >= len(names) else None)
    if run is None:
        return [log]
    got, app = run
    gate_met = server.gate_met
    problems = installed_problems("six rebuilt", got, delta_console(*((name, "OK") for name in names)), app, new)
    if sorted(log) != expected:
        problems.append(f"asked {sorted(log)}, not {expected}")
    if ctx.in_flight >= len(names) and not gate_met:
        problems.append("the first line's index was answered before the six indexes were asked for: "
                        "the rebuilds did not run ahead of their turns")
    return problems


def check_delta_on_static_server(ctx, server):
    """The server, serving the published folder as it lies on disk, brings a
    delta update: a file of 3 MiB with 4 KiB overwritten in two places is
    installed for its index and the two blocks on the wire, in one request
    where the server answers several ranges at once, one a request after
    its whole answer to both is refused where it does not. A server that
    answers no range of an HTTP/1.0 request gives the file whole, which is
    taken as its download. What the server does with the ranges of such a
    request is asked of it directly first, so that a server that changed
    its ways says so."""
    old = os.urandom(3 * MiB + 777)
    new = overwrite(overwrite(old, MiB), 2 * MiB)
    first, second = f"{MiB}-{MiB + BLOCK - 1}", f"{2 * MiB}-{2 * MiB + BLOCK - 1}"
    both = f"bytes={first},{second}"
    if not server.range_in_http10:
        expected = [("index", None, 200), ("file", both, 200), ("file", f"bytes={first}", 200)]
    elif server.multipart:
        expected = [("index", None, 200), ("file", both, 206)]
    else:
        expected = [("index", None, 200), ("file", both, 200), ("file", f"bytes={first}", 206),
                    ("file", f"bytes={second}", 206)]
    src = ctx.folder("static")
    make_files(src / "files", {"big.pak": new})
    problems = []
    with static_servers.StaticServer(server.make, src, ctx.work / f"server-{ctx.count}") as running, \
            static_servers.CountingRelay(running.port) as relay:
        out = ctx.folder("published")
        done = subprocess.run(ctx.wrapper + [ctx.publish, "--base-url", f"http://127.0.0.1:{relay.port}/files",
                                             "--secret-key", str(ctx.updater_key), src / "files", out],
                              capture_output=True, timeout=RUN_TIMEOUT)
        if done.returncode != 0:
            return [f"{server.name}: publish: exit {done.returncode}, {done.stderr!r}"]
        static_servers.readable_by_all(src)
        one = static_servers.ask(running.port, "/files/big.pak", "bytes=0-9")
        several = static_servers.ask(running.port, "/files/big.pak", "bytes=0-9,100-109")
        if one[0::2] != ((206, 10) if server.range_in_http10 else (200, len(new))):
            problems.append(f"one range in HTTP/1.0 answered {one}")
        if (several[:2] != (206, "multipart/byteranges") if server.multipart
                else (several[0], several[2]) != (200, len(new))):
            problems.append(f"two ranges in HTTP/1.0 answered {several}")
        app = updater_app(ctx, {"big.pak": old})
        got = run_verified(ctx, app, out)
        exchanges = [list(exchange) for exchange in relay.exchanges]
    problems += installed_problems("the update", got, delta_console(("big.pak", "OK")), app, {"big.pak": new})
    seen = []
    for head, status, _ in exchanges:
        lines = head.decode("latin-1").split("\r\n")
        target = (lines[0].split(" ")[1] if " " in lines[0] else lines[0]).split("?")[0]
        value = next((line.split(":", 1)[1].strip() for line in lines[1:] if line.lower().startswith("range:")), None)
        kind = {"/files/big.pak" + INDEX_SUFFIX: "index", "/files/big.pak": "file"}.get(target, target)
        seen.append((kind, value, int(status.split()[1]) if status.count(b" ") else status))
    if seen != expected:
        problems.append(f"the server was asked {seen}, not {expected}")
    elif server.range_in_http10:
        # The index (20 + 12 bytes a block of 8 KiB) and the two blocks, with
        # their heads and parts' heads; a refused whole answer is not counted.
        sent = sum(count for (kind, _, status), (_, _, count) in zip(seen, exchanges)
                   if kind == "index" or status == 206)
        if sent > 20 + 12 * -(-len(new) // BLOCK) + 2 * BLOCK + 4096:
            problems.append(f"{sent} bytes for the index and the ranges")
    elif exchanges[-1][2] < len(new):
        problems.append(f"{exchanges[-1][2]} bytes for the whole file")
    return [f"{server.name}: {problem}" for problem in problems]


CHECKS = [
    ("a folder becomes a list that minisign verifies", check_good_folder),
    ("the timestamp follows an older signed list", check_timestamp_follows_older_list),
    ("--expires-in signs an expiry that many days after the timestamp", check_expiry),
    ("--expires-in counts from the clock after a timestamp ahead of it", check_expiry_from_the_clock),
    ("the source folder itself as output", check_source_is_output),
    ("names and files the updater would not install are refused", check_refusals),
    ("wrong usage and errors: one line, exit code, nothing written", check_errors),
    ("with the output the source, the list's names in other letters are refused", check_list_names_in_other_letters),
    ("names one in letter case as Windows folds it are refused, Unicode letters too", check_case_pairs),
    ("key files with a byte-order mark, CR LF and blank lines at the end", check_key_file_forms),
    ("non-ASCII and long paths, shown as they are", check_paths_as_they_are),
    ("gzip twins: the line points at the twin, a lone .gz is a file", check_gzip_twins),
    ("gzip twins that do not inflate to their file: refused, nothing written", check_gzip_twin_mismatches),
    ("several secret keys: each signature joined verifies with minisign", check_several_keys),
    ("rotate: the first set and the next, signed to both thresholds; the refusals", check_rotation),
    ("block index twins beside files of 1 MiB and more, named in their lines", check_index_twins),
]

# With a verified updater: the round trip from the published folder.
UPDATER_CHECKS = [
    ("a list published with mirrors installs from the mirror that serves its files", check_updater_takes_the_mirrors),
    ("delta updates fetch the index and the missing ranges and install the listed file", check_delta_updates),
    ("a rebuild cut off or killed is continued from its partial file", check_delta_cut_off),
    ("a rebuild cut off or refused leaves nothing that fails the runs after it", check_delta_never_fails_for_good),
    ("a rebuild reads its old file no further than its bound", check_delta_old_file_bound),
    ("a rebuild follows the redirects of its index and ranges; a refused one is refused", check_delta_redirected),
    ("downloads at once, some lines rebuilt and some whole: in list order, each file right", check_delta_at_once),
    ("six rebuilt lines run ahead: in list order, each file right, each rebuild's requests", check_delta_six_at_once),
    ("lines rebuilt at once from a server that ignores Range: those begun after it learned that are fetched whole",
     check_delta_at_once_ranges_ignored),
]

LINUX_CHECKS = [
    ("two runs at once into one folder", lambda ctx: check_two_runs_at_once(ctx, 40)),
    ("a run waits for a held lock, then fails and writes nothing", check_held_lock),
    ("unreadable files and folders, each by its own path", check_unreadable),
]

WINDOWS_CHECKS = [
    # Fewer rounds: a run under Wine takes much longer.
    ("two runs at once into one folder", lambda ctx: check_two_runs_at_once(ctx, 8)),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish", required=True)
    parser.add_argument("--updater-verified", help="a verified updater built for --port with --updater-key's public key")
    parser.add_argument("--port", type=int)
    parser.add_argument("--updater-key", help="the secret key whose public half the verified updater holds")
    parser.add_argument("--proxy-port", type=int, help="first of two ports for the proxies the updater goes through")
    parser.add_argument("--updater-two-of-two", help="a verified updater built for --port with the public keys of "
                        "--updater-key and --second-key, both of which must sign")
    parser.add_argument("--older-updater", help="a verified updater from an earlier commit, built as "
                        "--updater-verified is: it must install a list with mirrors as one without")
    parser.add_argument("--second-key", help="the secret key of the second key that --updater-two-of-two holds")
    parser.add_argument("--in-flight", type=int, default=1, help="the verified updater's downloads at once")
    parser.add_argument("--wrapper", default="", help="command that runs the programs, such as wine")
    parser.add_argument("--platform", choices=("linux", "windows"), default="linux")
    args = parser.parse_args()
    checks = list(CHECKS) + (WINDOWS_CHECKS if args.platform == "windows" else LINUX_CHECKS)
    skipped = 0

    def on_server(server, name, check):
        # A server that is not there is a skip said aloud, never a pass.
        nonlocal skipped
        missing = server.missing()
        if missing:
            print(f"skip {name}: {missing}", flush=True)
            skipped += 1
        else:
            checks.append((name, check))

    if args.updater_two_of_two:
        checks.append(("three releases in a row with two keys: each verifies with minisign for each key, and a "
                       "build that needs both installs each", lambda ctx: check_releases_with_two_keys(ctx, True)))
    else:
        checks.append(("three releases in a row with two keys: each verifies with minisign for each key",
                       check_releases_with_two_keys))
    if args.updater_verified:
        checks.append(("a verified updater installs the published list, then finds it up to date",
                       check_updater_installs_the_list))
        on_server(static_servers.NGINX, "a verified updater installs the published list served by nginx, then finds "
                  "it up to date", lambda ctx: check_updater_installs_the_list(ctx, NginxServing))
        checks += UPDATER_CHECKS
        if args.older_updater:
            checks.append(("an updater from before mirrors installs a list with them as one without",
                           check_older_updater_passes_over_the_mirrors))
        if args.proxy_port:
            checks.append(("a rebuild through proxies: the index and the ranges go through them",
                           check_delta_through_proxies))
        for server in static_servers.SERVERS:
            on_server(server, f"{server.name} brings a delta update",
                      lambda ctx, server=server: check_delta_on_static_server(ctx, server))
    if shutil.which("minisign") is None:
        print("minisign is not installed (scripts/lib/deps.sh installs it)")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory(prefix="quenlit-publish-") as work:
        ctx = Context(os.path.abspath(args.publish), work, args.updater_verified, args.port, args.updater_key,
                      shlex.split(args.wrapper), args.platform == "windows", args.proxy_port,
                      args.updater_two_of_two, args.second_key)
        ctx.older_updater = args.older_updater and os.path.abspath(args.older_updater)
        ctx.in_flight = args.in_flight
        for name, check in checks:
            if not tell(name, check(ctx)):
                failed += 1
    print(f"{len(checks) - failed} passed, {failed} failed")
    if skipped:
        print(f"{skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
