"""Start-up of the console tool: `orvex --help` against a bare `python3 -c pass`.

All run with the same interpreter, alternately, in the same run. The runs come in rounds (each
command a few times per round, in turn); each round gives each command's ratio of its median to
the bare start's, and the script prints the median of those ratios over the rounds (target: at
most 1.3x), with the medians of the times and of the CPU time the processes used. The tool is
timed in two forms:

- the `orvex` command of this environment; in a development environment the package is an
  editable install, whose import hook loads importlib.util (several ms) before anything of ours;
- the package laid out as a regular install does it (its Python files, compiled to bytecode as
  pip compiles them at install time, and its built extension modules copied into one folder),
  started the way the `orvex` command starts it. The target applies to this form.

Two commands of the regular install are timed: `orvex --help`, and `orvex logout` stopped by the
version gate (the platform emulator answers that it is on maintenance), which adds the gate's
request to the start. Its floor is printed beside it: what opening libcurl (and the TLS
libraries it links) and setting it up costs a bare interpreter, which the gate's first request
pays whatever the rest of the tool does.

It also checks that neither the help screen nor a command stopped by the version gate loads
SQLAlchemy or OpenCV.

    .venv/bin/python bench/cli_startup.py [--rounds N] [--runs N]
"""
import argparse
import compileall
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HEAVY = ("sqlalchemy", "cv2")
TARGET = 1.3
TIMED = ("orvex --help (this environment)", "orvex --help (regular install)", "orvex logout, gated (regular install)")

# Opens libcurl as the gate's first request does (functions bound on first call) and sets it up.
CURL = """
import ctypes, os
ctypes.CDLL("libcurl.so.4", mode=os.RTLD_LAZY | os.RTLD_LOCAL).curl_global_init(3)
"""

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
    # pip writes the bytecode at install time; without it every start compiles the sources.
    if not compileall.compile_dir(os.path.join(target, "orvex"), quiet=1):
        raise RuntimeError("the staged package does not compile")


def timed(command, env):
    """Wall time and CPU time (user and system) of one run of `command`."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(command, stdout=null, stderr=null, env=env)
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0  # reaped above
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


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
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", type=int, default=8, help="runs of each command per round")
    options = parser.parse_args()

    sys.path.insert(0, ROOT)
    from tests.peers.platform import Platform

    # The gated command is stopped at once: the platform answers that it is on maintenance.
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as stage, \
            Platform(versions={"on_maintenance": True}) as platform:
        env = dict(os.environ, ORVEX_HOME=home)
        gated_env = dict(env, ORVEX_API_BASE_URL=platform.url)
        stage_package(stage)
        staged = [sys.executable, "-c", STAGED.format(stage=stage)]
        bare = "python3 -c pass"
        commands = {
            bare: ([sys.executable, "-c", "pass"], env),
            "orvex --help (this environment)": ([orvex_command(), "--help"], env),
            "orvex --help (regular install)": (staged + ["--help"], env),
            "orvex logout, gated (regular install)": (staged + ["logout"], gated_env),
            "python3 -c 'import ctypes'": ([sys.executable, "-c", "import ctypes"], env),
            "python3, ctypes, libcurl set up": ([sys.executable, "-c", CURL], env),
        }
        stopped = subprocess.run(staged + ["logout"], capture_output=True, text=True, env=gated_env, timeout=60)
        if stopped.returncode != 1 or "upgrading" not in stopped.stdout:
            raise RuntimeError("the gate did not stop `orvex logout`:\n" + stopped.stdout + stopped.stderr)
        for _ in range(3):  # warm the file cache
            for command, command_env in commands.values():
                timed(command, command_env)
        wall = {name: [] for name in commands}
        cpu = {name: [] for name in commands}
        ratios = {name: [] for name in commands}
        for _ in range(options.rounds):
            round_wall = {name: [] for name in commands}
            for _ in range(options.runs):
                for name, (command, command_env) in commands.items():
                    elapsed, used = timed(command, command_env)
                    round_wall[name].append(elapsed)
                    cpu[name].append(used)
            for name, values in round_wall.items():
                wall[name] += values
                ratios[name].append(statistics.median(values) / statistics.median(round_wall[bare]))

        print("{} rounds of {} runs of each command, alternately".format(options.rounds, options.runs))
        for name in commands:
            print("{:<38} median {:6.1f} ms (CPU {:6.1f} ms)".format(
                name, statistics.median(wall[name]) * 1000, statistics.median(cpu[name]) * 1000))
        over = []
        for name in TIMED:
            ratio = statistics.median(ratios[name])
            spread = "{:.2f}..{:.2f}".format(min(ratios[name]), max(ratios[name]))
            cpu_ratio = statistics.median(cpu[name]) / statistics.median(cpu[bare])
            print("ratio {:<38} {:.2f}x (rounds {}; CPU {:.2f}x)".format(name, ratio, spread, cpu_ratio))
            if "regular install" in name and ratio > TARGET:
                over.append(name)
        print("target <= {}x for the regular install: {}".format(TARGET, "OVER TARGET: " + ", ".join(over) if over else "ok"))
        curl = statistics.median(wall["python3, ctypes, libcurl set up"]) - statistics.median(wall["python3 -c 'import ctypes'"])
        print("floor of the gated form: libcurl opened and set up costs {:.1f} ms, {:.2f}x of the bare start".format(
            curl * 1000, curl / statistics.median(wall[bare])))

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
