"""Drives an algorithm whose operations run as tasks of the task worker: the algorithm server
sends each one through Redis to a Celery worker, and the worker's events come back the same way.

    python examples/worker_chain.py BASE_URL MEDIA_FOLDER

MEDIA_FOLDER is the container's media folder (the worker reads the media there); the script
works inside it, so the paths given to ``Image`` and ``Video`` name the same files on both sides.
"""
import os
import sys
import time

from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.utils import Image, Video


def main(base_url: str, media_folder: str) -> None:
    os.chdir(media_folder)
    algorithm = ObjectDetectionAlgorithm("computer_vision", "object_detection", "sample", base_url,
                                         cuda_available=False, container_id="demo", version="v1")
    algorithm.load_weights("sample.pt")
    algorithm.to_cpu()

    for detection in algorithm.detect(Image("shapes.png")):
        print("  found", detection["label"], "at", detection["x"], detection["y"])

    # A small buffer and a slow start: the client pauses the worker's loop and resumes it.
    frames = 0
    for frame, detections in algorithm.detect(Video("shapes.avi"), max_buffer_size=8):
        frames += 1
        if frames <= 10:
            time.sleep(0.2)
    print(f"  streamed {frames} frames, each with its detections")

    for metrics in algorithm.train("shapes", "demo-experiment", {"epochs": 3, "delay": 0.2}, "sample.pt"):
        print("  epoch", metrics["epoch"], "loss", metrics["loss"])

    algorithm.unload()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
