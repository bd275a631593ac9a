"""Algorithm containers on a real Docker engine (started by the session's fixture)."""
import pytest

from orvex.__internal.utils.docker import container, exceptions


@pytest.fixture
def running(engine):
    """Two containers of algorithm alpha (started by run_algorithm) and one of another image."""
    engine.make_local_image("orvex/alpha:latest")
    engine.make_local_image("tools/other:1")
    first, _ = container.run_algorithm("alpha", None, None, None)
    second, _ = container.run_algorithm("alpha", None, None, None)
    other = engine.client().containers.run("tools/other:1", detach=True)
    return first, second, other


def _ids(engine):
    return [c.short_id for c in engine.client().containers.list()]


def test_running_algorithms_are_listed_in_engine_order_without_other_images(engine, running):
    first, second, other = running
    listed = container.get_all_algorithms_running()
    order = [i for i in _ids(engine) if i != other.short_id]
    assert listed == [{"id": i, "name": "alpha"} for i in order]
    assert {e["id"] for e in listed} == {first.short_id, second.short_id}
    assert all(list(entry) == ["id", "name"] for entry in listed)


@pytest.mark.parametrize("form", ["short_id", "id", "name"])
def test_kill_announces_then_stops_and_removes_and_a_second_kill_finds_nothing(engine, running, capsys, form):
    target = running[0]
    target.reload()
    given = getattr(target, form)
    capsys.readouterr()
    container.kill_algorithm(given)
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.rstrip("\n").endswith("killing alpha with ID {}...".format(given))
    assert target.short_id not in [c.short_id for c in engine.client().containers.list(all=True)]
    with pytest.raises(exceptions.DockerContainerNotFound) as error:
        container.kill_algorithm(given)
    assert str(error.value) == "no algorithm with ID {} was found".format(given)
    assert capsys.readouterr().out == ""


def test_kill_of_a_container_of_another_image_leaves_it_running(engine, running, capsys):
    other = running[2]
    capsys.readouterr()
    with pytest.raises(exceptions.DockerImageNotFound) as error:
        container.kill_algorithm(other.short_id)
    assert str(error.value) == "no algorithm with ID {} was found".format(other.short_id)
    assert capsys.readouterr().out == ""
    assert other.short_id in _ids(engine)


def test_kill_all_stops_every_algorithm_and_nothing_else(engine, running, capsys):
    capsys.readouterr()
    container.kill_all_algorithms()
    assert capsys.readouterr().out.count("killing alpha with ID ") == 2
    assert _ids(engine) == [running[2].short_id]
    container.kill_all_algorithms()  # nothing left: nothing printed
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("runtime, cuda", [("nvidia", False), (None, True)])
def test_run_falls_back_without_a_runtime_the_engine_lacks(engine, runtime, cuda):
    engine.make_local_image("orvex/alpha:latest")
    started, cuda_available = container.run_algorithm("alpha", {}, runtime, {})
    assert cuda_available is cuda
    started.reload()
    assert started.status == "running"
    assert started.attrs["HostConfig"]["IpcMode"] == "host"
    # The failed first start may leave a created container behind; exactly one runs.
    assert _ids(engine) == [started.short_id]


def test_run_of_a_missing_image_asks_the_engine_nothing(engine):
    with pytest.raises(exceptions.DockerImageNotFound) as error:
        container.run_algorithm("missing", None, "nvidia", None)
    assert str(error.value) == "docker image orvex/missing not found"
    assert engine.client().containers.list(all=True) == []


def test_engine_down_is_one_clear_error(tmp_path, monkeypatch):
    from orvex.__internal.utils.docker import client

    monkeypatch.setenv("DOCKER_HOST", "unix://{}/none.sock".format(tmp_path))
    with pytest.raises(client.ContainerEngineNotRunning) as error:
        container.get_all_algorithms_running()
    assert str(error.value).startswith("the container engine is not running")
