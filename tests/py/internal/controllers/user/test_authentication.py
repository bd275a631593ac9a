import subprocess
import sys

import pytest

from orvex.__internal.controllers.user import authentication as controller

ALREADY = "please logout before logging in again.\n\n    Usage: orvex logout\n"


class Store:
    """Records the calls made to one outside module; each answers with its given result."""

    def __init__(self, calls, name, **results):
        for function, result in results.items():
            setattr(self, function, self._recorder(calls, name + "." + function, result))

    @staticmethod
    def _recorder(calls, label, result):
        def call(*args, **kwargs):
            calls.append((label, args, kwargs))
            if isinstance(result, BaseException):
                raise result
            return result

        return call


@pytest.fixture
def stores(monkeypatch):
    """Replaces the three aliases; returns (calls, install) where install(**results) sets answers."""
    calls = []

    def install(exists=False, token="tok", saved=None, removed=None, updated=None):
        monkeypatch.setattr(controller, "auth_connector", Store(calls, "connector", login=token))
        monkeypatch.setattr(controller, "auth_data", Store(calls, "data", save_authorization_token=saved,
                                                           remove_authorization_token=removed))
        monkeypatch.setattr(controller, "accounts_persistance", Store(calls, "accounts", at_least_one_exists=exists,
                                                                      update_project=updated))

    return calls, install


REFUSED = ValueError("unable to log in with provided credentials.")


@pytest.mark.parametrize(
    "call, answers, expected_calls",
    [
        (("assert_able_to_login",), {"exists": False}, [("accounts.at_least_one_exists", (), {})]),
        (("assert_able_to_login",), {"exists": 0}, [("accounts.at_least_one_exists", (), {})]),
        (("login", "ann", "pw"), {}, [("connector.login", ("ann", "pw"), {}),
                                      ("data.save_authorization_token", ("ann", "tok"), {})]),
        (("login", "ann", "pw"), {"token": None}, [("connector.login", ("ann", "pw"), {}),
                                                   ("data.save_authorization_token", ("ann", None), {})]),
        (("login", "ann", "pw"), {"token": ""}, [("connector.login", ("ann", "pw"), {}),
                                                 ("data.save_authorization_token", ("ann", ""), {})]),
        (("save_token", "ann", "given"), {}, [("data.save_authorization_token", ("ann", "given"), {})]),
        (("logout",), {"removed": "ignored"}, [("data.remove_authorization_token", (), {})]),
        (("set_project", None), {"updated": "ignored"}, [("accounts.update_project", (None,), {})]),
        (("set_project", "p1"), {}, [("accounts.update_project", ("p1",), {})]),
    ],
)
def test_calls_are_forwarded_in_order_and_return_none(stores, call, answers, expected_calls):
    calls, install = stores
    install(**answers)
    assert getattr(controller, call[0])(*call[1:]) is None
    assert calls == expected_calls


def test_keyword_arguments(stores):
    calls, install = stores
    install()
    controller.login(username="ann", password="pw")
    controller.save_token(username="bob", token="t")
    controller.set_project(project_key="k")
    assert [c[1] for c in calls] == [("ann", "pw"), ("ann", "tok"), ("bob", "t"), ("k",)]


@pytest.mark.parametrize("exists", [True, 1, ["account"]])
def test_a_stored_account_blocks_login(stores, exists):
    calls, install = stores
    install(exists=exists)
    with pytest.raises(AssertionError) as failure:
        controller.assert_able_to_login()
    assert str(failure.value) == ALREADY


@pytest.mark.parametrize(
    "call, answers",
    [
        (("login", "ann", "bad"), {"token": REFUSED}),
        (("login", "ann", "pw"), {"saved": REFUSED}),
        (("save_token", "ann", "t"), {"saved": REFUSED}),
        (("logout",), {"removed": REFUSED}),
        (("set_project", "k"), {"updated": REFUSED}),
        (("assert_able_to_login",), {"exists": REFUSED}),
    ],
)
def test_errors_reach_the_caller_unchanged(stores, call, answers):
    calls, install = stores
    install(**answers)
    with pytest.raises(ValueError) as failure:
        getattr(controller, call[0])(*call[1:])
    assert failure.value is REFUSED
    if answers.get("token") is REFUSED:  # a refused login stores nothing
        assert [c[0] for c in calls] == ["connector.login"]


def test_aliases_name_the_outside_modules():
    from orvex.__internal.connectors.user import authentication as connector
    from orvex.__internal.data.persistance import accounts
    from orvex.__internal.data.user import authentication as data

    fresh = subprocess.run(
        [sys.executable, "-c", "from orvex.__internal.controllers.user import authentication as c;"
                               "print(c.auth_connector.__name__, c.auth_data.__name__, c.accounts_persistance.__name__)"],
        capture_output=True, text=True, check=True,
    )
    assert fresh.stdout.split() == [connector.__name__, data.__name__, accounts.__name__]


def test_precondition_is_skipped_without_assertions():
    script = (
        "import types\n"
        "from orvex.__internal.controllers.user import authentication as c\n"
        "def exists():\n    raise SystemExit('consulted')\n"
        "c.accounts_persistance = types.SimpleNamespace(at_least_one_exists=exists)\n"
        "print(c.assert_able_to_login())\n"
    )
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "None\n")
