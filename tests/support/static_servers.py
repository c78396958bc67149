"""Real static HTTP servers, run as black boxes on loopback from a
configuration of the tests' own, each serving one folder: nginx, Apache
httpd, lighttpd, BusyBox httpd and Node's serve-static. Each stops when its
context ends (and is killed after a bounded time in any case)."""

import os
import shutil
import socket
import stat
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

LIFETIME = 120
HERE = Path(__file__).resolve().parent
APACHE_MODULES = "/usr/lib/apache2/modules"
# Debian's Node modules; a Node not built by Debian does not look there itself.
NODE_PATH = "/usr/share/nodejs:/usr/lib/nodejs"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _program(name, package):
    if shutil.which(name) or os.access(f"/usr/sbin/{name}", os.X_OK):
        return None
    return f"{name} is not installed (Debian's {package}; scripts/lib/deps.sh installs it)"


def _which(name):
    return shutil.which(name) or f"/usr/sbin/{name}"


def _nginx(root, port, work):
    conf = os.path.join(work, "nginx.conf")
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    temps = " ".join(f"{kind}_temp_path {temp}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                      "scgi"))
    # Its workers read the test's private folders as the user it runs as.
    user = "user root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
  {temps}
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    return [_which("nginx"), "-p", work + "/", "-c", conf, "-e", os.path.join(work, "error.log")]


def _apache(root, port, work):
    conf = os.path.join(work, "httpd.conf")
    # Apache never serves as root: its child reads the folder as www-data
    # (see readable_by_all).
    user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""ServerRoot {work}
LoadModule mpm_prefork_module {APACHE_MODULES}/mod_mpm_prefork.so
LoadModule authz_core_module {APACHE_MODULES}/mod_authz_core.so
{user}Listen 127.0.0.1:{port}
ServerName 127.0.0.1
PidFile {work}/httpd.pid
DefaultRuntimeDir {work}
ErrorLog {work}/error.log
StartServers 1
DocumentRoot {root}
<Directory {root}>
  Require all granted
</Directory>
""")
    return [_which("apache2"), "-f", conf, "-DFOREGROUND"]


def _apache_missing():
    missing = _program("apache2", "apache2-bin")
    if missing is None and not os.path.isfile(f"{APACHE_MODULES}/mod_mpm_prefork.so"):
        missing = f"Apache's modules are not in {APACHE_MODULES} (Debian's apache2-bin)"
    return missing


def _lighttpd_conf(root, port, work, extra=""):
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{work}/error.log"
mimetype.assign = ("" => "application/octet-stream")
{extra}""")
    return ["lighttpd", "-D", "-f", conf]


def _lighttpd(root, port, work):
    # Its documented feature flag (lighttpd 1.4.65 and later) to answer
    # ranges in HTTP/1.0 requests, which it otherwise answers whole.
    return _lighttpd_conf(root, port, work, 'server.feature-flags += ("http10.range" => "enable")\n')


def _lighttpd_plain(root, port, work):
    return _lighttpd_conf(root, port, work)


def _busybox(root, port, work):
    return ["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", root]


def _node(root, port, work):
    return ["env", f"NODE_PATH={NODE_PATH}", "node", str(HERE / "node_static.js"), root, str(port)]


def _node_missing():
    missing = _program("node", "nodejs")
    if missing is None and subprocess.run(["node", "-e", "require.resolve('serve-static')"],
                                          env=dict(os.environ, NODE_PATH=NODE_PATH), capture_output=True,
                                          timeout=30).returncode != 0:
        missing = "Node's serve-static module is not installed (Debian's node-serve-static; scripts/lib/deps.sh installs it)"
    return missing


@dataclass(frozen=True)
class Server:
    """A server, how to run it, what is missing to run it, and what it does
    with the ranges of an HTTP/1.0 request, as seen from outside: whether
    it answers one range with a 206, and several with one multipart 206."""
    name: str
    make: object
    missing: object
    range_in_http10: bool
    multipart: bool


SERVERS = [
    Server("nginx", _nginx, lambda: _program("nginx", "nginx-light"), True, True),
    Server("Apache httpd", _apache, _apache_missing, True, True),
    Server("lighttpd", _lighttpd, lambda: _program("lighttpd", "lighttpd"), True, True),
    # By default: no ranges at all in HTTP/1.0.
    Server("lighttpd without http10.range", _lighttpd_plain, lambda: _program("lighttpd", "lighttpd"), False, False),
    # Both answer a request for several ranges with the whole file.
    Server("BusyBox httpd", _busybox, lambda: _program("busybox", "busybox"), True, False),
    Server("Node serve-static", _node, _node_missing, True, False),
]

NGINX = SERVERS[0]


def readable_by_all(root):
    """Lets a server whose workers run as another user read the folder at
    root: its files and folders, and a way through the folders above it."""
    for folder, _, names in os.walk(root):
        os.chmod(folder, 0o755)
        for name in names:
            os.chmod(os.path.join(folder, name), 0o644)
    for above in Path(root).resolve().parents:
        mode = above.stat().st_mode
        if not mode & stat.S_IXOTH:
            os.chmod(above, stat.S_IMODE(mode) | stat.S_IXOTH)


class StaticServer:
    """One server serving root, on port (a free one when not given); it
    can be started again after it stopped, on the same port."""

    def __init__(self, make, root, work, port=None):
        self.port = port or free_port()
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.command = make(str(root), self.port, str(work))
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(["timeout", "--kill-after=5", str(LIFETIME)] + self.command,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError(f"{self.command[0]} did not start on port {self.port}")

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()


class Nginx(StaticServer):
    """nginx serving root, which counts the requests it answered since it
    last started in its access log."""

    def __init__(self, root, work, port=None):
        super().__init__(_nginx, root, work, port)
        self.log = Path(work) / "access.log"
        self.logged = 0

    def __enter__(self):
        self.logged = self._lines()
        return super().__enter__()

    def _lines(self):
        return self.log.read_bytes().count(b"\n") if self.log.exists() else 0

    def requests(self):
        # nginx writes a request's log line once it has answered it.
        return self._lines() - self.logged


def ask(port, target, range_value):
    """An HTTP/1.0 GET of target with a Range line, as the updater asks:
    (status code, Content-Type, body length)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: {range_value}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = dict(line.split(":", 1) for line in lines[1:] if ":" in line)
    fields = {name.strip().lower(): value.strip() for name, value in fields.items()}
    return int(lines[0].split()[1]), fields.get("content-type", "").split(";")[0], len(body)


class CountingRelay:
    """Passes connections on 127.0.0.1:`port` to `target_port` and keeps,
    for each, the head of the request and the bytes the server sent back,
    for servers whose logs differ."""

    def __init__(self, target_port):
        import threading
        self.target_port = target_port
        self.exchanges = []  # [request head, status line, bytes sent] by connection, in order
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _pipe(self, source, sink, exchange, side):
        seen = b""
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                with self.lock:
                    if len(seen) < 8192:
                        seen += chunk
                        exchange[side] = seen.split(b"\r\n\r\n")[0] if side == 0 else seen.split(b"\r\n")[0]
                    if side == 1:
                        exchange[2] += len(chunk)
                sink.sendall(chunk)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _accept(self):
        import threading
        deadline = time.monotonic() + LIFETIME
        while not self.stopping and time.monotonic() < deadline:
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            exchange = [b"", b"", 0]
            with self.lock:
                self.exchanges.append(exchange)
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for args in ((client, server, exchange, 0), (server, client, exchange, 1)):
                threading.Thread(target=self._pipe, args=args, daemon=True).start()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()
