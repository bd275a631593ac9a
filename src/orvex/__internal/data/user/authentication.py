"""The user's authorization token.

It is kept in one file of the system folder that only its owner may read, beside the account
record of the account store; it is never printed or logged.
"""
import os

from orvex.__internal.data import config as data_config

TOKEN_FILE_NAME = "token"


def _token_file_path():
    return os.path.join(data_config.get_system_folder_path(), TOKEN_FILE_NAME)


def get_authorization_token():
    """The stored token as it was saved; None when no token is stored."""
    import json

    try:
        with open(_token_file_path(), encoding="utf-8") as f:
            return json.load(f).get("token")
    except FileNotFoundError:
        return None


def save_authorization_token(username, token):
    """Stores the token of `username` and records the account (replacing any earlier one)."""
    import json

    from orvex.__internal.data.persistance import accounts

    data_config.ensure_system_folder()
    path = _token_file_path()
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump({"username": username, "token": token}, f)
    os.chmod(temporary, 0o600)
    os.replace(temporary, path)
    accounts.save(username)


def remove_authorization_token():
    """Forgets the token and the account it belongs to; nothing happens when none is stored.

    The token goes first: when it cannot be removed the account stays, so the user is still
    logged in and the logout can be run again.
    """
    from orvex.__internal.data.persistance import accounts

    try:
        os.remove(_token_file_path())
    except FileNotFoundError:
        pass
    accounts.remove_all()
