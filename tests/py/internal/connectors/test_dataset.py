"""The dataset manifest request against the platform emulator's manifest task routes."""
import os
import signal
import subprocess
import sys
import textwrap
import types

import pytest


from orvex.__internal.connectors import dataset  # noqa: E402
from orvex.__internal.connectors import exceptions  # noqa: E402
from orvex.__internal.utils import http  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
TOKEN = "tok-123"


@pytest.fixture
def logged_in(platform, monkeypatch):
    platform.add_user("ann", "pw", TOKEN)
    monkeypatch.setattr(http, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=lambda: True))
    monkeypatch.setattr(http, "user_auth", types.SimpleNamespace(get_authorization_token=lambda: TOKEN))
    return platform


def drawn_counts(err):
    """The counts the percent bar showed, draw by draw."""
    return [float(part.split("|")[2].split("/")[0]) for part in err.split("\r") if part.count("|") >= 2]


def test_task_followed_to_success_with_the_percents_shown(logged_in, capsys):
    task = logged_in.manifest_task(
        {"state": "PENDING", "progress": {"percent": 30}, "complete": False},
        {"state": "PROGRESS", "progress": {"percent": 20}},  # lower than before: the bar moves back
        {"state": "SUCCESS", "result": "http://files/manifest.json", "progress": {"percent": 100}, "complete": True},
    )
    assert dataset.get_dataset_manifest_url(7, "signs/v2") == "http://files/manifest.json"

    creation, *polls = logged_in.requests
    assert creation.path == "/projects/7/datasets/image/signs/v2/manifest/"  # the name goes in unescaped
    assert [p.path for p in polls] == ["/tasks/{}/".format(task)] * 3
    assert {r.header("Authorization") for r in logged_in.requests} == {"Token " + TOKEN}
    out, err = capsys.readouterr()
    assert "creating signs/v2 dataset manifest:" in out
    assert out.endswith("manifest:\n\n\n")  # the status line, a blank line, and one after the bar
    assert drawn_counts(err) == [0, 30, 20, 100, 100]
    assert err.endswith("\n")


def test_fractional_percent_is_shown_as_reported(logged_in, capsys):
    logged_in.manifest_task({"state": "PROGRESS", "progress": {"percent": 30.7}, "complete": True})
    assert dataset.get_dataset_manifest_url(1, "d") == ""
    err = capsys.readouterr().err
    assert drawn_counts(err) == [0, 30.7, 30.7]
    assert " 31%|" in err and "| 30.7/100 [" in err


def test_completed_without_success_gives_empty_text(logged_in):
    logged_in.manifest_task({"state": "FAILURE", "result": "ignored", "complete": 1})
    assert dataset.get_dataset_manifest_url("p", "d") == ""
    assert len(logged_in.requests) == 2


def test_refused_creation_raises_before_anything_is_printed(platform, monkeypatch, capsys):
    monkeypatch.setattr(http, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=lambda: True))
    monkeypatch.setattr(http, "user_auth", types.SimpleNamespace(get_authorization_token=lambda: "unknown"))
    with pytest.raises(exceptions.Unauthorized):
        dataset.get_dataset_manifest_url(1, "d")
    assert capsys.readouterr() == ("", "")


def test_ctrl_c_while_polling_passes_at_once(logged_in):
    logged_in.manifest_task({"state": "PROGRESS", "progress": {"percent": 10}, "complete": False})
    script = textwrap.dedent(
        """
        import os, sys, types
        sys.path.insert(0, {root!r})
        os.environ["ORVEX_API_BASE_URL"] = {url!r}
        from orvex.__internal.utils import http
        http.accounts_persistance = types.SimpleNamespace(at_least_one_exists=lambda: True)
        http.user_auth = types.SimpleNamespace(get_authorization_token=lambda: {token!r})
        from orvex.__internal.connectors import dataset
        try:
            print("result:", repr(dataset.get_dataset_manifest_url(1, "d")), flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    ).format(root=ROOT, url=logged_in.url, token=TOKEN)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        logged_in.wait_for_requests(2, timeout=20)  # creation and the first poll: now in the wait
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
    assert out.decode().splitlines()[-1] == "interrupted", err.decode()
