import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# nanobind reports the native objects still alive when an interpreter ends, here and in the
# processes the tests start, even where a module switched the report off for its users.
os.environ.setdefault("ORVEX_LEAK_WARNINGS", "1")
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # makes tests.peers importable


@pytest.fixture
def orvex_home(tmp_path, monkeypatch):
    """A scratch system folder: ORVEX_HOME points into the test's own temporary folder."""
    home = tmp_path / "orvex-home"
    monkeypatch.setenv("ORVEX_HOME", str(home))
    return home
