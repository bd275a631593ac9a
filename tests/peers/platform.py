"""The platform's web API as a real HTTP/1.1 server on 127.0.0.1 (an OS-chosen port).

Used by the tests (fixture ``platform`` in ``tests.peers.fixtures``) and, as a process, by the
end-to-end tests and the demo::

    python -m tests.peers.platform --port-file F [--user NAME:PASSWORD[:TOKEN]] ...

Routes are looked up by (method, path); ``path`` is the request path without its query string
and a route's pattern is either that exact text or a compiled regular expression that must match
all of it. For each request the server uses, in this order: the next one-shot reply queued for
the route (``reply_once``), the route's standing reply (``reply``), the route's handler. Every
request is recorded before it is answered, refused connections excepted.
"""
import argparse
import json as jsonlib
import os
import re
import secrets
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_UNSET = object()


class Reply:
    """One answer: status, body, extra headers, and how to misbehave.

    ``json``: the body as a JSON value (sent with "Content-Type: application/json");
    ``body``: the raw body (bytes, or text sent as UTF-8); ``delay``: seconds to wait before
    answering; ``drop_after``: close the connection after this many body bytes although the whole
    length was announced (0 drops it right after the headers); ``drop``: close the connection
    without answering at all; ``piece_size``/``piece_interval``: send the body in pieces of that
    size with that pause before each; ``announce_length`` false: no "Content-Length", the end of
    the body is the end of the connection. ``headers`` may be a list of pairs, for a header that
    is sent more than once (Set-Cookie).
    """

    def __init__(self, status=200, json=_UNSET, body=b"", headers=None, delay=0.0, drop_after=None, drop=False,
                 piece_size=None, piece_interval=0.0, announce_length=True):
        self.status = status
        self.headers = list(headers) if isinstance(headers, list) else dict(headers or {})
        if json is not _UNSET:
            body = jsonlib.dumps(json)
            self.headers.setdefault("Content-Type", "application/json")
        self.body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        self.delay = delay
        self.drop_after = drop_after
        self.drop = drop
        self.piece_size = piece_size
        self.piece_interval = piece_interval
        self.announce_length = announce_length


class RecordedRequest:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # path with its query string, as sent
        self.path, _, self.query = target.partition("?")
        self.headers = headers  # [(name, value)] in the order sent
        self.body = body

    def header(self, name, default=None):
        """The first value of a header, its name matched without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_names(self):
        return [key.lower() for key, _ in self.headers]

    def json(self):
        return jsonlib.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "RecordedRequest({} {})".format(self.method, self.target)


def _matches(pattern, path):
    if isinstance(pattern, str):
        return pattern == path
    return pattern.fullmatch(path) is not None


class Platform:
    """The emulator. ``start()``/``stop()`` or use it as a context manager."""

    def __init__(self, users=None, versions=None):
        import orvex
        from orvex.__internal.connectors import config

        self.versions = {
            "on_maintenance": False,
            "python_package": orvex.PACKAGE_VERSION,
            "api": config.DEFAULT_API_VERSION,
        }
        self.versions.update(versions or {})
        self.users = {}  # username -> {"password": ..., "token": ...}
        for username, password in (users or {}).items():
            self.add_user(username, password)
        self.requests = []
        self._routes = []  # [(method, pattern, handler)]
        self._standing = {}  # (method, pattern) -> Reply
        self._once = {}  # (method, pattern) -> [Reply]
        self._refuse = 0
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self._tasks = {}  # task id -> poll bodies still to send; the last one repeats
        self._next_tasks = []  # poll scripts of the tasks the next manifest requests start
        self.route("GET", "/versions/", self._versions)
        self.route("POST", "/auth/login/", self._login)
        self.route("GET", re.compile(r"/projects/[^/]+/datasets/image/.+/manifest/"), self._manifest)
        self.route("GET", re.compile(r"/tasks/[^/]+/"), self._task)

    # ------------------------------------------------------------------ set-up by tests

    def route(self, method, pattern, handler):
        """Adds or replaces a route; ``handler(request)`` returns a ``Reply``."""
        with self._lock:
            self._routes = [r for r in self._routes if (r[0], r[1]) != (method, pattern)]
            self._routes.append((method, pattern, handler))

    def reply(self, method, pattern, reply):
        """Every later request on the route gets ``reply`` (until ``reset()``)."""
        with self._lock:
            self._standing[(method, pattern)] = reply

    def reply_once(self, method, pattern, *replies):
        """The next requests on the route get these replies, one each, in order."""
        with self._lock:
            self._once.setdefault((method, pattern), []).extend(replies)

    def refuse(self, count):
        """The next ``count`` connections are reset as soon as they are accepted."""
        with self._lock:
            self._refuse += count

    def add_user(self, username, password, token=None):
        """A platform account that can log in; returns its token."""
        token = token or secrets.token_hex(20)
        with self._lock:
            self.users[username] = {"password": password, "token": token}
        return token

    def manifest_task(self, *polls):
        """The next manifest request starts a server task whose polls get these JSON bodies in
        order, the last one again and again; returns the task's id."""
        task_id = "task-" + secrets.token_hex(4)
        with self._lock:
            self._next_tasks.append((task_id, list(polls)))
        return task_id

    def reset(self):
        """Forgets recorded requests, queued and standing replies, and pending refusals."""
        with self._lock:
            self.requests.clear()
            self._standing.clear()
            self._once.clear()
            self._refuse = 0

    # ------------------------------------------------------------------ reading what arrived

    def requests_to(self, method, pattern):
        with self._lock:
            return [r for r in self.requests if r.method == method and _matches(pattern, r.path)]

    def wait_for_requests(self, count, timeout=10.0):
        """Blocks until at least ``count`` requests have arrived; returns them."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("{} requests arrived, {} expected".format(len(self.requests), count))
                self._arrived.wait(left)
            return list(self.requests)

    # ------------------------------------------------------------------ life cycle

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:{}".format(self.port)

    def start(self):
        self._stopping.clear()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.platform = self
        self._thread = threading.Thread(
            target=self._server.serve_forever, args=(0.05,), name="platform", daemon=True
        )
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()  # ends pending delays
        self._server.shutdown()
        self._server.server_close()
        self._server.close_connections()
        self._thread.join()
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------------ serving

    def _take_refusal(self):
        with self._lock:
            if self._refuse > 0:
                self._refuse -= 1
                return True
            return False

    def _answer(self, request):
        with self._arrived:
            self.requests.append(request)
            self._arrived.notify_all()
            known = [r for r in self._routes if _matches(r[1], request.path)]
            route = next((r for r in known if r[0] == request.method), None)
            if route is None:
                if known:
                    return Reply(405, json={"error": 'method "{}" not allowed.'.format(request.method)})
                return Reply(404, json={"error": "not found."})
            key = (route[0], route[1])
            queued = self._once.get(key)
            if queued:
                return queued.pop(0)
            if key in self._standing:
                return self._standing[key]
            handler = route[2]
        return handler(request)

    # ------------------------------------------------------------------ the platform's routes

    def _versions(self, request):
        return Reply(200, json=dict(self.versions))

    def _login(self, request):
        try:
            data = request.json()
        except ValueError:
            return Reply(400, json={"error": "json parse error."})
        if not isinstance(data, dict):
            return Reply(400, json={"non_field_errors": ["invalid data."]})
        missing = {k: ["this field is required."] for k in ("username", "password") if not data.get(k)}
        if missing:
            return Reply(400, json=missing)
        with self._lock:
            user = self.users.get(data["username"])
        if user is None or not secrets.compare_digest(str(user["password"]).encode(), str(data["password"]).encode()):
            return Reply(400, json={"non_field_errors": ["unable to log in with provided credentials."]})
        return Reply(200, json={"token": user["token"]})


    def _authorized(self, request):
        header = request.header("Authorization") or ""
        with self._lock:
            tokens = {user["token"] for user in self.users.values()}
        return header.startswith("Token ") and header[len("Token "):] in tokens

    def _manifest(self, request):
        if not self._authorized(request):
            return Reply(401, json={"error": "invalid token."})
        with self._lock:
            if not self._next_tasks:
                return Reply(404, json={"error": "not found."})
            task_id, polls = self._next_tasks.pop(0)
            self._tasks[task_id] = polls
        return Reply(200, json={"task_id": task_id})

    def _task(self, request):
        if not self._authorized(request):
            return Reply(401, json={"error": "invalid token."})
        task_id = request.path.split("/")[2]
        with self._lock:
            polls = self._tasks.get(task_id)
            if not polls:
                return Reply(404, json={"error": "not found."})
            body = polls.pop(0) if len(polls) > 1 else polls[0]
        return Reply(200, json=body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args):
        super().__init__(*args)
        self._open = set()
        self._open_lock = threading.Lock()

    def process_request(self, request, client_address):
        with self._open_lock:
            self._open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._open_lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def close_connections(self):
        """Ends kept-alive connections so no handler thread outlives the server."""
        with self._open_lock:
            for request in list(self._open):
                try:
                    request.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def verify_request(self, request, client_address):
        if self.platform._take_refusal():
            # Reset rather than a clean close: the client sees the connection fail at once.
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        return True


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        platform = self.server.platform
        request = RecordedRequest(self.command, self.path, list(self.headers.items()), body)
        reply = platform._answer(request)
        if reply.delay and platform._stopping.wait(reply.delay):
            self.close_connection = True
            return
        if reply.drop:
            self.close_connection = True
            return
        self.send_response(reply.status)
        if isinstance(reply.headers, list):
            headers = list(reply.headers)
        else:
            headers = dict(reply.headers)
            headers.setdefault("Content-Type", "application/octet-stream" if reply.body else "text/plain")
            headers = list(headers.items())
        if reply.announce_length:
            headers.append(("Content-Length", str(len(reply.body))))
        else:
            self.close_connection = True
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if reply.drop_after is not None:
            self.wfile.write(reply.body[: reply.drop_after])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if self.command == "HEAD":
            return
        if reply.piece_size:
            for start in range(0, len(reply.body), reply.piece_size):
                if platform._stopping.wait(reply.piece_interval):
                    self.close_connection = True
                    return
                self.wfile.write(reply.body[start : start + reply.piece_size])
                self.wfile.flush()
            return
        self.wfile.write(reply.body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs the platform emulator until SIGTERM or Ctrl-C.")
    parser.add_argument("--port-file", required=True, help="file that receives the chosen port")
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD[:TOKEN]")
    parser.add_argument("--package-version")
    parser.add_argument("--api-version")
    parser.add_argument("--maintenance", action="store_true")
    args = parser.parse_args(argv)

    platform = Platform()
    if args.package_version is not None:
        platform.versions["python_package"] = args.package_version
    if args.api_version is not None:
        platform.versions["api"] = args.api_version
    platform.versions["on_maintenance"] = args.maintenance
    for entry in args.user:
        parts = entry.split(":", 2)
        if len(parts) < 2:
            parser.error("--user takes NAME:PASSWORD[:TOKEN]")
        platform.add_user(parts[0], parts[1], parts[2] if len(parts) == 3 else None)

    done = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: done.set())
    with platform:
        partial = args.port_file + ".partial"
        with open(partial, "w") as f:
            f.write(str(platform.port))
        os.replace(partial, args.port_file)  # readers never see a half-written port
        print(platform.url, flush=True)
        while not done.wait(0.2):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
