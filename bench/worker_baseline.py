"""The benchmark's baseline: the worker's `detect` and `detect_video_task` written as plain Python
Celery tasks (cv2 reads the media), on the same Redis emitter and event logger."""
import os

import cv2
import socketio
from celery import Celery

from orvex.computer_vision.object_detection.utils import ObjectDetectionWebsocketLogger

REDIS_URL = os.environ.get("ORVEX_REDIS_URL", "redis://127.0.0.1:6379/0")
MEDIA_FOLDER = os.environ.get("ORVEX_MEDIA_FOLDER", "/inputs/")

celery = Celery("celery-instance", broker=REDIS_URL, backend=REDIS_URL)
sio = socketio.RedisManager(REDIS_URL, write_only=True)
logger = ObjectDetectionWebsocketLogger(sio)
algorithm = None
loaded = True  # the benchmark places the algorithm up front


def deploy(algorithm_instance):
    global algorithm
    algorithm = algorithm_instance
    algorithm.set_logger(logger)


@celery.task
def detect(image_path):
    if not loaded:
        return {"error": "you have to send the algorithm to the cpu or gpu before calling detect()."}
    image = cv2.imread(MEDIA_FOLDER + image_path)
    if image is None:
        return {"error": "file " + image_path + " not found."}
    try:
        return algorithm.detect(image)
    except Exception as error:
        return {"error": str(error)}


@celery.task
def detect_video_task(video_path):
    capture = cv2.VideoCapture(MEDIA_FOLDER + video_path)
    while loaded and capture.isOpened():
        ok, frame = capture.read()
        if not ok:
            break
        try:
            logger.detected(algorithm.detect(frame))
        except BaseException:
            break
    logger.video_ended()
    capture.release()


@celery.task
def alive():
    return {"status": "alive"}
