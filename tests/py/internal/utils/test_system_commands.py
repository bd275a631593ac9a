import asyncio
import collections.abc
import os
import subprocess
import sys

import pytest

from orvex.__internal.utils import system

# A value that a shell would split at the spaces and end at the semicolon.
TRICKY = "two words; touch injected"


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """Stand-in programs that record their arguments (NUL-separated) in <name>.args, in a
    folder whose own name holds spaces and a semicolon; that folder leads PATH."""
    bin_dir = tmp_path / "bin dir; touch injected"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    monkeypatch.chdir(tmp_path)

    class Tools:
        folder = bin_dir

        def make(self, name, status=0, script=""):
            tool = bin_dir / name
            tool.write_text(
                '#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done > "{}"\n{}\nexit {}\n'.format(
                    tmp_path / (name + ".args"), script, status
                )
            )
            tool.chmod(0o755)
            return str(tool)

        def args(self, name):
            record = tmp_path / (name + ".args")
            return record.read_bytes().decode().split("\0")[:-1] if record.exists() else None

        def injected(self):
            return (tmp_path / "injected").exists()

    return Tools()


def test_run_commands_runs_every_line_in_order(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert system.run_commands(["echo one >> log; exit 3", "false", "echo two >> log"]) is None
    assert (tmp_path / "log").read_text() == "one\ntwo\n"
    assert system.run_commands(line for line in ["echo three >> log"]) is None
    assert system.run_commands([]) is None
    assert (tmp_path / "log").read_text() == "one\ntwo\nthree\n"
    with pytest.raises(TypeError):
        system.run_commands(["echo four >> log", 5, "echo never >> log"])
    assert (tmp_path / "log").read_text() == "one\ntwo\nthree\nfour\n"


def test_pip_install_passes_each_requirement_as_one_argument(tools, monkeypatch, capfd):
    monkeypatch.setattr(sys, "executable", tools.make("python"))
    capfd.readouterr()
    assert system.pip_install("alpha  beta>=1.0 'gamma'") is None
    assert tools.args("python") == ["-m", "pip", "install", "alpha", "beta>=1.0", "'gamma'"]
    assert capfd.readouterr().out == "\n\n"
    assert not tools.injected()


@pytest.mark.parametrize("status", [0, 1])
def test_uninstall_passes_the_requirements_path_whole(tools, monkeypatch, status):
    interpreter = tools.make("python", status)
    monkeypatch.setattr(sys, "executable", interpreter)
    expected = ["-m", "pip", "uninstall", "-r", TRICKY, "-y"]
    if status:
        with pytest.raises(subprocess.CalledProcessError) as failure:
            system.uninstall_packages(requirements_path=TRICKY)
        assert failure.value.returncode == status
        assert failure.value.cmd == [interpreter] + expected
    else:
        assert system.uninstall_packages(TRICKY) is None
    assert tools.args("python") == expected
    assert not tools.injected()


@pytest.mark.parametrize(
    "requirements, fails",
    [("orvex-surely-not-installed-package\n", False), ("this is not a requirement !!\n", True)],
)
def test_uninstall_with_the_real_installer(tmp_path, requirements, fails):
    path = tmp_path / "requirements.txt"
    path.write_text(requirements)
    if fails:
        with pytest.raises(subprocess.CalledProcessError):
            system.uninstall_packages(str(path))
    else:
        assert system.uninstall_packages(str(path)) is None


@pytest.mark.parametrize("priviliged, program, args", [(False, None, []), (True, "sudo", None)])
def test_run_executable_file_keeps_the_path_whole(tools, priviliged, program, args):
    target = tools.make(TRICKY)
    if program:
        tools.make(program)
    assert system.run_executable_file(target, priviliged=priviliged) is None
    assert tools.args(TRICKY) == args
    if program:
        assert tools.args(program) == [target]
    assert not tools.injected()


def test_hide_folder_runs_nothing_on_linux(tools, tmp_path):
    for name in ("attrib", "chflags"):
        tools.make(name)
    assert system.hide_folder(str(tmp_path)) is None
    assert tools.args("attrib") is None and tools.args("chflags") is None


def test_program_exists(tools, tmp_path):
    tool = tools.make("orvex-tool")
    (tools.folder / "orvex-data").write_text("")
    (tools.folder / "orvex-folder").mkdir()
    cases = [("orvex-tool", True), (tool, True), ("orvex-data", False), ("orvex-folder", False),
             ("orvex-missing", False), ("sh", True)]
    assert [system.program_exists(name) for name, _ in cases] == [exists for _, exists in cases]
    assert system.program_exists(program_name="orvex-tool")


@pytest.mark.parametrize(
    "call, args",
    [
        (lambda: system.install_package_list(["alpha", "beta>=1.0; touch injected"]),
         ["-m", "pip", "install", "alpha", "beta>=1.0; touch injected"]),
        (lambda: system.install_package_list(packages=iter([])), ["-m", "pip", "install"]),
        (lambda: system.install_packages(requirements_path=TRICKY), ["-m", "pip", "install", "-r", TRICKY]),
    ],
)
def test_install_coroutines_return_the_installer_output(tools, monkeypatch, call, args):
    monkeypatch.setattr(
        sys, "executable", tools.make("python", status=1, script="echo installed; echo complaint >&2")
    )
    coroutine = call()
    assert isinstance(coroutine, collections.abc.Coroutine)
    assert tools.args("python") is None  # nothing starts before the coroutine runs
    assert asyncio.run(coroutine) == (b"installed\n", b"complaint\n")  # exit status 1 is not looked at
    assert tools.args("python") == args
    assert not tools.injected()


def test_install_package_list_refuses_a_non_text_element_before_starting(tools, monkeypatch):
    monkeypatch.setattr(sys, "executable", tools.make("python"))
    with pytest.raises(TypeError):
        asyncio.run(system.install_package_list(["alpha", 3]))
    assert tools.args("python") is None
