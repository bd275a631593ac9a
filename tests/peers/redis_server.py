"""A real redis-server on 127.0.0.1 (an OS-chosen port), nothing persisted, for tests, benchmarks
and the demo::

    with RedisServer() as redis:
        redis.url            # "redis://127.0.0.1:<port>/0"
        redis.restart()      # the same port, an empty store: what a container restart looks like

As a process (the demo)::

    python -m tests.peers.redis_server --port-file F
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from tests.peers.server_process import ServerProcess


def redis_binary():
    return shutil.which("redis-server") or ("/usr/bin/redis-server" if os.path.exists("/usr/bin/redis-server") else None)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ping(port, timeout=0.2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


class RedisServer(ServerProcess):
    def __init__(self):
        self.port = None
        self._work = None
        self._process = None

    @property
    def url(self):
        return "redis://127.0.0.1:{}/0".format(self.port)

    def _launch(self):
        binary = redis_binary()
        if binary is None:
            raise RuntimeError("redis-server is missing: run `make system-deps`")
        self._process = subprocess.Popen(
            [binary, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", self._work, "--logfile", os.path.join(self._work, "redis.log"), "--daemonize", "no"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            if _ping(self.port):
                return True
            time.sleep(0.01)
        return False

    def start(self, attempts=5):
        self._work = tempfile.mkdtemp(prefix="orvex-redis-")
        for _ in range(attempts):
            self.port = _free_port()
            if self._launch():
                return self
            self._stop_process()  # the port was taken meanwhile: another one
        raise RuntimeError("redis-server did not start; see " + os.path.join(self._work, "redis.log"))

    def stop_process(self):
        """Stops the server but keeps its port for `start_again`."""
        self._stop_process()

    def start_again(self):
        if not self._launch():
            raise RuntimeError("redis-server did not start again on port {}".format(self.port))

    def restart(self):
        self.stop_process()
        self.start_again()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    with RedisServer() as server:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.port))
        os.replace(args.port_file + ".tmp", args.port_file)
        try:
            while not stopping:
                time.sleep(0.1)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
