"""The interpreter exits while a daemon thread is blocked inside a native call: the process ends
with the script's own status, never an abort (CPython ends such threads with a forced unwind
when they ask for the GIL back)."""
import socket
import subprocess
import sys
import textwrap

import pytest

# Each case: the blocking call the daemon thread makes (`probe` is the bridge's test module).
CASES = {
    "sliced sleep": "probe.sleep(30)",
    "native wait without the GIL": "probe.wait_without_gil(1.0)",
    "python wait under a native call": "probe.call(lambda: time.sleep(1.0))",
    "event wait under a native call": "probe.call(lambda: threading.Event().wait(30))",
    "python call in a destructor": "probe.call_in_finalizer(lambda: time.sleep(1.0))",
    "native thread taking the GIL": "probe.native_thread_checks_signals(30)",
    "request retry pause": (
        "HttpRequest(f'http://127.0.0.1:{refused}/x', retry=True, retry_interval=0.2).get()"
    ),
}


def refused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("call", CASES.values(), ids=CASES.keys())
def test_exit_with_a_daemon_thread_inside_a_native_call(probe, call):
    script = textwrap.dedent(
        f"""
        import importlib.util, threading, time
        spec = importlib.util.spec_from_file_location("_bridge_probe", {probe.__file__!r})
        probe = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(probe)
        from orvex.__internal.utils.http import HttpRequest
        refused = {refused_port()}
        inside = threading.Event()

        def run():
            inside.set()
            try:
                {call}
            finally:
                print("left the call", flush=True)

        threading.Thread(target=run, daemon=True).start()
        inside.wait()
        time.sleep(0.4)
        raise SystemExit(3)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 3, done.stderr
    assert "left the call" not in done.stdout, done.stderr  # it was blocked when the interpreter exited
    assert "terminate called" not in done.stderr
