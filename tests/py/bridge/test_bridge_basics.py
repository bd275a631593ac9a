"""The bridge's mechanisms: module state, raising, assertions, sliced sleep, text, classes."""
import random
import signal
import struct
import subprocess
import sys
import time
import types

import pytest

from orvex.__internal.connectors import exceptions


def child(probe, code, *flags):
    """Runs `code` in a fresh interpreter that has the probe imported as `probe`."""
    prelude = (
        "import importlib.util, signal, sys\n"
        # A runner started in the background has SIGINT ignored, which children inherit.
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        f"spec = importlib.util.spec_from_file_location('_bridge_probe', {probe.__file__!r})\n"
        "probe = importlib.util.module_from_spec(spec); spec.loader.exec_module(probe)\n"
    )
    return subprocess.Popen(
        [sys.executable, *flags, "-c", prelude + code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def test_state_is_the_module_dict(probe):
    module = types.ModuleType("settings_like")
    module.enabled = True
    assert probe.state(module, "enabled") is True
    module.enabled = False  # a plain assignment from Python is what C++ reads next
    assert probe.state(module, "enabled") is False
    probe.set_state(module, "enabled", None)
    assert module.enabled is None
    with pytest.raises(AttributeError):
        probe.state(module, "missing")


@pytest.mark.parametrize(
    "raise_it, cls, message",
    [
        (lambda p: p.raise_error(exceptions.__name__, "NotFound", "no such project"), exceptions.NotFound,
         "no such project"),
        (lambda p: p.raise_error(exceptions.__name__, "APIError", "é € 😀"), exceptions.APIError, "é € 😀"),
        (lambda p: p.raise_builtin("ValueError", "bad value"), ValueError, "bad value"),
        (lambda p: p.raise_builtin("KeyError", "k"), KeyError, "'k'"),
        (lambda p: p.raise_builtin("FileNotFoundError", ""), FileNotFoundError, ""),
    ],
    ids=["package error", "non-ascii message", "builtin", "key error", "empty message"],
)
def test_raise_gives_exact_class_and_message(probe, raise_it, cls, message):
    with pytest.raises(cls) as caught:
        raise_it(probe)
    error = caught.value
    assert type(error) is cls
    assert str(error) == message and len(error.args) == 1
    assert error.__cause__ is None and error.__context__ is None


@pytest.mark.parametrize("flags, expected", [((), "AssertionError: needs a name"), (("-O",), "skipped")])
def test_check_is_skipped_under_optimize(probe, flags, expected):
    proc = child(probe, "probe.check(True, 'fine')\nprobe.check(False, 'needs a name')\nprint('skipped')", *flags)
    out, err = proc.communicate(timeout=60)
    assert expected in out + err


def test_sleep_waits_its_time(probe):
    start = time.monotonic()
    probe.sleep(0.12)
    assert time.monotonic() - start >= 0.12
    start = time.monotonic()
    probe.sleep(-1)
    probe.sleep(0)
    assert time.monotonic() - start < 1


def test_sleep_ends_promptly_on_ctrl_c(probe):
    proc = child(probe, "print('ready', flush=True)\nprobe.sleep(10)\nprint('slept')")
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert time.monotonic() - sent < 3
    assert "slept" not in out
    assert err.rstrip().endswith("KeyboardInterrupt")


class Shown:
    def __str__(self):
        return "shown ✓"


class Label(str):
    def __str__(self):
        return "label!"


@pytest.mark.parametrize("value", ["plain", "é € 😀", "", 42, 1.5, None, Shown(), Label("raw")])
def test_str_is_python_str(probe, value):
    assert probe.str(value) == str(value)


def test_float_repr_is_python_repr(probe):
    rnd = random.Random(11)
    values = [0.0, -0.0, 1.0, 0.1, 1e16, 1e15, 1e-4, 1e-5, 1e22, 123456789.0, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, float("nan"), float("inf"), float("-inf")]
    values += [struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(2000)]
    values += [rnd.uniform(-1e6, 1e6) for _ in range(500)]
    assert [probe.float_repr(v) for v in values] == [repr(v) for v in values]


def python_method_name(name, method):
    """The name Python's compiler gives `method` defined in a class called `name`."""
    scope = {}
    exec(f"class {name}:\n    def {method}(self): pass\nclass Empty: pass\n", scope)
    (key,) = set(vars(scope[name])) - set(vars(scope["Empty"]))
    return key


@pytest.mark.parametrize(
    "name, method",
    [("Counter", "__bump"), ("Counter", "__init_x"), ("Counter", "__repr__"), ("Counter", "_single"),
     ("_Counter", "__bump"), ("__Counter", "__bump"), ("Counter_", "__bump"), ("___", "__bump"),
     ("Counter", "___"), ("Counter", "__bump_")],
)
def test_define_class_names_methods_as_python_does(probe, name, method):
    module = types.ModuleType("classes_here")
    cls = probe.define_class(module, name, method)
    expected = python_method_name(name, method)
    assert expected in vars(cls) and getattr(module, name) is cls
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "classes_here")
    obj = cls(1, "two")
    assert obj.args == (1, "two")
    assert getattr(obj, expected)(3) == (obj, (3,))


def test_define_class_private_method_reached_from_python_subclass(probe):
    module = types.ModuleType("classes_here")
    base = probe.define_class(module, "Request", "__send")

    class Request(base):  # same name: Python's compiler mangles self.__send to _Request__send
        def go(self):
            return self.__send("x")

    obj = Request()
    assert obj.go() == (obj, ("x",))


def test_define_class_with_base(probe):
    module = types.ModuleType("classes_here")

    class Base:
        def hello(self):
            return "hello"

    cls = probe.define_class(module, "Child", "run", base=Base)
    obj = cls()
    assert isinstance(obj, Base) and obj.hello() == "hello" and obj.run() == (obj, ())
    assert cls.__mro__ == (cls, Base, object)


@pytest.mark.parametrize(
    "code, expected",
    [
        # Translated by the bridge in any process, whatever else it imported.
        ("probe.throw_os_error(2, '/nowhere')", "FileNotFoundError 2 /nowhere"),
        ("probe.throw_cancelled('download cancelled')", "Exception download cancelled True"),
    ],
)
def test_core_errors_leave_as_python_errors_in_a_fresh_interpreter(probe, code, expected):
    script = (
        f"try:\n    {code}\n"
        "except Exception as error:\n"
        "    detail = (error.errno, error.filename) if isinstance(error, OSError) else (error, probe.is_cancellation(error))\n"
        "    print(type(error).__name__, *detail)\n"
        "import sys\nprint(sorted(name for name in sys.modules if name.startswith('orvex')))\n"
    )
    out, err = child(probe, script).communicate(timeout=60)
    assert out.splitlines() == [expected, "[]"], err


def test_only_a_marked_error_is_a_cancellation(probe):
    assert not probe.is_cancellation(Exception("download cancelled"))
    assert not probe.is_cancellation("download cancelled")
