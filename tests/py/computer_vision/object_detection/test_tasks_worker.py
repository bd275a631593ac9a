"""The tasks in a real Celery worker (threads pool) on a real Redis, sent by name as the algorithm
server sends them, with the sample algorithm deployed by the worker's start-up hook; events are
observed by a socket.io client of the algorithm server, which shares the worker's Redis channel."""
import time

import pytest

NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect()."


def empty_state(worker):
    """Brings the worker's algorithm back to the empty state, whatever state it is in."""
    worker.call("to_cpu")
    worker.call("unload")
    worker.call("set", {"threshold": 200, "delay": 0.0, "numpy": False})


def placed(worker):
    empty_state(worker)
    assert worker.call("load_weights", "w.pt", "cpu") == {"status": "ok"}
    assert worker.call("to_cpu") == {"status": "ok"}


def detected_count(events):
    return sum(1 for event, _ in events if event == "detected")


# (task, args, kwargs, expected result); the sample algorithm raises on the bad values.
MODEL_ROAD = [
    ("alive", (), {}, {"status": "alive"}),
    ("detect", ("image.png",), {}, {"error": NOT_PLACED}),
    ("set_version_task", ("v9",), {}, {"error": "version v9 not found"}),
    ("set_version_task", (None,), {}, {"error": "version None not found"}),
    ("set_version_task", (), {"version": "v1"}, {"status": "ok"}),
    ("load_weights", ("missing.pt", "cpu"), {}, {"error": "weights missing.pt not found"}),
    ("load_weights", (), {"weights": "w.pt", "device": "cpu"}, {"status": "ok"}),
    ("to_gpu", (), {}, {"error": "no gpu in this container"}),
    ("set", ({"bogus": 1},), {}, {"error": "unknown parameter bogus"}),
    ("to_cpu", (), {}, {"status": "ok"}),
    ("detect", ("image.png",), {},
     [{"label": "bright", "confidence": 1.0, "x": 10, "y": 8, "width": 20, "height": 16}]),
    ("detect", ("missing.png",), {}, {"error": "file missing.png not found."}),
    ("detect", ("broken.png",), {}, {"error": "file broken.png not found."}),
    ("set", ({"threshold": "x"},), {}, {"status": "ok"}),
    ("detect", ("image.png",), {}, {"error": "invalid literal for int() with base 10: 'x'"}),
    ("set", ({"threshold": 200},), {}, {"status": "ok"}),
    ("unload", (), {}, {"status": "ok"}),
    ("unload", (), {}, {"error": "you have to load the algorithm before unloading it."}),
]


def test_model_tasks_through_the_queue(worker_chain):
    worker = worker_chain.worker
    empty_state(worker)
    for task, args, kwargs, expected in MODEL_ROAD:
        assert worker.call(task, *args, **kwargs) == expected, (task, args, kwargs)


def test_training_reports_metrics_and_its_end(worker_chain):
    worker, observer = worker_chain.worker, worker_chain.observer
    observer.clear()
    assert worker.call("train_task", "ds", "exp-7", {"epochs": 2}, "", {}) == {"status": "ok"}
    observer.wait_for(lambda events: len(events) == 3)
    assert observer.events == [
        ("new_metrics", {"epoch": 1, "loss": 1.0, "experiment": "exp-7"}),
        ("new_metrics", {"epoch": 2, "loss": 0.5, "experiment": "exp-7"}),
        ("finished_training", None)]


def test_failed_training_fails_the_task(worker_chain):
    worker, observer = worker_chain.worker, worker_chain.observer
    observer.clear()
    result = worker.send("train_task", "ds", "exp", {"epochs": 3, "fail_at": 2}, "", {})
    with pytest.raises(RuntimeError, match="training failed at epoch 2"):
        result.get(timeout=20)
    assert result.state == "FAILURE"
    time.sleep(0.3)
    assert observer.names() == ["new_metrics"]


def test_whole_video_events_reach_the_server_clients(worker_chain, media):
    worker, observer = worker_chain.worker, worker_chain.observer
    placed(worker)
    observer.clear()
    assert worker.call("detect_video_task", "clip.avi") is None
    observer.wait_for(lambda events: events and events[-1][0] == "video_ended")
    assert observer.events == [("detected", [])] * 8 + [("video_ended", None)]
    observer.clear()
    worker.call("detect_video_task", "missing.avi")
    worker.call("start_video_detection_task", "text.avi")
    observer.wait_for(lambda events: len(events) == 2)
    assert observer.events == [("error_ocurred", f"file {media}/missing.avi not found."), ("video_loaded", None)]


def test_numpy_numbers_reach_the_clients_as_numbers(worker_chain):
    worker, observer = worker_chain.worker, worker_chain.observer
    placed(worker)
    worker.call("set", {"threshold": 1, "numpy": True})  # every frame one box, numbers from numpy
    try:
        observer.clear()
        assert worker.call("start_video_detection_task", "other.avi") is None
        observer.wait_for(lambda events: detected_count(events) == 6)
        box = {"label": "bright", "confidence": 1.0, "x": 0, "y": 0, "width": 48, "height": 32}
        assert observer.events == [("video_loaded", None)] + [("detected", [box])] * 6
        observer.clear()
        assert worker.call("train_task", "ds", "np", {"epochs": 2}, "", {}) == {"status": "ok"}
        observer.wait_for(lambda events: len(events) == 3)
        assert observer.events == [("new_metrics", {"epoch": 1, "loss": 1.0, "experiment": "np"}),
                                   ("new_metrics", {"epoch": 2, "loss": 0.5, "experiment": "np"}),
                                   ("finished_training", None)]
    finally:
        worker.call("set", {"threshold": 200, "numpy": False})


def test_pause_and_resume_reach_a_running_loop(worker_chain):
    worker, observer = worker_chain.worker, worker_chain.observer
    placed(worker)
    worker.call("set", {"delay": 0.02})
    observer.clear()
    run = worker.send("start_video_detection_task", "long.avi")
    observer.wait_for(lambda events: detected_count(events) >= 5)
    worker.call("pause_video_detection_task")
    # A frame in detection when the pause arrived still reports; then nothing comes.
    paused_at, deadline = -1, time.monotonic() + 10
    while paused_at != detected_count(observer.events) and time.monotonic() < deadline:
        paused_at = detected_count(observer.events)
        time.sleep(0.3)
    time.sleep(0.5)
    assert detected_count(observer.events) == paused_at < 40
    assert not run.ready()
    worker.call("resume_video_detection_task")
    assert run.get(timeout=20) is None
    observer.wait_for(lambda events: detected_count(events) == 40)
    assert observer.names() == ["video_loaded"] + ["detected"] * 40
    worker.call("set", {"delay": 0.0})


def test_server_sessions_run_the_tasks(worker_chain):
    """The server's own session events go through the queue to the worker."""
    worker, observer = worker_chain.worker, worker_chain.observer
    placed(worker)
    observer.clear()
    observer.client.emit("detect_video", {"video": "other.avi"})
    observer.wait_for(lambda events: events and events[-1][0] == "video_ended")
    assert observer.names() == ["detected"] * 6 + ["video_ended"]
    observer.clear()
    observer.client.emit("train", {"dataset": "ds", "experiment": "e", "hyperparameters": {"epochs": 2, "fail_at": 2},
                                   "weights": "", "kwargs": {}})
    observer.wait_for(lambda events: events and events[-1][0] == "error_ocurred")
    assert observer.events == [("new_metrics", {"epoch": 1, "loss": 1.0, "experiment": "e"}),
                               ("error_ocurred", "training failed at epoch 2")]
