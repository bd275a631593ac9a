"""Ctrl-C at random moments of every command's long steps, against servers that stall: the command
ends within a second with the status and the line the README gives (130 and no line, or its own
cancellation line with 0), never as a failure that is tried again, and nothing on standard error.

Each row runs a few commands side by side, each interrupted at its own random moment."""
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import threading
import time

import pexpect
import pytest

from tests.e2e.orvex_cli import ORVEX, STATUS, Cli, wait_until
from tests.e2e.test_translate import large_dataset
from tests.peers.platform import Reply
from tests.peers.platform_datasets import DatasetHost
from tests.peers.platform_machines import job
from tests.peers.stalling import Stalling

RUNS = 3
# "Within a second", with room for a machine busy with the other runs.
PROMPTLY = 1.5


def interrupted_runs(start, ready, window, runs=RUNS):
    """Starts `runs` commands side by side; each gets SIGINT a random moment (uniform in `window`,
    seconds) after ready(process) returns the output it read meanwhile. Returns (status, stdout,
    stderr, seconds from the signal to the end) of each."""
    def one(_):
        process = start()
        try:
            early = ready(process)
            time.sleep(random.uniform(*window))
            signalled = time.monotonic()
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=20)
            return process.returncode, early + out, err, time.monotonic() - signalled
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()

    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
        return list(pool.map(one, range(runs)))


# What standard error may hold: the progress bars, which are drawn there.
BAR = re.compile(r"\s*\d+%\|[^|]*\| \S+ \[[^\]]*\]\s*")


def quiet(err):
    """Nothing on standard error but progress bars."""
    return all(BAR.fullmatch(line) or not line.strip() for line in re.split(r"[\r\n]", err))


def check(ended, status, last_line, within=PROMPTLY):
    """Each run ended with `status`, its last line `last_line` (or one ending with it, for a
    dated line), nothing on standard error but progress bars, and `within` seconds of the signal."""
    for code, out, err, elapsed in ended:
        assert code == status and quiet(err), out + err
        last = out.rstrip("\n").split("\n")[-1]
        assert last == last_line or (last_line and last.endswith(" " + last_line)), out
        assert "Retrying" not in out and "Trying again" not in out, out
        assert elapsed < within, out


def after(seconds):
    def ready(process):
        time.sleep(seconds)
        return ""
    return ready


def after_line(marker):
    """Reads the command's output up to the line holding `marker`."""
    def ready(process):
        read = ""
        while marker not in read:
            line = process.stdout.readline()
            assert line, "the command ended before " + repr(marker) + ": " + read
            read += line
        return read
    return ready


def when(predicate, what):
    def ready(process):
        wait_until(lambda: predicate() or process.poll() is not None, what=what)
        assert process.poll() is None, process.communicate()
        return ""
    return ready


# ------------------------------------------------------------------------------- version check

PHASES = [("connect", "http"), ("accept", "http"), ("accept", "https"), ("head", "http"), ("body", "http")]
# Every command but setup waits for the check; a few of them, chosen at random per run.
GATED = [["ls"], ["ps"], ["logout"], ["translate", "-i", "in", "-o", "out", "-f", "paddleocr"], ["set-project", "k"]]


@pytest.mark.parametrize("phase, scheme", PHASES, ids=["-".join(p) for p in PHASES])
def test_ctrl_c_during_the_version_check(tmp_path, phase, scheme):
    with Stalling(phase) as server:
        cli = Cli(tmp_path / "home", {"ORVEX_API_BASE_URL": "{}://127.0.0.1:{}".format(scheme, server.port)})
        # Every run in the phase (each makes one connection and stalls on it).
        ready = after(0.5) if phase == "connect" else when(lambda: server.connections >= RUNS, "the connections")
        ended = interrupted_runs(lambda: cli.start(*random.choice(GATED)), ready, (0.0, 1.0))
    check(ended, 130, "")


# ------------------------------------------------------------------------------- translate

def many_files_dataset(folder):
    """A dataset of many small images: the copy of its images folders takes a while (and the
    removal of what a cancelled run copied, a moment)."""
    for split in ("train", "test", "valid"):
        (folder / split / "images").mkdir(parents=True)
        (folder / split / "labels").mkdir()
        for i in range(3000):
            (folder / split / "images" / "img_{:05}.jpg".format(i)).write_bytes(b"x" * 64)
    (folder / "manifest.json").write_text(json.dumps({"classes": [], "files": {}}))
    return folder


@pytest.fixture
def prepared(tmp_path, machines_platform):
    token = machines_platform.platform.add_user("ann", "pw")
    cli = Cli(tmp_path / "home", {"ORVEX_API_BASE_URL": machines_platform.platform.url}).prepare("ann", token)
    return cli


@pytest.mark.parametrize("layout", ["yolo_darknet", "paddleocr"])
def test_ctrl_c_during_a_translation(prepared, tmp_path, layout):
    if layout == "yolo_darknet":
        source, marker, window = many_files_dataset(tmp_path / "many"), "images to yolo_darknet folder", (0.0, 0.2)
    else:
        source, marker, window = large_dataset(tmp_path / "large"), "translating dataset to PaddleOCR", (0.0, 0.5)
    runs = iter(range(RUNS))
    lock = threading.Lock()

    def start():
        # Each run on a processor of its own, where there are enough.
        with lock:
            run = next(runs)
        command = [ORVEX, "translate", "-i", str(source), "-o", str(tmp_path / "out{}".format(run)), "-f", layout]
        if shutil.which("taskset"):
            command = ["taskset", "-c", str(run % os.cpu_count())] + command
        return subprocess.Popen(command, env=prepared.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)

    ended = interrupted_runs(start, after_line(marker), window)
    # The decode of one large image is one step that Ctrl-C does not cut short: on a busy machine
    # it alone may take a second.
    check(ended, 0, STATUS + "dataset translation cancelled", within=PROMPTLY if layout == "yolo_darknet" else 3)
    assert not any(name.startswith("out") or ".orvex-staging-" in name for name in os.listdir(str(tmp_path)))


# ------------------------------------------------------------------------------- login prompts

@pytest.mark.parametrize("prompt, args", [("username", []), ("password", ["-u", "ann"])])
def test_ctrl_c_at_the_login_prompts(tmp_path, machines_platform, prompt, args):
    env = dict(os.environ, ORVEX_HOME=str(tmp_path / "home"), ORVEX_API_BASE_URL=machines_platform.platform.url)
    assert subprocess.run([ORVEX, "setup", "-v", "1", "-s", "object-detection"], env=env, stdout=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL).returncode == 0

    def one(_):
        child = pexpect.spawn(ORVEX, ["login"] + args, env=env, encoding="utf-8", timeout=20)
        child.expect_exact(prompt)
        time.sleep(random.uniform(0.0, 0.5))
        signalled = time.monotonic()
        child.sendintr()
        child.expect(pexpect.EOF)
        elapsed = time.monotonic() - signalled
        child.close()
        return child.exitstatus, child.before.replace("\r\n", "\n"), elapsed

    with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
        ended = list(pool.map(one, range(RUNS)))
    for status, out, elapsed in ended:
        assert status == 0 and out.rstrip("\n").split("\n")[-1] == STATUS + "login cancelled", out
        assert "Traceback" not in out and elapsed < PROMPTLY


def test_ctrl_c_while_the_login_request_waits(tmp_path, machines_platform):
    platform = machines_platform.platform
    platform.reply("POST", "/auth/login/", Reply(200, json={"token": "t"}, delay=60))
    clis = [Cli(tmp_path / "home{}".format(i), {"ORVEX_API_BASE_URL": platform.url}) for i in range(RUNS)]
    for cli in clis:
        assert cli.run("setup", "-v", "1", "-s", "object-detection")[0] == 0
    lock = threading.Lock()

    def start():
        with lock:
            cli = clis.pop()
        return cli.start("login", "-u", "ann", "-p", "pw")

    ready = when(lambda: len(platform.requests_to("POST", "/auth/login/")) >= RUNS, "the login requests")
    check(interrupted_runs(start, ready, (0.0, 1.0)), 0, STATUS + "login cancelled")


# ------------------------------------------------------------------------------- connect

@pytest.fixture
def machine(tmp_path, machines_platform):
    token = machines_platform.platform.add_user("ann", "pw")
    env = machines_platform.console_env()
    # Each run is a machine of its own, with its own system folder (prepared here, one by one).
    homes = [Cli(tmp_path / "home{}".format(i), env).prepare("ann", token).home for i in range(RUNS)]
    lock = threading.Lock()

    def start(**more):
        with lock:
            home = homes.pop()
        return Cli(home, dict(env, **more)).start("connect")

    return start


MACHINES = re.compile(r"/projects/(?P<key>[^/]+)/machines/")


def test_ctrl_c_while_connect_registers(machine, machines_platform):
    machines_platform.platform.reply("POST", MACHINES, Reply(200, json={}, delay=60))
    ready = when(lambda: len(machines_platform.platform.requests_to("POST", MACHINES)) >= RUNS, "the registrations")
    check(interrupted_runs(machine, ready, (0.0, 1.0)), 130, "")


@pytest.mark.parametrize("phase", ["accept", "body"])
def test_ctrl_c_while_connect_looks_up_the_public_address(machine, phase):
    with Stalling(phase) as server:
        start = lambda: machine(ORVEX_PUBLIC_IP_CHECK_URL=server.url + "/ip/")  # noqa: E731
        ready = when(lambda: server.connections >= RUNS, "the look-ups")
        check(interrupted_runs(start, ready, (0.0, 1.0)), 130, "")


def test_ctrl_c_while_connect_opens_the_channel(machine, machines_platform):
    with Stalling("accept") as server:
        start = lambda: machine(ORVEX_MACHINE_CHANNEL_URL="ws://127.0.0.1:{}/".format(server.port))  # noqa: E731
        ready = when(lambda: server.connections >= RUNS, "the channels")
        ended = interrupted_runs(start, ready, (0.0, 1.0))
    check(ended, 0, "machine disconnected")


TASKS = re.compile(r"/tasks/[^/]+/")
MANIFEST = re.compile(r"/projects/[^/]+/datasets/image/.+/manifest/")


@pytest.mark.parametrize("stall", ["manifest task", "manifest request", "file downloads"])
def test_ctrl_c_while_a_pull_job_runs(machine, machines_platform, tmp_path, stall):
    platform, channel = machines_platform.platform, machines_platform.channel
    with DatasetHost(platform, tmp_path / "served") as host, Stalling("body") as files:
        host.put("signs", "train/images/a.jpg", b"a")
        if stall == "manifest task":  # the platform never finishes building the manifest
            polls = [{"state": "PROGRESS", "progress": {"percent": 10}, "complete": False}]
            for _ in range(RUNS):
                host.publish("signs", polls=polls)
            ready = when(lambda: len(platform.requests_to("GET", TASKS)) >= RUNS, "the manifest task's polls")
        elif stall == "manifest request":  # the request for it is never answered
            platform.reply("GET", MANIFEST, Reply(200, json={"task_id": "t"}, delay=60))
            ready = when(lambda: len(platform.requests_to("GET", MANIFEST)) >= RUNS, "the manifest requests")
        else:  # every file is served by a server that stalls in the body
            manifest = host.manifest("signs")
            manifest["files"]["train/images/a.jpg"]["url"] = files.url + "/a.jpg"
            for _ in range(RUNS):
                host.publish("signs", manifest)
            ready = when(lambda: files.connections >= RUNS, "the file downloads")

        lock, sent = threading.Lock(), set()

        def ready_all(process):
            # Every machine registered, each is sent one pull job (sent once it is connected).
            wait_until(lambda: len(machines_platform.machines) >= RUNS or process.poll() is not None,
                       what="the registrations")
            with lock:
                for uuid in set(machines_platform.machines) - sent:
                    channel.send_job(uuid, job("pull_dataset", "ch-" + uuid, "signs", project_id=7))
                    sent.add(uuid)
            return ready(process)

        ended = interrupted_runs(machine, ready_all, (0.0, 1.0))
    check(ended, 0, "machine disconnected")


# ------------------------------------------------------------------------------- the engine

@pytest.mark.parametrize("command", [["ps"], ["kill"]])
def test_ctrl_c_while_the_container_engine_does_not_answer(prepared, command):
    with Stalling("accept") as engine:
        env = dict(prepared.env, DOCKER_HOST="tcp://127.0.0.1:{}".format(engine.port))

        def start():
            return subprocess.Popen([ORVEX] + command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, stdin=subprocess.DEVNULL)

        ready = when(lambda: engine.connections >= RUNS, "the engine requests")
        check(interrupted_runs(start, ready, (0.0, 1.0)), 130, "")


# ------------------------------------------------------------------------------- install

WEIGHTS = bytes(range(256)) * 400


@pytest.mark.parametrize("stall", ["image pull", "weights"])
def test_ctrl_c_during_an_install(tmp_path, machines_platform, engine, stall):
    platform = machines_platform.platform
    token = platform.add_user("ann", "pw")
    # One algorithm per run: the runs share the engine.
    names = ["alpha{}".format(i) for i in range(RUNS)]
    for name in names:
        engine.push_algorithm(name, "1.0")
        machines_platform.add_algorithm(name, versions=["1.0"], default_version="1.0",
                                        weights={"coco": ("coco.weights", WEIGHTS)})
    files = re.compile(r"/files/.+")
    with Stalling("accept") as registry:
        env = {"ORVEX_API_BASE_URL": platform.url, "DOCKER_HOST": engine.host,
               "ORVEX_IMAGE_REGISTRY": engine.registry}
        if stall == "image pull":  # the registry takes the engine's connection and never answers
            env["ORVEX_IMAGE_REGISTRY"] = "127.0.0.1:{}".format(registry.port)
            ready = when(lambda: registry.connections >= RUNS, "the image pulls")
        else:  # the weights come slowly
            platform.reply("GET", files, Reply(200, body=WEIGHTS, piece_size=1024, piece_interval=0.5))
            ready = after_line("downloading the weights")
        clis = [(name, Cli(tmp_path / name, env).prepare("ann", token)) for name in names]
        lock = threading.Lock()

        def start():
            with lock:
                name, cli = clis.pop()
            return cli.start("install", name, "-w", "coco")

        ended = interrupted_runs(start, ready, (0.0, 1.0))
    for code, out, err, elapsed in ended:
        name = re.search(r"pulling (alpha\d) version", out).group(1)
        check([(code, out, err, elapsed)], 0, STATUS + name + " installation cancelled")
