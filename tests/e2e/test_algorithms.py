"""install, ls, ps, kill and remove against the platform emulator and a real container engine."""
import os
import re

import pytest

from orvex.__internal.utils.docker import container
from tests.e2e.orvex_cli import ERROR, STATUS, Cli, wait_until
from tests.peers.platform import Reply

WEIGHTS = bytes(range(256)) * 400


@pytest.fixture
def cli(tmp_path, machines_platform, engine):
    token = machines_platform.platform.add_user("ann", "pw")
    env = {
        "ORVEX_API_BASE_URL": machines_platform.platform.url,
        "DOCKER_HOST": engine.host,
        "ORVEX_IMAGE_REGISTRY": engine.registry,
    }
    return Cli(tmp_path / "home", env).prepare("ann", token)


def _usage(cli):
    from orvex.__internal.utils.io import operations

    shelf = operations.open_shelve(str(cli.home / "algorithms_usage"))
    try:
        return {field: shelf[field] for field in shelf.keys()}
    finally:
        shelf.close()


def _rows(cli):
    import sqlite3

    with sqlite3.connect(str(cli.home / "orvex.db")) as db:
        return db.execute("select name, field_name, subfield_name, label_format from algorithms").fetchall()


def test_install_list_run_kill_remove(cli, machines_platform, engine):
    engine.push_algorithm("alpha", "1.0")
    machines_platform.add_algorithm("alpha", versions=["1.0", "2.0"], default_version="1.0",
                                    weights={"coco": ("coco.weights", WEIGHTS)})

    status, out, err = cli.run("install", "alpha", "-w", "coco")
    assert status == 0, out + err
    assert STATUS + "pulling alpha version 1.0...\n" in out and "alpha installed" in out
    assert [i.tags for i in engine.client().images.list(name="orvex/alpha")][0].count("orvex/alpha:1.0") == 1
    assert (cli.home / "algorithms" / "alpha" / "weights" / "coco.weights").read_bytes() == WEIGHTS
    assert _rows(cli) == [("alpha", "computer-vision", "object-detection", "yolo_darknet")]
    assert _usage(cli) == {"computer-vision": {"object-detection": {
        "alpha": {"inference_count": 0, "inference_time": 0}}}}

    status, out, _ = cli.run("ls")
    assert status == 0 and re.search(r"^alpha\s+computer-vision\s+object-detection\s+yolo_darknet$", out, re.M)

    started, cuda = container.run_algorithm("alpha", None, "nvidia", None)
    assert cuda is False
    status, out, _ = cli.run("ps")
    assert status == 0 and out.splitlines()[1].split() == [started.short_id, "alpha"]

    status, out, _ = cli.run("kill", started.short_id)
    assert (status, out) == (0, STATUS + "killing alpha with ID {}...\n".format(started.short_id))
    status, out, _ = cli.run("kill", started.short_id)
    assert (status, out) == (1, ERROR + "no algorithm with ID {} was found\n".format(started.short_id))
    assert cli.run("kill")[:2] == (0, STATUS + "no algorithms running\n")
    assert cli.run("ps")[:2] == (0, STATUS + "no algorithms running\n")

    container.run_algorithm("alpha", None, None, None)
    status, out, _ = cli.run("remove", "alpha")
    assert status == 0 and "killing alpha with ID" in out and "alpha removed" in out
    assert engine.client().images.list(name="orvex/alpha") == []
    assert engine.client().containers.list() == []
    assert not (cli.home / "algorithms" / "alpha").exists()
    assert _rows(cli) == [] and _usage(cli) == {"computer-vision": {"object-detection": {}}}
    assert cli.run("ls")[:2] == (0, STATUS + "no algorithms installed\n")
    status, out, _ = cli.run("remove", "alpha")
    assert status == 1 and out.startswith(ERROR + "alpha is not installed.")


@pytest.mark.parametrize(
    "args, message",
    [
        (("install", "ghost"), "docker image orvex/ghost not found"),
        (("install", "unknown"), "algorithm unknown not found"),
        (("install", "ghost", "-v", "9"), "ghost has no version 9 (available: latest)"),
        (("install", "ghost", "-w", "imagenet"), "ghost offers no weights named imagenet (offered: none)"),
    ],
)
def test_install_refusals_save_nothing(cli, machines_platform, engine, args, message):
    machines_platform.add_algorithm("ghost")  # offered by the platform, but never pushed to the registry
    status, out, _ = cli.run(*args)
    assert (status, out.splitlines()[-1]) == (1, ERROR + message)
    assert _rows(cli) == [] and not (cli.home / "algorithms").exists()


def test_engine_down_is_one_error_line(cli, tmp_path):
    cli.env["DOCKER_HOST"] = "unix://{}/gone.sock".format(tmp_path)
    for args in (("ps",), ("kill",), ("kill", "abc")):
        status, out, err = cli.run(*args)
        assert status == 1 and out.startswith(ERROR + "the container engine is not running") and out.count("\n") == 1


def test_interrupted_install_saves_nothing(cli, machines_platform, engine):
    engine.push_algorithm("slow")
    machines_platform.add_algorithm("slow", weights={"big": ("big.weights", WEIGHTS)})
    # The weights arrive slowly, so the interrupt lands during their download.
    machines_platform.platform.reply("GET", re.compile(r"/files/.+"),
                                     Reply(200, body=WEIGHTS, piece_size=1024, piece_interval=0.05))
    process = cli.start("install", "slow", "-w", "big")
    wait_until(lambda: machines_platform.platform.requests_to("GET", re.compile(r"/files/.+")), what="the download")
    status, out, err = Cli.interrupt(process)
    assert status == 0 and out.endswith("\n" + STATUS + "slow installation cancelled\n"), out + err
    assert _rows(cli) == [] and _usage(cli) == {}
    assert os.listdir(str(cli.home / "algorithms" / "slow" / "weights")) == []


def test_corrupted_usage_shelf_stops_install_before_anything_changes(cli, machines_platform, engine):
    engine.push_algorithm("alpha")
    machines_platform.add_algorithm("alpha")
    shelf = cli.home / "algorithms_usage"
    shelf.write_bytes(b"\x00garbage" * 512)
    status, out, _ = cli.run("install", "alpha")
    assert status == 1 and "the usage shelf {} cannot be opened".format(shelf) in out
    assert _rows(cli) == [] and engine.client().images.list(name="orvex/alpha") == []
    assert shelf.read_bytes() == b"\x00garbage" * 512
