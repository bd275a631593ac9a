"""Task worker throughput through a real Redis and a real Celery worker (threads pool, 4 threads),
with the sample algorithm deployed.

- detect: 1,000 `detect` tasks on a small image (64x48 PNG) sent by name, all results awaited;
  tasks per second of the worker module against the same task written as a plain Python Celery
  task (bench/worker_baseline.py, cv2 for the image), each on a Redis and worker of its own.
- video: `detect_video_task` on a 1,000-frame 160x120 video, every frame's detections published
  as a socket.io event through Redis; frames per second from the send to the video_ended event
  seen by a Redis subscriber on the emitter's channel, for the module and for the baseline.

Rounds alternate the two; the medians are compared. Targets: detect at least 0.9x the baseline;
video at least 500 frames per second (one worker thread runs the loop).

    .venv/bin/python bench/worker.py [--rounds N] [--tasks N] [--frames N]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tests.peers.celery_worker import CeleryWorker  # noqa: E402
from tests.peers.media_files import write_image, write_video  # noqa: E402
from tests.peers.redis_server import RedisServer  # noqa: E402

MODULE = "orvex.computer_vision.object_detection.tasks"
BASELINE = "bench.worker_baseline"


class ChannelWatch:
    """Counts the events published on the emitter's channel until video_ended."""

    def __init__(self, url):
        import redis

        self.pubsub = redis.Redis.from_url(url).pubsub(ignore_subscribe_messages=True)
        self.pubsub.subscribe("socketio")
        self.detected = 0
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for message in self.pubsub.listen():
            event = json.loads(message["data"]).get("event")
            if event == "detected":
                self.detected += 1
            elif event == "video_ended":
                self.ended.set()
                return

    def close(self):
        self.pubsub.close()


def measure(tasks_module, media, count, frames):
    with RedisServer() as redis_server:
        with CeleryWorker(redis_server.url, media + "/", pool="threads", concurrency=4, tasks=tasks_module) as worker:
            if tasks_module == MODULE:
                worker.call("load_weights", "sample.pt", "cpu")
                worker.call("to_cpu")
            for _ in range(50):  # warm up
                worker.call("detect", "image.png")
            started = time.perf_counter()
            results = [worker.send("detect", "image.png") for _ in range(count)]
            answers = [result.get(timeout=120) for result in results]
            detect_rate = count / (time.perf_counter() - started)
            assert all(isinstance(answer, list) and answer for answer in answers), answers[:3]

            watch = ChannelWatch(redis_server.url)
            time.sleep(0.1)
            started = time.perf_counter()
            worker.send("detect_video_task", "clip.avi")
            assert watch.ended.wait(120)
            video_rate = watch.detected / (time.perf_counter() - started)
            assert watch.detected == frames, watch.detected
            watch.close()
    return detect_rate, video_rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--frames", type=int, default=1000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="orvex-bench-worker-") as media:
        write_image(os.path.join(media, "image.png"))
        write_video(os.path.join(media, "clip.avi"), args.frames)
        ours, theirs = [], []
        for round_number in range(1, args.rounds + 1):
            ours.append(measure(MODULE, media, args.tasks, args.frames))
            theirs.append(measure(BASELINE, media, args.tasks, args.frames))
            print("round {}: detect {:.0f} vs {:.0f} tasks/s ({:.2f}x); video {:.0f} vs {:.0f} frames/s ({:.2f}x)".format(
                round_number, ours[-1][0], theirs[-1][0], ours[-1][0] / theirs[-1][0],
                ours[-1][1], theirs[-1][1], ours[-1][1] / theirs[-1][1]), flush=True)

    detect_ours = statistics.median(r[0] for r in ours)
    detect_theirs = statistics.median(r[0] for r in theirs)
    video_ours = statistics.median(r[1] for r in ours)
    video_theirs = statistics.median(r[1] for r in theirs)
    print("detect ({} tasks through the queue): worker module {:.0f} tasks/s, plain Python task {:.0f} tasks/s: "
          "{:.2f}x (target >= 0.9x)".format(args.tasks, detect_ours, detect_theirs, detect_ours / detect_theirs))
    print("video ({} frames as events, one worker thread): worker module {:.0f} frames/s (target >= 500), "
          "plain Python task {:.0f} frames/s: {:.2f}x".format(args.frames, video_ours, video_theirs,
                                                             video_ours / video_theirs))
    ok = detect_ours >= 0.9 * detect_theirs and video_ours >= 500
    print("targets met" if ok else "TARGETS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
