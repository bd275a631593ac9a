"""install, ls, ps, kill and remove against the platform emulator and a real container engine."""
import os
import re
import shutil
import subprocess

import pytest

from orvex.__internal.utils.docker import container
from tests.e2e.orvex_cli import ERROR, ORVEX, STATUS, Cli, wait_until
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


def _state(cli, engine):
    """What an install leaves: files and folders under algorithms/, image tags, rows and usage."""
    folder = cli.home / "algorithms"
    files = {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    folders = sorted(str(p.relative_to(cli.home)) for p in cli.home.rglob("*") if p.is_dir())
    tags = sorted(tag for image in engine.client().images.list() for tag in image.tags)
    return files, folders, tags, _rows(cli), _usage(cli)


def _offer_alpha(cli, machines_platform, engine, installed):
    """alpha 1.0 and 2.0 on offer with coco weights; 1.0 installed when `installed`."""
    engine.push_algorithm("alpha", "1.0")
    engine.push_algorithm("alpha", "2.0")
    machines_platform.add_algorithm("alpha", versions=["1.0", "2.0"], default_version="1.0",
                                    weights={"coco": ("coco.weights", WEIGHTS)})
    if installed:
        assert cli.run("install", "alpha", "-w", "coco")[0] == 0


FAILURES = {
    "error reply": Reply(500, json={"error": "storage unavailable"}),
    "dropped connection": Reply(200, body=WEIGHTS, drop_after=5 * 1024),
    # Slow, so that the interrupt lands during the download.
    "ctrl-c": Reply(200, body=WEIGHTS, piece_size=1024, piece_interval=0.05),
}


@pytest.mark.parametrize("installed", [False, True], ids=["new install", "reinstall"])
@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_failed_or_cancelled_install_leaves_what_was_there_before(cli, machines_platform, engine, installed,
                                                                      failure):
    _offer_alpha(cli, machines_platform, engine, installed)
    before = _state(cli, engine)

    files = re.compile(r"/files/.+")
    machines_platform.platform.reply("GET", files, FAILURES[failure])
    if failure == "ctrl-c":
        fetched = len(machines_platform.platform.requests_to("GET", files))
        process = cli.start("install", "alpha", "-v", "2.0", "-w", "coco")
        wait_until(lambda: len(machines_platform.platform.requests_to("GET", files)) > fetched, what="the download")
        status, out, err = Cli.interrupt(process)
        assert status == 0 and out.endswith("\n" + STATUS + "alpha installation cancelled\n"), out + err
    else:
        status, out, _ = cli.run("install", "alpha", "-v", "2.0", "-w", "coco")
        assert status == 1 and out.splitlines()[-1].startswith(ERROR), out
    assert _state(cli, engine) == before
    if not installed:
        assert cli.run("remove", "alpha")[1] == ERROR + "alpha is not installed.\n\n    Usage: orvex remove NAME\n\n"


def test_corrupted_usage_shelf_stops_install_before_anything_changes(cli, machines_platform, engine):
    engine.push_algorithm("alpha")
    machines_platform.add_algorithm("alpha")
    shelf = cli.home / "algorithms_usage"
    shelf.write_bytes(b"\x00garbage" * 512)
    status, out, _ = cli.run("install", "alpha")
    assert status == 1 and "the usage shelf {} cannot be opened".format(shelf) in out
    assert _rows(cli) == [] and engine.client().images.list(name="orvex/alpha") == []
    assert shelf.read_bytes() == b"\x00garbage" * 512


def _damage_usage(cli, field_value, field="computer-vision"):
    """Stores a raw text under a top-level key of the usage shelf, as a damaged file may hold."""
    import sqlite3

    with sqlite3.connect(str(cli.home / "algorithms_usage")) as db:
        db.execute("create table if not exists shelf (key text primary key not null, value text not null)")
        db.execute("insert or replace into shelf (key, value) values (?, ?)", (field, field_value))


@pytest.mark.parametrize(
    "damage, message",
    [
        ("no field name", "the platform's reply for alpha has no text field_name: nothing was installed"),
        ("[1, 2]", "the usage shelf {shelf} holds a damaged entry computer-vision: move the shelf away and install "
                   "again (nothing was installed)"),
        ('{"object-detection": 5}', "the usage shelf {shelf} holds a damaged entry computer-vision/object-detection: "
                                    "move the shelf away and install again (nothing was installed)"),
        ("{not json", "the usage shelf {shelf} holds a damaged entry computer-vision: move the shelf away and "
                      "install again (nothing was installed)"),
    ],
)
def test_install_checks_the_reply_and_the_usage_entry_before_changing_anything(cli, machines_platform, engine,
                                                                               damage, message):
    engine.push_algorithm("alpha")
    machines_platform.add_algorithm("alpha", weights={"coco": ("coco.weights", WEIGHTS)})
    if damage == "no field name":
        del machines_platform.algorithms["alpha"]["field_name"]
    else:
        _damage_usage(cli, damage)
    status, out, _ = cli.run("install", "alpha", "-w", "coco")
    assert (status, out) == (1, ERROR + message.format(shelf=cli.home / "algorithms_usage") + "\n")
    assert _rows(cli) == [] and engine.client().images.list() == [] and not (cli.home / "algorithms").exists()
    assert machines_platform.platform.requests_to("GET", re.compile(r"/files/.+")) == []


def test_remove_of_an_algorithm_whose_usage_entry_is_damaged_warns_once_and_removes_it(cli, machines_platform,
                                                                                       engine):
    engine.push_algorithm("alpha")
    machines_platform.add_algorithm("alpha")
    assert cli.run("install", "alpha")[0] == 0
    _damage_usage(cli, "{not json")
    status, out, _ = cli.run("remove", "alpha")
    warnings = [line for line in out.splitlines() if "warning" in line]
    assert status == 0 and len(warnings) == 1 and "alpha removed" in out
    assert warnings[0].startswith(STATUS + "warning: the usage entry of alpha was left in the usage shelf {}: ".format(
        cli.home / "algorithms_usage"))
    assert _rows(cli) == [] and engine.client().images.list() == []
    assert cli.run("remove", "alpha")[0] == 1


def test_concurrent_installs_of_one_name_leave_one_record(cli, machines_platform, engine):
    engine.push_algorithm("det2")
    machines_platform.add_algorithm("det2", weights={"coco": ("coco.weights", WEIGHTS)})
    installs = [cli.start("install", "det2", "-w", "coco") for _ in range(6)]
    results = [process.communicate(timeout=120) for process in installs]
    assert [process.returncode for process in installs] == [0] * 6, results
    assert _rows(cli) == [("det2", "computer-vision", "object-detection", "yolo_darknet")]
    assert (cli.home / "algorithms" / "det2" / "weights" / "coco.weights").read_bytes() == WEIGHTS
    assert os.listdir(str(cli.home / "algorithms" / "det2" / "weights")) == ["coco.weights"]
    assert cli.run("remove", "det2")[0] == 0 and _rows(cli) == []
    assert cli.run("install", "det2")[0] == 0 and len(_rows(cli)) == 1


def _tag_ids(engine):
    return {tag: image.id for image in engine.client().images.list() for tag in image.tags}


@pytest.mark.parametrize("lock", ["IMMEDIATE", "EXCLUSIVE"], ids=["writes locked", "reads locked"])
@pytest.mark.parametrize("installed", [False, True], ids=["new install", "reinstall"])
def test_an_install_while_the_records_database_is_held_changes_nothing(cli, machines_platform, engine, installed,
                                                                       lock):
    import sqlite3

    _offer_alpha(cli, machines_platform, engine, installed)
    before, ids = _state(cli, engine), _tag_ids(engine)
    machines_platform.platform.reply("GET", re.compile(r"/files/.+"), Reply(200, body=WEIGHTS[::-1]))
    holder = sqlite3.connect(str(cli.home / "orvex.db"), isolation_level=None)
    holder.execute("BEGIN " + lock)
    try:
        status, out, _ = cli.run("install", "alpha", "-v", "2.0", "-w", "coco")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert status == 1 and out.splitlines()[-1] == ERROR + (
        "another command holds the records database {}: try again once it has finished".format(cli.home / "orvex.db"))
    assert _state(cli, engine) == before and _tag_ids(engine) == ids


@pytest.mark.parametrize("then", ["remove", "install"])
def test_what_a_killed_first_install_left_is_cleared(cli, machines_platform, engine, then):
    engine.push_algorithm("alpha", "1.0")
    machines_platform.add_algorithm("alpha", versions=["1.0"], default_version="1.0",
                                    weights={"coco": ("coco.weights", WEIGHTS)})
    files = re.compile(r"/files/.+")
    machines_platform.platform.reply("GET", files, Reply(200, body=WEIGHTS, piece_size=1024, piece_interval=0.05))
    process = cli.start("install", "alpha", "-w", "coco")
    weights = cli.home / "algorithms" / "alpha" / "weights"
    wait_until(lambda: weights.is_dir() and any(p.stat().st_size > 0 for p in weights.iterdir()),
               what="the weights download")
    process.kill()
    process.communicate()
    assert _rows(cli) == [] and engine.client().images.list(name="{}/orvex/alpha".format(engine.registry))

    machines_platform.platform.reply("GET", files, Reply(200, body=WEIGHTS))
    if then == "remove":
        status, out, _ = cli.run("remove", "alpha")
        assert status == 0 and "alpha was not installed: what an interrupted install of it left is removed" in out
        assert not (cli.home / "algorithms" / "alpha").exists() and _tag_ids(engine) == {}
        assert cli.run("remove", "alpha")[0] == 1
    else:
        status, out, _ = cli.run("install", "alpha", "-w", "coco")
        assert status == 0, out
        assert os.listdir(str(weights)) == ["coco.weights"] and (weights / "coco.weights").read_bytes() == WEIGHTS
        assert _rows(cli) == [("alpha", "computer-vision", "object-detection", "yolo_darknet")]


# A weights file whose name is near the limit: its temporary names must fit too.
LONG_NAME = "w" * 247 + ".pt"
OLD, NEW = bytes(range(256)) * 300, bytes(range(255, -1, -1)) * 300


def _offer_two_weights(cli, machines_platform, engine):
    """alpha 1.0 and 2.0 with the weights coco and long; 1.0 installed with OLD in both files."""
    engine.push_algorithm("alpha", "1.0")
    engine.push_algorithm("alpha", "2.0")
    machines_platform.add_algorithm("alpha", versions=["1.0", "2.0"], default_version="1.0",
                                    weights={"coco": ("coco.weights", OLD), "long": (LONG_NAME, OLD)})
    status, out, err = cli.run("install", "alpha", "-w", "coco", "long", "coco")  # coco named twice
    assert status == 0, out + err
    return cli.home / "algorithms" / "alpha" / "weights"


def _serve(machines_platform, content):
    for file_name in ("coco.weights", LONG_NAME):
        machines_platform.files["alpha/" + file_name] = content


def _weights(folder):
    return {name: (folder / name).read_bytes() for name in os.listdir(str(folder))}


def test_weights_named_twice_are_fetched_once(cli, machines_platform, engine):
    weights = _offer_two_weights(cli, machines_platform, engine)
    assert _weights(weights) == {"coco.weights": OLD, LONG_NAME: OLD}
    assert len(machines_platform.platform.requests_to("GET", re.compile(r"/files/alpha/coco.weights"))) == 1
    # Two names for one file: refused before anything changes.
    machines_platform.algorithms["alpha"]["weights"].append(
        dict(machines_platform.algorithms["alpha"]["weights"][0], name="coco-copy"))
    before = _state(cli, engine)
    status, out, _ = cli.run("install", "alpha", "-v", "2.0", "-w", "coco", "coco-copy")
    assert (status, out) == (1, ERROR + "the platform gave one file coco.weights for the weights coco and coco-copy\n")
    assert _state(cli, engine) == before


def _strace(cli, kill_at, *paths):
    """`orvex install alpha -v 2.0 -w coco long` killed before its `kill_at`th system call on `paths`."""
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=all:signal=SIGKILL:when={}".format(kill_at)]
    for path in paths:
        command += ["-P", str(path)]
    done = subprocess.run(command + [ORVEX, "install", "alpha", "-v", "2.0", "-w", "coco", "long"], env=cli.env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return done.returncode


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_a_reinstall_killed_at_any_step_leaves_whole_weights_and_the_next_command_recovers(
        cli, machines_platform, engine):
    weights = _offer_two_weights(cli, machines_platform, engine)
    # Every system call on the weights' names and on their folder is a step: the install is
    # killed before each in turn, until one run completes.
    for kill_at in range(1, 100):
        _serve(machines_platform, NEW)
        status = _strace(cli, kill_at, weights / "coco.weights", weights / LONG_NAME, weights)
        if status == 0:
            assert _weights(weights) == {"coco.weights": NEW, LONG_NAME: NEW}
            break
        # Each name holds the earlier weights or the new ones, never nothing.
        left = {name: content for name, content in _weights(weights).items() if not name.startswith(".")}
        assert set(left) == {"coco.weights", LONG_NAME} and set(left.values()) <= {OLD, NEW}, kill_at
        _serve(machines_platform, OLD)
        if kill_at % 2:
            status, out, err = cli.run("install", "alpha", "-v", "1.0", "-w", "coco", "long")
            assert status == 0, out + err
        else:
            status, out, err = cli.run("remove", "alpha")
            assert status == 0 and not weights.exists(), out + err
            assert cli.run("install", "alpha", "-w", "long", "coco")[0] == 0
        assert _weights(weights) == {"coco.weights": OLD, LONG_NAME: OLD}, kill_at
    else:
        pytest.fail("the install never completed")
    assert kill_at > 6  # each name: its test, its second link, its rename


@pytest.mark.parametrize("then", ["failed install", "install", "remove"])
def test_earlier_weights_a_killed_reinstall_set_aside_are_put_back(cli, machines_platform, engine, then):
    """An earlier build renamed the installed weights aside and was killed before the new file took their name."""
    weights = _offer_two_weights(cli, machines_platform, engine)
    os.rename(str(weights / "coco.weights"), str(weights / ".coco.weights.4242.previous.partial"))
    (weights / ".coco.weights.4242.partial").write_bytes(NEW[:1000])  # its download, left behind
    (weights / (LONG_NAME[:200] + ".1.previous.partial")).write_bytes(b"not hidden: not ours")
    if then == "remove":
        assert cli.run("remove", "alpha")[0] == 0 and not weights.exists()
        return
    before = _weights(weights)
    if then == "failed install":
        machines_platform.platform.reply("GET", re.compile(r"/files/.+"), Reply(500, json={"error": "unavailable"}))
    _serve(machines_platform, NEW)
    status, out, _ = cli.run("install", "alpha", "-v", "2.0", "-w", "coco", "long")
    expected = dict(before, **{"coco.weights": OLD})
    del expected[".coco.weights.4242.previous.partial"], expected[".coco.weights.4242.partial"]
    if then == "install":
        assert status == 0, out
        expected.update({"coco.weights": NEW, LONG_NAME: NEW})
    else:
        assert status == 1, out
    assert _weights(weights) == expected


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("call", ["newfstatat", "link,linkat"], ids=["test", "link"])
def test_a_reinstall_that_fails_after_its_record_is_saved_is_undone(cli, machines_platform, engine, call):
    """The first test of the installed file's name (a std::filesystem error) or its second link
    fails: each comes after the record is saved, and each is undone."""
    weights = _offer_two_weights(cli, machines_platform, engine)
    before = _state(cli, engine)
    _serve(machines_platform, NEW)
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(weights / "coco.weights"),
               "-e", "inject={}:error=EACCES:when=1".format(call)]
    done = subprocess.run(command + [ORVEX, "install", "alpha", "-v", "2.0", "-w", "long", "coco"], env=cli.env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 1 and "Permission denied" in done.stdout + done.stderr, done.stdout + done.stderr
    assert _state(cli, engine) == before
