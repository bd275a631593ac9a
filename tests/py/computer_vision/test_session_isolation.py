"""Sessions one after the other on one algorithm server, whose events name no session and which goes
on with a run that its client left: a session takes only its own run's events, whatever the
earlier one did; a second program is told; Ctrl-C and fork() at any moment."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from orvex.computer_vision.object_detection import algorithm as algorithm_module
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.exceptions import DetectionError
from orvex.computer_vision.object_detection.utils import Video
from tests.peers.algorithm_server import AlgorithmServerProcess
from tests.peers.media_files import frames_in, placed_client
from tests.peers.sample_detector import bright_regions

FRAMES = 12  # clip.avi
WAITING = "is finishing an earlier run of this program; waiting for it to end..."
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PROGRAM_ENV = dict(os.environ, PYTHONPATH=REPO)


def own_frame(frame, detections):
    """The detections are those of this very frame."""
    return [box["x"] for box in bright_regions(frame)] == [box["x"] for box in detections]


# Ways to leave a run that the server goes on with for about a second.
def leave_stream(client, folder):
    for index, _ in enumerate(client.detect(Video("long.avi"))):
        if index == 1:
            break


def leave_training(client, folder):
    for _ in client.train("shapes", "first", {"epochs": 20, "delay": 0.05}):
        break


def interrupt_file(client, folder):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    assert client.detect(Video("long.avi"), output=str(folder / "first.avi")) is None
    timer.join()


LEAVE = {"stream": leave_stream, "training": leave_training, "file interrupted": interrupt_file}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("first", LEAVE)
@pytest.mark.parametrize("second", ["stream", "file", "training"])
def test_a_session_after_one_left_early_gets_only_its_own_run(peer, tmp_path, capsys, first, second):
    client = placed_client(peer.url, 0.004)
    LEAVE[first](client, tmp_path)
    capsys.readouterr()
    if second == "stream":
        items = list(client.detect(Video("clip.avi")))
        assert len(items) == FRAMES and all(own_frame(frame, detections) for frame, detections in items)
    elif second == "file":
        # More detections than frames would raise: it took none of the earlier run's.
        assert client.detect(Video("clip.avi"), output=str(tmp_path / "second.avi")) is None
        assert frames_in(tmp_path / "second.avi") == FRAMES
    else:
        records = list(client.train("shapes", "second", {"epochs": 3}))
        assert [(record["experiment"], record["epoch"]) for record in records] == [("second", 1), ("second", 2),
                                                                                   ("second", 3)]
    # One line tells why the session waited; a stream's start replaces an earlier stream's run.
    assert capsys.readouterr().out.count(WAITING) == (0 if (first, second) == ("stream", "stream") else 1)
    assert not algorithm_module._busy_servers


@pytest.fixture
def plain_ctrl_c():
    """Python's own Ctrl-C handling: a plain python-socketio client made earlier in this process
    (the worker tests' observer) installs a handler that disconnects every client on Ctrl-C."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.timeout(60)
def test_ctrl_c_ends_the_wait_for_an_earlier_run(peer, tmp_path, plain_ctrl_c):
    client = placed_client(peer.url, 0.0)
    for _ in client.train("shapes", "first", {"epochs": 30, "delay": 0.05}):
        break
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        client.train("shapes", "second")
    assert time.monotonic() - started < 2
    assert algorithm_module._busy_servers  # the earlier run is still awaited, and then let go
    deadline = time.monotonic() + 30
    while algorithm_module._busy_servers:
        assert time.monotonic() < deadline
        time.sleep(0.02)


SECOND_PROGRAM = """
import sys
from tests.peers.sample_detector import bright_regions
from orvex.__internal.utils import log
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.utils import Video
log.enabled = False
client = ObjectDetectionAlgorithm("f", "s", "sample", sys.argv[1], False, "x")
items = list(client.detect(Video("clip.avi")))
print(len(items), all([box["x"] for box in bright_regions(frame)] == [box["x"] for box in detections]
                      for frame, detections in items))
"""


@pytest.mark.timeout(60)
def test_a_second_program_on_the_server_ends_the_first_with_a_clear_error(peer, media_root, capsys):
    client = placed_client(peer.url, 0.01)
    sequence = client.detect(Video("long.avi"))
    taken = [next(sequence), next(sequence)]
    other = subprocess.run([sys.executable, "-c", SECOND_PROGRAM, peer.url], capture_output=True, text=True,
                           cwd=media_root, env=PROGRAM_ENV, timeout=40)
    assert (other.returncode, other.stdout, other.stderr) == (0, f"{FRAMES} True\n", "")
    with pytest.raises(DetectionError, match="another program is using the server"):
        for frame, detections in sequence:
            taken.append((frame, detections))
    assert all(own_frame(frame, detections) for frame, detections in taken)
    assert "ERROR:" in capsys.readouterr().out


# The start of the programs below: a client placed on the CPU of the server named first, each
# detection slowed by the delay named second, with the console quiet.
PROGRAM_PRELUDE = """
import os, random, signal, sys, threading, time
from tests.peers.media_files import placed_client
from tests.peers.sample_detector import bright_regions
from orvex.__internal.utils import log
from orvex.computer_vision.object_detection.exceptions import DetectionError
from orvex.computer_vision.object_detection.utils import Video
log.enabled = False
client = placed_client(sys.argv[1], float(sys.argv[2]))
"""


INTERRUPTED_FILES = PROGRAM_PRELUDE + """
faults = []
for round in range(int(sys.argv[3])):
    output = f"out{round}.avi"
    timer = threading.Timer(random.uniform(0, 0.02), os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        client.detect(Video("clip.avi"), output=output)
    except KeyboardInterrupt:
        pass  # before the detection took Ctrl-C over
    try:
        timer.join()
    except RuntimeError:
        pass  # Ctrl-C came before the timer had started
    def state():
        return os.path.exists(output) and (os.path.getsize(output), os.stat(output).st_mtime_ns)
    after = state()
    if after:
        Video(output)  # a whole file, however short
    time.sleep(0.3)
    if state() != after:
        faults.append(round)
print("written after detect returned:", faults)
"""


@pytest.mark.timeout(120)
def test_ctrl_c_in_the_first_ms_of_a_file_detection_leaves_nothing_written_after(peer, media_root, tmp_path):
    os.symlink(media_root / "clip.avi", tmp_path / "clip.avi")
    result = subprocess.run([sys.executable, "-c", INTERRUPTED_FILES, peer.url, "0.01", "30"],
                            capture_output=True, text=True, cwd=tmp_path, env=PROGRAM_ENV, timeout=110)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "written after detect returned: []\n"


FORKS = PROGRAM_PRELUDE + """
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
other = ObjectDetectionAlgorithm("f", "s", "sample", sys.argv[4], False, "x")
for round in range(int(sys.argv[3])):
    sequences, frames = [], []
    def stream():
        sequences.append(client.detect(Video("long.avi")))
        for frame, detections in sequences[0]:
            frames.append([box["x"] for box in bright_regions(frame)] == [box["x"] for box in detections])
    thread = threading.Thread(target=stream)
    thread.start()
    time.sleep(random.uniform(0, 0.4))
    child = os.fork()
    if child == 0:
        refused = "none"
        if sequences:
            try:
                next(sequences[0])
            except DetectionError as error:
                refused = "refused" if "parent process" in str(error) else str(error)
        records = list(other.train("shapes", "child", {"epochs": 2}))
        print("child", len(records), refused, flush=True)
        sys.exit(0)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(child, 9)
            print("child hung", flush=True)
            deadline = float("inf")  # reaped on the next look
        time.sleep(0.01)
    thread.join()
    print("parent", len(frames), all(frames), "child status", os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.timeout(180)
def test_fork_while_a_session_runs_in_another_thread(peer, media_root):
    with AlgorithmServerProcess(media_root) as other:
        result = subprocess.run([sys.executable, "-c", FORKS, peer.url, "0.003", "8", other.url], capture_output=True,
                                text=True, cwd=media_root, timeout=170, env=PROGRAM_ENV)
    assert result.stderr == "" and result.returncode == 0
    lines = result.stdout.splitlines()
    assert len(lines) == 16 and "child hung" not in lines
    for child, parent in zip(lines[0::2], lines[1::2]):
        assert child in ("child 2 refused", "child 2 none")
        assert parent == "parent 240 True child status 0"


MIXED_ROUNDS = PROGRAM_PRELUDE + """
random.seed(int(sys.argv[4]))
foreign = []
for round in range(int(sys.argv[3])):
    kind = random.choice(["stream", "training", "file"])
    timer = threading.Timer(random.uniform(0, 0.15), os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        if kind == "stream":
            for frame, detections in client.detect(Video("long.avi")):
                if [box["x"] for box in bright_regions(frame)] != [box["x"] for box in detections]:
                    foreign.append((round, kind))
        elif kind == "training":
            for record in client.train("shapes", f"round {round}", {"epochs": 30, "delay": 0.005}):
                if record["experiment"] != f"round {round}":
                    foreign.append((round, kind))
        else:
            client.detect(Video("long.avi"), output="out.avi")
    except KeyboardInterrupt:
        pass
    timer.cancel()
    try:
        timer.join()
    except RuntimeError:
        pass  # Ctrl-C came before the timer had started
print("rounds that took another run's items:", foreign)
"""


@pytest.mark.timeout(170)
def test_sessions_ended_by_ctrl_c_at_random_moments_never_pass_items_on(media_root, tmp_path):
    # Four programs at once, each with a server of its own (one program per server).
    with AlgorithmServerProcess(media_root) as one, AlgorithmServerProcess(media_root) as two, \
            AlgorithmServerProcess(media_root) as three, AlgorithmServerProcess(media_root) as four:
        programs = []
        for seed, server in enumerate((one, two, three, four)):
            folder = tmp_path / str(seed)
            folder.mkdir()
            for name in ("long.avi",):
                os.symlink(media_root / name, folder / name)
            programs.append(subprocess.Popen([sys.executable, "-c", MIXED_ROUNDS, server.url, "0.002", "25", str(seed)],
                                             cwd=folder, env=PROGRAM_ENV, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, text=True))
        for program in programs:
            out, err = program.communicate(timeout=160)
            assert (program.returncode, out) == (0, "rounds that took another run's items: []\n"), err
            assert err == ""
