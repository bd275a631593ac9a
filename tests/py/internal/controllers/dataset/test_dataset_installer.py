"""DatasetInstaller against the platform emulator, its manifest task and nginx serving the files."""
import asyncio
import concurrent.futures
import contextlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import urllib.parse

import pytest

from orvex.__internal.connectors import constants
from orvex.__internal.controllers.dataset import setup
from orvex.__internal.utils import http
from tests.peers.datasets import make_dataset
from tests.peers.platform import Reply
from tests.peers.platform_datasets import DatasetHost
from tests.peers.stalling import Stalling

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))))
TOKEN = "tok-data"
STATUS = "\x1b[1m\x1b[36m[orvex]\x1b[0m "
ERROR = "\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m "
# What a complete copy holds besides the dataset's files (the lock file stays: see the lock test).
OWN_FILES = {"manifest.json", "configuration.yaml", ".pull.lock"}
JOB = {"project_id": 7, "dataset": "signs", "field_path_name": "object-detection", "subfield_path_name": "detection"}


@contextlib.contextmanager
def hosting(platform, root, monkeypatch):
    platform.add_user("ann", "pw", TOKEN)
    monkeypatch.setattr(http, "accounts_persistance", types.SimpleNamespace(at_least_one_exists=lambda: True))
    monkeypatch.setattr(http, "user_auth", types.SimpleNamespace(get_authorization_token=lambda: TOKEN))
    with DatasetHost(platform, root) as served:
        yield served


@pytest.fixture
def host(platform, tmp_path, monkeypatch):
    with hosting(platform, tmp_path / "served", monkeypatch) as served:
        yield served


@pytest.fixture
def quick_manifest(monkeypatch, host):
    """The manifest task skipped: the installer gets the address of the last published manifest
    at once (the task and its 5 s polls have their own tests)."""
    published = {}
    original = host.publish

    def publish(name, manifest=None, polls=None):
        published[name] = original(name, manifest, polls)
        return published[name]

    monkeypatch.setattr(host, "publish", publish)
    monkeypatch.setattr(setup, "dataset_connector",
                        types.SimpleNamespace(get_dataset_manifest_url=lambda project_id, dataset: published[dataset]))
    return host


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


def copy_folder(home):
    return home / "object-detection" / "detection" / "datasets" / "signs" / "formats" / "default"


def pull(loop, job=JOB, remote=None, **options):
    installer = setup.DatasetInstaller(dict(job) if remote else types.SimpleNamespace(**job), remote, **options)
    loop.run_until_complete(installer.install())
    loop.run_until_complete(installer.task)
    return installer


def summary(out):
    return out[out.index("dataset pulled successfully"):].split("\n")[1:7]


def local_files(folder):
    return {os.path.relpath(os.path.join(base, name), folder).replace(os.sep, "/")
            for base, _, names in os.walk(folder) for name in names}


def test_first_pull_then_a_pull_after_changes(host, loop, orvex_home, tmp_path, capsys):
    make_dataset(str(tmp_path / "generated"), images=12, width=64, height=48)
    host.load("signs", str(tmp_path / "generated"))
    host.publish("signs")
    installer = pull(loop)
    copy = copy_folder(orvex_home)
    manifest = host.manifest("signs")
    assert local_files(copy) == set(manifest["files"]) | OWN_FILES
    for key in manifest["files"]:
        assert (copy / key).read_bytes() == open(host.file_path("signs", key), "rb").read()
    assert json.loads((copy / "manifest.json").read_text()) == manifest
    assert "name: signs\nnc: 3\n" in (copy / "configuration.yaml").read_text()
    assert installer.installing is False and installer.files_downloading_count == 0
    out = capsys.readouterr().out
    assert STATUS + "creating signs dataset manifest:" in out
    assert STATUS + "downloading signs dataset manifest:" in out
    assert STATUS + "pulling signs dataset:\n\n" in out
    assert summary(out) == ["", "{} new".format(len(manifest["files"])), "0 deleted", "0 modified", "", ""]

    # The platform changes two files, removes three (one already gone locally), adds one.
    keys = sorted(manifest["files"])
    host.put("signs", keys[0], b"changed 0")
    host.put("signs", keys[1], b"changed 1")
    for key in keys[2:5]:
        host.remove("signs", key)
    os.remove(copy / keys[4])
    host.put("signs", "extra/deep/new.bin", b"new")
    (copy / keys[6]).unlink()  # unchanged on the platform and gone locally: not fetched again
    host.publish("signs")
    sent = []

    async def send_status(status, channel):
        sent.append((status, channel))

    installer = pull(loop, remote={"send_status": send_status, "channel_name": "ch"})
    assert sent == [(constants.PULLING_DATASET, "ch"), (constants.DATASET_PULLED, "ch")]
    assert (copy / keys[0]).read_bytes() == b"changed 0"
    assert (copy / "extra" / "deep" / "new.bin").read_bytes() == b"new"
    assert not any((copy / key).exists() for key in keys[2:5] + [keys[6]])
    assert not (copy / "old_manifest.json").exists()
    assert summary(capsys.readouterr().out) == ["", "1 new", "2 deleted", "2 modified", "", ""]


def test_a_manifest_that_would_write_outside_the_copy_stops_the_pull(quick_manifest, loop, orvex_home, tmp_path):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    manifest = host.manifest("signs")
    manifest["files"]["../../../../escape.txt"] = manifest["files"]["a.txt"]
    host.publish("signs", manifest)
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    with pytest.raises(ValueError, match="leads out of the dataset folder"):
        loop.run_until_complete(installer.task)
    copy = copy_folder(orvex_home)
    assert not (copy / "a.txt").exists()
    assert not list(orvex_home.rglob("escape.txt")) and not (tmp_path / "escape.txt").exists()
    assert not (copy / "manifest.json").exists()  # a manifest that was refused is not kept


@pytest.mark.parametrize("manifest, error, message", [
    ({"classes": []}, KeyError, "'files'"),
    ({"classes": [], "files": {"a.txt": {"etag": 1}}}, KeyError, "'url'"),
    ({"classes": [], "files": {"a.txt": {"url": "{url}"}}}, KeyError, "'etag'"),
    ({"files": {"a.txt": {"url": "{url}", "etag": 1}}}, KeyError, "'classes'"),
    ({"classes": [], "files": {"a\u0000.txt": {"url": "{url}", "etag": 1}}}, ValueError, "embedded null byte"),
    ('{"classes": [], "files": {"a.txt": {"url"', "JSONFileParseError", "couldn't parse json data from "),
])
def test_a_manifest_the_pull_cannot_use_ends_it_before_any_file(quick_manifest, loop, orvex_home, manifest, error,
                                                                message):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    url = host.manifest("signs")["files"]["a.txt"]["url"]
    text = json.dumps(manifest) if isinstance(manifest, dict) else manifest
    address = host.publish("signs", {})
    served = os.path.join(host.root, *urllib.parse.unquote(address[len(host.url) + 1:]).split("/"))
    with open(served, "w") as f:
        f.write(text.replace("{url}", url))
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    with pytest.raises(Exception) as raised:
        loop.run_until_complete(installer.task)
    expected = error if isinstance(error, str) else error.__name__
    assert type(raised.value).__name__ == expected and str(raised.value).startswith(message)
    copy = copy_folder(orvex_home)
    assert local_files(copy) <= {"configuration.yaml", ".pull.lock"}  # nothing fetched, no manifest kept


@pytest.mark.parametrize("key, message", [
    ("old_manifest.json", 'dataset file path "old_manifest.json" names a file the pulled copy keeps for itself'),
    ("configuration.yaml", 'dataset file path "configuration.yaml" names a file the pulled copy keeps for itself'),
    ("manifest.json/x", 'dataset file path "manifest.json/x" names a file the pulled copy keeps for itself'),
    (".pull.lock", 'dataset file path ".pull.lock" names a file the pulled copy keeps for itself'),
    ("train/.a.jpg.part", 'dataset file path "train/.a.jpg.part" names a file the pulled copy keeps for itself'),
    ("b\udcff.txt", 'dataset file path "b\\udcff.txt" holds a lone surrogate: it names no file'),
])
def test_keys_naming_the_copys_own_files_are_refused_before_anything_changes(quick_manifest, loop, orvex_home,
                                                                             capsys, key, message):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    host.publish("signs")
    pull(loop)
    copy = copy_folder(orvex_home)
    before = {name: (copy / name).read_bytes() for name in local_files(copy)}
    manifest = host.manifest("signs")
    manifest["files"][key] = manifest["files"]["a.txt"]
    manifest["files"]["a.txt"] = dict(manifest["files"]["a.txt"], etag="changed")
    host.publish("signs", manifest)
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    with pytest.raises(ValueError) as raised:
        loop.run_until_complete(installer.task)
    assert str(raised.value) == message
    # The earlier manifest is set aside as a pull does; nothing else changed.
    before["old_manifest.json"] = before.pop("manifest.json")
    assert {name: (copy / name).read_bytes() for name in local_files(copy)} == before
    host.publish("signs")
    capsys.readouterr()
    pull(loop)
    assert_copy_is_the_platforms(host, copy)
    assert summary(capsys.readouterr().out)[1:4] == ["0 new", "0 deleted", "0 modified"]


@pytest.mark.parametrize("field, value", [("dataset", ".."), ("field_path_name", "/tmp"), ("subfield_path_name", "a/../..")])
def test_refused_folder_components_end_the_pull_before_any_request(host, loop, orvex_home, field, value):
    installer = setup.DatasetInstaller(types.SimpleNamespace(**dict(JOB, **{field: value})))
    loop.run_until_complete(installer.install())
    with pytest.raises(ValueError):
        loop.run_until_complete(installer.task)
    assert host.platform.requests == [] and not orvex_home.exists()


def test_a_manifest_url_that_never_comes(monkeypatch, loop, orvex_home, capsys):
    calls = []
    monkeypatch.setattr(setup, "dataset_connector", types.SimpleNamespace(
        get_dataset_manifest_url=lambda project_id, dataset: calls.append(dataset) or ""))
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB), max_tries=2)
    loop.run_until_complete(installer.install())
    with pytest.raises(RuntimeError, match="couldn't get the manifest of the signs dataset"):
        loop.run_until_complete(installer.task)
    assert calls == ["signs", "signs"]
    # The second failure says why.
    assert [line for line in capsys.readouterr().out.splitlines() if "manifest creation error" in line] == [
        ERROR + "manifest creation error. Trying again...",
        ERROR + "manifest creation error (no manifest address). Trying again..."]
    assert not orvex_home.exists()


MANIFEST_ROUTE = re.compile(r"/projects/[^/]+/datasets/image/.+/manifest/")


@pytest.mark.parametrize("cause", ["refused", "file", "ftp"])
def test_a_cause_that_waiting_cannot_clear_ends_the_pull_at_once_naming_it(host, loop, orvex_home, capsys,
                                                                           monkeypatch, cause):
    if cause == "refused":
        host.platform.reply("GET", MANIFEST_ROUTE, Reply(404, json={"error": "no dataset signs in project 7"}))
        expected = "couldn't get the manifest of the signs dataset from the platform: no dataset signs in project 7"
    else:
        address = {"file": "file:///etc/hostname", "ftp": "ftp://127.0.0.1:9/manifest.json"}[cause]
        monkeypatch.setattr(setup, "dataset_connector",
                            types.SimpleNamespace(get_dataset_manifest_url=lambda project_id, dataset: address))
        expected = "couldn't download the manifest of the signs dataset from {}: ".format(address)
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB), max_tries=100)
    loop.run_until_complete(installer.install())
    start = time.monotonic()
    with pytest.raises(RuntimeError) as ended:
        loop.run_until_complete(installer.task)
    assert time.monotonic() - start < 5  # not 100 tries of a second each
    assert str(ended.value).startswith(expected) and "\n" not in str(ended.value)
    if cause != "refused":
        assert cause in str(ended.value).lower()  # libcurl's word for the scheme it refuses
    out = capsys.readouterr().out
    assert "Trying again" not in out and "Retrying" not in out
    assert len(host.platform.requests_to("GET", MANIFEST_ROUTE)) == (1 if cause == "refused" else 0)


def test_a_failing_manifest_request_is_tried_again_saying_why_from_its_second_retry(host, loop, orvex_home, capsys):
    host.put("signs", "a.txt", b"a")
    host.platform.reply_once("GET", MANIFEST_ROUTE, Reply(500), Reply(503))
    host.publish("signs", polls=[{"state": "SUCCESS", "result": None, "complete": True}])
    host.publish("signs")
    pull(loop)
    assert (copy_folder(orvex_home) / "a.txt").read_bytes() == b"a"
    lines = [line for line in capsys.readouterr().out.splitlines() if "manifest creation error" in line]
    assert lines[0] == ERROR + "manifest creation error. Trying again..."
    assert lines[1] == ERROR + "manifest creation error (an unkown error occured in our servers. If this keeps " \
        "happening, please contact us at {}). Trying again...".format(constants_contact())
    assert lines[2:] == [ERROR + "manifest creation error (no manifest address). Trying again..."]


def constants_contact():
    from orvex.__internal.connectors import config
    return config.CONTACT_EMAIL


def test_a_second_install_while_a_pull_runs_is_refused(quick_manifest, loop, orvex_home):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    host.publish("signs")
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    first = installer.task
    with pytest.raises(RuntimeError, match="already running"):
        loop.run_until_complete(installer.install())
    loop.run_until_complete(first)
    assert installer.task is first and installer.installing is False
    assert (copy_folder(orvex_home) / "a.txt").read_bytes() == b"a"


# Runs in a process of its own: Ctrl-C (SIGINT) and a limit on file sizes act on the whole process.
SCRIPT = """
import asyncio, json, os, resource, signal, sys, threading, types, urllib.request
from orvex.__internal.controllers.dataset import setup

manifest_url, mode = sys.argv[1], sys.argv[2]
setup.dataset_connector = types.SimpleNamespace(get_dataset_manifest_url=lambda p, d: manifest_url)
if mode == "small-files":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
if mode == "interrupt":
    # Ctrl-C once the downloads run and keep failing.
    threading.Timer(1.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
installer = setup.DatasetInstaller(types.SimpleNamespace(**json.loads(sys.argv[-1])), max_tries=2)
loop.run_until_complete(installer.install())
try:
    loop.run_until_complete(installer.task)
    print("RESULT ok")
except BaseException as error:
    print("RESULT", type(error).__name__, error)
"""


def start_pull_process(home, manifest_url, mode, *extra):
    env = dict(os.environ, ORVEX_HOME=str(home), PYTHONPATH=ROOT)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCRIPT), manifest_url, mode, *extra,
                             json.dumps(JOB)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def run_pull_process(home, manifest_url, mode, *extra):
    process = start_pull_process(home, manifest_url, mode, *extra)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    return out


def test_ctrl_c_during_failing_downloads_then_a_pull_that_completes(quick_manifest, loop, orvex_home, capsys):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    host.put("signs", "b.txt", b"b")
    address = host.publish("signs")
    os.remove(host.file_path("signs", "b.txt"))  # the platform lists it, nginx answers 404
    out = run_pull_process(orvex_home, address, "interrupt")
    assert out.splitlines()[-1] == "RESULT Exception download cancelled"
    assert "dataset pulled successfully" not in out
    copy = copy_folder(orvex_home)
    assert not (copy / "manifest.json").exists()  # the unfinished pull claims nothing

    # The file comes back while the next pull waits 5 s to try it again.
    loop.call_later(1, host.put, "signs", "b.txt", b"b")
    pull(loop)
    assert (copy / "b.txt").read_bytes() == b"b" and (copy / "a.txt").read_bytes() == b"a"
    assert summary(capsys.readouterr().out)[1:4] == ["2 new", "0 deleted", "0 modified"]


# The pull never resumes, but its downloads hold partial replies to the same checks: one that
# is no whole file is a failed download, tried again, never a file taken as complete.
@pytest.mark.parametrize(
    "first",
    [
        Reply(206, body=b"01234", headers={"Content-Range": "bytes 0-4/10"}),  # short of the end
        Reply(206, body=b"01234", headers={"Content-Range": "bytes 0-9/10"}, announce_length=False),  # body short
        Reply(200, body=b"0123456789", announce_length=False,
              headers=[("Content-Length", "5"), ("Content-Length", "10")]),  # two lengths
    ],
    ids=["range-short", "body-short", "two-lengths"],
)
def test_a_reply_that_is_no_whole_file_is_tried_again(quick_manifest, platform, loop, orvex_home, capsys, first):
    host = quick_manifest
    host.put("signs", "a.txt", b"0123456789")
    manifest = host.manifest("signs")
    manifest["files"]["a.txt"]["url"] = platform.url + "/a.txt"
    platform.route("GET", "/a.txt", lambda request: Reply(200, body=b"0123456789"))
    platform.reply_once("GET", "/a.txt", first)
    host.publish("signs", manifest)
    pull(loop)
    assert (copy_folder(orvex_home) / "a.txt").read_bytes() == b"0123456789"
    assert len(platform.requests_to("GET", "/a.txt")) == 2


def test_a_manifest_write_that_fails_leaves_the_previous_state(quick_manifest, loop, orvex_home, capsys):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    host.put("signs", "b.txt", b"b")
    host.publish("signs")
    pull(loop)
    copy = copy_folder(orvex_home)
    previous = (copy / "manifest.json").read_bytes()

    host.put("signs", "a.txt", b"changed")
    for i in range(40):
        host.put("signs", "more/file-{}.txt".format(i), b"m")
    address = host.publish("signs")
    out = run_pull_process(orvex_home, address, "small-files", str(len(previous) + 200))
    # A file too large for the process's limit: waiting cannot clear it, so the first failure ends
    # the pull, naming the cause.
    last = out.splitlines()[-1]
    assert last.startswith("RESULT RuntimeError couldn't download the manifest of the signs dataset from http")
    assert "File too large" in last
    assert "download error" not in out
    assert not (copy / "manifest.json").exists()  # no half-written manifest
    assert (copy / "old_manifest.json").read_bytes() == previous
    assert (copy / "a.txt").read_bytes() == b"a"

    # The next pull compares against the last complete state.
    capsys.readouterr()
    pull(loop)
    assert (copy / "a.txt").read_bytes() == b"changed"
    assert summary(capsys.readouterr().out)[1:4] == ["40 new", "0 deleted", "1 modified"]
    assert not (copy / "old_manifest.json").exists()


def assert_copy_is_the_platforms(host, copy):
    files = host.manifest("signs")["files"]
    assert local_files(copy) == set(files) | OWN_FILES
    for key in files:
        assert (copy / key).read_bytes() == open(host.file_path("signs", key), "rb").read(), key


def kill_midway(host, home, slow_key, done_keys):
    """Publishes the dataset with `slow_key` served slowly, and kills the pull (SIGKILL) once the
    files of `done_keys` are in place and some of `slow_key` is written."""
    copy = copy_folder(home)
    manifest = host.manifest("signs")
    record = manifest["files"][slow_key]
    record["url"] = record["url"].replace(host.url, host.url + "/slow", 1)
    process = start_pull_process(home, host.publish("signs", manifest), "plain")
    name = slow_key.rsplit("/", 1)[-1]

    def writing():
        # The file being fetched: open in the pull, unnamed or under its partial name.
        for fd in os.listdir("/proc/{}/fd".format(process.pid)):
            try:
                target = os.readlink("/proc/{}/fd/{}".format(process.pid, fd))
                folder, entry = os.path.split(target)
                if folder == str((copy / slow_key).parent) and (name in entry or entry.startswith("#")) and \
                        os.stat("/proc/{}/fd/{}".format(process.pid, fd)).st_size > 0:
                    return True
            except OSError:
                pass  # closed meanwhile
        return False

    def midway():
        assert process.poll() is None, process.communicate()
        started = writing()
        return started and all((copy / key).is_file() and (copy / key).read_bytes() ==
                               open(host.file_path("signs", key), "rb").read() for key in done_keys)

    deadline = time.monotonic() + 30
    while not midway():
        assert time.monotonic() < deadline, "the pull never got midway"
        time.sleep(0.02)
    process.kill()
    process.communicate()
    host.publish("signs")  # the next pull: every file served at full speed


def test_a_pull_killed_midway_then_a_pull_that_completes(quick_manifest, loop, orvex_home, capsys):
    host = quick_manifest
    copy = copy_folder(orvex_home)

    small = ["train/images/s{}.jpg".format(i) for i in range(4)]
    for key in small:
        host.put("signs", key, key.encode() * 50)
    host.put("signs", "train/images/big.jpg", os.urandom(2 << 20))
    kill_midway(host, orvex_home, "train/images/big.jpg", small)
    capsys.readouterr()
    pull(loop)
    assert_copy_is_the_platforms(host, copy)
    assert summary(capsys.readouterr().out)[1:4] == ["5 new", "0 deleted", "0 modified"]

    # A later pull: one file changed, one gone, two new (one large); killed, then pulled again.
    host.put("signs", small[0], b"changed")
    host.remove("signs", small[1])
    host.put("signs", "train/images/s9.jpg", b"new")
    host.put("signs", "train/images/big2.jpg", os.urandom(2 << 20))
    kill_midway(host, orvex_home, "train/images/big2.jpg", [small[0], "train/images/s9.jpg"])
    pull(loop)
    assert_copy_is_the_platforms(host, copy)
    assert summary(capsys.readouterr().out)[1:4] == ["2 new", "1 deleted", "1 modified"]


@pytest.mark.parametrize("earlier", [False, True])
def test_a_file_being_fetched_when_a_pull_was_killed_then_removed_leaves_nothing(
        quick_manifest, loop, orvex_home, capsys, earlier):
    host = quick_manifest
    copy = copy_folder(orvex_home)
    host.put("signs", "a.txt", b"a")
    if earlier:  # a complete pull first: the killed one had an earlier manifest to compare with
        host.publish("signs")
        pull(loop)
    host.put("signs", "train/images/big.jpg", os.urandom(2 << 20))
    kill_midway(host, orvex_home, "train/images/big.jpg", ["a.txt"])
    host.remove("signs", "train/images/big.jpg")
    host.publish("signs")
    pull(loop)
    assert_copy_is_the_platforms(host, copy)  # no partial file of big.jpg left behind


@pytest.mark.parametrize("damaged", ["manifest.json", "old_manifest.json"])
def test_an_unreadable_earlier_manifest_counts_as_none(quick_manifest, loop, orvex_home, capsys, damaged):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    host.put("signs", "b/c.txt", b"c")
    host.publish("signs")
    pull(loop)
    copy = copy_folder(orvex_home)
    text = (copy / "manifest.json").read_text()
    (copy / "manifest.json").unlink()
    (copy / damaged).write_text(text[:len(text) // 2])  # cut short, as a kill during its write leaves it
    (copy / "a.txt").write_bytes(b"half")
    host.put("signs", "d.txt", b"d")
    host.publish("signs")
    capsys.readouterr()
    pull(loop)
    out = capsys.readouterr().out
    assert out.count(ERROR) == 1
    # Either way it is read as old_manifest.json (a manifest.json is moved there first).
    assert ERROR + "couldn't read the earlier manifest {}: every file is fetched again\n".format(
        copy / "old_manifest.json") in out
    assert_copy_is_the_platforms(host, copy)
    assert summary(out)[1:4] == ["3 new", "0 deleted", "0 modified"]


def test_an_empty_dataset_and_a_manifest_that_did_not_change(quick_manifest, loop, orvex_home, capsys):
    host = quick_manifest
    host.publish("signs", {"classes": [], "files": {}})
    installer = pull(loop)
    out = capsys.readouterr().out
    assert STATUS + "signs dataset pulled successfully in less than a second:" in out
    assert summary(out)[1:4] == ["0 new", "0 deleted", "0 modified"]
    assert installer.installing is False

    host.put("signs", "a/b.txt", b"b")
    host.publish("signs")
    pull(loop)
    capsys.readouterr()
    os.utime(copy_folder(orvex_home) / "a" / "b.txt", (1, 1))
    host.publish("signs")  # the same manifest again: nothing is fetched
    pull(loop)
    assert summary(capsys.readouterr().out)[1:4] == ["0 new", "0 deleted", "0 modified"]
    assert os.stat(copy_folder(orvex_home) / "a" / "b.txt").st_mtime == 1


def test_download_file_releases_its_slot(quick_manifest, loop, tmp_path):
    host = quick_manifest
    host.put("signs", "one.bin", b"x" * 3000)
    url = host.manifest("signs")["files"]["one.bin"]["url"]
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    installer.files_downloading_count = 1
    installer.download_flag = asyncio.Event()
    bar = types.SimpleNamespace(n=0, update=lambda count: setattr(bar, "n", bar.n + count))
    loop.run_until_complete(installer.download_file(url, str(tmp_path / "one.bin"), pbar=bar))
    assert (tmp_path / "one.bin").read_bytes() == b"x" * 3000
    assert installer.files_downloading_count == 0 and installer.download_flag.is_set() and bar.n == 1


@pytest.fixture
def memory_folder(tmp_path):
    """A scratch folder in memory where the machine has one (/dev/shm): hundreds of thousands of
    small files are made and removed there in seconds, where a disk may take minutes to free them."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else str(tmp_path)
    folder = tempfile.mkdtemp(prefix="orvex-pull-", dir=base)
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.timeout(600)
def test_a_dataset_of_200000_files_then_a_pull_after_changes(platform, memory_folder, monkeypatch, loop, capsys):
    home = memory_folder / "home"
    monkeypatch.setenv("ORVEX_HOME", str(home))
    copy = copy_folder(home)
    count = 200000
    keys = ["{}/images/{:06d}.jpg".format(("train", "valid", "test")[i % 3], i) for i in range(count)]
    with hosting(platform, memory_folder / "served", monkeypatch) as host:
        address = []
        monkeypatch.setattr(setup, "dataset_connector",
                            types.SimpleNamespace(get_dataset_manifest_url=lambda project_id, dataset: address[-1]))
        for key in keys:
            host.put("signs", key, key.encode())
        address.append(host.publish("signs"))
        pull(loop)
        assert summary(capsys.readouterr().out)[1:4] == ["{} new".format(count), "0 deleted", "0 modified"]
        sample = [keys[i] for i in random.Random(3).sample(range(count), 2000)]
        for key in sample:
            assert (copy / key).read_bytes() == key.encode()

        changed, removed = set(keys[:count // 100]), set(keys[-count // 100:])
        for key in changed:
            host.put("signs", key, b"changed " + key.encode())
        for key in removed:
            host.remove("signs", key)
        address.append(host.publish("signs"))
        pull(loop)
        assert summary(capsys.readouterr().out)[1:4] == ["0 new", "{} deleted".format(len(removed)),
                                                         "{} modified".format(len(changed))]
        assert sum(len(names) for _, _, names in os.walk(copy)) == count - len(removed) + len(OWN_FILES)
        for key in sample:
            if key in removed:
                assert not (copy / key).exists()
            else:
                assert (copy / key).read_bytes() == (b"changed " if key in changed else b"") + key.encode()


def copy_contents(copy):
    return {key: (copy / key).read_bytes() for key in local_files(copy) - OWN_FILES}


def platform_contents(host, manifest=None):
    files = (manifest or host.manifest("signs"))["files"]
    return {key: open(host.file_path("signs", key), "rb").read() for key in files}


SMALL = ["train/images/s{:02d}.jpg".format(i) for i in range(20)]
BIG = "train/images/big.jpg"


@pytest.mark.parametrize("then", ["changed back", "shrunk", "grown"])
@pytest.mark.parametrize("killed", ["first pull", "re-pull"])
def test_a_killed_pull_then_a_changed_dataset(quick_manifest, loop, orvex_home, capsys, killed, then):
    """Whatever a killed pull had replaced or added, the next pull makes the copy the platform's,
    byte for byte, and the one after that finds nothing to do."""
    host = quick_manifest
    copy = copy_folder(orvex_home)
    for key in SMALL:
        host.put("signs", key, b"first " + key.encode() * 40)
    earlier = host.manifest("signs")
    earlier_bytes = platform_contents(host)
    if killed == "re-pull":
        host.publish("signs")
        pull(loop)
        for key in SMALL:  # every file changes: the killed pull replaces them all
            host.put("signs", key, b"second " + key.encode() * 40)
    host.put("signs", BIG, os.urandom(2 << 20))
    kill_midway(host, orvex_home, BIG, SMALL)
    assert (copy / ".pull-in-flux").exists() and not (copy / "manifest.json").exists()
    assert (copy / "old_manifest.json").exists() == (killed == "re-pull")

    host.remove("signs", BIG)
    if then == "changed back":
        # The platform serves the earlier files again under their earlier etags.
        for key, content in earlier_bytes.items():
            with open(host.file_path("signs", key), "wb") as f:
                f.write(content)
        published, expected = earlier, earlier_bytes
    else:
        if then == "shrunk":
            for key in SMALL[::2]:
                host.remove("signs", key)
        else:
            for i in range(5):
                host.put("signs", "valid/images/n{}.jpg".format(i), b"new %d" % i)
        published, expected = None, platform_contents(host)
    host.publish("signs", published)
    capsys.readouterr()
    pull(loop)
    assert copy_contents(copy) == expected
    assert not (copy / ".pull-in-flux").exists() and not (copy / "old_manifest.json").exists()
    host.publish("signs", published)
    pull(loop)
    assert summary(capsys.readouterr().out.split("pulled successfully", 1)[1])[1:4] == [
        "0 new", "0 deleted", "0 modified"]
    assert copy_contents(copy) == expected


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 1 MiB (a tmpfs mounted for the test)."""
    folder = tmp_path / "small"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("mounting a small tmpfs was refused: " + (mounted.stderr.strip() or "no reason given"))
    yield folder
    subprocess.run(["umount", "-l", str(folder)])


@pytest.mark.parametrize("case", ["no space", "name too long", "copy deleted", "file scheme"])
def test_errors_that_waiting_cannot_clear_end_the_pull_with_one_line(request, quick_manifest, loop, monkeypatch,
                                                                      orvex_home, case):
    host = quick_manifest
    home = orvex_home
    host.put("signs", "a.txt", b"a")
    key = "big.bin"
    if case == "no space":
        home = request.getfixturevalue("small_disk") / "home"
        monkeypatch.setenv("ORVEX_HOME", str(home))
        host.put("signs", key, os.urandom(2 << 20))
    elif case == "name too long":
        key = "b/" + "n" * 300
        host.put("signs", "b/long", b"content")
    else:
        host.put("signs", key, os.urandom(200 << 10))
    manifest = host.manifest("signs")
    if case == "name too long":
        manifest["files"][key] = manifest["files"].pop("b/long")
    elif case == "copy deleted":
        record = manifest["files"][key]
        record["url"] = record["url"].replace(host.url, host.url + "/slow", 1)
    elif case == "file scheme":
        manifest["files"][key]["url"] = "file:///etc/hostname"
    host.publish("signs", manifest)
    copy = copy_folder(home)
    if case == "copy deleted":
        loop.call_later(1, shutil.rmtree, str(copy))
    started = time.monotonic()
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    with pytest.raises(RuntimeError) as raised:
        loop.run_until_complete(installer.task)
    assert time.monotonic() - started < 30  # not tried again and again
    message = str(raised.value)
    assert "\n" not in message
    expected = {
        "no space": "couldn't write {}: No space left on device".format(copy / key),
        # A key is shown by its first 200 characters.
        "name too long": "couldn't write {}...: File name too long".format(copy / key[:200]),
        "copy deleted": "couldn't write {}: No such file or directory".format(copy / key),
        "file scheme": "couldn't download big.bin from file:///etc/hostname: Unsupported protocol",
    }[case]
    assert message == expected
    assert not (copy / "manifest.json").exists()


def test_two_pulls_of_one_copy_at_once(quick_manifest, loop, orvex_home):
    host = quick_manifest
    for key in SMALL:
        host.put("signs", key, key.encode())
    host.put("signs", BIG, os.urandom(256 << 10))
    manifest = host.manifest("signs")
    record = manifest["files"][BIG]
    record["url"] = record["url"].replace(host.url, host.url + "/slow", 1)
    address = host.publish("signs", manifest)
    first = start_pull_process(orvex_home, address, "plain")
    copy = copy_folder(orvex_home)
    deadline = time.monotonic() + 30
    while not all((copy / key).exists() for key in SMALL):  # the first pull is on its way
        assert time.monotonic() < deadline and first.poll() is None
        time.sleep(0.02)
    second = start_pull_process(orvex_home, address, "plain")
    outs = [process.communicate(timeout=60) for process in (first, second)]
    assert [out.splitlines()[-1] for out, _ in outs] == ["RESULT ok", "RESULT ok"], outs
    waiting = "another pull of the signs dataset is running in {}: waiting for it to end".format(copy)
    assert STATUS + waiting in outs[1][0] and waiting not in outs[0][0]
    assert outs[1][0].index(waiting) < outs[1][0].index("downloading signs dataset manifest")
    assert copy_contents(copy) == platform_contents(host, manifest)
    assert summary(outs[1][0])[1:4] == ["0 new", "0 deleted", "0 modified"]


# ---------------------------------------------------------------------------------------------
# Key spellings, held against what the kernel makes of them below the copy

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

COPY_NAMES = {"manifest.json", "old_manifest.json", "configuration.yaml", ".pull-in-flux", ".pull.lock"}
TARGETS = sorted(COPY_NAMES) + [".manifest.json.part", ".pull-in-flux.part", "d/.e.txt.part", "configuration.yaml/x",
                                "a.txt", "d/e.txt", "d/f/g.bin", ".hidden", "d/..e", "..."]


@st.composite
def spelling(draw, target, steps_up=True):
    """`target` written another way: "." and empty segments anywhere, now and then a step up
    (`..` or `x/..`), a trailing "/" or "/."."""
    noise = st.lists(st.sampled_from(["", ".", "..", "x/.."] if steps_up else ["", "."]), max_size=2)
    segments = []
    for segment in target.split("/"):
        for extra in draw(noise):
            segments += extra.split("/")
        segments.append(segment)
    if draw(st.integers(0, 9)) == 0:
        segments.append(draw(st.sampled_from(["", "."])))
    return "/".join(segments)


def kernel_view(copy, key):
    """"out", "no file", "own" (one of the copy's own files or staging names, or below one), or
    the path below the copy the kernel opens for `key` joined to it."""
    segments = key.split("/")
    if ".." in segments:
        return "out"
    if segments[-1] in ("", "."):
        return "no file"
    relative = os.path.relpath(os.path.realpath(os.path.join(str(copy), *segments)), os.path.realpath(str(copy)))
    parts = relative.split(os.sep)
    if parts[0] in COPY_NAMES or any(p.startswith(".") and p.endswith(".part") and len(p) > 6 for p in parts):
        return "own"
    return "/".join(parts)


def files_of(copy):
    return {name: (copy / name).read_bytes() for name in local_files(copy)}


def refused_pull(loop, copy):
    """A pull that must be refused: the error, and that nothing but the set-aside manifest changed."""
    before = files_of(copy)
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    with pytest.raises(ValueError) as raised:
        loop.run_until_complete(installer.task)
    if "manifest.json" in before:
        before["old_manifest.json"] = before.pop("manifest.json")
    assert files_of(copy) == before
    return str(raised.value)


@pytest.fixture
def spelled(quick_manifest, loop, orvex_home):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    host.put("signs", "src.bin", b"content")
    host.publish("signs", {"classes": [], "files": {}})
    pull(loop)
    record = host.manifest("signs")["files"]["src.bin"]
    counter = iter(range(1 << 30))

    def publish(keys):
        host.publish("signs", {"classes": [], "files": {
            key: dict(record, etag=next(counter)) for key in keys}})

    return types.SimpleNamespace(publish=publish, copy=copy_folder(orvex_home))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=st.sampled_from(TARGETS).flatmap(spelling))
def test_a_key_is_checked_as_the_kernel_reads_it(spelled, loop, key):
    seen = kernel_view(spelled.copy, key)
    spelled.publish(["z.txt", key])
    if seen in ("out", "no file", "own"):
        message = refused_pull(loop, spelled.copy)
        shown = json.dumps(key)
        assert message == {
            "out": "dataset file path {} leads out of the dataset folder",
            "no file": "dataset file path {} names no file",
            "own": "dataset file path {} names a file the pulled copy keeps for itself",
        }[seen].format(shown)
        return
    pull(loop)
    # The kernel's own reading of the key finds the file, at the place expected.
    assert open(os.path.join(str(spelled.copy), *key.split("/")), "rb").read() == b"content"
    assert set(local_files(spelled.copy)) == {"z.txt", seen} | OWN_FILES


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), folder=st.sampled_from(["a", "d/e", "x.txt"]), inner=st.sampled_from(["b", "c/f.bin"]))
def test_a_key_that_names_a_folder_of_another_or_the_same_file_is_refused(spelled, loop, data, folder, inner):
    """`a` and `a/b` (or two spellings of one file) in any spelling and order: refused before anything changes."""
    first = data.draw(spelling(folder, steps_up=False), "first")
    second = data.draw(spelling(folder + "/" + inner if data.draw(st.booleans()) else folder, steps_up=False),
                       "second")
    views = [kernel_view(spelled.copy, key) for key in (first, second)]
    if "no file" in views or first == second:
        return
    keys = [first, second] if data.draw(st.booleans()) else [second, first]
    spelled.publish(keys)
    message = refused_pull(loop, spelled.copy)
    if views[0] == views[1]:
        assert message == "dataset file paths {} and {} name the same file".format(*map(json.dumps, keys))
    else:
        folder_key, file_key = (first, second) if len(views[0]) < len(views[1]) else (second, first)
        assert os.path.commonpath([views[0], views[1]]) == min(views, key=len)  # the kernel's folder of the other
        assert message == "dataset file path {} names a folder of {}: it cannot be both".format(
            json.dumps(folder_key), json.dumps(file_key))


@pytest.mark.parametrize("name", ["l" * 250, "l" * 255, "\u65e5" * 85, "\u65e5" * 83 + "lll"])
def test_a_key_with_a_long_last_segment_is_updated(quick_manifest, loop, orvex_home, capsys, name):
    """Its temporary name fits where the name fits: the second pull replaces the file."""
    host = quick_manifest
    key = "d/" + name
    host.put("signs", key, b"first")
    host.publish("signs")
    pull(loop)
    copy = copy_folder(orvex_home)
    assert (copy / key).read_bytes() == b"first"
    host.put("signs", key, b"second")
    host.publish("signs")
    capsys.readouterr()
    pull(loop)
    assert (copy / key).read_bytes() == b"second"
    assert summary(capsys.readouterr().out)[1:4] == ["0 new", "0 deleted", "1 modified"]
    assert local_files(copy) == {key} | OWN_FILES


def test_a_key_holding_nul_or_a_long_key_is_named_in_one_short_line(quick_manifest, loop, orvex_home):
    host = quick_manifest
    host.put("signs", "a.txt", b"a")
    record = host.manifest("signs")["files"]["a.txt"]
    long_key = "k" * 300 + "/.."
    for key, message in [("a\u0000b.txt", 'embedded null byte in dataset file path "a\\u0000b.txt"'),
                         (long_key, 'dataset file path "{}..." leads out of the dataset folder'.format("k" * 200))]:
        host.publish("signs", {"classes": [], "files": {"a.txt": record, key: record}})
        installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
        loop.run_until_complete(installer.install())
        with pytest.raises(ValueError) as raised:
            loop.run_until_complete(installer.task)
        assert str(raised.value) == message
        assert not (copy_folder(orvex_home) / "a.txt").exists()
    # A folder name too long for the file system: the path in the line shows the key's beginning.
    host.publish("signs", {"classes": [], "files": {"k" * 300 + "/x.txt": record}})
    installer = setup.DatasetInstaller(types.SimpleNamespace(**JOB))
    loop.run_until_complete(installer.install())
    with pytest.raises(Exception) as raised:
        loop.run_until_complete(installer.task)
    assert type(raised.value).__name__ == "FolderCreationError"
    assert str(raised.value) == "couldn't create {}/{}...".format(copy_folder(orvex_home), "k" * 200)


@pytest.mark.parametrize("before, after", [(["a/b", "a/c/d"], ["a"]), (["a"], ["a/b", "a/c/d"])])
def test_a_file_and_a_folder_of_one_name_in_two_pulls(quick_manifest, loop, orvex_home, capsys, before, after):
    host = quick_manifest
    for key in before:
        host.put("signs", key, b"before")
    host.publish("signs")
    pull(loop)
    for key in before:
        host.remove("signs", key)
    shutil.rmtree(host.file_path("signs", "a"), ignore_errors=True)  # the served folder too
    for key in after:
        host.put("signs", key, b"after")
    host.publish("signs")
    capsys.readouterr()
    pull(loop)
    copy = copy_folder(orvex_home)
    assert files_of(copy) == dict({key: b"after" for key in after}, **{
        name: (copy / name).read_bytes() for name in OWN_FILES})
    assert summary(capsys.readouterr().out)[1:4] == ["{} new".format(len(after)), "{} deleted".format(len(before)),
                                                     "0 modified"]


# The README's Python pull, in processes of their own, each interrupted at a random moment of a
# manifest step that stalls: the pull ends within a second, never as a failed try.
EXAMPLE = """
import asyncio, json, sys, types
from orvex.__internal.utils import http
http.accounts_persistance = types.SimpleNamespace(at_least_one_exists=lambda: True)
http.user_auth = types.SimpleNamespace(get_authorization_token=lambda: sys.argv[1])
from orvex.__internal.controllers.dataset import setup
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
installer = setup.DatasetInstaller(types.SimpleNamespace(**json.loads(sys.argv[2])))
try:
    loop.run_until_complete(installer.install())
    loop.run_until_complete(installer.task)
    print("RESULT ok")
except BaseException as error:
    print("RESULT", type(error).__name__, error)
"""
RUNS = 3


@pytest.mark.parametrize("stall, result", [
    ("manifest task", "RESULT KeyboardInterrupt "),
    ("manifest request", "RESULT KeyboardInterrupt "),
    ("pause between tries", "RESULT KeyboardInterrupt "),
    ("manifest download", "RESULT Exception download cancelled"),
])
def test_ctrl_c_during_manifest_creation_ends_the_pull_at_once(host, orvex_home, stall, result):
    platform = host.platform
    host.put("signs", "a.txt", b"a")
    with Stalling("body") as server:
        if stall == "manifest task":
            for _ in range(RUNS):
                host.publish("signs", polls=[{"state": "PROGRESS", "progress": {"percent": 5}, "complete": False}])
            ready = lambda: len(platform.requests_to("GET", re.compile(r"/tasks/[^/]+/"))) >= RUNS  # noqa: E731
        elif stall == "manifest request":
            platform.reply("GET", MANIFEST_ROUTE, Reply(200, json={"task_id": "t"}, delay=60))
            ready = lambda: len(platform.requests_to("GET", MANIFEST_ROUTE)) >= RUNS  # noqa: E731
        elif stall == "pause between tries":
            platform.reply("GET", MANIFEST_ROUTE, Reply(503))
            ready = lambda: len(platform.requests_to("GET", MANIFEST_ROUTE)) >= 2 * RUNS  # noqa: E731
        else:
            for _ in range(RUNS):
                host.publish("signs", polls=[{"state": "SUCCESS", "result": server.url + "/manifest.json",
                                              "complete": True}])
            ready = lambda: server.connections >= RUNS  # noqa: E731
        # A system folder each: pulls into one copy run one at a time.
        children = [subprocess.Popen([sys.executable, "-c", EXAMPLE, TOKEN, json.dumps(JOB)],
                                     env=dict(os.environ, ORVEX_HOME="{}{}".format(orvex_home, i),
                                              ORVEX_API_BASE_URL=platform.url, PYTHONPATH=ROOT),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(RUNS)]
        try:
            deadline = time.monotonic() + 30
            while not ready():
                assert time.monotonic() < deadline and all(c.poll() is None for c in children), "not stalled"
                time.sleep(0.05)

            def stop(child):
                time.sleep(random.uniform(0.0, 1.0))
                signalled = time.monotonic()
                child.send_signal(signal.SIGINT)
                out, err = child.communicate(timeout=20)
                return out, err, time.monotonic() - signalled

            with concurrent.futures.ThreadPoolExecutor(RUNS) as pool:
                ended = list(pool.map(stop, children))
        finally:
            for child in children:
                child.kill()
    for out, err, elapsed in ended:
        assert out.splitlines()[-1] == result, out + err
        if stall != "pause between tries":
            assert "Trying again" not in out, out
        assert elapsed < 1.5, out
