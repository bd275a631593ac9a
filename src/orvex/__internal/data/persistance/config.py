"""The local database: a SQLAlchemy session on the SQLite file in the system folder.

`session` opens the database on first use, not on import, so that commands that never touch
the database do not load SQLAlchemy. It follows the system folder: when ORVEX_HOME names
another folder, the next use opens that folder's database.
"""
import os

from orvex.__internal.data import config as data_config

_opened = {"path": None, "session": None}


def get_session():
    path = data_config.get_database_file_path()
    if _opened["path"] != path:
        from sqlalchemy import create_engine
        from sqlalchemy.orm import sessionmaker

        from orvex.__internal.data.persistance import models

        if _opened["session"] is not None:
            _opened["session"].close()
        engine = create_engine("sqlite:///" + path)
        models.Base.metadata.create_all(engine)
        os.chmod(path, 0o600)
        _opened["session"] = sessionmaker(bind=engine)()
        _opened["path"] = path
    return _opened["session"]


def create_tables():
    """Creates the database file and its tables when they are missing."""
    get_session()


class _Session:
    """Stands for the session of the current system folder's database."""

    def __getattr__(self, name):
        return getattr(get_session(), name)

    def __repr__(self):
        return "<orvex database session>"


session = _Session()
