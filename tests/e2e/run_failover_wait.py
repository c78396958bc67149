#!/usr/bin/env python3
"""A dead first update host costs a run one connect wait, not one a line:
thirty lines of a signed list that name the first of two hosts, which drops
every SYN, install from the second within a few connect waits (the build's
short base) of the same lines installed by a build with the second host
alone. Without what the run learns of a host, each wave of downloads at once
would wait again."""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from loopback_http import NOT_FOUND, FullListener, ScriptedServer, http_ok  # noqa: E402
from outcome import tell  # noqa: E402
from run_e2e import minisign_signature  # noqa: E402

LINES = 30
RUN_TIMEOUT = 120
WAITS_ALLOWED = 4  # one is expected; each wave of downloads at once would add one


def run(program, port, host_port, keys, work):
    """One run of `program` with the thirty lines on 127.0.0.1:`host_port`:
    its problems and how long it took."""
    files = {f"f{i:02}.bin": os.urandom(2048) for i in range(LINES)}
    lines = b"".join(b"http://127.0.0.1:%d/r/%s?size=%d&sha256=%s&f=%s\r\n" %
                     (host_port, n.encode(), len(d), hashlib.sha256(d).hexdigest().encode(), n.encode())
                     for n, d in files.items())
    signature = minisign_signature(lines, "a", "timestamp:1700000000\tfile:files.txt", False, keys)
    replies = {b"/quenlit/files.txt": http_ok(lines), b"/quenlit/files.txt.minisig": http_ok(signature)}
    replies.update({b"/r/%s?size=%d&sha256=%s&f=%s" % (n.encode(), len(d), hashlib.sha256(d).hexdigest().encode(),
                                                        n.encode()): http_ok(d) for n, d in files.items()})
    app = Path(tempfile.mkdtemp(prefix="app-", dir=work))
    exe = app / os.path.basename(program)
    shutil.copy2(program, exe)
    with ScriptedServer(replies, port=port, default=NOT_FOUND):
        began = time.monotonic()
        done = subprocess.run([str(exe)], input=b"\n", capture_output=True, timeout=RUN_TIMEOUT, cwd=work)
        took = time.monotonic() - began
    problems = []
    if done.returncode != 0 or done.stdout.count(b" .. OK\r\nUpdating: ") != LINES:
        problems.append(f"exit {done.returncode}, console {done.stdout!r}")
    problems += [f"{n} is not what was listed" for n, d in files.items()
                 if not (app / n).is_file() or (app / n).read_bytes() != d]
    return problems, took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="verified build with the hosts --first-port and --port")
    parser.add_argument("--one-host-updater", required=True, help="the same with --port alone")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--first-port", type=int, required=True)
    parser.add_argument("--keys", required=True)
    parser.add_argument("--base", type=float, required=True, help="seconds a connect may wait in these builds")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quenlit-failover-") as work:
        problems, alone = run(args.one_host_updater, args.port, args.port, args.keys, work)
        silent = FullListener(args.first_port)
        try:
            if not silent.full:
                print("skip: the accept queue of a loopback listener does not fill here")
                return 0
            more, together = run(args.updater, args.port, args.first_port, args.keys, work)
        finally:
            silent.close()
    problems += more
    if together - alone > WAITS_ALLOWED * args.base:
        problems.append(f"{together:.1f} s with the first host dead, {alone:.1f} s without it: more than "
                        f"{WAITS_ALLOWED} waits of {args.base} s")
    ok = tell(f"{LINES} lines with the first host dead cost one connect wait ({together:.1f} s against {alone:.1f} s)",
              problems)
    print(f"{int(ok)} passed, {int(not ok)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
