"""The usage shelf: opened once, entries created and never reset, written back at exit."""
import os
import subprocess
import sys
import types

import pytest

from orvex.__internal.data.algorithm import usage


@pytest.fixture
def fresh(monkeypatch, orvex_home):
    """The module as at load, with an exit hook that records what is registered."""
    os.makedirs(str(orvex_home), exist_ok=True)
    registered = []
    monkeypatch.setattr(usage, "usage_shelve", None)
    monkeypatch.setattr(usage, "atexit", types.SimpleNamespace(register=registered.append))
    yield registered
    if usage.usage_shelve is not None:
        usage.usage_shelve.close()


def algorithm(name, field="vision", subfield="object-detection"):
    return types.SimpleNamespace(name=name, field_name=field, subfield_name=subfield)


def test_opened_once_and_closed_at_exit(fresh):
    shelf = usage.get_shelve()
    assert shelf is not None and len(fresh) == 1
    assert usage.get_shelve() is shelf and len(fresh) == 1


def test_entries_are_created_beside_each_other_and_never_reset(fresh):
    assert usage.get_usage_from_shelve(algorithm("yolo")) is None
    shelf = usage.get_shelve()
    assert list(shelf.keys()) == ["vision"]
    assert shelf["vision"] == {"object-detection": {"yolo": {"inference_count": 0, "inference_time": 0}}}
    shelf["vision"]["object-detection"]["yolo"]["inference_count"] = 5
    usage.get_usage_from_shelve(algorithm=algorithm("yolo"))
    usage.get_usage_from_shelve(algorithm("ssd"))
    assert shelf["vision"]["object-detection"] == {
        "yolo": {"inference_count": 5, "inference_time": 0},
        "ssd": {"inference_count": 0, "inference_time": 0},
    }


@pytest.mark.parametrize("damage", ["folder", "garbage"])
def test_an_unopenable_shelf_is_none_and_tried_again(fresh, capsys, orvex_home, damage):
    from orvex.__internal.data import config

    path = config.algorithms_usage_shelve_path
    if damage == "folder":
        os.makedirs(path)
    else:
        with open(path, "wb") as f:
            f.write(b"this is not a shelf" * 100)
    assert usage.get_shelve() is None
    assert capsys.readouterr() == ("", "")
    with pytest.raises(Exception):
        usage.get_usage_from_shelve(algorithm("yolo"))
    if damage == "folder":
        os.rmdir(path)
        assert usage.get_shelve() is not None and len(fresh) == 1


def test_entries_survive_a_normal_process_end(orvex_home):
    os.makedirs(str(orvex_home), exist_ok=True)
    code = (
        "import types\nfrom orvex.__internal.data.algorithm import usage\n"
        "usage.get_usage_from_shelve(types.SimpleNamespace(name='yolo', field_name='f', subfield_name='s'))\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))
    check = "from orvex.__internal.data.algorithm import usage\nprint(dict(usage.get_shelve()['f']))\n"
    out = subprocess.run([sys.executable, "-c", check], check=True, capture_output=True, text=True,
                         env=dict(os.environ)).stdout
    assert out.strip() == "{'s': {'yolo': {'inference_count': 0, 'inference_time': 0}}}"
