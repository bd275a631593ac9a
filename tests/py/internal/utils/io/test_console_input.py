import os
import subprocess
import sys

import pexpect
import pytest

BRIGHT_CYAN = "\x1b[1m\x1b[36m"
RESET = "\x1b[0m"


def prompt(label):
    return BRIGHT_CYAN + "[*]" + RESET + " " + label + ": " + BRIGHT_CYAN


# The child asks once, then reports the result (after its own reset) and whether the terminal
# echoes again.
CHILD = """
import os, sys, termios
from orvex.__internal.utils.io import operations
label, kind = sys.argv[1], sys.argv[2]
if kind == "int":
    kind = 3
if label == "number":
    label = 3
try:
    outcome = "RESULT " + repr(operations.get_console_input(label, kind))
except BaseException as error:
    outcome = "RAISED " + type(error).__name__
try:
    fd = os.open("/dev/tty", os.O_RDONLY)
    echo = " ECHO " + str(bool(termios.tcgetattr(fd)[3] & termios.ECHO))
except OSError:
    echo = ""
print("\\x1b[0m" + outcome + echo, flush=True)
"""


def spawn(label, kind):
    return pexpect.spawn(sys.executable, ["-c", CHILD, label, kind], encoding="utf-8", timeout=20)


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.before


@pytest.mark.parametrize(
    "kind, typed, shown",
    [
        ("text", "  ann  ", "  ann  \r\n"),
        ("text", "", "\r\n"),
        ("password", " s3cr3t-Pw ", ""),
        ("password", "", ""),
    ],
)
def test_answers_come_back_exactly_as_typed(kind, typed, shown):
    child = spawn(kind, kind)
    child.expect_exact(prompt(kind))
    child.sendline(typed)
    out = finish(child)
    # Nothing after the prompt but the terminal's own echo (none for a password) and the
    # password reader's line end; no reset code: the answer stays in bright cyan.
    assert out == shown + ("\r\n" if kind == "password" else "") + RESET + "RESULT " + repr(typed) + " ECHO True\r\n"


@pytest.mark.parametrize("kind", ["Text", "PASSWORD", "passwd", "int", ""])
def test_other_kinds_show_and_read_nothing(kind):
    child = spawn("username", kind)
    assert finish(child) == RESET + "RESULT None ECHO True\r\n"


def test_a_number_label_is_shown_as_text():
    child = spawn("number", "text")
    child.expect_exact(prompt("3"))
    child.sendline("x")
    assert finish(child).endswith("RESULT 'x' ECHO True\r\n")


@pytest.mark.parametrize("kind, key, error", [
    ("password", "\x03", "KeyboardInterrupt"),
    ("text", "\x03", "KeyboardInterrupt"),
    ("password", "\x04", "EOFError"),
    ("text", "\x04", "EOFError"),
])
def test_ctrl_c_and_end_of_input_leave_unchanged_and_echo_comes_back(kind, key, error):
    child = spawn(kind, kind)
    child.expect_exact(prompt(kind))
    if key == "\x03":
        child.send("abc")  # typed, then interrupted before the line end
    child.send(key)
    out = finish(child)
    assert out.endswith("RAISED " + error + " ECHO True\r\n")
    assert ("abc" in out) == (kind == "text" and key == "\x03")  # a password is never echoed


def run_without_terminal(kind, answer):
    """The child in a session of its own, without a controlling terminal, stdin a pipe."""
    return subprocess.run(
        [sys.executable, "-c", CHILD, kind, kind], input=answer, capture_output=True, text=True,
        start_new_session=True, timeout=20,
    )


def test_without_a_terminal_the_password_is_read_after_a_warning():
    result = run_without_terminal("password", "pw 1\nrest\n")
    assert result.stderr == "Warning: Password input may be echoed.\n" + prompt("password") + "\n"
    assert result.stdout == RESET + "RESULT 'pw 1'\n"


@pytest.mark.parametrize("kind", ["text", "password"])
def test_without_a_terminal_end_of_input_raises(kind):
    assert run_without_terminal(kind, "").stdout.endswith("RAISED EOFError\n")


def test_text_prompt_goes_to_the_standard_output():
    result = run_without_terminal("text", "ann\n")
    assert result.stdout == prompt("text") + RESET + "RESULT 'ann'\n"


@pytest.mark.parametrize(
    "env, typed, outcome",
    [
        ({"LC_ALL": "C"}, "p\u00e4ss\n".encode(), "RESULT 'p\\xe4ss'"),
        ({"LC_ALL": "C"}, b"p\xffss\n", "RAISED UnicodeError the password is not valid utf-8 text"),
        ({"LC_ALL": "C", "PYTHONUTF8": "0"}, "p\u00e4ss\n".encode(), "RAISED UnicodeError the password is not "
                                                                     "valid ascii text"),
        ({"LC_ALL": "C.UTF-8", "PYTHONIOENCODING": "latin-1"}, b"p\xe4ss\n", "RESULT 'p\\xe4ss'"),
    ],
)
def test_a_password_is_decoded_as_the_interpreter_decodes_its_input(env, typed, outcome):
    # Whatever the reason, a refusal shows nothing of what was typed.
    child = (
        "import sys\nfrom orvex.__internal.utils.io import operations\n"
        "try:\n    print('RESULT ' + ascii(operations.get_console_input('pw', 'password')))\n"
        "except Exception as error:\n    print('RAISED', type(error).__name__, error)\n"
    )
    result = subprocess.run([sys.executable, "-c", child], input=typed, capture_output=True, start_new_session=True,
                            env=dict(os.environ, **env), timeout=20)
    assert result.stdout.decode("ascii") == outcome + "\n"
