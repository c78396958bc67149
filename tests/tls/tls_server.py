"""A scripted loopback TLS server for the https tests: every connection on
a thread of its own, a reply per request target, and full control over
what goes on the wire, which wrapping a socket does not give: the
certificate it shows, the TLS versions it offers, the size of its records
and of its TCP pieces (the handshake's too), whether it ends the session
with close_notify before it closes, and records without data. Plain HTTP comes from the shared scripted
server."""

import os
import socket
import ssl
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from loopback_http import IO_TIMEOUT, SERVER_LIFETIME, close_after_reply, request_target  # noqa: E402
from tls_records import ALERT, APPLICATION_DATA, CIPHERS, CLOSE_NOTIFY, ServerSealer, hello_random  # noqa: E402


class Reply:
    """What the server answers: the bytes, cut into records of at most
    `record` bytes, and how the connection ends: "close_notify" (the orderly
    end of the session, then the close), "tcp_close" (a close without
    close_notify) or "reset". With empty_records, every record is followed
    by one without data (a server that seals records by hand only)."""

    def __init__(self, data, end="close_notify", record=16384, empty_records=False):
        self.data = data
        self.end = end
        self.record = record
        self.empty_records = empty_records


class TlsServer:
    def __init__(self, certs, cert="leaf", port=0, versions=None, wire_piece=0, seal_by_hand=False):
        """certs: the folder of make_certs.py; cert: the name of the chain
        and key shown; versions: (minimum, maximum) ssl.TLSVersion values;
        wire_piece: when set, every piece sent is at most this many bytes,
        handshake included, each sent on its own; seal_by_hand: TLS 1.2 with
        AES-GCM and a key log, so that replies can be sealed by hand."""
        self.replies = {}
        self.requests = []
        self.handshake_failures = 0
        # The name each client hello carried (SNI), None for a hello without one.
        self.server_names = []
        self.wire_piece = wire_piece
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if versions:
            # Old versions need the lowest security level of OpenSSL.
            warnings.simplefilter("ignore", DeprecationWarning)
            self.context.set_ciphers("DEFAULT:@SECLEVEL=0")
            self.context.minimum_version, self.context.maximum_version = versions
        self.keylog = None
        if seal_by_hand:
            handle, self.keylog = tempfile.mkstemp(prefix="quenlit-keylog-")
            os.close(handle)
            self.context.maximum_version = ssl.TLSVersion.TLSv1_2
            self.context.set_ciphers(CIPHERS)
            self.context.keylog_filename = self.keylog
        self.context.sni_callback = lambda _session, name, _context: self.server_names.append(name)
        self.context.load_cert_chain(str(Path(certs) / f"{cert}.pem"), str(Path(certs) / f"{cert}.key"))
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(8)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._open = {}  # an open connection: whether its request has come
        self._handlers = []
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(SERVER_LIFETIME)
        # A connection a client opened and never asked on is not waited for.
        with self._lock:
            for conn, asked in self._open.items():
                if not asked:
                    try:
                        conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        end = time.monotonic() + IO_TIMEOUT
        for handler in self._handlers:
            handler.join(max(0.0, end - time.monotonic()))
        self._listener.close()
        if self.keylog:
            try:
                os.unlink(self.keylog)
            except OSError:
                pass

    def _serve(self):
        deadline = time.monotonic() + SERVER_LIFETIME
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            with self._lock:
                self._open[conn] = False
            handler = threading.Thread(target=self._serve_one, args=(conn,), daemon=True)
            self._handlers = [h for h in self._handlers if h.is_alive()]
            self._handlers.append(handler)
            handler.start()

    def _serve_one(self, conn):
        with conn:
            conn.settimeout(IO_TIMEOUT)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                self._serve_tls(conn)
            except (OSError, EOFError, ssl.SSLError):
                pass
            finally:
                with self._lock:
                    del self._open[conn]

    def _send(self, conn, data):
        piece = self.wire_piece or len(data)
        for at in range(0, len(data), max(piece, 1)):
            conn.sendall(data[at:at + piece])
            if self.wire_piece:
                time.sleep(0.001)  # so that the pieces arrive apart

    def _serve_tls(self, conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        session = self.context.wrap_bio(incoming, outgoing, server_side=True)
        hellos = []  # the first bytes each way: the client's hello, then the server's

        def flush():
            data = outgoing.read()
            if data:
                if len(hellos) == 1:
                    hellos.append(data)
                self._send(conn, data)

        def feed():
            data = conn.recv(65536)
            if not data:
                raise EOFError
            if not hellos:
                hellos.append(data)
            incoming.write(data)

        while True:
            try:
                session.do_handshake()
                flush()
                break
            except ssl.SSLWantReadError:
                flush()
                feed()
            except ssl.SSLError:
                flush()
                with self._lock:
                    self.handshake_failures += 1
                return
        received = bytearray()
        self.requests.append(received)
        while b"\r\n\r\n" not in received:
            try:
                received += session.read(65536)
            except ssl.SSLWantReadError:
                flush()
                feed()
            except ssl.SSLZeroReturnError:
                break
        with self._lock:
            self._open[conn] = True
        reply = self.replies.get(request_target(received))
        if reply is None:
            reply = Reply(b"HTTP/1.0 404 Not Found\r\n\r\n")
        end = reply.end
        if reply.empty_records:
            with open(self.keylog, encoding="ascii") as log:
                sealer = ServerSealer(log.read(), hello_random(hellos[0]), hello_random(hellos[1]),
                                      session.cipher()[0])
            for at in range(0, len(reply.data), reply.record):
                self._send(conn, sealer.seal(APPLICATION_DATA, reply.data[at:at + reply.record]) +
                           sealer.seal(APPLICATION_DATA, b""))
            if end == "close_notify":
                self._send(conn, sealer.seal(ALERT, CLOSE_NOTIFY))
                end = "tcp_close"  # sealed by hand already
        else:
            for at in range(0, len(reply.data), reply.record):
                session.write(reply.data[at:at + reply.record])
                flush()
        if end == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return
        if end == "close_notify":
            try:
                session.unwrap()
            except (ssl.SSLWantReadError, ssl.SSLError):
                pass
            flush()
        close_after_reply(conn)
