#!/usr/bin/env python3
"""Measures the updater against curl and wget on the same files from the same
loopback servers, run by run in turn, and writes a table of median wall
times, ratios and peak memory with the goals each figure is held to.

scripts/bench.sh builds the updater, starts nginx and then runs this; the
chunked case gets its own small server (bench/chunked_server.py), started here.
Every run's output is compared with the bytes that were served. A run that
failed or produced wrong bytes is left out of the figures, listed as a fault,
and makes the benchmark exit non-zero, whatever the timings say.
"""

import argparse
import hashlib
import json
import os
import random
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

KiB = 1024
MiB = 1024 * KiB
GNU_TIME = "/usr/bin/time"

# What each mode moves. The smoke sizes only prove that the machinery works.
PLANS = {
    "full": {
        "big": 256 * MiB,
        "small_count": 2000,
        "small_size": 4 * KiB,
        "chunked": (64 * MiB, 32 * MiB),
        "chart": [1 * MiB, 2 * MiB, 4 * MiB, 8 * MiB, 16 * MiB, 32 * MiB, 64 * MiB, 128 * MiB],
        # Past 4 GiB; the chart's points above the big file are cut from it.
        "huge": 4200 * MiB,
        "chart_huge": [1024 * MiB, 2048 * MiB],
        "resume": 1024 * MiB,
        "huge_reps": 3,
        "compressible": 256 * MiB,
        "product_files": None,  # all of them
        "latency_count": 200,
        "in_flight": (6, 64 * MiB),
        "delta": 256 * MiB,
        "delta_latency": (6, 8 * MiB),
        "delta_product_texts": None,  # all of them, and the libraries linked in
        # Each run with the dead host waits once for it: one round past the warm-up.
        "failover_reps": 1,
        # At 100 Mbit/s a connection: curl takes about 21 s.
        "ranged": 256 * MiB,
    },
    "smoke": {
        "big": 256 * KiB,
        "small_count": 20,
        "small_size": 4 * KiB,
        "chunked": (64 * KiB, 32 * KiB),
        "chart": [64 * KiB, 128 * KiB],
        "huge": 3 * MiB + 5,
        "chart_huge": [1 * MiB],
        "resume": 2 * MiB,
        "huge_reps": 1,
        "compressible": 256 * KiB,
        "product_files": 6,
        "latency_count": 12,
        "in_flight": (6, 256 * KiB),
        "delta": 3 * MiB,
        "delta_latency": (2, 1 * MiB),
        # The programs and libraries of one build, a few text files.
        "delta_product_texts": 6,
        # Just past the size from which a file comes in ranges.
        "ranged": 17 * MiB,
    },
}


ALL_CASES = ["big", "huge", "resume", "many", "chunked", "https", "chart", "compressed", "latency", "in_flight",
             "proxy", "delta", "delta_latency", "delta_product", "failover", "ranged"]
# A run of the failover row waits a whole connect wait (60 s): the smoke run leaves it out.
SMOKE_LEFT_OUT = ["failover"]

# The text files of the product-like folder.
TEXT_SUFFIXES = (".cpp", ".h", ".py", ".md", ".txt", ".cmake", ".sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BenchError(Exception):
    """The benchmark broke, or a tool failed or produced wrong bytes."""


def fmt(value, pattern):
    return "—" if value is None else format(value, pattern)


def bytes_text(count):
    return f"{count / MiB:.1f} MiB" if count >= MiB else f"{count / KiB:.1f} KiB"


def size_text(size):
    if size >= MiB and size % MiB == 0:
        return f"{size // MiB} MiB"
    return f"{size // KiB} KiB"


def files_equal(a: Path, b: Path) -> bool:
    try:
        if a.stat().st_size != b.stat().st_size:
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x = fa.read(MiB)
                if x != fb.read(MiB):
                    return False
                if not x:
                    return True
    except FileNotFoundError:
        return False


def file_digest(path: Path):
    """(size, SHA-256 in hex) of a file, or None when it is missing."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            while True:
                piece = f.read(4 * MiB)
                if not piece:
                    return path.stat().st_size, digest.hexdigest()
                digest.update(piece)
    except FileNotFoundError:
        return None


def matches(produced: Path, served) -> bool:
    """A served file, or a (size, SHA-256) that the produced file must have."""
    return file_digest(produced) == served if isinstance(served, tuple) else files_equal(produced, served)


def write_indexed_blocks(path: Path, size: int):
    """A file of 1 MiB blocks, each its index over and over, so that a block
    out of place changes the hash; gives its (size, SHA-256)."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for index in range((size + MiB - 1) // MiB):
            block = (b"%015d\n" % index) * (MiB // 16)
            block = block[:min(MiB, size - index * MiB)]
            f.write(block)
            digest.update(block)
    return size, digest.hexdigest()


def log_size(path: Path):
    return path.stat().st_size if path.exists() else 0


def clear_folder(folder: Path, keep=()):
    for entry in folder.iterdir():
        if entry.name in keep:
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()


def write_random(path: Path, size: int):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, MiB)
            f.write(os.urandom(n))
            left -= n


def tool_environment():
    # A proxy setting would send curl and wget somewhere else than the server.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["LC_ALL"] = "C"
    return env


class Tool:
    """One way of fetching the case's files: a command, the folder it writes
    into, and the files it must leave there (produced path, served path)."""

    def __init__(self, name, label, command, folder, expected, prepare=None, keep=(), up_to_date=0, env=None):
        self.name, self.label, self.command = name, label, command
        # Variables the tool runs with on top of the bench's own.
        self.env = env
        self.folder, self.expected = folder, expected
        self.prepare, self.keep = prepare, keep
        # An updater's run must report this many files as up to date.
        self.up_to_date = up_to_date
        self.times, self.rss_kib = [], []


class Bench:
    def __init__(self, args):
        self.args = args
        self.plan = PLANS["smoke" if args.smoke else "full"]
        self.work = Path(args.work)
        self.root = Path(args.root)
        self.base = f"http://127.0.0.1:{args.port}"
        self.env = tool_environment()
        self.logs = self.work / "logs"
        self.logs.mkdir(parents=True, exist_ok=True)
        self.updater_folder = self.work / "updater"
        self.updater_folder.mkdir(exist_ok=True)
        self.updater = self.updater_folder / "quenlit-updater"
        shutil.copy2(args.updater, self.updater)
        self.https_folder = self.work / "updater-https"
        self.https_folder.mkdir(exist_ok=True)
        self.https_updater = self.https_folder / "quenlit-updater"
        if args.https_updater:
            shutil.copy2(args.https_updater, self.https_updater)
        # The verified build, and the publishing command that signs its lists.
        self.verified = args.updater_verified is not None
        self.updaters = {str(self.updater)}
        if self.verified:
            if not (args.publish and args.secret_key):
                raise BenchError("a verified updater needs --publish and --secret-key")
            self.signed = self.work / "signed"
            self.verified_folders = {}
            for role in ("verified", "verified-again"):
                folder = self.work / f"updater-{role}"
                folder.mkdir(exist_ok=True)
                shutil.copy2(args.updater_verified, folder / "quenlit-updater")
                self.verified_folders[role] = folder
                self.updaters.add(str(folder / "quenlit-updater"))
        self.chunk_server = None
        self.proxy = None
        self.tinyproxy = None
        self.chart_path = None
        self.results = {}
        self.goals = []
        self.faults = []
        # Each case's words under its table.
        self.notes = {}
        # The machine's load averages (1, 5, 15 minutes) as each case began and ended.
        self.load = {}

    def set_update_list(self, lines):
        target = self.root / "quenlit" / "files.txt"
        target.parent.mkdir(parents=True, exist_ok=True)
        part = target.with_suffix(".part")
        part.write_bytes("".join(line + "\r\n" for line in lines).encode())
        os.chmod(part, 0o644)
        os.replace(part, target)

    def updater_tool(self, name, label, lines, expected):
        return Tool(name, label, [str(self.updater)], self.updater_folder, expected,
                    prepare=lambda: self.set_update_list(lines), keep=(self.updater.name,))

    def publish(self, folder, base=None):
        """Signs the files of the served folder (a path below the root) with
        quenlit-publish, as a publisher would; the list and its signature.
        The lines point at `base` (default: nginx) + the folder."""
        out = self.signed / (folder.replace("/", "-") + ("-" + base.rsplit(":", 1)[1] if base else ""))
        done = subprocess.run([self.args.publish, "--base-url", f"{base or self.base}/{folder}", "--secret-key",
                               self.args.secret_key, str(self.root / folder), str(out)],
                              capture_output=True, text=True, env=self.env)
        if done.returncode != 0:
            raise BenchError(f"quenlit-publish failed for {folder}: {done.stderr.strip()}")
        return (out / "files.txt").read_bytes(), (out / "files.txt.minisig").read_bytes()

    def set_signed_list(self, signed):
        folder = self.root / "quenlit"
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in zip(("files.txt", "files.txt.minisig"), signed):
            part = folder / (name + ".part")
            part.write_bytes(data)
            os.chmod(part, 0o644)
            os.replace(part, folder / name)

    def verified_tool(self, name, label, signed, expected, again=False):
        """The verified updater on a signed list: every file fetched, or with
        `again`, its second run, where every file is already the signed one
        (the first run, untimed, is part of the preparation)."""
        folder = self.verified_folders["verified-again" if again else "verified"]
        program = folder / "quenlit-updater"

        def prepare():
            self.set_signed_list(signed)
            if again:
                first = subprocess.run([str(program)], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                       env=self.env, timeout=self.args.run_timeout)
                if first.returncode != 0 or b"ERROR" in first.stdout:
                    raise BenchError(f"{label}: the first run failed: {first.stdout[-500:]!r}")
        return Tool(name, label, [str(program)], folder, expected, prepare=prepare, keep=(program.name,),
                    up_to_date=len(expected) if again else 0)

    def folder(self, name):
        path = self.work / "out" / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def run_once(self, tool: Tool, record=True):
        clear_folder(tool.folder, tool.keep)
        if tool.prepare:
            tool.prepare()
        # Dirty pages of the previous run must not be written back in this one.
        os.sync()
        rss_file = self.logs / "rss.txt"
        out_file = self.logs / f"{tool.name}.out"
        err_file = self.logs / f"{tool.name}.err"
        with open(out_file, "wb") as out, open(err_file, "wb") as err:
            start = time.perf_counter()
            proc = subprocess.Popen([GNU_TIME, "-f", "%M", "-o", str(rss_file), *tool.command],
                                    cwd=tool.folder, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env={**self.env, **(tool.env or {})}, start_new_session=True)
            # A plain blocking wait: waiting with a timeout polls in growing
            # sleeps, which would add up to 50 ms to every figure.
            timed_out = threading.Event()

            def stop():
                timed_out.set()
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:  # it ended just now
                    pass

            watchdog = threading.Timer(self.args.run_timeout, stop)
            watchdog.start()
            returncode = proc.wait()
            elapsed = time.perf_counter() - start
            watchdog.cancel()
        fault = self.check_run(tool, timed_out.is_set(), returncode, out_file, err_file)
        if fault:
            return fault
        if record:
            tool.times.append(elapsed)
            tool.rss_kib.append(int(rss_file.read_text().strip().splitlines()[-1]))
        return None

    def check_run(self, tool, timed_out, returncode, out_file, err_file):
        """What went wrong in a run, or None: the tool must end in time and
        with success, and leave exactly the bytes that were served."""
        if timed_out:
            return f"took longer than {self.args.run_timeout} s"
        if returncode != 0:
            return f"exited with {returncode}: {err_file.read_text(errors='replace')[-500:].strip()}"
        if tool.command[0] in self.updaters:
            console = out_file.read_text(errors="replace")
            if "Getting update list .. OK" not in console or "ERROR" in console:
                return f"reported a failure: {console[-500:].strip()}"
            if console.count("Up to date: ") != tool.up_to_date:
                return f"reported {console.count('Up to date: ')} files up to date, not {tool.up_to_date}"
        wrong = [str(produced.relative_to(self.work)) for produced, served in tool.expected
                 if not matches(produced, served)]
        if wrong:
            return f"{len(wrong)} file(s) differ from what was served, first {wrong[0]}"
        return None

    def run_round_robin(self, case, tools, reps):
        """Every repetition runs each tool once; the order turns by one each
        time, so no tool always runs first or right after the same one."""
        rounds = [(False, None)] if not self.args.smoke else []
        rounds += [(True, n) for n in range(reps)]
        for record, n in rounds:
            shift = (n or 0) % len(tools)
            for tool in tools[shift:] + tools[:shift]:
                fault = self.run_once(tool, record)
                if fault:
                    which = f"run {n + 1}" if record else "warm-up run"
                    self.faults.append(f"{case}: {tool.label}, {which}: {fault}")
                    print(f"bench: FAULT {self.faults[-1]}", file=sys.stderr, flush=True)
        self.results[case] = {t.name: {"label": t.label, "times_s": t.times, "peak_rss_kib": t.rss_kib,
                                       "median_s": statistics.median(t.times) if t.times else None,
                                       "max_rss_kib": max(t.rss_kib) if t.rss_kib else None} for t in tools}
        return self.results[case]

    def case_big_file(self):
        size = self.plan["big"]
        served = self.root / "data" / "big.bin"
        served.parent.mkdir(parents=True, exist_ok=True)
        write_random(served, size)
        url = f"{self.base}/data/big.bin"
        curl, wget, null, dd = (self.folder(n) for n in ("big-curl", "big-wget", "big-null", "big-dd"))
        tools = [
            self.updater_tool("updater", "updater", [url + "?f=big.bin"], [(self.updater_folder / "big.bin", served)]),
            Tool("curl", "curl -o file", ["curl", "-q", "-sS", "-f", "-o", "big.bin", url], curl,
                 [(curl / "big.bin", served)]),
            Tool("wget", "wget -O file", ["wget", "--no-config", "-q", "-O", "big.bin", url], wget,
                 [(wget / "big.bin", served)]),
            Tool("curl_null", "curl -o /dev/null", ["curl", "-q", "-sS", "-f", "-o", "/dev/null", url], null, []),
            Tool("dd", "dd bs=16M (file to file)",
                 ["dd", f"if={served}", "of=big.bin", "bs=16M", "status=none"], dd, [(dd / "big.bin", served)]),
        ]
        if self.verified:
            digest = self.folder("big-sha256")
            tools[1:1] = [self.verified_tool("updater_verified", "updater, verified", self.publish("data"),
                                             [(self.verified_folders["verified"] / "big.bin", served)])]
            # What the verification must cost at most: a hash of the file at
            # this machine's best speed, the process start included.
            tools.append(Tool("openssl", "openssl dgst -sha256 (the file's hash alone)",
                              ["openssl", "dgst", "-sha256", str(served)], digest, []))
        r = self.run_round_robin("big_file", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        if self.verified:
            self.goal("big_file", "verified updater ÷ curl", lambda: m["updater_verified"] / m["curl"], 1.0)
            self.goal("big_file", "(verified − plain updater) ÷ openssl dgst -sha256",
                      lambda: (m["updater_verified"] - m["updater"]) / m["openssl"], 1.0)
        self.goal("big_file", "updater ÷ faster of curl, wget", lambda: m["updater"] / min(m["curl"], m["wget"]), 0.75)
        self.goal("big_file", "updater ÷ (curl to /dev/null + dd)", lambda: m["updater"] / (m["curl_null"] + m["dd"]),
                  1.3)
        self.goal("big_file", "updater peak RSS in MiB", lambda: r["updater"]["max_rss_kib"] / KiB, 16)
        for t in (self.folder(n) for n in ("big-curl", "big-wget", "big-dd")):
            clear_folder(t)
        clear_folder(self.updater_folder, (self.updater.name,))
        if self.verified:
            clear_folder(self.verified_folders["verified"], ("quenlit-updater",))

    def case_huge_file(self):
        """One file past 4 GiB, checked by size and SHA-256."""
        size = self.plan["huge"]
        folder = self.root / "huge"
        folder.mkdir(parents=True, exist_ok=True)
        served = folder / "huge.bin"
        self.huge = served
        expected = write_indexed_blocks(served, size)
        url = f"{self.base}/huge/huge.bin"
        curl, wget = self.folder("huge-curl"), self.folder("huge-wget")
        tools = [
            self.updater_tool("updater", "updater", [url + "?f=huge.bin"], [(self.updater_folder / "huge.bin", expected)]),
            Tool("curl", "curl -o file", ["curl", "-q", "-sS", "-f", "-o", "huge.bin", url], curl,
                 [(curl / "huge.bin", expected)]),
            Tool("wget", "wget -O file", ["wget", "--no-config", "-q", "-O", "huge.bin", url], wget,
                 [(wget / "huge.bin", expected)]),
        ]
        if self.verified:
            tools[1:1] = [self.verified_tool("updater_verified", "updater, verified", self.publish("huge"),
                                             [(self.verified_folders["verified"] / "huge.bin", expected)])]
        r = self.run_round_robin("huge_file", tools, min(self.args.reps, self.plan["huge_reps"]))
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("huge_file", "updater ÷ curl", lambda: m["updater"] / m["curl"], 0.8)
        self.goal("huge_file", "updater peak RSS in MiB", lambda: r["updater"]["max_rss_kib"] / KiB, 16)
        if self.verified:
            self.goal("huge_file", "verified updater peak RSS in MiB",
                      lambda: r["updater_verified"]["max_rss_kib"] / KiB, 16)
            # The hash runs on a core of its own beside the receive and the write.
            self.goal("huge_file", "verified updater ÷ updater", lambda: m["updater_verified"] / m["updater"], 1.25)
        for t in (curl, wget):
            clear_folder(t)
        clear_folder(self.updater_folder, (self.updater.name,))
        if self.verified:
            clear_folder(self.verified_folders["verified"], ("quenlit-updater",))

    def case_resume(self):
        """A verified download killed at 90 %, then continued by the next run:
        that run's time, and the bytes nginx sent it."""
        if not self.verified:
            return
        size = self.plan["resume"]
        folder = self.root / "resume"
        folder.mkdir(parents=True, exist_ok=True)
        expected = write_indexed_blocks(folder / "r.bin", size)
        signed = self.publish("resume")
        program_folder = self.verified_folders["verified"]
        program = program_folder / "quenlit-updater"
        cut_at = []
        copied_cuts = []

        def cut_at_90():
            self.set_signed_list(signed)
            proc = subprocess.Popen([str(program)], cwd=program_folder, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env,
                                    start_new_session=True)
            deadline = time.monotonic() + self.args.run_timeout
            partial = None
            while proc.poll() is None and time.monotonic() < deadline:
                partial = partial or next(iter(program_folder.glob(".quenlit-partial-*")), None)
                if partial is not None and partial.exists() and partial.stat().st_size >= size * 9 // 10:
                    break
                time.sleep(0.002)
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            else:
                # Done before it could be cut (only the smoke sizes are that
                # fast): the partial is made from the served bytes instead.
                copied_cuts.append(True)
                (program_folder / "r.bin").unlink(missing_ok=True)
                partial = program_folder / (".quenlit-partial-" + expected[1])
                with open(folder / "r.bin", "rb") as src:
                    partial.write_bytes(src.read(size * 9 // 10))
            if partial is None or not partial.exists():
                raise BenchError("the cut run left no partial file")
            cut_at.append(partial.stat().st_size)
            self.access_log_mark = self.access_log_size()

        continued = Tool("updater_continued", "updater, verified, continued after a cut at 90 %", [str(program)],
                         program_folder, [(program_folder / "r.bin", expected)], prepare=cut_at_90,
                         keep=(program.name,))
        fresh = self.verified_tool("updater_verified", "updater, verified, from nothing", signed,
                                   [(program_folder / "r.bin", expected)])
        sent = []
        original_run_once = self.run_once

        def run_and_count(tool, record=True):
            fault = original_run_once(tool, record)
            if tool is continued and not fault and record:
                sent.append(self.bytes_sent_since(self.access_log_mark, "/resume/"))
            return fault
        self.run_once = run_and_count
        try:
            r = self.run_round_robin("resume", [continued, fresh], min(self.args.reps, self.plan["huge_reps"]))
        finally:
            self.run_once = original_run_once
        r["updater_continued"]["cut_at_bytes"] = cut_at
        r["updater_continued"]["bytes_sent"] = sent
        r["updater_continued"]["cuts_made_by_copy"] = len(copied_cuts)
        self.notes["resume"] = (f"Cut at {statistics.median(cut_at) / size:.1%} of {size_text(size)} (median); the "
                                f"continuing run was sent {statistics.median(sent) if sent else 0:,.0f} body bytes "
                                f"(median of its runs, from nginx's log), the file's remaining "
                                f"{size - statistics.median(cut_at):,.0f}."
                                + (f" {len(copied_cuts)} cut(s) made by copying 90 % of the file: the run was done "
                                   "before it could be killed." if copied_cuts else "") if cut_at else "")
        clear_folder(program_folder, (program.name,))

    def case_delta(self):
        """A file updated from its old version with its block index, against
        its whole download: the time, and the bytes nginx sent (every byte
        of the answers: the index, the ranges, their heads)."""
        if not self.verified:
            return
        size = self.plan["delta"]
        root = self.root / "delta"
        root.mkdir(parents=True, exist_ok=True)
        old = self.work / "delta-old.bin"
        write_random(old, size)
        data = old.read_bytes()
        rng = random.Random(30)
        middle = size // 2 + 1000
        scattered = bytearray(data)
        # 1 % of the index's 8 KiB blocks, each changed at a random place.
        for block in rng.sample(range(size // (8 * KiB)), size // (8 * KiB) // 100):
            scattered[block * 8 * KiB + rng.randrange(8 * KiB)] ^= 0xFF
        variants = {
            "overwrite": ("4 KiB overwritten in the middle", data[:middle] + os.urandom(4 * KiB) + data[middle + 4 * KiB:]),
            "insert": ("1 KiB inserted near the start", data[:4000] + os.urandom(KiB) + data[4000:]),
            "scattered": ("1 % of blocks changed at random places", bytes(scattered)),
            "all": ("everything changed", os.urandom(size)),
        }
        del data, scattered
        program_folder = self.verified_folders["verified"]
        program = program_folder / "quenlit-updater"
        log = Path(self.args.delta_log)
        marks = {}
        tools = []
        for key, (label, new) in variants.items():
            folder = root / key
            folder.mkdir(exist_ok=True)
            (folder / "data.bin").write_bytes(new)
            digest = (len(new), hashlib.sha256(new).hexdigest())
            signed = self.publish(f"delta/{key}")

            def prepare(signed=signed, name=f"updater_delta_{key}"):
                self.set_signed_list(signed)
                shutil.copyfile(old, program_folder / "data.bin")
                marks[name] = log_size(log)
            tools.append(Tool(f"updater_delta_{key}", f"updater, verified, from the old file: {label}", [str(program)],
                              program_folder, [(program_folder / "data.bin", digest)], prepare=prepare,
                              keep=(program.name,)))
        # The whole download of the first variant, without an old file.
        whole_signed = self.publish("delta/overwrite")

        def prepare_whole():
            self.set_signed_list(whole_signed)
            marks["updater_delta_whole"] = log_size(log)
        tools.append(Tool("updater_delta_whole", "updater, verified, whole download (no old file)", [str(program)],
                          program_folder, [(program_folder / "data.bin", (len(variants["overwrite"][1]),
                                            hashlib.sha256(variants["overwrite"][1]).hexdigest()))],
                          prepare=prepare_whole, keep=(program.name,)))
        r, requests = self.run_counting("delta", tools, min(self.args.reps, self.plan["huge_reps"]), log, marks,
                                        "/delta/")
        sent = {name: [sum(n for _, n in run) for run in runs] for name, runs in requests.items()}
        for name, counts in sent.items():
            r[name]["bytes_sent"] = counts
        median = {name: statistics.median(counts) if counts else None for name, counts in sent.items()}
        whole = median["updater_delta_whole"]
        self.notes["delta"] = ("Bytes nginx sent (median; every byte of its answers, the index included): " +
                               ", ".join(f"{variants[k][0]} {bytes_text(median['updater_delta_' + k] or 0)} "
                                         f"({(median['updater_delta_' + k] or 0) / size:.2%} of the file)"
                                         for k in variants) +
                               f"; the whole download {bytes_text(whole or 0)}.")
        for key, limit in (("overwrite", 0.5), ("insert", 0.5), ("scattered", 3.0)):
            self.goal("delta", f"{variants[key][0]}: bytes sent, % of the file",
                      lambda key=key: 100 * median["updater_delta_" + key] / size, limit)
        self.goal("delta", "everything changed: bytes sent ÷ whole download's",
                  lambda: median["updater_delta_all"] / whole, 1.01)
        clear_folder(program_folder, (program.name,))
        old.unlink()

    def case_delta_latency(self):
        """Several large files updated from their old versions (1 % of their
        blocks changed) through the delaying proxy: the verified build with
        its downloads at once, whose rebuilds run ahead of their turns,
        against the same build with one download at a time. Each rebuild
        waits for its index, its old file's read and its ranges; one after
        the other, those waits add up."""
        if not self.verified:
            return
        count, size = self.plan["delta_latency"]
        root = self.root / "delta" / "latency"
        root.mkdir(parents=True, exist_ok=True)
        names = [f"part{i}.bin" for i in range(count)]
        olds = {}
        rng = random.Random(31)
        blocks = size // (8 * KiB)
        for name in names:
            old = os.urandom(size)
            new = bytearray(old)
            for block in rng.sample(range(blocks), max(1, blocks // 100)):
                new[block * 8 * KiB + rng.randrange(8 * KiB)] ^= 0xFF
            olds[name] = self.work / f"delta-latency-old-{name}"
            olds[name].write_bytes(old)
            (root / name).write_bytes(bytes(new))
        signed = self.publish("delta/latency", base=f"http://127.0.0.1:{self.args.latency_port}")
        log = Path(self.args.delta_log)
        marks = {}
        tools = []
        for name, label, program in (
                ("updater", f"updater, verified, {self.args.in_flight} downloads at once",
                 self.args.latency_verified_updater),
                ("updater_one", "updater, verified, one download at a time", self.args.latency_verified_updater_one)):
            folder = self.work / f"updater-{name}-delta-latency"
            folder.mkdir(exist_ok=True)
            shutil.copy2(program, folder / "quenlit-updater")
            self.updaters.add(str(folder / "quenlit-updater"))

            def prepare(folder=folder, name=name):
                self.set_signed_list(signed)
                for file, old in olds.items():
                    shutil.copyfile(old, folder / file)
                marks[name] = log_size(log)
            tools.append(Tool(name, label, [str(folder / "quenlit-updater")], folder,
                              [(folder / n, root / n) for n in names], prepare=prepare, keep=("quenlit-updater",)))
        r, requests = self.run_counting("delta_latency", tools, self.args.reps, log, marks, "/delta/latency/")
        sent = {name: statistics.median(sum(n for _, n in run) for run in runs) if runs else None
                for name, runs in requests.items()}
        self.notes["delta_latency"] = ("Bytes nginx sent a run (median; the indexes and the ranges): " +
                                       ", ".join(f"{name} {bytes_text(value or 0)}" for name, value in sent.items()) +
                                       f", of {bytes_text(count * size)} in the files.")
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("delta_latency", "downloads at once ÷ one at a time", lambda: m["updater"] / m["updater_one"], 0.5)
        # Rebuilt, not fetched whole: the ranges are a few percent of the files.
        self.goal("delta_latency", "bytes sent a run, % of the files",
                  lambda: 100 * max(sent.values()) / (count * size), 5.0)
        for tool in tools:
            clear_folder(tool.folder, ("quenlit-updater",))
        for old in olds.values():
            old.unlink()

    def case_delta_product(self):
        """The product-like folder of the compressed case between two builds
        of the project made the same ways, an older commit's and this tree's:
        the older folder published and installed, the newer published over
        it, and the verified updater's update against a whole download of the
        newer folder; then every changed file that has an index alone, from
        its older version against its whole download. Report only."""
        if not self.verified:
            raise BenchError("the delta_product case needs the verified updater")
        older_builds = {Path(b).name: b for b in self.args.delta_from_build}
        builds = [b for b in self.args.product_build if Path(b).name in older_builds]
        if not (builds and self.args.delta_from and self.args.delta_from_tree):
            raise BenchError("the delta_product case needs --delta-from, --delta-from-tree and builds of it "
                             "(--delta-from-build) named like the --product-build folders")
        repo, tracked = self.tracked_files()
        _, tracked_older = self.tracked_files(self.args.delta_from)
        texts = self.plan["delta_product_texts"]
        libraries = self.args.product_library if texts is None else ()
        root = self.root / "delta" / "product"
        names = {}
        for side, side_builds, tree, listed in (
                ("old", [older_builds[Path(b).name] for b in builds], Path(self.args.delta_from_tree), tracked_older),
                ("new", builds, repo, tracked)):
            listed = [n for n in listed if n.endswith(TEXT_SUFFIXES)][-texts if texts else 0:]
            names[side] = self.lay_out(self.product_files(side_builds, tree, listed, libraries), root / side)
        older, newer = root / "old", root / "new"
        signed_old = self.publish("delta/product/old")
        signed_new = self.publish("delta/product/new")
        with_index = {line.rsplit("&f=", 1)[1] for line in signed_new[0].decode().splitlines() if "&index=" in line}
        unchanged = [n for n in names["new"] if n in names["old"] and files_equal(newer / n, older / n)]
        rebuilt = [n for n in names["new"] if n in with_index and n in names["old"] and n not in unchanged]
        fetched = [n for n in names["new"] if n not in unchanged and n not in rebuilt]

        program_folder = self.verified_folders["verified"]
        program = program_folder / "quenlit-updater"
        log = Path(self.args.delta_log)
        marks = {}

        def prepare(tool_name, signed, old_files=(), install_older=False):
            def run():
                if install_older:
                    self.set_signed_list(signed_old)
                    first = subprocess.run([str(program)], cwd=program_folder, stdin=subprocess.DEVNULL,
                                           capture_output=True, env=self.env, timeout=self.args.run_timeout)
                    if first.returncode != 0 or b"ERROR" in first.stdout:
                        raise BenchError(f"installing the older folder failed: {first.stdout[-500:]!r}")
                for name in old_files:
                    shutil.copyfile(older / name, program_folder / name)
                self.set_signed_list(signed)
                marks[tool_name] = log_size(log)
            return run

        def tool(name, label, signed, expected, **kwargs):
            up_to_date = kwargs.pop("up_to_date", 0)
            return Tool(name, label, [str(program)], program_folder, expected, prepare=prepare(name, signed, **kwargs),
                        keep=(program.name,), up_to_date=up_to_date)

        every = [(program_folder / n, newer / n) for n in names["new"]]
        tools = [tool("updater_update", "updater, verified, the older folder installed, updated to the newer",
                      signed_new, every, install_older=True, up_to_date=len(unchanged)),
                 tool("updater_whole", "updater, verified, whole download of the newer folder", signed_new, every)]
        for number, name in enumerate(rebuilt):
            alone = root / "alone" / name
            alone.mkdir(parents=True, exist_ok=True)
            os.link(newer / name, alone / name)
            signed = self.publish(f"delta/product/alone/{name}")
            expected = [(program_folder / name, newer / name)]
            tools += [tool(f"updater_file{number}_delta", f"updater, verified, {name} alone, from its older version",
                           signed, expected, old_files=(name,)),
                      tool(f"updater_file{number}_whole", f"updater, verified, {name} alone, whole download",
                           signed, expected)]
        r, requests = self.run_counting("delta_product", tools, self.args.reps, log, marks, "/delta/product/")

        def by_file(runs, folder):
            """Median over the runs of the bytes sent for each file, its index included."""
            counts = {}
            for run in runs:
                sums = {}
                for uri, sent in run:
                    name = uri.split("?", 1)[0].removeprefix(f"/delta/product/{folder}/").removesuffix(".quenlit-index")
                    sums[name] = sums.get(name, 0) + sent
                for name, sent in sums.items():
                    counts.setdefault(name, []).append(sent)
            return {name: statistics.median(c) for name, c in counts.items()}
        update_runs, whole_runs = requests["updater_update"], requests["updater_whole"]
        # What makes this a delta update: every rebuilt file's index was
        # fetched, and nothing of what was already installed.
        for run in update_runs:
            asked = {uri.split("?", 1)[0].rsplit("/", 1)[-1] for uri, _ in run}
            missing = [n for n in rebuilt if n + ".quenlit-index" not in asked]
            again = [n for n in unchanged if n in asked or n + ".quenlit-index" in asked]
            if missing or again:
                self.faults.append(f"delta_product: the update fetched no index of {missing} or fetched the "
                                   f"unchanged {again}")
        update = by_file(update_runs, "new")
        whole = by_file(whole_runs, "new")
        total = {key: statistics.median([sum(n for _, n in run) for run in runs]) if runs else None
                 for key, runs in (("update", update_runs), ("whole", whole_runs))}
        m = {name: v["median_s"] for name, v in r.items()}
        size = {n: (newer / n).stat().st_size for n in names["new"]}
        self.results["delta_product_folder"] = {
            "older": self.describe_revision(self.args.delta_from), "newer": self.describe_revision(),
            "files": len(names["new"]),
            "bytes": sum(size.values()), "unchanged": unchanged, "rebuilt": rebuilt, "fetched_whole": fetched,
            "bytes_sent": total, "bytes_sent_by_file": {"update": update, "whole": whole}}

        def share(a, b):
            return f"{a / b:.1%}" if a is not None and b else "—"
        rows = [f"| {n} | {bytes_text(size[n])} | {bytes_text(update.get(n, 0))} | {bytes_text(whole.get(n, 0))} | "
                f"{share(update.get(n, 0), whole.get(n))} | {fmt(m[f'updater_file{i}_delta'], '.3f')} | "
                f"{fmt(m[f'updater_file{i}_whole'], '.3f')} |" for i, n in enumerate(rebuilt)]
        changed_small = sum(size[n] for n in fetched)
        self.notes["delta_product"] = "\n".join([
            f"Older build: commit {self.results['delta_product_folder']['older']}; newer: "
            f"{self.results['delta_product_folder']['newer']}. "
            f"The newer folder: {len(names['new'])} files, {bytes_text(sum(size.values()))}; {len(unchanged)} "
            f"as they were (up to date), {len(rebuilt)} changed with an index (rebuilt from the older version), "
            f"{len(fetched)} changed or new without one ({bytes_text(changed_small)}, fetched whole).",
            "",
            f"Bytes nginx sent for the folder's files (median; every byte of its answers, indexes included; the "
            f"list and its signature not counted): the update {bytes_text(total['update'] or 0)}, the whole "
            f"download {bytes_text(total['whole'] or 0)} ({share(total['update'], total['whole'])}); "
            f"time {fmt(m['updater_update'], '.3f')} s against {fmt(m['updater_whole'], '.3f')} s.",
            "",
            "| file with an index | size | sent in the update | sent in the whole download | share | "
            "alone, from the older (s) | alone, whole (s) |",
            "|---|---:|---:|---:|---:|---:|---:|", *rows])
        clear_folder(program_folder, (program.name,))

    @staticmethod
    def describe_revision(revision=None):
        """A commit's short name and date; without one, the tree's own, and
        whether it differs from its commit."""
        repo = Path(__file__).resolve().parent.parent
        described = subprocess.run(["git", "-C", str(repo), "log", "-1", "--format=%h (%cd)", "--date=iso",
                                    revision or "HEAD"], capture_output=True, text=True).stdout.strip()
        if revision:
            return described
        # The bench's own figures are not the tree's sources.
        dirty = subprocess.run(["git", "-C", str(repo), "status", "--porcelain", "--untracked-files=no", "--", ".",
                                ":!bench/results"], capture_output=True, text=True).stdout.strip()
        return described + (" with uncommitted changes" if dirty else "")

    def run_counting(self, case, tools, reps, log, marks, prefix):
        """run_round_robin, and for every counted run of a tool the requests
        under `prefix` that nginx logged ("$request_uri $bytes_sent") past
        marks[tool.name], the log's size that the tool's preparation took:
        the results, and each tool's runs as lists of (URI, bytes sent)."""
        requests = {tool.name: [] for tool in tools}
        original_run_once = self.run_once

        def run_and_count(tool, record=True):
            fault = original_run_once(tool, record)
            if not fault and record:
                time.sleep(0.1)  # nginx writes a request's line once it has sent the answer
                with open(log, "rb") as f:
                    f.seek(marks[tool.name])
                    lines = [line.split() for line in f.read().decode(errors="replace").splitlines()]
                requests[tool.name].append([(parts[0], int(parts[1])) for parts in lines if len(parts) == 2
                                            and parts[0].startswith(prefix) and parts[1].isdigit()])
            return fault
        self.run_once = run_and_count
        try:
            return self.run_round_robin(case, tools, reps), requests
        finally:
            self.run_once = original_run_once

    def access_log_size(self):
        path = Path(self.args.access_log)
        return path.stat().st_size if path.exists() else 0

    def bytes_sent_since(self, mark, prefix):
        """The body bytes nginx logged for requests under `prefix` after
        offset `mark` of its access log."""
        with open(self.args.access_log, "rb") as f:
            f.seek(mark)
            total = 0
            for line in f.read().decode(errors="replace").splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[0].startswith(prefix) and parts[2].isdigit():
                    total += int(parts[2])
            return total

    def small_files(self, folder_name, prefix, count):
        """`count` random files of the small size in a folder of the root
        (prefix0000.bin on); the folder and their names."""
        folder = self.root / folder_name
        folder.mkdir(parents=True, exist_ok=True)
        names = [f"{prefix}{i:04d}.bin" for i in range(count)]
        for name in names:
            write_random(folder / name, self.plan["small_size"])
        return folder, names

    def case_many_files(self):
        folder, names = self.small_files("small", "f", self.plan["small_count"])
        urls = [f"{self.base}/small/{name}" for name in names]
        url_file = self.work / "small-urls.txt"
        url_file.write_text("".join(u + "\n" for u in urls))
        curl, wget, curl_close = (self.folder(n) for n in ("small-curl", "small-wget", "small-curl-close"))
        tools = [
            self.updater_tool("updater", "updater", [f"{u}?f={n}" for u, n in zip(urls, names)],
                              [(self.updater_folder / n, folder / n) for n in names]),
            Tool("curl", "curl, all URLs in one call", ["curl", "-q", "-sS", "-f", "--remote-name-all", *urls], curl,
                 [(curl / n, folder / n) for n in names]),
            Tool("wget", "wget -i list", ["wget", "--no-config", "-q", "-i", str(url_file)], wget,
                 [(wget / n, folder / n) for n in names]),
            # Not a goal: what curl takes with one connection per file, as the
            # updater must (HTTP/1.0, one request per connection).
            Tool("curl_close", "curl, one connection per file (for reference)",
                 ["curl", "-q", "-sS", "-f", "-H", "Connection: close", "--remote-name-all", *urls], curl_close,
                 [(curl_close / n, folder / n) for n in names]),
        ]
        if self.args.floor:
            # Also not a goal: the least any program can take that way (connect,
            # request, read to the close, write a new file, move it onto its name).
            floor = self.folder("small-floor")
            floor_list = self.work / "small-floor-list.txt"
            floor_list.write_text("".join(f"/small/{n} {n}\n" for n in names))
            tools.append(Tool("floor", "least work, one connection per file (for reference)",
                              [self.args.floor, str(self.args.port), str(floor_list)], floor,
                              [(floor / n, folder / n) for n in names]))
            # And that least work plus the steps the updater's socket and
            # console take by design (its outputs handed out at once, a yield
            # and a count before each receive, the drain, the existence test):
            # the part of the gap that is not the updater's own work.
            floor_steps = self.folder("small-floor-steps")
            tools.append(Tool("floor_steps", "least work plus the socket's and console's steps (for reference)",
                              [self.args.floor, "--steps", str(self.args.port), str(floor_list)], floor_steps,
                              [(floor_steps / n, folder / n) for n in names]))
        if self.verified:
            signed = self.publish("small")
            expected = {role: [(self.verified_folders[role] / n, folder / n) for n in names]
                        for role in ("verified", "verified-again")}
            wget_again = self.folder("small-wget-again")
            wget_again_run = ["wget", "--no-config", "-q", "-N", "-i", str(url_file)]

            def wget_first_run():
                subprocess.run(wget_again_run, cwd=wget_again, stdin=subprocess.DEVNULL, env=self.env, check=True,
                               capture_output=True, timeout=self.args.run_timeout)
            tools[1:1] = [
                self.verified_tool("updater_verified", "updater, verified, all changed", signed,
                                   expected["verified"]),
                self.verified_tool("updater_verified_again", "updater, verified, nothing changed (second run)",
                                   signed, expected["verified-again"], again=True),
                # It asks the server about every file (If-Modified-Since).
                Tool("wget_again", "wget -N -i list, nothing changed (second run)", wget_again_run, wget_again,
                     [(wget_again / n, folder / n) for n in names], prepare=wget_first_run),
            ]
        r = self.run_round_robin("many_files", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("many_files", "updater ÷ faster of curl, wget", lambda: m["updater"] / min(m["curl"], m["wget"]), 0.8)
        self.goal("many_files", "updater ÷ curl", lambda: m["updater"] / m["curl"], 0.6)
        if self.args.floor:
            self.goal("many_files", "updater ÷ least work, one connection per file",
                      lambda: m["updater"] / m["floor"], 1.05)
        if self.verified:
            self.goal("many_files", "verified updater ÷ plain updater, all changed",
                      lambda: m["updater_verified"] / m["updater"], 1.1)
            self.goal("many_files", "verified second run ÷ wget -N second run",
                      lambda: m["updater_verified_again"] / m["wget_again"], 0.2)
            self.goal("many_files", "verified second run ÷ plain updater",
                      lambda: m["updater_verified_again"] / m["updater"], 0.2)

    def case_https(self):
        """The big file once more, over https from the same nginx: the https
        build of the updater against curl, both verifying the server."""
        size = self.plan["big"]
        served = self.root / "data" / "big.bin"
        served.parent.mkdir(parents=True, exist_ok=True)
        write_random(served, size)
        url = f"https://localhost:{self.args.https_port}/data/big.bin"
        curl = self.folder("https-curl")
        tools = [
            Tool("updater", "updater over https", [str(self.https_updater)], self.https_folder,
                 [(self.https_folder / "big.bin", served)],
                 prepare=lambda: self.set_update_list([url + "?f=big.bin"]), keep=(self.https_updater.name,)),
            Tool("curl", "curl -o file over https",
                 ["curl", "-q", "-sS", "-f", "--cacert", self.args.ca, "-o", "big.bin", url], curl,
                 [(curl / "big.bin", served)]),
        ]
        r = self.run_round_robin("https", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("https", "updater ÷ curl", lambda: m["updater"] / m["curl"], 1.0)
        clear_folder(curl)
        clear_folder(self.https_folder, (self.https_updater.name,))

    def case_latency(self):
        """200 files of 4 KiB through the bench's delaying proxy (a link of
        20 ms round trip): one connection per file would cost the updater two
        round trips a file; with its downloads at once and their connections
        opened ahead it waits one, as curl with as many transfers at once and
        its connections kept alive."""
        folder, names = self.small_files("latency", "l", self.plan["latency_count"])
        base = f"http://127.0.0.1:{self.args.latency_port}"
        urls = [f"{base}/latency/{name}" for name in names]
        url_file = self.work / "latency-urls.txt"
        url_file.write_text("".join(u + "\n" for u in urls))
        lines = [f"{u}?f={n}" for u, n in zip(urls, names)]
        curl, wget, curl_parallel = (self.folder(n) for n in ("latency-curl", "latency-wget", "latency-curl-parallel"))
        tools = [self.latency_updater_tool("updater", f"updater, {self.args.in_flight} downloads at once",
                                           self.args.latency_updater, lines, names, folder)]
        tools += [
            Tool("curl", "curl, one connection kept alive", ["curl", "-q", "-sS", "-f", "--remote-name-all", *urls],
                 curl, [(curl / n, folder / n) for n in names]),
            Tool("wget", "wget -i list, one connection kept alive", ["wget", "--no-config", "-q", "-i", str(url_file)],
                 wget, [(wget / n, folder / n) for n in names]),
            # A client with as many transfers at once, each connection kept alive.
            Tool("curl_parallel", "curl --parallel --parallel-max 6",
                 ["curl", "-q", "-sS", "-f", "--parallel", "--parallel-max", "6", "--remote-name-all", *urls],
                 curl_parallel, [(curl_parallel / n, folder / n) for n in names]),
            self.latency_updater_tool("updater_one", "updater, one download at a time (for reference)",
                                      self.args.latency_updater_one, lines, names, folder),
        ]
        r = self.run_round_robin("latency", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("latency", "updater ÷ curl, one connection kept alive", lambda: m["updater"] / m["curl"], 0.4)
        self.goal("latency", "updater ÷ wget, one connection kept alive", lambda: m["updater"] / m["wget"], 0.4)
        self.goal("latency", "updater ÷ curl --parallel --parallel-max 6", lambda: m["updater"] / m["curl_parallel"],
                  1.0)

    def latency_updater_tool(self, name, label, program, lines, names, served):
        folder = self.work / f"updater-{name}-latency"
        folder.mkdir(exist_ok=True)
        shutil.copy2(program, folder / "quenlit-updater")
        self.updaters.add(str(folder / "quenlit-updater"))
        return Tool(name, label, [str(folder / "quenlit-updater")], folder,
                    [(folder / n, served / n) for n in names], prepare=lambda: self.set_update_list(lines),
                    keep=("quenlit-updater",))

    def case_failover(self):
        """The first of two update hosts dead: 200 files of 4 KiB signed with
        lines that name it, installed by the verified build with that host
        first and the bench's nginx second, against the same files from nginx
        by the one-host verified build. The dead host is a loopback listener
        with a full accept queue (its SYNs dropped), kept for the row's time.
        The verified build is the one timed: its connect ends with the floor's
        grace time (60 s), where the plain build waits for the OS (about two
        minutes on Linux). The list's fetch meets that wait, the files go to
        nginx at once, so the row costs one connect wait more; that wait is
        measured too, by a run of the two-host build that finds no list on
        nginx. Not in the smoke run: one run alone waits those 60 s."""
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
        from loopback_http import FullListener
        folder, names = self.small_files("failover", "h", self.plan["latency_count"])
        try:
            dead = FullListener(self.args.dead_port)
        except OSError as error:
            raise BenchError(f"failover: no listener on the dead host's port {self.args.dead_port}: {error}")
        if not dead.full:
            raise BenchError("failover: the accept queue of a loopback listener does not fill here")
        # A connect to the dead port from here gets no answer either (0.5 s,
        # the OS would wait its SYN retries).
        probe = socket.socket()
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", self.args.dead_port))
            raise BenchError("failover: the dead host took a connection")
        except socket.timeout:
            pass
        finally:
            probe.close()
        program = self.work / "updater-failover" / "quenlit-updater"
        program.parent.mkdir(exist_ok=True)
        shutil.copy2(self.args.updater_failover, program)
        self.updaters.add(str(program))
        two_hosts = self.publish("failover", base=f"http://127.0.0.1:{self.args.dead_port}")
        tools = [
            Tool("updater_two_hosts", "updater, verified, first of two hosts dead", [str(program)], program.parent,
                 [(program.parent / n, folder / n) for n in names], prepare=lambda: self.set_signed_list(two_hosts),
                 keep=(program.name,)),
            self.verified_tool("updater_one_host", "updater, verified, one good host", self.publish("failover"),
                               [(self.verified_folders["verified"] / n, folder / n) for n in names]),
        ]
        try:
            r = self.run_round_robin("failover", tools, self.plan["failover_reps"])
            wait = self.measure_connect_wait(program)
        finally:
            dead.close()
        retries = Path("/proc/sys/net/ipv4/tcp_syn_retries")
        retries = int(retries.read_text()) if retries.exists() else None
        # The OS gives up after its SYN retries, each waiting twice the one before, from 1 s.
        os_wait = f"{2 ** (retries + 1) - 1} s (tcp_syn_retries {retries})" if retries is not None else "unknown"
        self.results["failover_wait"] = {"connect_wait_s": wait}
        self.notes["failover"] = (
            f"One connect wait, measured: {wait:.2f} s, a run of the two-host build with no list on nginx (so it "
            f"waits for the dead host, then gets a 404 from nginx; process start included). The verified build's "
            f"connect to a host that drops SYNs ends with the floor's grace time (60 s); the plain build would wait "
            f"for the OS, {os_wait}. A second wait (another list fetch, or a wave of files) would make the count 2; "
            f"the 5 % over 1 is room for run noise. Runs: {self.plan['failover_reps']} of each after a warm-up "
            f"round, since each run with the dead host waits once.")
        self.goal("failover", "connect waits the dead host cost: (two hosts − one good host) ÷ one connect wait",
                  lambda: (r["updater_two_hosts"]["median_s"] - r["updater_one_host"]["median_s"]) / wait, 1.05)

    def measure_connect_wait(self, program):
        """The seconds of one run of `program` whose first host is dead and
        whose second has no list: one connect wait and a 404."""
        for name in ("files.txt", "files.txt.minisig"):
            (self.root / "quenlit" / name).unlink(missing_ok=True)
        clear_folder(program.parent, (program.name,))
        began = time.perf_counter()
        done = subprocess.run([str(program)], cwd=program.parent, stdin=subprocess.DEVNULL, capture_output=True,
                              env=self.env, timeout=self.args.run_timeout)
        took = time.perf_counter() - began
        if b"Getting update list .. " not in done.stdout or b"Getting update list .. OK" in done.stdout:
            raise BenchError(f"failover: the run without a list did not fail its list: {done.stdout[-500:]!r}")
        return took

    def case_in_flight(self):
        """Six large files at once on loopback: each streams to its own
        temporary file, so the peak memory stays that of a few pieces each."""
        count, size = self.plan["in_flight"]
        folder = self.root / "in-flight"
        folder.mkdir(parents=True, exist_ok=True)
        names = [f"big{i}.bin" for i in range(count)]
        for name in names:
            write_random(folder / name, size)
        tools = [self.updater_tool("updater", f"updater, {count} files at once",
                                   [f"{self.base}/in-flight/{n}?f={n}" for n in names],
                                   [(self.updater_folder / n, folder / n) for n in names])]
        r = self.run_round_robin("in_flight", tools, self.args.reps)
        self.goal("in_flight", "updater's peak RSS (MiB)",
                  lambda: r["updater"]["max_rss_kib"] / KiB, 48)

    def case_ranged(self):
        """One large file from nginx held to 100 Mbit/s a connection
        (`limit_rate`, as release servers and CDNs hold them): the verified
        updater fetches it in ranges over four connections at once, curl over
        one. Its memory stays that of a few pieces a connection and the
        hash's buffers."""
        size = self.plan["ranged"]
        folder = self.root / "held"
        folder.mkdir(parents=True, exist_ok=True)
        served = folder / "large.bin"
        expected = write_indexed_blocks(served, size)
        url = f"{self.base}/held/large.bin"
        curl = self.folder("ranged-curl")
        tools = [Tool("curl", "curl -o file", ["curl", "-q", "-sS", "-f", "-o", "large.bin", url], curl,
                      [(curl / "large.bin", expected)])]
        if self.verified:
            tools.insert(0, self.verified_tool("updater_verified", "updater, verified (ranges at once)",
                                               self.publish("held"),
                                               [(self.verified_folders["verified"] / "large.bin", expected)]))
        r = self.run_round_robin("ranged", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        if self.verified:
            self.goal("ranged", "verified updater ÷ curl", lambda: m["updater_verified"] / m["curl"], 0.3)
            self.goal("ranged", "verified updater peak RSS in MiB",
                      lambda: r["updater_verified"]["max_rss_kib"] / KiB, 24)
            clear_folder(self.verified_folders["verified"], ("quenlit-updater",))
        clear_folder(curl)

    def start_tinyproxy(self):
        """tinyproxy on loopback with a configuration of its own; its port."""
        port = free_port()
        config = self.work / "tinyproxy.conf"
        lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 60", "MaxClients 64", "Allow 127.0.0.1",
                 "DisableViaHeader Yes", "XTinyproxy No", "LogLevel Warning"]
        if os.geteuid() == 0:
            lines += ["User nobody", "Group nogroup"]
        config.write_text("\n".join(lines) + "\n")
        log = open(self.logs / "tinyproxy.log", "wb")
        self.tinyproxy = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)], stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.tinyproxy.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                time.sleep(0.05)
        raise BenchError("tinyproxy did not start: " + (self.logs / "tinyproxy.log").read_text(errors="replace"))

    def case_proxy(self):
        """The many small files and the big file through tinyproxy, the
        updater (http_proxy) against curl -x through the same proxy."""
        port = self.start_tinyproxy()
        proxy_url = f"http://127.0.0.1:{port}"
        through = {"http_proxy": proxy_url}
        count, size = self.plan["small_count"], self.plan["small_size"]
        folder = self.root / "proxy-small"
        folder.mkdir(parents=True, exist_ok=True)
        names = [f"p{i:04d}.bin" for i in range(count)]
        for name in names:
            write_random(folder / name, size)
        urls = [f"{self.base}/proxy-small/{name}" for name in names]
        curl = self.folder("proxy-small-curl")
        tools = [
            Tool("updater", "updater through tinyproxy", [str(self.updater)], self.updater_folder,
                 [(self.updater_folder / n, folder / n) for n in names],
                 prepare=lambda: self.set_update_list([f"{u}?f={n}" for u, n in zip(urls, names)]),
                 keep=(self.updater.name,), env=through),
            Tool("curl", "curl -x, all URLs in one call",
                 ["curl", "-q", "-sS", "-f", "-x", proxy_url, "--remote-name-all", *urls], curl,
                 [(curl / n, folder / n) for n in names]),
        ]
        r = self.run_round_robin("proxy_many_files", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("proxy_many_files", "updater ÷ curl -x", lambda: m["updater"] / m["curl"], 0.6)
        clear_folder(curl)
        clear_folder(self.updater_folder, (self.updater.name,))

        big = self.root / "proxy-big" / "big.bin"
        big.parent.mkdir(parents=True, exist_ok=True)
        write_random(big, self.plan["big"])
        url = f"{self.base}/proxy-big/big.bin"
        curl = self.folder("proxy-big-curl")
        tools = [
            Tool("updater", "updater through tinyproxy", [str(self.updater)], self.updater_folder,
                 [(self.updater_folder / "big.bin", big)], prepare=lambda: self.set_update_list([url + "?f=big.bin"]),
                 keep=(self.updater.name,), env=through),
            Tool("curl", "curl -x -o file", ["curl", "-q", "-sS", "-f", "-x", proxy_url, "-o", "big.bin", url], curl,
                 [(curl / "big.bin", big)]),
        ]
        r = self.run_round_robin("proxy_big_file", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("proxy_big_file", "updater ÷ curl -x", lambda: m["updater"] / m["curl"], 0.75)
        clear_folder(curl)
        clear_folder(self.updater_folder, (self.updater.name,))

    def start_service(self, script, name, arguments):
        """One of the bench's own servers (bench/<script>): the process and its port."""
        port_file = self.work / f"{name}.port"
        log = open(self.logs / f"{name}.log", "wb")
        process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name(script)), "--port-file", str(port_file),
             "--seconds", str(self.args.server_seconds), *arguments], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while not port_file.exists():
            if process.poll() is not None or time.monotonic() > deadline:
                raise BenchError(f"the {name} did not start: " +
                                 (self.logs / f"{name}.log").read_text(errors="replace"))
            time.sleep(0.05)
        return process, int(port_file.read_text())

    def product_files(self, builds, tree, listed, libraries=()):
        """The files of a product-like release, as (name, path): the
        programs and static libraries built in the build folders (named by
        the folder's own name and their path in it, so that two builds of
        the same kind give the same names), the static libraries they link
        in, and the text files (sources, documents) among `listed`, the
        tree's tracked files."""
        files = []
        for build in map(Path, builds):
            for path in sorted(build.rglob("*")):
                if "CMakeFiles" in path.parts or not path.is_file() or path.is_symlink():
                    continue
                if path.suffix == ".a" or (os.access(path, os.X_OK) and path.read_bytes()[:4] == b"\x7fELF"):
                    files.append((f"{build.name}/{path.relative_to(build)}", path))
        files += [(Path(p).name, Path(p)) for p in libraries if Path(p).is_file()]
        files += [(n, Path(tree) / n) for n in listed if n.endswith(TEXT_SUFFIXES)]
        return files

    @staticmethod
    def lay_out(files, folder: Path):
        """Copies the files into one flat folder; their names there, in order."""
        folder.mkdir(parents=True, exist_ok=True)
        names = []
        for name, source in files:
            flat = "".join(c if c.isalnum() or c in "._-" else "_" for c in name)
            while flat in names or flat.endswith(".gz"):
                flat = "_" + flat
            names.append(flat)
            shutil.copyfile(source, folder / flat)
        return names

    def tracked_files(self, revision=None):
        """The files git tracks in the project: in its index, or in a commit."""
        repo = Path(__file__).resolve().parent.parent
        command = ["ls-tree", "-r", "--name-only", revision] if revision else ["ls-files"]
        return repo, subprocess.run(["git", "-C", str(repo), *command], capture_output=True, text=True,
                                    check=True).stdout.split()

    def make_product(self, folder):
        """A folder like a product's release (product_files, flat); every
        file beside its gzip twin in a second folder, made with `gzip -k -9`."""
        plain, twins = folder / "plain", folder / "twins"
        repo, listed = self.tracked_files()
        files = self.product_files(self.args.product_build, repo, listed, self.args.product_library)
        if self.plan["product_files"]:  # the smoke run: a few text files
            files = files[-self.plan["product_files"]:]
        names = self.lay_out(files, plain)
        twins.mkdir(parents=True, exist_ok=True)
        for name in names:
            os.link(plain / name, twins / name)
        subprocess.run(["gzip", "-k", "-9", "-f", *sorted(names)], cwd=twins, check=True)  # -f: hard links too
        return plain, twins, sorted(names)

    def sent_by_nginx(self, tool, prefix):
        """The bytes nginx sent for the files of one run of the tool (its
        access log's $bytes_sent for the product's requests)."""
        log = Path(self.args.product_log)
        offset = log.stat().st_size if log.exists() else 0
        fault = self.run_once(tool, record=False)
        if fault:
            raise BenchError(f"{tool.label}: {fault}")
        time.sleep(0.2)  # nginx writes each line when its request ends
        with open(log, "rb") as f:
            f.seek(offset)
            lines = f.read().decode(errors="replace").splitlines()
        return sum(int(line.split()[-1]) for line in lines if line.startswith(prefix))

    def case_compressed(self):
        """The verified updater on a product-like folder published without
        and with gzip twins: the bytes nginx sends, the time on loopback and
        through a 100 Mbit/s link; and one large compressible file sent raw
        and compressed."""
        if not self.verified:
            raise BenchError("the compressed case needs the verified updater")
        # The bench's own relay to nginx, at 100 Mbit/s.
        self.proxy, proxy = self.start_service("throttled_proxy.py", "proxy",
                                               ["--target", str(self.args.port), "--mbit", "100"])
        plain, twins, names = self.make_product(self.root / "product")
        total = sum((plain / n).stat().st_size for n in names)
        compressed = sum((twins / (n + ".gz")).stat().st_size for n in names)
        self.results["compressed_folder"] = {"files": len(names), "bytes": total, "gzip_bytes": compressed}
        folder = self.verified_folders["verified"]
        expected = [(folder / n, plain / n) for n in names]
        tools = []
        for way, port in (("loopback", self.args.port), ("100 Mbit/s", proxy)):
            for label, served in (("without twins", plain), ("with twins", twins)):
                base = f"http://127.0.0.1:{port}"
                signed = self.publish(str(served.relative_to(self.root)), base)
                key = f"updater_{'twins' if served == twins else 'plain'}_{'loopback' if port == self.args.port else 'slow'}"
                tools.append(self.verified_tool(key, f"updater, verified, {label}, {way}", signed, expected))
        sent = {t.name: self.sent_by_nginx(t, "/product/") for t in tools if t.name.endswith("loopback")}
        self.results["compressed_folder"]["bytes_sent"] = sent
        r = self.run_round_robin("compressed", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("compressed", "bytes nginx sent, with twins ÷ without",
                  lambda: sent["updater_twins_loopback"] / sent["updater_plain_loopback"], 0.5)
        self.goal("compressed", "time at 100 Mbit/s, with twins ÷ without",
                  lambda: m["updater_twins_slow"] / m["updater_plain_slow"], 0.6)
        self.goal("compressed", "time on loopback, with twins ÷ without",
                  lambda: m["updater_twins_loopback"] / m["updater_plain_loopback"], 1.3)
        clear_folder(folder, ("quenlit-updater",))

        # One large file: text and program bytes in turn, as compressible as
        # the folder, inflated as it arrives against the same file sent raw.
        size = self.plan["compressible"]
        big_plain, big_twin = self.root / "product-big" / "plain", self.root / "product-big" / "twin"
        for f in (big_plain, big_twin):
            f.mkdir(parents=True, exist_ok=True)
        with open(big_plain / "big.bin", "wb") as out:
            sources = [plain / n for n in names]
            while out.tell() < size:
                for source in sources:
                    out.write(source.read_bytes()[:size - out.tell()])
        os.link(big_plain / "big.bin", big_twin / "big.bin")
        subprocess.run(["gzip", "-k", "-9", "-f", "big.bin"], cwd=big_twin, check=True)
        self.results["compressible_file"] = {"bytes": size, "gzip_bytes": (big_twin / "big.bin.gz").stat().st_size}
        expected = [(folder / "big.bin", big_plain / "big.bin")]
        # What inflating this stream costs at the least: the same zlib
        # inflating the twin from the page cache, through Python's binding.
        inflate_alone = ("import sys, zlib\n"
                         "d, f = zlib.decompressobj(31), open(sys.argv[1], 'rb')\n"
                         "for piece in iter(lambda: f.read(1 << 18), b''):\n"
                         "    while piece:\n"
                         "        d.decompress(piece, 1 << 17)\n"
                         "        piece = d.unconsumed_tail\n")
        tools = [self.verified_tool("updater_raw", f"updater, verified, {size_text(size)} sent raw",
                                    self.publish("product-big/plain"), expected),
                 self.verified_tool("updater_gzip", f"updater, verified, {size_text(size)} sent compressed",
                                    self.publish("product-big/twin"), expected),
                 Tool("zlib", "zlib inflating the twin alone, from memory (for reference)",
                      [sys.executable, "-c", inflate_alone, str(big_twin / "big.bin.gz")], self.folder("zlib"), [])]
        r = self.run_round_robin("compressible", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("compressible", "inflated as it arrives ÷ sent raw", lambda: m["updater_gzip"] / m["updater_raw"], 1.3)
        self.goal("compressible", "(compressed − raw) ÷ zlib inflating alone",
                  lambda: (m["updater_gzip"] - m["updater_raw"]) / m["zlib"], 1.0)
        clear_folder(folder, ("quenlit-updater",))

    def start_chunk_server(self, payloads):
        self.chunk_server, port = self.start_service("chunked_server.py", "chunked server",
                                                     ["--chunk", "1024", *map(str, payloads)])
        return port

    def case_chunked(self):
        big, half = self.plan["chunked"]
        folder = self.work / "chunked-payload"
        folder.mkdir(exist_ok=True)
        payloads = {}
        for label, size in (("large", big), ("half", half)):
            payloads[label] = folder / f"c{label}.bin"
            write_random(payloads[label], size)
        port = self.start_chunk_server(payloads.values())
        base = f"http://127.0.0.1:{port}"
        tools = []
        for label, size in (("large", big), ("half", half)):
            name = payloads[label].name
            out = self.folder(f"chunked-curl-{label}")
            tools.append(self.updater_tool(f"updater_{label}", f"updater, {size_text(size)}",
                                           [f"{base}/{name}?f={name}"],
                                           [(self.updater_folder / name, payloads[label])]))
            tools.append(Tool(f"curl_{label}", f"curl -o file, {size_text(size)}",
                              ["curl", "-q", "-sS", "-f", "-o", name, f"{base}/{name}"], out,
                              [(out / name, payloads[label])]))
        r = self.run_round_robin("chunked", tools, self.args.reps)
        m = {name: v["median_s"] for name, v in r.items()}
        self.goal("chunked", f"updater {size_text(big)} ÷ updater {size_text(half)}",
                  lambda: m["updater_large"] / m["updater_half"], 2.2)
        self.goal("chunked", f"updater ÷ curl, {size_text(big)}", lambda: m["updater_large"] / m["curl_large"], 1.0)

    def chart(self):
        """Throughput by file size for the three downloaders; the largest
        size is the big-file case, measured above."""
        sizes = self.plan["chart"]
        columns = ("updater", "curl", "wget") + (("updater_verified",) if self.verified else ())
        folder = self.root / "sizes"
        folder.mkdir(parents=True, exist_ok=True)
        big = self.root / "data" / "big.bin"
        rows = []
        above = self.plan["chart_huge"] if "huge_file" in self.results else []
        for size in sizes + above:
            served = folder / f"s{size}.bin"
            with open(big if size <= self.plan["big"] else self.huge, "rb") as src, open(served, "wb") as dst:
                left = size
                while left > 0:
                    piece = src.read(min(left, 16 * MiB))
                    dst.write(piece)
                    left -= len(piece)
            url = f"{self.base}/sizes/{served.name}"
            curl, wget = self.folder(f"chart-curl-{size}"), self.folder(f"chart-wget-{size}")
            tools = [
                self.updater_tool("updater", "updater", [f"{url}?f={served.name}"],
                                  [(self.updater_folder / served.name, served)]),
                Tool("curl", "curl", ["curl", "-q", "-sS", "-f", "-o", served.name, url], curl,
                     [(curl / served.name, served)]),
                Tool("wget", "wget", ["wget", "--no-config", "-q", "-O", served.name, url], wget,
                     [(wget / served.name, served)]),
            ]
            if self.verified:
                # Signed alone: a folder of its own holding the same bytes.
                alone = self.root / "signed-sizes" / str(size)
                alone.mkdir(parents=True, exist_ok=True)
                os.link(served, alone / served.name)
                tools.append(self.verified_tool("updater_verified", "updater, verified",
                                                self.publish(f"signed-sizes/{size}"),
                                                [(self.verified_folders["verified"] / served.name, served)]))
            r = self.run_round_robin(f"chart_{size}", tools, self.args.chart_reps)
            rows.append((size, *(r[t]["median_s"] if t in r else None for t in columns)))
            clear_folder(curl)
            clear_folder(wget)
            if size > self.plan["big"]:
                served.unlink()
        r = self.results["big_file"]
        rows.append((self.plan["big"], *(r[t]["median_s"] if t in r else None for t in columns)))
        if "huge_file" in self.results:
            r = self.results["huge_file"]
            rows.append((self.plan["huge"], *(r[t]["median_s"] if t in r else None for t in columns)))
        rows.sort()
        self.results["chart"] = [dict(size_bytes=row[0], **{f"{t}_s": v for t, v in zip(columns, row[1:])})
                                 for row in rows]

        data = self.work / "throughput.dat"
        with open(data, "w") as f:
            f.write(f"# size_MiB {' '.join(columns)} (MiB/s)\n")
            for size, *times in rows:
                mib = size / MiB
                f.write(f"{mib:g} " + " ".join(f"{mib / t:.2f}" if t else "NaN" for t in times) + "\n")
        png = self.results_dir / "throughput.png"
        verified_line = (", \\\n     '' using 1:5 with linespoints lw 2 title 'quenlit-updater, verified'"
                         if self.verified else "")
        script = f"""
set terminal pngcairo size 900,560 font ",11"
set output '{png}'
set title 'Download throughput from a loopback nginx (median of runs, process start included)'
set xlabel 'file size (MiB)'
set ylabel 'MiB/s'
set logscale x 2
set format x '%g'
set key top left
set grid
plot '{data}' using 1:2 with linespoints lw 2 title 'quenlit-updater', \\
     '' using 1:3 with linespoints lw 2 title 'curl', \\
     '' using 1:4 with linespoints lw 2 title 'wget'{verified_line}
"""
        proc = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if proc.returncode != 0 or not png.exists() or png.stat().st_size == 0:
            raise BenchError(f"gnuplot failed: {proc.stderr}")
        self.chart_path = png

    def goal(self, case, text, compute, limit):
        try:
            value = compute()
        except TypeError:  # a figure it needs has no successful run
            value = None
        self.goals.append({"case": case, "goal": text, "value": value, "limit": limit,
                           "met": value is not None and value <= limit})

    def report(self):
        titles = {
            "big_file": f"One file of {size_text(self.plan['big'])}",
            "many_files": f"{self.plan['small_count']} files of {size_text(self.plan['small_size'])}",
            "chunked": "Chunked body in 1 KiB chunks (Python server)",
            "https": f"One file of {size_text(self.plan['big'])} over https (nginx, TLS with the machine's OpenSSL)",
            "huge_file": f"One file of {size_text(self.plan['huge'])} (blocks with their index; checked by size and SHA-256)",
            "resume": f"A verified download of {size_text(self.plan['resume'])} killed at 90 %, then continued",
            "compressed": "A product-like folder, first installation, without and with gzip twins",
            "compressible": f"One compressible file of {size_text(self.plan['compressible'])}, sent raw and compressed",
            "latency": f"{self.plan['latency_count']} files of {size_text(self.plan['small_size'])} through a link "
                       f"of 20 ms round trip (the bench's delaying proxy before nginx)",
            "in_flight": f"{self.plan['in_flight'][0]} files of {size_text(self.plan['in_flight'][1])}, "
                         f"all in flight at once",
            "proxy_many_files": f"{self.plan['small_count']} files of {size_text(self.plan['small_size'])} "
                                f"through tinyproxy",
            "proxy_big_file": f"One file of {size_text(self.plan['big'])} through tinyproxy",
            "delta": f"One file of {size_text(self.plan['delta'])} updated from its old version with its block index",
            "delta_latency": f"{self.plan['delta_latency'][0]} files of {size_text(self.plan['delta_latency'][1])}, "
                             f"each with 1 % of its blocks changed, updated from their old versions through a link "
                             f"of 20 ms round trip",
            "delta_product": "The product-like folder updated from an older build of the project to this one's",
            "failover": f"{self.plan['latency_count']} files of {size_text(self.plan['small_size'])}, the first of "
                        f"two update hosts dead (its SYNs dropped)",
            "ranged": f"One file of {size_text(self.plan['ranged'])} from nginx held to 100 Mbit/s a connection "
                      f"(`limit_rate`)",
        }
        held = "every case" if set(self.args.cases) == set(ALL_CASES) else "cases " + ", ".join(self.args.cases)
        mode = "smoke run (sizes too small for the goals to mean anything)" if self.args.smoke else "full run"
        lines = [f"# Benchmark: {mode} of {held}",
                 "", f"Machine: {self.machine['nproc']} CPUs ({self.machine['cpu']}), "
                 f"{self.machine['memory_gib']:.1f} GiB memory, Linux {self.machine['kernel']}",
                 f"Tools: {self.machine['curl']}; {self.machine['wget']}; {self.machine['nginx']}; "
                 f"updater built {self.machine['build']}",
                 f"Runs per figure: {self.args.reps} (interleaved; median of wall time; "
                 f"peak RSS is the largest of the runs)",
                 "Load average of the machine (1 minute, as `uptime` shows it) as each case began and ended: " +
                 "; ".join(f"{case} {load['before'][0]:.1f} to {load['after'][0]:.1f}"
                           for case, load in self.load.items()), ""]
        for case, title in titles.items():
            if case not in self.results:
                continue
            r = self.results[case]
            updater = next(v for k, v in r.items() if k.startswith("updater"))["median_s"]
            lines += [f"## {title}", "", "| tool | median wall (s) | updater ÷ tool | peak RSS (MiB) |",
                      "|---|---:|---:|---:|"]
            for name, v in r.items():
                ref = r["updater_" + name.split("_", 1)[1]]["median_s"] if case == "chunked" else updater
                t, rss = v["median_s"], v["max_rss_kib"]
                lines.append(f"| {v['label']} | {fmt(t, '.3f')} | {fmt(ref and t and ref / t, '.2f')} | "
                             f"{fmt(rss and rss / KiB, '.1f')} |")
            if self.notes.get(case):
                lines += ["", self.notes[case]]
            if case == "compressed" and "compressed_folder" in self.results:
                c = self.results["compressed_folder"]
                lines.append(f"Folder: {c['files']} files, {bytes_text(c['bytes'])}; their twins "
                             f"{bytes_text(c['gzip_bytes'])} (`gzip -9`). Bytes nginx sent for a first "
                             "installation: " + ", ".join(f"{r[k]['label']} {bytes_text(v)}"
                                                          for k, v in c.get("bytes_sent", {}).items()) + ".")
            if case == "compressible" and "compressible_file" in self.results:
                c = self.results["compressible_file"]
                lines.append(f"The file: the folder's files in turn, {bytes_text(c['bytes'])}; compressed "
                             f"{bytes_text(c['gzip_bytes'])}.")
            lines.append("")
        if self.goals:
            lines += ["## Goals", "", "| case | figure | value | goal | |", "|---|---|---:|---:|---|"]
        for g in self.goals:
            lines.append(f"| {titles[g['case']]} | {g['goal']} | {fmt(g['value'], '.3f')} | ≤ {g['limit']:.2f} | "
                         f"{'met' if g['met'] else 'MISSED'} |")
        if self.faults:
            lines += ["", "## Faults (runs left out of the figures)", ""] + [f"- {f}" for f in self.faults]
        if self.chart_path:
            lines += ["", f"Chart: {self.chart_path.name} (throughput by file size)"]
        lines.append("")
        text = "\n".join(lines)
        # A run of some cases only keeps the figures of a full run.
        stem = "latest" if set(self.args.cases) == set(ALL_CASES) else "latest-" + "-".join(self.args.cases)
        (self.results_dir / f"{stem}.md").write_text(text)
        (self.results_dir / f"{stem}.json").write_text(json.dumps(
            {"mode": "smoke" if self.args.smoke else "full", "run_cases": self.args.cases, "reps": self.args.reps,
             "chart_reps": self.args.chart_reps, "machine": self.machine, "load_average": self.load,
             "cases": self.results,
             "goals": self.goals, "faults": self.faults, "finished": time.strftime("%Y-%m-%d %H:%M:%S %Z")}, indent=2) + "\n")
        print(text)
        print(f"results: {self.results_dir / (stem + '.md')}, {self.results_dir / (stem + '.json')}"
              + (f", {self.chart_path}" if self.chart_path else ""))

    def describe_machine(self):
        def first_line(cmd):
            try:
                p = subprocess.run(cmd, capture_output=True, text=True)
                return ((p.stdout or p.stderr).strip().splitlines() or ["?"])[0]
            except OSError:
                return "?"
        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        mem_kib = 0
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem_kib = int(line.split()[1])
        self.machine = {"nproc": len(os.sched_getaffinity(0)), "cpu": cpu, "memory_gib": mem_kib / MiB,
                        "kernel": platform.release(),
                        "curl": " ".join(first_line(["curl", "--version"]).split()[:2]),
                        "wget": " ".join(first_line(["wget", "--version"]).split()[:3]),
                        "nginx": first_line(["nginx", "-v"]).replace("nginx version: ", ""),
                        "build": self.args.build_info}

    def run(self):
        self.results_dir = Path(self.args.results)
        self.results_dir.mkdir(parents=True, exist_ok=True)
        self.describe_machine()
        try:
            steps = {"big": ("one big file", self.case_big_file), "huge": ("one file past 4 GiB", self.case_huge_file),
                     "resume": ("a continued download", self.case_resume),
                     "many": ("many small files", self.case_many_files),
                     "chunked": ("chunked bodies", self.case_chunked), "https": ("one big file over https", self.case_https),
                     "chart": ("throughput chart", self.chart),
                     "compressed": ("compressed files", self.case_compressed),
                     "latency": ("many small files over a slow link", self.case_latency),
                     "in_flight": ("large files at once", self.case_in_flight),
                     "proxy": ("many small files and one big file through tinyproxy", self.case_proxy),
                     "delta": ("delta updates from the old file", self.case_delta),
                     "delta_latency": ("delta updates of several files over a slow link", self.case_delta_latency),
                     "delta_product": ("the product folder from an older build", self.case_delta_product),
                     "failover": ("many small files with the first of two hosts dead", self.case_failover),
                     "ranged": ("one large file from a server held to a rate a connection", self.case_ranged)}
            for case in self.args.cases:
                title, step = steps[case]
                print(f"bench: {title} ...", flush=True)
                before = os.getloadavg()
                step()
                self.load[case] = {"before": before, "after": os.getloadavg()}
        finally:
            for server in (self.chunk_server, self.proxy, self.tinyproxy):
                if server is not None:
                    server.terminate()
                    server.wait(timeout=30)
        self.report()
        if self.faults:
            raise BenchError(f"{len(self.faults)} run(s) failed or produced wrong bytes (listed above)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True, help="port of the nginx on 127.0.0.1")
    parser.add_argument("--root", required=True, help="nginx's document root")
    parser.add_argument("--work", required=True, help="scratch folder (outputs, logs)")
    parser.add_argument("--updater", required=True, help="the updater built for that nginx")
    parser.add_argument("--results", required=True,
                        help="folder for latest.md, latest.json and the chart (latest-<cases>.* for some cases only)")
    parser.add_argument("--floor", help="the one-connection-per-file yardstick for the many-files case")
    parser.add_argument("--updater-verified", help="the same updater built with the public key of --secret-key")
    parser.add_argument("--publish", help="quenlit-publish, which signs the verified updater's lists")
    parser.add_argument("--secret-key", help="the minisign secret key (without a password) to sign with")
    parser.add_argument("--build-info", default="?", help="compiler and build type, for the report")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and one run, to check the machinery")
    parser.add_argument("--reps", type=int, help="runs per tool and case (default 7, smoke 1)")
    parser.add_argument("--chart-reps", type=int, help="runs per tool and size for the chart (default 3, smoke 1)")
    parser.add_argument("--run-timeout", type=float, default=300, help="seconds one tool run may take")
    parser.add_argument("--server-seconds", type=float, default=1800, help="lifetime of the chunked server")
    parser.add_argument("--https-port", type=int, help="port of the nginx's https server on 127.0.0.1")
    parser.add_argument("--https-updater", help="the https build of the updater, for that server")
    parser.add_argument("--ca", help="the root the https server's certificate comes from")
    parser.add_argument("--access-log", help="nginx's access log of the continued download's requests")
    parser.add_argument("--product-log", help="nginx's log of $bytes_sent for the product folder's requests")
    parser.add_argument("--delta-log", help="nginx's log of $bytes_sent for the delta case's requests")
    parser.add_argument("--product-build", action="append", default=[],
                        help="a build folder whose programs and libraries go into the product-like folder")
    parser.add_argument("--product-library", action="append", default=[],
                        help="a library file that goes into the product-like folder too")
    parser.add_argument("--delta-from", help="the older commit of the delta_product case")
    parser.add_argument("--delta-from-tree", help="that commit's files")
    parser.add_argument("--delta-from-build", action="append", default=[],
                        help="a build folder of that commit, named like the --product-build folder built the same way")
    parser.add_argument("--latency-port", type=int, help="port of the delaying proxy before the nginx")
    parser.add_argument("--latency-updater", help="the updater built for that proxy")
    parser.add_argument("--latency-updater-one", help="the same, built with one download at a time")
    parser.add_argument("--latency-verified-updater", help="the verified updater built for that proxy")
    parser.add_argument("--latency-verified-updater-one", help="the same, built with one download at a time")
    parser.add_argument("--in-flight", type=int, default=6, help="downloads at once of the updaters")
    parser.add_argument("--updater-failover",
                        help="the verified updater built with the hosts 127.0.0.1:--dead-port and the nginx")
    parser.add_argument("--dead-port", type=int, help="the port of the dead first host, free until the row")
    parser.add_argument("--cases", default=None,
                        help="comma-separated subset of " + ", ".join(ALL_CASES) + " (the chart needs big)")
    args = parser.parse_args()
    if args.cases is None:
        args.cases = ",".join(c for c in ALL_CASES if not (args.smoke and c in SMOKE_LEFT_OUT))
    args.cases = [c for c in args.cases.split(",") if c]
    known = ALL_CASES
    if not args.cases or not set(args.cases) <= set(known) or ("chart" in args.cases and "big" not in args.cases):
        parser.error("--cases takes " + ", ".join(ALL_CASES) + ", and the chart needs big")
    if "latency" in args.cases and not (args.latency_port and args.latency_updater and args.latency_updater_one):
        parser.error("the latency case needs --latency-port, --latency-updater and --latency-updater-one")
    if "delta_latency" in args.cases and not (args.latency_port and args.delta_log and args.publish
                                              and args.latency_verified_updater and args.latency_verified_updater_one):
        parser.error("the delta_latency case needs --latency-port, --delta-log, --publish, "
                     "--latency-verified-updater and --latency-verified-updater-one")
    if "compressed" in args.cases and not (args.product_log and args.updater_verified):
        parser.error("the compressed case needs --product-log and the verified updater")
    if "delta" in args.cases and not (args.delta_log and args.updater_verified):
        parser.error("the delta case needs --delta-log and the verified updater")
    if "delta_product" in args.cases and not (args.delta_log and args.updater_verified and args.publish
                                              and args.delta_from and args.delta_from_tree and args.delta_from_build):
        parser.error("the delta_product case needs --delta-log, the verified updater and --delta-from, "
                     "--delta-from-tree and --delta-from-build")
    if "failover" in args.cases and not (args.updater_failover and args.dead_port and args.updater_verified):
        parser.error("the failover case needs --updater-failover, --dead-port and the verified updater")
    if "https" in args.cases and not (args.https_port and args.https_updater and args.ca):
        parser.error("the https case needs --https-port, --https-updater and --ca")
    args.cases.sort(key=known.index)
    args.reps = args.reps or (1 if args.smoke else 7)
    args.chart_reps = args.chart_reps or (1 if args.smoke else 3)
    try:
        Bench(args).run()
    except BenchError as error:
        print(f"bench: FAILED: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
