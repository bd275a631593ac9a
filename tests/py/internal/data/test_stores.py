import pytest

from orvex.__internal.data.persistance import accounts
from orvex.__internal.data.persistance.config import session
from orvex.__internal.data.persistance.models import Account
from orvex.__internal.data.user import authentication as tokens


def mode(path):
    return oct(path.stat().st_mode & 0o777)


@pytest.mark.parametrize("token", ["tok-1", "", None])
def test_token_and_account_live_and_go_together(orvex_home, token):
    assert (accounts.at_least_one_exists(), tokens.get_authorization_token()) == (False, None)
    tokens.save_authorization_token("ann", token)
    assert (mode(orvex_home), mode(orvex_home / "token")) == ("0o700", "0o600")
    assert (accounts.at_least_one_exists(), tokens.get_authorization_token()) == (True, token)
    tokens.save_authorization_token("bob", "tok-2")  # one account at a time
    assert [a.username for a in session.query(Account).all()] == ["bob"]
    tokens.remove_authorization_token()
    tokens.remove_authorization_token()
    assert (accounts.at_least_one_exists(), tokens.get_authorization_token()) == (False, None)
    assert not (orvex_home / "token").exists()


def test_project_needs_a_stored_account(orvex_home):
    orvex_home.mkdir()
    with pytest.raises(accounts.AccountNotFound) as refused:
        accounts.update_project("p1")
    assert str(refused.value) == "you are not logged in. Please login first.\n\n    Usage: orvex login\n"
    tokens.save_authorization_token("ann", "t")
    for key in ("p1", None):
        accounts.update_project(key)
        assert session.query(Account).one().project_key == key


def test_the_session_follows_the_system_folder(tmp_path, monkeypatch):
    for name in ("one", "two"):
        monkeypatch.setenv("ORVEX_HOME", str(tmp_path / name))
        tokens.save_authorization_token(name, "t")
        assert [a.username for a in session.query(Account).all()] == [name]
        assert mode(tmp_path / name / "orvex.db") == "0o600"


def test_a_logout_that_fails_keeps_the_account_and_can_be_repeated(orvex_home):
    tokens.save_authorization_token("ann", "tok-1")
    token = orvex_home / "token"
    token.unlink()
    token.mkdir()  # the token cannot be removed
    with pytest.raises(OSError):
        tokens.remove_authorization_token()
    assert accounts.at_least_one_exists()  # still logged in: the account is not gone without its token
    token.rmdir()
    tokens.remove_authorization_token()
    assert not accounts.at_least_one_exists() and tokens.get_authorization_token() is None
