"""Small media files for the object-detection tests: videos with a bright square moving over a
dark background, written with OpenCV-Python (Motion JPEG in .avi)."""
import cv2
import numpy as np


def write_video(path, frames, width=160, height=120, fps=25):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), fps, (width, height))
    for index in range(frames):
        frame = np.zeros((height, width, 3), np.uint8)
        x = (index * 4) % (width - 32)
        frame[24:56, x:x + 32] = 255
        writer.write(frame)
    writer.release()


def write_image(path, width=64, height=48):
    image = np.zeros((height, width, 3), np.uint8)
    image[8:24, 10:30] = 255
    cv2.imwrite(str(path), image)


def frames_in(path):
    """The frames of a video file that OpenCV reads, one by one."""
    capture = cv2.VideoCapture(str(path))
    count = 0
    while capture.read()[0]:
        count += 1
    return count


def placed_client(url, delay):
    """A client of the sample algorithm served at `url`, with weights, on the CPU, each detection
    slowed by `delay` seconds."""
    from orvex.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm

    client = ObjectDetectionAlgorithm("f", "s", "sample", url, False, "x")
    client.load_weights("w.pt")
    client.to_cpu()
    client.set(delay=delay)
    return client
