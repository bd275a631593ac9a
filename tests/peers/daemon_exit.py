"""A program that ends while daemon threads of its own are inside calls of the package: the
process must end with the program's own status, whatever the moment (CPython ends threads left
at exit with a forced unwind when they ask for the GIL back)."""
import concurrent.futures
import os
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


def exit_table(prelude, call, runs, setup="", window=0.05, workers=4, timeout=60, env=None):
    """The program of exit_script `runs` times, the exit landing at a random moment from 0 to
    `window` seconds after the call began, `workers` processes at a time. `prelude` may be a
    function of the run's number (a peer per worker). Returns the finished processes."""
    rng = random.Random(int(os.environ.get("ORVEX_EXIT_SEED", "0")) or None)
    settles = [rng.uniform(0, window) for _ in range(runs)]

    def one(index):
        text = prelude(index) if callable(prelude) else prelude
        return exit_during(text, call, settles[index], timeout=timeout, setup=setup, env=env)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(runs)))


def assert_exited_cleanly(done):
    assert done.returncode == STATUS, done.stderr[-3000:]
    assert not FAULTS.search(done.stderr), done.stderr[-3000:]
