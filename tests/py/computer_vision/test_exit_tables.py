"""The program exits while a daemon thread is inside a call of the client library, at a random
moment from 0 to 50 ms after the call began, 100 times for each kind of call: every run ends
with the program's own status, and nothing (sanitizer, C++ runtime, interpreter) reports a fault."""
import collections
import textwrap

import pytest

from tests.peers.algorithm_server import AlgorithmServerProcess
from tests.peers.daemon_exit import assert_exited_cleanly, exit_table

RUNS = 100
WORKERS = 4

# Each kind: (what the thread does before the call, the call itself). The call begins when the
# setup has ended; a loop keeps the thread inside calls of that kind until the exit.
KINDS = {
    "image": ("image = Image('image.png')", "while True: algorithm.detect(image)"),
    "image on a silent server": (
        "algorithm.base_url = f'http://127.0.0.1:{silent.getsockname()[1]}'",
        "algorithm.detect(Image('image.png'))",
    ),
    "stream start": ("video = Video('long.avi')", "while True: algorithm.detect(video).close()"),
    "stream next": ("frames = algorithm.detect(Video('long.avi'))", "for _ in frames: pass"),
    "file": ("video = Video('clip.avi')", "while True: algorithm.detect(video, output=output)"),
    "training start": ("", "while True: algorithm.train('d', 'e', {'epochs': 3, 'delay': 0.05}).close()"),
    "training next": ("metrics = algorithm.train('d', 'e', {'epochs': 40, 'delay': 0.01})", "for _ in metrics: pass"),
    "HttpRequest": ("", "HttpRequest(f'http://127.0.0.1:{silent.getsockname()[1]}/x').get()"),
    "retry pause": ("", "HttpRequest(f'http://127.0.0.1:{refused}/x', retry=True, retry_interval=0.02).get()"),
    "websocket wait": (
        "client = websocket.AsyncWebsocketClient(f'ws://127.0.0.1:{silent.getsockname()[1]}/ws', print, timeout=30)",
        "asyncio.run(client.connect())",
    ),
    "Video.process": ("video = Video('long.avi')", "while True: video.process([], draw_detections=True)"),
}


@pytest.fixture(scope="module")
def servers(media_root):
    """One algorithm server per worker, its algorithm placed; a detection takes 10 ms."""
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    peers = [AlgorithmServerProcess(media_root) for _ in range(WORKERS)]
    try:
        for peer in peers:
            peer.__enter__()
            algorithm = ObjectDetectionAlgorithm("computer_vision", "object_detection", "sample", peer.url, False, "c0")
            algorithm.load_weights("sample.pt")
            algorithm.to_cpu()
            algorithm.set(delay=0.01)
        yield [peer.url for peer in peers]
    finally:
        for peer in peers:
            peer.kill()


# Made once per worker: every program is forked with them loaded.
IMPORTS = """
    import asyncio, os, socket
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    from orvex.computer_vision.object_detection.utils import Image, Video
    from orvex.__internal.utils import websocket
    from orvex.__internal.utils.http import HttpRequest
    """


def prelude(url, media_root, folder):
    return textwrap.dedent(IMPORTS) + textwrap.dedent(f"""
        os.chdir({str(media_root)!r})
        output = os.path.join({str(folder)!r}, "out.avi")
        algorithm = ObjectDetectionAlgorithm("computer_vision", "object_detection", "sample", {url!r}, False, "c0")
        silent = socket.create_server(("127.0.0.1", 0))  # takes connections, never answers
        with socket.socket() as _s:
            _s.bind(("127.0.0.1", 0))
            refused = _s.getsockname()[1]
        """)


@pytest.mark.parametrize("kind", KINDS.keys())
def test_exit_lands_anywhere_in_a_call(kind, servers, media_root, tmp_path):
    setup, call = KINDS[kind]
    for slot in range(WORKERS):
        (tmp_path / str(slot)).mkdir()
    runs = exit_table(IMPORTS, lambda slot: prelude(servers[slot], media_root, tmp_path / str(slot)), call, RUNS,
                      tmp_path, setup=setup, workers=WORKERS)
    for done in runs:
        assert_exited_cleanly(done)
    # The table is worth something only if most exits found the thread inside the call.
    ends = collections.Counter("inside" if "left the call" not in done.stdout else "before" for done in runs)
    assert ends["inside"] >= RUNS // 2, ends
