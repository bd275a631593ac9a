"""The platform account stored on this host: its user name and its current project."""
import os

from orvex.__internal.data import config as data_config


class AccountNotFound(Exception):
    """No platform account is stored."""


NOT_LOGGED_IN = "you are not logged in. Please login first.\n\n    Usage: orvex login\n"


def _database_exists():
    return os.path.isfile(data_config.get_database_file_path())


def at_least_one_exists():
    if not _database_exists():
        return False
    from orvex.__internal.data.persistance.config import session
    from orvex.__internal.data.persistance.models import Account

    return session.query(Account).first() is not None


def save(username):
    """Records the account of `username` as the one stored account."""
    from orvex.__internal.data.persistance.config import session
    from orvex.__internal.data.persistance.models import Account

    session.query(Account).delete()
    session.add(Account(username=username))
    session.commit()


def remove_all():
    if not _database_exists():
        return
    from orvex.__internal.data.persistance.config import session
    from orvex.__internal.data.persistance.models import Account

    session.query(Account).delete()
    session.commit()


def update_project(project_key):
    """Makes `project_key` the stored account's project; refused when no account is stored."""
    if not _database_exists():
        raise AccountNotFound(NOT_LOGGED_IN)
    from orvex.__internal.data.persistance.config import session
    from orvex.__internal.data.persistance.models import Account

    account = session.query(Account).first()
    if account is None:
        raise AccountNotFound(NOT_LOGGED_IN)
    account.project_key = project_key
    session.commit()


def get_project_key():
    """The stored account's project key; None when no account or no project is stored."""
    if not _database_exists():
        return None
    from orvex.__internal.data.persistance.config import session
    from orvex.__internal.data.persistance.models import Account

    account = session.query(Account).first()
    return None if account is None else account.project_key
