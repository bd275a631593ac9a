"""The task worker's tasks run in this process (a task called directly runs its body here), with a
recording algorithm and a recording event logger. The queue and the emitter on a real Redis are
covered in test_tasks_worker.py."""
import inspect
import threading
import time

import numpy as np
import pytest

from tests.peers.worker_media import RecordingAlgorithm

MODULE = "orvex.computer_vision.object_detection.tasks"
NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect()."

ORDER = [
    ("set_version_task", ["version"]),
    ("train_task", ["dataset", "experiment", "hyperparameters", "weights", "kwargs"]),
    ("detect_video_task", ["video_path"]),
    ("start_video_detection_task", ["video_path"]),
    ("resume_video_detection_task", []),
    ("pause_video_detection_task", []),
    ("detect", ["image_path"]),
    ("to_cpu", []),
    ("to_gpu", []),
    ("load_weights", ["weights", "device"]),
    ("set", ["inference_config"]),
    ("unload", []),
    ("alive", []),
]


def place(tasks, algorithm=None, device="cpu"):
    algorithm = algorithm or RecordingAlgorithm()
    tasks.deploy(algorithm)
    assert tasks.load_weights("weights.pt", "cpu") == {"status": "ok"}
    assert getattr(tasks, "to_" + device)() == {"status": "ok"}
    return algorithm


def run_in_thread(function, *args):
    thread = threading.Thread(target=function, args=args, daemon=True)
    thread.start()
    return thread


# ---------------------------------------------------------------- module set-up and registration

def test_module_objects_and_registered_tasks(tasks):
    assert tasks.REDIS_URL.startswith("redis://")
    assert tasks.celery.main == "celery-instance"
    assert tasks.celery.conf.broker_url == tasks.REDIS_URL
    assert tasks.sio.write_only
    registered = {name for name in tasks.celery.tasks if name.startswith(MODULE + ".")}
    assert registered == {MODULE + "." + name for name, _ in ORDER}
    defined = [name for name, value in vars(tasks).items() if str(getattr(value, "name", "")).startswith(MODULE + ".")]
    assert defined == [name for name, _ in ORDER]
    for name, arguments in ORDER:
        task = getattr(tasks, name)
        assert task.name == MODULE + "." + name
        parameters = inspect.signature(task.run).parameters.values()
        assert [p.name for p in parameters] == arguments
        assert all(p.default is inspect.Parameter.empty for p in parameters)


@pytest.mark.parametrize("name, args, kwargs", [
    ("set_version_task", (), {}),
    ("train_task", ("ds", "exp", {}, ""), {}),
    ("load_weights", ("w.pt",), {"devices": "cpu"}),
    ("to_cpu", ("cpu",), {}),
    ("detect", ("a.png", "b.png"), {}),
])
def test_celery_refuses_wrong_arguments_before_sending(tasks, name, args, kwargs):
    # The check runs before any broker is reached (none listens for this test).
    with pytest.raises(TypeError):
        getattr(tasks, name).apply_async(args, kwargs)


@pytest.mark.parametrize("settings, expected", [
    ({}, ["redis://127.0.0.1:6379/0", "/inputs/", 600.0]),
    ({"ORVEX_REDIS_URL": "redis://10.0.0.5:6380/2", "ORVEX_MEDIA_FOLDER": "/media/",
      "ORVEX_PAUSED_DETECTION_TIMEOUT": "2.5"}, ["redis://10.0.0.5:6380/2", "/media/", 2.5]),
])
def test_module_state_at_load_in_a_fresh_interpreter(settings, expected):
    import json
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
    env.update(settings)
    code = ("import json; from orvex.computer_vision.object_detection import tasks as t; "
            "print(json.dumps([t.REDIS_URL, t.MEDIA_FOLDER, t.PAUSED_DETECTION_TIMEOUT, t.algorithm, "
            "t.loaded_weights, t.loaded, t.iterator_video, t.detecting, type(t.logger).__name__, "
            "t.celery.conf.result_backend, t.sio.redis_url]))")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == expected + [
        None, False, False, None, False, "ObjectDetectionWebsocketLogger", expected[0], expected[0]]


def test_deploy_hands_the_module_logger_and_keeps_the_flags(tasks):
    first = place(tasks)
    assert first.logger is tasks.logger
    second = RecordingAlgorithm()
    assert tasks.deploy(second) is None
    assert tasks.algorithm is second and second.logger is tasks.logger
    assert (tasks.loaded_weights, tasks.loaded) == (True, True)
    assert isinstance(tasks.detect("image.png"), list)
    assert second.calls[-1][0] == "detect" and first.calls[-1][0] == "to_cpu"


# ---------------------------------------------------------------- model tasks and their state

def test_alive_in_every_state(tasks):
    assert tasks.alive() == {"status": "alive"}
    place(tasks)
    assert tasks.alive() == {"status": "alive"}


@pytest.mark.parametrize("call, expected", [
    (lambda t: t.set_version_task("v1"), {"error": "algorithm not deployed"}),
    (lambda t: t.load_weights("w", "cpu"), {"error": "algorithm not deployed"}),
    (lambda t: t.set({"a": 1}), {"error": "algorithm not deployed"}),
    (lambda t: t.to_cpu(), {"error": "you have to load weights before sending the algorithm to the cpu."}),
    (lambda t: t.unload(), {"error": "you have to load the algorithm before unloading it."}),
    (lambda t: t.detect("image.png"), {"error": NOT_PLACED}),
])
def test_before_deploy(tasks, call, expected):
    assert call(tasks) == expected
    assert (tasks.loaded_weights, tasks.loaded) == (False, False)


def test_train_before_deploy_fails_with_the_message(tasks):
    with pytest.raises(RuntimeError, match="^algorithm not deployed$"):
        tasks.train_task("ds", "exp", {}, "", {})
    assert tasks.logger.events == []


# Each step: task call, expected answer, (loaded_weights, loaded) afterwards.
LIFECYCLE = [
    ("to_cpu", (), {"error": "you have to load weights before sending the algorithm to the cpu."}, (False, False)),
    ("to_gpu", (), {"error": "you have to load weights before sending the algorithm to the gpu."}, (False, False)),
    ("unload", (), {"error": "you have to load the algorithm before unloading it."}, (False, False)),
    ("detect", ("image.png",), {"error": NOT_PLACED}, (False, False)),
    ("load_weights", ("w.pt", "cuda"), {"status": "ok"}, (True, False)),
    ("load_weights", ("w.pt", "cpu"),
     {"error": "you have to unload the algorithm before loading weights to it again."}, (True, False)),
    ("unload", (), {"error": "you have to load the algorithm before unloading it."}, (True, False)),
    ("detect", ("missing.png",), {"error": NOT_PLACED}, (True, False)),
    ("to_gpu", (), {"status": "ok"}, (True, True)),
    ("to_gpu", (), {"error": "you have to unload the algorithm before sending it to gpu."}, (True, True)),
    ("to_cpu", (), {"error": "you have to unload the algorithm before sending it to cpu."}, (True, True)),
    ("load_weights", ("w.pt", "cpu"),
     {"error": "you have to unload the algorithm before loading weights to it again."}, (True, True)),
    ("set_version_task", ("v2",), {"status": "ok"}, (True, True)),
    ("set", ({"threshold": 3},), {"status": "ok"}, (True, True)),
    ("unload", (), {"status": "ok"}, (False, False)),
    ("load_weights", ("w2.pt", "cpu"), {"status": "ok"}, (True, False)),
    ("to_cpu", (), {"status": "ok"}, (True, True)),
]


def test_lifecycle_guards_and_transitions(tasks):
    algorithm = RecordingAlgorithm()
    tasks.deploy(algorithm)
    for name, args, expected, flags in LIFECYCLE:
        assert getattr(tasks, name)(*args) == expected, (name, args)
        assert (tasks.loaded_weights, tasks.loaded) == flags, (name, args)
    # Refusals never reach the algorithm; arguments reach it unchanged.
    assert [(n, a, k) for n, a, k in algorithm.calls] == [
        ("load_weights", ("w.pt",), {"device": "cuda"}), ("to_gpu", (), {}), ("set_version", ("v2",), {}),
        ("set", ({"threshold": 3},), {}), ("unload", (), {}), ("load_weights", ("w2.pt",), {"device": "cpu"}),
        ("to_cpu", (), {})]


def test_tasks_take_their_arguments_by_name(tasks):
    tasks.deploy(RecordingAlgorithm())
    assert tasks.load_weights(device="cpu", weights="w") == {"status": "ok"}
    assert tasks.set_version_task(version="v1") == {"status": "ok"}
    assert tasks.set(inference_config={}) == {"status": "ok"}
    with pytest.raises(TypeError):
        tasks.set_version_task()


def test_none_is_an_argument_like_any_other(tasks):
    algorithm = RecordingAlgorithm()
    tasks.deploy(algorithm)
    assert tasks.set_version_task(None) == {"status": "ok"}
    assert tasks.set(None) == {"status": "ok"}
    assert tasks.train_task(None, None, None, weights=None, kwargs=None) == {"status": "ok"}
    assert tasks.load_weights(None, None) == {"status": "ok"}
    assert algorithm.calls == [("set_version", (None,), {}), ("set", (None,), {}), ("train", (None,) * 5, {}),
                               ("load_weights", (None,), {"device": None})]
    # A media name is joined to the media folder, which None cannot be; the guard answers first.
    assert tasks.detect(None) == {"error": NOT_PLACED}
    assert tasks.to_cpu() == {"status": "ok"}
    for task in (tasks.detect, tasks.detect_video_task, tasks.start_video_detection_task):
        with pytest.raises(TypeError, match=r'^can only concatenate str \(not "NoneType"\) to str$'):
            task(None)
    assert tasks.logger.events == [("finished_training", None)]


@pytest.mark.parametrize("operation, call, flags", [
    ("set_version", lambda t: t.set_version_task("v9"), (False, False)),
    ("load_weights", lambda t: t.load_weights("w", "cpu"), (False, False)),
    ("set", lambda t: t.set({}), (False, False)),
    ("to_cpu", lambda t: (t.load_weights("w", "cpu"), t.to_cpu())[1], (True, False)),
    ("to_gpu", lambda t: (t.load_weights("w", "cpu"), t.to_gpu())[1], (True, False)),
])
def test_algorithm_errors_become_failure_maps(tasks, operation, call, flags):
    tasks.deploy(RecordingAlgorithm(fail={operation: ValueError(f"{operation} went wrong: é")}))
    assert call(tasks) == {"error": f"{operation} went wrong: é"}
    assert (tasks.loaded_weights, tasks.loaded) == flags


def test_an_interrupt_in_the_algorithm_fails_the_task(tasks):
    tasks.deploy(RecordingAlgorithm(fail={"set_version": KeyboardInterrupt()}))
    with pytest.raises(KeyboardInterrupt):
        tasks.set_version_task("v1")


@pytest.mark.parametrize("error", [RuntimeError("gpu memory"), KeyboardInterrupt(), SystemExit(3)])
def test_unload_failure_of_any_kind_keeps_the_state(tasks, error):
    place(tasks, RecordingAlgorithm(fail={"unload": error}))
    assert tasks.unload() == {"error": "couldn't unload algorithm."}
    assert (tasks.loaded_weights, tasks.loaded) == (True, True)


def test_train_passes_five_arguments_and_reports_the_end(tasks):
    algorithm = RecordingAlgorithm()
    tasks.deploy(algorithm)
    args = ("dataset-a", "exp-1", {"epochs": 2}, "w.pt", {"batch": 4})
    assert tasks.train_task(*args) == {"status": "ok"}
    assert algorithm.calls == [("train", args, {})]
    assert tasks.logger.names() == ["finished_training"]


def test_failed_training_fails_the_task_without_its_end_report(tasks):
    tasks.deploy(RecordingAlgorithm(fail={"train": RuntimeError("diverged at epoch 2")}))
    with pytest.raises(RuntimeError, match="diverged at epoch 2"):
        tasks.train_task("ds", "exp", {}, "", {})
    assert tasks.logger.events == []


# ---------------------------------------------------------------- image detection

def test_detect_reads_the_image_under_the_media_folder(tasks, media):
    import cv2

    algorithm = place(tasks)
    seen = []
    algorithm.detect = lambda image: seen.append(np.array(image)) or {"error": "the algorithm's own answer"}
    assert tasks.detect("sub/image.png") == {"error": "the algorithm's own answer"}
    assert np.array_equal(seen[0], cv2.imread(str(media / "sub" / "image.png")))
    assert seen[0].shape == (48, 64, 3) and seen[0].dtype == np.uint8


@pytest.mark.parametrize("name", ["missing.png", "broken.png", "sub", "../inputs/image.png", "sub/../image.png"])
def test_detect_answers_not_found_with_the_received_name(tasks, name):
    algorithm = place(tasks)
    assert tasks.detect(name) == {"error": f"file {name} not found."}
    assert not [call for call in algorithm.calls if call[0] == "detect"]


def test_detect_error_becomes_a_failure_map(tasks):
    place(tasks, RecordingAlgorithm(fail={"detect": ValueError("bad tensor")}))
    assert tasks.detect("image.png") == {"error": "bad tensor"}


def test_media_folder_is_joined_without_a_separator(tasks, media):
    place(tasks)
    tasks.MEDIA_FOLDER = str(media) + "/sub"
    assert isinstance(tasks.detect("/image.png"), list)  # <media>/sub/image.png
    assert tasks.detect("image.png") == {"error": "file image.png not found."}


# ---------------------------------------------------------------- whole-video detection

def detections(logger):
    return [data[0]["frame"] for event, data in logger.events if event == "detected"]


def test_detect_video_reports_every_frame_then_the_end(tasks):
    place(tasks)
    assert tasks.detect_video_task("clip.avi") is None
    assert detections(tasks.logger) == list(range(8))
    assert tasks.logger.names() == ["detected"] * 8 + ["video_ended"]
    assert tasks.iterator_video is None  # the whole-video capture is the task's own


@pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
@pytest.mark.parametrize("placed, name, message", [
    (False, "clip.avi", NOT_PLACED),
    (True, "missing.avi", "file {media}/missing.avi not found."),
    (True, "../etc/passwd", "file {media}/../etc/passwd not found."),
])
def test_video_refusals_are_one_error_event(tasks, media, task, placed, name, message):
    algorithm = place(tasks) if placed else None
    getattr(tasks, task)(name)
    assert tasks.logger.events == [("error_ocurred", message.format(media=media))]
    assert tasks.iterator_video is None and tasks.detecting is False
    assert algorithm is None or algorithm.detected_frames == []


@pytest.mark.parametrize("name, detect_events, start_events", [
    ("empty.avi", ["video_ended"], ["video_loaded"]),
    ("text.avi", ["video_ended"], ["video_loaded"]),
])
def test_videos_without_frames(tasks, name, detect_events, start_events):
    place(tasks)
    tasks.detect_video_task(name)
    assert tasks.logger.names() == detect_events
    tasks.logger.events.clear()
    tasks.start_video_detection_task(name)
    assert tasks.logger.names() == start_events
    assert tasks.detecting is False


@pytest.mark.parametrize("task, events", [
    ("detect_video_task", ["detected"] * 3 + ["video_ended"]),
    # The client waits for the frames the header declares: it is told that there are no more.
    ("start_video_detection_task", ["video_loaded"] + ["detected"] * 3 + ["video_ended"]),
])
def test_a_video_shorter_than_its_header_ends_with_its_end_event(tasks, task, events):
    place(tasks)
    getattr(tasks, task)("short.avi")
    assert tasks.logger.names() == events
    assert detections(tasks.logger) == [0, 1, 2]
    assert tasks.detecting is False


def test_detection_error_at_frame_k(tasks):
    def fail_at_3(index):
        if index == 3:
            raise ValueError("frame 3 is unreadable")

    place(tasks, RecordingAlgorithm(on_detect=fail_at_3))
    tasks.detect_video_task("clip.avi")
    assert tasks.logger.names() == ["detected"] * 3 + ["video_ended"]
    tasks.logger.events.clear()
    tasks.start_video_detection_task("clip.avi")
    assert tasks.logger.events[0] == ("video_loaded", None)
    assert detections(tasks.logger) == [0, 1, 2]
    assert tasks.logger.events[-1] == ("error_ocurred", "frame 3 is unreadable")
    assert tasks.detecting is False


def test_unload_during_whole_video_detection_ends_it(tasks):
    algorithm = place(tasks)
    algorithm.on_detect = lambda index: index == 2 and tasks.unload()
    tasks.detect_video_task("long.avi")
    assert tasks.logger.names() == ["detected"] * 3 + ["video_ended"]


# ---------------------------------------------------------------- incremental detection

def test_incremental_detection_to_the_end_keeps_the_capture(tasks):
    place(tasks)
    tasks.start_video_detection_task("clip.avi")
    assert tasks.logger.names() == ["video_loaded"] + ["detected"] * 8
    assert detections(tasks.logger) == list(range(8))
    assert tasks.detecting is False
    assert tasks.iterator_video.isOpened()
    assert tasks.iterator_video.read() == (False, None)
    # The next start releases the held capture first, and detects even after a pause.
    held = tasks.iterator_video
    tasks.pause_video_detection_task()
    tasks.logger.events.clear()
    tasks.start_video_detection_task("other.avi")
    assert not held.isOpened()
    assert detections(tasks.logger) == list(range(6))


def test_an_unload_does_not_stop_the_incremental_loop(tasks):
    algorithm = place(tasks)
    algorithm.on_detect = lambda index: index == 2 and tasks.unload()
    tasks.start_video_detection_task("clip.avi")
    assert detections(tasks.logger) == list(range(8))
    assert (tasks.loaded_weights, tasks.loaded) == (False, False)


def test_pause_and_resume_continue_with_the_next_frame(tasks):
    algorithm = place(tasks)
    algorithm.on_detect = lambda index: index == 2 and tasks.pause_video_detection_task()
    thread = run_in_thread(tasks.start_video_detection_task, "clip.avi")
    tasks.logger.wait_for(lambda events: len(events) == 4)
    time.sleep(0.3)
    assert tasks.logger.names() == ["video_loaded"] + ["detected"] * 3  # nothing while paused
    assert thread.is_alive() and tasks.detecting is False
    tasks.resume_video_detection_task()
    thread.join(10)
    assert not thread.is_alive()
    assert detections(tasks.logger) == list(range(8))
    assert tasks.detecting is False


def test_pause_and_resume_only_set_the_flag(tasks):
    tasks.resume_video_detection_task()
    assert tasks.detecting is True
    tasks.pause_video_detection_task()
    assert tasks.detecting is False
    assert tasks.logger.events == []
    place(tasks)
    tasks.start_video_detection_task("other.avi")  # a start detects regardless of an earlier pause
    assert detections(tasks.logger) == list(range(6))


def test_a_new_start_replaces_a_paused_run(tasks, media):
    algorithm = place(tasks)
    flags = []

    def on_detect(index):
        flags.append((threading.current_thread().name, index, tasks.detecting))
        if threading.current_thread().name == "first" and index == 2:
            tasks.pause_video_detection_task()

    algorithm.on_detect = on_detect
    first = threading.Thread(target=tasks.start_video_detection_task, args=("long.avi",), name="first", daemon=True)
    first.start()
    tasks.logger.wait_for(lambda events: len(events) == 4)
    old_capture = tasks.iterator_video
    second = threading.Thread(target=tasks.start_video_detection_task, args=("other.avi",), name="second",
                              daemon=True)
    second.start()
    second.join(10)
    first.join(10)
    assert not first.is_alive() and not second.is_alive()
    assert not old_capture.isOpened()
    # The first run read nothing more, and the second ran from its start with the flag set.
    assert [index for name, index, _ in flags if name == "first"] == [0, 1, 2]
    assert [(index, flag) for name, index, flag in flags if name == "second"] == [(i, True) for i in range(6)]
    assert tasks.logger.names() == ["video_loaded"] + ["detected"] * 3 + ["video_loaded"] + ["detected"] * 6
    assert tasks.detecting is False and tasks.iterator_video is not old_capture


def test_a_start_while_running_stops_the_previous_loop(tasks):
    algorithm = place(tasks)
    started = threading.Event()
    reads = {"first": 0}

    def on_detect(index):
        if threading.current_thread().name == "first":
            reads["first"] += 1
            started.set()
            time.sleep(0.01)

    algorithm.on_detect = on_detect
    first = threading.Thread(target=tasks.start_video_detection_task, args=("long.avi",), name="first", daemon=True)
    first.start()
    assert started.wait(10)
    tasks.start_video_detection_task("other.avi")
    first.join(10)
    assert not first.is_alive()
    assert reads["first"] < 40
    assert detections(tasks.logger)[-6:] == list(range(6))
    assert tasks.detecting is False


def test_a_paused_run_ends_after_the_timeout(tasks, monkeypatch):
    algorithm = place(tasks)
    algorithm.on_detect = lambda index: index == 1 and tasks.pause_video_detection_task()
    monkeypatch.setattr(tasks, "PAUSED_DETECTION_TIMEOUT", 0.2)
    started = time.monotonic()
    tasks.start_video_detection_task("clip.avi")
    assert time.monotonic() - started < 5
    assert tasks.logger.names() == ["video_loaded", "detected", "detected", "error_ocurred"]
    assert "paused for more than 0.2 seconds" in tasks.logger.events[-1][1]
    assert not tasks.iterator_video.isOpened()
    assert tasks.detecting is False


def test_an_interrupt_in_the_incremental_loop_fails_the_task(tasks):
    def interrupt(index):
        if index == 1:
            raise KeyboardInterrupt

    place(tasks, RecordingAlgorithm(on_detect=interrupt))
    with pytest.raises(KeyboardInterrupt):
        tasks.start_video_detection_task("clip.avi")
    assert tasks.detecting is True  # left as it was
    assert tasks.logger.names() == ["video_loaded", "detected"]



@pytest.mark.parametrize("name", ["detect", "set_version_task", "train_task", "start_video_detection_task", "alive"])
def test_argument_errors_of_a_task_name_it(tasks, name):
    with pytest.raises(TypeError, match=f"^{name}\\(\\): incompatible function arguments"):
        getattr(tasks, name).run(1, 2, 3, 4, 5, 6)
