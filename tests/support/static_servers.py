"""Real static HTTP servers, run as black boxes on loopback from a
configuration of the tests' own, each serving one folder: nginx, lighttpd
and BusyBox httpd, those of them that are installed. Each stops when its
context ends (and is killed after a bounded time in any case)."""

import os
import shutil
import socket
import subprocess
import time

LIFETIME = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _nginx(root, port, work):
    conf = os.path.join(work, "nginx.conf")
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    user = "user root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body; proxy_temp_path {temp}/proxy; fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi; scgi_temp_path {temp}/scgi;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    return ["nginx", "-p", work + "/", "-c", conf, "-e", os.path.join(work, "error.log")]


def _lighttpd(root, port, work):
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{work}/error.log"
mimetype.assign = ("" => "application/octet-stream")
""")
    return ["lighttpd", "-D", "-f", conf]


def _busybox(root, port, work):
    return ["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", root]


# (name, program, command maker, whether it answers Range in an HTTP/1.0
# request: lighttpd answers such a request with the whole file).
SERVERS = [("nginx", "nginx", _nginx, True), ("lighttpd", "lighttpd", _lighttpd, False),
           ("BusyBox httpd", "busybox", _busybox, True)]


def installed():
    """The servers of SERVERS whose program is there: (name, command maker, ranges)."""
    return [(name, make, ranges) for name, program, make, ranges in SERVERS if shutil.which(program)]


class StaticServer:
    def __init__(self, make, root, work):
        self.port = free_port()
        os.makedirs(work, exist_ok=True)
        self.command = make(root, self.port, work)
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(["timeout", "--kill-after=5", str(LIFETIME)] + self.command,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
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


class CountingRelay:
    """Passes connections on 127.0.0.1:`port` to `target_port` and counts the
    bytes the server sent back, for servers whose logs differ."""

    def __init__(self, target_port):
        import threading
        self.target_port = target_port
        self.sent = 0
        self.requests = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _pipe(self, source, sink, count):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                if count:
                    with self.lock:
                        self.sent += len(chunk)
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
            with self.lock:
                self.requests += 1
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for args in ((client, server, False), (server, client, True)):
                threading.Thread(target=self._pipe, args=args, daemon=True).start()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()
