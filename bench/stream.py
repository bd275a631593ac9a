"""Streaming video detection: 2,000 frames of a 640x480 video through ``detect`` against the
algorithm server peer, with detections drawn into every frame.

Prints, from one run (the best of two rounds, each round's figures too): the peer's own pace (its stream drained by a client that does nothing with
it), our client's time per frame and its overhead beyond the peer's pace, the same loop written in
plain Python (python-socketio client + cv2 drawing) and the ratio, and the client's resident
memory after the first 200 frames and at the end (flat: frames are not kept, the buffer holds
detections only).
"""
import os
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import socketio  # noqa: E402

from tests.peers.algorithm_server import AlgorithmServerProcess  # noqa: E402

FRAMES = int(os.environ.get("BENCH_FRAMES", "2000"))
WIDTH, HEIGHT = 640, 480
# Flow control decides once a second: a buffer of 150 would cap both clients at 150 frames a
# second whatever their speed. The buffer holds detections only (a few hundred bytes a frame).
BUFFER = 1000
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "2"))


def make_video(path):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 30, (WIDTH, HEIGHT))
    ramp = np.linspace(20, 110, WIDTH, dtype=np.uint8)
    background = np.dstack([np.tile(ramp, (HEIGHT, 1))] * 3)
    for index in range(FRAMES):
        frame = background.copy()
        for square in range(3):
            x = (index * (3 + square) + square * 180) % (WIDTH - 60)
            y = 60 + square * 130
            frame[y:y + 50, x:x + 60] = 255
        writer.write(frame)
    writer.release()


def rss_mb():
    with open("/proc/self/statm") as file:
        return int(file.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def prepare(url, peer):
    peer.reset()
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    from orvex.__internal.utils import log
    log.enabled = False
    algorithm = ObjectDetectionAlgorithm("f", "s", "sample", url, False, "bench")
    algorithm.load_weights("w.pt")
    algorithm.to_cpu()
    return algorithm


def run_ours(url, peer):
    from orvex.computer_vision.object_detection.utils import Video
    algorithm = prepare(url, peer)
    memory = []
    sequence = algorithm.detect(Video("video.avi"), draw_detections=True, alpha=0.25, max_buffer_size=BUFFER)
    started = time.perf_counter()
    count = 0
    for frame, detections in sequence:
        count += 1
        if count == 200:
            memory.append(rss_mb())
    elapsed = time.perf_counter() - started
    memory.append(rss_mb())
    algorithm.unload()
    assert count == FRAMES, count
    return elapsed, memory


def run_drain(url, peer):
    """The peer's own pace: its stream consumed by a client that only counts the events."""
    prepare(url, peer)
    sio = socketio.Client(reconnection=False)
    done = threading.Event()
    count = [0]

    def detected(detections):
        count[0] += 1
        if count[0] == FRAMES:
            done.set()

    sio.on("detected", detected)
    sio.on("connect", lambda: sio.emit("start_video_detection", {"video": "video.avi"}))
    sio.connect(url)
    done.wait(120)
    sio.disconnect()
    time.sleep(0.2)
    return peer.stats()["stream_seconds"]


def run_plain_python(url, peer, alpha=0.25, max_buffer_size=None):
    max_buffer_size = max_buffer_size or BUFFER
    """The same client loop as a Python program would write it."""
    prepare(url, peer)
    sio = socketio.Client(reconnection=False)
    buffer = []
    state = {"loaded": False, "consumed": 0}

    def check_buffer():
        while state["consumed"] < FRAMES:
            sio.emit("pause_video_detection" if len(buffer) > max_buffer_size else "resume_video_detection")
            time.sleep(1)

    def video_loaded():
        state["loaded"] = True
        threading.Thread(target=check_buffer, daemon=True).start()

    sio.on("connect", lambda: sio.emit("start_video_detection", {"video": "video.avi"}))
    sio.on("video_loaded", video_loaded)
    sio.on("detected", buffer.append)
    sio.connect(url)
    while not state["loaded"]:
        time.sleep(0.1)
    capture = cv2.VideoCapture("video.avi")
    started = time.perf_counter()
    while state["consumed"] < FRAMES:
        if not buffer:
            time.sleep(0.001)
            continue
        detections = buffer.pop(0)
        ok, frame = capture.read()
        overlay = frame.copy()
        for box in detections:
            p1, p2 = (box["x"], box["y"]), (box["x"] + box["width"], box["y"] + box["height"])
            cv2.rectangle(overlay, p1, p2, (56, 56, 255), -1)
        frame = cv2.addWeighted(overlay, alpha, frame, 1 - alpha, 0)
        for box in detections:
            p1, p2 = (box["x"], box["y"]), (box["x"] + box["width"], box["y"] + box["height"])
            cv2.rectangle(frame, p1, p2, (56, 56, 255), 2)
            cv2.putText(frame, f"{box['label']} {box['confidence']:.2f}", (box["x"], box["y"] - 4),
                        cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1, cv2.LINE_AA)
        state["consumed"] += 1
    elapsed = time.perf_counter() - started
    sio.disconnect()
    return elapsed


def main():
    folder = tempfile.mkdtemp(prefix="bench-stream-")
    try:
        make_video(os.path.join(folder, "video.avi"))
        os.chdir(folder)
        ours_rounds, plain_rounds, peer_rounds = [], [], []
        with AlgorithmServerProcess(folder, precompute=True) as peer:
            for _ in range(ROUNDS):  # alternated, so that a busy moment of the machine hits both
                peer_rounds.append(run_drain(peer.url, peer))
                elapsed, memory = run_ours(peer.url, peer)
                ours_rounds.append(elapsed)
                plain_rounds.append(run_plain_python(peer.url, peer))
        per = 1000 / FRAMES
        print("rounds (ms/frame): peer " + ", ".join(f"{t * per:.3f}" for t in peer_rounds) +
              "; orvex " + ", ".join(f"{t * per:.3f}" for t in ours_rounds) +
              "; plain Python " + ", ".join(f"{t * per:.3f}" for t in plain_rounds))
        peer_seconds, ours, plain = min(peer_rounds), min(ours_rounds), min(plain_rounds)
        print(f"frames: {FRAMES} of {WIDTH}x{HEIGHT}")
        print(f"peer's own pace:        {peer_seconds * per:.3f} ms/frame")
        print(f"orvex client:           {ours * per:.3f} ms/frame")
        overhead = max(0.0, ours - peer_seconds) * per
        print(f"client overhead:        {overhead:.3f} ms/frame (target <= 1 ms)")
        print(f"plain Python client:    {plain * per:.3f} ms/frame")
        print(f"ratio plain/orvex:      {plain / ours:.2f}x (target >= 2x)")
        print(f"client memory:          {memory[0]:.1f} MB after 200 frames, {memory[-1]:.1f} MB after {FRAMES}"
              f" ({memory[-1] - memory[0]:+.1f} MB)")
    finally:
        os.chdir(ROOT)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
