"""A server that stalls a client in one phase of an HTTP request, for Ctrl-C tests.

    with Stalling("head") as server:
        url = server.url + "/versions/"

Phases:
- ``connect``: the listening queue is full, so the client's connection is never accepted (its
  SYN goes unanswered);
- ``accept``: the connection is accepted and nothing is ever read or sent (over https:// this is
  a TLS handshake that never ends);
- ``head``: the request is read, then part of a reply head is sent, and no more;
- ``body``: a whole head announcing 100000 bytes is sent, then 10 of them, and no more.

``connections`` counts the connections accepted so far.
"""
import socket
import threading

PHASES = ("connect", "accept", "head", "body")


class Stalling:
    def __init__(self, phase):
        assert phase in PHASES, phase
        self.phase = phase
        self.connections = 0
        self._held = []
        self._stop = threading.Event()
        self._socket = None
        self._thread = None

    @property
    def port(self):
        return self._socket.getsockname()[1]

    @property
    def url(self):
        return "http://127.0.0.1:{}".format(self.port)

    def start(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        if self.phase == "connect":
            self._socket.listen(0)
            # Connections of our own fill the queue; nobody accepts them.
            for _ in range(3):
                filler = socket.socket()
                filler.setblocking(False)
                try:
                    filler.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                self._held.append(filler)
            return self
        self._socket.listen(64)
        self._socket.settimeout(0.1)
        self._thread = threading.Thread(target=self._serve, name="stalling-" + self.phase, daemon=True)
        self._thread.start()
        return self

    def _serve(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._socket.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            self._held.append(connection)
            if self.phase == "accept":
                continue
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        received = b""
        try:
            while b"\r\n\r\n" not in received:
                piece = connection.recv(4096)
                if not piece:
                    return
                received += piece
            if self.phase == "head":
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
            else:
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: 100000\r\n\r\n" + b" " * 10)
        except OSError:
            pass

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        for held in self._held:
            held.close()
        self._socket.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
