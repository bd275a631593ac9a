"""Start-up of the console tool as users get it, against a bare `python -c pass`.

The package is installed as a user installs it: `pip install .` (not editable; the build takes a
few minutes) into a fresh virtual environment in a scratch folder, and the `orvex` that pip wrote
there is timed beside that environment's bare interpreter start:

- `orvex --help` (target: at most 1.3x the bare start);
- `orvex logout` stopped by the version gate, the platform emulator answering that it is on
  maintenance, which adds the gate's request through libcurl to the start (reported without a
  target: against a real platform its round trip dominates).

All commands run alternately in the same run. The runs come in rounds (each command a few times per
round, in turn); each round gives each command's ratio of its median to the bare start's, and the
script prints the median of those ratios over the rounds with their spread, the medians of the
times, and of the CPU time the processes used. Beside the gated form it prints what opening libcurl
(and the libraries it links) and setting it up costs a bare interpreter, a part of the gate's cost.

It also checks that neither the help screen nor a command stopped by the version gate loads
SQLAlchemy or OpenCV, and that the help screen does not map libcurl.

    .venv/bin/python bench/cli_startup.py [--rounds N] [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAVY = ("sqlalchemy", "cv2")
BARE = "python -c pass"
HELP = "orvex --help"
GATED = "orvex logout, stopped by the gate"
TARGETS = {HELP: 1.3, GATED: None}  # None: reported without a target
CTYPES = "python -c 'import ctypes'"
CURL_SET_UP = "python, ctypes, libcurl set up"

# Opens libcurl as the gate's request does (functions bound on first call) and sets it up.
CURL = """
import ctypes, os
ctypes.CDLL("libcurl.so.4", mode=os.RTLD_LAZY | os.RTLD_LOCAL).curl_global_init(3)
"""

# Runs the console tool in-process and reports the modules it loaded, and whether it mapped
# libcurl, whatever way it ends.
PROBE = """
import atexit, json, sys
def report():
    with open("/proc/self/maps") as maps:
        libcurl = ["libcurl"] if any("libcurl" in line for line in maps) else []
    sys.__stderr__.write("MODULES " + json.dumps(sorted(sys.modules) + libcurl) + "\\n")
atexit.register(report)
sys.argv = ["orvex"] + sys.argv[1:]
from orvex._console import run
sys.exit(run())
"""


def install(scratch):
    """A fresh virtual environment in `scratch` with the package installed from the source tree."""
    venv = os.path.join(scratch, "venv")
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    started = time.monotonic()
    subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", ROOT], check=True)
    print("pip install . took {:.0f} s".format(time.monotonic() - started))
    return venv


def timed(command, env):
    """Wall time and CPU time (user and system) of one run of `command`."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(command, stdout=null, stderr=null, env=env)
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0  # reaped above
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def loaded_modules(python, args, env):
    result = subprocess.run([python, "-c", PROBE] + args, capture_output=True, text=True, env=env, timeout=60)
    for line in result.stderr.splitlines():
        if line.startswith("MODULES "):
            return json.loads(line[len("MODULES "):])
    raise RuntimeError("no module list from: orvex {}\n{}".format(" ".join(args), result.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", type=int, default=8, help="runs of each command per round")
    options = parser.parse_args()

    sys.path.insert(0, ROOT)
    from tests.peers.platform import Platform

    with tempfile.TemporaryDirectory() as scratch, \
            Platform(versions={"on_maintenance": True}) as platform:
        venv = install(scratch)
        python, orvex = os.path.join(venv, "bin", "python"), os.path.join(venv, "bin", "orvex")
        home = os.path.join(scratch, "home")
        env = dict(os.environ, ORVEX_HOME=home)
        env.pop("PYTHONPATH", None)
        gated_env = dict(env, ORVEX_API_BASE_URL=platform.url)
        commands = {
            BARE: ([python, "-c", "pass"], env),
            HELP: ([orvex, "--help"], env),
            GATED: ([orvex, "logout"], gated_env),
            CTYPES: ([python, "-c", "import ctypes"], env),
            CURL_SET_UP: ([python, "-c", CURL], env),
        }
        stopped = subprocess.run([orvex, "logout"], capture_output=True, text=True, env=gated_env, timeout=60)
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
                ratios[name].append(statistics.median(values) / statistics.median(round_wall[BARE]))

        print("{} rounds of {} runs of each command, alternately".format(options.rounds, options.runs))
        for name in commands:
            print("{:<36} median {:6.1f} ms (CPU {:6.1f} ms)".format(
                name, statistics.median(wall[name]) * 1000, statistics.median(cpu[name]) * 1000))
        over = []
        for name, target in TARGETS.items():
            ratio = statistics.median(ratios[name])
            spread = "{:.2f}..{:.2f}".format(min(ratios[name]), max(ratios[name]))
            cpu_ratio = statistics.median(cpu[name]) / statistics.median(cpu[BARE])
            print("ratio {:<36} {:.2f}x (rounds {}; CPU {:.2f}x; {})".format(
                name, ratio, spread, cpu_ratio, "no target" if target is None else "target <= {}x".format(target)))
            if target is not None and ratio > target:
                over.append(name)
        print("targets: " + ("OVER TARGET: " + ", ".join(over) if over else "ok"))
        curl = statistics.median(wall[CURL_SET_UP]) - statistics.median(wall[CTYPES])
        print("of the gate's cost, libcurl opened and set up: {:.1f} ms, {:.2f}x of the bare start".format(
            curl * 1000, curl / statistics.median(wall[BARE])))

        checks = {
            HELP: loaded_modules(python, ["--help"], env),
            GATED: loaded_modules(python, ["logout"], gated_env),
        }
    failed = False
    for name, modules in checks.items():
        heavy = sorted(m for m in modules if m.split(".")[0] in HEAVY + (("libcurl",) if name == HELP else ()))
        print("{}: {}".format(name, "no heavy module" if not heavy else "LOADS " + ", ".join(heavy)))
        failed = failed or bool(heavy)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
