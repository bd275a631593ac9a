import os
import platform
import pwd
import subprocess
import sys
import textwrap

import pytest

from orvex.__internal.utils import system


def run_python(code, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_host_facts_match_the_interpreters_own_view():
    assert system.get_os_name() == platform.system() == "Linux"
    assert system.get_os_user_name() == pwd.getpwuid(os.geteuid()).pw_name
    assert system.is_64bits() is (sys.maxsize > 2**32)


def test_distribution_is_the_normalised_os_release_name_and_untouched_version():
    release = platform.freedesktop_os_release()
    name, version = system.get_linux_distribution_info()
    lowered = release["NAME"].lower()
    expected = "debian" if "debian" in lowered else "ubuntu" if "ubuntu" in lowered else lowered
    assert (name, version) == (expected, release.get("VERSION_ID", ""))


@pytest.mark.parametrize(
    "function, variable",
    [
        (system.is_inside_google_colab, "COLAB_GPU"),
        (system.is_inside_gcloud_vm, "GCLOUD_VM_NAME"),
        (system.is_inside_container, "ORVEX_ALGORITHM_CONTAINER"),
    ],
)
@pytest.mark.parametrize("value, expected", [("", True), ("1", True), (None, False)])
def test_environment_markers_are_read_at_each_call(monkeypatch, function, variable, value, expected):
    monkeypatch.delenv(variable, raising=False)
    assert function() is False
    if value is not None:
        monkeypatch.setenv(variable, value)
    assert function() is expected


def test_raw_code_flag_is_stored_unchanged(monkeypatch):
    monkeypatch.setattr(system, "using_raw_code", system.using_raw_code)
    marker = object()
    system.set_using_raw_code(value=marker)
    assert system.is_using_raw_code() is marker and system.using_raw_code is marker
    system.set_using_raw_code(None)
    assert system.is_using_raw_code() is None
    system.set_using_raw_code(False)
    assert system.is_using_raw_code() is False
    system.using_raw_code = 0  # an assignment from outside is seen too
    assert system.is_using_raw_code() == 0


@pytest.mark.parametrize(
    "env, url",
    [
        ({"ORVEX_PUBLIC_IP_CHECK_URL": ""}, "https://api.ipify.org"),
        ({"ORVEX_PUBLIC_IP_CHECK_URL": "http://127.0.0.1:9/ip"}, "http://127.0.0.1:9/ip"),
    ],
)
def test_fresh_state_and_light_load(env, url):
    out = run_python(
        """
        import sys
        import orvex.__internal.utils
        before = set(sys.modules)
        from orvex.__internal.utils import system
        # Built-in modules cost nothing to load; anything else would be a heavy import.
        added = sorted(
            m for m in set(sys.modules) - before
            if not m.startswith("orvex") and m not in sys.builtin_module_names
        )
        print(repr((system.using_raw_code, system.public_ip, system.PUBLIC_IP_CHECK_URL, added)))
        """,
        env,
    )
    assert out.strip() == repr((True, None, url, []))


@pytest.fixture
def fake_gcloud(tmp_path, monkeypatch):
    """A `gcloud` on PATH that records its arguments, one per NUL-terminated entry, and fails."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "argv"
    script = bin_dir / "gcloud"
    script.write_text('#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done > "{}"\nexit 3\n'.format(record))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])
    monkeypatch.chdir(tmp_path)

    def recorded():
        if not record.exists():
            return None
        return record.read_bytes().decode().split("\0")[:-1]

    return recorded


def test_delete_gcloud_vm_passes_each_value_as_one_argument(fake_gcloud, monkeypatch, tmp_path):
    name = "vm one; touch injected"
    zone = "zone $(touch injected2) `x`"
    monkeypatch.setenv("GCLOUD_VM_NAME", name)
    monkeypatch.setenv("GCLOUD_VM_ZONE", zone)
    assert system.delete_gcloud_vm() is None  # the tool's exit status 3 is ignored
    assert fake_gcloud() == ["compute", "instances", "delete", name, "--zone", zone, "--quiet"]
    assert not (tmp_path / "injected").exists() and not (tmp_path / "injected2").exists()


@pytest.mark.parametrize(
    "env, missing",
    [
        ({}, "GCLOUD_VM_NAME"),
        ({"GCLOUD_VM_ZONE": "z"}, "GCLOUD_VM_NAME"),
        ({"GCLOUD_VM_NAME": "vm"}, "GCLOUD_VM_ZONE"),
    ],
)
def test_delete_gcloud_vm_without_its_variables_starts_nothing(fake_gcloud, monkeypatch, env, missing):
    monkeypatch.delenv("GCLOUD_VM_NAME", raising=False)
    monkeypatch.delenv("GCLOUD_VM_ZONE", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    with pytest.raises(KeyError) as caught:
        system.delete_gcloud_vm()
    assert caught.value.args == (missing,)
    assert system.is_inside_gcloud_vm() is ("GCLOUD_VM_NAME" in env)
    assert fake_gcloud() is None


def test_delete_gcloud_vm_without_the_tool_returns_quietly(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm")
    monkeypatch.setenv("GCLOUD_VM_ZONE", "zone")
    assert system.delete_gcloud_vm() is None
