"""Start-up of the console tool: `orvex --help` against a bare `python3 -c pass`.

Both run with the same interpreter, alternately, in the same run; the script prints the median
of each and their ratio (target: at most 2x). Two forms of the tool are timed:

- the `orvex` command of this environment; in a development environment the package is an
  editable install, whose import hook loads importlib.util (several ms) before anything of ours;
- the package laid out as a regular install does it (its Python files and built extension
  modules copied into one folder), started the way the `orvex` command starts it. The target
  applies to this form.

It also checks that neither the help screen nor a command stopped by the version gate loads
SQLAlchemy or OpenCV.

    .venv/bin/python bench/cli_startup.py [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HEAVY = ("sqlalchemy", "cv2")

# Runs the console tool in-process and reports the modules it loaded, whatever way it ends.
PROBE = """
import atexit, json, sys
atexit.register(lambda: sys.__stderr__.write("MODULES " + json.dumps(sorted(sys.modules)) + "\\n"))
sys.argv = ["orvex"] + sys.argv[1:]
import orvex.__main__
"""


def orvex_command():
    return os.path.join(os.path.dirname(sys.executable), "orvex")


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Starts the staged package as the console script does, with the editable import hook removed.
STAGED = """
import sys
sys.meta_path[:] = [f for f in sys.meta_path if "editable" not in type(f).__module__]
sys.path.insert(0, {stage!r})
sys.argv = ["orvex"] + sys.argv[1:]
from orvex._console import run
sys.exit(run())
"""


def built_package_folder():
    """Where this environment's import system finds the package's extension modules."""
    import importlib.util

    origin = importlib.util.find_spec("orvex.__internal.cli").origin
    return os.path.dirname(os.path.dirname(origin))


def stage_package(target):
    """Copies the package's Python files and its built extension modules into `target`."""
    source = os.path.join(ROOT, "src", "orvex")
    for tree, suffix in ((source, ".py"), (built_package_folder(), ".so")):
        for folder, _, files in os.walk(tree):
            for name in files:
                if name.endswith(suffix):
                    relative = os.path.relpath(os.path.join(folder, name), tree)
                    destination = os.path.join(target, "orvex", relative)
                    os.makedirs(os.path.dirname(destination), exist_ok=True)
                    shutil.copy2(os.path.join(folder, name), destination)


def timed(command, env):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=False)
    return time.perf_counter() - start


def loaded_modules(args, env):
    result = subprocess.run(
        [sys.executable, "-c", PROBE] + args, capture_output=True, text=True, env=env, timeout=60
    )
    for line in result.stderr.splitlines():
        if line.startswith("MODULES "):
            import json

            return json.loads(line[len("MODULES "):])
    raise RuntimeError("no module list from: orvex {}\n{}".format(" ".join(args), result.stderr))


def heavy_in(modules):
    return sorted(m for m in modules if m.split(".")[0] in HEAVY)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as stage:
        env = dict(os.environ, ORVEX_HOME=home)
        stage_package(stage)
        commands = {
            "python3 -c pass": [sys.executable, "-c", "pass"],
            "orvex --help (this environment)": [orvex_command(), "--help"],
            "orvex --help (regular install)": [sys.executable, "-c", STAGED.format(stage=stage), "--help"],
        }
        for _ in range(3):  # warm the file cache
            for command in commands.values():
                timed(command, env)
        times = {name: [] for name in commands}
        for _ in range(options.runs):
            for name, command in commands.items():
                times[name].append(timed(command, env))
        medians = {name: statistics.median(values) for name, values in times.items()}
        bare = medians["python3 -c pass"]
        for name, median in medians.items():
            print("{:<34} median {:6.1f} ms over {} runs".format(name, median * 1000, options.runs))
        for name in list(commands)[1:]:
            ratio = medians[name] / bare
            print("ratio {:<28} {:.2f}x".format(name, ratio))
        ratio = medians["orvex --help (regular install)"] / bare
        print("target <= 2x for the regular install: {}".format("ok" if ratio <= 2 else "OVER TARGET"))

        # A gated command stopped at once: the platform answers on maintenance.
        sys.path.insert(0, ROOT)
        from tests.peers.platform import Platform

        with Platform(versions={"on_maintenance": True}) as platform:
            gated_env = dict(env, ORVEX_API_BASE_URL=platform.url)
            checks = {
                "orvex --help": loaded_modules(["--help"], env),
                "orvex logout (stopped by the gate)": loaded_modules(["logout"], gated_env),
            }
        failed = False
        for name, modules in checks.items():
            heavy = heavy_in(modules)
            print("{}: {}".format(name, "no heavy module" if not heavy else "LOADS " + ", ".join(heavy)))
            failed = failed or bool(heavy)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
