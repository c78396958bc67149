"""The scripted loopback HTTP server of every test runner: each request
target gets a scripted reply, every connection's bytes are recorded, and the
server stops by itself after a bounded time. Also the pieces of one HTTP
exchange it is made of, for runners that need them alone."""

import select
import socket
import socketserver
import ssl
import struct
import threading
import time

IO_TIMEOUT = 20        # seconds the server waits for a request or for the client to close
SERVER_LIFETIME = 120  # a server stops by itself after this, whatever happens
PIECE_PAUSE = 0.05     # between reply pieces, so they arrive as separate packets
ENDLESS_CAP = 512 << 20  # an endless reply stops here at the latest
HOLD_TIMEOUT = 10      # seconds a held reply waits at most for the connections it waits for


def read_request(sock, into):
    """Receives into the bytearray `into` until the request's header has
    ended or the client stops sending; a socket error ends it as well."""
    try:
        while b"\r\n\r\n" not in into:
            chunk = sock.recv(65536)
            if not chunk:
                return
            into += chunk
    except OSError:
        pass


def request_target(request):
    """The target of the request line, spaces inside it included; None
    without one."""
    line = bytes(request).split(b"\r\n", 1)[0]
    if b" " not in line:
        return None
    rest = line.split(b" ", 1)[1]
    cut = rest.rfind(b" HTTP/")
    return rest[:cut] if cut >= 0 else rest


def close_after_reply(sock, into=None):
    """Half-closes, then takes what the client still sends (kept in `into`
    when given) until it closes: closing on unread bytes would reset the
    connection instead."""
    try:
        sock.shutdown(socket.SHUT_WR)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return
            if into is not None:
                into += chunk
    except OSError:
        pass


def http_ok(body):
    """A complete 200 response with a Content-Length."""
    return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


NOT_FOUND = b"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"


class Reply:
    """What the server does for one request: wait `delay` seconds (after
    reading the request, or at once when `read` is false), send the pieces
    with `pause` seconds between them, then end the connection: "close"
    shuts the sending side and waits for the client to close, "drop" closes
    at once and "reset" aborts the connection with a TCP reset. A piece that
    is a function is called instead of sent, so a test can hold the reply
    there. `endless` (bytes), when given, is sent again and again after the
    pieces until the client stops taking it (or ENDLESS_CAP bytes have gone
    out). `after` (a request target, a count and at most how many seconds),
    when given, holds the reply until the server has been asked for that
    target so many times, on any connections, or that time has passed: so
    a run goes on only once another has come that far."""

    def __init__(self, pieces, pause=PIECE_PAUSE, delay=0.0, read=True, end="close", endless=None, after=None):
        if end not in ("close", "drop", "reset"):
            raise ValueError(f"unknown end of a reply: {end!r}")
        if endless is not None and not endless:
            raise ValueError("an endless body needs bytes to repeat")
        self.pieces, self.pause, self.delay, self.read, self.end = list(pieces), pause, delay, read, end
        self.endless = endless
        self.after = after


class InTurn:
    """Replies given in turn to the requests of one target; the last one
    answers every later request."""

    def __init__(self, replies):
        if not replies:
            raise ValueError("replies in turn need at least one reply")
        self.replies = [as_reply(r) for r in replies]
        self.given = 0
        self.read = self.replies[0].read

    def next(self):
        reply = self.replies[min(self.given, len(self.replies) - 1)]
        self.given += 1
        return reply


def as_reply(value):
    return value if isinstance(value, (Reply, InTurn)) else Reply([value])


class AtOnce:
    """How a server that serves several connections at once meets them.
    A connection is waiting from its accept until its reply begins; the
    server counts those (`most` is the highest count seen), and apart from
    them the requests waiting, from their end until their reply begins
    (`most_asked`), since a client may open a connection before its request.
    `take`, when given, is how many connections may wait at once: one more
    is reset at its accept. Replies are held, the first time, until
    `hold_until` requests wait or (with `take`) until one has been reset,
    for at most HOLD_TIMEOUT seconds: so a client with several downloads at
    once is seen with them all, however the machine is loaded. The counts
    drop before a reply's first byte goes out, so a client that waits for a
    reply before its next connection is never counted twice."""

    def __init__(self, hold_until=1, take=None, alone=()):
        # Targets fetched alone (an update list), never held.
        self.hold_until, self.take, self.alone = hold_until, take, tuple(alone)
        self.waiting = self.most = self.resets = 0
        self.asking = self.most_asked = 0
        self.released = False
        self.changed = threading.Condition()

    def accept(self):
        """False for a connection to reset."""
        with self.changed:
            if self.take is not None and self.waiting >= self.take:
                self.resets += 1
                self.changed.notify_all()
                return False
            self.waiting += 1
            self.most = max(self.most, self.waiting)
            self.changed.notify_all()
            return True

    def hold(self, target):
        """Whether the target comes alone (neither held nor counted as asked)."""
        if target is not None and target.startswith(self.alone) and self.alone:
            return True
        with self.changed:
            self.asking += 1
            self.most_asked = max(self.most_asked, self.asking)
            self.changed.notify_all()
            self.changed.wait_for(
                lambda: self.released or self.asking >= self.hold_until
                or (self.take is not None and self.resets > 0), HOLD_TIMEOUT)
            self.released = True
            self.changed.notify_all()
        return False

    def leave(self, asked=False):
        with self.changed:
            self.waiting -= 1
            if asked:
                self.asking -= 1


def _reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        received, slot = server.slots[sock]
        at_once = server.at_once
        if at_once is not None and not at_once.accept():
            _reset(sock)
            return
        try:
            self.serve(sock, received, slot)
        finally:
            if at_once is not None and not self.left:
                at_once.leave()

    left = False

    def begin_reply(self, target):
        if self.server.at_once is not None and not self.left:
            alone = self.server.at_once.hold(target)
            self.left = True
            self.server.at_once.leave(asked=not alone)

    def serve(self, sock, received, slot):
        server = self.server
        if server.ssl_context is not None:
            try:
                sock = server.ssl_context.wrap_socket(sock, server_side=True)
            except OSError:
                return  # the handshake failed; the connection is recorded, empty
        # "*" answers any target; a reply that does not read the request can
        # only be given that way.
        fallback = server.replies.get(b"*", server.default)
        reply = fallback
        if fallback is None or fallback.read:
            read_request(sock, received)
            reply = server.replies.get(request_target(received), fallback)
        if isinstance(reply, InTurn):
            with server.lock:
                reply = reply.next()
        if reply is None:
            reply = Reply([])
        self.begin_reply(request_target(received))
        if reply.after is not None:
            server.wait_for_target(*reply.after)
        try:
            time.sleep(reply.delay)
            for i, piece in enumerate(reply.pieces):
                if i:
                    time.sleep(reply.pause)
                if callable(piece):
                    piece()
                else:
                    sock.sendall(piece)
                    server.sent[slot] += len(piece)
            while reply.endless is not None and server.sent[slot] < ENDLESS_CAP:
                sock.sendall(reply.endless)
                server.sent[slot] += len(reply.endless)
            if reply.end != "close":
                if reply.pieces:
                    time.sleep(reply.pause)
                if reply.end == "reset":
                    _reset(sock)
                    return
                # Closed here: the server's own close would half-close first.
                sock.close()
                return
            if isinstance(sock, ssl.SSLSocket):
                # TLS ends with close_notify both ways first; what follows
                # on the bare connection is not the request's.
                close_after_reply(sock.unwrap())
            else:
                # What the client still sends is recorded too.
                close_after_reply(sock, received)
        except OSError:
            pass


class ScriptedServer(socketserver.TCPServer):
    """Listens on `host` (127.0.0.1 or ::1) at `port` (0: any free one) and
    serves every connection it accepts.

    `replies` maps a request target to a Reply or to bytes sent whole;
    target b"*" answers every target that has none, and so does `default`
    (bytes or a Reply; without either the connection is closed unanswered).
    `requests` holds, per connection, every byte the client sent, and
    `sent` the number of bytes the server sent.
    `ssl_context` (an ssl.SSLContext), when given, wraps every accepted
    connection, so the same scripts serve over TLS.
    Every connection is served on a thread of its own, so one that sits
    idle holds up no other; `requests` keeps the order of the accepts, and
    replies in turn go in the order their requests came.
    `at_once` (an AtOnce), when given, counts the connections at once and
    holds the first replies until enough have come.
    Used as a context manager it serves from entry to exit."""
    allow_reuse_address = True
    timeout = 0.1
    request_queue_size = 64

    def __init__(self, replies=None, port=0, host="127.0.0.1", default=None, ssl_context=None, at_once=None):
        self.at_once = at_once
        self._handlers = []
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.replies = {}
        self.set_replies(replies or {})
        self.default = None if default is None else as_reply(default)
        self.ssl_context = ssl_context
        self.requests = []
        self.sent = []
        self.connections = 0
        self.slots = {}  # an open connection's socket: (its bytes received, its number)
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        super().__init__((host, port), _Handler)
        self.port = self.server_address[1]

    def wait_for_target(self, target, times=1, timeout=IO_TIMEOUT):
        """Whether the server has been asked for `target` `times` times,
        waiting for that for at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if sum(request_target(r) == target and b"\r\n\r\n" in r for r in self.requests) >= times:
                    return True
            time.sleep(0.01)
        return False

    def set_replies(self, replies):
        self.replies = {target: as_reply(reply) for target, reply in replies.items()}

    def start(self):
        deadline = time.monotonic() + SERVER_LIFETIME

        def serve():
            while not self._stop.is_set() and time.monotonic() < deadline:
                self.handle_request()
        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(SERVER_LIFETIME)
            self._thread = None
        # A connection that never sent a request (one a client opened and
        # left) is not waited for: its handler would sit out its read.
        with self.lock:
            for sock, (received, _) in self.slots.items():
                if b"\r\n\r\n" not in received:
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        end = time.monotonic() + IO_TIMEOUT + HOLD_TIMEOUT
        for handler in self._handlers:
            handler.join(max(0.0, end - time.monotonic()))
        self.server_close()

    def process_request(self, request, client_address):
        # Recorded here, on the accepting thread, so the order is the accepts'.
        with self.lock:
            self.connections += 1
            received = bytearray()
            self.requests.append(received)
            self.sent.append(0)
            self.slots[request] = (received, len(self.sent) - 1)

        def serve():
            try:
                self.finish_request(request, client_address)
            finally:
                with self.lock:
                    del self.slots[request]
                self.shutdown_request(request)
        handler = threading.Thread(target=serve, daemon=True)
        self._handlers = [h for h in self._handlers if h.is_alive()]
        self._handlers.append(handler)
        handler.start()

    def handle_error(self, request, client_address):
        pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class FullListener:
    """A listener on 127.0.0.1:`port` (any free one for 0) whose accept queue
    is full: Linux drops every further SYN, so a connect to it gets no answer
    at all. `full` tells whether it got there."""

    def __init__(self, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.clients = []
        self.full = False
        while not self.full and len(self.clients) < 16:
            client = socket.socket()
            client.setblocking(False)
            try:
                client.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.clients.append(client)
            self.full = not select.select([], [client], [], 0.2)[1]

    def close(self):
        for client in self.clients:
            client.close()
        self.listener.close()
