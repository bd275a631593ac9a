import datetime
import os
import shutil
import socket

import pytest

from orvex.__internal.utils import system

OS_KEYS = ["OS", "System Name", "System Release", "System Version", "System Machine"]
CPU_KEYS = [
    "System Processor",
    "System CPU Physical Cores",
    "System CPU Total Cores",
    "System CPU Max Frequency (Mhz)",
    "System CPU Min Frequency (Mhz)",
    "System CPU Current Frequency (Mhz)",
    "System Total CPU Usage (%)",
]
MEMORY_KEYS = [
    "System Total Virtual Memory (B)",
    "System Available Virtual Memory (B)",
    "System Used Virtual Memory (B)",
    "System Used Virtual Memory (%)",
    "System Total Swap Memory (B)",
    "System Available Swap Memory (B)",
    "System Used Swap Memory (B)",
    "System Used Swap Memory (%)",
]
BOOT_KEYS = ["System Boot Timestamp", "System Boot Time (UTC)"]
GPU_SUFFIXES = [" | Name", " | Usage (MB)", " | Usage (%)", " | Free (MB)", " | Total (MB)", " | Temperature (C)", " | UUID"]

# CSV lines as the query prints them: index, uuid, utilization %, total, used, free, temperature, name
GPU_A0 = "0, GPU-aaaa, 12.3456, 16000, 1000, 15000, 41, Model A"
GPU_A1 = "1, GPU-bbbb, 0.125, 16000, 2000, 14000, 42, Model A"
GPU_B2 = "2, GPU-cccc, 100, 8000, 8000, 0, 80, Model B, rev 2"


@pytest.fixture
def nvidia_smi(tmp_path, monkeypatch):
    """Puts a stand-in `nvidia-smi` first on PATH (or, with lines=None, none at all)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()

    def install(lines, status=0):
        if lines is None:
            monkeypatch.setenv("PATH", str(bin_dir))
            return
        (tmp_path / "gpus.csv").write_text("".join(line + "\n" for line in lines))
        tool = bin_dir / "nvidia-smi"
        tool.write_text('#!/bin/sh\ncat "{}"\nexit {}\n'.format(tmp_path / "gpus.csv", status))
        tool.chmod(0o755)
        monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])

    return install


def gpu_keys(*ids):
    return ["System GPU Count"] + ["System GPU {}{}".format(i, s) for i in ids for s in GPU_SUFFIXES]


def test_maps_have_their_keys_in_order_on_this_host(nvidia_smi):
    nvidia_smi(None)
    uname = os.uname()
    os_map = system.get_os_information()
    assert list(os_map) == OS_KEYS
    assert os_map == {
        "OS": "Linux",
        "System Name": socket.gethostname(),
        "System Release": uname.release,
        "System Version": uname.version,
        "System Machine": uname.machine,
    }

    cpu = system.get_cpu_information()
    assert list(cpu) == CPU_KEYS
    assert cpu["System CPU Total Cores"] == os.cpu_count()
    assert 0 < cpu["System CPU Physical Cores"] <= os.cpu_count()
    assert cpu["System CPU Current Frequency (Mhz)"] > 0
    assert 0.0 <= cpu["System Total CPU Usage (%)"] <= 100.0

    memory = system.get_memory_information()
    assert list(memory) == MEMORY_KEYS
    assert [type(v) for v in memory.values()] == [int, int, int, float] * 2
    assert memory["System Used Virtual Memory (B)"] <= memory["System Total Virtual Memory (B)"]
    assert memory["System Used Swap Memory (B)"] + memory["System Available Swap Memory (B)"] == (
        memory["System Total Swap Memory (B)"]
    )

    boot = system.get_boot_information()
    assert list(boot) == BOOT_KEYS
    stamp = boot["System Boot Timestamp"]
    assert isinstance(stamp, float)
    in_utc = datetime.datetime.fromtimestamp(int(stamp), datetime.timezone.utc)
    assert boot["System Boot Time (UTC)"] == in_utc.strftime("%Y-%m-%dT%H:%M:%S")

    merged = system.get_all_information()
    assert list(merged) == OS_KEYS + CPU_KEYS + ["System GPU Count"] + MEMORY_KEYS + BOOT_KEYS
    assert merged["System GPU Count"] == 0


@pytest.mark.parametrize(
    "lines, status, expected",
    [
        (None, 0, {"System GPU Count": 0}),  # no NVIDIA tools on the host
        ([], 0, {"System GPU Count": 0}),  # the tool sees no GPU
        ([GPU_A0], 9, {}),  # the tool fails outright
        (["0, GPU-aaaa, 12"], 0, {}),  # unreadable list
    ],
)
def test_gpu_map_without_usable_gpus(nvidia_smi, lines, status, expected):
    nvidia_smi(lines, status)
    assert system.get_gpu_information() == expected


def test_gpu_map_lists_each_gpu_in_order(nvidia_smi):
    nvidia_smi([GPU_A0, GPU_A1])
    gpus = system.get_gpu_information()
    assert list(gpus) == gpu_keys(0, 1)
    assert list(gpus.values()) == [2, "Model A", 1000, 12.35, 15000, 16000, 41, "GPU-aaaa",
                                   "Model A", 2000, 0.12, 14000, 16000, 42, "GPU-bbbb"]


@pytest.mark.parametrize("utilization, percent", [("100", 100.0), ("50", 50.0), ("0.125", 0.12), ("12.3456", 12.35)])
def test_gpu_load_percentage_is_rounded_half_even(nvidia_smi, utilization, percent):
    nvidia_smi(["0, GPU-aaaa, {}, 1, 1, 0, 30, X".format(utilization)])
    assert system.get_gpu_information()["System GPU 0 | Usage (%)"] == percent


def test_gpu_map_keeps_what_was_read_before_an_unreadable_figure(nvidia_smi):
    nvidia_smi([GPU_A0, "1, GPU-bbbb, [N/A], 16000, 2000, 14000, 42, Model A"])
    assert list(system.get_gpu_information()) == gpu_keys(0) + ["System GPU 1 | Name", "System GPU 1 | Usage (MB)"]


@pytest.mark.parametrize("section", ["get_os_information", "get_gpu_information", "get_memory_information"])
@pytest.mark.parametrize("raised", [OSError("no memory statistics"), ValueError("x"), KeyError("k")])
def test_a_failing_section_empties_the_merged_map(monkeypatch, section, raised):
    def broken():
        raise raised

    monkeypatch.setattr(system, section, broken)
    assert system.get_all_information() == {}


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
def test_ctrl_c_an_exit_or_a_fault_in_a_section_leaves_the_merged_map_as_it_is(monkeypatch, raised):
    def broken():
        raise raised

    monkeypatch.setattr(system, "get_cpu_information", broken)
    with pytest.raises(raised):
        system.get_all_information()


@pytest.fixture
def no_public_address(monkeypatch):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    monkeypatch.setattr(system, "public_ip", None)
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", "http://127.0.0.1:{}/".format(port))


def cpuinfo_model_name():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()


@pytest.mark.parametrize(
    "lines, status, gpus",
    [
        ([GPU_A0, GPU_B2, GPU_A1], 0, {"Model A": 2, "Model B, rev 2": 1}),
        (None, 0, {}),
        ([GPU_A0], 1, {}),
    ],
)
def test_machine_record_of_the_host(nvidia_smi, no_public_address, lines, status, gpus):
    nvidia_smi(lines, status)
    record = system.get_machine_specifications()
    assert list(record) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
    assert record["name"] == socket.gethostname()
    assert record["os"] == "linux"
    assert record["private_ip"] == system.get_private_ip()
    assert record["public_ip"] is None
    assert record["cpu"] == cpuinfo_model_name()
    assert record["gpus"] == gpus and list(record["gpus"]) == list(gpus)
    disk = record["disk"]
    assert list(disk) == ["total", "used", "free"]
    assert all(isinstance(v, int) for v in disk.values())
    assert disk["total"] == shutil.disk_usage("/").total
