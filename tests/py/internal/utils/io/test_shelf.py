import subprocess
import sys

import pytest

from orvex.__internal.utils.io import exceptions as errors
from orvex.__internal.utils.io import operations as ops


def test_a_change_inside_a_fetched_value_survives_close_and_reopen(tmp_path):
    path = str(tmp_path / "usage")
    shelf = ops.open_shelve(path)
    shelf["algo"] = {"count": 1, "runs": []}
    shelf.close()
    shelf = ops.open_shelve(path)
    record = shelf["algo"]
    record["count"] += 1
    record["runs"].append("x")
    shelf.close()
    shelf = ops.open_shelve(path=path)
    assert shelf["algo"] == {"count": 2, "runs": ["x"]}
    shelf.close()


def test_cached_changes_reach_the_store_on_sync(tmp_path):
    path = str(tmp_path / "usage")
    writer = ops.open_shelve(path)
    writer["k"] = {"n": 1}
    writer["k"]["n"] = 2
    reader = ops.open_shelve(path)
    assert reader["k"] == {"n": 1}
    writer.sync()
    assert ops.open_shelve(path)["k"] == {"n": 2}
    assert writer["k"] == {"n": 2}
    writer.close()
    reader.close()


def test_map_operations(tmp_path):
    with ops.open_shelve(str(tmp_path / "s")) as shelf:
        shelf["b"] = [1, "two", None, 2.5, True]
        shelf["a"] = "text"
        assert list(shelf.keys()) == ["b", "a"] and sorted(shelf) == ["a", "b"]
        assert "a" in shelf and "c" not in shelf and 1 not in shelf
        assert len(shelf) == 2
        assert shelf.get("c") is None and shelf.get("c", 5) == 5 and shelf.get("a") == "text"
        del shelf["a"]
        assert "a" not in shelf
        with pytest.raises(KeyError):
            shelf["a"]
        with pytest.raises(KeyError):
            del shelf["a"]
        with pytest.raises(TypeError):
            shelf["x"] = object()
        assert "x" not in shelf
    with pytest.raises(ValueError):
        shelf["b"]
    shelf.close()


@pytest.mark.parametrize("make, error", [
    (lambda p: str(p / "missing" / "shelf"), FileNotFoundError),
    (lambda p: (p / "junk").write_bytes(b"j" * 4096) and str(p / "junk"), OSError),
])
def test_store_failures_pass_out_as_they_are(tmp_path, make, error):
    with pytest.raises(error) as caught:
        ops.open_shelve(make(tmp_path))
    assert not isinstance(caught.value, errors.FileOperationError)


def test_an_unclosed_shelf_is_written_back_when_the_process_ends(tmp_path):
    path = str(tmp_path / "s")
    script = (
        "from orvex.__internal.utils.io import operations as ops\n"
        f"s = ops.open_shelve({path!r})\n"
        "s['k'] = {'n': 1}\n"
        "s['k']['n'] = 5\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)
    with ops.open_shelve(path) as shelf:
        assert shelf["k"] == {"n": 5}


@pytest.mark.parametrize("value", [
    object(), b"bytes", {1: "a"}, {"a": {None: 1}}, {"a": [{2.5: "x"}]}, {True: 1}, (1, 2), {"a": (1,)},
])
def test_a_value_that_would_not_come_back_equal_is_refused_at_assignment(tmp_path, value):
    path = str(tmp_path / "s")
    with ops.open_shelve(path) as shelf:
        shelf["kept"] = {"n": 1}
    shelf = ops.open_shelve(path)
    shelf["kept"]["n"] = 2
    shelf["new"] = [1, None]
    with pytest.raises(TypeError):
        shelf["bad"] = value
    assert "bad" not in shelf
    shelf.close()
    with ops.open_shelve(path) as shelf:
        assert {key: shelf[key] for key in shelf} == {"kept": {"n": 2}, "new": [1, None]}


def test_a_value_spoiled_after_assignment_costs_no_other_change(tmp_path):
    path = str(tmp_path / "s")
    shelf = ops.open_shelve(path)
    shelf["a"] = {"n": 1}
    shelf["b"] = {"n": 1}
    shelf.sync()
    shelf["a"]["n"] = 2
    shelf["b"]["bad"] = object()
    shelf["c"] = 3
    with pytest.raises(TypeError):
        shelf.close()
    with ops.open_shelve(path) as shelf:
        assert {key: shelf[key] for key in shelf} == {"a": {"n": 2}, "b": {"n": 1}, "c": 3}


def test_none_is_a_value_like_any_other(tmp_path):
    path = str(tmp_path / "s")
    with ops.open_shelve(path) as shelf:
        shelf["k"] = None
        assert shelf.get("k", 5) is None and shelf.get("x", None) is None and None not in shelf
    with ops.open_shelve(path) as shelf:
        assert "k" in shelf and shelf["k"] is None
