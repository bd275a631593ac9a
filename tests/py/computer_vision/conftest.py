import pytest

from tests.peers.algorithm_server import AlgorithmServerProcess
from tests.peers.media_files import write_image, write_video
from tests.peers.worker_media import cut_video

FRAMES = 12
SHORT_FRAMES = 5  # the frames of short.avi that decode; its header declares FRAMES


@pytest.fixture(scope="module")
def media_root(tmp_path_factory):
    """The folder the server takes media from (the container's media folder) and the client reads."""
    root = tmp_path_factory.mktemp("media")
    write_video(root / "clip.avi", FRAMES)
    write_video(root / "long.avi", 240)
    write_image(root / "image.png")
    (root / "clips").mkdir()
    write_video(root / "clips" / "clip.avi", 4)
    write_video(root / "empty.avi", 0)  # a valid container without frames
    write_video(root / "short.avi", FRAMES)
    cut_video(root / "short.avi", SHORT_FRAMES)  # the header still declares FRAMES
    return root


@pytest.fixture(scope="module")
def server(media_root):
    with AlgorithmServerProcess(media_root) as peer:
        yield peer


@pytest.fixture
def peer(server, media_root, monkeypatch):
    """The algorithm server as a new container would be; the test runs in the media folder."""
    server.reset()
    monkeypatch.chdir(media_root)
    return server


@pytest.fixture
def algorithm(peer):
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    return ObjectDetectionAlgorithm("computer_vision", "object_detection", "sample", peer.url, False, "c0ffee")


@pytest.fixture
def placed(algorithm):
    """A client whose algorithm has weights and sits on the CPU."""
    algorithm.load_weights("sample.pt")
    algorithm.to_cpu()
    return algorithm
