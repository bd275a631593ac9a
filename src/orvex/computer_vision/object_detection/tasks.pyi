"""The task worker of an algorithm container: the deployed algorithm object's operations as Celery
tasks on the container's Redis, and its events through a write-only socket.io emitter.

The emitter sends numpy scalars and arrays as the numbers and lists they hold. An event it cannot
send raises in the call that made it: TypeError for a value JSON cannot hold, ConnectionError once
Redis cannot be reached."""
from typing import Any, Optional, Tuple

import socketio
from celery import Celery, Task

from orvex.computer_vision.object_detection.utils import Frame, ObjectDetectionWebsocketLogger

REDIS_URL: str
MEDIA_FOLDER: str
PAUSED_DETECTION_TIMEOUT: float

celery: Celery
sio: socketio.RedisManager
logger: ObjectDetectionWebsocketLogger

algorithm: Any
loaded_weights: bool
loaded: bool
iterator_video: Optional[VideoCapture]
detecting: bool

class VideoCapture:
    """The capture of the incremental video detection."""

    def isOpened(self) -> bool: ...
    def read(self) -> Tuple[bool, Optional[Frame]]: ...
    def release(self) -> None: ...

set_version_task: Task
train_task: Task
detect_video_task: Task
start_video_detection_task: Task
resume_video_detection_task: Task
pause_video_detection_task: Task
detect: Task
to_cpu: Task
to_gpu: Task
load_weights: Task
set: Task
unload: Task
alive: Task

def deploy(algorithm_instance: Any) -> None: ...
