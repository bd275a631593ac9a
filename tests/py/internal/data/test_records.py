"""Rows of installed algorithms and of this machine's registration, in the real local database."""
import os
import sqlite3
import subprocess
import sys

import pytest

from orvex.__internal.data.persistance import algorithms, machines


class SessionSpy:
    """Forwards to the real session and records the names of the calls made on it."""

    def __init__(self, session):
        self._session = session
        self.calls = []

    def __getattr__(self, name):
        self.calls.append(name)
        return getattr(self._session, name)


@pytest.fixture
def spy(orvex_home, monkeypatch):
    from orvex.__internal.data import config as data_config
    from orvex.__internal.data.persistance import config as database

    data_config.ensure_system_folder()
    database.create_tables()

    def attach(module):
        recorder = SessionSpy(module.session)
        monkeypatch.setattr(module, "session", recorder)
        return recorder

    return attach


def _fields(row):
    return (row.name, row.field_name, row.subfield_name, row.label_format)


def test_algorithm_save_replaces_only_its_own_name(spy):
    session = spy(algorithms)
    assert algorithms.get("yolo") is None
    algorithms.save("yolo", "vision", "object-detection", "yolo_darknet")
    algorithms.save("ocr", "vision", "ocr", "paddleocr")
    assert session.calls.count("commit") == 2 and "delete" not in session.calls
    session.calls.clear()
    algorithms.save(name="yolo", field_name="vision", subfield_name="detection", label_format="coco")
    assert session.calls.count("commit") == 1  # the old row goes in the same transaction
    assert _fields(algorithms.get("yolo")) == ("yolo", "vision", "detection", "coco")
    assert _fields(algorithms.get("ocr")) == ("ocr", "vision", "ocr", "paddleocr")
    from orvex.__internal.data.persistance.models import Algorithm

    assert session._session.query(Algorithm).filter_by(name="yolo").count() == 1


def test_algorithm_delete_of_a_missing_name_is_nothing_to_delete(spy):
    algorithms.save("yolo", "vision", "object-detection", "yolo_darknet")
    session = spy(algorithms)
    algorithms.delete("missing")
    assert session.calls == ["query"]
    algorithms.delete(name="yolo")
    assert algorithms.get("yolo") is None


def test_machine_record_is_one_row(spy):
    session = spy(machines)
    assert machines.is_registered() is False
    session.calls.clear()
    machines.delete()
    assert session.calls == ["query"]  # the lookup only: no delete, no commit
    machines.save("u-1", "p-1")
    machines.save(uuid="u-2", project_key="p-2")
    assert machines.is_registered() is True
    row = machines.get()
    assert (row.uuid, row.project_key) == ("u-2", "p-2")
    from orvex.__internal.data.persistance.models import Machine

    assert session._session.query(Machine).count() == 1
    session.calls.clear()
    machines.delete()
    assert session.calls.count("commit") == 1 and machines.is_registered() is False


# Each process waits for the start file, then saves: the saves overlap as much as they can.
_SAVER = """
import os, sys, time
from orvex.__internal.data.persistance import algorithms, machines
while not os.path.exists(sys.argv[1]):
    time.sleep(0.001)
algorithms.save("det2", "vision", "object-detection", sys.argv[2])
machines.save("u-" + sys.argv[2], "p-1")
"""


def test_concurrent_saves_leave_one_row_per_name_and_one_machine_row(spy, orvex_home, tmp_path):
    start = tmp_path / "start"
    savers = [subprocess.Popen([sys.executable, "-c", _SAVER, str(start), str(i)], env=dict(os.environ))
              for i in range(8)]
    start.touch()
    assert [saver.wait(60) for saver in savers] == [0] * 8
    with sqlite3.connect(str(orvex_home / "orvex.db")) as db:
        assert [row[:2] for row in db.execute("select name, field_name from algorithms")] == [("det2", "vision")]
        assert len(db.execute("select uuid from machines").fetchall()) == 1
    assert algorithms.get("det2").name == "det2" and machines.is_registered()


def test_a_database_with_duplicate_rows_is_repaired_when_opened_keeping_the_newest(orvex_home):
    from orvex.__internal.data.persistance import config as database

    os.makedirs(str(orvex_home), mode=0o700)
    # The tables as they were before names were unique, filled as concurrent commands left them.
    with sqlite3.connect(str(orvex_home / "orvex.db")) as db:
        db.executescript(
            "create table algorithms (id integer primary key, name varchar not null, field_name varchar,"
            " subfield_name varchar, label_format varchar);"
            "create table machines (id integer primary key, uuid varchar, project_key varchar);"
            "insert into algorithms (name, label_format) values ('det2', 'old'), ('ocr', 'only'), ('det2', 'new');"
            "insert into machines (uuid, project_key) values ('u-1', 'p'), ('u-2', 'p'), ('u-3', 'p');")
    database.create_tables()
    assert algorithms.get("det2").label_format == "new" and algorithms.get("ocr").label_format == "only"
    assert machines.get().uuid == "u-3"
    algorithms.save("det2", "vision", "ocr", "newer")
    machines.save("u-4", "p")
    with sqlite3.connect(str(orvex_home / "orvex.db")) as db:
        assert sorted(db.execute("select name, label_format from algorithms")) == [("det2", "newer"), ("ocr", "only")]
        assert db.execute("select uuid from machines").fetchall() == [("u-4",)]
        # The database itself refuses a second row now, whoever writes it.
        for statement in ("insert into algorithms (name) values ('ocr')", "insert into machines (uuid) values ('x')"):
            with pytest.raises(sqlite3.IntegrityError):
                db.execute(statement)
