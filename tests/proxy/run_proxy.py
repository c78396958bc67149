#!/usr/bin/env python3
"""Runs the updater through HTTP proxies on loopback: tinyproxy (with Basic
authentication) and squid, as Debian installs them, each started here with a
configuration of its own and stopped at the end, and a scripted proxy that
records the exact bytes the updater sends to a proxy.

Each case sets the proxy variables, runs the executable copied into a fresh
folder and compares the console bytes, the files written, what the origin
received (the request it would get without a proxy, never the proxy's
credentials) and what the scripted proxy received. The plain and verified
builds fetch their list from http://127.0.0.1:<origin port>/, the https build
from https://localhost:<origin port>/.
"""

import argparse
import base64
import hashlib
import os
import select
import shlex
import shutil
import struct
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tls"))
from loopback_http import IO_TIMEOUT, NOT_FOUND, ScriptedServer, http_ok, read_request, request_target  # noqa: E402
from outcome import tell  # noqa: E402

RUN_TIMEOUT = 60
START_TIMEOUT = 30  # seconds a proxy may take to listen
USER_AGENT = b"User-Agent: Mozilla/4.0 (compatible; Quenlit updater)\r\n"
PROXY_USER = "quenlit"
PROXY_PASSWORD = "s3cret"  # written percent-encoded in the proxy URL
PROXY_PASSWORD_IN_URL = "s3c%72et"
FILE_BODY = b"new content through the proxy\r\n"


class ProxyProcess:
    """A proxy server run in the foreground from a configuration written
    into `work`, on 127.0.0.1:`port`; stopped by stop() or at the end of the
    run's lifetime."""

    def __init__(self, name, command, work, port):
        self.name = name
        self.port = port
        self.log = open(Path(work) / f"{name}.out", "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"{name} did not start listening on port {port}; see {self.log.name}:\n" +
                           Path(self.log.name).read_text(errors="replace")[-2000:])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.log.close()


def start_tinyproxy(binary, work, port):
    work = Path(work)
    config = work / "tinyproxy.conf"
    lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 30", "MaxClients 32", "Allow 127.0.0.1",
             "DisableViaHeader Yes", "XTinyproxy No", "LogLevel Info", f'PidFile "{work}/tinyproxy.pid"',
             f"BasicAuth {PROXY_USER} {PROXY_PASSWORD}"]
    if os.geteuid() == 0:
        lines += ["User nobody", "Group nogroup"]
    config.write_text("\n".join(lines) + "\n")
    return ProxyProcess("tinyproxy", [binary, "-d", "-c", str(config)], work, port)


def start_squid(binary, work, port):
    work = Path(work)
    config = work / "squid.conf"
    config.write_text("\n".join([
        f"http_port 127.0.0.1:{port}",
        "acl loopback src 127.0.0.0/8",
        "http_access allow loopback",
        "http_access deny all",
        "cache deny all",
        "cache_mem 8 MB",
        "via off",
        "forwarded_for delete",
        "icp_port 0",
        "htcp_port 0",
        "dns_nameservers 127.0.0.1",
        "shutdown_lifetime 0 seconds",
        f"pid_filename {work}/squid.pid",
        f"cache_log {work}/squid-cache.log",
        f"access_log stdio:{work}/squid-access.log",
        f"coredump_dir {work}",
        "netdb_filename none",
    ]) + "\n")
    return ProxyProcess("squid", [binary, "-N", "-f", str(config)], work, port)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stdout_of(lines, ok):
    """The plain console of a run whose list names `lines` (file names),
    each installed, or of a run whose list fetch failed."""
    out = b"Quenlit updater v1.1b\r\n"
    if not ok:
        return out + b"Getting update list .. \r\n\r\nPress Enter to continue...\r\n"
    out += b"Getting update list .. OK\r\n\r\n"
    for name in lines:
        out += b"Downloading: %s .. OK\r\nUpdating: %s .. OK\r\n\r\n" % (name, name)
    return out + b"\r\nPress Enter to continue...\r\n"


def stdout_of_failed_lines(*names):
    """The plain console of a run whose list came and whose lines all failed."""
    return (b"Quenlit updater v1.1b\r\nGetting update list .. OK\r\n\r\n" +
            b"".join(b"Downloading: %s .. ERROR\r\n\r\n\r\n" % name for name in names) +
            b"\r\nPress Enter to continue...\r\n")


class TunnelProxy:
    """A scripted proxy for CONNECT on loopback, one thread per connection:
    it reads the request, sends the pieces that `answers(n)` gives for the
    n-th connection (0 first; PIECE_PAUSE apart, so that they come as packets
    of their own), then relays the tunnel both ways to 127.0.0.1:`origin`
    unchanged until either side closes. A proxy that answers and then passes
    the real TLS session on: only the bytes it puts after its answer are its
    own. `requests` holds each connection's CONNECT request. It stops by
    itself after SERVER_LIFETIME seconds."""

    PIECE_PAUSE = 0.3
    SERVER_LIFETIME = 120

    def __init__(self, origin, answers):
        self.origin, self.answers = origin, answers
        self.requests = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = []

    def __enter__(self):
        thread = threading.Thread(target=self.accept_all, daemon=True)
        thread.start()
        self.threads.append(thread)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for thread in list(self.threads):
            thread.join(30)
        self.listener.close()

    def accept_all(self):
        deadline = time.monotonic() + self.SERVER_LIFETIME
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                number = len(self.requests)
                self.requests.append(bytearray())
            thread = threading.Thread(target=self.serve, args=(client, number), daemon=True)
            thread.start()
            self.threads.append(thread)

    def serve(self, client, number):
        with client:
            client.settimeout(IO_TIMEOUT)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            read_request(client, self.requests[number])
            try:
                for i, piece in enumerate(self.answers(number)):
                    if i:
                        time.sleep(self.PIECE_PAUSE)
                    client.sendall(piece)
                with socket.create_connection(("127.0.0.1", self.origin), timeout=IO_TIMEOUT) as origin:
                    self.relay(client, origin)
            except OSError:
                pass

    def relay(self, client, origin):
        deadline = time.monotonic() + IO_TIMEOUT
        while not self.stopping.is_set() and time.monotonic() < deadline:
            ready, _, _ = select.select([client, origin], [], [], 0.1)
            for source in ready:
                data = source.recv(65536)
                if not data:
                    return
                (origin if source is client else client).sendall(data)


def header_lines(request):
    return bytes(request).split(b"\r\n\r\n", 1)[0].split(b"\r\n")


class Runner:
    def __init__(self, args):
        self.args = args
        self.wrapper = shlex.split(args.wrapper) if args.wrapper else []
        self.failures = 0
        self.passed = 0

    def check(self, name, problems):
        if tell(name, problems):
            self.passed += 1
        else:
            self.failures += 1

    def run_program(self, program, environment, old_files=None):
        work = tempfile.mkdtemp(prefix="quenlit-proxy-")
        exe = Path(work) / os.path.basename(program)
        shutil.copy2(program, exe)
        for name, data in (old_files or {}).items():
            (Path(work) / name).write_bytes(data)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(environment)
        command = self.wrapper + [str(exe)]
        done = subprocess.run(command, input=b"\n", capture_output=True, timeout=RUN_TIMEOUT, cwd=work, env=env)
        files = {p.name: p.read_bytes() for p in Path(work).iterdir() if p.is_file() and p.name != exe.name}
        shutil.rmtree(work, ignore_errors=True)
        return done, files

    def origin_checks(self, requests, host_line, targets):
        """The origin got exactly the targets, each with the Host and
        User-Agent lines it gets without a proxy and no proxy credentials."""
        problems = []
        got = [request_target(r) for r in requests]
        if got != targets:
            problems.append(f"origin targets {got}, expected {targets}")
        for request in requests:
            lines = header_lines(request)
            if not lines[0].startswith(b"GET /") or b" HTTP/1." not in lines[0]:
                problems.append(f"origin request line {lines[0]!r}")
            if host_line not in lines:
                problems.append(f"origin request without {host_line!r}: {lines}")
            if USER_AGENT.rstrip(b"\r\n") not in lines:
                problems.append(f"origin request without the User-Agent: {lines}")
            if any(line.lower().startswith(b"proxy-authorization") for line in lines):
                problems.append("the proxy's credentials reached the origin")
        return problems

    def plain_origin(self):
        """The plain list of one file on the origin: its replies, the Host
        line and the targets a run asks for."""
        port = self.args.origin_port
        list_body = b"http://127.0.0.1:%d/f/a.txt?f=a.txt\r\n" % port
        replies = {b"/quenlit/files.txt": http_ok(list_body), b"/f/a.txt?f=a.txt": http_ok(FILE_BODY)}
        return replies, b"Host: 127.0.0.1:%d" % port, [b"/quenlit/files.txt", b"/f/a.txt?f=a.txt"]

    def check_goes_direct(self, name, run):
        """`run(proxy)` runs a plain build that must install straight from
        the origin while a scripted proxy on proxy.port sees nothing."""
        replies, host_line, targets = self.plain_origin()
        with ScriptedServer(replies, port=self.args.origin_port) as origin, ScriptedServer({}) as proxy:
            done, _ = run(proxy)
        problems = self.console_checks(done, stdout_of([b"a.txt"], True))
        if proxy.connections or proxy.requests:
            problems.append(f"the proxy was reached: {proxy.requests}")
        problems += self.origin_checks(origin.requests, host_line, targets)
        self.check(name, problems)

    # -- plain build ---------------------------------------------------------

    def plain_cases(self, proxies):
        program, port = self.args.updater, self.args.origin_port
        replies, host_line, targets = self.plain_origin()
        credentials = f"{PROXY_USER}:{PROXY_PASSWORD_IN_URL}@"

        for name, proxy in proxies.items():
            auth = credentials if name == "tinyproxy" else ""
            with ScriptedServer(replies, port=port) as origin:
                done, files = self.run_program(program, {"http_proxy": f"http://{auth}127.0.0.1:{proxy.port}"})
            problems = self.console_checks(done, stdout_of([b"a.txt"], True))
            if files.get("a.txt") != FILE_BODY:
                problems.append(f"a.txt holds {files.get('a.txt')!r}")
            problems += self.origin_checks(origin.requests, host_line, targets)
            self.check(f"plain/through_{name}", problems)

        # The exact request a proxy gets: the absolute URL, the same Host
        # line, the proxy's credentials; nothing reaches the origin itself.
        absolute = b"http://127.0.0.1:%d" % port
        scripted_replies = {absolute + target: reply for target, reply in replies.items()}
        token = base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode())
        with ScriptedServer({}, port=port) as origin, ScriptedServer(scripted_replies) as proxy:
            done, files = self.run_program(program, {
                "http_proxy": f"http://{credentials}127.0.0.1:{proxy.port}/", "https_proxy": "http://127.0.0.1:1"})
        problems = self.console_checks(done, stdout_of([b"a.txt"], True))
        expected = [b"GET %s%s HTTP/1.0\r\n%s\r\nProxy-Authorization: Basic %s\r\n%sContent-Length: 0\r\n\r\n" %
                    (absolute, target, host_line, token, USER_AGENT)
                    for target in (b"/quenlit/files.txt", b"/f/a.txt?f=a.txt")]
        if [bytes(r) for r in proxy.requests] != expected:
            problems.append(f"the proxy got {proxy.requests}, expected {expected}")
        if origin.requests:
            problems.append(f"the origin was reached directly: {origin.requests}")
        self.check("plain/exact_request_to_a_proxy", problems)

        # Each request decides by its own URL, the files fetched at once and a
        # redirect too: what no_proxy names ("localhost") goes direct.
        moved = b"http://localhost:%d/f/c2?f=c.txt" % port
        listing = b"".join(b"%s\r\n" % line for line in (
            absolute + b"/f/b.txt?f=b.txt", absolute + b"/f/c.txt?f=c.txt", b"http://localhost:%d/f/d.txt?f=d.txt" % port))
        through_proxy = {absolute + b"/quenlit/files.txt": http_ok(listing),
                         absolute + b"/f/b.txt?f=b.txt": http_ok(b"bbbbbbbb"),
                         absolute + b"/f/c.txt?f=c.txt": b"HTTP/1.0 302 Found\r\nLocation: %s\r\n"
                                                          b"Content-Length: 0\r\n\r\n" % moved}
        direct = {b"/f/c2?f=c.txt": http_ok(b"cccccccc"), b"/f/d.txt?f=d.txt": http_ok(b"dddddddd")}
        with ScriptedServer(direct, port=port) as origin, ScriptedServer(through_proxy) as proxy:
            done, files = self.run_program(program, {"http_proxy": f"127.0.0.1:{proxy.port}", "no_proxy": "localhost"})
        problems = self.console_checks(done, stdout_of([b"b.txt", b"c.txt", b"d.txt"], True))
        if {n: files.get(n) for n in ("b.txt", "c.txt", "d.txt")} != {
                "b.txt": b"bbbbbbbb", "c.txt": b"cccccccc", "d.txt": b"dddddddd"}:
            problems.append(f"files {files}")
        if sorted(request_target(r) for r in proxy.requests) != sorted(through_proxy):
            problems.append(f"the proxy got {[request_target(r) for r in proxy.requests]}")
        if sorted(request_target(r) for r in origin.requests) != sorted(direct):
            problems.append(f"the origin got {[request_target(r) for r in origin.requests]}")
        self.check("plain/each_request_by_its_own_url_at_once_and_redirected", problems)

        # Without TLS in the build an https line fails before anything is
        # opened for it: the proxy sees no connection (so no CONNECT and no
        # credentials), and neither does the origin for the line no_proxy
        # sends direct.
        https_lines = b"https://localhost:%d/f/b.txt?f=b.txt\r\nhttps://127.0.0.1:%d/f/c.txt?f=c.txt\r\n" % (port, port)
        old = {"b.txt": b"old b\r\n", "c.txt": b"old c\r\n"}
        with ScriptedServer({b"/quenlit/files.txt": http_ok(https_lines)}, port=port) as origin, \
                ScriptedServer(default=b"HTTP/1.0 200 Connection established\r\n\r\n") as proxy:
            done, files = self.run_program(program, {
                "https_proxy": f"http://{credentials}127.0.0.1:{proxy.port}", "no_proxy": "127.0.0.1"}, old)
        problems = self.console_checks(done, stdout_of_failed_lines(b"b.txt", b"c.txt"))
        if proxy.connections:
            problems.append(f"the proxy got {proxy.connections} connections: {proxy.requests}")
        if [request_target(r) for r in origin.requests] != [b"/quenlit/files.txt"]:
            problems.append(f"the origin got {origin.requests}")
        if files != old:
            problems.append(f"files {files}, expected the old ones")
        self.check("plain/https_lines_open_no_connection_without_tls", problems)

        # no_proxy names the origin: the proxy sees nothing.
        for rules in ("127.0.0.1", "localhost, 127.0.0.0/8", "*"):
            self.check_goes_direct(f"plain/no_proxy {rules!r} goes direct", lambda proxy, r=rules: self.run_program(
                program, {"http_proxy": f"127.0.0.1:{proxy.port}", "no_proxy": r}))

        # Failures of the proxy fail the download; nothing goes direct.
        refused = free_port()
        failing = {
            "wrong_password": f"http://{PROXY_USER}:wrong@127.0.0.1:{proxies['tinyproxy'].port}",
            "no_credentials": f"http://127.0.0.1:{proxies['tinyproxy'].port}",
            "refusing_proxy": f"http://127.0.0.1:{refused}",
            "unknown_scheme": f"socks5://127.0.0.1:{refused}",
            "unparsable_port": "http://127.0.0.1:99999",
        }
        for name, value in failing.items():
            with ScriptedServer(replies, port=port) as origin:
                done, files = self.run_program(program, {"http_proxy": value})
            problems = self.console_checks(done, stdout_of([], False))
            if origin.requests:
                problems.append(f"the origin was reached: {origin.requests}")
            if files:
                problems.append(f"files written: {sorted(files)}")
            self.check(f"plain/{name}_is_an_error", problems)

        # The upper-case HTTP_PROXY is never taken: the run goes direct. (On
        # Windows the names of variables ignore case: it is http_proxy there.)
        if self.args.platform == "windows":
            return
        self.check_goes_direct("plain/upper_case_HTTP_PROXY_ignored", lambda proxy: self.run_program(
            program, {"HTTP_PROXY": f"http://127.0.0.1:{proxy.port}"}))

    def noproxy_case(self, proxies):
        """A build with QUENLIT_PROXY=none goes direct whatever the variables say."""
        self.check_goes_direct("plain/QUENLIT_PROXY=none ignores the variables", lambda proxy: self.run_program(
            self.args.updater_noproxy,
            {"http_proxy": f"http://127.0.0.1:{proxy.port}", "all_proxy": f"http://127.0.0.1:{proxy.port}"}))

    def console_checks(self, done, expected):
        problems = []
        if done.returncode != 0:
            problems.append(f"exit code {done.returncode}")
        if done.stdout != expected:
            problems.append(f"stdout {done.stdout!r}\n    expected {expected!r}")
        for secret in (PROXY_PASSWORD.encode(), PROXY_PASSWORD_IN_URL.encode()):
            if secret in done.stdout or secret in done.stderr:
                problems.append("the proxy's password was shown")
        return problems

    # -- verified build ------------------------------------------------------

    def sign(self, data):
        with tempfile.TemporaryDirectory(prefix="quenlit-sign-") as work:
            message = Path(work) / "files.txt"
            message.write_bytes(data)
            subprocess.run(["minisign", "-S", "-s", str(Path(self.args.keys) / "a.key"), "-m", str(message),
                            "-t", "timestamp:1700000000\tfile:files.txt"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, check=True)
            return (Path(work) / "files.txt.minisig").read_bytes()

    def verified_cases(self, proxies):
        program, port = self.args.verified, self.args.origin_port
        target = b"/f/a.bin?size=%d&sha256=%s&f=a.bin" % (len(FILE_BODY), hashlib.sha256(FILE_BODY).hexdigest().encode())
        list_body = b"http://127.0.0.1:%d%s\r\n" % (port, target)
        # No newer key set: the key file asked for first is missing.
        replies = {b"/quenlit/keys-2.txt": NOT_FOUND, b"/quenlit/files.txt": http_ok(list_body),
                   b"/quenlit/files.txt.minisig": http_ok(self.sign(list_body)), target: http_ok(FILE_BODY)}
        host_line = b"Host: 127.0.0.1:%d" % port
        for name, proxy in proxies.items():
            auth = f"{PROXY_USER}:{PROXY_PASSWORD_IN_URL}@" if name == "tinyproxy" else ""
            with ScriptedServer(replies, port=port) as origin:
                done, files = self.run_program(program, {"http_proxy": f"http://{auth}127.0.0.1:{proxy.port}"})
            problems = self.console_checks(done, stdout_of([b"a.bin"], True))
            if files.get("a.bin") != FILE_BODY:
                problems.append(f"a.bin holds {files.get('a.bin')!r}")
            problems += self.origin_checks(origin.requests, host_line,
                                           [b"/quenlit/keys-2.txt", b"/quenlit/files.txt",
                                            b"/quenlit/files.txt.minisig", target])
            self.check(f"verified/through_{name}", problems)

    # -- https build ---------------------------------------------------------

    def https_cases(self, proxies):
        from tls_server import Reply as TlsReply, TlsServer  # noqa: E402
        program, port = self.args.tls_updater, self.args.origin_port
        list_body = b"https://localhost:%d/f/a.txt?f=a.txt\r\n" % port
        expected_requests = [b"GET %s HTTP/1.0\r\nHost: localhost:%d\r\n%sContent-Length: 0\r\n\r\n" %
                             (t, port, USER_AGENT) for t in (b"/quenlit/files.txt", b"/f/a.txt?f=a.txt")]
        for name, proxy in proxies.items():
            auth = f"{PROXY_USER}:{PROXY_PASSWORD_IN_URL}@" if name == "tinyproxy" else ""
            origin = TlsServer(self.args.certs, "leaf", port)
            origin.replies[b"/quenlit/files.txt"] = TlsReply(http_ok(list_body))
            origin.replies[b"/f/a.txt?f=a.txt"] = TlsReply(http_ok(FILE_BODY))
            origin.start()
            try:
                # The http variable must not be taken for https URLs.
                done, files = self.run_program(program, {"https_proxy": f"http://{auth}127.0.0.1:{proxy.port}",
                                                         "http_proxy": "http://127.0.0.1:1"})
            finally:
                origin.stop()
            problems = self.console_checks(done, stdout_of([b"a.txt"], True))
            if files.get("a.txt") != FILE_BODY:
                problems.append(f"a.txt holds {files.get('a.txt')!r}")
            # Inside the tunnel the origin gets the very bytes it gets without a proxy.
            if [bytes(r) for r in origin.requests] != expected_requests:
                problems.append(f"the origin got {origin.requests}, expected {expected_requests}")
            if origin.server_names and set(origin.server_names) != {"localhost"}:
                problems.append(f"the hellos named {origin.server_names}")
            self.check(f"https/through_{name}", problems)

        # The exact CONNECT request, and a refused one: ERROR, nothing direct.
        token = base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode())
        connect = (b"CONNECT localhost:%d HTTP/1.0\r\nHost: localhost:%d\r\nProxy-Authorization: Basic %s\r\n\r\n" %
                   (port, port, token))
        origin = TlsServer(self.args.certs, "leaf", port)
        origin.start()
        try:
            with ScriptedServer(default=b"HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\ndeny!"
                                ) as proxy:
                done, files = self.run_program(program, {
                    "HTTPS_PROXY": f"http://{PROXY_USER}:{PROXY_PASSWORD_IN_URL}@127.0.0.1:{proxy.port}"})
        finally:
            origin.stop()
        problems = self.console_checks(done, stdout_of([], False))
        if [bytes(r) for r in proxy.requests] != [connect]:
            problems.append(f"the proxy got {proxy.requests}, expected {[connect]}")
        if origin.requests:
            problems.append(f"the origin was reached: {origin.requests}")
        self.check("https/connect_refused_with_407_is_an_error", problems)
        self.forged_tunnel_cases()

    def forged_tunnel_cases(self):
        """A proxy that passes the real TLS session on, but puts bytes of its
        own after its answer to the file's CONNECT, or answers it with a
        status line that is not strictly one: that download fails, whatever
        the bytes are and whenever they come before TLS; the old file stays,
        and nothing else is written."""
        from tls_server import Reply as TlsReply, TlsServer  # noqa: E402
        program, port = self.args.tls_updater, self.args.origin_port
        established = b"HTTP/1.0 200 Connection established\r\n\r\n"
        old = {"a.txt": b"old a.txt\r\n"}
        forged = {
            "with a response after the answer in the same packet": [established + http_ok(b"forged by the proxy")],
            "with a response after the answer in a later packet": [established, http_ok(b"forged by the proxy")],
            "with a head alone after the answer": [established + b"HTTP/1.0 200 OK\r\n\r\n"],
            "opened with HTTP/1.0 0xC8": [b"HTTP/1.0 0xC8 OK\r\n\r\n"],
            "opened with http/1.0 200": [b"http/1.0 200 OK\r\n\r\n"],
            "opened with HTTP/2 200": [b"HTTP/2 200 OK\r\n\r\n"],
        }
        for name, pieces in forged.items():
            origin = TlsServer(self.args.certs, "leaf", port)
            origin.replies[b"/quenlit/files.txt"] = TlsReply(http_ok(b"https://localhost:%d/f/a.txt?f=a.txt\r\n" % port))
            origin.replies[b"/f/a.txt?f=a.txt"] = TlsReply(http_ok(FILE_BODY))
            origin.start()
            try:
                # The list's tunnel is clean: only the file's is forged.
                with TunnelProxy(port, lambda n, p=pieces: [established] if n == 0 else p) as proxy:
                    done, files = self.run_program(program, {"https_proxy": f"http://127.0.0.1:{proxy.port}"}, old)
            finally:
                origin.stop()
            problems = self.console_checks(done, stdout_of_failed_lines(b"a.txt"))
            if files != old:
                problems.append(f"files {files}, expected the old a.txt alone")
            if len(proxy.requests) != 2:
                problems.append(f"the proxy got {len(proxy.requests)} connections, expected 2")
            self.check(f"https/tunnel_{name.replace(' ', '_')}_is_an_error", problems)


# Where the Internet settings keep the connection settings that WinHTTP reads.
CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def connection_settings(proxy, bypass, script=""):
    """The DefaultConnectionSettings value: the header (version 0x46, a
    counter, the flags: 1 direct, 2 "use a proxy", 4 "use a configuration
    script"), then the proxy, the bypass list and the script's address, each
    as a length and its bytes."""
    def text(value):
        data = value.encode("ascii")
        return struct.pack("<I", len(data)) + data
    flags = 1 | (2 if proxy else 0) | (4 if script else 0)
    return struct.pack("<III", 0x46, 0, flags) + text(proxy) + text(bypass) + text(script) + bytes(32)


class WindowsCases:
    """The user's Internet settings, taken when no proxy variable is set,
    and a build that follows no proxy at all."""

    def __init__(self, runner):
        self.runner = runner

    def reg(self, *arguments):
        subprocess.run(self.runner.wrapper + ["reg"] + list(arguments), capture_output=True, timeout=60, check=True)

    def with_settings(self, proxy, bypass, program, environment, script=""):
        self.reg("add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                 connection_settings(proxy, bypass, script).hex(), "/f")
        try:
            return self.runner.run_program(program, environment)
        finally:
            self.reg("delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/f")

    def cases(self, proxies):
        runner, args = self.runner, self.runner.args
        port = args.origin_port
        # The proxy of the settings answers for the origin, which sees nothing.
        replies, _, targets = runner.plain_origin()
        absolute = b"http://127.0.0.1:%d" % port
        scripted = {absolute + target: reply for target, reply in replies.items()}
        installed = stdout_of([b"a.txt"], True)

        with ScriptedServer({}, port=port) as origin, ScriptedServer(scripted) as proxy:
            done, files = self.with_settings(f"127.0.0.1:{proxy.port}", "", args.updater, {})
        problems = runner.console_checks(done, installed)
        got = [request_target(r) for r in proxy.requests]
        if got != [absolute + t for t in targets]:
            problems.append(f"the proxy of the settings got {got}")
        if origin.requests:
            problems.append(f"the origin was reached directly: {origin.requests}")
        runner.check("windows/static_proxy_of_the_internet_settings", problems)

        # A configuration script named in the settings gives the proxy.
        with ScriptedServer({}, port=port) as origin, ScriptedServer(scripted) as proxy:
            script = b'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }' % proxy.port
            with ScriptedServer({b"/proxy.pac": http_ok(script)}) as pac:
                done, files = self.with_settings("", "", args.updater, {},
                                                 script=f"http://127.0.0.1:{pac.port}/proxy.pac")
        problems = runner.console_checks(done, installed)
        got = [request_target(r) for r in proxy.requests]
        if got != [absolute + t for t in targets]:
            problems.append(f"the proxy of the script got {got}")
        if origin.requests:
            problems.append(f"the origin was reached directly: {origin.requests}")
        runner.check("windows/configuration_script_of_the_internet_settings", problems)

        for bypass in ("127.0.0.1", "<local>;127.*"):
            runner.check_goes_direct(f"windows/bypass_list {bypass!r} goes direct", lambda proxy, b=bypass: (
                self.with_settings(f"http=127.0.0.1:{proxy.port}", b, args.updater, {})))

        # A variable wins over the settings.
        runner.check_goes_direct("windows/variable_before_the_internet_settings", lambda proxy: self.with_settings(
            f"127.0.0.1:{proxy.port}", "", args.updater, {"http_proxy": f"http://127.0.0.1:{proxies['squid'].port}"}))

        if args.updater_noproxy:
            runner.check_goes_direct("windows/QUENLIT_PROXY=none ignores variables and settings",
                                     lambda proxy: self.with_settings(f"127.0.0.1:{proxy.port}", "",
                                                                      args.updater_noproxy,
                                                                      {"http_proxy": f"http://127.0.0.1:{proxy.port}"}))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--updater", help="the plain build (list on http://127.0.0.1:<origin port>/)")
    parser.add_argument("--verified", help="the verified build, with test key a")
    parser.add_argument("--keys", help="folder of the minisign test keys")
    parser.add_argument("--tls-updater", help="the https build (list on https://localhost:<origin port>/)")
    parser.add_argument("--certs", help="folder of the test certificates")
    parser.add_argument("--origin-port", type=int, required=True)
    parser.add_argument("--proxy-port", type=int, required=True, help="first of two ports for the proxies")
    parser.add_argument("--updater-noproxy", help="the plain build with QUENLIT_PROXY=none")
    parser.add_argument("--wrapper", help="command that runs a Windows program (wine)")
    parser.add_argument("--platform", choices=("linux", "windows"), default="linux")
    parser.add_argument("--tinyproxy", default=shutil.which("tinyproxy") or "/usr/bin/tinyproxy")
    parser.add_argument("--squid", default=shutil.which("squid") or "/usr/sbin/squid")
    args = parser.parse_args()

    for binary in (args.tinyproxy, args.squid):
        if not os.access(binary, os.X_OK):
            print(f"FAIL {binary} is missing (scripts/lib/deps.sh installs tinyproxy and squid)")
            print("0 passed, 1 failed")
            return 1

    runner = Runner(args)
    work = tempfile.mkdtemp(prefix="quenlit-proxies-")
    os.chmod(work, 0o777)  # the proxies drop their rights when started as root
    proxies = {}
    try:
        proxies["tinyproxy"] = start_tinyproxy(args.tinyproxy, work, args.proxy_port)
        proxies["squid"] = start_squid(args.squid, work, args.proxy_port + 1)
        if args.updater:
            runner.plain_cases(proxies)
        if args.verified:
            runner.verified_cases(proxies)
        if args.tls_updater:
            runner.https_cases(proxies)
        if args.updater and args.platform == "windows":
            WindowsCases(runner).cases(proxies)
        elif args.updater_noproxy:
            runner.noproxy_case(proxies)
    except (RuntimeError, subprocess.SubprocessError, OSError) as error:
        runner.failures += 1
        print(f"FAIL {error}")
    finally:
        for proxy in proxies.values():
            proxy.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{runner.passed} passed, {runner.failures} failed")
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
