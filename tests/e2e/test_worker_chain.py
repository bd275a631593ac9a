"""The whole chain: the client library drives an algorithm served by the algorithm server in
worker mode, which sends every operation as a task through Redis to a real Celery worker with the
sample algorithm deployed; the worker's events come back through Redis to the client."""
import time

import pytest

from tests.peers.media_files import write_image, write_video
from tests.peers.worker_chain import worker_chain_of
from tests.peers.worker_media import cut_video

FRAMES = 60
SHORT = 7  # the frames of short.avi that decode; its header declares FRAMES


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    root = tmp_path_factory.mktemp("inputs")
    write_video(root / "clip.avi", FRAMES)
    write_video(root / "short.avi", FRAMES)
    cut_video(root / "short.avi", SHORT)
    write_image(root / "image.png")
    return root


@pytest.fixture(scope="module")
def chain(media):
    yield from worker_chain_of(media, "threads", 4)


def test_client_library_through_the_worker(chain, media, tmp_path, monkeypatch, capsys):
    from orvex.computer_vision.object_detection import algorithm as algorithm_module
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    from orvex.exceptions import AlgorithmUnloadError, AlgorithmWeightsLoadError
    from orvex.computer_vision.object_detection.utils import Image, Video

    monkeypatch.chdir(media)  # the client's media paths are the container's
    algorithm = ObjectDetectionAlgorithm("computer_vision", "object_detection", "sample", chain.server.url, False,
                                         "c0ffee", version="v1")
    with pytest.raises(AlgorithmWeightsLoadError, match="weights missing.pt not found"):
        algorithm.load_weights("missing.pt")
    algorithm.load_weights("sample.pt")
    algorithm.to_cpu()
    assert algorithm.detect(Image("image.png")) == [
        {"label": "bright", "confidence": 1.0, "x": 10, "y": 8, "width": 20, "height": 16}]

    # Streamed with a small buffer and a slow consumer: the client's flow control pauses and
    # resumes the worker's loop, and every frame arrives once, in order.
    algorithm.set(delay=0.03)  # the worker would otherwise finish before the first pause
    frames = []
    for frame, detections in algorithm.detect(Video("clip.avi"), max_buffer_size=4):
        frames.append(detections[0]["x"])
        if len(frames) <= 8:
            time.sleep(0.3)
    assert frames == [(index * 4) % 128 for index in range(FRAMES)]
    flow = [name for name, _ in chain.server.received() if name in ("pause_video_detection", "resume_video_detection")]
    assert "pause_video_detection" in flow and flow.index("pause_video_detection") < len(flow) - 1

    # A video with fewer frames than its header declares: the worker tells the end, the stream
    # ends and the file is closed with the frames there are.
    algorithm.set(delay=0)
    assert len(list(algorithm.detect(Video("short.avi")))) == SHORT
    algorithm.detect(Video("short.avi"), output=str(tmp_path / "short.avi"))
    assert Video(str(tmp_path / "short.avi")).frames_count == SHORT

    output = str(tmp_path / "annotated.avi")
    algorithm.detect(Video("clip.avi"), output=output)
    assert algorithm_module.finished is True

    metrics = list(algorithm.train("shapes", "first", {"epochs": 3}, "sample.pt", batch=4))
    assert [record["epoch"] for record in metrics] == [1, 2, 3]

    algorithm.unload()
    with pytest.raises(AlgorithmUnloadError, match="^you have to load the algorithm before unloading it.$"):
        algorithm.unload()
    out = capsys.readouterr().out
    assert "sample finished training" in out
