"""connect, ls machine(s) and unregister against the platform emulator and its machine channel,
with dataset jobs sent by the platform while the machine is connected."""
import re

import pytest

from orvex.__internal.connectors import constants
from tests.e2e.orvex_cli import ERROR, Cli, wait_until
from tests.peers.datasets import make_dataset
from tests.peers.platform_datasets import DatasetHost
from tests.peers.platform_machines import PUBLIC_IP, job


@pytest.fixture
def cli(tmp_path, machines_platform):
    token = machines_platform.platform.add_user("ann", "pw")
    env = machines_platform.console_env()
    cli = Cli(tmp_path / "home", env).prepare("ann", token)
    cli.token = token
    return cli


def _connected(cli, machines_platform, *args, connections=1):
    process = cli.start("connect", *args)
    wait_until(lambda: machines_platform.machines or process.poll() is not None, what="the registration")
    assert process.poll() is None, process.communicate()
    uuid = next(iter(machines_platform.machines))
    machines_platform.channel.wait_connected(uuid, connections)
    return process, uuid


def _stored(cli):
    import sqlite3

    with sqlite3.connect(str(cli.home / "orvex.db")) as db:
        return db.execute("select uuid, project_key from machines").fetchall()


def test_connect_list_reconnect_and_unregister(cli, machines_platform):
    process, uuid = _connected(cli, machines_platform)
    registration = machines_platform.platform.requests_to("POST", "/projects/proj-1/machines/")[0]
    details = registration.json()["details"]
    assert {"name", "os", "cpu", "gpus", "disk", "memory", "private_ip"} <= set(details)
    assert details["public_ip"] == PUBLIC_IP and details["memory"] > 0
    assert machines_platform.channel.connections[0] == (uuid, {"uuid": uuid, "token": cli.token})
    assert _stored(cli) == [(uuid, "proj-1")]

    status, out, _ = cli.run("ls", "machine")
    assert status == 0 and re.search(r"^uuid\s+{}$".format(uuid), out, re.M)
    assert re.search(r"^public ip\s+{}$".format(re.escape(PUBLIC_IP)), out, re.M)
    status, out, _ = cli.run("ls", "machines")
    assert status == 0 and re.search(r"^{}\s.*\syes$".format(uuid), out, re.M)

    status, out, _ = cli.run("connect")
    assert status == 1 and out.startswith(ERROR + "this machine is registered already (UUID {}".format(uuid))
    assert _stored(cli) == [(uuid, "proj-1")] and list(machines_platform.machines) == [uuid]

    status, out, _ = Cli.interrupt(process)
    assert status == 0 and "machine disconnected" in out.splitlines()[-1]

    process, again = _connected(cli, machines_platform, "--uuid", uuid, connections=2)
    assert again == uuid and list(machines_platform.machines) == [uuid]
    Cli.interrupt(process)

    status, out, _ = cli.run("unregister")
    assert status == 0 and "machine {} unregistered".format(uuid) in out
    assert machines_platform.machines == {} and _stored(cli) == []
    status, out, _ = cli.run("unregister", uuid)  # no record here, unknown on the platform: an error
    assert status == 1 and out == ERROR + "machine {} not found in project proj-1\n".format(uuid)
    assert cli.run("ls", "machine")[1].endswith("this machine is not registered: orvex connect registers it with a project\n")
    status, out, _ = cli.run("unregister")
    assert status == 1 and out.startswith(ERROR + "this machine is not registered.")
    status, out, _ = cli.run("connect", "--uuid", "m-unknown")
    assert status == 1 and out.startswith(ERROR + "machine m-unknown not found in project proj-1")


def _statuses(messages, channel_name):
    return [m["status"] for _, m in messages if m.get("type") == "status" and m.get("channel_name") == channel_name]


def test_platform_jobs_report_through_a_dropped_channel(cli, machines_platform, tmp_path):
    channel = machines_platform.channel
    with DatasetHost(machines_platform.platform, tmp_path / "served") as host:
        make_dataset(str(tmp_path / "generated"), images=4, width=64, height=48)
        host.load("signs", str(tmp_path / "generated"))
        host.publish("signs")
        process, uuid = _connected(cli, machines_platform)
        where = dict(project_id=7, field_path_name="object-detection", subfield_path_name="detection")
        channel.send_job(uuid, job("pull_dataset", "ch-pull", "signs", **where))
        channel.wait_for(lambda got: _statuses(got, "ch-pull"))
        # The manifest task makes the pull wait: the channel drops meanwhile and comes back.
        channel.drop(uuid)
        channel.wait_connected(uuid, 2)
        got = channel.wait_for(lambda got: len(_statuses(got, "ch-pull")) == 2, timeout=40)
        assert _statuses(got, "ch-pull") == [constants.PULLING_DATASET, constants.DATASET_PULLED]
        copy = cli.home / "object-detection" / "detection" / "datasets" / "signs" / "formats"
        assert set(host.manifest("signs")["files"]) <= {
            str(p.relative_to(copy / "default")) for p in (copy / "default").rglob("*") if p.is_file()}

        channel.send_job(uuid, job("translate_dataset", "ch-yolo", "signs", label_format="yolo_darknet", **where))
        got = channel.wait_for(lambda got: len(_statuses(got, "ch-yolo")) == 2)
        assert _statuses(got, "ch-yolo") == [constants.TRANSLATING_DATASET, constants.DATASET_TRANSLATED]
        assert (copy / "yolo_darknet" / "configuration.yaml").is_file()

        # A format the translator does not know fails before anything is touched.
        (copy / "bogus").mkdir()
        (copy / "bogus" / "keep.txt").write_text("mine")
        channel.send_job(uuid, job("translate_dataset", "ch-bogus", "signs", label_format="bogus", **where))
        got = channel.wait_for(lambda got: any(m.get("channel_name") == "ch-bogus" and m["type"] != "status"
                                               for _, m in got))
        failed = [m for _, m in got if m.get("channel_name") == "ch-bogus"]
        assert [m["type"] for m in failed] == ["status", "job_failed"]
        assert failed[1]["error"] == "unknown format 'bogus': the formats are yolo_darknet and paddleocr"
        assert (copy / "bogus" / "keep.txt").read_text() == "mine"

        # A pull that meets a file it may never fetch ends at once, and the platform hears of it.
        host.put("other", "a.txt", b"a")
        manifest = host.manifest("other")
        manifest["files"]["a.txt"]["url"] = "file:///etc/hostname"
        host.publish("other", manifest)
        channel.send_job(uuid, job("pull_dataset", "ch-file", "other", **where))
        got = channel.wait_for(lambda got: any(m.get("channel_name") == "ch-file" and m["type"] != "status"
                                               for _, m in got), timeout=40)
        failed = [m for _, m in got if m.get("channel_name") == "ch-file"]
        assert [m["type"] for m in failed] == ["status", "job_failed"]
        assert failed[1]["error"] == "couldn't download a.txt from file:///etc/hostname: Unsupported protocol"

        channel.send_job(uuid, job("pull_dataset", "ch-bad", "..", **where))
        got = channel.wait_for(lambda got: any(m.get("channel_name") == "ch-bad" for _, m in got))
        refused = [m for _, m in got if m.get("channel_name") == "ch-bad"]
        assert refused == [{"type": "job_refused", "channel_name": "ch-bad",
                            "error": "the job's dataset '..' is not a plain folder name"}]
        assert not (cli.home / "object-detection" / "detection" / "formats").exists()

        # A translation with no pulled copy to read ends with an error that reaches the platform.
        channel.send_job(uuid, job("translate_dataset", "ch-absent", "absent", **where))
        got = channel.wait_for(lambda got: any(m.get("channel_name") == "ch-absent" and m["type"] != "status"
                                               for _, m in got))
        failed = [m for _, m in got if m.get("channel_name") == "ch-absent"]
        assert [m["type"] for m in failed] == ["status", "job_failed"]
        absent = cli.home / "object-detection" / "detection" / "datasets" / "absent"
        assert failed[1]["error"] == "the input folder {} does not exist".format(absent / "formats" / "default")
        assert not absent.exists()  # nothing made for it
        status, out, _ = Cli.interrupt(process)
        assert status == 0, out


def test_ctrl_c_ends_connect_while_a_pull_job_waits_for_its_manifest(cli, machines_platform, tmp_path):
    channel = machines_platform.channel
    with DatasetHost(machines_platform.platform, tmp_path / "served") as host:
        host.put("signs", "train/images/a.jpg", b"a")
        # The platform never finishes building the manifest.
        host.publish("signs", polls=[{"state": "PROGRESS", "progress": {"percent": 10}, "complete": False}])
        process, uuid = _connected(cli, machines_platform)
        channel.send_job(uuid, job("pull_dataset", "ch-pull", "signs", project_id=7))
        wait_until(lambda: machines_platform.platform.requests_to("GET", re.compile(r"/tasks/[^/]+/")),
                   what="the manifest task's first poll")
        status, out, err = Cli.interrupt(process, timeout=15)
    assert status == 0 and out.splitlines()[-1].endswith("machine disconnected"), out + err
    assert "Task was destroyed" not in err and "Traceback" not in err
    assert _statuses(channel.received, "ch-pull") == [constants.PULLING_DATASET]


def test_unregister_of_a_registration_the_platform_has_dropped_removes_the_record(cli, machines_platform):
    process, uuid = _connected(cli, machines_platform)
    Cli.interrupt(process)
    machines_platform.machines.clear()
    status, out, _ = cli.run("unregister")
    assert status == 0 and "machine {} was not registered on the platform any more".format(uuid) in out
    assert _stored(cli) == []


@pytest.mark.parametrize("message", [None, [1, 2]])
def test_a_message_that_is_no_job_is_ignored_without_a_reconnection(cli, machines_platform, message):
    channel = machines_platform.channel
    process, uuid = _connected(cli, machines_platform)
    channel.send_job(uuid, message)
    channel.send_job(uuid, job("pull_dataset", "ch-bad", ".."))  # answered: the channel still serves jobs
    channel.wait_for(lambda got: any(m.get("channel_name") == "ch-bad" for _, m in got))
    status, out, err = Cli.interrupt(process)
    assert status == 0 and "disconnected\n" not in out.replace("machine disconnected\n", ""), out + err
    assert [u for u, _ in channel.connections] == [uuid]


def test_jobs_whose_names_hold_lone_surrogates_are_refused_and_later_jobs_served(cli, machines_platform):
    channel = machines_platform.channel
    process, uuid = _connected(cli, machines_platform)
    jobs = [
        job("pull_dataset", "ch-dataset", "\udcff"),
        job("translate_dataset", "ch-format", "signs", label_format="yolo\udc80"),
        job("pull_dataset", "ch-field", "signs", field_path_name="\ud800"),
        job("pull_dataset", "ch-\udcfe", "..", subfield_path_name="\udcfe"),
    ]
    for sent in jobs:
        channel.send_job(uuid, sent)
    channel.send_job(uuid, job("pull_dataset", "ch-after", ".."))  # the channel still serves jobs
    names = [sent["channel_name"] for sent in jobs] + ["ch-after"]
    got = channel.wait_for(lambda got: {m.get("channel_name") for _, m in got} >= set(names))
    answers = {m["channel_name"]: m for _, m in got}
    assert all(answers[name]["type"] == "job_refused" for name in names), answers
    assert answers["ch-dataset"]["error"] == "the job's dataset '\\udcff' is not a plain folder name"
    assert answers["ch-format"]["error"] == "the job's label_format 'yolo\\udc80' is not a plain folder name"
    status, out, err = Cli.interrupt(process)
    assert status == 0 and "disconnected\n" not in out.replace("machine disconnected\n", ""), out + err
    assert [u for u, _ in channel.connections] == [uuid]


def test_connect_that_cannot_record_its_registration_withdraws_it(cli, machines_platform):
    import sqlite3

    # Another command holds the database for longer than SQLite waits for it (reads still work).
    holder = sqlite3.connect(str(cli.home / "orvex.db"), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        status, out, err = cli.run("connect")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert (status, err) == (1, "")
    assert out == ERROR + "the registration could not be saved in {} (busy in another command, or not writable): the " \
                          "platform registration was withdrawn, run orvex connect again\n".format(cli.home / "orvex.db")
    assert len(machines_platform.platform.requests_to("POST", "/projects/proj-1/machines/")) == 1
    assert machines_platform.machines == {} and _stored(cli) == []
