"""nginx serving a folder on 127.0.0.1, started from a generated configuration in a temporary
folder, for bulk downloads in tests and benchmarks::

    with Nginx(folder) as server:
        server.url + "/name.bin"
        server.url + "/slow/name.bin"   # the same file at 64 kB/s: a download that is caught midway

One worker process unless told (``Nginx(folder, workers=4)``).
"""
import grp
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from tests.peers.server_process import ServerProcess

CONFIG = """\
daemon off;
user {user} {group};
worker_processes {workers};
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{
    worker_connections 4096;
}}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    keepalive_requests 1000000;
    sendfile on;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {root};
        location /slow/ {{
            alias {root}/;
            limit_rate 64k;
        }}
    }}
}}
"""


def nginx_binary():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx(ServerProcess):
    def __init__(self, root, workers=1):
        self.root = os.path.abspath(root)
        self.workers = workers
        self._work = None
        self._process = None
        self.port = None

    @property
    def url(self):
        return "http://127.0.0.1:{}".format(self.port)

    def start(self, attempts=5):
        binary = nginx_binary()
        if binary is None:
            raise RuntimeError("nginx is missing: run `make system-deps`")
        self._work = tempfile.mkdtemp(prefix="orvex-nginx-")
        # Workers as this process's own user (a root master would switch them to "nobody"),
        # so they read what the caller can read.
        user = pwd.getpwuid(os.geteuid()).pw_name
        group = grp.getgrgid(os.getegid()).gr_name
        for _ in range(attempts):
            self.port = _free_port()
            config = os.path.join(self._work, "nginx.conf")
            with open(config, "w") as f:
                f.write(CONFIG.format(work=self._work, port=self.port, root=self.root, user=user, group=group,
                                      workers=self.workers))
            self._process = subprocess.Popen(
                [binary, "-p", self._work, "-c", config, "-e", os.path.join(self._work, "error.log")],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            if self._wait_ready():
                return self
            self._stop_process()  # the port was taken meanwhile: another one
        raise RuntimeError("nginx did not start; see " + os.path.join(self._work, "error.log"))

    def _wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

