import pytest

from tests.peers.platform import Reply


from orvex.__internal.connectors.exceptions import BadRequest, UnkownServerError  # noqa: E402
from orvex.__internal.connectors.user import authentication  # noqa: E402
from orvex.__internal.utils.http import HttpConnectionException  # noqa: E402


def test_login_returns_the_token(platform):
    token = platform.add_user("ada", "s3cret \u00e9")
    assert authentication.login("ada", "s3cret \u00e9") == token
    sent = platform.requests_to("POST", "/auth/login/")
    assert len(sent) == 1
    assert sent[0].json() == {"username": "ada", "password": "s3cret \u00e9"}
    assert sent[0].header("Content-Type") == "application/json"
    assert sent[0].header("Authorization") is None


@pytest.mark.parametrize(
    "username, password, message",
    [
        ("ada", "wrong", "unable to log in with provided credentials. "),
        ("nobody", "s3cret", "unable to log in with provided credentials. "),
        ("", "", "this field is required. this field is required. "),
    ],
)
def test_refused_login_carries_the_server_messages_not_the_password(platform, username, password, message):
    platform.add_user("ada", "s3cret")
    with pytest.raises(BadRequest) as raised:
        authentication.login(username, password)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "reply",
    [Reply(200, json={"detail": "ok"}), Reply(200, json={"token": 42}), Reply(200, body="<html></html>"), Reply(500)],
)
def test_a_reply_without_a_token_is_an_unknown_server_error(platform, reply):
    platform.reply("POST", "/auth/login/", reply)
    with pytest.raises(UnkownServerError) as raised:
        authentication.login("ada", "s3cret")
    assert str(raised.value).startswith("an unkown error occured in our servers.")
    assert "s3cret" not in str(raised.value)


def test_login_does_not_retry(platform, capsys):
    platform.refuse(1)
    with pytest.raises(HttpConnectionException):
        authentication.login("ada", "s3cret")
    assert capsys.readouterr().out == ""
