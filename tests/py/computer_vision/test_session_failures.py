"""How a session ends when the server's run fails, ends short, dies, or sends another session's
events: against a hostile server whose runs are scripted event by event and sent to every client."""
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvex import exceptions
from orvex.computer_vision.object_detection import algorithm as algorithm_module
from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.exceptions import DetectionError
from orvex.computer_vision.object_detection.utils import Video
from tests.peers.algorithm_server import AlgorithmServerProcess
from tests.peers.media_files import frames_in

FRAMES = 12  # clip.avi; short.avi declares as many and decodes SHORT_FRAMES (conftest)
SHORT_FRAMES = 5
BOX = [{"label": "b", "x": 2, "y": 2, "width": 8, "height": 8}]
NO_MESSAGE = "^the algorithm server reported an error without a message.$"
LOST = "^the connection to the algorithm server was lost.$"
ANOTHER = "which belongs to another session: another program is using the server"


def detected(count):
    return [["detected", BOX]] * count


def metrics(count):
    return [["new_metrics", {"epoch": epoch}] for epoch in range(1, count + 1)]


LOADED = [["video_loaded", None]]

# kind, video, the server's run, the error the caller gets (None: a normal end), items handed out
CASES = {
    "file: server error": ("file", "clip.avi", detected(3) + [["error_ocurred", "the worker failed"]],
                           "^the worker failed$", 3),
    "file: error without text": ("file", "clip.avi", detected(1) + [["error_ocurred", ""]], NO_MESSAGE, 1),
    "file: ended before the frames": ("file", "clip.avi", detected(3) + [["video_ended", None]],
                                      "^the algorithm server ended the video clip.avi after 3 frames, but the file "
                                      "has 12 frames that decode.$", 3),
    "file: more detections than frames": ("file", "clip.avi", detected(13) + [["video_ended", None]],
                                          "^the algorithm server sent 13 detections for the 12 frames of clip.avi: "
                                          "another program", FRAMES),
    "file: another program's training": ("file", "clip.avi", detected(2) + metrics(1), ANOTHER, 2),
    "file: server gone": ("file", "clip.avi", detected(3) + [["exit", None]], LOST, 3),
    "file: a file shorter than its header": ("file", "short.avi", detected(SHORT_FRAMES) + [["video_ended", None]],
                                             None, SHORT_FRAMES),
    "stream: server error": ("stream", "clip.avi", LOADED + detected(3) + [["error_ocurred", "the worker failed"]],
                             "^the worker failed$", 3),
    "stream: ended before the frames": ("stream", "clip.avi", LOADED + detected(3) + [["video_ended", None]],
                                        "^the algorithm server ended the video clip.avi after 3 frames, but the file "
                                        "has 12 frames that decode.$", 3),
    "stream: another program's start": ("stream", "clip.avi", LOADED + detected(2) + LOADED, ANOTHER, 2),
    "stream: another program's training": ("stream", "clip.avi", LOADED + detected(2) + metrics(1), ANOTHER, 2),
    "stream: server gone": ("stream", "clip.avi", LOADED + detected(3) + [["exit", None]], LOST, 3),
    "stream: a file shorter than its header": ("stream", "short.avi",
                                               LOADED + detected(SHORT_FRAMES) + [["video_ended", None]],
                                               None, SHORT_FRAMES),
    "stream: an error after the last frame": ("stream", "clip.avi",
                                              LOADED + detected(FRAMES) + [["error_ocurred", "late"]], None, FRAMES),
    "training: server error": ("training", None, metrics(2) + [["error_ocurred", "diverged"]], "^diverged$", 2),
    "training: error without text": ("training", None, metrics(1) + [["error_ocurred", ""]], NO_MESSAGE, 1),
    "training: another program's detection": ("training", None, metrics(1) + detected(1), ANOTHER, 1),
    "training: server gone": ("training", None, metrics(2) + [["exit", None]], LOST, 2),
    "training: finished": ("training", None, metrics(2) + [["finished_training", None]], None, 2),
}
START = {"file": "detect_video", "stream": "start_video_detection", "training": "train"}
ERRORS = {"file": DetectionError, "stream": DetectionError, "training": exceptions.TrainingError}


@pytest.fixture(scope="module")
def hostile(media_root):
    with AlgorithmServerProcess(media_root, backend="hostile") as peer:
        yield peer


def run(kind, client, video, output, items):
    if kind == "file":
        return client.detect(Video(video), output=str(output))
    sequence = client.detect(Video(video)) if kind == "stream" else client.train("shapes", "x")
    for item in sequence:
        items.append(item)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", CASES)
def test_a_run_that_fails_raises_in_the_caller_after_the_error_line(case, hostile, media_root, tmp_path,
                                                                    monkeypatch, capfd):
    kind, video, events, error, count = CASES[case]
    monkeypatch.chdir(media_root)
    dies = ["exit", None] in events
    with AlgorithmServerProcess(media_root, backend="hostile") if dies else _same(hostile) as server:
        server.reset()
        server.script({"runs": {START[kind]: events}})
        client = ObjectDetectionAlgorithm("f", "s", "sample", server.url, False, "x")
        output, items = tmp_path / "out.avi", []
        if error is None:
            assert run(kind, client, video, output, items) is None
        else:
            with pytest.raises(ERRORS[kind], match=error):
                run(kind, client, video, output, items)
        assert (frames_in(output) if kind == "file" else len(items)) == count
    out, err = capfd.readouterr()
    if error is None:
        assert "ERROR:" not in out
    else:
        # One error line, and the caller's closing line only for a run that ended well.
        assert out.count("ERROR:") == 1 and "finished detecting" not in out and "finished training" not in out
    # Nothing on the connection's thread: no traceback, no "message handler error".
    assert err == ""
    assert not algorithm_module._busy_servers


class _same:
    def __init__(self, server):
        self.server = server

    def __enter__(self):
        return self.server

    def __exit__(self, *exc):
        return False


# Any run the server may send: the session's own events and another session's, in any order, up to
# an end of the session's kind. Whatever comes, the caller gets a normal end or the kind's error,
# never a hang, a traceback on the connection's thread, or another run's items as its own.
OWN = {"file": ["detected"], "stream": ["detected"], "training": ["new_metrics"]}
FOREIGN = {"file": ["video_loaded", "new_metrics", "finished_training"],
           "stream": ["new_metrics", "finished_training"],
           "training": ["video_loaded", "detected", "video_ended"]}
ENDS = {"file": ["video_ended", "error_ocurred"], "stream": ["video_ended", "error_ocurred"],
        "training": ["finished_training", "error_ocurred"]}
PAYLOADS = {"detected": BOX, "new_metrics": {"epoch": 1}, "error_ocurred": "it failed"}


@st.composite
def scripted_runs(draw):
    kind = draw(st.sampled_from(sorted(START)))
    middle = draw(st.lists(st.sampled_from(OWN[kind] * 4 + FOREIGN[kind]), max_size=16))
    end = draw(st.sampled_from(ENDS[kind]))
    events = [[name, PAYLOADS.get(name)] for name in middle + [end]]
    return kind, (LOADED if kind == "stream" else []) + events


@pytest.mark.timeout(300)
@settings(max_examples=40, deadline=None, database=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(run_script=scripted_runs())
def test_any_run_ends_the_session_normally_or_with_its_error(run_script, hostile, media_root, tmp_path, monkeypatch,
                                                            capfd):
    kind, events = run_script
    monkeypatch.chdir(media_root)
    hostile.reset()
    hostile.script({"runs": {START[kind]: events}})
    client = ObjectDetectionAlgorithm("f", "s", "sample", hostile.url, False, "x")
    capfd.readouterr()
    items, failed = [], None
    try:
        run(kind, client, "clip.avi", tmp_path / "any.avi", items)
    except ERRORS[kind] as error:
        failed = error
    names = [name for name, _ in events]
    if kind == "stream" and names.count("detected") >= FRAMES:
        # The stream is over with its last frame: what comes after reaches no session.
        last = [index for index, name in enumerate(names) if name == "detected"][FRAMES - 1]
        names = names[:last + 1]
    foreign = any(name in FOREIGN[kind] for name in names)
    own = names.count(OWN[kind][0])
    if failed is None:
        # A normal end: no foreign event, no error, and every frame or record the run had.
        assert not foreign and "error_ocurred" not in names
        assert own == (len(items) if kind == "training" else FRAMES) or (kind == "stream" and len(items) == FRAMES)
    out, err = capfd.readouterr()
    assert err == ""
    assert out.count("ERROR:") == (failed is not None)
    assert not algorithm_module._busy_servers
