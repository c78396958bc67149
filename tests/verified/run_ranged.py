#!/usr/bin/env python3
"""A large listed file fetched in ranges over several connections at once,
end to end, by a verified build of two update hosts that takes files from
1 MiB on as large: from servers that hold each connection to a pace, the
file is installed right and its ranges are in flight at once; from servers
that ignore Range, it is one whole download; where the first host sends
wrong bytes in its ranges, they are fetched again from the second.

The files are published by quenlit-publish, so the line names the file's
block index, which checks each range."""

import argparse
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from outcome import tell  # noqa: E402
import range_server  # noqa: E402

RUN_TIMEOUT = 120
# Past the build's 1 MiB: ranges of a sixteenth of it, 17 of them.
BIG = random.Random(41).randbytes((2 << 20) + 5000)
PATH = "/files/big.bin"
# Each connection at about 640 KiB a second: one range takes a fifth of a
# second, so that the connections of the file overlap.
PACE = (0, 32 << 10, 0.05)
CONNECTIONS = 4


def publish(publish_exe, key, base, work):
    """What the servers serve: the signed list of BIG for `base` and the
    file with its index twin ({path: bytes})."""
    src, out = work / "src", work / "out"
    src.mkdir(parents=True)
    (src / "big.bin").write_bytes(BIG)
    subprocess.run([publish_exe, "--base-url", base, "--secret-key", key, str(src), str(out)],
                   capture_output=True, timeout=60, check=True)
    served = {"/files/" + f.name: f.read_bytes() for f in src.iterdir() if f.is_file()}
    served["/quenlit/files.txt"] = (out / "files.txt").read_bytes()
    served["/quenlit/files.txt.minisig"] = (out / "files.txt.minisig").read_bytes()
    return served


def console(outcome):
    return (b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\nDownloading: big.bin .. " + outcome +
            b"\r\n\r\n\r\nPress Enter to continue...\r\n")


INSTALLED = console(b"OK\r\nUpdating: big.bin .. OK")


def asked(server):
    """The Range values the file was asked for at `server`, in order."""
    return [value for target, value, _ in server.log if target.split("?")[0] == PATH]


def spans(values):
    """(first, last) of each "bytes=a-b" value; a request without one is none."""
    out = []
    for value in filter(None, values):
        first, _, last = value[len("bytes="):].partition("-")
        out.append((int(first), int(last)))
    return out


def covers(pieces, size):
    """Whether the ranges cover 0 to size - 1."""
    reach = 0
    for first, last in sorted(pieces):
        if first > reach:
            return False
        reach = max(reach, last + 1)
    return reach >= size


class Cases:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="quenlit-ranged-"))
        self.passed = self.failed = 0

    def prepare(self, name):
        """A fresh folder with the updater, and what the servers serve."""
        folder = self.work / name
        folder.mkdir()
        shutil.copy2(self.args.updater, folder / "quenlit-updater")
        base = f"http://127.0.0.1:{self.args.first_port}/files"
        return folder, publish(self.args.publish, self.args.publish_key, base, self.work / (name + "-published"))

    def run(self, name, modes, pace=None):
        """A fresh folder, both servers in their `modes`, one run; its outcome
        and the two servers (first host, second host) and the meter."""
        folder, served = self.prepare(name)
        meter = range_server.AtOnce()
        paces = {PATH: pace} if pace else None
        with range_server.RangeServer(served, self.args.first_port, modes[0], pace=paces, meter=meter) as first, \
                range_server.RangeServer(served, self.args.port, modes[1], pace=paces, meter=meter) as second:
            started = time.monotonic()
            done = subprocess.run([str(folder / "quenlit-updater")], input=b"\n", capture_output=True,
                                  timeout=RUN_TIMEOUT, cwd=folder, env={"PATH": "/usr/bin:/bin"})
            print(f"(the run took {time.monotonic() - started:.1f} s)", flush=True)
        return done, folder, first, second, meter

    def killed(self, name, pace):
        """A run killed while the file's ranges are in flight, then a run
        again; the partials the first left, the second's outcome, folder and
        Range values asked."""
        folder, served = self.prepare(name)
        meter = range_server.AtOnce()
        with range_server.RangeServer(served, self.args.first_port, pace={PATH: pace}, meter=meter) as first, \
                range_server.RangeServer(served, self.args.port, pace={PATH: pace}, meter=meter):
            run = subprocess.Popen([str(folder / "quenlit-updater")], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, cwd=folder, env={"PATH": "/usr/bin:/bin"})
            waited = time.monotonic() + RUN_TIMEOUT
            # Several ranges begun, the first of them done.
            while len(asked(first)) < 3 and run.poll() is None and time.monotonic() < waited:
                time.sleep(0.02)
            run.kill()
            run.wait(RUN_TIMEOUT)
        left = [(p.name, p.stat().st_size) for p in folder.iterdir() if p.name.startswith(".quenlit-partial-")]
        # Again, unpaced, with what the first run left.
        with range_server.RangeServer(served, self.args.first_port) as first, \
                range_server.RangeServer(served, self.args.port) as second:
            done = subprocess.run([str(folder / "quenlit-updater")], input=b"\n", capture_output=True,
                                  timeout=RUN_TIMEOUT, cwd=folder, env={"PATH": "/usr/bin:/bin"})
        return left, done, folder, asked(first) + asked(second)

    def tell(self, name, problems):
        if tell(name, problems):
            self.passed += 1
        else:
            self.failed += 1


def installed(done, folder):
    problems = []
    if done.stdout != INSTALLED:
        problems.append(f"stdout {done.stdout!r}")
    if not (folder / "big.bin").is_file() or (folder / "big.bin").read_bytes() != BIG:
        problems.append("big.bin is not the listed file")
    left = [p.name for p in folder.iterdir() if p.name.startswith(".quenlit-")]
    if left:
        problems.append(f"left behind: {left}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="the verified build of two hosts, large from 1 MiB")
    parser.add_argument("--port", type=int, required=True, help="the second update host's port")
    parser.add_argument("--first-port", type=int, required=True, help="the first update host's port")
    parser.add_argument("--publish", required=True)
    parser.add_argument("--publish-key", required=True)
    args = parser.parse_args()
    cases = Cases(args)
    try:
        done, folder, first, second, meter = cases.run("paced", (range_server.RANGES, range_server.RANGES), PACE)
        problems = installed(done, folder)
        values = asked(first) + asked(second)
        if None in values or not covers(spans(values), len(BIG)):
            problems.append(f"the file was asked for {values}, expected ranges that cover it")
        if meter.most < 2:
            problems.append(f"{meter.most} range was in flight at a time, expected several at once")
        if not asked(first) or not asked(second):
            problems.append("the ranges did not go to both hosts")
        cases.tell("a large file from paced servers comes in ranges at once, installed right", problems)

        done, folder, first, second, _ = cases.run("ignored", (range_server.IGNORED, range_server.IGNORED))
        problems = installed(done, folder)
        if len(asked(first) + asked(second)) != 1:
            problems.append(f"the file was asked for {asked(first)} and {asked(second)}, expected once")
        cases.tell("a server that ignores Range gives one whole download", problems)

        done, folder, first, second, _ = cases.run("wrong", (range_server.WRONG_BYTES, range_server.RANGES))
        problems = installed(done, folder)
        wrong, right = spans(asked(first)), spans(asked(second))
        if not wrong:
            problems.append("the first host was asked for no range")
        if len(wrong) > CONNECTIONS:
            problems.append(f"the first host was asked {len(wrong)} times after it sent wrong bytes")
        if not covers(right, len(BIG)):
            problems.append(f"the second host's ranges {right} do not cover the file")
        cases.tell("ranges sent wrong by the first host are fetched again from the second", problems)

        # Slower, so that the kill comes while ranges are in flight.
        left, done, folder, values = cases.killed("killed", (0, 16 << 10, 0.05))
        problems = installed(done, folder)
        if any(size != len(BIG) for _, size in left):
            problems.append(f"the killed run left {left}: a partial that is not the whole file's size")
        if any(v is None or v.endswith("-") for v in values):
            problems.append(f"the next run asked for {values}, expected ranges of the file, nothing continued")
        cases.tell("a run killed while its ranges are in flight leaves nothing the next run continues", problems)
    finally:
        shutil.rmtree(cases.work, ignore_errors=True)
    print(f"{cases.passed} passed, {cases.failed} failed")
    return 1 if cases.failed else 0


if __name__ == "__main__":
    sys.exit(main())
