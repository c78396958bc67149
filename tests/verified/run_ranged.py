#!/usr/bin/env python3
"""A large listed file fetched in ranges over several connections at once,
end to end, by a verified build of two update hosts that takes files from
1 MiB on as large: from servers that hold each connection to a pace, the
file is installed right and its ranges are in flight at once; from servers
that ignore Range, it is one whole download; where the first host sends
wrong bytes in its ranges, they are fetched again from the second; where
every answer to a range is cut, only the file's complete start is kept, and
whole tries continue it; a run killed while ranges are in flight leaves no
partial that the next run continues.

The files are published by quenlit-publish, so the line names the file's
block index, which checks each range. Under Wine (`--wrapper wine
--platform windows`) the same but the killed run, since killing Wine's
process need not end the program's."""

import argparse
import os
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
# The blocks of BIG's index.
BLOCK = 8192


# The runs' environment: no proxy.
ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


def publish(wrapper, publish_exe, key, base, work):
    """What the servers serve: the signed list of BIG for `base` and the
    file with its index twin ({path: bytes})."""
    src, out = work / "src", work / "out"
    src.mkdir(parents=True)
    (src / "big.bin").write_bytes(BIG)
    subprocess.run(wrapper + [publish_exe, "--base-url", base, "--secret-key", key, str(src), str(out)],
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
        # What the servers serve for each folder's runs.
        self.served = {}
        self.wrapper = [args.wrapper] if args.wrapper else []
        self.program = Path(args.updater).name
        # The updater's own names of temporary and partial files.
        self.own = "~q" if args.platform == "windows" else ".quenlit-"
        self.partial = "~qp" if args.platform == "windows" else ".quenlit-partial-"

    def prepare(self, name):
        """A fresh folder with the updater, and what the servers serve."""
        folder = self.work / name
        folder.mkdir()
        shutil.copy2(self.args.updater, folder / self.program)
        base = f"http://127.0.0.1:{self.args.first_port}/files"
        self.served[folder] = publish(self.wrapper, self.args.publish, self.args.publish_key, base,
                                      self.work / (name + "-published"))
        return folder, self.served[folder]

    def start(self, folder, **how):
        """The updater in `folder`, started."""
        return subprocess.Popen(self.wrapper + [str(folder / self.program)], cwd=folder, env=ENV, **how)

    def finish(self, folder):
        """One whole run in `folder`."""
        return subprocess.run(self.wrapper + [str(folder / self.program)], input=b"\n", capture_output=True,
                              timeout=RUN_TIMEOUT, cwd=folder, env=ENV)

    def run(self, name, modes, pace=None, cuts=0):
        """A fresh folder, both servers in their `modes` (their first `cuts`
        answers to a Range cut), one run; its outcome and the two servers
        (first host, second host) and the meter."""
        folder, served = self.prepare(name)
        meter = range_server.AtOnce()
        paces = {PATH: pace} if pace else None
        with range_server.RangeServer(served, self.args.first_port, modes[0], pace=paces, meter=meter,
                                      cuts=cuts) as first, \
                range_server.RangeServer(served, self.args.port, modes[1], pace=paces, meter=meter,
                                         cuts=cuts) as second:
            started = time.monotonic()
            done = self.finish(folder)
            print(f"(the run took {time.monotonic() - started:.1f} s)", flush=True)
        return done, folder, first, second, meter

    def again(self, folder):
        """One more run in `folder`, against servers that answer every range."""
        served = self.served[folder]
        with range_server.RangeServer(served, self.args.first_port) as first, \
                range_server.RangeServer(served, self.args.port) as second:
            done = self.finish(folder)
        return done, folder, first, second, None

    def killed(self, name, pace):
        """A run killed while the file's ranges are in flight, then a run
        again; the partials the first left, the second's outcome, folder and
        Range values asked."""
        folder, served = self.prepare(name)
        meter = range_server.AtOnce()
        with range_server.RangeServer(served, self.args.first_port, pace={PATH: pace}, meter=meter) as first, \
                range_server.RangeServer(served, self.args.port, pace={PATH: pace}, meter=meter):
            run = self.start(folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            waited = time.monotonic() + RUN_TIMEOUT
            # Several ranges begun, the first of them done.
            while len(asked(first)) < 3 and run.poll() is None and time.monotonic() < waited:
                time.sleep(0.02)
            run.kill()
            run.wait(RUN_TIMEOUT)
        left = [(p.name, p.stat().st_size) for p in folder.iterdir() if p.name.startswith(self.partial)]
        # Again, unpaced, with what the first run left.
        done, folder, first, second, _ = self.again(folder)
        return left, done, folder, asked(first) + asked(second)

    def tell(self, name, problems):
        if tell(name, problems):
            self.passed += 1
        else:
            self.failed += 1


def installed(done, folder, own):
    problems = ended(done)
    if done.stdout != INSTALLED:
        problems.append(f"stdout {done.stdout!r}")
    if not (folder / "big.bin").is_file() or (folder / "big.bin").read_bytes() != BIG:
        problems.append("big.bin is not the listed file")
    left = [p.name for p in folder.iterdir() if p.name.startswith(own)]
    if left:
        problems.append(f"left behind: {left}")
    return problems


def ended(done):
    """What is wrong with how a run ended (a sanitizer's report ends it so)."""
    if done.returncode != 0:
        return [f"exit code {done.returncode}: {done.stderr[-2000:]!r}"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="the verified build of two hosts, large from 1 MiB")
    parser.add_argument("--port", type=int, required=True, help="the second update host's port")
    parser.add_argument("--first-port", type=int, required=True, help="the first update host's port")
    parser.add_argument("--publish", required=True)
    parser.add_argument("--publish-key", required=True)
    parser.add_argument("--wrapper", help="what runs the programs (wine)")
    parser.add_argument("--platform", default="linux", choices=("linux", "windows"))
    args = parser.parse_args()
    cases = Cases(args)
    try:
        done, folder, first, second, meter = cases.run("paced", (range_server.RANGES, range_server.RANGES), PACE)
        problems = installed(done, folder, cases.own)
        values = asked(first) + asked(second)
        if None in values or not covers(spans(values), len(BIG)):
            problems.append(f"the file was asked for {values}, expected ranges that cover it")
        if meter.most < 2:
            problems.append(f"{meter.most} range was in flight at a time, expected several at once")
        if not asked(first) or not asked(second):
            problems.append("the ranges did not go to both hosts")
        cases.tell("a large file from paced servers comes in ranges at once, installed right", problems)

        done, folder, first, second, _ = cases.run("ignored", (range_server.IGNORED, range_server.IGNORED))
        problems = installed(done, folder, cases.own)
        if len(asked(first) + asked(second)) != 1:
            problems.append(f"the file was asked for {asked(first)} and {asked(second)}, expected once")
        cases.tell("a server that ignores Range gives one whole download", problems)

        done, folder, first, second, _ = cases.run("wrong", (range_server.WRONG_BYTES, range_server.RANGES))
        problems = installed(done, folder, cases.own)
        wrong, right = spans(asked(first)), spans(asked(second))
        if not wrong:
            problems.append("the first host was asked for no range")
        if len(wrong) > CONNECTIONS:
            problems.append(f"the first host was asked {len(wrong)} times, more than the ranges in flight at once")
        if not covers(right, len(BIG)):
            problems.append(f"the second host's ranges {right} do not cover the file")
        cases.tell("ranges sent wrong by the first host are fetched again from the second", problems)

        # Every answer to a Range cut in its middle: each range fails at both
        # hosts, and the whole tries that follow continue the file's start.
        done, folder, first, second, _ = cases.run("cut", (range_server.RANGES, range_server.RANGES), cuts=10000)
        problems = ended(done)
        if done.stdout != console(b"ERROR\r\n"):
            problems.append(f"stdout {done.stdout!r}")
        values = asked(first) + asked(second)
        continued = [int(v[len("bytes="):-1]) for v in values if v and v.endswith("-")]
        if None in values or not continued or min(continued) <= 0:
            problems.append(f"the file was asked for {values}, expected ranges, then its start continued")
        kept = [p for p in folder.iterdir() if p.name.startswith(cases.partial)]
        have = kept[0].read_bytes() if len(kept) == 1 else b""
        if not continued or not min(continued) < len(have) < len(BIG) or have != BIG[:len(have)]:
            problems.append(f"partial files {[(p.name, p.stat().st_size) for p in kept]}, expected the file's start")
        cases.tell("ranges cut at every host leave the file's complete start, which whole tries continue", problems)

        # The next run asks for the rest in ranges, from the block the kept start ends in.
        done, folder, first, second, _ = cases.again(folder)
        problems = installed(done, folder, cases.own)
        values = asked(first) + asked(second)
        start = len(have) - len(have) % BLOCK
        if not values or None in values or any(v.endswith("-") for v in values) or \
                any(first < start for first, _ in spans(values)) or not covers(spans(values) + [(0, start - 1)], len(BIG)):
            problems.append(f"the file was asked for {values}, expected ranges of its rest from byte {start}")
        cases.tell("the next run fetches the rest of the kept start in ranges", problems)

        if args.platform == "linux":
            # Slower, so that the kill comes while ranges are in flight.
            left, done, folder, values = cases.killed("killed", (0, 16 << 10, 0.05))
            problems = installed(done, folder, cases.own)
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
