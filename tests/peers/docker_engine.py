"""A real Docker engine (Debian's dockerd) and a local image registry (Debian's docker-registry),
both started for the test session in a scratch folder and stopped after it.

The engine runs without a bridge network and without firewall rules, so it changes nothing on
the host's network; containers get no network of their own, which the algorithm images of the
tests do not need. Algorithm images are made offline: a busybox root file system imported into
the engine, then pushed to the registry on 127.0.0.1.

    python -m tests.peers.docker_engine --env-file F   # for the demo: runs until SIGTERM
"""
import argparse
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

import pytest

BUSYBOX = "/bin/busybox"
APPLETS = ("sh", "sleep", "echo", "cat", "ls")
START_TIMEOUT = 30.0
# An algorithm stand-in that ends at once on the stop signal (a bare sleep as process 1 would not).
SERVE = ("sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait")


class EngineUnavailable(RuntimeError):
    pass


def _busybox_root():
    """A tar of a root file system holding busybox and a few of its applets."""
    if not os.path.isfile(BUSYBOX):
        raise EngineUnavailable("{} is missing: install Debian's busybox-static".format(BUSYBOX))
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        folder = tarfile.TarInfo("bin")
        folder.type = tarfile.DIRTYPE
        folder.mode = 0o755
        tar.addfile(folder)
        tar.add(BUSYBOX, arcname="bin/busybox")
        for applet in APPLETS:
            link = tarfile.TarInfo("bin/" + applet)
            link.type = tarfile.SYMTYPE
            link.linkname = "busybox"
            tar.addfile(link)
    return data.getvalue()


class DockerEngine:
    def __init__(self):
        self.root = None
        self.socket = None
        self.registry = None  # "127.0.0.1:PORT"
        self._dockerd = None
        self._registry = None
        self._client = None

    @property
    def host(self):
        return "unix://" + self.socket

    def client(self):
        if self._client is None:
            import docker

            self._client = docker.DockerClient(base_url=self.host, version="auto")
        return self._client

    def start(self):
        if os.geteuid() != 0:
            raise EngineUnavailable("the test container engine needs root to start dockerd")
        for program in ("dockerd", "docker-registry"):
            if shutil.which(program) is None and not os.path.exists("/usr/bin/" + program):
                raise EngineUnavailable("{} is missing: run scripts/install-deps.sh".format(program))
        # A short folder: the engine's unix sockets live under it.
        self.root = tempfile.mkdtemp(prefix="ovx", dir="/tmp")
        self.socket = os.path.join(self.root, "sock")
        try:
            self._start_registry()
            self._start_dockerd()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_registry(self):
        config = os.path.join(self.root, "registry.yml")
        with open(config, "w") as f:
            f.write(
                "version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n    rootdirectory: {}\n"
                "http:\n  addr: 127.0.0.1:0\n".format(os.path.join(self.root, "registry"))
            )
        log_path = os.path.join(self.root, "registry.log")
        log = open(log_path, "wb")
        self._registry = subprocess.Popen(
            ["/usr/bin/docker-registry", "serve", config], stdout=log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
        )
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                found = re.search(rb"listening on 127\.0\.0\.1:(\d+)", f.read())
            if found:
                self.registry = "127.0.0.1:" + found.group(1).decode()
                return
            if self._registry.poll() is not None:
                break
            time.sleep(0.05)
        raise EngineUnavailable("the image registry did not start: " + _tail(log_path))

    def _start_dockerd(self):
        log_path = os.path.join(self.root, "dockerd.log")
        log = open(log_path, "wb")
        self._dockerd = subprocess.Popen(
            [
                "dockerd", "--data-root", os.path.join(self.root, "data"), "--exec-root",
                os.path.join(self.root, "exec"), "--pidfile", os.path.join(self.root, "pid"), "-H", self.host,
                "--iptables=false", "--ip6tables=false", "--bridge=none", "--storage-driver=vfs",
            ],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        )
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._dockerd.poll() is not None:
                break
            if os.path.exists(self.socket):
                try:
                    self.client().ping()
                    return
                except Exception:  # noqa: BLE001 - not answering yet
                    self._client = None
            time.sleep(0.1)
        raise EngineUnavailable("dockerd did not start: " + _tail(log_path))

    def push_algorithm(self, name, tag="latest", command=SERVE):
        """Makes the image orvex/NAME:TAG and pushes it to the registry (no copy stays in the engine)."""
        import json

        repository = "{}/orvex/{}".format(self.registry, name)
        api = self.client().api
        api.import_image_from_data(
            _busybox_root(), repository=repository, tag=tag, changes=["CMD " + json.dumps(list(command))]
        )
        for event in api.push(repository, tag=tag, stream=True, decode=True):
            if "error" in event:
                raise RuntimeError(event["error"])
        api.remove_image("{}:{}".format(repository, tag), force=True)
        return repository

    def make_local_image(self, reference, command=SERVE):
        """An image in the engine only, under any reference (for containers that are not algorithms)."""
        import json

        repository, _, tag = reference.rpartition(":")
        self.client().api.import_image_from_data(
            _busybox_root(), repository=repository, tag=tag, changes=["CMD " + json.dumps(list(command))]
        )

    def clear(self):
        """Removes every container and image, so the next test starts from an empty engine."""
        client = self.client()
        for container in client.containers.list(all=True):
            container.remove(force=True)
        for image in client.images.list():
            client.images.remove(image.id, force=True)

    def stop(self):
        if self._client is not None:
            try:
                for container in self._client.containers.list(all=True):
                    container.remove(force=True)
            except Exception:  # noqa: BLE001 - the engine may be gone already
                pass
            self._client.close()
            self._client = None
        for process in (self._dockerd, self._registry):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._dockerd = self._registry = None
        if self.root:
            subprocess.run(["umount", "-R", "-l", os.path.join(self.root, "exec")], stderr=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, check=False)
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


def _tail(path, size=600):
    try:
        with open(path, "rb") as f:
            return f.read()[-size:].decode("utf-8", "replace").strip()
    except OSError:
        return "(no log)"


@pytest.fixture(scope="session")
def docker_engine():
    engine = DockerEngine()
    try:
        engine.start()
    except EngineUnavailable as error:
        pytest.fail("the container engine for the tests could not start: {}".format(error), pytrace=False)
    yield engine
    engine.stop()


@pytest.fixture
def engine(docker_engine, monkeypatch):
    """The session's engine, emptied for this test; DOCKER_HOST and the image registry point at it."""
    docker_engine.clear()
    monkeypatch.setenv("DOCKER_HOST", docker_engine.host)
    monkeypatch.setenv("ORVEX_IMAGE_REGISTRY", docker_engine.registry)
    yield docker_engine
    docker_engine.clear()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs a scratch container engine and registry until SIGTERM.")
    parser.add_argument("--env-file", required=True, help="receives DOCKER_HOST and ORVEX_IMAGE_REGISTRY lines")
    parser.add_argument("--algorithm", action="append", default=[], metavar="NAME[:TAG]")
    args = parser.parse_args(argv)
    engine = DockerEngine().start()
    try:
        for entry in args.algorithm:
            name, _, tag = entry.partition(":")
            engine.push_algorithm(name, tag or "latest")
        partial = args.env_file + ".partial"
        with open(partial, "w") as f:
            f.write("DOCKER_HOST={}\nORVEX_IMAGE_REGISTRY={}\n".format(engine.host, engine.registry))
        os.replace(partial, args.env_file)
        done = threading.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, lambda *_: done.set())
        while not done.wait(0.2):
            pass
    finally:
        engine.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
