"""Rows of installed algorithms and of this machine's registration, in the real local database."""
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
    assert session.calls.count("delete") == 1 and session.calls.count("commit") == 2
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
