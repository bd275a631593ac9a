import importlib
import os
import subprocess
import sys
import types

import pytest

from orvex.__internal.connectors import config as connectors_config

ACCOUNTS = "orvex.__internal.data.persistance.accounts"
SETUP_MESSAGE = "please run the orvex setup before running this command.\n\n    Usage: orvex setup\n"


@pytest.fixture(scope="module")
def asserts():
    return importlib.import_module("orvex.__internal.utils.asserts")


def accounts_answering(answer, calls=None):
    def at_least_one_exists():
        if calls is not None:
            calls.append(1)
        return answer

    return types.SimpleNamespace(at_least_one_exists=at_least_one_exists)


def login_message():
    return (
        "authentication credentials were not provided. Please login first. (if you don't have an account, "
        "create one at " + connectors_config.SIGNUP_URL + ")\n\n    Usage: orvex login\n"
    )


def test_load_binds_the_outside_stores(asserts):
    assert asserts.config is sys.modules["orvex.__internal.data.config"]
    assert asserts.accounts_persistance is sys.modules[ACCOUNTS]


@pytest.mark.parametrize("answer", [True, 1, "yes", [0]])
def test_is_authenticated_passes_on_any_true_answer(asserts, monkeypatch, answer):
    calls = []
    monkeypatch.setattr(asserts, "accounts_persistance", accounts_answering(answer, calls))
    assert asserts.is_authenticated() is None
    assert asserts.is_authenticated() is None
    assert len(calls) == 2  # asked afresh at every call


@pytest.mark.parametrize("answer", [False, 0, None, ""])
def test_is_authenticated_fails_without_an_account(asserts, monkeypatch, answer):
    monkeypatch.setattr(asserts, "accounts_persistance", accounts_answering(answer))
    with pytest.raises(AssertionError) as caught:
        asserts.is_authenticated()
    assert caught.value.args == (login_message(),)


def test_login_message_names_the_configured_signup_page(asserts, monkeypatch):
    monkeypatch.setattr(asserts, "accounts_persistance", accounts_answering(False))
    monkeypatch.setattr(connectors_config, "SIGNUP_URL", "http://127.0.0.1:8/join")
    with pytest.raises(AssertionError, match=r"create one at http://127\.0\.0\.1:8/join\)\n\n"):
        asserts.is_authenticated()


def test_setup_completed_follows_the_system_folder(asserts, orvex_home):
    with pytest.raises(AssertionError) as caught:
        asserts.setup_completed()
    assert caught.value.args == (SETUP_MESSAGE,)
    orvex_home.mkdir()
    assert asserts.setup_completed() is None


@pytest.mark.parametrize("answer", [1, "x", [None]])
def test_setup_completed_passes_on_any_true_answer(asserts, monkeypatch, answer):
    monkeypatch.setattr(asserts, "config", types.SimpleNamespace(system_folder_exists=lambda: answer))
    assert asserts.setup_completed() is None


@pytest.mark.parametrize(
    "alias, attribute, function",
    [("accounts_persistance", "at_least_one_exists", "is_authenticated"),
     ("config", "system_folder_exists", "setup_completed")],
)
def test_store_errors_pass_through(asserts, monkeypatch, alias, attribute, function):
    def broken():
        raise PermissionError("store locked")

    monkeypatch.setattr(asserts, alias, types.SimpleNamespace(**{attribute: broken}))
    with pytest.raises(PermissionError, match="store locked"):
        getattr(asserts, function)()


def test_checks_are_skipped_when_assertions_are_off(tmp_path):
    code = (
        "from orvex.__internal.utils import asserts"
        "\nimport types"
        "\ndef consulted(): raise RuntimeError('consulted')"
        "\nasserts.accounts_persistance = types.SimpleNamespace(at_least_one_exists=consulted)"
        "\nasserts.config = types.SimpleNamespace(system_folder_exists=consulted)"
        "\nprint(asserts.is_authenticated(), asserts.setup_completed())"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__)))))
    env = dict(os.environ, ORVEX_HOME=str(tmp_path / "missing"), PYTHONPATH=root)
    result = subprocess.run([sys.executable, "-O", "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None None\n"
