"""A real Celery worker process serving the object-detection tasks from a Redis, with an algorithm
object deployed in every worker process by a start-up hook, as an algorithm container's host
process does::

    with CeleryWorker(redis.url, media_folder, pool="threads") as worker:
        worker.call("alive")                      # -> {"status": "alive"}
        worker.send("detect", "image.png").get()  # an AsyncResult

As a process (what the class starts, and what the demo starts)::

    python -m tests.peers.celery_worker --pool threads --concurrency 4 \
        [--algorithm tests.peers.sample_detector:SampleDetector]

The Redis URL and the media folder come from ORVEX_REDIS_URL and ORVEX_MEDIA_FOLDER.
"""
import argparse
import importlib
import os
import signal
import subprocess
import sys
import tempfile
import time

TASKS = "orvex.computer_vision.object_detection.tasks"
DEFAULT_ALGORITHM = "tests.peers.sample_detector:SampleDetector"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def client_app(redis_url):
    """A Celery application that only sends tasks by name and reads their results, as the
    algorithm server does."""
    from celery import Celery

    app = Celery("orvex-test-client", broker=redis_url, backend=redis_url)
    app.conf.broker_connection_retry_on_startup = True
    return app


class CeleryWorker:
    def __init__(self, redis_url, media_folder, pool="threads", concurrency=4, algorithm=DEFAULT_ALGORITHM,
                 env=None, tasks=TASKS):
        self.redis_url = redis_url
        self.media_folder = media_folder
        self.pool = pool
        self.concurrency = concurrency
        self.algorithm = algorithm
        self.tasks = tasks
        self.extra_env = dict(env or {})
        self.process = None
        self.log_path = None
        self.app = None

    def start(self, timeout=30.0):
        env = dict(os.environ)
        env.update(self.extra_env)
        env["ORVEX_REDIS_URL"] = self.redis_url
        env["ORVEX_MEDIA_FOLDER"] = self.media_folder
        env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
        if self.log_path and os.path.exists(self.log_path):
            os.unlink(self.log_path)  # a restart: the earlier worker's log goes
        fd, self.log_path = tempfile.mkstemp(prefix="orvex-celery-", suffix=".log")
        with os.fdopen(fd, "wb") as log:
            # A session of its own: stopping it ends the prefork children with it.
            self.process = subprocess.Popen(
                [sys.executable, "-m", "tests.peers.celery_worker", "--pool", self.pool,
                 "--concurrency", str(self.concurrency), "--algorithm", self.algorithm,
                 "--tasks", self.tasks],
                cwd=ROOT, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        if self.app is None:
            self.app = client_app(self.redis_url)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the Celery worker ended at start:\n" + self.log())
            try:
                if self.call("alive", timeout=1.0) == {"status": "alive"}:
                    return self
            except Exception:
                pass
        self.stop()
        raise RuntimeError("the Celery worker did not answer:\n" + self.log())

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def send(self, task, *args, **kwargs):
        return self.app.send_task(self.tasks + "." + task, args=args, kwargs=kwargs)

    def call(self, task, *args, timeout=20.0, **kwargs):
        return self.send(task, *args, **kwargs).get(timeout=timeout)

    def children(self):
        """Process ids of the pool's child processes (prefork)."""
        with open("/proc/{0}/task/{0}/children".format(self.process.pid)) as f:
            return [int(pid) for pid in f.read().split()]

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            except ProcessLookupError:
                pass
        self.process = None

    def close(self):
        self.stop()
        if self.app is not None:
            self.app.close()
            self.app = None
        if self.log_path and os.path.exists(self.log_path):
            os.unlink(self.log_path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def load_algorithm(spec):
    module_name, _, name = spec.partition(":")
    return getattr(importlib.import_module(module_name), name)


def main():
    parser = argparse.ArgumentParser(description="Celery worker for the object-detection tasks")
    parser.add_argument("--pool", default="threads")
    parser.add_argument("--concurrency", type=int, default=4)
    parser.add_argument("--algorithm", default=DEFAULT_ALGORITHM)
    parser.add_argument("--tasks", default=TASKS, help="module with `celery` and `deploy` (a benchmark's baseline)")
    args = parser.parse_args()

    from celery import signals

    tasks = importlib.import_module(args.tasks)
    factory = load_algorithm(args.algorithm)

    def deploy_here(**_):
        tasks.deploy(factory())

    # Every process that runs tasks gets its own algorithm object: the pool's children under
    # prefork, the worker's own process under the threads and solo pools.
    if args.pool == "prefork":
        signals.worker_process_init.connect(deploy_here, weak=False)
    else:
        signals.worker_init.connect(deploy_here, weak=False)
    tasks.celery.worker_main([
        "worker", "--pool", args.pool, "--concurrency", str(args.concurrency), "--loglevel", "WARNING",
        "--without-gossip", "--without-mingle", "--without-heartbeat", "--hostname", "orvex-test-%d@%%h" % os.getpid(),
    ])


if __name__ == "__main__":
    main()
