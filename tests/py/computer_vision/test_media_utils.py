"""Media, crop and event logger of the object-detection utilities."""
import os
import time

import cv2
import numpy as np
import pytest

from orvex.computer_vision.exceptions import ImageDownloadError, VideoLoadError
from orvex.computer_vision.object_detection.utils import (ObjectDetectionWebsocketLogger, URLImage, Video, crop)
from tests.peers.media_files import write_video
from tests.peers.platform import Platform, Reply

BOX = [{"label": "square", "confidence": 0.9, "x": 20, "y": 20, "width": 40, "height": 30}]


@pytest.fixture
def clip(tmp_path):
    path = tmp_path / "clip.avi"
    write_video(path, 10)
    return str(path)


def frames_in(path):
    capture = cv2.VideoCapture(path)
    count = 0
    while capture.read()[0]:
        count += 1
    return count


# ---------------------------------------------------------------- crop

IMAGE = np.arange(40 * 50 * 3, dtype=np.uint8).reshape(40, 50, 3)


@pytest.mark.parametrize("label, expected", [
    ({"x": 5, "y": 10, "width": 20, "height": 7}, IMAGE[10:17, 5:25]),
    ({"x": 40, "y": 30, "width": 20, "height": 20}, IMAGE[30:40, 40:50]),  # clipped at the edges
    ({"x": -5, "y": -5, "width": 10, "height": 10}, IMAGE[0:5, 0:5]),
    ({"x": 3.0, "y": 2.0, "width": 4.0, "height": 1.0}, IMAGE[2:3, 3:7]),
    ({"x": 60, "y": 0, "width": 5, "height": 5}, IMAGE[0:0, 0:0]),  # wholly outside: empty
])
def test_crop(label, expected):
    region = crop(IMAGE, label)
    assert region.shape == expected.shape and np.array_equal(region, expected)


def test_crop_is_a_copy_that_the_image_writer_stores(tmp_path):
    image = IMAGE.copy()
    region = crop(image, {"x": 0, "y": 0, "width": 8, "height": 8})
    image[:] = 0
    assert region.any()
    assert cv2.imwrite(str(tmp_path / "crop.png"), region)
    assert np.array_equal(cv2.imread(str(tmp_path / "crop.png")), region)


def test_crop_refuses_what_is_no_image():
    with pytest.raises((TypeError, ValueError)):
        crop(np.zeros((2, 2, 2, 2), np.uint8), {"x": 0, "y": 0, "width": 1, "height": 1})
    with pytest.raises(KeyError):
        crop(IMAGE, {"x": 0, "y": 0, "width": 1})


# ---------------------------------------------------------------- Video

def test_video_facts(clip):
    video = Video(clip)
    assert (video.path, video.frames_count, video.width, video.height, video.fps) == (clip, 10, 160, 120, 25.0)
    assert not video.drawing_thread.is_alive()


@pytest.mark.parametrize("content", [None, b"", b"not a video at all"])
def test_unreadable_videos(tmp_path, content):
    path = tmp_path / "bad.avi"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(VideoLoadError, match="couldn't open video"):
        Video(str(path))


def test_process_reads_past_the_end_as_an_error(clip):
    video = Video(clip)
    for _ in range(10):
        frame, detections = video.process(BOX, 0.25, False)
    assert detections is BOX
    with pytest.raises(VideoLoadError, match="couldn't read frame 11"):
        video.process(BOX, 0.25, False)


@pytest.mark.parametrize("alpha", [0.0, 0.5, 1.0])
def test_process_tints_only_the_boxes(clip, alpha):
    plain, _ = Video(clip).process([], alpha, True)
    drawn, _ = Video(clip).process(BOX + [{"x": "nan?"}, "not a box"], alpha, True)
    inside = (slice(30, 45), slice(25, 55))
    change = np.abs(drawn[inside].astype(int) - plain[inside]).max()
    assert (change > 20) == (alpha > 0)
    # Below the box and right of its caption nothing changed.
    assert np.array_equal(drawn[60:], plain[60:]) and np.array_equal(drawn[:, 130:], plain[:, 130:])


def test_drawing_into_a_file(clip, tmp_path):
    video = Video(clip)
    output = str(tmp_path / "out.avi")
    video.start("f", "s", "a", output, False, 0.3)
    assert video.drawing_thread.is_alive()
    for _ in range(12):  # two more than the video has: dropped
        video.draw(BOX)
    video.close()
    assert not video.drawing_thread.is_alive()
    assert Video(output).frames_count == 10 and frames_in(output) == 10


def test_an_aborted_drawing_leaves_a_playable_file(clip, tmp_path):
    video = Video(clip)
    output = str(tmp_path / "cut.avi")
    video.start("f", "s", "a", output, False, 0.3)
    for _ in range(3):
        video.draw(BOX)
    time.sleep(0.5)  # drawn by now; the drawing then waits for more
    assert video.drawing_thread.is_alive()
    video.abort()
    assert not video.drawing_thread.is_alive()
    video.draw(BOX)  # after the end: ignored
    video.close()
    assert frames_in(output) == 3


@pytest.mark.parametrize("output, error", [("missing-folder/out.avi", FileNotFoundError), ("", FileNotFoundError),
                                           ("./clip.avi", OSError)])  # the video being read
def test_an_output_that_cannot_be_written(clip, tmp_path, output, error):
    with pytest.raises(error):
        Video(clip).start("f", "s", "a", str(tmp_path / output) if output else output, False, 0.3)


# ---------------------------------------------------------------- URLImage

def test_url_image_downloads_with_our_client(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ok, png = cv2.imencode(".png", IMAGE)
    with Platform() as server:
        server.route("GET", "/media/photo.png", lambda request: Reply(body=png.tobytes()))
        image = URLImage(server.url + "/media/photo.png?size=full")
        assert image.path == "photo.png" and image.url.endswith("?size=full")
        assert np.array_equal(cv2.imread("photo.png"), IMAGE)
        named = URLImage(server.url + "/media/photo.png", str(tmp_path / "other.png"))
        assert os.path.exists(named.path)
        with pytest.raises(ImageDownloadError, match="answered 404"):
            URLImage(server.url + "/media/none.png")
        url = server.url
    with pytest.raises(ImageDownloadError, match="couldn't download"):
        URLImage(url + "/media/photo.png")


# ---------------------------------------------------------------- logger

class Recorder:
    """Takes events as python-socketio's Redis emitter does: the payload argument is required."""

    def __init__(self):
        self.events = []

    def emit(self, event, data):
        self.events.append((event, data))


def test_logger_events():
    recorder = Recorder()
    logger = ObjectDetectionWebsocketLogger(recorder)
    detections = [{"x": 1}]
    logger.video_loaded()
    logger.detected(detections)
    logger.new_metrics({"loss": 0.5})
    logger.error("boom")
    logger.video_ended()
    logger.finished_training()
    assert recorder.events == [("video_loaded", None), ("detected", detections), ("new_metrics", {"loss": 0.5}),
                               ("error_ocurred", "boom"), ("video_ended", None), ("finished_training", None)]
    assert recorder.events[1][1] is detections
