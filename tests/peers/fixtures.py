"""pytest fixtures that start the real peers the tests talk to."""
import pytest

from tests.peers.platform import Platform


@pytest.fixture
def platform(monkeypatch):
    """The platform emulator, running for one test; ORVEX_API_BASE_URL points at it."""
    with Platform() as server:
        monkeypatch.setenv("ORVEX_API_BASE_URL", server.url)
        yield server
