"""How the console command ends its process: garbage finalized, exit handlers run, what is still
in use left to the system, and nanobind's leak report only for those who ask for it."""
import os
import subprocess
import sys
import textwrap

import pytest

# The command's entry as the installed script runs it, with a finalizer on cyclic garbage made
# before it (kept from the automatic collections) and an exit handler that reports whether the
# objects still alive were frozen.
ENDING = """
    import atexit, gc, sys

    gc.disable()

    class Garbage:
        def __del__(self):
            print("finalized")

    cycle = Garbage()
    cycle.me = cycle
    del cycle
    atexit.register(lambda: print("exit handler; frozen:", gc.get_freeze_count() > 0))
    sys.argv = ["orvex", "--help"]
    from orvex._console import run
    sys.exit(run())
"""

# An instance of a bound class kept alive to the end by a cycle the final collections never see.
LEFT_ALIVE = """
    import gc
    import orvex.__internal.cli as cli

    cycle = [cli.CommandParser()]
    cycle.append(cycle)
    gc.freeze()
"""


def run_child(code, leak_report):
    env = {k: v for k, v in os.environ.items() if k != "ORVEX_LEAK_WARNINGS"}
    if leak_report:
        env["ORVEX_LEAK_WARNINGS"] = "1"
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60)


@pytest.mark.parametrize("leak_report, frozen", [(False, True), (True, False)])
def test_the_tool_finalizes_its_garbage_and_runs_exit_handlers_before_leaving_the_rest(leak_report, frozen):
    done = run_child(ENDING, leak_report)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("\n Orvex CLI\n\n") and "logout" in done.stdout
    lines = done.stdout.splitlines()
    assert lines.count("finalized") == 1
    assert lines.count("exit handler; frozen: {}".format(frozen)) == 1


@pytest.mark.parametrize("leak_report", [False, True])
def test_nanobind_reports_objects_alive_at_exit_only_when_asked(leak_report):
    done = run_child(LEFT_ALIVE, leak_report)
    assert done.returncode == 0
    assert ("nanobind: leaked 1 instances!" in done.stderr) == leak_report
    if not leak_report:
        assert done.stderr == ""
