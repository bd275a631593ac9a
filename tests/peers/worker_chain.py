"""The task worker's whole chain for tests and benchmarks: a Redis, a Celery worker, the algorithm
server in worker mode, and a socket.io client of the server observing the events."""


class Chain:
    def __init__(self, redis, worker, server, observer):
        self.redis, self.worker, self.server, self.observer = redis, worker, server, observer


def worker_chain_of(media, pool="threads", concurrency=4):
    """A Redis, a Celery worker serving the tasks, the algorithm server in worker mode in front
    of it, and a socket.io client of that server observing the events."""
    import contextlib
    import os

    from tests.peers.algorithm_server import AlgorithmServerProcess
    from tests.peers.celery_worker import CeleryWorker
    from tests.peers.redis_server import RedisServer
    from tests.peers.worker_media import EventObserver

    stack = contextlib.ExitStack()
    with stack:
        redis = stack.enter_context(RedisServer())
        worker = stack.enter_context(CeleryWorker(redis.url, str(media) + "/", pool=pool, concurrency=concurrency))
        env = dict(os.environ, ORVEX_REDIS_URL=redis.url)
        server = stack.enter_context(AlgorithmServerProcess(media, backend="worker", env=env))
        observer = EventObserver(server.url)
        stack.callback(observer.close)
        yield Chain(redis, worker, server, observer)
