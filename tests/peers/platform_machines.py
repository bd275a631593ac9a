"""The platform's algorithm, profile and machine routes and its machine channel, as
docs/platform-api.md defines them, added to a running platform emulator (tests.peers.platform).

    python -m tests.peers.platform_machines --port-file F --channel-port-file G --user NAME:PASSWORD ...

runs the whole emulator as a process (for the demo), with algorithms, weights files and queued
jobs given on its command line.
"""
import argparse
import asyncio
import json
import os
import re
import secrets
import signal
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

from tests.peers.platform import Platform, Reply

PUBLIC_IP = "203.0.113.7"


def _error(status, message):
    return Reply(status, json={"error": message})


class MachinesPlatform:
    """Routes on ``platform`` plus the machine channel, a `websockets` server of its own."""

    def __init__(self, platform):
        self.platform = platform
        self.profiles = {}  # token -> profile map
        self.algorithms = {}  # name -> the algorithm's map
        self.files = {}  # path under /files/ -> bytes
        self.machines = {}  # uuid -> {"uuid", "project_key", "details"}
        self.channel = Channel(self)
        self._lock = threading.Lock()
        platform.route("GET", "/users/profile/", self._profile)
        platform.route("GET", re.compile(r"/algorithms/[^/]+/"), self._algorithm)
        platform.route("GET", re.compile(r"/files/.+"), self._file)
        platform.route("GET", "/ip/", lambda request: Reply(200, body=PUBLIC_IP, headers={"Content-Type": "text/plain"}))
        machines = r"/projects/(?P<key>[^/]+)/machines/"
        platform.route("POST", re.compile(machines), self._register)
        platform.route("GET", re.compile(machines), self._list)
        platform.route("POST", re.compile(machines + r"(?P<uuid>[^/]+)/"), self._register)
        platform.route("POST", re.compile(machines + r"(?P<uuid>[^/]+)/unregister/"), self._unregister)

    def console_env(self):
        """The settings an `orvex` process needs to reach these routes and the channel."""
        return {
            "ORVEX_API_BASE_URL": self.platform.url,
            "ORVEX_MACHINE_CHANNEL_URL": self.channel.url,
            "ORVEX_PUBLIC_IP_CHECK_URL": self.platform.url + "/ip/",
            "ORVEX_MACHINE_RECONNECTION_INTERVAL": "0.2",
        }

    # ---------------------------------------------------------------- set-up by tests

    def add_algorithm(self, name, field_name="computer-vision", subfield_name="object-detection",
                      label_format="yolo_darknet", versions=("latest",), default_version="latest", weights=None):
        """``weights``: {weights name: (file name, bytes)}; served under /files/NAME/FILE."""
        offered = []
        for weights_name, (file_name, content) in (weights or {}).items():
            path = "{}/{}".format(name, file_name)
            self.files[path] = content
            offered.append({"name": weights_name, "file_name": file_name,
                            "url": "{}/files/{}".format(self.platform.url, path)})
        self.algorithms[name] = {
            "name": name, "field_name": field_name, "subfield_name": subfield_name, "label_format": label_format,
            "versions": list(versions), "default_version": default_version, "weights": offered,
        }

    def add_machine(self, project_key, details=None):
        uuid = "m-" + secrets.token_hex(6)
        with self._lock:
            self.machines[uuid] = {"uuid": uuid, "project_key": project_key, "details": details or {}}
        return uuid

    # ---------------------------------------------------------------- routes

    def _user(self, request):
        header = request.header("Authorization") or ""
        token = header[len("Token "):] if header.startswith("Token ") else None
        return token if self.platform._authorized(request) else None

    def _profile(self, request):
        token = self._user(request)
        if token is None:
            return _error(401, "invalid token.")
        profile = self.profiles.get(token)
        if profile is None:
            return _error(404, "no profile for this user.")
        return Reply(200, json=profile)

    def _algorithm(self, request):
        if self._user(request) is None:
            return _error(401, "invalid token.")
        name = request.path.split("/")[2]
        algorithm = self.algorithms.get(name)
        if algorithm is None:
            return _error(404, "algorithm {} not found".format(name))
        return Reply(200, json=algorithm)

    def _file(self, request):
        content = self.files.get(request.path[len("/files/"):])
        if content is None:
            return _error(404, "file not found")
        return Reply(200, body=content)

    def _register(self, request):
        if self._user(request) is None:
            return _error(401, "invalid token.")
        match = re.fullmatch(r"/projects/(?P<key>[^/]+)/machines/(?:(?P<uuid>[^/]+)/)?", request.path)
        key, uuid = match.group("key"), match.group("uuid")
        try:
            details = request.json().get("details")
        except (ValueError, AttributeError):
            return _error(400, "json parse error.")
        if not isinstance(details, dict):
            return Reply(400, json={"details": ["this field is required."]})
        with self._lock:
            if uuid is None:
                uuid = "m-" + secrets.token_hex(6)
            elif self.machines.get(uuid, {}).get("project_key") != key:
                return _error(404, "machine {} not found in project {}".format(uuid, key))
            self.machines[uuid] = {"uuid": uuid, "project_key": key, "details": details}
        return Reply(200, json={"uuid": uuid, "project_key": key})

    def _list(self, request):
        if self._user(request) is None:
            return _error(401, "invalid token.")
        key = request.path.split("/")[2]
        with self._lock:
            listed = [dict(m, connected=self.channel.is_connected(m["uuid"])) for m in self.machines.values()
                      if m["project_key"] == key]
        return Reply(200, json={"machines": listed})

    def _unregister(self, request):
        if self._user(request) is None:
            return _error(401, "invalid token.")
        parts = request.path.split("/")
        key, uuid = parts[2], parts[4]
        with self._lock:
            if self.machines.get(uuid, {}).get("project_key") != key:
                return _error(404, "machine {} not found in project {}".format(uuid, key))
            del self.machines[uuid]
        return Reply(200, json={})

    # ---------------------------------------------------------------- life cycle

    def start(self):
        self.channel.start()
        return self

    def stop(self):
        self.channel.stop()


class Channel:
    """The machine channel: a `websockets` server on 127.0.0.1. Machines connect with their token
    and uuid in the query; jobs queued for a machine are sent once it is connected, every message
    it sends is kept in ``received``."""

    def __init__(self, owner):
        self.owner = owner
        self.received = []  # (uuid, message) in arrival order
        self.connections = []  # (uuid, query) of every accepted connection, in order
        self._pending = {}  # uuid -> [job]
        self._open = {}  # uuid -> connection
        self._cond = threading.Condition()
        self._loop = None
        self._thread = None
        self._server = None
        self.port = None

    @property
    def url(self):
        return "ws://127.0.0.1:{}/machines/channel/".format(self.port)

    def start(self):
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self._serve())
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="machine-channel", daemon=True)
        self._thread.start()
        ready.wait(10)

    async def _serve(self):
        from websockets.asyncio.server import serve

        self._server = await serve(self._handle, "127.0.0.1", 0, process_request=self._check)
        self.port = self._server.sockets[0].getsockname()[1]

    def stop(self):
        if self._loop is None:
            return

        async def close():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(close(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._loop = None

    def _identity(self, path):
        query = parse_qs(urlsplit(path).query)
        token = (query.get("token") or [""])[0]
        uuid = (query.get("uuid") or [""])[0]
        tokens = {user["token"] for user in self.owner.platform.users.values()}
        return token, uuid, query, token in tokens and uuid in self.owner.machines

    def _check(self, connection, request):
        *_, allowed = self._identity(request.path)
        if not allowed:
            return connection.respond(403, "unknown machine or token\n")
        return None

    async def _handle(self, connection):
        token, uuid, query, _ = self._identity(connection.request.path)
        with self._cond:
            self.connections.append((uuid, {k: v[0] for k, v in query.items()}))
            self._open[uuid] = connection
            jobs, self._pending[uuid] = self._pending.get(uuid, []), []
            self._cond.notify_all()
        try:
            for job in jobs:
                await connection.send(json.dumps(job))
            async for text in connection:
                with self._cond:
                    self.received.append((uuid, json.loads(text)))
                    self._cond.notify_all()
        except Exception:  # noqa: BLE001 - a dropped connection ends this handler
            pass
        finally:
            with self._cond:
                if self._open.get(uuid) is connection:
                    del self._open[uuid]
                self._cond.notify_all()

    # ---------------------------------------------------------------- used by tests

    def is_connected(self, uuid):
        with self._cond:
            return uuid in self._open

    def send_job(self, uuid, job):
        """Sends the job now when the machine is connected, else when it connects."""
        with self._cond:
            connection = self._open.get(uuid)
            if connection is None:
                self._pending.setdefault(uuid, []).append(job)
                return
        asyncio.run_coroutine_threadsafe(connection.send(json.dumps(job)), self._loop).result(10)

    def drop(self, uuid):
        """Closes the machine's connection abruptly (no closing handshake)."""
        with self._cond:
            connection = self._open.get(uuid)
        if connection is not None:
            self._loop.call_soon_threadsafe(connection.transport.abort)

    def wait_for(self, predicate, timeout=20.0):
        """Blocks until ``predicate(received)`` is true; returns the messages."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self.received):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("channel messages so far: {!r}".format(self.received))
                self._cond.wait(left)
            return list(self.received)

    def wait_connected(self, uuid, count=1, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for u, _ in self.connections if u == uuid) < count or uuid not in self._open:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("machine {} did not connect".format(uuid))
                self._cond.wait(left)


def job(kind, channel_name, dataset, project_id="demo-project", field_path_name="computer-vision",
        subfield_path_name="object-detection", label_format="yolo_darknet"):
    """A job message as the platform sends it on the machine channel."""
    return {"type": kind, "channel_name": channel_name, "project_id": project_id, "dataset": dataset,
            "field_path_name": field_path_name, "subfield_path_name": subfield_path_name,
            "label_format": label_format}


FINAL = {"dataset_pulled", "dataset_translated"}
ENDS = {"job_refused", "job_failed"}


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs the platform emulator with its machine channel.")
    parser.add_argument("--port-file", required=True, help="receives the HTTP port")
    parser.add_argument("--channel-port-file", required=True, help="receives the machine channel's port")
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD[:TOKEN]")
    parser.add_argument("--algorithm", action="append", default=[], metavar="NAME[:WEIGHTS_NAME:FILE]")
    parser.add_argument("--dataset", metavar="NAME", help="a generated dataset served for pull jobs")
    parser.add_argument("--scratch", help="folder for the served dataset")
    parser.add_argument("--job", action="append", default=[], metavar="pull_dataset|translate_dataset:LABEL_FORMAT",
                        help="jobs sent to a machine once it registers, each after the previous one ended")
    parser.add_argument("--log", help="file that receives every channel message, one JSON line each")
    args = parser.parse_args(argv)

    platform = Platform()
    for entry in args.user:
        name, password, *token = entry.split(":", 2)
        platform.add_user(name, password, token[0] if token else None)
    host = None
    with platform:
        machines = MachinesPlatform(platform).start()
        for entry in args.algorithm:
            name, *weights = entry.split(":")
            offered = {weights[0]: (weights[1], b"weights of " + name.encode())} if len(weights) == 2 else None
            machines.add_algorithm(name, weights=offered)
        if args.dataset:
            from tests.peers.datasets import make_dataset
            from tests.peers.platform_datasets import DatasetHost

            generated = os.path.join(args.scratch, "generated")
            make_dataset(generated, images=6, width=160, height=120)
            host = DatasetHost(platform, os.path.join(args.scratch, "served")).start()
            host.load(args.dataset, generated)
            host.publish(args.dataset)
        jobs = []
        for i, entry in enumerate(args.job):
            kind, label_format = entry.split(":", 1)
            jobs.append(job(kind, "job-{}".format(i + 1), args.dataset, project_id=1,
                            field_path_name="computer-vision", subfield_path_name="object-detection",
                            label_format=label_format))
        for name, port in ((args.port_file, platform.port), (args.channel_port_file, machines.channel.port)):
            with open(name + ".partial", "w") as f:
                f.write(str(port))
            os.replace(name + ".partial", name)  # readers never see a half-written port

        done = threading.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, lambda *_: done.set())
        seen, sent = 0, 0
        while not done.wait(0.1):
            with machines.channel._cond:
                fresh = machines.channel.received[seen:]
                seen += len(fresh)
            if args.log and fresh:
                with open(args.log, "a") as f:
                    for _, message in fresh:
                        f.write(json.dumps(message) + "\n")
            ended = any(m.get("status") in FINAL or m.get("type") in ENDS for _, m in fresh)
            if machines.machines and sent < len(jobs) and (sent == 0 or ended):
                uuid = next(iter(machines.machines))
                if machines.channel.is_connected(uuid):
                    machines.channel.send_job(uuid, jobs[sent])
                    sent += 1
        machines.stop()
        if host is not None:
            host.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())


try:
    import pytest
except ImportError:  # the emulator process of the demo runs without pytest
    pytest = None

if pytest is not None:

    @pytest.fixture
    def machines_platform(platform, monkeypatch):
        """The emulator's machine routes and channel; the settings of this process point at them."""
        from orvex.__internal.utils import system

        server = MachinesPlatform(platform).start()
        monkeypatch.setenv("ORVEX_MACHINE_CHANNEL_URL", server.channel.url)
        monkeypatch.setenv("ORVEX_PUBLIC_IP_CHECK_URL", platform.url + "/ip/")
        monkeypatch.setenv("ORVEX_MACHINE_RECONNECTION_INTERVAL", "0.2")
        monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", platform.url + "/ip/")
        monkeypatch.setattr(system, "public_ip", None)
        yield server
        server.stop()
