"""Drives a served object-detection algorithm: detects objects in an image, streams a video's
frames with their detections, and draws the detections of a whole video into an .avi file.

    python examples/client_library.py BASE_URL MEDIA_FOLDER OUTPUT.avi

MEDIA_FOLDER is the folder the algorithm's container reads media from; the paths given to
``Image`` and ``Video`` are relative to it, so the script works inside it.
"""
import os
import sys

from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from orvex.computer_vision.object_detection.utils import Image, Video


def main(base_url: str, media_folder: str, output: str) -> None:
    output = os.path.abspath(output)
    os.chdir(media_folder)
    algorithm = ObjectDetectionAlgorithm("computer_vision", "object_detection", "sample", base_url,
                                         cuda_available=False, container_id="demo")
    algorithm.load_weights("sample.pt")
    algorithm.to_cpu()
    algorithm.set(threshold=180)

    for detection in algorithm.detect(Image("shapes.png")):
        print("  found", detection["label"], "at", detection["x"], detection["y"])

    brightest = 0.0
    for frame, detections in algorithm.detect(Video("shapes.avi"), draw_detections=True, alpha=0.4):
        brightest = max(brightest, float(frame.mean()))
        assert frame.shape[2] == 3
    print(f"  streamed every frame; the brightest averaged {brightest:.1f}")

    algorithm.detect(Video("shapes.avi"), output=output, show_progress=True)
    algorithm.unload()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
