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
