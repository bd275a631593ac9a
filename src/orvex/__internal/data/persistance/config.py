"""The local database: a SQLAlchemy session on the SQLite file in the system folder.

`session` opens the database on first use, not on import, so that commands that never touch
the database do not load SQLAlchemy. It follows the system folder: when ORVEX_HOME names
another folder, the next use opens that folder's database.
"""
import os

from orvex.__internal.data import config as data_config

_opened = {"path": None, "session": None}


class RecordsBusy(Exception):
    """Another command holds the records database longer than a command waits for it."""


def _on_connect(connection, _record):
    # A commit is on disk when it returns: the records say what is installed after a power loss.
    connection.execute("PRAGMA synchronous=FULL")


def _busy(context):
    original = context.original_exception
    text = str(original)
    if type(original).__name__ == "OperationalError" and ("database is locked" in text or "database is busy" in text):
        raise RecordsBusy("another command holds the records database {}: try again once it has finished".format(
            data_config.get_database_file_path())) from None


def get_session():
    path = data_config.get_database_file_path()
    if _opened["path"] != path:
        from sqlalchemy import create_engine, event
        from sqlalchemy.orm import sessionmaker

        from orvex.__internal.data.persistance import models

        if _opened["session"] is not None:
            _opened["session"].close()
        engine = create_engine("sqlite:///" + path)
        event.listen(engine, "connect", _on_connect)
        event.listen(engine, "handle_error", _busy)
        _prepare(engine, models)
        os.chmod(path, 0o600)
        _opened["session"] = sessionmaker(bind=engine)()
        _opened["path"] = path
    return _opened["session"]


def _missing(connection, models):
    """What the database lacks: tables, or the unique indexes of a database made before them."""
    present = {name for (name,) in connection.exec_driver_sql("SELECT name FROM sqlite_master")}
    wanted = set(models.Base.metadata.tables) | {models.ALGORITHM_NAME_INDEX, models.ONE_MACHINE_INDEX}
    return wanted - present


def _prepare(engine, models):
    """Creates what is missing. Rows that break a unique index (written before it existed, by
    concurrent commands) are removed first, keeping the newest row: the one with the highest id.
    All of it happens in one write transaction, so concurrent first uses wait for each other."""
    with engine.connect() as connection:
        if not _missing(connection, models):
            return
        connection.rollback()
        connection.exec_driver_sql("BEGIN IMMEDIATE")
        missing = _missing(connection, models)
        if "algorithms" not in missing and models.ALGORITHM_NAME_INDEX in missing:
            connection.exec_driver_sql(
                "DELETE FROM algorithms WHERE id NOT IN (SELECT MAX(id) FROM algorithms GROUP BY name)")
            connection.exec_driver_sql(
                "CREATE UNIQUE INDEX {} ON algorithms (name)".format(models.ALGORITHM_NAME_INDEX))
        if "machines" not in missing and models.ONE_MACHINE_INDEX in missing:
            connection.exec_driver_sql("DELETE FROM machines WHERE id <> (SELECT MAX(id) FROM machines)")
            connection.exec_driver_sql("CREATE UNIQUE INDEX {} ON machines ({})".format(
                models.ONE_MACHINE_INDEX, models.ONE_MACHINE_EXPRESSION))
        models.Base.metadata.create_all(connection)
        connection.commit()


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
