"""The coroutine bridge: C++ coroutines driven by asyncio and by hand."""
import asyncio
import collections.abc
import gc
import os
import sys
import types
import weakref

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, os.environ.get("ORVEX_BUILD_DIR", "build"), "probe"))
import _coro_probe as probe  # noqa: E402  (test-only module built beside the package)


class Ready:
    """An awaitable that completes at once with `value`, never touching a loop."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # pragma: no cover  (makes this a generator)


class Suspend:
    """An awaitable that yields `token` once to whoever drives it, then returns what it was sent."""

    def __init__(self, token="tick"):
        self.token = token

    def __await__(self):
        return (yield self.token)


def run(coro):
    return asyncio.run(coro)


def test_is_a_python_coroutine():
    coro = probe.echo(1)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert coro.__name__ == "echo"
    assert "coroutine object echo" in repr(coro)
    assert run(coro) == 1


@pytest.mark.parametrize(
    "awaitables, expected",
    [
        ([], []),
        ([Ready((1, 2))], [(1, 2)]),  # a tuple result stays one value
        ([Ready(None), Ready("x")], [None, "x"]),
    ],
)
def test_results_of_awaited_objects(awaitables, expected):
    assert run(probe.gather(awaitables)) == expected


def test_awaits_asyncio_objects_and_coroutines():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "future")

        async def native():
            await asyncio.sleep(0)
            return "native"

        task = asyncio.ensure_future(native())
        return await probe.gather([future, asyncio.sleep(0.01, "sleep"), task, native(), probe.echo("cpp")])

    assert run(main()) == ["future", "sleep", "native", "native", "cpp"]


def test_nested_cpp_coroutines_and_create_task():
    async def main():
        return await asyncio.create_task(probe.nested(3, asyncio.sleep(0, "leaf")))

    assert run(main()) == (3, (2, (1, "leaf")))


def test_send_values_reach_the_awaited_iterator():
    coro = probe.gather([Suspend("a"), Suspend("b")])
    assert coro.send(None) == "a"
    assert coro.send(1) == "b"
    with pytest.raises(StopIteration) as stop:
        coro.send(2)
    assert stop.value.value == [1, 2]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("python", ValueError, "raised in C\\+\\+"),
        ("cpp", RuntimeError, "thrown in C\\+\\+"),
        ("range", IndexError, "out of range in C\\+\\+"),
        ("stop", RuntimeError, "coroutine raised StopIteration"),
    ],
)
def test_errors_leaving_cpp(kind, error, message):
    with pytest.raises(error, match=message):
        run(probe.fail(kind, Ready(None)))


@pytest.mark.parametrize("error", [KeyError("k"), KeyboardInterrupt(), asyncio.CancelledError()])
def test_errors_of_the_awaited_object_are_catchable_in_cpp(error):
    async def failing():
        await asyncio.sleep(0)
        raise error

    log = []
    assert run(probe.recover(failing(), asyncio.sleep(0, "fallback"), log)) == "fallback"
    assert log == [type(error).__name__, "destroyed"]


@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt(), ValueError("v")])
def test_exception_thrown_in_while_suspended(error):
    # asyncio throws the instance alone; it may carry no traceback.
    log = []
    coro = probe.recover(Suspend(), Ready("after"), log)
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.throw(error)
    assert stop.value.value == "after"
    assert log == [type(error).__name__, "destroyed"]


def test_throw_is_forwarded_to_the_awaited_iterator():
    def gen():
        try:
            yield "first"
        except ValueError:
            yield "handled"
        return "done"

    coro = probe.gather([types.coroutine(gen)()])
    assert coro.send(None) == "first"
    assert coro.throw(ValueError("x")) == "handled"
    with pytest.raises(StopIteration):
        coro.send(None)


def test_cancellation_while_suspended_in_a_task():
    log = []

    async def main():
        started = asyncio.Event()

        async def blocker():
            started.set()
            await asyncio.sleep(3600)

        task = asyncio.create_task(probe.recover(blocker(), asyncio.sleep(0, "recovered"), log))
        await started.wait()
        task.cancel()
        return await task

    assert run(main()) == "recovered"
    assert log == ["CancelledError", "destroyed"]


def test_cancellation_not_caught_ends_the_task():
    async def main():
        task = asyncio.create_task(probe.gather([asyncio.sleep(3600)]))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main()) is True


def test_close_before_start_runs_nothing_and_warns_nothing():
    log = []
    coro = probe.recover(Ready(1), Ready(2), log)
    with _no_warnings():
        coro.close()
        coro.close()
    assert log == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


class _no_warnings:
    def __enter__(self):
        import warnings

        self._catch = warnings.catch_warnings(record=True)
        self.records = self._catch.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        assert [str(w.message) for w in self.records] == []


def test_close_while_suspended_unwinds_the_frame():
    log = []
    closed = []

    def gen():
        try:
            yield "waiting"
        finally:
            closed.append(True)

    coro = probe.recover(types.coroutine(gen)(), Ready(2), log)
    assert coro.send(None) == "waiting"
    coro.close()
    assert closed == [True]
    assert log == ["destroyed"]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_close_of_a_coroutine_that_ignores_generatorexit():
    coro = probe.stubborn(Suspend())
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()


def test_throw_before_start_raises_without_running():
    log = []
    coro = probe.recover(Ready(1), Ready(2), log)
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    assert log == []


def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'echo' was never awaited"):
        probe.echo(1)
        gc.collect()


def test_reentrant_send_is_refused():
    holder = {}

    class Reenter:
        def __await__(self):
            holder["coro"].send(None)
            yield

    coro = probe.gather([Reenter()])
    holder["coro"] = coro
    with pytest.raises(ValueError, match="already executing"):
        coro.send(None)


def _rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_leaked_references_over_100000_awaits():
    sentinel = object()
    baseline_refs = sys.getrefcount(sentinel)

    def count_alive():
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o).__module__ == "orvex")

    # Warm up allocators first, so growth below means a leak.
    run(probe.repeat(lambda: probe.echo(sentinel), 1000))
    alive = count_alive()
    rss = _rss_bytes()

    # C++ coroutines awaiting C++ coroutines, driven by hand ...
    coro = probe.repeat(lambda: probe.echo(sentinel), 100_000)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is sentinel
    del stop, coro

    # ... and asyncio futures resolved by the loop, with failures in between.
    async def main():
        loop = asyncio.get_running_loop()
        count = 0

        def next_future():
            nonlocal count
            count += 1
            future = loop.create_future()
            if count % 10:
                loop.call_soon(future.set_result, sentinel)
            else:
                loop.call_soon(future.set_exception, KeyError(sentinel))
            return probe.recover(future, Ready(sentinel), [])

        return await probe.repeat(next_future, 100_000)

    assert run(main()) is sentinel
    assert sys.getrefcount(sentinel) == baseline_refs
    assert count_alive() == alive
    if not os.environ.get("ORVEX_SANITIZED"):  # AddressSanitizer's quarantine keeps freed memory
        assert _rss_bytes() - rss < 16 * 1024 * 1024


def test_a_suspended_task_holding_its_own_owner_is_collected():
    class Owner:
        pass

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"
        owner = Owner()
        # owner -> task -> coroutine -> frame parameter -> owner
        owner.task = loop.create_task(probe.hold(owner, loop.create_future()))
        await asyncio.sleep(0)
        gone = weakref.ref(owner)
        del owner
        gc.collect()
        return gone() is None  # asked here: at its end, asyncio.run cancels what is left

    assert run(main())


@pytest.mark.parametrize(
    "outcomes, tries, result, log",
    [
        (["ok"], 3, True, []),
        ([KeyError("k"), False, "ok"], 3, True, [("KeyError", 1), ("refused", 2)]),
        ([KeyError("k"), False], 2, False, [("KeyError", 1), ("refused", 2)]),
    ],
)
def test_retry_async(outcomes, tries, result, log):
    pending = list(outcomes)

    async def attempt():
        outcome = pending.pop(0)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    seen = []
    assert run(probe.retrying(tries, attempt, 0.01, seen)) is result
    assert seen == log


@pytest.mark.parametrize("passing", [KeyboardInterrupt, SystemExit, GeneratorExit, asyncio.CancelledError])
def test_retry_async_lets_what_is_no_exception_through_without_telling_it(passing):
    tries = []

    async def attempt():
        tries.append(1)
        if len(tries) == 1:
            raise KeyError("k")
        raise passing

    seen = []
    with pytest.raises(passing):
        run(probe.retrying(0, attempt, 0.01, seen))
    assert seen == [("KeyError", 1)] and len(tries) == 2
