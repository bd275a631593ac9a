"""Fixtures of the task worker's tests."""
import pytest

from tests.peers.worker_chain import worker_chain_of
from tests.peers.media_files import write_image
from tests.peers.worker_media import RecordingLogger, cut_video, write_numbered_video


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    """A media folder: image.png, sub/image.png, broken.png (not an image), clip.avi (8 frames),
    long.avi (40 frames), other.avi (6 frames), empty.avi (no frames), text.avi (not a video),
    short.avi (8 frames declared, 3 that decode)."""
    folder = tmp_path_factory.mktemp("inputs")
    (folder / "sub").mkdir()
    write_image(folder / "image.png")
    write_image(folder / "sub" / "image.png")
    (folder / "broken.png").write_bytes(b"not an image at all")
    write_numbered_video(folder / "clip.avi", 8)
    write_numbered_video(folder / "long.avi", 40)
    write_numbered_video(folder / "other.avi", 6)
    write_numbered_video(folder / "empty.avi", 0)
    (folder / "text.avi").write_text("not a video")
    cut_video(write_numbered_video(folder / "short.avi", 8), 3)
    return folder


@pytest.fixture
def tasks(media, monkeypatch):
    """The tasks module in the empty state, media from the test media folder, events recorded."""
    from orvex.computer_vision.object_detection import tasks as module

    logger = RecordingLogger()
    monkeypatch.setattr(module, "logger", logger)
    monkeypatch.setattr(module, "MEDIA_FOLDER", str(media) + "/")
    for name, value in (("algorithm", None), ("loaded_weights", False), ("loaded", False),
                        ("iterator_video", None), ("detecting", False)):
        monkeypatch.setattr(module, name, value)
    yield module
    capture = module.iterator_video
    if capture is not None:
        capture.release()


@pytest.fixture(scope="module")
def worker_chain(media):
    yield from worker_chain_of(media, "threads", 4)
