"""The setup command's host step: Debian and Ubuntu hosts are prepared, others skipped."""
import pytest

from orvex.__internal.controllers.setup import common, linux
from orvex.__internal.utils import system


@pytest.mark.parametrize(
    "distro, prepared, line",
    [
        (("debian", "10"), True, ""),
        (("ubuntu", "20.04"), True, ""),
        (("fedora", "38"), False, "host set-up skipped: only Debian and Ubuntu hosts are prepared; install "
                                  "docker-ce, nvidia-container-runtime and OpenCV's GL library yourself"),
    ],
)
def test_only_debian_and_ubuntu_hosts_are_prepared(monkeypatch, capsys, distro, prepared, line):
    monkeypatch.delenv("ORVEX_SKIP_HOST_SETUP", raising=False)
    monkeypatch.setattr(system, "get_linux_distribution_info", lambda: distro)
    runs = []
    monkeypatch.setattr(linux, "run_setup", lambda: runs.append(True))
    common.prepare_host()
    assert runs == ([True] if prepared else [])
    out = capsys.readouterr().out
    assert out == ("\x1b[1m\x1b[36m[orvex]\x1b[0m " + line + "\n" if line else "")


def test_scratch_installations_leave_the_host_alone(monkeypatch, capsys):
    monkeypatch.setenv("ORVEX_SKIP_HOST_SETUP", "1")
    monkeypatch.setattr(linux, "run_setup", lambda: pytest.fail("the host was prepared"))
    common.prepare_host()
    assert capsys.readouterr().out == ""
