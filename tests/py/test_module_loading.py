"""Loading the package's extension modules, each time in a fresh interpreter."""
import datetime as dt
import json
import subprocess
import sys
import textwrap

import pytest


def run_fresh(code, *args):
    """Runs `code` in a new interpreter; returns the JSON value of its last output line."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)] + list(args),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


EVERY_EXTENSION_MODULE = """
    import ctypes, importlib, importlib.machinery, importlib.util, json, os, pkgutil
    import orvex

    loaded = []
    for info in pkgutil.walk_packages(orvex.__path__, "orvex."):
        spec = importlib.util.find_spec(info.name)
        # Plain shared libraries beside the modules (the image decoder) are not modules.
        if not spec.origin or not spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)) \
                or os.path.basename(spec.origin).startswith("lib"):
            continue
        if info.name == "orvex.__main__":
            # Loading it as a module runs the console tool: bind every symbol without running it.
            ctypes.CDLL(spec.origin, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        else:
            importlib.import_module(info.name)
        loaded.append(info.name)
    print(json.dumps(loaded))
"""


def test_every_extension_module_loads(orvex_home):
    # A module calling a library function the lazy bindings lack fails here with an undefined symbol.
    loaded = run_fresh(EVERY_EXTENSION_MODULE)
    for name in ("orvex.__main__", "orvex.__internal.cli", "orvex.__internal.utils.system",
                 "orvex.__internal.utils.http", "orvex.__internal.utils.io.operations"):
        assert name in loaded


FRONT_END = """
    import sys
    import orvex.__internal.cli
    # What the version gate loads before its request.
    import orvex, orvex.__internal.utils.http, orvex.__internal.connectors.config

    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    loaded = [name for name in ("datetime", "_datetime", "json", "re") if name in sys.modules]
    import json
    print(json.dumps({
        "libraries": [name for name in ("libcurl", "libarchive", "libsqlite3", "libyaml-cpp") if name in mapped],
        "modules": loaded,
    }))
"""


def test_console_front_end_maps_no_library_bound_on_first_use(orvex_home):
    # Neither the libraries opened on first use nor Python modules that weigh on every start.
    assert run_fresh(FRONT_END) == {"libraries": [], "modules": []}


YAML_DATES = """
    import json, sys
    from orvex.__internal.utils.io import operations as ops

    path = sys.argv[1]
    ops.save_data_to_yaml_file(path, {"plain": [1, "two"]})
    imported_for_plain_data = "datetime" in sys.modules
    with open(path, "w") as f:
        f.write("day: 2001-12-14\\nwhen: 2001-12-14 21:59:43.10 -05:00\\n")
    data = ops.get_data_from_yaml_file(path)
    print(json.dumps([imported_for_plain_data, repr(data["day"]), repr(data["when"])]))
"""


def test_yaml_dates_read_in_an_interpreter_that_never_imported_datetime(orvex_home, tmp_path):
    imported_for_plain_data, day, when = run_fresh(YAML_DATES, str(tmp_path / "d.yaml"))
    assert not imported_for_plain_data
    assert day == repr(dt.date(2001, 12, 14))
    assert when == repr(dt.datetime(2001, 12, 14, 21, 59, 43, 100000, tzinfo=dt.timezone(dt.timedelta(hours=-5))))


SILENCED = """
    import json, sys, io
    sys.modules.pop("warnings", None)  # as in an interpreter where nothing loaded it yet
    import orvex.__internal.cli
    import warnings

    caught = io.StringIO()
    sys.stderr = caught
    warnings.warn("from Python", UserWarning)
    warnings.warn("deprecated", DeprecationWarning)
    import _warnings
    _warnings.warn("from C", RuntimeWarning)
    sys.stderr = sys.__stderr__
    print(json.dumps([caught.getvalue(), repr(warnings.filters[0])]))
"""


@pytest.mark.parametrize("options", [[], ["-W", "error"], ["-W", "always::UserWarning"]])
def test_loading_cli_silences_every_warning(orvex_home, options):
    # Options given to the interpreter are in place before the console tool loads: it overrides them.
    result = subprocess.run([sys.executable] + options + ["-c", textwrap.dedent(SILENCED)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    shown, first = json.loads(result.stdout.splitlines()[-1])
    assert shown == ""
    assert first == "('ignore', None, <class 'Warning'>, None, 0)"
