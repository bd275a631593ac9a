import datetime
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from orvex.__internal.utils import log, system

B, R, RESET = "\x1b[1m", "\x1b[31m", "\x1b[0m"
CYAN, GREEN, YELLOW, FG = "\x1b[36m", "\x1b[32m", "\x1b[33m", "\x1b[39m"
TICK = GREEN + "\u2713" + RESET
STATUS = B + CYAN + "[orvex]" + RESET + " "
ERROR = B + CYAN + "[orvex] " + R + "ERROR:" + RESET + " "
# "{ts}" stands for the timestamp, checked separately against the clock.
DATED = "[{ts}]" + B + CYAN + " [orvex]" + RESET + " "
DATED_ERROR = "[{ts}]" + B + CYAN + " [orvex] " + R + "ERROR:" + RESET + " "
STAMP = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]")


@pytest.fixture
def fresh_log(monkeypatch):
    """The log module in its load-time state; whatever a test changes is put back."""
    monkeypatch.setattr(log, "enabled", True)
    monkeypatch.setattr(log, "from_remote", False)
    monkeypatch.setattr(log, "PROMPT", log.PROMPT)
    monkeypatch.setattr(log, "COLORS", dict(log.COLORS))
    monkeypatch.setattr(system, "get_os_name", system.get_os_name)
    return log


def written(capsys, call):
    """What `call` writes, with each timestamp checked against the clock and replaced by {ts}."""
    capsys.readouterr()
    before = time.strftime("%Y-%m-%d %H:%M:%S")
    call()
    after = time.strftime("%Y-%m-%d %H:%M:%S")
    out = capsys.readouterr().out
    for stamp in STAMP.findall(out):
        assert before <= stamp <= after
    return STAMP.sub("[{ts}]", out)


LINES = [
    # (id, enabled, from_remote, call, expected)
    ("info", True, False, lambda: log.info("done"), STATUS + "done\n"),
    ("info by name", True, False, lambda: log.info(start="\n", text="done"), "\n" + STATUS + "done\n"),
    ("info empty", True, False, lambda: log.info(""), STATUS + "\n"),
    ("info number", True, False, lambda: log.info(42, 7), "7" + STATUS + "42\n"),
    ("info off", False, False, lambda: log.info("x"), ""),
    ("info off remote", False, True, lambda: log.info("x"), ""),
    ("info remote", True, True, lambda: log.info("up", "\n"), "\n" + DATED + "up\n"),
    ("error", True, False, lambda: log.error("bad", start="\n\n"), "\n\n" + ERROR + "bad\n"),
    ("error off", False, False, lambda: log.error("bad"), ERROR + "bad\n"),
    ("error off remote", False, True, lambda: log.error("bad"), DATED_ERROR + "bad\n"),
    ("dated", False, False, lambda: log.dated("up", "\n"), "\n" + DATED + "up\n"),
    ("dated error", False, False, lambda: log.dated_error(text=None), DATED_ERROR + "None\n"),
    ("success", True, False, lambda: log.success("saved"), STATUS + "saved " + TICK + "\n"),
    ("success number", True, True, lambda: log.success(text=3), DATED + "3 " + TICK + "\n"),
    ("success off", False, True, lambda: log.success("saved"), ""),
    ("custom", False, True, lambda: log.custom("step", "one"), B + YELLOW + "step" + FG + " one" + RESET + "\n"),
    (
        "custom colours",
        True,
        False,
        lambda: log.custom(1, 2, start="\n", label_color="", text_color="green"),
        "\n" + B + FG + "1" + GREEN + " 2" + RESET + "\n",
    ),
]


@pytest.mark.parametrize("enabled, from_remote, call, expected", [c[1:] for c in LINES], ids=[c[0] for c in LINES])
def test_lines_byte_for_byte(fresh_log, capsys, enabled, from_remote, call, expected):
    log.enabled = enabled
    log.from_remote = from_remote
    assert written(capsys, call) == expected


def test_remote_status_and_error_lines_are_the_dated_ones(fresh_log, capsys):
    log.set_from_remote(1)
    remote = written(capsys, lambda: (log.info("a", "\n"), log.error("b", "\n")))
    direct = written(capsys, lambda: (log.dated("a", "\n"), log.dated_error("b", "\n")))
    assert remote == direct
    log.set_from_remote(0)
    assert written(capsys, lambda: log.info("a")) == STATUS + "a\n"


def test_switches_store_their_values(fresh_log, capsys):
    marker = []
    log.set_from_remote(value=marker)
    assert log.from_remote is marker
    log.disable()
    assert log.enabled is False and written(capsys, lambda: log.info("x")) == ""
    log.enable()
    assert log.enabled is True and written(capsys, lambda: log.info("x")) == STATUS + "x\n"


def test_prompt_and_colours_are_read_at_each_call(fresh_log, capsys):
    log.PROMPT = ">>"
    log.COLORS["pink"] = "<pink>"
    assert written(capsys, lambda: log.info("x")) == B + CYAN + ">>" + RESET + " x\n"
    assert written(capsys, lambda: log.custom("a", "b", text_color="pink")) == B + YELLOW + "a<pink> b" + RESET + "\n"


@pytest.mark.parametrize(
    "kwargs, key",
    [
        ({"label_color": "Yellow"}, "Yellow"),
        ({"text_color": "orange"}, "orange"),
        ({"text_color": None}, None),
        ({"label_color": 5, "text_color": "orange"}, 5),  # the label colour is looked up first
    ],
)
def test_custom_with_an_unknown_colour_writes_nothing(fresh_log, capsys, kwargs, key):
    with pytest.raises(KeyError) as caught:
        log.custom("label", "text", **kwargs)
    assert caught.value.args == (key,)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "call",
    [lambda: log.info(), lambda: log.info("a", "b", "c"), lambda: log.custom("a"), lambda: log.error("a", begin="")],
)
def test_argument_errors_write_nothing(fresh_log, capsys, call):
    with pytest.raises(TypeError):
        call()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("os_name, mark", [("Windows", ""), ("windows", TICK), ("Darwin", TICK), ("Linux", TICK)])
def test_success_mark_follows_the_os_name_at_each_call(fresh_log, capsys, monkeypatch, os_name, mark):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    assert log.__get_success_tick() == mark
    assert written(capsys, lambda: log.success("saved")) == STATUS + "saved " + mark + "\n"


def test_os_query_failure_reaches_the_caller(fresh_log, capsys, monkeypatch):
    def broken():
        raise OSError("no uname")

    monkeypatch.setattr(system, "get_os_name", broken)
    with pytest.raises(OSError, match="no uname"):
        log.success("saved")
    assert capsys.readouterr().out == ""


def test_lines_from_many_threads_stay_whole(fresh_log, capsys):
    def worker(n):
        for i in range(200):
            log.info("thread {} line {}".format(n, i))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = capsys.readouterr().out.split("\n")
    assert lines.pop() == ""
    assert len(lines) == 1600
    assert all(re.fullmatch(re.escape(STATUS) + r"thread \d line \d+", line) for line in lines)


def test_timestamp_is_local_time_and_loading_brings_system():
    code = (
        "import sys; from orvex.__internal.utils import log; "
        "assert log.system is sys.modules['orvex.__internal.utils.system']; log.dated('x')"
    )
    env = dict(os.environ, TZ="XYZ-14")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    stamp = datetime.datetime.strptime(STAMP.search(out.stdout).group(1), "%Y-%m-%d %H:%M:%S")
    utc_now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert abs((stamp - utc_now) - datetime.timedelta(hours=14)) < datetime.timedelta(seconds=30)


def test_colour_table():
    assert list(log.COLORS.items()) == [
        ("", FG),
        ("white", "\x1b[37m"),
        ("yellow", YELLOW),
        ("cyan", CYAN),
        ("blue", "\x1b[34m"),
        ("green", GREEN),
        ("red", R),
        ("magenta", "\x1b[35m"),
    ]
    assert log.PROMPT == "[orvex]"


# ---- OSSafeSpinner ----

SPIN = B + CYAN + "[orvex]" + RESET + " "
DATED_SPIN = "[{ts}]" + B + CYAN + " [orvex] " + RESET


@pytest.fixture
def on_windows(fresh_log, monkeypatch):
    monkeypatch.setattr(system, "get_os_name", lambda: "Windows")


WINDOWS_CASES = [
    # (id, enabled, remote switched on after construction, expected from start, stop, ok)
    ("lines", True, False, STATUS + "installing...\n" + STATUS + "installed\n"),
    ("disabled", False, False, ""),
    ("remote later", True, True, DATED + "installing...\n" + DATED + "installed\n"),
]


@pytest.mark.parametrize("enabled, remote, expected", [c[1:] for c in WINDOWS_CASES], ids=[c[0] for c in WINDOWS_CASES])
def test_spinner_on_windows_writes_status_lines(on_windows, capsys, enabled, remote, expected):
    log.enabled = enabled
    spinner = log.OSSafeSpinner("installing", "installed", "no such colour")
    assert vars(spinner) == {"text": "installing", "success_text": "installed", "not_in_windows": False}
    log.from_remote = remote
    assert written(capsys, lambda: (spinner.start(), spinner.stop(), spinner.ok())) == expected


def test_spinner_on_windows_shows_a_number_as_text(on_windows, capsys):
    spinner = log.OSSafeSpinner(text=12, success_text=34, color=None)
    assert written(capsys, lambda: (spinner.start(), spinner.ok())) == STATUS + "12...\n" + STATUS + "34\n"


OFF_TERMINAL_CASES = [
    # (id, enabled, remote at construction, text, expected from start, stop, ok)
    ("plain", True, False, "installing", SPIN + "installing\n" + SPIN + "installing \u2713\n"),
    ("disabled", False, False, "installing", SPIN + "installing\n" + SPIN + "installing \u2713\n"),
    ("number", True, False, 7, SPIN + "7\n" + SPIN + "7 \u2713\n"),
    ("remote", True, True, "pulling", DATED_SPIN + "pulling\n" + DATED_SPIN + "pulling \u2713\n"),
]


@pytest.mark.parametrize(
    "enabled, remote, text, expected", [c[1:] for c in OFF_TERMINAL_CASES], ids=[c[0] for c in OFF_TERMINAL_CASES]
)
def test_spinner_off_a_terminal_writes_plain_lines(fresh_log, capsys, enabled, remote, text, expected):
    log.enabled = enabled
    log.from_remote = remote
    spinner = log.OSSafeSpinner(text, "never shown", "cyan")
    assert spinner.not_in_windows is True and spinner.sp.color == "cyan"
    log.from_remote = not remote  # the text was fixed at construction
    assert written(capsys, lambda: (spinner.start(), spinner.stop(), spinner.ok())) == expected


def test_remote_spinner_keeps_its_construction_time(fresh_log, capsys):
    log.from_remote = True
    before = time.strftime("%Y-%m-%d %H:%M:%S")
    spinner = log.OSSafeSpinner("pulling", "", "green")
    after = time.strftime("%Y-%m-%d %H:%M:%S")
    time.sleep(1.1)
    capsys.readouterr()
    spinner.start()
    stamps = STAMP.findall(capsys.readouterr().out)
    assert len(stamps) == 1 and before <= stamps[0] <= after < time.strftime("%Y-%m-%d %H:%M:%S")


def test_unknown_spinner_colour_fails_after_the_spinner_is_made(fresh_log):
    spinner = log.OSSafeSpinner.__new__(log.OSSafeSpinner)
    with pytest.raises(ValueError, match="orange"):
        spinner.__init__("a", "b", "orange")
    assert (spinner.text, spinner.success_text, spinner.not_in_windows) == ("a", "b", True)
    assert spinner.sp.color is None
    with pytest.raises(TypeError):
        log.OSSafeSpinner("a", "b")


SPINNER_ON_PTY = r"""
import sys, time
from orvex.__internal.utils import log
sys.stdout.write("before|")
spinner = log.OSSafeSpinner("installing", "never shown", "cyan")
spinner.start()
time.sleep(0.5)
log.info("meanwhile")
time.sleep(0.4)
spinner.ok()
other = log.OSSafeSpinner("second", "", "red")
other.start()
time.sleep(0.3)
other.stop()
print("after")
"""


def test_spinner_animates_on_a_terminal():
    pexpect = pytest.importorskip("pexpect")
    child = pexpect.spawn(sys.executable, ["-c", SPINNER_ON_PTY], dimensions=(24, 200), timeout=30)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    out = child.before.decode()
    # Buffered output reaches the terminal before the first frame.
    assert out.startswith("before|\r" + SPIN + "installing \x1b[36m")
    frames = re.findall(r"\r" + re.escape(SPIN) + r"installing \x1b\[36m(\S+?)\x1b\[0m\x1b\[K", out)
    assert len(set(frames)) >= 3
    # The log line arrives whole; the spinner line ends with the mark and success_text never shows.
    assert STATUS + "meanwhile\r\n" in out
    assert "\r" + SPIN + "installing \u2713\x1b[K\r\n" in out
    assert "never shown" not in out
    # stop() erases the second spinner's line before the next output.
    assert out.endswith("\r\x1b[Kafter\r\n")
    assert "\x1b[31m" in out
