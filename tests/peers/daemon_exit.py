"""A program that ends while a daemon thread of its own is inside a call: CPython ends such threads
with a forced unwind when they ask for the GIL back, which must never abort the process."""
import subprocess
import sys
import textwrap

STATUS = 3  # the program's own exit status


def exit_during(prelude, call, settle, timeout=60):
    """Runs `prelude`, starts a daemon thread that makes `call`, exits with STATUS `settle`
    seconds later, and returns the finished process (stdout holds "left the call" if the call
    ended before the exit)."""
    script = textwrap.dedent(prelude) + textwrap.dedent(
        f"""
        import threading as _threading, time as _time
        _inside = _threading.Event()

        def _run():
            _inside.set()
            try:
                {call}
            finally:
                print("left the call", flush=True)

        _threading.Thread(target=_run, daemon=True).start()
        _inside.wait()
        _time.sleep({settle})
        raise SystemExit({STATUS})
        """
    )
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


def assert_exited_cleanly(done):
    assert done.returncode == STATUS, done.stderr
    assert "terminate called" not in done.stderr
