"""A loopback HTTP/1.0 server of static files that answers byte ranges as a
static server does: one range with a 206 and its Content-Range, several with
a multipart/byteranges body. Its ways of falling short of that can be
chosen, as real servers do: answering several ranges with the whole file,
ignoring Range altogether, sending wrong bytes in a 206, answering one range
too with a multipart/byteranges body, or sending a part twice; and a path can
redirect elsewhere, and answers to ranges can break off half way; a path's
answer can wait for the requests of other paths. Every request is logged
with the bytes of the body sent; it stops by itself."""

import socket
import socketserver
import threading
import time

from loopback_http import read_request

IO_TIMEOUT = 20
LIFETIME = 120
GATE_WAIT = 30
BOUNDARY = b"3d6b6a416f9b5"

# How the server meets a Range header.
RANGES = "ranges"
MULTI_WHOLE = "several ranges answered whole"
IGNORED = "Range ignored"
WRONG_BYTES = "wrong bytes"
MULTIPART_ALWAYS = "multipart for every range"
PART_TWICE = "a part sent twice"


def parse_ranges(header, size):
    """[(first, last)] of a "bytes=a-b,c-d" value; None when it is not one."""
    if not header.startswith("bytes="):
        return None
    ranges = []
    for part in header[len("bytes="):].split(","):
        first, _, last = part.strip().partition("-")
        if not first.isdigit() or (last and not last.isdigit()):
            return None
        first, last = int(first), int(last) if last else size - 1
        if first > last or last >= size:
            return None
        ranges.append((first, last))
    return ranges


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        request = bytearray()
        read_request(sock, request)
        if b"\r\n\r\n" not in request:
            return
        head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = head[0].split(" ")[1] if " " in head[0] else ""
        fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in head[1:] if ":" in line}
        with self.server.lock:
            reply, body_bytes, stall = self.server.answer(target.split("?")[0], fields.get("range"))
            self.server.log.append((target, fields.get("range"), body_bytes))
            self.server.asked.notify_all()
            if target.split("?")[0] == self.server.gate_path:
                # Answered once every path of the gate has been asked while
                # it waits, or after a bounded wait, which the server tells.
                def all_asked():
                    return self.server.gate_paths <= {t.split("?")[0] for t, _, _ in self.server.log}
                self.server.gate_met = self.server.asked.wait_for(all_asked, GATE_WAIT)
        pace = self.server.pace.get(target.split("?")[0])
        meter = self.server.meter if fields.get("range") else None
        if meter:
            meter.enter()
        try:
            if pace is None:
                sock.sendall(reply)
            else:
                # Slowly, as a distant server: a wait before the answer, then
                # its bytes in pieces with a pause between.
                wait, piece, pause = pace
                time.sleep(wait)
                for start in range(0, len(reply), piece):
                    if start:
                        time.sleep(pause)
                    sock.sendall(reply[start:start + piece])
            if meter:
                meter.leave()
                meter = None
            if stall:
                # Held open as a server gone quiet is, until the test lets go.
                self.server.stalled.set()
                self.server.release.wait(LIFETIME)
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        except OSError:
            pass
        finally:
            if meter:
                meter.leave()


class AtOnce:
    """Counts the answers to a Range being sent at once (from their request
    to their last byte handed to the system), over every server it is given
    to; `most` is the most there were."""

    def __init__(self):
        self.lock = threading.Lock()
        self.now = self.most = 0

    def enter(self):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)

    def leave(self):
        with self.lock:
            self.now -= 1


class RangeServer(socketserver.ThreadingTCPServer):
    """Serves `files` ({path: bytes}) on 127.0.0.1:`port`; `log` holds
    (target, Range value or None, body bytes sent) per request. `redirects`
    ({path: (status, Location)}) sends a path elsewhere. The first `cuts`
    answers to a Range end in the middle of the last range's bytes (of the
    file, when it is sent whole): closed there, or held open when `stall` is
    set (`stalled` tells that it came, `release` lets go). `pace` ({path:
    (seconds before the answer, bytes a piece, seconds between pieces)})
    sends a path's answers slowly. `gate` (path, {paths}) holds the answer to
    a path until each of the paths has been asked (`gate_met` tells whether
    they were, within GATE_WAIT seconds). `meter` (an AtOnce) counts the
    answers to a Range in flight at once."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, files, port, mode=RANGES, redirects=None, cuts=0, stall=False, pace=None, gate=None,
                 meter=None):
        self.files, self.mode, self.redirects = files, mode, redirects or {}
        self.gate_path, self.gate_paths = gate or (None, set())
        self.gate_met = None
        self.meter = meter
        self.pace = pace or {}
        self.cuts, self.stall = cuts, stall
        self.stalled, self.release = threading.Event(), threading.Event()
        self.log = []
        self.lock = threading.Lock()
        self.asked = threading.Condition(self.lock)
        super().__init__(("127.0.0.1", port), _Handler)

    def answer(self, path, range_value):
        """The reply, the bytes of its body sent, and whether it is held open."""
        reply, sent, cut = self._answer(path, range_value)
        if cut is None or range_value is None or self.cuts == 0:
            return reply, sent, False
        self.cuts -= 1
        return reply[:len(reply) - sent + cut], cut, self.stall

    def _answer(self, path, range_value):
        """The reply, the bytes of its body, and where in the body the middle
        of the last range's bytes lies (None for a reply of no range)."""
        if path in self.redirects:
            status, location = self.redirects[path]
            return (b"HTTP/1.0 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                    % (status, location.encode())), 0, None
        data = self.files.get(path)
        if data is None:
            return b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 9, None
        whole = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data
        ranges = parse_ranges(range_value, len(data)) if range_value else None
        if ranges is None or self.mode == IGNORED or (self.mode == MULTI_WHOLE and len(ranges) > 1):
            # The whole file given for a range is cut in its middle.
            return whole, len(data), len(data) // 2 if ranges is not None else None

        def part(first, last):
            piece = data[first:last + 1]
            return bytes(b ^ 0xFF for b in piece) if self.mode == WRONG_BYTES else piece
        if len(ranges) == 1 and self.mode != MULTIPART_ALWAYS:
            first, last = ranges[0]
            return (b"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                    % (first, last, len(data), last - first + 1) + part(first, last)), last - first + 1, \
                (last - first + 1) // 2
        body = b""
        middle = 0
        # A part sent twice takes the place of the last one.
        for first, last in ranges[:1] + ranges[:-1] if self.mode == PART_TWICE else ranges:
            body += (b"\r\n--" + BOUNDARY + b"\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (first, last, len(data)))
            middle = len(body) + (last - first + 1) // 2
            body += part(first, last)
        body += b"\r\n--" + BOUNDARY + b"--\r\n"
        return (b"HTTP/1.0 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + BOUNDARY +
                b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body), len(body), middle

    def __enter__(self):
        deadline = time.monotonic() + LIFETIME

        def serve():
            while time.monotonic() < deadline and not self._stopping:
                self.handle_request()
        self._stopping = False
        self.timeout = 0.1
        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping = True
        self.release.set()
        self._thread.join(LIFETIME)
        self.server_close()
