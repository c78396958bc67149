#!/usr/bin/env python3
"""Windows-only checks of the cross-built programs, run under Wine: what the
executables import at load time, file names that Windows would take as
something other than a plain file beside the executable, executable paths
longer than MAX_PATH, the start-up failure when the socket library is
missing, the host-by-name resolver of a socket library without getnameinfo,
the prompt on an input pipe that stays open, and downloads larger than a
32-bit process could hold (past 4 GiB, and one of 1.5 GiB before another
line), made by the server as it sends them."""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import NOT_FOUND, Reply, ScriptedServer, close_after_reply, http_ok as ok, read_request, \
    request_target  # noqa: E402
from outcome import tell  # noqa: E402
from tree import snapshot  # noqa: E402

RUN_TIMEOUT = 60
BANNER = b"Quenlit updater v1.1b\r\n"
PROMPT = b"\r\nPress Enter to continue...\r\n"
# The system's own libraries only: no socket library, no C++ or GCC runtime.
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
# libgcrypt's entropy gatherer, in the verified build, asks two more system
# libraries (registry and window state); they come with every Windows.
VERIFIED_IMPORTS = ALLOWED_IMPORTS | {"advapi32.dll", "user32.dll"}


class Context:
    def __init__(self, config, wrapper):
        self.config = config
        self.wrapper = wrapper
        self.drive_c = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")

    def start(self, exe, args=(), cwd=None, env=None, stdin=subprocess.PIPE):
        return subprocess.Popen(self.wrapper + [exe, *args], cwd=cwd, env=dict(os.environ, **(env or {})),
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, exe, args=(), cwd=None, env=None, stdin=b"\n"):
        """Runs a Windows program to its end; returns (exit code, stdout, stderr),
        the exit code None when it had to be killed."""
        with self.start(exe, args, cwd, env, subprocess.DEVNULL if stdin is None else subprocess.PIPE) as proc:
            try:
                out, err = proc.communicate(stdin, timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                return None, out, err
        return proc.returncode, out, err


def tree_problems(expected, actual):
    problems = []
    for path in sorted(set(expected) | set(actual)):
        if path not in actual:
            problems.append(f"missing {path!r}")
        elif path not in expected:
            problems.append(f"unexpected {path!r}")
        elif expected[path] != actual[path]:
            problems.append(f"{path!r} holds {actual[path]!r}, expected {expected[path]!r}")
    return problems


def update_output(rows):
    """Console bytes of a run whose list fetch and downloads all succeed;
    rows are (name, what follows "Updating: name .. ")."""
    out = BANNER + b"Getting update list .. OK\r\n\r\n"
    for name, outcome in rows:
        out += b"Downloading: %s .. OK\r\nUpdating: %s .. %s\r\n\r\n" % (name, name, outcome)
    return out + PROMPT


def run_problems(code, out, err, want_out, want_code=0):
    problems = []
    if code != want_code:
        problems.append(f"exit code {code}, expected {want_code}")
    if out != want_out:
        problems.append(f"stdout {out!r}\n      expected {want_out!r}")
    if err:
        problems.append(f"stderr {err!r}")
    return problems



def check_imports(ctx, key, allowed=ALLOWED_IMPORTS):
    if not ctx.config[key]:
        return [f"the build made no {key}"]
    headers = subprocess.run([ctx.config["objdump"], "-f", "-p", ctx.config[key]], capture_output=True, timeout=60)
    if headers.returncode != 0:
        return [f"objdump failed: {headers.stderr.decode(errors='replace')}"]
    text = headers.stdout.decode("latin-1")
    problems = []
    if "file format pei-i386" not in text:
        problems.append("not a 32-bit x86 PE file")
    if not re.search(r"^Subsystem\s+00000003\s", text, re.M):
        problems.append("not a console program")
    imported = {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)", text, re.M)}
    if not imported:
        problems.append("no import table found in the objdump output")
    if "ws2_32.dll" in imported:
        problems.append("ws2_32.dll is imported at load time")
    extra = imported - allowed - {"ws2_32.dll"}
    if extra:
        problems.append(f"imports libraries that do not come with Windows: {sorted(extra)}")
    return problems



REFUSED_NAMES = [
    b"..\\x", b"a\\..\\..\\x", b"a/../../x", b"sub\\..\\..\\x", b".. \\x",
    # A ".." part is refused even where the text stays inside the folder.
    b"sub/../back.dat", b"sub\\..\\back.dat", b"sub\\..",
    b"C:x", b"C:\\x", b"data.txt:stream",
    b"CON", b"nul.txt", b"con .txt", b"Aux", b"LPT1.log", b"com9", b"lpt0", b"COM\xb9.dat", b"CONOUT$",
    b"COM\xc2\xb9.dat", b"lpt\xc2\xb3",
    b"sub\\PRN", b"NUL\\x",
    b"\\\\.\\x", b"\\\\?\\C:\\x", b"//?/C:/x", b"\\\\127.0.0.1\\share\\x",
    b"ctl\x01name", b"tab\tname", b"wild*.dat", b"what?.dat", b"pipe|name", b"x.", b"x ",
]
# (name, what follows "Updating: name .. ", where the download lands or
# None, files there before the run).
NAME_CASES = [(name, b"ERROR", None, {}) for name in REFUSED_NAMES] + [
    (b"plain.dat", b"OK", "app/plain.dat", {}),
    (b"sub\\inner.dat", b"OK", "app/sub/inner.dat", {}),
    (b"COM10", b"OK", "app/COM10", {}),
    (b"console.txt", b"OK", "app/console.txt", {}),
    (b"...dat", b"OK", "app/...dat", {}),
    (b"old.dat", b"OK", "app/old.dat", {"app/old.dat": b"old content"}),
    # A folder is never taken for the file; a read-only file can be neither
    # deleted nor replaced.
    (b"sub", b"ERROR", None, {}),
    (b"readonly.dat", b"Cannot be deleted!ERROR", None, {"app/readonly.dat": b"read-only content"}),
    # Beyond ASCII: a name in UTF-8 is saved under the characters it stands
    # for (also over an old file, which goes aside under such a name first),
    # one that is not UTF-8 under those of the ANSI code page (Western here).
    (b"caf\xc3\xa9.txt", b"OK", "app/caf\u00e9.txt", {}),
    (b"caf\xc3\xa9.txt", b"OK", "app/caf\u00e9.txt", {"app/caf\u00e9.txt": b"old content"}),
    (b"\xe6\x95\xb0\xe6\x8d\xae/\xe8\xaf\xb4\xe6\x98\x8e.txt", b"OK", "app/\u6570\u636e/\u8bf4\u660e.txt",
     {"app/\u6570\u636e/\u8bf4\u660e.txt": b"old content"}),
    (b"\xf0\x9f\x99\x82.dat", b"OK", "app/\U0001f642.dat", {}),
    (b"caf\xe9.txt", b"OK", "app/caf\u00e9.txt", {}),
    (b"na\xefve.txt", b"OK", "app/na\u00efve.txt", {"app/na\u00efve.txt": b"old content"}),
    # A name of 255 characters, the most a folder holds: its aside name
    # would be longer, and the new file replaces the old one all the same.
    (b"x" * 251 + b".dat", b"OK", "app/" + "x" * 251 + ".dat", {"app/" + "x" * 251 + ".dat": b"old content"}),
]


def make_layout(root, exe, files):
    """root/app holds the program and a folder sub, root/cwd is the current
    folder, root/x is what "..\\x" would reach. Files named readonly are made
    read-only (as the Windows attribute, which Wine takes from the mode)."""
    app = os.path.join(root, "app")
    os.makedirs(os.path.join(app, "sub"))
    os.makedirs(os.path.join(root, "cwd"))
    with open(os.path.join(root, "x"), "wb") as f:
        f.write(b"outside the executable folder\n")
    for rel, content in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(content)
        if "readonly" in rel:
            os.chmod(os.path.join(root, rel), 0o444)
    target = os.path.join(app, os.path.basename(exe))
    shutil.copy2(exe, target)
    return target


MiB = 1 << 20
LARGE_RUN_TIMEOUT = 300


def generated_block(index):
    """Block `index` of a generated file: its index over and over, so that a
    block out of place changes the hash."""
    return struct.pack("<Q", index) * (MiB // 8)


class GeneratingServer(socketserver.ThreadingTCPServer):
    """Serves `files` (target: bytes, or the size of a generated file), each
    connection on a thread of its own, which its end waits for; generated
    bodies are made as they are sent and hashed on the way (`sent_sha256`
    by target). Stops by itself after LARGE_RUN_TIMEOUT seconds."""
    allow_reuse_address = True
    timeout = 0.1

    def __init__(self, port, files):
        self.files = files
        self.sent_sha256 = {}
        self._stop = threading.Event()
        super().__init__(("127.0.0.1", port), GeneratingHandler)

    def __enter__(self):
        deadline = time.monotonic() + LARGE_RUN_TIMEOUT

        def serve():
            while not self._stop.is_set() and time.monotonic() < deadline:
                self.handle_request()
        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(LARGE_RUN_TIMEOUT)
        self.server_close()


class GeneratingHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(90)
        received = bytearray()
        read_request(sock, received)
        body = self.server.files.get(request_target(received))
        try:
            if body is None:
                sock.sendall(NOT_FOUND)
            elif isinstance(body, bytes):
                sock.sendall(ok(body))
            else:
                digest = hashlib.sha256()
                sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % body)
                for index in range(body // MiB + 1):
                    block = generated_block(index)[:min(MiB, body - index * MiB)]
                    digest.update(block)
                    sock.sendall(block)
                self.server.sent_sha256[request_target(received)] = digest.hexdigest()
            close_after_reply(sock)
        except OSError:
            pass


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(4 * MiB)
            if not piece:
                return digest.hexdigest()
            digest.update(piece)


def check_large_downloads(ctx, sizes):
    """Every generated file installs with its size and hash; a small file
    listed after them too."""
    port = ctx.config["e2e_port"]
    files = {b"/g%d?f=big%d.bin" % (i, i): size for i, size in enumerate(sizes)}
    files[b"/small?f=small.txt"] = b"after the large ones\n"
    lines = b"".join(b"http://127.0.0.1:%d%s\r\n" % (port, target) for target in files)
    files[b"/quenlit/files.txt"] = lines
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = make_layout(root, ctx.config["updater_e2e"], {})
        with GeneratingServer(port, files) as server:
            with ctx.start(exe, cwd=os.path.join(root, "cwd")) as proc:
                try:
                    out, err = proc.communicate(b"\n", timeout=LARGE_RUN_TIMEOUT)
                    code = proc.returncode
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, err = proc.communicate()
                    code = None
        names = [b"big%d.bin" % i for i in range(len(sizes))] + [b"small.txt"]
        problems = run_problems(code, out, err, update_output([(name, b"OK") for name in names]))
        for i, size in enumerate(sizes):
            path = os.path.join(root, "app", "big%d.bin" % i)
            if not os.path.isfile(path):
                problems.append(f"big{i}.bin is missing")
                continue
            if os.path.getsize(path) != size:
                problems.append(f"big{i}.bin holds {os.path.getsize(path)} bytes, expected {size}")
            elif file_sha256(path) != server.sent_sha256.get(b"/g%d?f=big%d.bin" % (i, i)):
                problems.append(f"big{i}.bin does not hold the bytes sent")
        small = os.path.join(root, "app", "small.txt")
        if not os.path.isfile(small) or open(small, "rb").read() != b"after the large ones\n":
            problems.append("small.txt is missing or wrong")
        leftovers = [n for n in os.listdir(os.path.join(root, "app")) if n.startswith("~q")]
        if leftovers:
            problems.append(f"left behind: {leftovers}")
        return problems


def check_name(ctx, name, outcome, saved_as, files):
    port = ctx.config["e2e_port"]
    body = b"payload for " + name
    target = b"/get?f=" + name
    # The request carries the bytes above 127 percent-encoded.
    wire = re.sub(rb"[\x80-\xff]", lambda m: b"%%%02X" % m.group()[0], target)
    replies = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d%s\r\n" % (port, target)), wire: ok(body)}
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = make_layout(root, ctx.config["updater_e2e"], files)
        want_tree = snapshot(root)
        if saved_as:
            want_tree[saved_as] = ("file", body)
        drive_c_before = sorted(os.listdir(ctx.drive_c))
        with ScriptedServer(replies, port=port, default=NOT_FOUND):
            code, out, err = ctx.run(exe, cwd=os.path.join(root, "cwd"))
        # The console shows control bytes of a name as "?".
        shown = bytes(b if 0x20 <= b != 0x7F else ord("?") for b in name)
        problems = run_problems(code, out, err, update_output([(shown, outcome)]))
        problems += tree_problems(want_tree, snapshot(root))
        if sorted(os.listdir(ctx.drive_c)) != drive_c_before:
            problems.append("the top folder of drive C: changed")
        for path in Path(root).rglob("*"):
            path.chmod(0o755 if path.is_dir() else 0o644)
        return problems



def minisign_signature(ctx, data, key="a"):
    with tempfile.TemporaryDirectory(prefix="quenlit-sign-") as work:
        message = os.path.join(work, "files.txt")
        with open(message, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", os.path.join(ctx.config["keys_dir"], key + ".key"), "-m", message,
                        "-t", "timestamp:1700000000\tfile:files.txt"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
        with open(message + ".minisig", "rb") as f:
            return f.read()


# 2039-08-27 00:00:00 UTC: past what 32 bits of seconds hold.
CLOCK_PAST_2038 = 2198016000


def signed_with_expiry(ctx, data, expires):
    with tempfile.TemporaryDirectory(prefix="quenlit-sign-") as work:
        message = os.path.join(work, "files.txt")
        with open(message, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", os.path.join(ctx.config["keys_dir"], "a.key"), "-m", message,
                        "-t", f"timestamp:1700000000\tfile:files.txt\texpires:{expires}"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=True)
        with open(message + ".minisig", "rb") as f:
            return f.read()


def with_test_clock(ctx, key, root):
    """The program of `key` in root/app, with the tests' clock library beside it."""
    exe = make_layout(root, ctx.config[key], {})
    shutil.copy2(ctx.config["test_clock"], os.path.dirname(exe))
    return exe


def check_expiry_past_2038(ctx):
    """On a clock moved past 2038 the verified build refuses a list that
    expired in 2030 and installs one that expires after the clock: the
    32-bit runtime's clock read that date as a negative count."""
    port = ctx.config["e2e_port"]
    body = b"content of a\n"
    line = b"http://127.0.0.1:%d/a?size=%d&sha256=%s&f=a.bin\r\n" % (
        port, len(body), hashlib.sha256(body).hexdigest().encode())
    problems = []
    for expires, installed in ((1893456000, False), (CLOCK_PAST_2038 + 86400, True)):
        replies = {b"/quenlit/files.txt": ok(line),
                   b"/quenlit/files.txt.minisig": ok(signed_with_expiry(ctx, line, expires)),
                   line.split(b"127.0.0.1:%d" % port, 1)[1].rstrip(b"\r\n"): ok(body)}
        with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
            exe = with_test_clock(ctx, "updater_verified_clock", root)
            with ScriptedServer(replies, port=port, default=NOT_FOUND):
                code, out, err = ctx.run(exe, cwd=os.path.join(root, "cwd"),
                                         env={"QUENLIT_TEST_CLOCK": str(CLOCK_PAST_2038)})
            want = update_output([(b"a.bin", b"OK")]) if installed else \
                BANNER + b"Getting update list .. ERROR\r\n\r\n" + PROMPT
            problems += [f"expiry {expires}: {p}" for p in run_problems(code, out, err, want)]
            if os.path.exists(os.path.join(root, "app", "a.bin")) != installed:
                problems.append(f"expiry {expires}: a.bin {'missing' if installed else 'installed'}")
    return problems


def check_publish_clock(ctx):
    """quenlit-publish.exe signs the clock's timestamp past 2038, and signs
    nothing by a clock before 2000."""
    problems = []
    for clock, signs in ((CLOCK_PAST_2038, True), (915148800, False)):
        with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
            exe = with_test_clock(ctx, "publish_clock", root)
            src, out = os.path.join(root, "src"), os.path.join(root, "out")
            os.makedirs(src)
            with open(os.path.join(src, "a.bin"), "wb") as f:
                f.write(b"abcdef")
            code, stdout, stderr = ctx.run(exe, ["--base-url", "http://127.0.0.1/quenlit/", "--secret-key",
                                                 os.path.join(ctx.config["keys_dir"], "a.key"), src, out],
                                           env={"QUENLIT_TEST_CLOCK": str(clock)}, stdin=None)
            if signs:
                want = b" at timestamp %d\n" % clock
                if code != 0 or not stdout.replace(b"\r\n", b"\n").endswith(want) or stderr:
                    problems.append(f"clock {clock}: exit {code}, stdout {stdout!r}, stderr {stderr!r}")
                else:
                    with open(os.path.join(out, "files.txt.minisig"), "rb") as f:
                        if b"trusted comment: timestamp:%d\tfile:files.txt" % clock not in f.read():
                            problems.append(f"clock {clock}: the signature's trusted comment")
            elif code != 1 or stdout or b"before 2000" not in stderr or os.path.exists(out):
                problems.append(f"clock {clock}: exit {code}, stdout {stdout!r}, stderr {stderr!r}, "
                                f"output {'made' if os.path.exists(out) else 'not made'}")
    return problems


def check_verified_state_name(ctx, name):
    """A verified build refuses to save over its state file under any letter
    case, as Windows takes them all for the same file."""
    if not ctx.config["updater_verified_e2e"]:
        return ["the build made no updater_verified_e2e"]
    port = ctx.config["e2e_port"]
    body = b"timestamp:1\n"
    target = b"/state?size=%d&sha256=%s&f=%s" % (len(body), hashlib.sha256(body).hexdigest().encode(), name)
    listing = b"http://127.0.0.1:%d%s\r\n" % (port, target)
    replies = {b"/quenlit/files.txt": ok(listing), b"/quenlit/files.txt.minisig": ok(minisign_signature(ctx, listing)),
               target: ok(body)}
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = make_layout(root, ctx.config["updater_verified_e2e"], {})
        want_tree = dict(snapshot(root), **{"app/quenlit-updater.state": ("file", b"timestamp:1700000000\n")})
        with ScriptedServer(replies, port=port, default=NOT_FOUND):
            code, out, err = ctx.run(exe, cwd=os.path.join(root, "cwd"))
        return run_problems(code, out, err, update_output([(name, b"ERROR")])) + \
            tree_problems(want_tree, snapshot(root))


def nested_folder(root, length):
    """A new folder below root whose Windows path (Z: and the Unix path) with
    its trailing separator is exactly `length` characters long."""
    path = root
    while len("Z:" + path + "/") < length:
        room = length - len("Z:" + path + "/") - 1
        path = os.path.join(path, "d" * max(1, min(room, 60)))
    os.makedirs(path)
    return path if len("Z:" + path + "/") == length else None


def check_long_path(ctx, key, folder_length):
    """The executable's path is longer than MAX_PATH (260), and so may be its
    folder and the target's path: the download is saved beside it all the
    same (the file functions get "\\\\?\\" paths), and the next run replaces
    it; in the verified build its partial file's longer name makes no
    difference. Nothing is written anywhere else."""
    port = ctx.config["e2e_port"]
    verified = key == "updater_verified_e2e"
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        folder = nested_folder(root, folder_length)
        if folder is None:
            return [f"set-up: no folder path of exactly {folder_length} characters"]
        exe = os.path.join(folder, os.path.basename(ctx.config[key]))
        shutil.copy2(ctx.config[key], exe)
        if len("Z:" + exe) <= 260:
            return [f"set-up: the executable's path has only {len('Z:' + exe)} characters"]
        saved = os.path.relpath(os.path.join(folder, "a.dat"), root)
        problems = []
        for run, payload in enumerate((b"long path payload", b"long path payload, replaced")):
            target = b"/long?f=a.dat"
            if verified:
                target = b"/long?size=%d&sha256=%s&f=a.dat" % (len(payload), hashlib.sha256(payload).hexdigest().encode())
            listing = b"http://127.0.0.1:%d%s\r\n" % (port, target)
            replies = {b"/quenlit/files.txt": ok(listing), target: ok(payload)}
            want_tree = snapshot(root)
            want_tree[saved] = ("file", payload)
            if verified:
                replies[b"/quenlit/files.txt.minisig"] = ok(minisign_signature(ctx, listing))
                want_tree[os.path.relpath(os.path.join(folder, "quenlit-updater.state"), root)] = \
                    ("file", b"timestamp:1700000000\n")
            with ScriptedServer(replies, port=port, default=NOT_FOUND):
                code, out, err = ctx.run(exe, cwd=root)
            problems += [f"run {run + 1}: {p}" for p in run_problems(code, out, err, update_output([(b"a.dat", b"OK")]))
                         + tree_problems(want_tree, snapshot(root))]
        return problems



def check_stale_files(ctx):
    """What killed runs left beside the program goes before the save: their
    temporary files, and second names of old files, given back to the old
    file when its name is missing. Names of other patterns stay."""
    port = ctx.config["e2e_port"]
    replies = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d/n?f=new.dat\r\n" % port),
               b"/n?f=new.dat": ok(b"new content")}
    stale = {"~qu0000abcd": b"killed while writing", "~qo1f-0-gone.dat": b"only copy of gone",
             "~qo1f-1-here.dat": b"older copy of here"}
    kept = {"here.dat": b"here now", "quenlit-updater.state": b"state", "~qu0000abc": b"short",
            "~qu0000abcdx": b"long", "~qunothex1": b"not hex", "~qo1f-0-": b"no name", "~qo-0-x.dat": b"no id"}
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = os.path.join(root, os.path.basename(ctx.config["updater_e2e"]))
        shutil.copy2(ctx.config["updater_e2e"], exe)
        for name, content in {**stale, **kept}.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
        want_tree = {name: ("file", content) for name, content in kept.items()}
        want_tree.update({os.path.basename(exe): ("file", open(exe, "rb").read()),
                          "gone.dat": ("file", b"only copy of gone"), "new.dat": ("file", b"new content")})
        with ScriptedServer(replies, port=port, default=NOT_FOUND):
            code, out, err = ctx.run(exe, cwd=root)
        return run_problems(code, out, err, update_output([(b"new.dat", b"OK")])) + \
            tree_problems(want_tree, snapshot(root))



def wine_path(path):
    return "Z:" + path.replace("/", "\\")


class Helper:
    """The file helper holding a file or a library until stop()."""

    def __init__(self, ctx, args, cwd):
        self.proc = ctx.start(ctx.config["file_helper"], args, cwd=cwd)
        self.ready = self.proc.stdout.readline().strip() == b"ready"

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return [] if self.ready else [f"the helper never held its file: {err!r}"]


LOCK_WAIT_TOLD = (b"quenlit-updater: waiting for the lock file %s, which another run of the updater in this "
                  b"folder, or another program, holds\r\n")


def check_held_lock(ctx):
    """Another program holds the verified build's lock file open without
    sharing: the run says so on standard error, naming the lock file, once
    it has waited a second, before it asks the server for anything; once
    that program lets go, the run goes on."""
    port = ctx.config["e2e_port"]
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = make_layout(root, ctx.config["updater_verified_e2e"], {"app/quenlit-updater.lock": b""})
        lock = os.path.join(root, "app", "quenlit-updater.lock")
        want_err = LOCK_WAIT_TOLD % wine_path(lock).encode()
        helper = Helper(ctx, ["hold", wine_path(lock), "-"], os.path.join(root, "cwd"))
        problems = []
        with ScriptedServer({}, port=port, default=NOT_FOUND) as server:
            proc = ctx.start(exe, cwd=os.path.join(root, "cwd"))
            err = bytearray()
            # Read here alone: communicate() must not take any of it.
            err_file, proc.stderr = proc.stderr, None
            reader = threading.Thread(
                target=lambda: [err.extend(piece) for piece in iter(lambda: os.read(err_file.fileno(), 4096), b"")],
                daemon=True)
            reader.start()
            deadline = time.monotonic() + RUN_TIMEOUT
            while want_err not in bytes(err) and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.05)
            asked_while_held = len(server.requests)
            problems += helper.stop()
            try:
                out = proc.communicate(b"\n", timeout=RUN_TIMEOUT)[0]
            except subprocess.TimeoutExpired:
                proc.kill()
                out = proc.communicate()[0]
                problems.append("the run did not end once the lock was let go")
            reader.join(RUN_TIMEOUT)
            err_file.close()
            if asked_while_held:
                problems.append(f"{asked_while_held} request(s) while another held the lock")
            if not server.wait_for_target(b"/quenlit/keys-2.txt", timeout=1):
                problems.append("the run did not go on once the lock was let go")
        if bytes(err) != want_err:
            problems.append(f"stderr {bytes(err)!r}, expected {want_err!r}")
        # The list is not found: what a failed list fetch shows.
        if out != BANNER + b"Getting update list .. \r\n" + PROMPT:
            problems.append(f"stdout {out!r}")
        if os.path.exists(lock):
            problems.append("the lock file is still there")
        return problems


def check_lock_access(ctx):
    """While a run holds it, the verified build's lock file is its user's
    only. Wine keeps no access list of its own: it turns the one the file is
    made with into the Unix mode, where others then have no bits (a file
    made without one gets 0644 here)."""
    port = ctx.config["e2e_port"]
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = make_layout(root, ctx.config["updater_verified_e2e"], {})
        lock = os.path.join(root, "app", "quenlit-updater.lock")
        seen = []

        def look():
            seen.append(os.stat(lock).st_mode & 0o777)

        with ScriptedServer({b"/quenlit/keys-2.txt": Reply([look, NOT_FOUND])}, port=port, default=NOT_FOUND):
            code, out, err = ctx.run(exe, cwd=os.path.join(root, "cwd"))
        problems = run_problems(code, out, err, BANNER + b"Getting update list .. \r\n" + PROMPT)
        if len(seen) != 1 or seen[0] & 0o007:
            problems.append(f"the lock file's modes while held: {[oct(m) for m in seen]}, expected one without "
                            f"bits for others")
        return problems


def digested(tree):
    """A snapshot with the contents of programs and libraries shortened to
    their digests, so that a difference stays readable."""
    return {path: ("file", hashlib.sha256(entry[1]).hexdigest()[:16]) if entry[0] == "file" and len(entry[1]) > 256
            else entry for path, entry in tree.items()}


def aside_copies(root, name):
    """The updater's copies of `name` set aside in root, by inode: a later
    run may have the same process id, and so give a copy the same name."""
    return {os.stat(os.path.join(root, n)).st_ino: n for n in os.listdir(root)
            if n.startswith("~qo") and n.endswith("-" + name)}


def check_held_file(ctx, sharing, outcome, saved):
    """held.dat is open in another program with the sharing given while the
    updater replaces it. With delete sharing the old file is renamed aside
    and deleted, which takes effect once the other program lets go."""
    port = ctx.config["e2e_port"]
    replies = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d/h?f=held.dat\r\n" % port),
               b"/h?f=held.dat": ok(b"new held content")}
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = os.path.join(root, os.path.basename(ctx.config["updater_e2e"]))
        shutil.copy2(ctx.config["updater_e2e"], exe)
        with open(os.path.join(root, "held.dat"), "wb") as f:
            f.write(b"old held content")
        want_tree = dict(snapshot(root))
        want_tree["held.dat"] = ("file", b"new held content" if saved else b"old held content")
        holder = Helper(ctx, ["hold", wine_path(os.path.join(root, "held.dat")), sharing], root)
        if holder.ready:
            with ScriptedServer(replies, port=port, default=NOT_FOUND):
                code, out, err = ctx.run(exe, cwd=root)
        problems = holder.stop()
        if problems:
            return problems
        return run_problems(code, out, err, update_output([(b"held.dat", outcome)])) + \
            tree_problems(want_tree, snapshot(root))


def check_short_name(ctx):
    """A list name that Windows resolves to a file of another long name (its
    8.3 short name) is refused; the long file stays as it was."""
    port = ctx.config["e2e_port"]
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = os.path.join(root, os.path.basename(ctx.config["updater_e2e"]))
        shutil.copy2(ctx.config["updater_e2e"], exe)
        with open(os.path.join(root, "longfilename.txt"), "wb") as f:
            f.write(b"the user's long file")
        code, out, err = ctx.run(ctx.config["file_helper"], ["short", wine_path(os.path.join(root, "longfilename.txt"))],
                                 cwd=root, stdin=None)
        alias = out.strip()
        if code != 0 or not alias or alias.lower() == b"longfilename.txt":
            return [f"set-up: no short name for longfilename.txt ({code}, {out!r}, {err!r})"]
        target = b"/s?f=" + alias
        replies = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d%s\r\n" % (port, target)),
                   target: ok(b"written through the short name")}
        want_tree = snapshot(root)
        with ScriptedServer(replies, port=port, default=NOT_FOUND):
            code, out, err = ctx.run(exe, cwd=root)
        return run_problems(code, out, err, update_output([(alias, b"ERROR")])) + \
            tree_problems(want_tree, snapshot(root))


def verified_listing(ctx, port, path, name, body):
    line = b"http://127.0.0.1:%d%s?size=%d&sha256=%s&f=%s\r\n" % (
        port, path, len(body), hashlib.sha256(body).hexdigest().encode(), name)
    return {b"/quenlit/files.txt": ok(line), b"/quenlit/files.txt.minisig": ok(minisign_signature(ctx, line)),
            line.split(b"127.0.0.1:%d" % port, 1)[1].rstrip(b"\r\n"): ok(body)}


def check_self_update(ctx, key):
    """Three runs of a list that names the running updater, then of one that
    does not: the new program (the old one with bytes appended, so that it
    still runs) takes its place each time, the running one is set aside, and
    each run clears the copy of the run before it as it starts. A verified
    build finds itself up to date on the second run."""
    if not ctx.config[key]:
        return [f"the build made no {key}"]
    verified = key == "updater_verified_e2e"
    port = ctx.config["e2e_port"]
    name = os.path.basename(ctx.config[key]).encode()
    with open(ctx.config[key], "rb") as f:
        new = f.read() + b"\0appended by the self-update check\n"
    if verified:
        names_it = verified_listing(ctx, port, b"/self", name, new)
        other = verified_listing(ctx, port, b"/other", b"other.dat", b"other content")
    else:
        names_it = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d/self?f=%s\r\n" % (port, name)),
                    b"/self?f=" + name: ok(new)}
        other = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d/other?f=other.dat\r\n" % port),
                 b"/other?f=other.dat": ok(b"other content")}
    runs = [(names_it, name, b"OK"), (names_it, name, b"OK" if not verified else None), (other, b"other.dat", b"OK")]
    problems = []
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = os.path.join(root, name.decode())
        shutil.copy2(ctx.config[key], exe)
        before = {}
        for number, (replies, listed, outcome) in enumerate(runs, 1):
            with ScriptedServer(replies, port=port, default=NOT_FOUND):
                code, out, err = ctx.run(exe, cwd=root)
            if outcome is None:
                want_out = BANNER + b"Getting update list .. OK\r\n\r\nUp to date: %s\r\n\r\n" % listed + PROMPT
            else:
                want_out = update_output([(listed, outcome)])
            problems += [f"run {number}: {p}" for p in run_problems(code, out, err, want_out)]
            with open(exe, "rb") as f:
                if f.read() != new:
                    problems.append(f"run {number}: the program does not hold the new bytes")
            copies = aside_copies(root, name.decode())
            if len(copies) > 1 or set(before) & set(copies):
                problems.append(f"run {number}: set-aside copies {copies}, the run before left {before}")
            if number == len(runs) and copies:
                problems.append(f"copies left after a run that does not name the program: {copies}")
            before = copies
    return problems


def check_loaded_library(ctx):
    """A library that another running program has loaded is replaced; once
    that program has ended, the next run clears its set-aside copy as it
    starts, even when its list cannot be had."""
    port = ctx.config["e2e_port"]
    name = os.path.basename(ctx.config["test_library"])
    with open(ctx.config["test_library"], "rb") as f:
        new = f.read() + b"\0appended by the library check\n"
    replies = {b"/quenlit/files.txt": ok(b"http://127.0.0.1:%d/lib?f=%s\r\n" % (port, name.encode())),
               b"/lib?f=" + name.encode(): ok(new)}
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = os.path.join(root, os.path.basename(ctx.config["updater_e2e"]))
        shutil.copy2(ctx.config["updater_e2e"], exe)
        shutil.copy2(ctx.config["test_library"], os.path.join(root, name))
        want_tree = dict(snapshot(root), **{name: ("file", new)})
        user = Helper(ctx, ["load", wine_path(os.path.join(root, name))], root)
        if user.ready:
            with ScriptedServer(replies, port=port, default=NOT_FOUND):
                code, out, err = ctx.run(exe, cwd=root)
            copies = aside_copies(root, name)
        problems = user.stop()
        if problems:
            return problems
        problems = run_problems(code, out, err, update_output([(name.encode(), b"OK")]))
        if len(copies) > 1:
            problems.append(f"set-aside copies {copies}")
        # Nothing listens: the list fetch fails.
        code, out, err = ctx.run(exe, cwd=root)
        problems += run_problems(code, out, err, BANNER + b"Getting update list .. \r\n" + PROMPT)
        return problems + tree_problems(digested(want_tree), digested(snapshot(root)))


def pe_resources(path):
    """The resources of a PE file by (type, name, language) numbers."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    root_rva = struct.unpack_from("<I", data, optional + 96 + 2 * 8)[0]
    table = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i) for i in range(sections)]

    def offset(rva):
        for virtual_size, address, raw_size, raw in table:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    found = {}
    if not root_rva:
        return found
    base = offset(root_rva)

    def walk(at, path):
        named, numbered = struct.unpack_from("<12xHH", data, base + at)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, path + (ident,))
            else:
                rva, size = struct.unpack_from("<II", data, base + target)
                found[path + (ident,)] = data[offset(rva):offset(rva) + size]

    walk(0, ())
    return found


def version_node(data, at=0):
    """One node of a version resource: (key, value, children), and its end."""
    align = lambda n: (n + 3) & ~3  # noqa: E731
    length, value_length, text = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    start = align(key_end + 2)
    value = data[start:start + value_length * (2 if text else 1)]
    if text:
        value = value.decode("utf-16-le").rstrip("\0")
    children, child = [], align(start + len(data[start:start + value_length * (2 if text else 1)]))
    while child < at + length:
        node, end = version_node(data, child)
        children.append(node)
        child = align(end)
    return (key, value, children), at + length


SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}


def check_resources(path, level):
    """The manifest (well-formed, the level, no UI access, long paths,
    Windows 7 to 11) and the version information of a Windows program."""
    if not path:
        return ["the build made no such program"]
    resources = pe_resources(path)
    problems = []
    manifests = [data for key, data in resources.items() if key[:2] == (24, 1)]
    if len(manifests) != 1:
        return [f"{len(manifests)} program manifests"]
    try:
        manifest = ElementTree.fromstring(manifests[0])
    except ElementTree.ParseError as exc:
        return [f"the manifest is not well-formed XML: {exc}"]
    levels = manifest.findall(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    if [(e.get("level"), e.get("uiAccess")) for e in levels] != [(level, "false")]:
        problems.append(f"execution levels {[e.attrib for e in levels]}, expected {level} without UI access")
    aware = [e.text for e in manifest.iter("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")]
    if aware != ["true"]:
        problems.append(f"longPathAware {aware}, expected true")
    systems = {e.get("Id") for e in manifest.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
    if systems != SUPPORTED_OS:
        problems.append(f"supported systems {sorted(systems)}")
    versions = [data for key, data in resources.items() if key[:2] == (16, 1)]
    if len(versions) != 1:
        return problems + [f"{len(versions)} version resources"]
    (key, fixed, children), _ = version_node(versions[0])
    signature, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<I4xIIII", fixed)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        problems.append(f"version resource {key!r}, signature {signature:#x}")
    if (file_ms, file_ls, product_ms, product_ls) != (0x10001, 0, 0x10001, 0):
        problems.append(f"numeric versions {file_ms:#x} {file_ls:#x} {product_ms:#x} {product_ls:#x}, expected 1.1.0.0")
    strings = {}
    for block in children:
        if block[0] == "StringFileInfo":
            for table in block[2]:
                strings.update({name: value for name, value, _ in table[2]})
    want = {"ProductName": "Quenlit updater", "FileVersion": "1.1b", "ProductVersion": "1.1b",
            "OriginalFilename": os.path.basename(path)}
    for name, value in want.items():
        if strings.get(name) != value:
            problems.append(f"{name} is {strings.get(name)!r}, expected {value!r}")
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")
    return problems


def check_publish_over_held_list(ctx):
    """quenlit-publish.exe writes its new list while another program holds
    the old one with delete sharing: it is replaced, and nothing of the old
    one is left once that program lets go."""
    if not ctx.config["publish"]:
        return ["the build made no quenlit-publish.exe"]
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        source, output = os.path.join(root, "source"), os.path.join(root, "output")
        os.makedirs(source)
        with open(os.path.join(source, "a.dat"), "wb") as f:
            f.write(b"published content")
        command = ["--base-url", "http://127.0.0.1:1/files/", "--secret-key",
                   wine_path(os.path.join(ctx.config["keys_dir"], "a.key")), wine_path(source), wine_path(output)]
        code, out, err = ctx.run(ctx.config["publish"], command, cwd=root, stdin=None)
        if code != 0:
            return [f"set-up: the first run gave {code}: {out!r} {err!r}"]
        listed = os.path.join(output, "files.txt")
        os.remove(listed)
        with open(listed, "wb") as f:
            f.write(b"an older list")
        holder = Helper(ctx, ["hold", wine_path(listed), "rd"], root)
        if holder.ready:
            code, out, err = ctx.run(ctx.config["publish"], command, cwd=root, stdin=None)
        problems = holder.stop()
        if problems:
            return problems
        problems = [] if code == 0 else [f"exit code {code}: {out!r} {err!r}"]
        if sorted(os.listdir(output)) != ["files.txt", "files.txt.minisig"]:
            problems.append(f"the output folder holds {sorted(os.listdir(output))}")
        elif b"a.dat" not in open(listed, "rb").read():
            problems.append(f"files.txt holds {open(listed, 'rb').read()!r}")
        return problems


def check_startup_failure(ctx, key, env):
    if not ctx.config[key]:
        return [f"the build made no {key}"]
    port = ctx.config["e2e_port"]
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        exe = os.path.join(root, os.path.basename(ctx.config[key]))
        shutil.copy2(ctx.config[key], exe)
        with ScriptedServer({}, port=port, default=NOT_FOUND) as server:
            code, out, err = ctx.run(exe, cwd=root, env=env)
        problems = []
        if code != 217:
            problems.append(f"exit code {code}, expected 217")
        if not re.fullmatch(rb"Runtime error 217 at [0-9A-F]{8}\r\n", out):
            problems.append(f"stdout {out!r}")
        if err:
            problems.append(f"stderr {err!r}")
        if server.requests:
            problems.append(f"{len(server.requests)} request(s) reached the server")
        if os.listdir(root) != [os.path.basename(exe)]:
            problems.append(f"the folder holds {sorted(os.listdir(root))}")
        return problems



def check_probe(ctx, library, urls, want_lines):
    """The probe binds `library`, replaces getaddrinfo by a trap that counts
    its calls and fails, and fetches the URLs ({PORT} filled in)."""
    port = ctx.config["byname_port"]
    urls = [u.replace("{PORT}", str(port)) for u in urls]
    want_lines = [w.replace("{PORT}", str(port)) for w in want_lines]
    with ScriptedServer({b"/probe.dat": ok(b"probe body")}, port=port, default=NOT_FOUND):
        code, out, err = ctx.run(ctx.config["probe"], [library, "trap", *urls],
                                 cwd=os.path.dirname(ctx.config["probe"]), stdin=None)
    got = out.replace(b"\r\n", b"\n").decode("latin-1").splitlines()
    problems = [] if code == 0 else [f"exit code {code}; stderr {err!r}"]
    if got != want_lines:
        problems.append(f"report {got!r}\n      expected {want_lines!r}")
    return problems


def check_updater_by_name(ctx):
    """The updater bound to the library without getnameinfo, end to end: the
    list from a server named localhost, then files by name and by literal."""
    port = ctx.config["byname_port"]
    base_name, base_literal = b"http://localhost:%d" % port, b"http://127.0.0.1:%d" % port
    replies = {
        b"/quenlit/files.txt": ok(b"%s/one?f=one.dat\r\n%s/two?f=two.dat\r\nhttp://localhost:1/three?f=three.dat\r\n"
                                  % (base_name, base_literal)),
        b"/one?f=one.dat": ok(b"first file"),
        b"/two?f=two.dat": ok(b"second file"),
    }
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        for key in ("updater_byname", "forwarder"):
            shutil.copy2(ctx.config[key], root)
        exe = os.path.join(root, os.path.basename(ctx.config["updater_byname"]))
        want_tree = dict(snapshot(root), **{"one.dat": ("file", b"first file"), "two.dat": ("file", b"second file")})
        with ScriptedServer(replies, port=port, default=NOT_FOUND) as server:
            code, out, err = ctx.run(exe, cwd=root)
        want_out = (BANNER + b"Getting update list .. OK\r\n\r\n"
                    b"Downloading: one.dat .. OK\r\nUpdating: one.dat .. OK\r\n\r\n"
                    b"Downloading: two.dat .. OK\r\nUpdating: two.dat .. OK\r\n\r\n"
                    b"Downloading: three.dat .. ERROR\r\n\r\n\r\n" + PROMPT)
        problems = run_problems(code, out, err, want_out) + tree_problems(want_tree, snapshot(root))
        first = server.requests[0] if server.requests else b""
        if not first.startswith(b"GET /quenlit/files.txt HTTP/1.0\r\nHost: localhost:%d\r\n" % port):
            problems.append(f"list request {first!r}")
        return problems



def check_prompt_input(ctx, typed):
    """The prompt ends at the typed byte while the input pipe stays open, so
    the wait is not just for the pipe's end."""
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        # Nothing listens on the port: the list fetch fails at once.
        with ctx.start(ctx.config["updater_e2e"], cwd=root) as proc:
            proc.stdin.write(b"some text" + typed)
            proc.stdin.flush()
            deadline = time.monotonic() + RUN_TIMEOUT
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            ended = proc.poll() is not None
            if not ended:
                proc.kill()
            out, err = proc.stdout.read(), proc.stderr.read()
            proc.stdin.close()
            proc.wait()
        if not ended:
            return [f"still waiting {RUN_TIMEOUT} s after {typed!r} was typed"]
        return run_problems(proc.returncode, out, err, BANNER + b"Getting update list .. \r\n" + PROMPT)


def check_stdin_closed(ctx):
    """No standard input handle at all: the prompt returns at once."""
    with tempfile.TemporaryDirectory(prefix="quenlit-win-") as root:
        command = " ".join(shlex.quote(a) for a in ctx.wrapper + [ctx.config["updater_e2e"]]) + " <&-"
        result = subprocess.run(["sh", "-c", command], cwd=root, capture_output=True, timeout=RUN_TIMEOUT)
        return run_problems(result.returncode, result.stdout, result.stderr,
                            BANNER + b"Getting update list .. \r\n" + PROMPT)



def all_checks(ctx):
    # The program as shipped, and the one the tests run.
    for key in ("updater", "updater_e2e"):
        yield f"imports of {os.path.basename(ctx.config[key])}", lambda k=key: check_imports(ctx, k)
    yield "imports of the verified build", lambda: check_imports(ctx, "updater_verified_e2e", VERIFIED_IMPORTS)
    yield "verified build: start-up with ws2_32.dll disabled", \
        lambda: check_startup_failure(ctx, "updater_verified_e2e", {"WINEDLLOVERRIDES": "ws2_32=d"})
    for name in (b"QUENLIT-UPDATER.STATE", b"sub\\..\\Quenlit-Updater.State"):
        yield f"verified build: state file name {name!r}", lambda n=name: check_verified_state_name(ctx, n)
    yield "verified build: a lock file another program holds", lambda: check_held_lock(ctx)
    yield "verified build: the lock file is its user's only", lambda: check_lock_access(ctx)
    yield "verified build on a clock past 2038: expiry", lambda: check_expiry_past_2038(ctx)
    yield "quenlit-publish.exe on a clock past 2038 and before 2000", lambda: check_publish_clock(ctx)
    for key in ("updater", "publish"):
        yield f"resources of {os.path.basename(ctx.config[key]) or key}", \
            lambda k=key: check_resources(ctx.config[k], ctx.config["execution_level"])
    for level, program in ctx.config["level_programs"].items():
        yield f"manifest with {level}", lambda p=program, v=level: check_resources(p, v)
    for case in NAME_CASES:
        yield f"file name {case[0]!r}", lambda c=case: check_name(ctx, *c)
    yield "executable path over MAX_PATH, folder under it", lambda: check_long_path(ctx, "updater_e2e", 245)
    for key in ("updater_e2e", "updater_verified_e2e"):
        yield f"{key}: a target path of 300 characters", lambda k=key: check_long_path(ctx, k, 295)
    yield "leftovers of killed runs cleared before a save", lambda: check_stale_files(ctx)
    yield "file held with delete sharing: replaced", lambda: check_held_file(ctx, "rd", b"OK", True)
    yield "file held with read sharing only: kept", \
        lambda: check_held_file(ctx, "r", b"Cannot be deleted!ERROR", False)
    yield "short name of another file refused", lambda: check_short_name(ctx)
    yield "the updater replaces itself", lambda: check_self_update(ctx, "updater_e2e")
    yield "verified build: the updater replaces itself", lambda: check_self_update(ctx, "updater_verified_e2e")
    yield "library loaded by a running program: replaced", lambda: check_loaded_library(ctx)
    yield "quenlit-publish.exe: a list held with delete sharing replaced", lambda: check_publish_over_held_list(ctx)
    yield "start-up with ws2_32.dll disabled", \
        lambda: check_startup_failure(ctx, "updater_e2e", {"WINEDLLOVERRIDES": "ws2_32=d"})
    yield "start-up with a socket library that does not exist", \
        lambda: check_startup_failure(ctx, "updater_nolib", {})
    forwarder = os.path.basename(ctx.config["forwarder"])
    yield "library without getnameinfo: host by name, no getaddrinfo call", lambda: check_probe(
        ctx, forwarder, ["http://localhost:{PORT}/probe.dat", "http://127.0.0.1:{PORT}/probe.dat"],
        ["getaddrinfo=1 freeaddrinfo=1 getnameinfo=0 gethostbyname=1 modern=0",
         "http://localhost:{PORT}/probe.dat -> fetched, status 200, body probe body",
         "http://127.0.0.1:{PORT}/probe.dat -> fetched, status 200, body probe body",
         "getaddrinfo calls=0"])
    # The same trap with ws2_32.dll: the modern resolver meets it, so the
    # count of 0 above means something.
    yield "ws2_32.dll: modern resolver, caught by the trap", lambda: check_probe(
        ctx, "ws2_32.dll", ["http://127.0.0.1:{PORT}/probe.dat"],
        ["getaddrinfo=1 freeaddrinfo=1 getnameinfo=1 gethostbyname=1 modern=1",
         "http://127.0.0.1:{PORT}/probe.dat -> failed",
         "getaddrinfo calls=1"])
    yield "updater on a library without getnameinfo, end to end", lambda: check_updater_by_name(ctx)
    yield "prompt ends at Enter on an open pipe", lambda: check_prompt_input(ctx, b"\r\n")
    yield "prompt ends at Ctrl-Z on an open pipe", lambda: check_prompt_input(ctx, b"\x1a")
    yield "prompt with standard input closed", lambda: check_stdin_closed(ctx)
    yield "a download past 4 GiB", lambda: check_large_downloads(ctx, [4097 * MiB + 7])
    yield "a download of 1.5 GiB, then another line", lambda: check_large_downloads(ctx, [1536 * MiB])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, help="windows_tests.json written by the Windows build")
    parser.add_argument("--wrapper", default="wine", help="command that runs a Windows program")
    parser.add_argument("--filter", action="append", default=[], help="regular expression on check names")
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        ctx = Context(json.load(f), shlex.split(args.wrapper))

    passed = failed = 0
    for name, check in all_checks(ctx):
        if args.filter and not any(re.search(f, name) for f in args.filter):
            continue
        try:
            problems = check()
        except Exception as exc:  # a broken check is a failure, never a pass
            problems = [f"the check itself failed: {exc!r}"]
        if tell(name, problems):
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
