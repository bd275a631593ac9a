"""The `orvex` command as a user runs it: a process on a terminal, against the platform emulator
running as a process of its own."""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

import pexpect
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ORVEX = os.path.join(os.path.dirname(sys.executable), "orvex")
USER, PASSWORD, TOKEN = "ann", "s3cr3t-Pw", "emulator-token-ann"
# A second account whose password is not ASCII.
OTHER_USER, OTHER_PASSWORD, OTHER_TOKEN = "eve", "p\u00e4ss-w\u00f6rd-\u20ac", "emulator-token-eve"

STATUS = "\x1b[1m\x1b[36m[orvex]\x1b[0m "
ERROR = "\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m "
BANNER = "\n Orvex CLI\n\n"


def prompt(label):
    return "\x1b[1m\x1b[36m[*]\x1b[0m " + label + ": \x1b[1m\x1b[36m"


def start_emulator(folder, *options):
    port_file = os.path.join(str(folder), "port")
    process = subprocess.Popen(
        [sys.executable, "-m", "tests.peers.platform", "--port-file", port_file] + list(options),
        cwd=ROOT, stdout=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 20
    while not os.path.exists(port_file):
        assert process.poll() is None and time.monotonic() < deadline, "the emulator did not start"
        time.sleep(0.05)
    with open(port_file) as f:
        return process, "http://127.0.0.1:" + f.read().strip()


@pytest.fixture(scope="module")
def emulator(tmp_path_factory):
    process, url = start_emulator(tmp_path_factory.mktemp("platform"), "--user", ":".join((USER, PASSWORD, TOKEN)),
                                  "--user", ":".join((OTHER_USER, OTHER_PASSWORD, OTHER_TOKEN)))
    yield url
    process.terminate()
    process.wait(10)


class Console:
    """Runs `orvex` commands on a terminal with one system folder."""

    def __init__(self, home, url):
        self.home = home
        self.env = dict(os.environ, ORVEX_HOME=str(home), ORVEX_API_BASE_URL=url)

    def spawn(self, *args, **env):
        return pexpect.spawn(ORVEX, list(args), env=dict(self.env, **env), encoding="utf-8", timeout=30)

    def run(self, *args, **env):
        """Runs a command that asks nothing; returns (exit status, output with "\\n" line ends)."""
        return self.finish(self.spawn(*args, **env))

    def call(self, *args, **kwargs):
        """Runs a command without a terminal; returns (exit status, stdout and stderr as one text)."""
        done = subprocess.run([ORVEX] + list(args), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30, **kwargs)
        return done.returncode, done.stdout.decode("utf-8", "backslashreplace")

    @staticmethod
    def finish(child):
        child.expect(pexpect.EOF)
        child.close()
        return child.exitstatus, child.before.replace("\r\n", "\n")

    def stored_token(self):
        path = self.home / "token"
        if not path.exists():
            return None
        assert oct(path.stat().st_mode & 0o777) == "0o600"
        return json.loads(path.read_text())["token"]

    def accounts(self):
        with sqlite3.connect(str(self.home / "orvex.db")) as db:
            return db.execute("select username, project_key from accounts").fetchall()


@pytest.fixture
def console(tmp_path, emulator):
    console = Console(tmp_path / "home", emulator)
    assert console.run("setup", "-v", "1", "-s", "object-detection") == (
        0, STATUS + "setting up object-detection subfield...\n" + STATUS + "setup completed\n")
    assert oct(console.home.stat().st_mode & 0o777) == "0o700"
    return console


def test_login_with_a_user_name_and_a_token_asks_and_sends_nothing(console):
    assert console.run("login", "-u", USER, "-t", "given-token", "-p", "ignored") == (
        0, BANNER + "\n" + STATUS + "login succeeded\n")
    assert console.stored_token() == "given-token"  # the emulator would have given another one
    assert console.accounts() == [(USER, None)]


def test_login_with_a_user_name_and_a_password(console):
    assert console.run("login", "-u", USER, "-p", PASSWORD) == (0, BANNER + "\n" + STATUS + "login succeeded\n")
    assert console.stored_token() == TOKEN


@pytest.mark.parametrize("options", [[], ["-t", "ignored"]])
def test_login_asks_for_what_is_missing_and_never_echoes_the_password(console, options):
    child = console.spawn("login", *options)
    child.expect_exact(BANNER.replace("\n", "\r\n") + prompt("username"))
    child.sendline(USER)
    child.expect_exact(prompt("password"))
    child.sendline(PASSWORD)
    status, out = console.finish(child)
    assert (status, out) == (0, "\n\n" + STATUS + "login succeeded\n")  # no echo, then the reader's line end
    assert console.stored_token() == TOKEN


def test_login_asks_only_for_the_password_when_the_user_is_given(console):
    child = console.spawn("login", "--username", USER)
    child.expect_exact(BANNER.replace("\n", "\r\n") + prompt("password"))
    child.sendline(PASSWORD)
    assert console.finish(child)[0] == 0
    assert console.stored_token() == TOKEN


def test_ctrl_c_at_the_password_prompt_cancels_the_login(console):
    child = console.spawn("login", "-u", USER)
    child.expect_exact(prompt("password"))
    child.send("half")
    child.sendintr()
    assert console.finish(child) == (0, "\n\n" + STATUS + "login cancelled\n")
    assert console.stored_token() is None and console.accounts() == []


def test_refused_credentials_end_with_the_platforms_message(console):
    status, out = console.run("login", "-u", USER, "-p", "wrong")
    assert status == 1
    assert out.endswith("\n" + ERROR + "unable to log in with provided credentials. \n")
    assert console.stored_token() is None


def test_account_commands_in_a_row(console):
    assert console.run("set-project", "p1") == (1, ERROR + "you are not logged in. Please login first.\n\n"
                                                       "    Usage: orvex login\n\n")
    assert console.run("login", "-u", USER, "-p", PASSWORD)[0] == 0
    # A stored account blocks a second login before the banner.
    assert console.run("login", "-u", USER, "-p", PASSWORD) == (
        1, "\n" + ERROR + "please logout before logging in again.\n\n    Usage: orvex logout\n\n")
    assert console.run("set-project", "demo-project") == (0, STATUS + "project added successfully\n")
    assert console.accounts() == [(USER, "demo-project")]
    assert console.run("set-project") == (2, ERROR + "please, give the project key.\n\n"
                                              "    Usage: orvex set-project KEY\n\n")
    assert console.accounts() == [(USER, "demo-project")]
    assert console.run("logout") == (0, STATUS + "credentials removed\n")
    assert console.stored_token() is None and console.accounts() == []
    assert console.run("logout") == (0, STATUS + "credentials removed\n")
    assert console.run("login", "-u", USER, "-t", "again")[0] == 0


def test_exit_statuses(tmp_path, emulator):
    console = Console(tmp_path / "home", emulator)
    assert console.run()[0] == 0
    status, out = console.run("setup")
    assert status == 2 and "the following arguments are required: -v/--version" in out
    assert console.run("logout") == (1, ERROR + "please run the orvex setup before running this command.\n\n"
                                                "    Usage: orvex setup\n\n")
    stopped, url = start_emulator(tmp_path, "--maintenance")
    try:
        status, out = Console(tmp_path / "home", url).run("logout")
        assert status == 1 and out.startswith(STATUS + "we are currently upgrading Orvex")
    finally:
        stopped.terminate()
        stopped.wait(10)


@pytest.mark.parametrize(
    "argv, status, out",
    [
        (["\udcff"], 2, "orvex: error: argument action: invalid choice: '\\udcff' (choose from "),
        (["ps", "x\udcff"], 2, "Usage: orvex ps [OPTIONS]\norvex ps: error: unrecognized arguments: x\\udcff\n"),
        (["set-project", "\udcff"], 1, ERROR + "the project key \\udcff is not valid utf-8 text\n"),
        # A subfield is saved as given, shown escaped.
        (["setup", "-v", "1", "-s", "\udcfe"], 0, STATUS + "setting up \\udcfe subfield...\n"),
    ],
)
def test_arguments_that_are_not_utf8_end_in_one_report_never_a_traceback(console, argv, status, out):
    # "\udcff" reaches the process as the byte 0xff; reports show it as the interpreter's error stream does.
    assert console.run("login", "-u", USER, "-t", TOKEN)[0] == 0
    code, shown = console.call(*argv)
    assert code == status and out in shown and "Traceback" not in shown
    assert len(shown.strip("\n").split("\n")) <= 2  # one error line, or a usage line and its report


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
def test_a_password_that_is_not_ascii_logs_in_under_any_locale(console, locale):
    child = console.spawn("login", "-u", OTHER_USER, LC_ALL=locale)
    child.expect_exact(prompt("password"))
    child.sendline(OTHER_PASSWORD)  # typed as UTF-8, as the interpreter reads its input under both locales
    assert console.finish(child) == (0, "\n\n" + STATUS + "login succeeded\n")
    assert console.stored_token() == OTHER_TOKEN


@pytest.mark.parametrize(
    "locale, typed, encoding",
    [
        ("C", b"s3cr\xff3t", "utf-8"),
        ("C.UTF-8", b"s3cr\xe4\x80t", "utf-8"),
    ],
)
def test_a_password_that_cannot_be_decoded_is_refused_without_showing_any_of_it(console, locale, typed, encoding):
    child = console.spawn("login", "-u", OTHER_USER, LC_ALL=locale)
    child.expect_exact(prompt("password"))
    os.write(child.child_fd, typed + b"\n")
    status, out = console.finish(child)
    assert status == 1
    assert out == "\n\n" + ERROR + "the password is not valid " + encoding + " text\n"
    assert console.stored_token() is None


SAMPLE = os.path.join(ROOT, "examples", "sample-dataset")


@pytest.mark.parametrize("argv", [
    [], ["-h"], ["setup", "-v", "1", "-s", "ocr"], ["login", "-u", USER, "-t", TOKEN], ["ls"], ["set-project", "p"],
    ["translate", "-i", SAMPLE, "-o", "{out}", "-f", "paddleocr"], ["translate", "-i", "{out}", "-o", "x", "-f", "x"],
    ["logout"],
])
def test_output_into_a_closed_pipe_ends_quietly_with_the_status_of_a_broken_pipe(console, tmp_path, argv):
    read, write = os.pipe()
    os.close(read)
    try:
        done = subprocess.run([ORVEX] + [arg.format(out=tmp_path / "out") for arg in argv], env=console.env,
                              stdin=subprocess.DEVNULL, stdout=write, stderr=subprocess.PIPE, timeout=30)
    finally:
        os.close(write)
    assert (done.returncode, done.stderr) == (128 + 13, b"")  # 13: SIGPIPE
    assert not (tmp_path / "out").exists()  # the translation ended at its first line


@pytest.mark.parametrize("command, first", [
    ("yes | head -1", b"y\n"),  # what the reader sees of the tool's output is what it sees of any program's
    ('"$0" translate -i "$1" -o "$2" -f paddleocr | head -1', STATUS.encode() + b"translating dataset to "),
    ('"$0" -h | head -2', b"\n Orvex CLI\n"),  # the help fits in the pipe: it ends before the reader goes
])
def test_a_reader_that_stops_early_sees_no_traceback(console, tmp_path, command, first):
    done = subprocess.run(["bash", "-o", "pipefail", "-c", command, ORVEX, SAMPLE, str(tmp_path / "out")],
                          env=console.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert done.returncode in (0, 128 + 13)
    assert done.stdout.startswith(first) and done.stdout.count(b"\n") <= 2
    if "translate" in command:
        # The progress bar may have been drawn on the error output before the end was noticed.
        assert done.returncode == 128 + 13 and b"Error" not in done.stderr and not (tmp_path / "out").exists()
    else:
        assert done.stderr == b""


@pytest.mark.parametrize("env, name, shown", [
    ({"PYTHONIOENCODING": "ascii"}, "d\u00e9j\u00e0", "d?j?"),
    # Where the interpreter picks ASCII for everything, paths included.
    ({"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}, "sample", "sample"),
])
def test_an_ascii_output_shows_what_it_cannot_hold_replaced(console, tmp_path, env, name, shown):
    console.env.update(env)
    status, out = console.call("-h")
    assert status == 0 and "Traceback" not in out and "?" in out and out.isascii()
    source = tmp_path / name
    shutil.copytree(SAMPLE, str(source))
    status, out = console.call("translate", "-i", str(source), "-o", str(tmp_path / "out"), "-f", "yolo_darknet")
    assert status == 0 and "Traceback" not in out
    assert out.startswith(STATUS + "copying " + shown + " dataset train images") and out.isascii()


def test_ctrl_c_at_the_setup_menu_gives_the_terminal_its_colour_back(tmp_path, emulator):
    child = Console(tmp_path / "home", emulator).spawn("setup", "-v", "1")
    child.expect_exact(prompt("enter your choice (1 or 2)"))
    child.sendintr()
    status, out = Console.finish(child)
    assert status == 130 and out.endswith("\x1b[0m\n")
