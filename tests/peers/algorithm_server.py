"""The algorithm server of an algorithm container, as a real peer on 127.0.0.1 (an OS-chosen port).

An aiohttp application serves the client library's HTTP operations ("POST /set_version",
"/load_weights", "/to_cpu", "/to_gpu", "/unload", "/detect", "/set", each with a JSON map, each
answered with the operation's result map) and a python-socketio ``AsyncServer`` on the same port
serves the session events ("start_video_detection", "pause_video_detection",
"resume_video_detection", "detect_video", "train"). The events back to the clients
("video_loaded", "detected", "video_ended", "error_ocurred", "new_metrics", "finished_training")
go to every connected client, as the container's event channel does.

What carries the operations out is a backend object:

- ``client_manager``: the python-socketio client manager the ``AsyncServer`` is built with (None:
  the default in-memory one; a worker-mode backend passes an ``AsyncRedisManager`` so that events
  the worker emits through Redis reach the clients).
- ``bind(emitter)``: called once the server runs; ``emitter.emit(event[, data])`` may be called
  from any thread and sends in call order.
- ``await call(operation, data)``: one HTTP operation (name without the slash, the request map);
  returns the reply map.
- ``await run(event, data)``: one session event from a client. An error it raises reaches the
  clients as "error_ocurred" with the error's text (a failed training, for instance).

``DirectBackend`` runs the operations in this process on an algorithm object with the guards and
messages of the task worker; ``SampleDetector`` is the algorithm unless another is given.

As a process (the tests' fixture and the demo)::

    python -m tests.peers.algorithm_server --port-file F [--media-root DIR] [--port N] [--backend NAME]

``--backend direct`` (the default) is ``DirectBackend``; any other NAME is made by
``make_backend(args)`` of the module ``tests.peers.NAME_backend``, so a backend lives in a file of
its own.

Every request and event received is recorded; ``POST /_reset`` forgets them, disconnects every client
and resets the backend, ``GET /_received`` returns the list of
[name, data] pairs, and ``GET /_stats`` the backend's figures. ``POST /_script`` hands its map to
the backend's ``script`` (a backend that takes instructions). A backend's reply that is already an
aiohttp response goes out as it is (a body that is not JSON).
"""
import argparse
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import importlib
import tempfile
import time

import socketio
from aiohttp import web

HTTP_OPERATIONS = ("set_version", "load_weights", "to_cpu", "to_gpu", "unload", "detect", "set")
SESSION_EVENTS = ("start_video_detection", "pause_video_detection", "resume_video_detection", "detect_video",
                  "train")

NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect()."


class LoopEmitter:
    """Sends events through the server from any thread, in the order of the calls."""

    def __init__(self, sio, loop):
        self._sio = sio
        self._loop = loop
        self._queue = asyncio.Queue()
        self._sending = False
        self._pump = loop.create_task(self._send_all())

    def emit(self, event, data=None):
        self._loop.call_soon_threadsafe(self._queue.put_nowait, (event, data))

    def idle(self):
        return self._queue.empty() and not self._sending

    async def _send_all(self):
        self._sending = False
        while True:
            event, data = await self._queue.get()
            self._sending = True
            if data is None:
                await self._sio.emit(event)
            else:
                await self._sio.emit(event, data)
            self._sending = self._queue.qsize() > 0

    async def drained(self):
        while not self._queue.empty():
            await asyncio.sleep(0.001)


class DirectBackend:
    """The worker's operations carried out in this process on ``algorithm``.

    Media paths are read below ``media_root`` (the container's media folder). With
    ``precompute`` a streamed video is detected whole before "video_loaded" and then only
    replayed, so that the stream runs at the server's sending speed (benchmarks).
    """

    client_manager = None

    def __init__(self, algorithm=None, media_root=".", precompute=False):
        if algorithm is None:
            from tests.peers.sample_detector import SampleDetector
            algorithm = SampleDetector()
        self.algorithm = algorithm
        self.media_root = media_root
        self.precompute = precompute
        self.loaded_weights = False
        self.loaded = False
        self.detecting = False
        self.stream_generation = 0
        self.replays = {}
        self.emitter = None
        self.logger = None
        self.stats = {"sent_frames": 0, "stream_seconds": 0.0}
        self.running = 0  # session runs under way

    def reset(self):
        """Back to the state of a new container: nothing loaded, the detector's own settings.
        Runs under way end (a training or a detection into a file with its last event)."""
        self.loaded_weights = self.loaded = self.detecting = False
        self.stream_generation += 1
        reset = getattr(self.algorithm, "reset", None)
        if reset:
            reset()

    async def settle(self):
        """Until every run has ended and its events have gone out: a test's clients get no event of
        an earlier test's run."""
        while self.running or not self.emitter.idle():
            await asyncio.sleep(0.002)

    def bind(self, emitter):
        from orvex.computer_vision.object_detection.utils import ObjectDetectionWebsocketLogger
        self.emitter = emitter
        self.logger = ObjectDetectionWebsocketLogger(emitter)
        self.algorithm.set_logger(self.logger)

    def full_path(self, path):
        return self.media_root.rstrip("/") + "/" + path

    # ------------------------------------------------------------ HTTP operations

    async def call(self, operation, data):
        return await asyncio.get_running_loop().run_in_executor(None, getattr(self, "_" + operation), data)

    def _set_version(self, data):
        return self._guarded(lambda: self.algorithm.set_version(data["version"]))

    def _load_weights(self, data):
        if self.loaded_weights:
            return {"error": "you have to unload the algorithm before loading weights to it again."}
        result = self._guarded(lambda: self.algorithm.load_weights(data["weights"], device=data["device"]))
        if "status" in result:
            self.loaded_weights = True
        return result

    def _place(self, device, method):
        if self.loaded:
            return {"error": f"you have to unload the algorithm before sending it to {device}."}
        if not self.loaded_weights:
            return {"error": f"you have to load weights before sending the algorithm to the {device}."}
        result = self._guarded(method)
        if "status" in result:
            self.loaded = True
        return result

    def _to_cpu(self, data):
        return self._place("cpu", self.algorithm.to_cpu)

    def _to_gpu(self, data):
        return self._place("gpu", self.algorithm.to_gpu)

    def _unload(self, data):
        if not self.loaded:
            return {"error": "you have to load the algorithm before unloading it."}
        try:
            self.algorithm.unload()
        except BaseException:
            return {"error": "couldn't unload algorithm."}
        self.loaded = False
        self.loaded_weights = False
        return {"status": "ok"}

    def _set(self, data):
        return self._guarded(lambda: self.algorithm.set(data["inference_config"]))

    def _detect(self, data):
        import cv2
        if not self.loaded:
            return {"error": NOT_PLACED}
        image = cv2.imread(self.full_path(data["image"]))
        if image is None:
            return {"error": f"file {data['image']} not found."}
        try:
            return self.algorithm.detect(image)
        except Exception as error:
            return {"error": str(error)}

    @staticmethod
    def _guarded(action):
        try:
            action()
        except Exception as error:
            return {"error": str(error)}
        return {"status": "ok"}

    # ------------------------------------------------------------ session events

    async def run(self, event, data):
        if event == "pause_video_detection":
            self.detecting = False
        elif event == "resume_video_detection":
            self.detecting = True
        else:
            self.running += 1
            try:
                await asyncio.get_running_loop().run_in_executor(None, getattr(self, "_" + event), data)
            finally:
                self.running -= 1

    def _refusal(self, path):
        if not self.loaded:
            return NOT_PLACED
        if not os.path.isfile(path):
            return f"file {path} not found."
        return None

    def _detect_video(self, data):
        import cv2
        path = self.full_path(data["video"])
        refusal = self._refusal(path)
        if refusal:
            self.logger.error(refusal)
            return
        capture = cv2.VideoCapture(path)
        while self.loaded and capture.isOpened():
            ok, frame = capture.read()
            if not ok:
                break
            try:
                self.logger.detected(self.algorithm.detect(frame))
            except Exception:
                break
        self.logger.video_ended()
        capture.release()

    def _start_video_detection(self, data):
        import cv2
        path = self.full_path(data["video"])
        refusal = self._refusal(path)
        if refusal:
            self.logger.error(refusal)
            return
        self.stream_generation += 1
        generation = self.stream_generation
        capture = cv2.VideoCapture(path)
        replay = None
        if self.precompute:
            replay = self.replays.get(path)
            if replay is None:
                replay = []
                while True:
                    ok, frame = capture.read()
                    if not ok:
                        break
                    replay.append(self.algorithm.detect(frame))
                self.replays[path] = replay
        declared = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
        self.detecting = True
        self.logger.video_loaded()
        started = time.perf_counter()
        sent = 0
        try:
            while generation == self.stream_generation:
                if not self.detecting:
                    time.sleep(0.001)
                    continue
                if replay is not None:
                    if sent == len(replay):
                        break
                    detections = replay[sent]
                else:
                    ok, frame = capture.read()
                    if not ok:
                        break
                    detections = self.algorithm.detect(frame)
                    if generation != self.stream_generation:
                        break  # a start during the detection owns the events now, as in the worker
                self.logger.detected(detections)
                sent += 1
            if generation == self.stream_generation and sent < declared:
                self.logger.video_ended()  # the client counts on the declared frames
        except Exception as error:
            self.logger.error(str(error))
        while not self.emitter.idle():  # the events are on their way, not only queued
            time.sleep(0.0005)
        self.stats["sent_frames"] = sent
        self.stats["stream_seconds"] = time.perf_counter() - started
        self.detecting = False
        capture.release()

    def _train(self, data):
        self.algorithm.train(data["dataset"], data["experiment"], data["hyperparameters"], data["weights"],
                             data["kwargs"])
        self.logger.finished_training()


class AlgorithmServer:
    """The HTTP API and the socket.io server over one backend, on an aiohttp application."""

    def __init__(self, backend, host="127.0.0.1", port=0):
        self.backend = backend
        self.host = host
        self.port = port
        self.received = []
        self.sio = None
        self._runner = None

    async def start(self):
        options = {"async_mode": "aiohttp", "cors_allowed_origins": "*"}
        if self.backend.client_manager is not None:
            options["client_manager"] = self.backend.client_manager
        self.sio = socketio.AsyncServer(**options)
        app = web.Application(client_max_size=64 * 1024 * 1024)
        self.sio.attach(app)
        for operation in HTTP_OPERATIONS:
            app.router.add_post("/" + operation, self._http_handler(operation))
        app.router.add_get("/_received", self._received)
        app.router.add_get("/_stats", self._stats)
        app.router.add_post("/_reset", self._reset)
        app.router.add_post("/_script", self._script)
        for event in SESSION_EVENTS:
            self.sio.on(event, self._event_handler(event))
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.emitter = LoopEmitter(self.sio, asyncio.get_running_loop())
        self.backend.bind(self.emitter)

    async def stop(self):
        if self._runner:
            await self._runner.cleanup()

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def _http_handler(self, operation):
        async def handle(request):
            try:
                data = await request.json() if request.can_read_body else {}
            except ValueError:
                return web.json_response({"error": "the request is not JSON"}, status=400)
            self.received.append([operation, data])
            try:
                reply = await self.backend.call(operation, data or {})
            except Exception as error:
                return web.json_response({"error": str(error)}, status=500)
            if isinstance(reply, web.StreamResponse):
                return reply
            return web.json_response(reply)
        return handle

    def _event_handler(self, event):
        async def handle(sid, data=None):
            self.received.append([event, data])
            asyncio.get_running_loop().create_task(self._run(event, data))
        return handle

    async def _run(self, event, data):
        try:
            await self.backend.run(event, data)
        except Exception as error:
            self.emitter.emit("error_ocurred", str(error))  # after the events already queued

    async def _received(self, request):
        return web.json_response(self.received)

    async def _reset(self, request):
        # As a container started afresh: the clients of before are gone (a session an earlier
        # test left waits for nothing that will not come).
        for sid, _ in list(self.sio.manager.get_participants("/", None)):
            await self.sio.disconnect(sid)
        self.received.clear()
        reset = getattr(self.backend, "reset", None)
        if reset:
            reset()
        settle = getattr(self.backend, "settle", None)
        if settle:
            await settle()
        return web.json_response({"status": "ok"})

    async def _script(self, request):
        self.backend.script(await request.json())
        return web.json_response({"status": "ok"})

    async def _stats(self, request):
        return web.json_response(getattr(self.backend, "stats", {}))


class AlgorithmServerProcess:
    """The server as a child process for one test, module or demo; ``url`` once started."""

    def __init__(self, media_root, backend="direct", precompute=False, env=None):
        self.media_root = str(media_root)
        self.backend = backend
        self.precompute = precompute
        self.env = env
        self.process = None
        self.url = None

    def __enter__(self):
        folder = tempfile.mkdtemp(prefix="algorithm-server-")
        port_file = os.path.join(folder, "port")
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        command = [sys.executable, "-m", "tests.peers.algorithm_server", "--port-file", port_file,
                   "--media-root", self.media_root, "--backend", self.backend]
        if self.precompute:
            command.append("--precompute")
        self.process = subprocess.Popen(command, cwd=root, env=self.env)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.kill()
                shutil.rmtree(folder, ignore_errors=True)
                raise RuntimeError("the algorithm server did not start")
            time.sleep(0.02)
        with open(port_file) as file:
            self.url = f"http://127.0.0.1:{int(file.read())}"
        shutil.rmtree(folder, ignore_errors=True)
        return self

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __exit__(self, *exc):
        self.kill()

    def received(self):
        import json
        import urllib.request
        with urllib.request.urlopen(self.url + "/_received") as reply:
            return json.loads(reply.read())

    def reset(self):
        import urllib.request
        urllib.request.urlopen(urllib.request.Request(self.url + "/_reset", data=b"{}", method="POST")).read()

    def script(self, instructions):
        import json
        import urllib.request
        body = json.dumps(instructions).encode()
        urllib.request.urlopen(urllib.request.Request(self.url + "/_script", data=body, method="POST")).read()

    def stats(self):
        import json
        import urllib.request
        with urllib.request.urlopen(self.url + "/_stats") as reply:
            return json.loads(reply.read())


BACKENDS = {"direct": lambda args: DirectBackend(media_root=args.media_root, precompute=args.precompute)}


def make_backend(args):
    """A backend by name: "direct", or NAME served by ``tests.peers.NAME_backend.make_backend(args)``."""
    if args.backend in BACKENDS:
        return BACKENDS[args.backend](args)
    return importlib.import_module(f"tests.peers.{args.backend}_backend").make_backend(args)


def main(argv=None):
    parser = argparse.ArgumentParser(description="algorithm server peer")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--media-root", default=".")
    parser.add_argument("--backend", default="direct")
    parser.add_argument("--precompute", action="store_true")
    args = parser.parse_args(argv)

    async def serve():
        server = AlgorithmServer(make_backend(args), port=args.port)
        await server.start()
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as file:
            file.write(str(server.port))
        os.replace(temporary, args.port_file)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(number, stop.set)
        await stop.wait()
        await server.stop()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
