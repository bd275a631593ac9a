"""The object-detection client against a real algorithm server (HTTP and socket.io)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cv2
import numpy as np
import pytest

from orvex.computer_vision.object_detection import algorithm as algorithm_module
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.exceptions import DetectionError
from orvex.computer_vision.object_detection.utils import Image, Video
from orvex.computer_vision.exceptions import BadVideoFilename, VideoLoadError
from orvex import exceptions
from tests.peers.algorithm_server import AlgorithmServerProcess
from tests.peers.hostile_backend import UNENCODABLE_ERROR

FRAMES = 12


def sent(peer, name):
    return [data for event, data in peer.received() if event == name]


# ---------------------------------------------------------------- HTTP operations

def test_construction_configures_the_version(peer, capsys):
    client = ObjectDetectionAlgorithm("f", "s", "sample", peer.url, True, "id-1")
    assert (client.field_name, client.subfield_name, client.algorithm_name, client.base_url) == \
        ("f", "s", "sample", peer.url)
    assert (client.cuda_available, client.device, client.id, client.version) == (True, "cpu", "id-1", "default")
    assert sent(peer, "set_version") == [{"version": "default"}]
    assert "configuring default version of sample..." in capsys.readouterr().out


@pytest.mark.parametrize("call, error, message", [
    (lambda c: ObjectDetectionAlgorithm("f", "s", "sample", c.base_url, False, "x", version="v7"),
     exceptions.AlgorithmVersionNotFound, "version v7 not found"),
    (lambda c: c.load_weights("missing.pt"), exceptions.AlgorithmWeightsLoadError, "weights missing.pt not found"),
    (lambda c: c.to_cpu(), exceptions.AlgorithmToCPUError,
     "you have to load weights before sending the algorithm to the cpu."),
    (lambda c: c.unload(), exceptions.AlgorithmUnloadError, "you have to load the algorithm before unloading it."),
    (lambda c: c.set(speed=3), exceptions.AlgorithmConfigError, "unknown parameter speed"),
    (lambda c: c.detect(Image("image.png")), DetectionError,
     "you have to send the algorithm to the cpu or gpu before calling detect()."),
])
def test_error_replies_raise_the_operations_error(algorithm, call, error, message, capsys):
    capsys.readouterr()
    with pytest.raises(error) as raised:
        call(algorithm)
    assert str(raised.value) == message
    out = capsys.readouterr().out
    assert "ready" not in out and "unloaded" not in out and "ERROR" not in out


def test_operations_send_their_maps_and_lines(algorithm, peer, capsys):
    algorithm.load_weights("sample.pt", tag="anything", device="gpu")
    algorithm.to_cpu()
    algorithm.set(threshold=150, delay=0)
    algorithm.set()
    algorithm.unload()
    assert sent(peer, "load_weights") == [{"weights": "sample.pt", "device": "cuda"}]
    assert sent(peer, "set") == [{"inference_config": {"threshold": 150, "delay": 0}}, {"inference_config": {}}]
    out = capsys.readouterr().out
    for line in ["loading sample.pt weights to sample...", "sending sample to cpu...", "sample ready",
                 "configuring sample with the following parameters: threshold=150, delay=0",
                 "configuring sample with the following parameters: \n", "unloading sample from ram...",
                 "sample unloaded"]:
        assert line in out
    assert algorithm.device == "cpu"


@pytest.mark.parametrize("device, wire", [("gpu", "cuda"), ("GPU", "cpu"), ("cuda", "cpu"), ("cpu", "cpu")])
def test_weights_device_word(algorithm, peer, device, wire):
    algorithm.load_weights("w.pt", device=device)
    assert sent(peer, "load_weights")[-1]["device"] == wire
    assert algorithm.device == "cpu"


def test_to_gpu(algorithm, peer, capsys):
    with pytest.raises(exceptions.AlgorithmToGPUError, match="^cuda is not available in your system.$"):
        algorithm.to_gpu()
    assert algorithm.device == "cpu" and sent(peer, "to_gpu") == []
    assert "ERROR:" in capsys.readouterr().out
    algorithm.cuda_available = True
    algorithm.load_weights("w.pt")
    with pytest.raises(exceptions.AlgorithmToGPUError, match="no gpu in this container"):
        algorithm.to_gpu()
    assert algorithm.device == "gpu"  # set before the request, kept on an error reply
    algorithm.set(gpu=True)
    algorithm.to_gpu()
    algorithm.unload()
    assert "unloading sample from gpu memory..." in capsys.readouterr().out


def test_detect_an_image(placed, peer, capsys):
    os.makedirs("shots", exist_ok=True)
    cv2.imwrite("shots/a.png", cv2.imread("image.png"))
    result = placed.detect(Image("shots\\a.png"))
    assert result == [{"label": "bright", "confidence": 1.0, "x": 10, "y": 8, "width": 20, "height": 16}]
    assert sent(peer, "detect")[-1] == {"image": "shots/a.png"}
    assert "shots\\a.png detected by sample" in capsys.readouterr().out


def test_an_image_path_goes_only_to_the_server_while_a_video_is_opened_here_first(placed, peer, tmp_path,
                                                                                monkeypatch):
    monkeypatch.chdir(tmp_path)  # a folder of the client's own, not the server's media folder
    assert placed.detect(Image("image.png"))[0]["label"] == "bright"
    assert sent(peer, "detect")[-1] == {"image": "image.png"}
    with pytest.raises(VideoLoadError, match="couldn't open video long.avi"):
        Video("long.avi")


@pytest.mark.parametrize("media, name", [("image.png", "str"), (np.zeros((2, 2, 3), np.uint8), "ndarray")])
def test_detect_refuses_other_media(algorithm, capsys, media, name):
    with pytest.raises(exceptions.BadAlgorithmInput) as raised:
        algorithm.detect(media)
    assert str(raised.value) == ("object detection algorithms must recieve an Image or Video object as input, "
                                 f"but recieved type {name}.")
    assert "ERROR:" in capsys.readouterr().out


@pytest.mark.parametrize("output", ["out.AVI", "", "out.mp4"])
def test_video_output_name_must_hold_avi(algorithm, peer, output):
    with pytest.raises(BadVideoFilename, match="^the video output file name must have a .avi extension.$"):
        algorithm.detect(Video("clip.avi"), output=output)
    assert sent(peer, "detect_video") == []


def test_unreachable_server():
    with pytest.raises(exceptions.AlgorithmConnectionError, match="couldn't reach the algorithm server"):
        ObjectDetectionAlgorithm("f", "s", "sample", "http://127.0.0.1:9", False, "x")


@pytest.fixture(scope="module")
def hostile(media_root):
    with AlgorithmServerProcess(media_root, backend="hostile") as peer:
        yield peer


@pytest.fixture
def hostile_client(hostile, media_root, monkeypatch):
    """A client of a server that answers as a faulty one would (see the hostile backend)."""
    hostile.reset()
    monkeypatch.chdir(media_root)
    return ObjectDetectionAlgorithm("f", "s", "sample", hostile.url, True, "x")


OPERATIONS = [
    (lambda c: ObjectDetectionAlgorithm("f", "s", "sample", c.base_url, True, "x"), exceptions.AlgorithmVersionNotFound),
    (lambda c: c.load_weights("w.pt"), exceptions.AlgorithmWeightsLoadError),
    (lambda c: c.to_cpu(), exceptions.AlgorithmToCPUError),
    (lambda c: c.to_gpu(), exceptions.AlgorithmToGPUError),
    (lambda c: c.unload(), exceptions.AlgorithmUnloadError),
    (lambda c: c.set(threshold=1), exceptions.AlgorithmConfigError),
]
PROXY_PAGE = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>" + "retry later " * 20 + "</body></html>"


def assert_no_success_line(out):
    assert not any(word in out for word in (" ready", " unloaded", " detected by "))


@pytest.mark.parametrize("call, error", OPERATIONS + [(lambda c: c.detect(Image("image.png")), DetectionError)])
def test_a_reply_that_is_not_json_fails_the_operation(hostile_client, hostile, call, error, capsys):
    hostile.script({"content_type": "text/html", "body": PROXY_PAGE})
    capsys.readouterr()
    with pytest.raises(error) as raised:
        call(hostile_client)
    assert str(raised.value) == ("the algorithm server answered with status 200 and a reply that is not JSON: "
                                 "<html> <head><title>502 Bad Gateway</title></head> <body>retry later retry later...")
    assert_no_success_line(capsys.readouterr().out)


@pytest.mark.parametrize("body, shown", [("", "status 200 and an empty reply"),
                                         ("caf\udce9 \udcff", "not JSON: caf\\xe9 \\xff")])
def test_the_start_of_a_reply_is_shown_as_text(hostile_client, hostile, body, shown):
    hostile.script({"content_type": "text/plain", "body": body})
    with pytest.raises(DetectionError) as raised:
        hostile_client.detect(Image("image.png"))
    assert str(raised.value).endswith(shown)


@pytest.mark.parametrize("call, error", OPERATIONS)
@pytest.mark.parametrize("body", ['"ready"', "null", '[{"status": "ok"}]'])
def test_json_that_is_not_a_map_fails_the_operation(hostile_client, hostile, call, error, body, capsys):
    hostile.script({"content_type": "application/json", "body": body})
    capsys.readouterr()
    with pytest.raises(error) as raised:
        call(hostile_client)
    assert str(raised.value) == ("the algorithm server answered with status 200 and a reply that is not a JSON map: "
                                 + body)
    assert_no_success_line(capsys.readouterr().out)


# ---------------------------------------------------------------- streaming

def test_streaming_hands_out_every_frame_in_order(placed, peer, capsys):
    frames = list(placed.detect(Video("clip.avi"), draw_detections=True, alpha=0.5))
    assert len(frames) == FRAMES
    expected = cv2.VideoCapture("clip.avi")
    for index, (frame, detections) in enumerate(frames):
        assert frame.shape == (120, 160, 3) and frame.dtype == np.uint8
        box = detections[0]
        assert box["x"] == (index * 4) % 128 and box["width"] == 32
        ok, original = expected.read()
        # Inside the box the frame was tinted, outside it left as decoded.
        inside = (slice(30, 50), slice(box["x"] + 4, box["x"] + 28))
        assert np.abs(frame[inside].astype(int) - original[inside]).max() > 40
        assert np.abs(frame[100:].astype(int) - original[100:]).max() <= 2
    out = capsys.readouterr().out
    assert "sample started detecting clip.avi" in out and "sample finished detecting clip.avi" in out
    assert sent(peer, "start_video_detection") == [{"video": "clip.avi"}]
    assert sent(peer, "resume_video_detection")  # flow control starts at once


def test_streaming_without_drawing_gives_the_frames_as_decoded(placed, peer):
    # Decoders may round a level differently; drawing would change whole areas.
    import shutil
    shutil.copy("clips/clip.avi", "clips\\clip.avi")  # the same name on the client's side of the mount
    frames = list(placed.detect(Video("clips\\clip.avi")))
    capture = cv2.VideoCapture("clips/clip.avi")
    assert len(frames) == 4
    assert sent(peer, "start_video_detection") == [{"video": "clips/clip.avi"}]
    for frame, _ in frames:
        ok, original = capture.read()
        assert np.abs(frame.astype(int) - original).max() <= 2


def test_a_video_without_frames_yields_nothing(placed, peer, capsys):
    sequence = placed.detect(Video("empty.avi"))
    assert list(sequence) == []
    assert "sample finished detecting empty.avi" in capsys.readouterr().out
    session = sequence.iterator
    session.buffer_check_thread.join(timeout=3)
    assert not session.sio.connected
    assert not [event for event, _ in peer.received() if event.endswith("e_video_detection")]


class Recorder:
    def __init__(self):
        self.events = []

    def emit(self, event, *data):
        self.events.append(event)


@pytest.mark.parametrize("items, event", [(3, "resume_video_detection"), (4, "pause_video_detection"),
                                          (0, "resume_video_detection")])
def test_flow_control_decision(media_root, items, event):
    recorder = Recorder()
    iterator = algorithm_module.DetectionIterator("f", "s", "a", recorder, Video(str(media_root / "clip.avi")),
                                                  0.25, 3, False)
    for index in range(items):
        iterator.add_to_buffer([index])
    thread = threading.Thread(target=iterator.check_buffer)
    thread.start()
    time.sleep(0.2)
    iterator.current_frame = FRAMES  # the last frame consumed: the thread ends at its next test
    thread.join(timeout=3)
    assert recorder.events[0] == event and not thread.is_alive()


def test_flow_control_pauses_a_full_buffer(placed, peer):
    sequence = placed.detect(Video("long.avi"), max_buffer_size=5)
    first = next(sequence)
    time.sleep(1.3)  # the server fills the buffer; the next check pauses it
    events = [event for event, _ in peer.received() if event.endswith("video_detection")]
    assert "pause_video_detection" in events
    assert len(list(sequence)) == 239
    assert first[1] is not None


class ElsewhereVideo(Video):
    """A local video that the server knows under a name it does not have."""

    @property
    def path(self):
        return "missing.avi"


def test_streaming_server_error_while_waiting_for_the_video(placed, capsys):
    started = time.monotonic()
    with pytest.raises(DetectionError, match="^file .*/missing.avi not found.$"):
        placed.detect(ElsewhereVideo("clip.avi"))
    assert time.monotonic() - started < 5
    assert capsys.readouterr().out.count("ERROR:") == 1


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.01)


@pytest.mark.parametrize("leave", [lambda sequence: sequence.close(), lambda sequence: None],
                         ids=["closed", "dropped"])
def test_a_sequence_left_early_stops_at_once_and_lets_its_connection_go_when_the_run_ends(placed, peer, leave):
    sequence = placed.detect(Video("long.avi"))
    next(sequence)
    session = sequence.iterator
    assert session.sio.connected and session.buffer_check_thread.is_alive()
    leave(sequence)
    del sequence
    # The flow control ends now; the connection waits for the rest of the run the server goes
    # on with, so that no later session takes its frames.
    session.buffer_check_thread.join(timeout=3)
    assert not session.buffer_check_thread.is_alive()
    wait_until(lambda: not session.sio.connected)
    assert not algorithm_module._busy_servers


def test_server_dying_mid_stream_ends_the_sequence_with_an_error(media_root, monkeypatch):
    monkeypatch.chdir(media_root)
    with AlgorithmServerProcess(media_root) as own:
        client = ObjectDetectionAlgorithm("f", "s", "sample", own.url, False, "x")
        client.load_weights("w.pt")
        client.to_cpu()
        client.set(delay=0.02)
        sequence = client.detect(Video("long.avi"))
        next(sequence)
        own.kill()
        started = time.monotonic()
        with pytest.raises(DetectionError, match="connection to the algorithm server was lost"):
            for _ in sequence:
                pass
        assert time.monotonic() - started < 5


# ---------------------------------------------------------------- detection to a file

def test_detection_to_a_file(placed, peer, tmp_path, capsys):
    output = str(tmp_path / "annotated.avi")
    previous = signal.getsignal(signal.SIGINT)
    assert placed.detect(Video("clip.avi"), output=output, show_progress=True) is None
    assert signal.getsignal(signal.SIGINT) is previous
    written = Video(output)
    assert written.frames_count == FRAMES and (written.width, written.height) == (160, 120)
    out = capsys.readouterr().out
    assert out.index(f"sample started detecting clip.avi and saving it to {output}") < \
        out.index("sample finished detecting clip.avi")
    assert sent(peer, "detect_video") == [{"video": "clip.avi"}]


def test_file_session_server_error_raises_after_the_error_line(algorithm, tmp_path, capsys):
    message = "you have to send the algorithm to the cpu or gpu before calling detect()."
    with pytest.raises(DetectionError, match=f"^{re.escape(message)}$"):
        algorithm.detect(Video("clip.avi"), output=str(tmp_path / "o.avi"))
    out = capsys.readouterr().out
    assert f"ERROR:\x1b[0m {message}" in out and "finished detecting" not in out


@pytest.mark.parametrize("output, error", [("no/such/out.avi", FileNotFoundError), ("folder.avi", IsADirectoryError)])
def test_output_that_cannot_be_written(placed, peer, tmp_path, output, error):
    (tmp_path / "folder.avi").mkdir()
    with pytest.raises(error):
        placed.detect(Video("long.avi"), output=str(tmp_path / output))
    # Nothing was asked of the server: the next session gets only its own detections.
    assert sent(peer, "detect_video") == []


@pytest.mark.parametrize("spelling", [
    lambda source: source,
    lambda source: os.path.join(os.path.dirname(source), ".", "..", os.path.basename(os.path.dirname(source)),
                                "source.avi"),
    lambda source: os.path.relpath(source),
    lambda source: os.symlink(source, source + ".link.avi") or source + ".link.avi",
    lambda source: os.link(source, source + ".hard.avi") or source + ".hard.avi",
])
def test_an_output_that_is_the_input_video_is_refused(placed, peer, tmp_path, spelling, capsys):
    source = str(tmp_path / "source.avi")
    shutil.copy("clip.avi", source)
    content = open(source, "rb").read()
    with pytest.raises(BadVideoFilename, match="^the video output file must not be the input video.$"):
        placed.detect(Video(source), output=spelling(source))
    assert open(source, "rb").read() == content
    assert sent(peer, "detect_video") == []
    assert "ERROR:" in capsys.readouterr().out


def test_interrupt_stops_the_drawing_and_keeps_the_file_playable(placed, tmp_path):
    placed.set(delay=0.01)
    output = str(tmp_path / "cut.avi")
    timer = threading.Timer(0.8, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    placed.detect(Video("long.avi"), output=output)
    timer.join()
    assert time.monotonic() - started < 5
    # The server goes on to its last event: the next session waits for it, so that it takes
    # none of its events.
    assert algorithm_module._busy_servers
    assert len(list(placed.detect(Video("clip.avi")))) == FRAMES
    assert not algorithm_module._busy_servers
    drawn = Video(output)
    assert 0 < drawn.frames_count < 240
    capture = cv2.VideoCapture(output)
    count = 0
    while capture.read()[0]:
        count += 1
    assert count == drawn.frames_count


def test_server_dying_mid_file_raises_and_keeps_what_was_drawn(media_root, tmp_path, monkeypatch):
    monkeypatch.chdir(media_root)
    output = str(tmp_path / "partial.avi")
    with AlgorithmServerProcess(media_root) as own:
        client = ObjectDetectionAlgorithm("f", "s", "sample", own.url, False, "x")
        client.load_weights("w.pt")
        client.to_cpu()
        client.set(delay=0.01)
        threading.Timer(0.8, own.kill).start()
        started = time.monotonic()
        with pytest.raises(DetectionError, match="connection to the algorithm server was lost"):
            client.detect(Video("long.avi"), output=output)
        assert time.monotonic() - started < 8
    drawn = Video(output).frames_count
    assert 0 < drawn < 240
    capture = cv2.VideoCapture(output)
    assert sum(1 for _ in iter(lambda: capture.read()[0], False)) == drawn


# ---------------------------------------------------------------- training

def test_training_hands_out_the_metrics_then_ends(algorithm, peer, capsys):
    metrics = list(algorithm.train("shapes", "first", {"epochs": 3}, "sample.pt", batch=4, lr=0.1))
    assert [m["epoch"] for m in metrics] == [1, 2, 3]
    assert sent(peer, "train") == [{"dataset": "shapes", "experiment": "first", "hyperparameters": {"epochs": 3},
                                    "weights": "sample.pt", "kwargs": {"batch": 4, "lr": 0.1}}]
    out = capsys.readouterr().out
    for line in ["new training session:", "- dataset = shapes", "- weights = sample.pt", "- batch = 4", "- lr = 0.1",
                 "started training sample", "waiting for training metrics...", "\n\n"]:
        assert line in out
    assert out.rstrip().endswith("sample finished training")
    assert algorithm_module.training is True


def test_training_defaults(algorithm, peer, capsys):
    list(algorithm.train("shapes", "second"))
    assert sent(peer, "train") == [{"dataset": "shapes", "experiment": "second", "hyperparameters": {},
                                    "weights": "", "kwargs": {}}]
    assert "- weights = \n" in capsys.readouterr().out


def test_training_that_fails_midway(algorithm, capsys):
    metrics = []
    with pytest.raises(exceptions.TrainingError, match="^training failed at epoch 3$"):
        for record in algorithm.train("shapes", "third", {"epochs": 4, "fail_at": 3}):
            metrics.append(record)
    assert [m["epoch"] for m in metrics] == [1, 2]
    out = capsys.readouterr().out
    assert out.count("training failed at epoch 3") == 1 and "ERROR:" in out
    assert "finished training" not in out


def test_training_connection_lost_raises(media_root):
    with AlgorithmServerProcess(media_root) as own:
        client = ObjectDetectionAlgorithm("f", "s", "sample", own.url, False, "x")
        sequence = client.train("shapes", "x", {"epochs": 50, "delay": 0.2})
        next(sequence)
        own.kill()
        started = time.monotonic()
        with pytest.raises(exceptions.TrainingError, match="connection to the algorithm server was lost"):
            for _ in sequence:
                pass
        assert time.monotonic() - started < 5


def test_training_that_cannot_send_its_request_raises(algorithm):
    with pytest.raises(exceptions.TrainingError):
        algorithm.train("shapes", "x", unencodable=object())


@pytest.mark.parametrize("call", [
    lambda c: c.train("d"),
    lambda c: c.train("d", "e", {}, "", "surplus"),
    lambda c: c.train("d", "e", dataset="again"),
    lambda c: c.set({"threshold": 1}),
])
def test_argument_errors_send_nothing(algorithm, peer, call):
    before = len(peer.received())
    with pytest.raises(TypeError):
        call(algorithm)
    assert len(peer.received()) == before


def test_unreachable_socket_server():
    import socketio
    client = ObjectDetectionAlgorithm.__new__(ObjectDetectionAlgorithm)
    client.field_name = client.subfield_name = client.algorithm_name = "x"
    client.base_url = "http://127.0.0.1:9"
    with pytest.raises(socketio.exceptions.ConnectionError):
        client.train("d", "e")


class PathlessVideo(Video):
    """A video whose request cannot be built, so the session's start event never goes out."""

    @property
    def path(self):
        raise RuntimeError("no path today")


@pytest.mark.parametrize("to_file", [False, True])
def test_a_start_event_that_cannot_be_sent_ends_the_wait(placed, tmp_path, to_file):
    started = time.monotonic()
    with pytest.raises((DetectionError, RuntimeError), match="no path today"):
        placed.detect(PathlessVideo("clip.avi"), output=str(tmp_path / "out.avi") if to_file else None)
    assert time.monotonic() - started < 5


@pytest.mark.timeout(30)
@pytest.mark.parametrize("session", ["streaming", "file", "training"])
def test_an_error_text_that_cannot_be_encoded_is_shown_escaped(hostile_client, session, tmp_path, capsys):
    escaped = UNENCODABLE_ERROR.encode("utf-8", "backslashreplace").decode()
    capsys.readouterr()
    if session == "training":
        received = []
        with pytest.raises(exceptions.TrainingError) as raised:
            received.extend(hostile_client.train("shapes", "x"))
        assert received == []
    else:
        with pytest.raises(DetectionError) as raised:
            hostile_client.detect(Video("clip.avi"), output=str(tmp_path / "out.avi") if session == "file" else None)
    assert str(raised.value) == escaped
    error_lines = [line for line in capsys.readouterr().out.splitlines() if "ERROR:" in line]
    assert len(error_lines) == 1 and error_lines[0].endswith(escaped)


def test_loading_sets_the_payload_limit_and_leaves_opencv_out():
    import subprocess
    import sys
    code = ("import engineio.payload, orvex.computer_vision.object_detection.algorithm;"
            "print(engineio.payload.Payload.max_decode_packets);"
            "print(any('libopencv' in line for line in open('/proc/self/maps')))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["99999", "False"]


# ---------------------------------------------------------------- how a program leaves a session

# A user program run as a child process against the test's server (argv[1]). The sessions it
# starts are recorded, and an exit hook registered before the library's own (so run after it)
# tells whether any connection was still open at exit.
PROGRAM = """
import atexit, os, random, signal, sys, threading, time, traceback
import numpy
sessions = []
atexit.register(lambda: print("open at exit:", any(session.sio.connected for session in sessions)))
from orvex.__internal.utils import log
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.utils import Video
log.enabled = False
algorithm = ObjectDetectionAlgorithm("f", "s", "sample", sys.argv[1], False, "x")
algorithm.load_weights("w.pt")
algorithm.to_cpu()
algorithm.set(delay=0.002)

def recorded(sequence):
    sessions.append(sequence.iterator)
    return sequence

def stream():
    return recorded(algorithm.detect(Video("long.avi")))

def training():
    return recorded(algorithm.train("shapes", "x", {"epochs": 40, "delay": 0.01}))

# A session left early keeps its connection until the server has ended the run (well within a
# second here), so that no later session takes that run's events.
def closed_soon():
    deadline = time.monotonic() + 10
    while threading.active_count() > 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    return threading.active_count() == 1 and not any(session.sio.connected for session in sessions)
"""


def run_program(peer, folder, body, timeout=90):
    program = folder / "program.py"
    program.write_text(PROGRAM + textwrap.dedent(body))
    return subprocess.run([sys.executable, str(program), peer.url], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("start", ["stream", "training"])
@pytest.mark.parametrize("where", ["module", "function"])
def test_an_error_in_the_loop_body_reaches_the_program_and_ends_the_session(peer, tmp_path, start, where):
    loop = f"""
    for item in {start}():
        raise ValueError("bug")
    """
    body = (f"def run():{textwrap.indent(textwrap.dedent(loop), '    ')}\n" if where == "function" else "") + f"""
try:
{textwrap.indent(textwrap.dedent("run()" if where == "function" else loop), '    ')}
except ValueError as error:
    print("caught", error, "at", traceback.extract_tb(error.__traceback__)[-1].line)
print("closed:", closed_soon())
"""
    result = run_program(peer, tmp_path, body)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == 'caught bug at raise ValueError("bug")\nclosed: True\nopen at exit: False\n'


@pytest.mark.parametrize("start", ["stream", "training"])
def test_ctrl_c_in_the_loop_body_raises_there_and_ends_the_session(peer, tmp_path, start):
    result = run_program(peer, tmp_path, f"""
    for round in range(12):
        try:
            for index, item in enumerate({start}()):
                if index == 0:
                    threading.Timer(random.uniform(0.02, 0.1), os.kill, (os.getpid(), signal.SIGINT)).start()
                time.sleep(0.005)
            print("not interrupted")
        except KeyboardInterrupt as interrupt:
            print("interrupted in", os.path.basename(traceback.extract_tb(interrupt.__traceback__)[-1].filename),
                  "closed:", closed_soon())
    """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "interrupted in program.py closed: True\n" * 12 + "open at exit: False\n"


@pytest.mark.parametrize("ending, status", [
    ("frames = stream()\nnext(iter(frames))", 0),
    ("for item in stream():\n    break", 0),
    ("metrics = training()\nnext(metrics)", 0),
    ("for item in stream():\n    raise ValueError('bug')", 1),
])
def test_a_program_that_ends_holding_an_unfinished_session_exits_with_its_own_status(peer, tmp_path, ending, status):
    result = run_program(peer, tmp_path, ending)
    assert result.returncode == status
    assert result.stdout == "open at exit: False\n"
    if status:
        assert result.stderr.startswith("Traceback") and result.stderr.endswith("ValueError: bug\n")
    else:
        assert result.stderr == ""


@pytest.mark.parametrize("start", [lambda c: c.detect(Video("long.avi")), lambda c: c.train("shapes", "x", {"epochs": 50})])
def test_an_exception_thrown_into_a_sequence_ends_its_session(placed, start):
    sequence = start(placed)
    next(sequence)
    session = sequence.iterator
    with pytest.raises(ValueError, match="^stop$"):
        sequence.throw(ValueError("stop"))
    wait_until(lambda: not session.sio.connected)  # once the server has ended the run
    with pytest.raises(StopIteration):
        next(sequence)


def test_a_stream_after_one_left_by_an_exception_gets_only_its_own_detections(placed):
    placed.set(delay=0.01)  # the server is still sending the left stream's frames
    own = [detection for _, detection in placed.detect(Video("clip.avi"))]
    with pytest.raises(ValueError):
        for index, _ in enumerate(placed.detect(Video("long.avi"))):
            if index == 3:
                raise ValueError("bug")
    assert [detection for _, detection in placed.detect(Video("clip.avi"))] == own


@pytest.mark.parametrize("call, name", [
    (lambda: ObjectDetectionAlgorithm(), "__init__"),
    (lambda: ObjectDetectionAlgorithm.detect(), "detect"),
    (lambda: ObjectDetectionAlgorithm.train(), "train"),
    (lambda: ObjectDetectionAlgorithm._ObjectDetectionAlgorithm__detect_video(), "__detect_video"),
    (lambda: Video(), "__init__"),
    (lambda: Video("clip.avi").process(1, 2, 3, 4), "process"),
    (lambda: algorithm_module.DetectionIterator(), "__init__"),
    (lambda: __import__("orvex.api").api.DeepLearningAPI.call_api(), "call_api"),
])
def test_argument_errors_name_the_function(peer, call, name):
    with pytest.raises(TypeError, match=f"^{name}\\(\\): incompatible function arguments"):
        call()


# The sanitizer build makes no stubs (the stub generator cannot load a module there).
needs_stubs = pytest.mark.skipif(os.environ.get("ORVEX_SANITIZED") == "1", reason="no stubs in the sanitizer build")
STUBS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                     os.environ.get("ORVEX_BUILD_DIR", "build"), "stubs")


def stub_methods(class_name):
    """The methods of a class in the generated stub of this module: name -> [FunctionDef], one
    per overload."""
    import ast
    stub = os.path.join(STUBS, "orvex", "computer_vision", "object_detection", "algorithm.pyi")
    with open(stub) as file:
        tree = ast.parse(file.read())
    cls = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == class_name)
    methods = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            methods.setdefault(node.name, []).append(node)
    return methods


def runtime_parameters(function):
    """(positional-or-keyword names, whether it takes **keywords) of a native function, from
    nanobind's signature."""
    import ast
    import re
    text = re.sub(r"\\\d+", "...", function.__nb_signature__[0][0])
    node = ast.parse(text + ": ...").body[0]
    return [a.arg for a in node.args.args], node.args.kwarg is not None


@needs_stubs
def test_the_stub_takes_every_argument_as_the_function_does():
    for name, overloads in stub_methods("ObjectDetectionAlgorithm").items():
        positional, var_keyword = runtime_parameters(getattr(ObjectDetectionAlgorithm, name))
        for overload in overloads:
            names = [a.arg for a in overload.args.args]
            assert names == positional[:len(names)], name
            assert [a.arg for a in overload.args.kwonlyargs] == positional[len(names):], name
            assert (overload.args.kwarg is not None) == var_keyword, name  # its name is no caller's concern
        # Every argument the function takes by position, some form of the stub takes so too.
        assert max(len(o.args.args) for o in overloads) == len(positional), name


DETECT_CALLS = """
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.utils import Image, Video
algorithm = ObjectDetectionAlgorithm("f", "s", "a", "http://x", False, "c")
algorithm.detect(Video("v.avi"), 150, False, "out.avi")
algorithm.detect(Video("v.avi"), 150, False, "out.avi", True, 0.5)
algorithm.detect(Video("v.avi"), output="out.avi", alpha=0.5)
for frame, detections in algorithm.detect(Video("v.avi"), 150, True):
    pass
algorithm.detect(Image("i.png"))
"""


@needs_stubs
def test_the_stub_accepts_the_calls_the_function_does(tmp_path):
    (tmp_path / "calls.py").write_text(DETECT_CALLS)
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           "calls.py"], cwd=tmp_path, capture_output=True, text=True,
                          env=dict(os.environ, MYPYPATH=STUBS))
    assert done.returncode == 0, done.stdout
