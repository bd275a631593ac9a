"""The platform calls of algorithms and machines against the emulator's routes."""
import pytest

from orvex.__internal.connectors import algorithm, exceptions, machines


@pytest.fixture
def logged_in(machines_platform, orvex_home):
    from orvex.__internal.data import config as data_config
    from orvex.__internal.data.persistance import config as database
    from orvex.__internal.data.user import authentication

    data_config.ensure_system_folder()
    database.create_tables()
    authentication.save_authorization_token("ann", machines_platform.platform.add_user("ann", "pw"))
    return machines_platform


def test_values_stay_one_path_segment(logged_in):
    reply = machines.register("team/../admin", {"name": "vm"})
    assert reply["project_key"] == "team%2F..%2Fadmin"
    assert machines.list_all("team/../admin")[0]["uuid"] == reply["uuid"]
    with pytest.raises(exceptions.NotFound) as error:
        algorithm.get("..")
    assert str(error.value) == "algorithm %2E%2E not found"
    paths = [r.path for r in logged_in.platform.requests]
    assert paths == ["/projects/team%2F..%2Fadmin/machines/", "/projects/team%2F..%2Fadmin/machines/",
                     "/algorithms/%2E%2E/"]


def test_registration_again_and_removal(logged_in):
    uuid = machines.register("p", {"name": "vm"})["uuid"]
    assert machines.register("p", {"name": "vm2"}, uuid)["uuid"] == uuid
    assert logged_in.machines[uuid]["details"] == {"name": "vm2"}
    machines.unregister("p", uuid)
    assert machines.list_all("p") == []
    with pytest.raises(exceptions.NotFound):
        machines.unregister("p", uuid)


@pytest.mark.parametrize(
    "base, configured, url",
    [
        ("https://api.orvex.example", None, "wss://api.orvex.example/machines/channel/"),
        ("http://127.0.0.1:8000/", None, "ws://127.0.0.1:8000/machines/channel/"),
        ("https://api.orvex.example", "ws://other:1/c/", "ws://other:1/c/"),
    ],
)
def test_channel_address(monkeypatch, base, configured, url):
    monkeypatch.setenv("ORVEX_API_BASE_URL", base)
    if configured is None:
        monkeypatch.delenv("ORVEX_MACHINE_CHANNEL_URL", raising=False)
    else:
        monkeypatch.setenv("ORVEX_MACHINE_CHANNEL_URL", configured)
    assert machines.channel_url() == url
