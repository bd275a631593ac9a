"""Linux host set-up: what reaches the command runner, byte for byte and in order."""
import pytest

from orvex.__internal.connectors import config as api_config
from orvex.__internal.controllers.setup import linux

DOCKER = "https://download.docker.com"
NVIDIA = "https://nvidia.github.io"
TAIL = (
    "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx. (If you have any problems "
    "installing them, please contact us at {})".format(api_config.CONTACT_EMAIL)
)


def engine_lines(name):
    return [
        "sudo apt update -y",
        "sudo apt upgrade -y",
        "sudo apt-get install -y curl apt-transport-https ca-certificates software-properties-common",
        "curl -fsSL {}/linux/{}/gpg | sudo apt-key add -".format(DOCKER, name),
        'sudo add-apt-repository "deb [arch=amd64] {}/linux/{} $(lsb_release -cs) stable"'.format(DOCKER, name),
        "sudo apt update -y",
        "apt-cache policy docker-ce",
        "sudo apt install -y docker-ce docker-ce-cli containerd.io",
        "sudo groupadd docker",
        "sudo usermod -aG docker $USER",
    ]


def runtime_lines(name, version):
    return [
        "curl -s -L {}/nvidia-container-runtime/gpgkey | sudo apt-key add -".format(NVIDIA),
        "curl -s -L {}/nvidia-container-runtime/{}{}/nvidia-container-runtime.list | sudo tee "
        "/etc/apt/sources.list.d/nvidia-container-runtime.list".format(NVIDIA, name, version),
        "sudo apt-get update -y",
        "sudo apt-get install -y nvidia-container-runtime",
        "sudo systemctl stop docker",
        "sudo systemctl start docker",
    ]


OPENCV = ["sudo apt-get install -y libgl1-mesa-glx"]


class Host:
    """The host services the set-up calls, recording every call in order instead of changing the host."""

    def __init__(self, distro, is_64bits=True, present=()):
        self.distro = distro
        self.bits = is_64bits
        self.present = set(present)
        self.calls = []

    def get_linux_distribution_info(self):
        self.calls.append(("distribution",))
        return self.distro

    def is_64bits(self):
        self.calls.append(("is_64bits",))
        return self.bits

    def get_os_user_name(self):
        return "someone"

    def chown(self, path, user, group=None, recursive=False):
        self.calls.append(("chown", path, user, group, recursive))

    def program_exists(self, name):
        self.calls.append(("program_exists", name))
        return name in self.present

    def run_commands(self, commands):
        self.calls.append(("run", list(commands)))


@pytest.fixture
def host(monkeypatch, orvex_home):
    def make(*args, **kwargs):
        recorder = Host(*args, **kwargs)
        monkeypatch.setattr(linux, "system", recorder)
        return recorder

    return make


@pytest.mark.parametrize(
    "distro, present, expected_runs",
    [
        (("ubuntu", "18.04"), (), [engine_lines("ubuntu"), runtime_lines("ubuntu", "18.04"), OPENCV, ["newgrp docker"]]),
        (("debian", "10"), ("docker", "nvidia-container-runtime"), [OPENCV]),
        (("debian", "9"), ("docker",), [runtime_lines("debian", "9"), OPENCV, ["newgrp docker"]]),
    ],
)
def test_supported_hosts_run_the_missing_lists_then_the_library(host, capsys, orvex_home, distro, present, expected_runs):
    recorder = host(distro, present=present)
    linux.run_setup()
    runs = [call[1] for call in recorder.calls if call[0] == "run"]
    assert runs == expected_runs
    kinds = [call[0] for call in recorder.calls]
    # ownership before any lookup, engine looked up before the runtime, both before the runs
    assert kinds[:3] == ["distribution", "is_64bits", "chown"]
    assert recorder.calls[2] == ("chown", str(orvex_home.resolve()), "someone", None, True)
    lookups = [call[1] for call in recorder.calls if call[0] == "program_exists"]
    assert lookups == ["docker", "nvidia-container-runtime"]
    out = capsys.readouterr().out
    assert out.startswith("\n\n") and out.rstrip("\n").endswith("done") and out.count("\n") == 3


@pytest.mark.parametrize(
    "distro, is_64bits, message",
    [
        (("fedora", "38"), True,
         "for non Ubuntu/Debian, you will have to install the required packages by yourself before using Orvex: " + TAIL),
        (("ubuntu", "22.04"), True,
         "the official ubuntu supported versions for Orvex are: 16.04, 16.10, 18.04, 18.10, 19.04, 19.10, 20.04, "
         "20.10. However, you can try installing the required packages by yourself: " + TAIL),
        (("debian", "11"), False,
         "the official debian supported versions for Orvex are: 9, 10. However, you can try installing the required "
         "packages by yourself: " + TAIL),
        (("ubuntu", "18.4"), True, None),
        (("debian", "9"), False,
         "32 bit systems are not officially supported by Orvex. However, you can try installing the required "
         "packages by yourself: " + TAIL),
    ],
)
def test_refusals_change_nothing(host, capsys, distro, is_64bits, message):
    recorder = host(distro, is_64bits=is_64bits)
    with pytest.raises(AssertionError) as error:
        linux.run_setup()
    if message is not None:
        assert str(error.value) == message
    else:
        assert str(error.value).startswith("the official ubuntu supported versions")
    assert [call[0] for call in recorder.calls if call[0] not in ("distribution", "is_64bits")] == []
    assert capsys.readouterr().out == ""


def test_private_helpers_build_new_lists_each_time():
    get = getattr(linux, "__get_docker_linux_installation_commands")
    first, second = get("debian"), get("debian")
    assert first == engine_lines("debian") and first is not second
    assert getattr(linux, "__get_supported_linux_versions")("debian") is linux.SUPPORTED_DEBIAN_VERSIONS
    assert getattr(linux, "__get_supported_linux_versions")("arch") is None
