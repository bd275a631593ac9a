"""The task worker when its surroundings fail: a pool process killed during a training, and the
container's Redis restarted while a video is being detected."""
import os
import re
import signal
import time

import pytest
from celery.exceptions import WorkerLostError

from tests.peers.worker_chain import worker_chain_of


@pytest.fixture(scope="module")
def prefork_chain(media):
    # One pool process: the model tasks share its state.
    yield from worker_chain_of(media, "prefork", 1)


@pytest.fixture
def chain(media):
    yield from worker_chain_of(media, "threads", 4)


def test_prefork_pool_serves_the_model_tasks(prefork_chain):
    worker = prefork_chain.worker
    for task, args, expected in [
        ("load_weights", ("w.pt", "cpu"), {"status": "ok"}),
        ("to_cpu", (), {"status": "ok"}),
        ("detect", ("image.png",), [{"label": "bright", "confidence": 1.0, "x": 10, "y": 8, "width": 20, "height": 16}]),
        ("unload", (), {"status": "ok"}),
    ]:
        assert worker.call(task, *args) == expected


def test_a_pool_process_killed_during_training_fails_the_task(prefork_chain):
    worker, observer = prefork_chain.worker, prefork_chain.observer
    observer.clear()
    observer.client.emit("train", {"dataset": "ds", "experiment": "long", "weights": "", "kwargs": {},
                                   "hyperparameters": {"epochs": 200, "delay": 0.05}})
    observer.wait_for(lambda events: len(events) >= 1)
    (child,) = worker.children()
    os.kill(child, signal.SIGKILL)
    # The server learns it from the task's result and tells its clients.
    observer.wait_for(lambda events: events[-1][0] == "error_ocurred")
    assert "signal 9" in observer.events[-1][1]
    assert "finished_training" not in observer.names()
    # A training sent the same way and killed the same way is recorded as failed in the backend.
    observer.clear()
    result = worker.send("train_task", "ds", "again", {"epochs": 200, "delay": 0.05}, "", {})
    observer.wait_for(lambda events: len(events) >= 1)
    (child,) = worker.children()
    os.kill(child, signal.SIGKILL)
    with pytest.raises(WorkerLostError):
        result.get(timeout=20)
    assert result.state == "FAILURE"
    # The pool replaced the process; the start-up hook deployed the algorithm in it.
    assert worker.call("set_version_task", "v1") == {"status": "ok"}


def test_redis_restarted_during_a_video(chain):
    worker, observer, redis = chain.worker, chain.observer, chain.redis
    assert worker.call("load_weights", "w.pt", "cpu") == {"status": "ok"}
    assert worker.call("to_cpu") == {"status": "ok"}
    worker.call("set", {"delay": 0.03})
    observer.clear()
    running = worker.send("detect_video_task", "long.avi")
    observer.wait_for(lambda events: len(events) >= 3)
    redis.restart()
    # The worker reconnects and serves again; its state outlived the restart.
    deadline = time.monotonic() + 30
    while True:
        try:
            assert worker.call("alive", timeout=2) == {"status": "alive"}
            break
        except Exception:
            if time.monotonic() > deadline:
                raise
    # The task that ran across the restart is never reported done unless it ended, nor a success
    # once one of its events could not be published.
    assert running.state in ("PENDING", "SUCCESS", "FAILURE")
    if running.state == "SUCCESS":
        assert running.result is None
    if running.state == "FAILURE":
        assert str(running.result).startswith("couldn't publish the event detected: ")
    # The emitter reaches the server's clients again once the server listens again.
    deadline = time.monotonic() + 30
    while True:
        observer.clear()
        worker.call("set", {"delay": 0.0})
        worker.call("detect_video_task", "other.avi")
        try:
            observer.wait_for(lambda events: events and events[-1][0] == "video_ended", timeout=3)
            break
        except AssertionError:
            if time.monotonic() > deadline:
                raise
    assert observer.names() == ["detected"] * 6 + ["video_ended"]


def test_redis_stopped_during_a_stream_fails_the_task_and_tells_the_client_once(chain):
    worker, observer, redis = chain.worker, chain.observer, chain.redis
    assert worker.call("load_weights", "w.pt", "cpu") == {"status": "ok"}
    assert worker.call("to_cpu") == {"status": "ok"}
    worker.call("set", {"delay": 0.1})
    observer.clear()
    observer.client.emit("start_video_detection", {"video": "long.avi"})
    observer.wait_for(lambda events: len(events) >= 3)
    redis.stop_process()
    time.sleep(2)
    redis.start_again()  # an empty store: what is recorded from now on is the stream's end
    # The frames detected meanwhile could not be sent: the client is told instead of waiting for them,
    observer.wait_for(lambda events: events[-1][0] == "error_ocurred", timeout=60)
    assert re.match("^couldn't publish the event detected: .*Connection refused", observer.events[-1][1])
    assert observer.names().count("detected") < 40
    # and the task is recorded as failed.
    (key,) = worker.app.backend.client.keys("celery-task-meta-*")
    assert worker.app.AsyncResult(key.decode()[len("celery-task-meta-"):]).state == "FAILURE"
    # That failure is the stream's one report: the next run on the server, a training, gets
    # only its own events.
    observer.clear()
    observer.client.emit("train", {"dataset": "ds", "experiment": "next", "weights": "", "kwargs": {},
                                   "hyperparameters": {"epochs": 40, "delay": 0.05}})
    observer.wait_for(lambda events: events and events[-1][0] in ("finished_training", "error_ocurred"), timeout=60)
    assert observer.names() == ["new_metrics"] * 40 + ["finished_training"]


def test_a_worker_killed_during_training_records_it_failed_when_it_starts_again(chain):
    worker, observer = chain.worker, chain.observer
    observer.clear()
    hyperparameters = {"epochs": 200, "delay": 0.05}
    direct = worker.send("train_task", "ds", "direct", hyperparameters, "", {})
    observer.client.emit("train", {"dataset": "ds", "experiment": "served", "weights": "", "kwargs": {},
                                   "hyperparameters": hyperparameters})
    observer.wait_for(lambda events: {data["experiment"] for _, data in events} == {"direct", "served"})
    # The whole worker dies (threads pool: one process), as when the kernel ends it.
    os.killpg(worker.process.pid, signal.SIGKILL)
    worker.process.wait()
    assert direct.state == "PENDING"
    worker.start()  # the container starts its worker again
    with pytest.raises(WorkerLostError, match="^the worker ended before the task did$"):
        direct.get(timeout=20)
    observer.wait_for(lambda events: events[-1][0] == "error_ocurred")
    assert observer.events[-1] == ("error_ocurred", "the worker ended before the task did")
    assert "finished_training" not in observer.names()
    # Tasks that ended normally leave no mark behind for a later start to find.
    assert worker.call("train_task", "ds", "short", {"epochs": 1}, "", {}) == {"status": "ok"}
    import redis

    assert redis.Redis.from_url(chain.redis.url).hlen("orvex:running-tasks") == 0


def test_a_client_stream_across_a_redis_outage_fails_alone(chain, media, monkeypatch):
    from orvex.__internal.utils import log
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    from orvex.computer_vision.object_detection.exceptions import DetectionError
    from orvex.computer_vision.object_detection.utils import Video

    monkeypatch.chdir(media)
    monkeypatch.setattr(log, "enabled", False)
    client = ObjectDetectionAlgorithm("f", "s", "sample", chain.server.url, False, "x")
    client.load_weights("w.pt")
    client.to_cpu()
    client.set(delay=0.1)
    taken = 0
    # The stream fails with its own error, not with the flow control that could not reach the
    # worker meanwhile,
    with pytest.raises(DetectionError, match="^couldn't publish the event detected: "):
        for _ in client.detect(Video("long.avi")):
            taken += 1
            if taken == 3:
                chain.redis.stop_process()
                time.sleep(2)
                chain.redis.start_again()
    # and the next session on the server gets none of it (once the server hears the worker's
    # events again: its Redis listener reconnects with a growing pause).
    deadline = time.monotonic() + 30
    while True:
        chain.observer.clear()
        chain.worker.call("train_task", "ds", "probe", {"epochs": 1}, "", {})
        try:
            chain.observer.wait_for(lambda events: ("finished_training", None) in events, timeout=2)
            break
        except AssertionError:
            assert time.monotonic() < deadline
    assert [record["experiment"] for record in client.train("ds", "next", {"epochs": 30, "delay": 0.05})] == \
        ["next"] * 30
