import gc
import os
import sys
import types

import pytest

from orvex.__internal.utils import system

# Each module keeps a probe that records its module's name when the module is stripped.
PROBE = (
    "import sys\n"
    "class Probe:\n"
    "    def __init__(self, name): self.name = name\n"
    "    def __del__(self): getattr(sys, 'orvex_stripped', []).append(self.name)\n"
    "probe = Probe(__name__)\n"
    "VALUE = __name__\n"
    "def function(): return 42\n"
)


@pytest.fixture
def code_path(tmp_path, monkeypatch):
    """A folder with the package cp_pkg (module mod), the module cp_single and the plain
    folder cp_plain (no package initialisation, module inner). Search path, PATH and the
    module table are put back afterwards."""
    folder = tmp_path / "code"
    (folder / "cp_pkg").mkdir(parents=True)
    (folder / "cp_plain").mkdir()
    for path in ("cp_pkg/__init__.py", "cp_pkg/mod.py", "cp_single.py", "cp_plain/inner.py"):
        (folder / path).write_text(PROBE)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "orvex_stripped", [], raising=False)
    monkeypatch.setenv("PATH", os.environ["PATH"])
    before = set(sys.modules)
    yield str(folder)
    for name in set(sys.modules) - before:
        del sys.modules[name]
    gc.collect()  # this test's probes report now, not during the next test


def test_load_twice_unload_once(code_path):
    first, path = sys.path[0], os.environ["PATH"]
    system.load_code_path(code_path)
    system.load_code_path(code_path=code_path)
    assert sys.path[:3] == [first, code_path, code_path]
    assert os.environ["PATH"] == path + os.pathsep + code_path + os.pathsep + code_path
    system.unload_code_path(code_path)
    assert sys.path.count(code_path) == 1
    assert os.environ["PATH"] == path + os.pathsep + code_path + os.pathsep + code_path


@pytest.mark.parametrize(
    "imported, stripped",
    [
        (["cp_pkg.mod"], ["cp_pkg", "cp_pkg.mod"]),  # cp_single, never loaded, is passed over
        (["cp_single", "cp_pkg.mod"], ["cp_pkg", "cp_pkg.mod", "cp_single"]),  # listing order
    ],
)
def test_unload_strips_and_drops_in_listing_order(code_path, imported, stripped):
    system.load_code_path(code_path)
    for name in imported:
        assert system.import_class(name, "VALUE") == name
    assert system.import_class("cp_plain.inner", "VALUE") == "cp_plain.inner"
    held = [sys.modules[name] for name in stripped]

    system.unload_code_path(code_path)
    assert sys.orvex_stripped == stripped
    assert all(vars(module) == {} for module in held)
    assert not [name for name in sys.modules if name.startswith(("cp_pkg", "cp_single"))]
    assert "cp_plain.inner" in sys.modules  # a folder without initialisation is not listed
    assert code_path not in sys.path
    # loaded afresh after a new load
    system.load_code_path(code_path)
    assert system.import_class("cp_pkg.mod", "VALUE") == "cp_pkg.mod"


def test_unload_off_the_search_path_matches_top_level_names(code_path):
    stand_ins = {name: types.ModuleType(name) for name in ("cp_single", "cp_pkg.mod", "cp_other")}
    sys.modules.update(stand_ins)
    stand_ins["cp_single"].value = 1
    assert system.unload_code_path(code_path) is None
    assert "cp_single" not in sys.modules and vars(stand_ins["cp_single"]) == {}
    # cp_pkg cannot be loaded from the search path, so it adds no inner names
    assert sys.modules["cp_pkg.mod"] is stand_ins["cp_pkg.mod"] and "cp_other" in sys.modules


def test_a_package_failing_to_load_stops_before_anything_is_dropped(code_path):
    broken = os.path.join(code_path, "cp_broken")
    os.mkdir(broken)
    with open(os.path.join(broken, "__init__.py"), "w") as init:
        init.write("raise ValueError('broken package')\n")
    system.load_code_path(code_path)
    system.import_class("cp_single", "VALUE")
    with pytest.raises(ValueError, match="broken package"):
        system.unload_code_path(code_path)
    assert "cp_single" in sys.modules and code_path in sys.path


def test_import_class(code_path):
    system.load_code_path(code_path)
    assert system.import_class(module="cp_pkg.mod", class_name="function")() == 42
    assert system.import_class("cp_pkg", "Probe").__name__ == "Probe"
    with pytest.raises(ModuleNotFoundError):
        system.import_class("cp_pkg.nothing", "VALUE")
    with pytest.raises(AttributeError):
        system.import_class("cp_single", "Nothing")


@pytest.mark.parametrize("path_set, code, error", [(False, "folder", KeyError), (True, 7, TypeError)])
def test_load_code_path_failures_keep_the_search_path_entry(code_path, monkeypatch, path_set, code, error):
    if not path_set:
        monkeypatch.delenv("PATH")
    with pytest.raises(error):
        system.load_code_path(code)
    assert sys.path[1] == code
