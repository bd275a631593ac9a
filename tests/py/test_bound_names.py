"""Every native function, method and constructor of the package's extension modules carries its
name: an argument error reads "name(): incompatible function arguments", never "(): ..."."""
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import pytest


def extension_modules():
    """The dotted names of the package's extension modules, found without importing any."""
    names = set()
    # An editable install keeps the built modules in a folder of their own beside the sources.
    for root in importlib.util.find_spec("orvex").submodule_search_locations:
        for folder, _, files in os.walk(root):
            for file in files:
                suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if file.endswith(s)), None)
                # Plain shared libraries beside the modules are no modules; loading __main__ runs the tool.
                if suffix is None or file.startswith("lib") or file.startswith("__main__."):
                    continue
                relative = os.path.relpath(os.path.join(folder, file[: -len(suffix)]), root)
                names.add("orvex." + relative.replace(os.sep, "."))
    return sorted(names)


# Walks each module's functions and its own classes' methods (plain classes of native methods and
# bound classes alike), calls each native callable with 40 positional arguments, which no
# signature takes, and reports what does not name itself.
WALK = r"""
    import importlib, json, re, sys

    def is_native(value):
        return type(value).__module__ == "nanobind" and type(value).__name__ in ("nb_func", "nb_method")

    def members(cls):
        for key, value in vars(cls).items():
            # Plain classes hold native methods wrapped to bind like functions.
            value = getattr(value, "__func__", value)
            if isinstance(value, property):
                yield from ((key, part) for part in (value.fget, value.fset, value.fdel) if part is not None)
            else:
                yield key, value

    def expected_name(key, cls):
        prefix = "_" + cls.__name__.lstrip("_") if cls is not None else None
        if prefix and key.startswith(prefix + "__"):
            return key[len(prefix):]  # a private name, mangled as Python does
        return key

    def check(where, key, value, cls):
        name = getattr(value, "__name__", "")
        if name != expected_name(key, cls):
            return f"{where}: named {name!r}"
        if any(re.search(r"[(,] *\*\w", signature[0]) for signature in value.__nb_signature__):
            return None  # takes any number of arguments: calling it would run it
        try:
            value(*[None] * 40)
        except TypeError as error:
            if not str(error).startswith(name + "("):
                return f"{where}: argument error reads {str(error)[:60]!r}"
            return None
        return f"{where}: took 40 arguments"

    report = {}
    for module_name in sys.argv[1:]:
        module = importlib.import_module(module_name)
        checked, problems = [], []
        places = [(module_name, None, vars(module).items())]
        for value in list(vars(module).values()):
            if isinstance(value, type) and value.__module__ == module_name:
                places.append((f"{module_name}.{value.__qualname__}", value, members(value)))
        for prefix, cls, items in places:
            for key, value in items:
                if not is_native(value):
                    continue
                where = f"{prefix}.{key}"
                checked.append(where)
                problem = check(where, key, value, cls)
                if problem:
                    problems.append(problem)
        report[module_name] = {"checked": checked, "problems": problems}
    print(json.dumps(report))
"""

MODULES = extension_modules()


@pytest.fixture(scope="module")
def walked(tmp_path_factory):
    env = dict(os.environ, ORVEX_HOME=str(tmp_path_factory.mktemp("orvex-home")))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WALK)] + MODULES,
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_the_walk_reaches_every_kind_of_callable(walked):
    checked = {where for report in walked.values() for where in report["checked"]}
    for where in ("orvex.__internal.utils.http.HttpRequest.get",  # a plain class's method
                  "orvex.__internal.utils.http.HttpRequest._HttpRequest__send",  # a private one
                  "orvex.__internal.utils.http.download_file_from_url",  # a module function
                  "orvex.__internal.utils.log.OSSafeSpinner.__init__",
                  "orvex.computer_vision.object_detection.algorithm.DetectionIterator.__init__"):  # a bound class
        assert where in checked


@pytest.mark.parametrize("module", MODULES)
def test_native_callables_name_themselves(walked, module):
    assert walked[module]["problems"] == []
