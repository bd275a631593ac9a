import glob
import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture(scope="session")
def probe():
    """The test-only module exposing the bridge, as built into build/probe/."""
    found = sorted(glob.glob(os.path.join(ROOT, os.environ.get("ORVEX_BUILD_DIR", "build"), "probe", "_bridge_probe.*")))
    if not found:
        pytest.fail("the build's probe/_bridge_probe is missing: run `make build` with tests on")
    spec = importlib.util.spec_from_file_location("_bridge_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
