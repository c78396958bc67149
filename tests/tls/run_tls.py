#!/usr/bin/env python3
"""Runs the https build of the updater against TLS servers on loopback.

The program is built with its list at https://localhost:<port>/ and with the
test root of make_certs.py as its only trusted root. Each case starts the
servers it needs (TLS with a given certificate, TLS versions, record and
piece sizes, plain HTTP for redirects between the schemes), runs the
executable copied into a fresh folder, and compares the console bytes, the
exit code, the files written and the requests the servers received.
"""

import argparse
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from loopback_http import ScriptedServer  # noqa: E402
from outcome import tell  # noqa: E402
from tls_server import Reply, TlsServer  # noqa: E402
from tree import snapshot  # noqa: E402

RUN_TIMEOUT = 60
USER_AGENT = b"User-Agent: Mozilla/4.0 (compatible; Quenlit updater)\r\n"
BIG = random.Random(13).randbytes(3 * 1024 * 1024 + 17)


def ok(body, **kw):
    return Reply(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body, **kw)


def chunked(*pieces, **kw):
    body = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    return Reply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body, **kw)


def to_close(body, **kw):
    return Reply(b"HTTP/1.0 200 OK\r\n\r\n" + body, **kw)


def redirect(status, location):
    return Reply(b"HTTP/1.1 %s\r\nLocation: %s\r\nContent-Length: 5\r\n\r\nmoved" % (status, location.encode()))


def request(host, target):
    return (b"GET %s HTTP/1.0\r\nHost: %s\r\n" % (target.encode(), host.encode()) + USER_AGENT +
            b"Content-Length: 0\r\n\r\n")


# A case: the servers ("LIST" is the one built into the program; others get
# free ports), the list's lines ({NAME} is a server's port), the replies per
# server and target, the outcome per line (name, True for OK), the files
# before and after, the requests some servers must have received, and the
# names their clients' hellos carried (None: no SNI).
CASES = [
    {
        "name": "good chains: files by length, in chunks and to close_notify, beside a chain with an intermediate",
        "servers": {"LIST": {"cert": "leaf"}, "CHAIN": {"cert": "chain_leaf"}},
        "lines": ["https://localhost:{LIST}/f/a?f=a.dat", "https://localhost:{CHAIN}/f/b?f=b.dat",
                  "https://localhost:{CHAIN}/f/c?f=c.dat", "https://localhost:{LIST}/f/big?f=big.bin"],
        "replies": {"LIST": {"/f/a?f=a.dat": ok(b"NEW-A-1\r\n"), "/f/big?f=big.bin": ok(BIG)},
                    "CHAIN": {"/f/b?f=b.dat": chunked(b"NEW-", b"B-2\r\n"),
                              "/f/c?f=c.dat": to_close(b"NEW-C-3 up to close_notify\r\n")}},
        "outcomes": [("a.dat", True), ("b.dat", True), ("c.dat", True), ("big.bin", True)],
        "before": {"a.dat": b"old a, longer than the new one\n"},
        "after": {"a.dat": b"NEW-A-1\r\n", "b.dat": b"NEW-B-2\r\n", "c.dat": b"NEW-C-3 up to close_notify\r\n",
                  "big.bin": BIG},
        "requests": {"LIST": [request("localhost:{LIST}", "/quenlit/files.txt"),
                              request("localhost:{LIST}", "/f/a?f=a.dat"),
                              request("localhost:{LIST}", "/f/big?f=big.bin")]},
    },
    {
        "name": "certificates that must be refused, and a server of TLS 1.0 and 1.1 only",
        "servers": {"LIST": {"cert": "leaf"}, "OTHER": {"cert": "other_ca_leaf"},
                    "NAME": {"cert": "wrong_name_leaf"}, "EXPIRED": {"cert": "expired_leaf"},
                    "FORGED": {"cert": "forged_leaf"}, "OLD": {"cert": "leaf", "old_tls": True}},
        "lines": ["https://localhost:{OTHER}/x?f=other.dat", "https://localhost:{NAME}/x?f=name.dat",
                  "https://localhost:{EXPIRED}/x?f=expired.dat", "https://localhost:{FORGED}/x?f=forged.dat",
                  "https://localhost:{OLD}/x?f=old.dat"],
        "replies": {name: {"/x?f=%s.dat" % file: ok(b"must not be installed")}
                    for name, file in (("OTHER", "other"), ("NAME", "name"), ("EXPIRED", "expired"),
                                       ("FORGED", "forged"), ("OLD", "old"))},
        "outcomes": [("other.dat", False), ("name.dat", False), ("expired.dat", False), ("forged.dat", False),
                     ("old.dat", False)],
        "before": {"forged.dat": b"old forged\n"},
        "after": {"forged.dat": b"old forged\n"},
        # No request reaches a server whose session was refused.
        "requests": {"OTHER": [], "NAME": [], "EXPIRED": [], "FORGED": [], "OLD": []},
    },
    {
        "name": "host names match the subjectAltName only, never the common name",
        "servers": {"LIST": {"cert": "leaf"}, "CN": {"cert": "cn_only_leaf"}},
        "lines": ["https://localhost:{CN}/x?f=cn.dat"],
        "replies": {"CN": {"/x?f=cn.dat": ok(b"must not be installed")}},
        "outcomes": [("cn.dat", False)],
        "requests": {"CN": []},
    },
    {
        "name": "addresses match the subjectAltName's addresses and go without SNI; such a certificate names no host",
        "servers": {"LIST": {"cert": "leaf"}, "ADDR": {"cert": "address_leaf"}},
        "lines": ["https://127.0.0.1:{ADDR}/a?f=v4.dat", "https://localhost:{ADDR}/n?f=name.dat"],
        "replies": {"ADDR": {"/a?f=v4.dat": ok(b"by IPv4 address"), "/n?f=name.dat": ok(b"must not be installed")}},
        "outcomes": [("v4.dat", True), ("name.dat", False)],
        "after": {"v4.dat": b"by IPv4 address"},
        "requests": {"ADDR": [request("127.0.0.1:{ADDR}", "/a?f=v4.dat")]},
        "server_names": {"ADDR": [None, "localhost"]},
    },
    {
        "name": "an IPv4-mapped IPv6 address is IPv6: in brackets, without SNI, matched as that address",
        # Windows sockets of IPv6 take IPv6 peers only, so there the
        # connection to a mapped address fails before any TLS.
        "linux_only": True,
        "servers": {"LIST": {"cert": "leaf"}, "ADDR": {"cert": "address_leaf"}},
        "lines": ["https://[::ffff:127.0.0.1]:{ADDR}/m?f=mapped.dat"],
        "replies": {"ADDR": {"/m?f=mapped.dat": ok(b"by mapped address")}},
        "outcomes": [("mapped.dat", True)],
        "after": {"mapped.dat": b"by mapped address"},
        "requests": {"ADDR": [request("[::ffff:127.0.0.1]:{ADDR}", "/m?f=mapped.dat")]},
        "server_names": {"ADDR": [None]},
    },
    {
        "name": "a list from a server the program does not trust",
        "servers": {"LIST": {"cert": "other_ca_leaf"}},
        "lines": ["https://localhost:{LIST}/x?f=x.dat"],
        "replies": {},
        "list_fails": True,
        "requests": {"LIST": []},
    },
    {
        "name": "handshake and records in tiny pieces",
        "servers": {"LIST": {"cert": "chain_leaf", "wire_piece": 7}},
        "lines": ["https://localhost:{LIST}/s?f=small.dat", "https://localhost:{LIST}/c?f=chunks.dat"],
        "replies": {"LIST": {"/s?f=small.dat": ok(b"split into five-byte records\r\n", record=5),
                             "/c?f=chunks.dat": chunked(b"one ", b"two ", b"three", record=3)}},
        "list_record": 4,
        "outcomes": [("small.dat", True), ("chunks.dat", True)],
        "after": {"small.dat": b"split into five-byte records\r\n", "chunks.dat": b"one two three"},
    },
    {
        "name": "a body to the close counts only after close_notify, not after a record without data; "
                "broken chunk framing fails",
        "servers": {"LIST": {"cert": "leaf"}, "EMPTY": {"cert": "leaf", "seal_by_hand": True}},
        "lines": ["https://localhost:{LIST}/n?f=notify.dat", "https://localhost:{LIST}/t?f=truncated.dat",
                  "https://localhost:{LIST}/r?f=reset.dat", "https://localhost:{LIST}/k?f=framing.dat",
                  "https://localhost:{EMPTY}/e?f=empty.dat", "https://localhost:{EMPTY}/l?f=length.dat"],
        "replies": {"LIST": {
            "/n?f=notify.dat": to_close(b"ended with close_notify"),
            "/t?f=truncated.dat": to_close(b"cut short: no close_notify", end="tcp_close"),
            "/r?f=reset.dat": to_close(b"cut short by a reset", end="reset"),
            "/k?f=framing.dat": Reply(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      b"8\r\nfirst-8b\r\n0x6\r\nsecond\r\n0\r\n\r\n")},
            # Each record is followed by one without data, which is no end of the session.
            "EMPTY": {"/e?f=empty.dat": to_close(b"every record followed by an empty one", record=9,
                                                 empty_records=True),
                      "/l?f=length.dat": ok(b"by length, with empty records", record=9, empty_records=True)}},
        "outcomes": [("notify.dat", True), ("truncated.dat", False), ("reset.dat", False), ("framing.dat", False),
                     ("empty.dat", True), ("length.dat", True)],
        "before": {"truncated.dat": b"old truncated\n", "framing.dat": b"old framing\n"},
        "after": {"notify.dat": b"ended with close_notify", "truncated.dat": b"old truncated\n",
                  "framing.dat": b"old framing\n", "empty.dat": b"every record followed by an empty one",
                  "length.dat": b"by length, with empty records"},
    },
    {
        "name": "redirects: a 303 for the list, relative and absolute, http to https, https to http refused, "
                "five hops followed and six refused",
        "servers": {"LIST": {"cert": "leaf"}, "CHAIN": {"cert": "chain_leaf"}, "PLAIN": {"tls": False}},
        "list_target": "/lists/real.txt",
        "lines": ["https://localhost:{LIST}/r/abs?f=abs.dat", "https://localhost:{LIST}/r/deep/rel?f=rel.dat",
                  "http://127.0.0.1:{PLAIN}/up?f=up.dat", "https://localhost:{LIST}/down?f=down.dat",
                  "https://localhost:{LIST}/hop/5?f=five.dat", "https://localhost:{LIST}/hop/6?f=six.dat"],
        "replies": {
            "LIST": {"/quenlit/files.txt": redirect(b"303 See Other", "../lists/./real.txt#top"),
                     "/r/abs?f=abs.dat": redirect(b"301 Moved Permanently", "https://localhost:{CHAIN}/abs.dat"),
                     "/r/deep/rel?f=rel.dat": redirect(b"302 Found", "../files/rel.dat?v=2"),
                     "/r/files/rel.dat?v=2": ok(b"relative"),
                     "/files/up.dat": ok(b"upgraded to https"),
                     "/down?f=down.dat": redirect(b"302 Found", "http://127.0.0.1:{PLAIN}/never"),
                     "/hop/0": ok(b"after the hops"),
                     **{"/hop/%d?f=%s.dat" % (n, name): redirect(b"307 Temporary Redirect", "/hop/%d" % (n - 1))
                        for n, name in ((5, "five"), (6, "six"))},
                     **{"/hop/%d" % n: redirect(b"308 Permanent Redirect", "/hop/%d" % (n - 1)) for n in range(1, 6)}},
            "CHAIN": {"/abs.dat": ok(b"absolute")},
            "PLAIN": {"/up?f=up.dat": redirect(b"307 Temporary Redirect", "https://localhost:{LIST}/files/up.dat"),
                      "/never": ok(b"must not be fetched")},
        },
        "outcomes": [("abs.dat", True), ("rel.dat", True), ("up.dat", True), ("down.dat", False),
                     ("five.dat", True), ("six.dat", False)],
        "after": {"abs.dat": b"absolute", "rel.dat": b"relative", "up.dat": b"upgraded to https",
                  "five.dat": b"after the hops"},
        "requests": {"PLAIN": [request("127.0.0.1:{PLAIN}", "/up?f=up.dat")]},
    },
]


def old_tls_offered(port):
    """Whether the server really speaks TLS 1.1: a client that allows it gets a session."""
    warnings.simplefilter("ignore", DeprecationWarning)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw) as session:
                return session.version() in ("TLSv1", "TLSv1.1")
    except (OSError, ssl.SSLError):
        return False


def fill(text, ports):
    for name, port in ports.items():
        text = text.replace("{%s}" % name, str(port))
    return text


def expected_stdout(case):
    out = b"Quenlit updater v1.1b\r\n"
    if case.get("list_fails"):
        return out + b"Getting update list .. \r\n\r\nPress Enter to continue...\r\n"
    out += b"Getting update list .. OK\r\n\r\n"
    for name, good in case["outcomes"]:
        out += b"Downloading: %s .. " % name.encode()
        out += b"OK\r\nUpdating: %s .. OK\r\n\r\n" % name.encode() if good else b"ERROR\r\n\r\n\r\n"
    return out + b"\r\nPress Enter to continue...\r\n"


def run_case(case, args):
    servers = {}
    root = os.path.realpath(tempfile.mkdtemp(prefix="quenlit-tls-"))
    try:
        for name, setup in case["servers"].items():
            versions = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1) if setup.get("old_tls") else None
            if not setup.get("tls", True):
                servers[name] = ScriptedServer()
                continue
            servers[name] = TlsServer(args.certs, setup.get("cert", "leaf"), args.port if name == "LIST" else 0,
                                      versions=versions, wire_piece=setup.get("wire_piece", 0),
                                      seal_by_hand=setup.get("seal_by_hand", False))
        ports = {name: server.port for name, server in servers.items()}
        list_body = "".join(fill(line, ports) + "\r\n" for line in case["lines"]).encode()
        list_target = case.get("list_target", "/quenlit/files.txt")
        for name, replies in case["replies"].items():
            for target, reply in replies.items():
                reply.data = fill(reply.data.decode("latin-1"), ports).encode("latin-1")
                target = fill(target, ports).encode()
                if isinstance(servers[name], TlsServer):
                    servers[name].replies[target] = reply
                else:
                    servers[name].set_replies({**servers[name].replies, target: reply.data})
        servers["LIST"].replies.setdefault(list_target.encode(), ok(list_body, record=case.get("list_record", 16384)))
        for server in servers.values():
            server.start()
        problems = []
        for name, setup in case["servers"].items():
            if setup.get("old_tls") and not old_tls_offered(servers[name].port):
                problems.append(f"server {name} does not offer TLS 1.0/1.1, so the case shows nothing")
        servers_requests_before = {name: len(server.requests) for name, server in servers.items()}

        app = os.path.join(root, "app")
        os.makedirs(app)
        for file, data in case.get("before", {}).items():
            Path(app, file).write_bytes(data)
        exe = os.path.join(app, os.path.basename(args.updater))
        shutil.copy2(args.updater, exe)
        proc = subprocess.run(args.wrapper + [exe], cwd=root, input=b"\n", capture_output=True,
                              timeout=RUN_TIMEOUT)
        for server in servers.values():
            server.stop()

        want = expected_stdout(case)
        if proc.stdout != want:
            problems.append(f"stdout\n  expected {want!r}\n  got      {proc.stdout!r}")
        if proc.returncode != 0:
            problems.append(f"exit code {proc.returncode}, stderr {proc.stderr[-500:]!r}")
        files = {k.decode(): v[1] if v[0] == "file" else v for k, v in snapshot(app.encode()).items()}
        files.pop(os.path.basename(exe), None)
        want_files = dict(case.get("after", case.get("before", {})))
        if files != want_files:
            for file in sorted(set(files) | set(want_files)):
                if files.get(file) != want_files.get(file):
                    problems.append(f"file {file}: expected {str(want_files.get(file))[:80]}, "
                                    f"got {str(files.get(file))[:80]}")
        for name, wanted in case.get("server_names", {}).items():
            got = servers[name].server_names
            # Handshakes of downloads at once arrive in any order.
            if args.in_flight != 1:
                got, wanted = sorted(got, key=lambda n: n or ""), sorted(wanted, key=lambda n: n or "")
            if got != wanted:
                problems.append(f"server {name} saw the names {got!r}, expected {wanted!r}")
        for name, wanted in case.get("requests", {}).items():
            got = [bytes(r) for r in servers[name].requests[servers_requests_before[name]:]]
            # Refused after the handshake (a check made by the client itself,
            # as with SChannel) leaves a session without request.
            got = [r for r in got if r]
            wanted = [fill(r.decode("latin-1"), ports).encode("latin-1") for r in wanted]
            # With several downloads at once the connections arrive in any
            # order; what is shown and saved is still checked in list order.
            if args.in_flight != 1:
                got, wanted = sorted(got), sorted(wanted)
            if got != wanted:
                problems.append(f"server {name} received {got!r}, expected {wanted!r}")
        return problems
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updater", required=True, help="https build with the list at localhost:<port>")
    parser.add_argument("--port", type=int, required=True, help="port built into the updater's list URL")
    parser.add_argument("--certs", required=True, help="folder of make_certs.py, whose ca.pem the build pins")
    parser.add_argument("--wrapper", default="", help="command that runs the program, such as wine")
    parser.add_argument("--filter", default="", help="only cases whose name contains this")
    parser.add_argument("--in-flight", type=int, default=1, help="downloads at once of the updater's build")
    args = parser.parse_args()
    args.wrapper = args.wrapper.split()
    passed = failed = skipped = 0
    for case in CASES:
        if args.filter not in case["name"]:
            continue
        if case.get("linux_only") and args.wrapper:
            print(f"skip {case['name']}: Linux only", flush=True)
            skipped += 1
            continue
        try:
            problems = run_case(case, args)
        except Exception as exc:  # a broken case is a failure, never a pass
            problems = [f"{type(exc).__name__}: {exc}"]
        tell(case["name"], problems)
        if problems:
            failed += 1
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    if skipped:
        print(f"{skipped} skipped")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
