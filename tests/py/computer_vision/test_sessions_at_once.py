"""The client library under threads, several sessions, short videos, odd labels and interpreter
exit, against the algorithm server peer."""
import threading
import time

import pytest

from orvex import exceptions
from orvex.computer_vision.object_detection import algorithm as algorithm_module
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.exceptions import DetectionError
from orvex.computer_vision.object_detection.utils import Video
from tests.peers.algorithm_server import AlgorithmServerProcess
from tests.peers.media_files import frames_in, placed_client
from tests.peers.daemon_exit import assert_exited_cleanly, exit_during
from tests.peers.sample_detector import bright_regions

FRAMES = 12  # clip.avi, and what short.avi declares (conftest)
SHORT_FRAMES = 5  # the frames of short.avi that decode

LONG = 240


@pytest.fixture(scope="module")
def other_server(media_root):
    with AlgorithmServerProcess(media_root) as peer:
        yield peer


@pytest.fixture
def two_clients(peer, other_server):
    """Placed clients of two servers, each detection slowed so that sessions overlap."""
    other_server.reset()
    return placed_client(peer.url, 0.002), placed_client(other_server.url, 0.002)


# Each kind of session, run to its end: what it produced, to be compared with `EXPECTED`.
def run_session(kind, client, folder):
    if kind == "file":
        output = folder / f"{id(client)}.avi"
        assert client.detect(Video("long.avi"), output=str(output)) is None
        return frames_in(output)
    if kind == "stream":
        return sum(1 for _ in client.detect(Video("long.avi")))
    return len(list(client.train("shapes", "x", {"epochs": 6, "delay": 0.05})))


EXPECTED = {"file": LONG, "stream": LONG, "training": 6}


def in_thread(target):
    result = {}

    def run():
        try:
            result["value"] = target()
        except BaseException as error:  # reported by the test
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


@pytest.mark.timeout(120)
@pytest.mark.parametrize("first, second", [("file", "file"), ("stream", "stream"), ("stream", "file"),
                                           ("training", "file"), ("training", "stream")])
def test_sessions_on_two_servers_at_once_each_complete(two_clients, tmp_path, first, second):
    one, other = two_clients
    thread, result = in_thread(lambda: run_session(first, one, tmp_path))
    mine = run_session(second, other, tmp_path)
    thread.join()
    assert "error" not in result, result.get("error")
    assert (result["value"], mine) == (EXPECTED[first], EXPECTED[second])
    if "file" in (first, second):
        assert algorithm_module.finished is True  # the module attribute is still kept
    assert not algorithm_module._busy_servers


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.01)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("first", ["file", "stream", "training"])
@pytest.mark.parametrize("second, error", [("file", DetectionError), ("stream", DetectionError),
                                           ("training", exceptions.TrainingError)])
def test_a_second_session_on_a_busy_server_is_refused_at_once(peer, tmp_path, capsys, first, second, error):
    client = placed_client(peer.url, 0.002)
    thread, result = in_thread(lambda: run_session(first, client, tmp_path))
    wait_until(lambda: algorithm_module._busy_servers)
    started = time.monotonic()
    with pytest.raises(error, match=f"session with the algorithm server at {peer.url} is already running"):
        run_session(second, client, tmp_path)
    assert time.monotonic() - started < 2
    thread.join()
    assert result.get("value") == EXPECTED[first], result.get("error")  # the running one is untouched
    assert "already running" in capsys.readouterr().out  # also an error line
    run_session(second, client, tmp_path)  # free again once it has ended


# ---------------------------------------------------------------- one sequence, several threads

SEQUENCES = {
    "stream": (lambda c: c.detect(Video("long.avi")), "detection sequence"),
    "training": (lambda c: c.train("shapes", "x", {"epochs": 3, "delay": 0.5}), "metrics sequence"),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", SEQUENCES)
def test_a_sequence_entered_from_a_second_thread_is_refused(peer, kind):
    start, name = SEQUENCES[kind]
    client = placed_client(peer.url, 0.5)  # the first item is half a second away
    sequence = start(client)
    thread, result = in_thread(lambda: next(sequence))
    time.sleep(0.2)  # the thread waits inside next()
    with pytest.raises(ValueError, match=f"{name} already executing"):
        next(sequence)
    thread.join()
    assert "value" in result, result.get("error")
    sequence.close()


@pytest.mark.timeout(120)
def test_threads_sharing_a_sequence_get_every_frame_once_with_its_own_detections(peer):
    sequence = placed_client(peer.url, 0.0).detect(Video("long.avi"))
    taken, refused = [], []

    def take():
        while True:
            try:
                frame, detections = next(sequence)
            except StopIteration:
                return
            except ValueError:
                refused.append(1)
                time.sleep(0.0005)
                continue
            taken.append(([box["x"] for box in bright_regions(frame)], [box["x"] for box in detections]))

    threads = [threading.Thread(target=take) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(taken) == LONG
    assert all(found == sent for found, sent in taken)  # each frame with the detections of that frame
    assert len({tuple(found) for found, _ in taken}) > 1


# ---------------------------------------------------------------- a video shorter than its header


@pytest.mark.timeout(60)
@pytest.mark.parametrize("to_file", [False, True])
def test_a_video_with_fewer_frames_than_declared_ends_with_what_it_has(placed, tmp_path, capsys, to_file):
    assert Video("short.avi").frames_count == FRAMES
    if to_file:
        output = tmp_path / "short-out.avi"
        assert placed.detect(Video("short.avi"), output=str(output)) is None
        assert frames_in(output) == SHORT_FRAMES
    else:
        assert sum(1 for _ in placed.detect(Video("short.avi"))) == SHORT_FRAMES
    assert "sample finished detecting short.avi" in capsys.readouterr().out
    assert not algorithm_module._busy_servers


# ---------------------------------------------------------------- labels UTF-8 cannot encode


@pytest.mark.timeout(60)
@pytest.mark.parametrize("to_file", [False, True])
def test_labels_that_cannot_be_encoded_are_drawn_with_replacements(placed, tmp_path, to_file):
    placed.set(label="car\\udcff")  # the server makes it a lone surrogate
    if to_file:
        output = tmp_path / "labelled.avi"
        assert placed.detect(Video("clip.avi"), output=str(output)) is None
        assert frames_in(output) == FRAMES
    else:
        items = list(placed.detect(Video("clip.avi"), draw_detections=True))
        assert len(items) == FRAMES
        assert items[0][1][0]["label"] == "car\udcff"  # handed out as the server sent it


# ---------------------------------------------------------------- interpreter exit

EXITS = {
    "stream waiting for frames": "for _ in client.detect(Video('long.avi')): pass",
    "file session waiting for its end": "client.detect(Video('long.avi'), output=out)",
    "training waiting for metrics": "list(client.train('shapes', 'x', {'epochs': 3, 'delay': 5}))",
    "video kept to the end": "keep.append(Video('clip.avi')); keep[0].process(None); time.sleep(30)",
}


@pytest.fixture(scope="module")
def exit_server(media_root):
    """A server of their own: the sessions left behind go on there after the programs have ended."""
    with AlgorithmServerProcess(media_root) as peer:
        yield peer


@pytest.mark.timeout(60)
@pytest.mark.parametrize("call", EXITS.values(), ids=EXITS.keys())
def test_exit_with_a_daemon_thread_inside_a_session(exit_server, media_root, tmp_path, call):
    exit_server.reset()
    prelude = (
        f"""
        import os, threading, time
        os.chdir({str(media_root)!r})
        from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
        from orvex.computer_vision.object_detection.utils import Video
        client = ObjectDetectionAlgorithm("f", "s", "sample", {exit_server.url!r}, False, "x")
        client.load_weights("w.pt")
        client.to_cpu()
        client.set(delay=0.05)
        out = {str(tmp_path / "out.avi")!r}
        keep = []
        """
    )
    assert_exited_cleanly(exit_during(prelude, call, settle=0.6, timeout=50))
