"""The client library's stubs let a type checker follow the example program."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


STUBS = [("api.pyi",), ("computer_vision", "object_detection", "algorithm.pyi"),
         ("computer_vision", "object_detection", "utils.pyi")]


def test_the_stubs_and_the_example_type_check(tmp_path):
    environment = dict(os.environ, MYPYPATH=os.path.join(ROOT, "src"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent", "--cache-dir", str(tmp_path),
         os.path.join(ROOT, "examples", "client_library.py"),
         *(os.path.join(ROOT, "src", "orvex", *stub) for stub in STUBS)],
        capture_output=True, text=True, env=environment, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
