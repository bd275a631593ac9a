"""The worker's emitter on a real Redis, read from the channel as the container's socket.io server
reads it: what the events carry, and what happens to a task whose events cannot be sent."""
import json

import numpy as np
import pytest
import redis as redis_client
import socketio

from tests.peers.redis_server import RedisServer
from tests.peers.worker_media import RecordingAlgorithm

NOT_SENT = "Object of type {} is not JSON serializable"


class Channel:
    """The messages published on the emitter's Redis channel, decoded, in order."""

    def __init__(self, url):
        self.client = redis_client.Redis.from_url(url)
        self.pubsub = self.client.pubsub(ignore_subscribe_messages=True)
        self.pubsub.subscribe("socketio")
        self.pubsub.get_message(timeout=1)  # the subscription's confirmation
        self.seen = []

    def take(self, count, timeout=5.0):
        while len(self.seen) < count:
            message = self.pubsub.get_message(timeout=timeout)
            assert message is not None, self.seen
            self.seen.append(json.loads(message["data"]))
        return self.seen

    def events(self):
        return [(message["event"], message["data"][0]) for message in self.seen]

    def close(self):
        self.pubsub.close()
        self.client.close()


@pytest.fixture
def redis():
    with RedisServer() as server:
        yield server


@pytest.fixture
def channel(redis):
    reader = Channel(redis.url)
    yield reader
    reader.close()


@pytest.fixture
def emitter(tasks, redis, monkeypatch):
    """The module's own kind of emitter on the test's Redis, behind the module's kind of logger."""
    from orvex.computer_vision.object_detection.utils import ObjectDetectionWebsocketLogger

    sio = type(tasks.sio)(redis.url, write_only=True)
    monkeypatch.setattr(tasks, "logger", ObjectDetectionWebsocketLogger(sio))
    return sio


@pytest.mark.parametrize("value, sent", [
    ([{"label": "dog", "confidence": np.float32(0.5), "x": np.int64(3), "ok": np.bool_(True)}],
     [{"label": "dog", "confidence": 0.5, "x": 3, "ok": True}]),
    ({"box": np.array([[1, 2], [3, 4]], dtype=np.uint16), "scores": np.array([0.25, 1.5], dtype=np.float32),
      "mean": np.array(2.5), "mask": np.zeros((0, 2))}, {"box": [[1, 2], [3, 4]], "scores": [0.25, 1.5], "mean": 2.5,
                                                        "mask": []}),
    (np.float64(0.1), 0.1),
    ([{"plain": "text", "n": 1.25}], [{"plain": "text", "n": 1.25}]),
])
def test_numpy_values_are_sent_as_the_numbers_they_hold(tasks, emitter, channel, redis, value, sent):
    tasks.logger.detected(value)
    (message,) = channel.take(1)
    assert message["data"] == [sent]
    # The message is the one the socket.io manager itself publishes for the same plain data.
    own = socketio.RedisManager(redis.url, write_only=True)
    own.emit("detected", sent)
    (_, expected) = channel.take(2)
    assert {**message, "host_id": None} == {**expected, "host_id": None}


@pytest.mark.parametrize("value, kind", [({1, 2}, "set"), ([{"x": object()}], "object"), (1j, "complex")])
def test_a_value_that_cannot_be_sent_is_an_error_of_the_caller(tasks, emitter, channel, value, kind):
    with pytest.raises(TypeError, match="^" + NOT_SENT.format(kind) + "$"):
        tasks.logger.detected(value)
    tasks.logger.video_ended()
    channel.take(1)
    assert channel.events() == [("video_ended", None)]  # nothing of the refused one went out


class SetAtFrame2(RecordingAlgorithm):
    def detect(self, image):
        found = super().detect(image)
        return [{**found[0], "ids": {1, 2}}] if found[0]["frame"] == 2 else found


def test_an_unsendable_detection_ends_the_stream_with_an_error_event(tasks, emitter, channel):
    algorithm = SetAtFrame2()
    tasks.deploy(algorithm)
    tasks.load_weights("w.pt", "cpu")
    tasks.to_cpu()
    assert tasks.start_video_detection_task("clip.avi") is None
    channel.take(4)
    assert channel.events() == [("video_loaded", None), ("detected", [{"frame": 0}]), ("detected", [{"frame": 1}]),
                                ("error_ocurred", NOT_SENT.format("set"))]
    assert algorithm.detected_frames == [0, 1, 2]
    assert tasks.detecting is False


@pytest.mark.parametrize("task, before", [
    ("detect_video_task", []),
    ("start_video_detection_task", [("video_loaded", None)]),
])
def test_an_event_lost_with_redis_fails_the_task(tasks, emitter, channel, redis, task, before):
    """Redis goes away while frame 2 is detected: its event cannot be published, nothing after it
    claims a whole video, and the task fails with why."""
    algorithm = RecordingAlgorithm()

    def stop_redis_at_frame_2(index):
        if index == 2:
            channel.take(len(before) + 2)  # what was published has arrived
            redis.stop_process()

    algorithm.on_detect = stop_redis_at_frame_2
    tasks.deploy(algorithm)
    tasks.load_weights("w.pt", "cpu")
    tasks.to_cpu()
    with pytest.raises(ConnectionError, match="^couldn't publish the event detected: .*connect"):
        getattr(tasks, task)("clip.avi")
    assert channel.events() == before + [("detected", [{"frame": 0}]), ("detected", [{"frame": 1}])]
    assert algorithm.detected_frames == [0, 1, 2]
    assert tasks.detecting is False
    redis.start_again()
    tasks.logger.video_ended()  # the emitter connects again once Redis is back
