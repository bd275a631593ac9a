"""The SIGINT router: while a route lives, Ctrl-C runs its handler; the handler in place before
comes back when the last route ends."""
import signal
import threading

import pytest


@pytest.fixture
def default_sigint():
    """Python's own handler in place (a runner in the background may have SIGINT ignored)."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


def ctrl_c():
    signal.raise_signal(signal.SIGINT)


def test_a_route_from_the_default_handler_takes_ctrl_c_until_it_ends(probe, default_sigint):
    seen = []
    route = probe.sigint_route(lambda: seen.append("route"))
    assert route.active
    ctrl_c()
    assert seen == ["route"]
    route.end()
    route.end()  # once is enough
    assert not route.active
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        ctrl_c()


@pytest.mark.parametrize("first_always", [False, True])
def test_routes_over_routes(probe, default_sigint, first_always):
    seen = []
    first = probe.sigint_route(lambda: seen.append("first"), always=first_always)
    idle = probe.sigint_route(lambda: seen.append("idle"))  # another route holds Ctrl-C
    latest = probe.sigint_route(lambda: seen.append("latest"), always=True)
    assert (first.active, idle.active, latest.active) == (True, False, True)
    ctrl_c()
    first.end()  # out of order: the latest keeps it
    ctrl_c()
    latest.end()
    idle.end()
    assert seen == ["latest", "latest"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_program_handler_is_left_alone_or_given_back(probe, default_sigint):
    seen = []

    def program(signum, frame):
        seen.append("program")

    signal.signal(signal.SIGINT, program)
    polite = probe.sigint_route(lambda: seen.append("polite"))
    assert not polite.active
    taker = probe.sigint_route(lambda: seen.append("taker"), always=True)
    ctrl_c()
    taker.end()
    ctrl_c()
    polite.end()
    assert seen == ["taker", "program"]
    assert signal.getsignal(signal.SIGINT) is program


def test_no_route_off_the_main_thread(probe, default_sigint):
    routes = []
    worker = threading.Thread(target=lambda: routes.append(probe.sigint_route(lambda: None, always=True)))
    worker.start()
    worker.join()
    assert not routes[0].active
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
