"""An extension module whose body is interrupted while it imports what it needs."""
import subprocess
import sys
import textwrap

import pytest

# The first module http imports while its body runs is hit by `raised`, as a Ctrl-C (or an exit)
# that lands during the import would.
CHILD = textwrap.dedent(
    """
    import sys

    class Hit:
        def find_spec(self, name, path=None, target=None):
            if name == "orvex.__internal.data.user.authentication":
                raise {raised}
            return None

    sys.meta_path.insert(0, Hit())
    try:
        import orvex.__internal.utils.http
    except BaseException as error:
        print(type(error).__name__)
    """
)


@pytest.mark.parametrize("raised, seen", [("KeyboardInterrupt", "KeyboardInterrupt"), ("SystemExit(3)", "SystemExit"),
                                          ("ValueError('x')", "ImportError")])
def test_what_is_no_exception_leaves_a_module_body_as_itself(raised, seen):
    done = subprocess.run([sys.executable, "-c", CHILD.format(raised=raised)], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == seen + "\n", done.stderr
