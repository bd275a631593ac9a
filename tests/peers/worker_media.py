"""Media files, a recording algorithm and a recording event logger for the task worker's tests
and benchmarks."""
import threading

import numpy as np

FRAME_STEP = 6  # frame i is uniformly grey at (i + 1) * FRAME_STEP, so its index survives compression


def write_numbered_video(path, frames, size=(48, 32)):
    import cv2

    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 25, size)
    assert writer.isOpened()
    for index in range(frames):
        writer.write(np.full((size[1], size[0], 3), (index + 1) * FRAME_STEP, np.uint8))
    writer.release()
    return path


def cut_video(path, decodable):
    """Leaves the first `decodable` frames of a Motion JPEG .avi readable and blanks the data of
    the others: the header still declares every frame, as a file cut short in transfer does."""
    data = bytearray(open(path, "rb").read())
    start = data.find(b"movi") + 4
    end = data.find(b"idx1", start)
    seen = 0
    while True:
        at = data.find(b"00dc", start, end if end > 0 else len(data))
        if at < 0:
            break
        size = int.from_bytes(data[at + 4:at + 8], "little")
        if seen >= decodable:
            data[at + 8:at + 8 + size] = bytes(size)
        seen += 1
        start = at + 8 + size
    open(path, "wb").write(data)
    return path


def frame_index(frame):
    return int(round(float(np.asarray(frame).mean()) / FRAME_STEP)) - 1


class RecordingLogger:
    """The event logger's calls, in order, as (event, argument) pairs."""

    def __init__(self):
        self.events = []
        self.changed = threading.Condition()

    def _add(self, event, data=None):
        with self.changed:
            self.events.append((event, data))
            self.changed.notify_all()

    def video_loaded(self):
        self._add("video_loaded")

    def detected(self, detections):
        self._add("detected", detections)

    def video_ended(self):
        self._add("video_ended")

    def error(self, text):
        self._add("error_ocurred", text)

    def finished_training(self):
        self._add("finished_training")

    def new_metrics(self, metrics):
        self._add("new_metrics", metrics)

    def names(self):
        return [event for event, _ in self.events]

    def wait_for(self, predicate, timeout=10.0):
        with self.changed:
            assert self.changed.wait_for(lambda: predicate(self.events), timeout), self.events


class RecordingAlgorithm:
    """A deployed algorithm object that records its calls. ``fail`` maps an operation to the
    error it raises; ``on_detect(index)`` runs inside every detection (the frame's index)."""

    def __init__(self, fail=None, on_detect=None):
        self.calls = []
        self.fail = dict(fail or {})
        self.on_detect = on_detect
        self.logger = None
        self.detected_frames = []

    def _call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail:
            raise self.fail[name]

    def set_logger(self, logger):
        self.logger = logger

    def set_version(self, version):
        self._call("set_version", version)

    def load_weights(self, weights, device="cpu"):
        self._call("load_weights", weights, device=device)

    def to_cpu(self):
        self._call("to_cpu")

    def to_gpu(self):
        self._call("to_gpu")

    def set(self, inference_config):
        self._call("set", inference_config)

    def unload(self):
        self._call("unload")

    def train(self, *args, **kwargs):
        self._call("train", *args, **kwargs)

    def detect(self, image):
        index = frame_index(image)
        self.detected_frames.append(index)
        if self.on_detect:
            self.on_detect(index)
        self._call("detect", np.asarray(image).shape)
        return [{"frame": index}]


class EventObserver:
    """A socket.io client of the algorithm server that records the events every client gets."""

    EVENTS = ("video_loaded", "detected", "video_ended", "error_ocurred", "new_metrics", "finished_training")

    def __init__(self, url):
        import socketio

        self.log = RecordingLogger()
        self.client = socketio.Client(reconnection=False)
        for event in self.EVENTS:
            self.client.on(event, self._handler(event))
        self.client.connect(url, transports=["websocket"])

    def _handler(self, event):
        def handle(data=None):
            self.log._add(event, data)
        return handle

    @property
    def events(self):
        return self.log.events

    def names(self):
        return self.log.names()

    def clear(self):
        with self.log.changed:
            self.log.events.clear()

    def wait_for(self, predicate, timeout=20.0):
        self.log.wait_for(predicate, timeout)

    def close(self):
        self.client.disconnect()
