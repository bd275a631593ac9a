import asyncio
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

from tests.peers.platform import Reply

import orvex
from orvex.__internal import cli
from orvex.__internal.connectors import config as api_config

STATUS = "\x1b[1m\x1b[36m[orvex]\x1b[0m "
ERROR = "\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m "
HANDLERS = {
    "setup": "setup",
    "login": "login",
    "logout": "logout",
    "install": "install_algorithm",
    "remove": "remove_algorithm",
    "ls": "list_",
    "ps": "list_running_algorithms",
    "kill": "kill_algorithm",
    "connect": "connect",
    "unregister": "unregister",
    "set-project": "set_project",
    "translate": "translate",
}


def status(text, start=""):
    return start + STATUS + text + "\n"


def error(text, start=""):
    return start + ERROR + text + "\n"


@pytest.fixture
def run(monkeypatch, capsys):
    """Runs cli.main() on a command line; returns (exit status, stdout, stderr)."""

    def run_(*argv):
        monkeypatch.setattr(sys, "argv", ["orvex"] + list(argv))
        try:
            cli.main()
            code = 0
        except SystemExit as exit_:
            code = exit_.code
        out, err = capsys.readouterr()
        return code, out, err

    return run_


@pytest.fixture
def recorded(monkeypatch):
    """Every handler replaced by one that records the record it is called with."""
    calls = []
    for name in HANDLERS.values():
        monkeypatch.setattr(cli, name, lambda args, name=name: calls.append((name, args)))
    return calls


@pytest.fixture
def set_up(orvex_home):
    orvex_home.mkdir(mode=0o700)
    return orvex_home


# ---------------------------------------------------------------------------- command table


@pytest.mark.parametrize(
    "argv, handler, fields",
    [
        (["setup", "-v", "2"], "setup", {"version": "2", "subfield": None}),
        (["setup", "--version", "2", "--subfield", "ocr"], "setup", {"version": "2", "subfield": "ocr"}),
        (["login"], "login", {"username": None, "password": None, "token": None}),
        (["login", "-u", "ann", "-p", "pw", "-t", "tk"], "login", {"username": "ann", "password": "pw", "token": "tk"}),
        (["logout"], "logout", {}),
        (["install"], "install_algorithm", {"algorithm_name": None, "version": None, "weights": None}),
        (["install", "yolo", "-v", "-w", "a.pt", "b.pt"], "install_algorithm",
         {"algorithm_name": "yolo", "version": None, "weights": ["a.pt", "b.pt"]}),
        (["install", "-v", "3", "yolo"], "install_algorithm", {"algorithm_name": "yolo", "version": "3", "weights": None}),
        (["remove", "yolo"], "remove_algorithm", {"algorithm_name": "yolo"}),
        (["ls"], "list_", {"entity": None, "project_key": None}),
        (["ls", "machines", "--project-key", "k1"], "list_", {"entity": "machines", "project_key": "k1"}),
        (["ps"], "list_running_algorithms", {}),
        (["kill", "c0ffee"], "kill_algorithm", {"algorithm_id": "c0ffee"}),
        (["connect"], "connect", {"project_key": None, "uuid": None}),
        (["connect", "--uuid", "u1", "--project-key", "k"], "connect", {"project_key": "k", "uuid": "u1"}),
        (["unregister", "u1"], "unregister", {"machine_uuid": "u1"}),
        (["set-project"], "set_project", {"project_key": None}),
        (["set-project", "p1"], "set_project", {"project_key": "p1"}),
        (["translate", "-i", "in", "-o", "out", "-f", "paddleocr"], "translate",
         {"input": "in", "output": "out", "format": "paddleocr"}),
    ],
)
def test_each_command_reaches_its_handler_with_its_record(run, recorded, platform, argv, handler, fields):
    code, out, err = run(*argv)
    assert (code, out, err) == (0, "", "")
    assert [name for name, _ in recorded] == [handler]
    args = recorded[0][1]
    assert isinstance(args, types.SimpleNamespace)
    expected = dict({"help": False, "action": argv[0]}, **fields)
    expected["func"] = getattr(cli, handler)
    assert vars(args) == expected
    assert list(vars(args)) == list(expected)  # help, action, the command's destinations, func
    # Only setup skips the version gate.
    assert len(platform.requests_to("GET", "/versions/")) == (0 if argv[0] == "setup" else 1)


@pytest.mark.parametrize(
    "argv, report",
    [
        (["setup"], "Usage: orvex setup [OPTIONS]\norvex setup: error: the following arguments are required: -v/--version\n"),
        (["translate", "-i", "in"], "Usage: orvex translate [OPTIONS]\norvex translate: error: the following "
                                    "arguments are required: -o/--output, -f/--format\n"),
        (["login", "-p"], "Usage: orvex login [OPTIONS]\norvex login: error: argument -p/--password: expected one argument\n"),
        (["install", "-w"], "Usage: orvex install [OPTIONS] [algorithm_name]\norvex install: error: argument "
                            "-w/--weights: expected at least one argument\n"),
        (["-h", "LOGIN"], "Usage: orvex [OPTIONS] [SUBCOMMAND]\norvex: error: argument action: invalid choice: "
                          "'LOGIN' (choose from 'setup', 'login', 'logout', 'install', 'remove', 'ls', 'ps', "
                          "'kill', 'connect', 'unregister', 'set-project', 'translate')\n"),
        (["ps", "now"], "Usage: orvex ps [OPTIONS]\norvex ps: error: unrecognized arguments: now\n"),
        (["setup", "-v", "-s", "ocr"], "Usage: orvex setup [OPTIONS]\norvex setup: error: argument -v/--version: "
                                       "expected one argument\n"),
    ],
)
def test_rejections_write_usage_and_report_and_exit_2(run, recorded, platform, argv, report):
    assert run(*argv) == (2, "", report)
    assert recorded == [] and platform.requests == []


@pytest.mark.parametrize(
    "argv, handler, fields",
    [
        (["set-project", "\udcff"], "set_project", {"project_key": "\udcff"}),
        (["translate", "-i", "d\udce9j\udce0", "-o", "o\u0301ut", "-f", "\udcfe"], "translate",
         {"input": "d\udce9j\udce0", "output": "o\u0301ut", "format": "\udcfe"}),
    ],
)
def test_arguments_that_are_not_utf8_pass_through_as_the_interpreter_gives_them(run, recorded, platform, argv,
                                                                                 handler, fields):
    # sys.argv holds bytes that are not UTF-8 as surrogate escapes; they reach the handler unchanged.
    assert run(*argv) == (0, "", "")
    assert {name: getattr(recorded[0][1], name) for name in fields} == fields


@pytest.mark.parametrize("argv", [["login", "-h"], ["-h", "setup", "--help"], ["install", "yolo", "-h"]])
def test_sub_command_help_prints_its_text_and_exits_0(run, recorded, platform, argv):
    command = argv[1] if argv[0] == "-h" else argv[0]
    assert run(*argv) == (0, cli.CommandParser().format_help(command), "")
    assert recorded == [] and platform.requests == []


# ---------------------------------------------------------------------------- help screen


@pytest.mark.parametrize("argv", [[], ["-h"], ["--help"], ["-h", "login", "-u", "ann"]])
def test_help_screen_runs_nothing_and_sends_nothing(run, recorded, platform, argv):
    code, out, err = run(*argv)
    assert (code, err, recorded, platform.requests) == (0, "", [], [])
    assert out.startswith("\n Orvex CLI\n\n ○ SETUP:\n")
    markers = [line for line in out.split("\n") if line.startswith(" ○ ")]
    assert markers == [" ○ " + name.upper() + ":" for name in HANDLERS]


def test_help_screen_blocks_reindent_the_generated_texts(run):
    out = run()[1]
    blocks = out.split(" ○ ")[1:]
    setup = blocks[0]
    assert "\n    • Usage: orvex setup [OPTIONS]\n\n" in setup
    assert "\n    • Options:\n\n" in setup
    for flags, help_text in (("-v,--version", "orvex api version"), ("-s,--subfield", "orvex AI subfield")):
        entry = next(line for line in setup.split("\n") if flags in line)
        assert entry.startswith("        " + "  " + flags) and entry.endswith(help_text)
    for help_text in ("input dataset folder path", "output dataset folder path", "target dataset format"):
        assert help_text in blocks[-1]
    for command in ("logout", "ps"):
        block = blocks[list(HANDLERS).index(command)]
        assert "\n    • Usage: orvex {} [OPTIONS]\n\n".format(command) in block
        assert "        " + "  -h,--help" in block
    assert all(block.endswith("\n\n\n") for block in blocks)
    parser = cli.CommandParser()
    assert parser.commands == list(HANDLERS)
    assert out == "\n Orvex CLI\n\n" + "".join(
        " ○ " + name.upper() + ":\n" + "".join(
            "\n    • " + piece + "\n\n" if ":" in piece else "        " + piece + "\n"
            for piece in parser.format_help(name).split("\n")
        ) + "\n\n"
        for name in parser.commands
    )


def test_print_help_takes_any_parser_with_names_and_texts(capsys):
    class Parser:
        commands = ["set-project"]

        def format_help(self, name):
            return "usage: x\n  --key KEY   the key: any text\n  plain\n"

    cli.print_help(Parser())
    assert capsys.readouterr().out == (
        "\n Orvex CLI\n\n ○ SET-PROJECT:\n"
        "\n    • usage: x\n\n"
        "\n    •   --key KEY   the key: any text\n\n"
        "          plain\n"
        "        \n\n\n"
    )


def test_print_title(capsys):
    cli.print_title()
    assert capsys.readouterr().out == "\n Orvex CLI\n\n"


# ---------------------------------------------------------------------------- version gate

PACKAGE_HINT = (
    status("there is a new version of the orvex-ai package available. Please, update it first:\n")
    + "1. pip install orvex-ai==9.9.9 --force-reinstall\n2. orvex setup --version 7\n3. orvex login\n\n"
)
API_HINT = (
    status("there is a new version of our API available. Please, update it first:\n")
    + "1. orvex setup --version 7\n2. orvex login\n\n"
)
REFUSED = error(
    "this package was installed incorrectly, or you are using a deprecated version of our API. Please, "
    "reinstall this package properly from the instructions our platform provides."
)
MAINTENANCE = status(
    "we are currently upgrading Orvex to its latest version. You will be able to use it again shortly. We will "
    "send you an email to let you know when the new version of Orvex is ready to use. If you have any "
    "questions, please contact us at " + api_config.CONTACT_EMAIL + "."
)


@pytest.mark.parametrize(
    "reply, out",
    [
        (Reply(500, json={"on_maintenance": False, "python_package": orvex.PACKAGE_VERSION, "api": "1"}), REFUSED),
        (Reply(200, json={"on_maintenance": True, "python_package": "9.9.9", "api": "7"}), MAINTENANCE),
        (Reply(200, json={"on_maintenance": 0, "python_package": "9.9.9", "api": "7"}), PACKAGE_HINT),
        (Reply(200, json={"on_maintenance": None, "python_package": orvex.PACKAGE_VERSION, "api": "7"}), API_HINT),
        (Reply(200, json={"on_maintenance": False, "python_package": orvex.PACKAGE_VERSION,
                          "api": int(api_config.DEFAULT_API_VERSION)}),
         API_HINT.replace("7", api_config.DEFAULT_API_VERSION)),
        (Reply(200, json={"on_maintenance": False, "api": "1"}), REFUSED),
        (Reply(200, json=["not", "a", "map"]), REFUSED),
    ],
    ids=["status-500", "maintenance", "package", "api", "number-vs-text", "missing-key", "not-a-map"],
)
def test_gate_stops_the_command_with_exit_1(run, recorded, platform, reply, out):
    platform.reply("GET", "/versions/", reply)
    assert run("logout") == (1, out, "")
    assert recorded == []
    request = platform.requests_to("GET", "/versions/")[0]
    assert request.header("Authorization") is None


def test_gate_follows_the_saved_api_version(run, recorded, platform, orvex_home):
    orvex_home.mkdir()
    (orvex_home / "settings.json").write_text(json.dumps({"api_version": "7"}))
    platform.versions["api"] = "7"
    assert run("ps") == (0, "", "")
    assert [name for name, _ in recorded] == ["list_running_algorithms"]


def test_gate_waits_for_an_unreachable_platform(run, recorded, platform):
    platform.refuse(1)
    code, out, _ = run("ps")
    assert (code, out) == (0, error("connection error. Retrying in 5 seconds..."))
    assert [name for name, _ in recorded] == ["list_running_algorithms"]


@pytest.mark.parametrize("versions", [{"on_maintenance": True}, {"api": "other"}])
def test_setup_never_asks_the_platform(run, recorded, platform, versions):
    platform.versions.update(versions)
    assert run("setup", "-v", "1", "-s", "ocr")[0] == 0
    assert [name for name, _ in recorded] == ["setup"] and platform.requests == []


@pytest.mark.parametrize("argv", [[], ["--help"], ["-h", "login", "-u", "ann"], ["install", "yolo", "-h"],
                                  ["-h", "setup", "--help"], ["translate", "--help", "-f", "x"]])
def test_help_answered_when_the_tool_loads_is_the_tools_own(run, argv, orvex_home):
    # Loading orvex.__main__ answers a help line from the command table alone, without the
    # tool's modules: the same bytes and status as the tool's main, and cli never loaded.
    probe = textwrap.dedent(
        """
        import sys
        sys.argv = ["orvex"] + sys.argv[1:]
        try:
            import orvex.__main__
        finally:
            sys.stdout.flush()
            sys.stderr.write(repr("orvex.__internal.cli" in sys.modules))
        """
    )
    env = dict(os.environ, ORVEX_HOME=str(orvex_home))
    loaded = subprocess.run([sys.executable, "-c", probe] + argv, capture_output=True, text=True, env=env, timeout=60)
    assert (loaded.returncode, loaded.stdout, loaded.stderr) == (0, run(*argv)[1], "False")


def test_help_and_gated_commands_load_no_heavy_library(platform, orvex_home):
    probe = textwrap.dedent(
        """
        import atexit, sys
        atexit.register(lambda: print(sorted(m for m in sys.modules if m.split(".")[0] in ("sqlalchemy", "cv2"))))
        sys.argv = ["orvex"] + sys.argv[1:]
        import orvex.__main__
        """
    )
    platform.versions["on_maintenance"] = True
    env = dict(os.environ, ORVEX_API_BASE_URL=platform.url, ORVEX_HOME=str(orvex_home))
    for argv in (["--help"], ["logout"]):
        result = subprocess.run([sys.executable, "-c", probe] + argv, capture_output=True, text=True, env=env, timeout=60)
        assert result.stdout.rstrip().endswith("[]"), (argv, result.stdout, result.stderr)


# ---------------------------------------------------------------------------- handlers


def fake_module(monkeypatch, name, **functions):
    """A controller module in sys.modules whose functions record their calls in `calls`."""
    module = types.ModuleType(name)
    module.calls = []

    def recorder(fname, result):
        def call(*args, **kwargs):
            module.calls.append((fname, args, kwargs))
            return result(*args, **kwargs) if callable(result) else result

        return call

    for fname, result in functions.items():
        setattr(module, fname, recorder(fname, result))
    monkeypatch.setitem(sys.modules, name, module)
    return module


ALGORITHM_OPERATIONS = "orvex.__internal.controllers.algorithm.operations"
MACHINE_OPERATIONS = "orvex.__internal.controllers.machines.operations"
MACHINE_SETUP = "orvex.__internal.controllers.machines.setup"
ALGORITHM_SETUP = "orvex.__internal.controllers.algorithm.setup"
DATASET_SETUP = "orvex.__internal.controllers.dataset.setup"


@pytest.fixture
def controllers(monkeypatch):
    return {
        "algorithms": fake_module(monkeypatch, ALGORITHM_OPERATIONS, list_running="r", list_installed="i",
                                  remove_algorithm="x", kill_algorithm="k"),
        "machines": fake_module(monkeypatch, MACHINE_OPERATIONS, list="l", list_all="a"),
        "machine_setup": fake_module(monkeypatch, MACHINE_SETUP, connect="c", unregister="u"),
    }


def record(**fields):
    return types.SimpleNamespace(**fields)


@pytest.mark.parametrize(
    "handler, args, calls",
    [
        ("list_running_algorithms", record(), [("algorithms", "list_running", ())]),
        ("remove_algorithm", record(algorithm_name="yolo"), [("algorithms", "remove_algorithm", "args")]),
        ("kill_algorithm", record(algorithm_id=None), [("algorithms", "kill_algorithm", "args")]),
        ("connect", record(project_key=None, uuid="u"), [("machine_setup", "connect", "args")]),
        ("unregister", record(machine_uuid="u"), [("machine_setup", "unregister", "args")]),
        ("list_", record(entity=None, project_key="k"), [("algorithms", "list_installed", ())]),
        ("list_", record(entity="machine", project_key="k"), [("machines", "list", ())]),
        ("list_", record(entity="machines", project_key=None), [("machines", "list_all", (None,))]),
        ("list_", record(entity="machines", project_key="k"), [("machines", "list_all", ("k",))]),
    ],
)
def test_handlers_make_their_one_controller_call(set_up, controllers, capsys, handler, args, calls):
    assert getattr(cli, handler)(args) is None
    made = [(key, name, a) for key, m in controllers.items() for name, a, _ in m.calls]
    assert made == [(key, name, (args,) if a == "args" else a) for key, name, a in calls]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "handler, args, line",
    [
        ("list_", record(entity="algorithms", project_key=None),
         "unknown entity 'algorithms': orvex ls accepts machine, machines, or no entity for the installed algorithms"),
        ("list_", record(entity="machnes", project_key="k"),
         "unknown entity 'machnes': orvex ls accepts machine, machines, or no entity for the installed algorithms"),
        ("remove_algorithm", record(algorithm_name=None),
         "please, name the algorithm to remove.\n\n    Usage: orvex remove NAME\n"),
        ("set_project", record(project_key=None), "please, give the project key.\n\n    Usage: orvex set-project KEY\n"),
    ],
)
def test_a_missing_or_unknown_word_is_refused_with_exit_2_and_nothing_done(set_up, controllers, capsys, handler,
                                                                          args, line):
    with pytest.raises(SystemExit) as exit_:
        getattr(cli, handler)(args)
    assert exit_.value.code == 2
    assert capsys.readouterr().out == error(line)
    assert [m.calls for m in controllers.values()] == [[], [], []]


class _Missing:
    """A finder for which the outside controllers do not exist."""

    PREFIXES = ("orvex.__internal.controllers.algorithm.", "orvex.__internal.controllers.machines.")

    def find_spec(self, name, path=None, target=None):
        if name.startswith(self.PREFIXES):
            raise ModuleNotFoundError("No module named '{}'".format(name), name=name)
        return None


@pytest.fixture
def controllers_missing(monkeypatch):
    for name in list(sys.modules):
        if name.startswith(_Missing.PREFIXES):
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [_Missing()] + sys.meta_path)


@pytest.mark.parametrize("handler", ["list_running_algorithms", "remove_algorithm", "connect", "install_algorithm"])
def test_a_missing_controller_ends_with_the_error_line(set_up, controllers_missing, capsys, handler):
    with pytest.raises(SystemExit) as exit_:
        getattr(cli, handler)(record(algorithm_name="yolo"))
    assert exit_.value.code == 1
    out = capsys.readouterr().out
    assert out.startswith(ERROR + "No module named 'orvex.__internal.controllers.") and out.count("\n") == 1


@pytest.mark.parametrize("handler", [h for h in HANDLERS.values() if h != "setup"])
def test_every_handler_but_setup_needs_the_system_folder(orvex_home, capsys, handler):
    with pytest.raises(SystemExit) as exit_:
        getattr(cli, handler)(record())
    assert exit_.value.code == 1
    assert capsys.readouterr().out == error(
        "please run the orvex setup before running this command.\n\n    Usage: orvex setup\n",
        start="\n" if handler == "login" else "",
    )


def test_install_runs_the_controller_to_completion_on_the_default_loop(set_up, monkeypatch, capsys):
    seen = []

    async def install(args):
        await asyncio.sleep(0)
        seen.append((args.algorithm_name, asyncio.get_running_loop()))

    fake_module(monkeypatch, ALGORITHM_SETUP, install=install)
    cli.install_algorithm(record(algorithm_name="yolo"))
    assert seen[0][0] == "yolo"
    assert seen[0][1] is asyncio.get_event_loop()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name, line", [("yolo", "yolo installation cancelled"),
                                        (None, "algorithm installation cancelled")])
def test_ctrl_c_during_install(set_up, monkeypatch, capsys, name, line):
    async def install(args):
        raise KeyboardInterrupt

    fake_module(monkeypatch, ALGORITHM_SETUP, install=install)
    assert cli.install_algorithm(record(algorithm_name=name)) is None
    assert capsys.readouterr().out == "\n" + status(line)


class Translator:
    made = []

    def __init__(self, args=None, from_cli=False):
        self.args, self.from_cli, self.loop = args, from_cli, asyncio.get_event_loop()
        self.translated = False
        Translator.made.append(self)

    async def translate(self):
        self.translating = True
        self.task = self.loop.create_task(self._work())

    async def _work(self):
        if self.args.input == "interrupt":
            raise KeyboardInterrupt
        self.translated = True
        self.translating = False


def test_translate_hands_the_record_by_name_and_waits_for_the_work(set_up, monkeypatch, capsys):
    Translator.made = []
    fake_module(monkeypatch, DATASET_SETUP, DatasetTranslator=Translator)
    args = record(input="in", output="out", format="paddleocr")
    cli.translate(args)
    [(name, call_args, kwargs)] = sys.modules[DATASET_SETUP].calls
    assert (name, call_args, kwargs) == ("DatasetTranslator", (), {"args": args, "from_cli": True})
    assert Translator.made[0].translated and capsys.readouterr().out == ""


def test_ctrl_c_during_translate(set_up, monkeypatch, capsys):
    fake_module(monkeypatch, DATASET_SETUP, DatasetTranslator=Translator)
    cli.translate(record(input="interrupt", output="out", format="paddleocr"))
    assert capsys.readouterr().out == "\n" + status("dataset translation cancelled")


@pytest.fixture
def answers(monkeypatch):
    """Replaces the prompt: returns the queued answers and records the prompts asked."""
    asked, queue = [], []

    def get_console_input(label, type_="text"):
        asked.append((label, type_))
        return queue.pop(0)

    monkeypatch.setattr(cli, "io_operations", types.SimpleNamespace(get_console_input=get_console_input))
    return asked, queue


@pytest.fixture
def setup_controller(monkeypatch):
    runs = []
    monkeypatch.setattr(cli, "common_setup_controller", types.SimpleNamespace(run=lambda args: runs.append(vars(args).copy())))
    return runs


MENU = (
    status("please, select one of the following AI subfields to setup:")
    + "\n1. Object Detection\n2. OCR\n\n"
)


@pytest.mark.parametrize("answer, subfield", [("1", "object-detection"), ("2", "ocr")])
def test_setup_menu_choices(capsys, answers, setup_controller, answer, subfield):
    asked, queue = answers
    queue.append(answer)
    cli.setup(record(version="1", subfield=None))
    assert asked == [("enter your choice (1 or 2)", "text")]
    assert setup_controller == [{"version": "1", "subfield": subfield}]
    assert capsys.readouterr().out == MENU + "\n" + status("setting up " + subfield + " subfield...")


@pytest.mark.parametrize("answer", ["3", " 1", "1 ", "", "ocr"])
def test_setup_menu_refuses_other_answers(capsys, answers, setup_controller, answer):
    answers[1].append(answer)
    with pytest.raises(SystemExit) as exit_:
        cli.setup(record(version="1", subfield=None))
    assert exit_.value.code == 1 and setup_controller == []
    assert capsys.readouterr().out == MENU + "\n" + error("invalid choice, please run the setup command again.")


def test_setup_with_a_subfield_asks_nothing(capsys, answers, setup_controller):
    cli.setup(record(version="1", subfield="any text"))
    assert answers[0] == [] and setup_controller == [{"version": "1", "subfield": "any text"}]
    assert capsys.readouterr().out == status("setting up any text subfield...")


def test_setup_creates_the_private_system_folder(run, orvex_home):
    code, out, _ = run("setup", "-v", "3", "-s", "ocr")
    assert code == 0 and out.endswith(status("setup completed"))
    assert oct(orvex_home.stat().st_mode & 0o777) == "0o700"
    settings = json.loads((orvex_home / "settings.json").read_text())
    assert (settings["api_version"], settings["subfield"]) == ("3", "ocr")
    assert api_config.VERSION == "3"
    assert (orvex_home / "orvex.db").exists()


def test_handlers_take_one_record_by_position_or_name(set_up, controllers):
    cli.list_running_algorithms(args=record())
    with pytest.raises(TypeError):
        cli.print_help()
    assert [c[0] for c in controllers["algorithms"].calls] == ["list_running"]


def test_module_names_after_load():
    names = {n for n in vars(cli) if not n.startswith("__")}
    assert names == {
        "common_setup_controller", "io_operations", "log_exceptions", "setup_completed", "log", "CommandParser",
        "print_title", "print_help", "main",
    } | set(HANDLERS.values())
