"""The algorithm server's worker mode: every operation and session event becomes a task of the
object-detection task worker, sent by name through Celery on Redis, and the socket.io server
shares the Redis channel of the worker's emitter, so the events the worker emits reach the
server's clients.

    python -m tests.peers.algorithm_server --port-file F --backend worker

The Redis URL comes from ORVEX_REDIS_URL (the container's Redis when unset).
"""
import asyncio
import logging
import os

import socketio
from celery import Celery

TASKS = "orvex.computer_vision.object_detection.tasks."
DEFAULT_REDIS_URL = "redis://127.0.0.1:6379/0"
RESULT_TIMEOUT = float(os.environ.get("ORVEX_TASK_RESULT_TIMEOUT", "120"))

# HTTP operation -> (task, the request map's values in the task's argument order)
OPERATIONS = {
    "set_version": ("set_version_task", ("version",)),
    "load_weights": ("load_weights", ("weights", "device")),
    "to_cpu": ("to_cpu", ()),
    "to_gpu": ("to_gpu", ()),
    "unload": ("unload", ()),
    "detect": ("detect", ("image",)),
    "set": ("set", ("inference_config",)),
}
# Session event -> (task, arguments, whether the server waits for its end)
EVENTS = {
    "start_video_detection": ("start_video_detection_task", ("video",), True),
    "pause_video_detection": ("pause_video_detection_task", (), False),
    "resume_video_detection": ("resume_video_detection_task", (), False),
    "detect_video": ("detect_video_task", ("video",), True),
    "train": ("train_task", ("dataset", "experiment", "hyperparameters", "weights", "kwargs"), True),
}


class WorkerBackend:
    def __init__(self, redis_url):
        self.redis_url = redis_url
        self.client_manager = socketio.AsyncRedisManager(redis_url)
        self.app = Celery("orvex-algorithm-server", broker=redis_url, backend=redis_url)
        self.app.conf.broker_connection_retry_on_startup = True
        self.emitter = None
        self.stats = {"sent_tasks": 0}

    def bind(self, emitter):
        self.emitter = emitter

    async def _send(self, task, values, wait=True, timeout=RESULT_TIMEOUT):
        self.stats["sent_tasks"] += 1
        loop = asyncio.get_running_loop()
        result = await loop.run_in_executor(None, lambda: self.app.send_task(TASKS + task, args=list(values)))
        if not wait:
            return None
        # A task that failed in the worker raises its error here, with the worker's message.
        return await loop.run_in_executor(None, lambda: result.get(timeout=timeout, propagate=True))

    async def call(self, operation, data):
        task, keys = OPERATIONS[operation]
        return await self._send(task, [data[key] for key in keys])

    async def run(self, event, data):
        task, keys, wait = EVENTS[event]
        data = data or {}
        if not wait:
            # Flow control that cannot reach the worker (its Redis is away) is no failure of the
            # run: the run reports its own end, and the next pause or resume comes a second later.
            try:
                await self._send(task, [data[key] for key in keys], wait=False)
            except Exception as error:
                logging.getLogger("algorithm-server").warning("could not send %s: %s", task, error)
            return
        # A training or video detection lasts as long as it needs: no time limit on its result.
        await self._send(task, [data[key] for key in keys], wait=wait, timeout=None)


def make_backend(args):
    return WorkerBackend(os.environ.get("ORVEX_REDIS_URL", DEFAULT_REDIS_URL))
