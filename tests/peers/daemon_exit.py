"""A program that ends while daemon threads of its own are inside calls of the package: the
process must end with the program's own status, whatever the moment (CPython ends threads left
at exit with a forced unwind when they ask for the GIL back)."""
import concurrent.futures
import json
import os
import queue
import random
import re
import subprocess
import sys
import textwrap

STATUS = 3  # the program's own exit status

# What a sanitizer or the C++ runtime writes when something went wrong.
FAULTS = re.compile(r"AddressSanitizer|UndefinedBehaviorSanitizer|runtime error:|terminate called|Fatal Python error"
                    r"|Segmentation fault|CHECK failed")


def exit_script(prelude, call, settle, setup=""):
    """The program: runs `prelude`, starts a daemon thread that runs `setup` then `call`, and exits
    with STATUS `settle` seconds after `call` began. The thread prints "left the call" when the call
    ended before the exit, "left at exit" when it ended with the SystemExit the exit raises in it."""
    return textwrap.dedent(prelude) + textwrap.dedent(
        f"""
        import threading as _threading, time as _time
        _inside = _threading.Event()

        def _run():
            try:
                {setup or "pass"}
            finally:
                _inside.set()
            try:
                {call}
            except SystemExit:
                print("left at exit", flush=True)
                raise
            except BaseException:
                print("left the call", flush=True)
                raise
            print("left the call", flush=True)

        _threading.Thread(target=_run, daemon=True).start()
        _inside.wait()
        _time.sleep({settle})
        raise SystemExit({STATUS})
        """
    )


def exit_during(prelude, call, settle, timeout=60, setup="", env=None):
    """Runs the program of exit_script and returns the finished process."""
    script = exit_script(prelude, call, settle, setup)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout, env=env)


class Finished:
    """A program's end, as subprocess.run gives it."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


class Zygote:
    """tests/peers/exit_zygote.py as a child: `imports` made once, a fork per program."""

    def __init__(self, imports, folder, env=None):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.folder = folder
        self.process = subprocess.Popen([sys.executable, "-m", "tests.peers.exit_zygote", textwrap.dedent(imports)],
                                        cwd=root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, script, timeout):
        out, err = os.path.join(self.folder, "out"), os.path.join(self.folder, "err")
        request = {"script": script, "out": out, "err": err, "timeout": timeout}
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the exit zygote ended")
        status = json.loads(line)["status"]
        with open(out) as stdout, open(err) as stderr:
            return Finished(status, stdout.read(), stderr.read())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def exit_table(imports, prelude, call, runs, folder, setup="", window=0.05, workers=4, timeout=60, env=None):
    """The program of exit_script `runs` times, the exit landing at a random moment from 0 to
    `window` seconds after the call began, `workers` programs at a time, each forked from a process
    that made `imports` once. `prelude` may be a function of the worker's slot (0 to workers - 1:
    a peer per worker, never used by two programs at once). Returns the finished programs."""
    rng = random.Random()
    settles = [rng.uniform(0, window) for _ in range(runs)]
    slots = queue.Queue()
    zygotes = []
    try:
        for slot in range(workers):
            place = os.path.join(str(folder), f"zygote{slot}")
            os.makedirs(place, exist_ok=True)
            zygotes.append(Zygote(imports, place, env))
            slots.put(slot)

        def one(index):
            slot = slots.get()
            try:
                text = prelude(slot) if callable(prelude) else prelude
                return zygotes[slot].run(exit_script(text, call, settles[index], setup), timeout)
            finally:
                slots.put(slot)

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            return list(pool.map(one, range(runs)))
    finally:
        for zygote in zygotes:
            zygote.close()


def assert_exited_cleanly(done):
    assert done.returncode == STATUS, done.stderr[-3000:]
    assert not FAULTS.search(done.stderr), done.stderr[-3000:]
