"""Every command with an output it cannot write (closed, full, its reader gone) and with file names
and arguments that are no UTF-8."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
import yaml

from tests.e2e.orvex_cli import ERROR, ORVEX, STATUS, Cli

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "sample-dataset")
BROKEN_PIPE = 128 + 13


@pytest.fixture
def make_cli(tmp_path, platform):
    """A system folder of its own per call, against the platform emulator and a container engine
    that is not running: logged in with a project, or only set up."""
    token = platform.add_user("ann", "pw")
    made = []

    def make(logged_in=True):
        home = tmp_path / "home{}".format(len(made))
        cli = Cli(home, {"ORVEX_API_BASE_URL": platform.url, "DOCKER_HOST": "unix://{}/gone.sock".format(tmp_path)})
        if logged_in:
            cli.prepare("ann", token)
        else:
            assert run(cli, ["setup", "-v", "1", "-s", "ocr"])[0] == 0
        made.append(cli)
        return cli

    return make


def run(cli, args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, close=None, stdin=b""):
    """(status, stdout bytes, stderr bytes) of one command; `close`: ">&-" or "2>&-" closes that
    descriptor before the command starts."""
    argv = [ORVEX] + args
    if close:
        argv = ["bash", "-c", 'exec "$@" ' + close, "bash"] + argv
    done = subprocess.run(argv, env=cli.env, input=stdin, stdout=stdout, stderr=stderr, timeout=60)
    return done.returncode, done.stdout, done.stderr


def gone_reader():
    """The write end of a pipe whose reader has gone."""
    read, write = os.pipe()
    os.close(read)
    return write


def broken(cli, args, stream, how):
    """Runs the command with `stream` ("stdout" or "stderr") closed, full or without a reader; the
    other stream is captured."""
    options = {}
    if how == "closed":
        options["close"] = ">&-" if stream == "stdout" else "2>&-"
        options[stream] = None
        return run(cli, args, **options)
    target = open("/dev/full", "wb") if how == "full" else gone_reader()
    options[stream] = target
    try:
        return run(cli, args, **options)
    finally:
        target.close() if how == "full" else os.close(target)


# What each way of breaking an output does to a write: the error line names the stream and this.
REASONS = {"closed": "Bad file descriptor", "full": "No space left on device"}
NAMES = {"stdout": "standard output", "stderr": "standard error"}

COMMANDS = {
    "help screen": [],
    "-h": ["-h"],
    "command help": ["ls", "-h"],
    "usage error": ["ps", "x"],  # its report goes to standard error
    "setup": ["setup", "-v", "1", "-s", "ocr"],
    "login": ["login", "-u", "ann", "-p", "pw"],
    "login prompt": ["login", "-u", "ann"],  # asks for the password on standard error
    "logout": ["logout"],
    "set-project": ["set-project", "p2"],
    "install": ["install", "alpha"],
    "ls": ["ls"],
    "ls machines": ["ls", "machines"],
    "ps": ["ps"],
    "remove": ["remove", "alpha"],
    "kill": ["kill"],
    "connect": ["connect"],
    "unregister": ["unregister"],
    "translate darknet": ["translate", "-i", SAMPLE, "-o", "{out}", "-f", "yolo_darknet"],
    "translate paddleocr": ["translate", "-i", SAMPLE, "-o", "{out}", "-f", "paddleocr"],
}


@pytest.mark.parametrize("command", list(COMMANDS))
def test_an_output_that_cannot_be_written_ends_the_command_with_one_line(make_cli, tmp_path, command):
    # Each run gets a system folder of its own (logout and login change theirs) and an OUT of its own.
    cases = [(None, None)] + [(stream, how) for stream in ("stdout", "stderr") for how in ("closed", "full", "gone")]
    clis = [make_cli(logged_in=not command.startswith("login")) for _ in cases]
    outs = [tmp_path / "out{}".format(i) for i in range(len(cases))]

    def one(i):
        stream, how = cases[i]
        args = [arg.format(out=outs[i]) for arg in COMMANDS[command]]
        if stream is None:
            return run(clis[i], args, stdin=b"pw\n")
        return broken(clis[i], args, stream, how)

    with ThreadPoolExecutor(len(cases)) as pool:
        results = list(pool.map(one, range(len(cases))))
    status, out, err = results[0]
    assert b"Traceback" not in out + err
    for (stream, how), (code, got_out, got_err), folder in zip(cases[1:], results[1:], outs[1:]):
        case = (stream, how)
        assert b"Traceback" not in (got_out or b"") + (got_err or b""), case
        # What the intact stream received, and what the command writes to the broken one.
        told, wrote = (got_err, out) if stream == "stdout" else (got_out, err)
        if not wrote:
            # Nothing is written there: the command ends as it ends anyway.
            assert (code, told) == (status, out if stream == "stderr" else err), case
            continue
        if how == "gone":
            # A reader that has gone wants nothing more: 141, as for a program SIGPIPE ended.
            assert code == BROKEN_PIPE and b"couldn't write" not in told, case
        else:
            line = (ERROR + "couldn't write to {}: {}\n".format(NAMES[stream], REASONS[how])).encode()
            assert code == 1 and told.endswith(line) and told.count(b"couldn't write") == 1, case
            if stream == "stdout":
                assert told == line, case  # the error output has only that line
        if command.startswith("translate"):
            assert not folder.exists(), case  # the translation ended where its output broke


@pytest.mark.parametrize("how", ["closed", "full"])
def test_when_both_outputs_are_broken_the_status_tells(make_cli, tmp_path, how):
    cli = make_cli()
    args = [ORVEX, "translate", "-i", SAMPLE, "-o", str(tmp_path / "out"), "-f", "paddleocr"]
    if how == "closed":
        done = subprocess.run(["bash", "-c", 'exec "$@" >&- 2>&-', "bash"] + args, env=cli.env, timeout=60)
    else:
        with open("/dev/full", "wb") as full:
            done = subprocess.run(args, env=cli.env, stdout=full, stderr=full, timeout=60)
    assert done.returncode == 1 and not (tmp_path / "out").exists()


def test_a_closed_descriptor_is_held_by_the_null_device(tmp_path):
    # With descriptor 1 or 2 closed, the first file the command opens would take its number, and a
    # started program's output (setup's installers) would land in it.
    probe = ("import os, sys\n"
             "from orvex import _console\n"
             "_console._guard_standard_streams()\n"
             "with open(sys.argv[1], 'w') as f:\n"
             "    f.write(' '.join(os.readlink('/proc/self/fd/%d' % fd) for fd in (0, 1, 2)))\n")
    report = tmp_path / "fds"
    done = subprocess.run(["bash", "-c", 'exec "$@" <&- >&- 2>&-', "bash", sys.executable, "-c", probe, str(report)],
                          timeout=60)
    assert done.returncode == 0 and report.read_text() == " ".join([os.devnull] * 3)


# Names of folders and arguments that are no UTF-8: bytes as a file system holds them.
BYTE_NAMES = [b"x\xff", b"caf\xe9", b"\xed\xa0\x80-surrogate", b"a\x80b\xc3"]


def shown(name):
    """A name as messages show it: the bytes that are no UTF-8 as Python's escapes."""
    return os.fsdecode(name).encode("utf-8", "backslashreplace").decode("ascii")


def listing(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


@pytest.mark.parametrize("name", BYTE_NAMES, ids=repr)
def test_names_that_are_no_utf8(make_cli, tmp_path, name):
    import shutil

    cli = make_cli()
    base = os.fsencode(str(tmp_path))
    source = base + b"/" + name
    shutil.copytree(os.fsencode(SAMPLE), source)

    def call(*args):
        status, out, err = run(cli, [os.fsdecode(a) if isinstance(a, bytes) else a for a in args])
        assert b"Traceback" not in out + err and b"codec" not in out and b"conversion error" not in out
        return status, out.decode("utf-8")

    for layout in ("yolo_darknet", "paddleocr"):
        # From such a folder, into one: the same translation as from and into any other.
        plain = str(tmp_path / ("plain-" + layout))
        assert call("translate", "-i", SAMPLE, "-o", plain, "-f", layout)[0] == 0
        target = base + b"/out-" + name + layout.encode()
        status, out = call("translate", "-i", source, "-o", target, "-f", layout)
        assert status == 0 and out.endswith(STATUS + "dataset translated successfully\n")
        assert listing(target) == listing(os.fsencode(plain))
        if layout == "yolo_darknet":
            # The dataset's name in its configuration is the folder's as it is shown.
            with open(target + b"/configuration.yaml", "rb") as config:
                assert yaml.safe_load(config)["name"] == shown(name)

    # Refusals name such a folder escaped.
    missing = base + b"/missing-" + name
    assert call("translate", "-i", missing, "-o", str(tmp_path / "o"), "-f", "paddleocr") == (
        1, ERROR + "dataset translation failed: the input folder " + shown(missing) + " does not exist\n")
    a_file = base + b"/file-" + name
    open(a_file, "wb").close()
    status, out = call("translate", "-i", SAMPLE, "-o", a_file, "-f", "paddleocr")
    assert status == 1 and out.startswith(ERROR + "dataset translation failed: the output " + shown(a_file) + " is")

    # Arguments that name a project, an algorithm or a container: their ordinary answer.
    assert call("set-project", name) == (1, ERROR + "the project key " + shown(name) + " is not valid utf-8 text\n")
    assert call("remove", name) == (1, ERROR + shown(name) + " is not installed.\n\n    Usage: orvex remove NAME\n\n")
    assert call("kill", name) == (1, ERROR + "no algorithm with ID " + shown(name) + " was found\n")
    # Asked of the platform with their bytes percent-encoded: it knows nothing of that name.
    for args in (["install", name], ["unregister", name], ["connect", "--uuid", name],
                 ["connect", "--project-key", name], ["ls", "machines", "--project-key", name]):
        assert call(*args) == (1, ERROR + "not found.\n"), args


def test_a_system_folder_whose_name_is_no_utf8(platform, tmp_path):
    token = platform.add_user("ann", "pw")
    home = os.fsdecode(os.fsencode(str(tmp_path)) + b"/home-\xff")
    cli = Cli(home, {"ORVEX_API_BASE_URL": platform.url})
    for args, line in [
        (["setup", "-v", "1", "-s", "ocr"], STATUS + "setup completed\n"),
        (["login", "-u", "ann", "-t", token], STATUS + "login succeeded\n"),
        (["set-project", "caf\u00e9"], STATUS + "project added successfully\n"),
        (["ls"], STATUS + "no algorithms installed\n"),
        (["ls", "machine"], STATUS + "this machine is not registered: orvex connect registers it with a project\n"),
        (["logout"], STATUS + "credentials removed\n"),
    ]:
        status, out, err = run(cli, args)
        assert status == 0 and out.decode().endswith(line) and err == b"", (args, out, err)
