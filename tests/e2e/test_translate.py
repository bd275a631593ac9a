"""`orvex translate` as a user runs it on a terminal: the bundled sample dataset to both layouts,
what OUT may be, and translations that fail, are interrupted or killed."""
import json
import os
import shutil
import signal
import subprocess
import time

import cv2
import numpy as np
import pexpect
import pytest

from tests.e2e.test_console import ERROR, ORVEX, ROOT, STATUS, Console, start_emulator

SAMPLE = os.path.join(ROOT, "examples", "sample-dataset")


@pytest.fixture(scope="module")
def emulator_url(tmp_path_factory):
    process, url = start_emulator(tmp_path_factory.mktemp("platform"))
    yield url
    process.terminate()
    process.wait(10)


@pytest.fixture
def console(tmp_path, emulator_url):
    console = Console(tmp_path / "home", emulator_url)
    assert console.run("setup", "-v", "1", "-s", "object-detection")[0] == 0
    return console


def snapshot(folder):
    """Every entry below `folder` with each file's bytes."""
    entries = {}
    for base, folders, files in os.walk(str(folder)):
        for name in folders:
            entries[os.path.relpath(os.path.join(base, name), str(folder))] = None
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                entries[os.path.relpath(path, str(folder))] = f.read()
    return entries


def staging_folders(out):
    return [name for name in os.listdir(str(out.parent)) if name.startswith("." + out.name + ".orvex-staging-")]


@pytest.fixture
def earlier(console, tmp_path):
    """OUT holding an earlier translation of the sample, and what it holds."""
    out = tmp_path / "out"
    assert console.run("translate", "-i", SAMPLE, "-o", str(out), "-f", "paddleocr")[0] == 0
    return out, snapshot(out)


def test_sample_dataset_to_both_layouts(console, tmp_path):
    darknet, paddle = tmp_path / "darknet", tmp_path / "paddle"
    status, out = console.run("translate", "-i", SAMPLE, "-o", str(darknet), "-f", "yolo_darknet")
    assert status == 0
    assert out.startswith(STATUS + "copying sample-dataset dataset train images to yolo_darknet folder...\n")
    assert out.endswith(STATUS + "dataset translated successfully\n")
    assert "name: sample-dataset\n" in (darknet / "configuration.yaml").read_text()
    assert len(list(darknet.glob("*/labels/*.txt"))) == 5

    status, out = console.run("translate", "-i", SAMPLE, "-o", str(paddle), "-f", "paddleocr")
    assert status == 0
    assert out.startswith(STATUS + "translating dataset to PaddleOCR format...\n")
    lines = (paddle / "train" / "labels.txt").read_text().splitlines() + \
        (paddle / "eval" / "labels.txt").read_text().splitlines()
    assert len(lines) == len(list(paddle.glob("*/img_*"))) == 15
    assert (paddle / "dictionary.txt").read_text().count("\n") > 63


def test_a_broken_label_file_is_one_error_line(console, tmp_path):
    source = tmp_path / "sample"
    shutil.copytree(SAMPLE, source)
    (source / "valid" / "labels" / "img_00001.json").write_text("{broken")
    status, out = console.run("translate", "-i", str(source), "-o", str(tmp_path / "out"), "-f", "paddleocr")
    assert status == 1
    assert out.count(ERROR) == 1
    assert ERROR + "dataset translation failed: couldn't parse json data from " in out
    assert "successfully" not in out and "Traceback" not in out


def test_an_unknown_format_is_refused_and_the_output_kept(console, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("mine")
    status, text = console.run("translate", "-i", SAMPLE, "-o", str(out), "-f", "yolo")
    assert status == 1
    assert text == ERROR + "dataset translation failed: unknown format 'yolo': the formats are yolo_darknet and " \
                           "paddleocr\n"
    assert os.listdir(out) == ["keep.txt"]


def test_ctrl_c_ends_a_translation_and_keeps_the_earlier_output(console, tmp_path, earlier):
    out, before = earlier
    source = large_dataset(tmp_path / "large")
    command = on_one_processor([ORVEX, "translate", "-i", str(source), "-o", str(out), "-f", "paddleocr"])
    child = pexpect.spawn(command[0], command[1:], env=console.env, encoding="utf-8", timeout=30)
    child.expect_exact("translating dataset to PaddleOCR format...")
    child.expect_exact("0/3")  # the bar is drawn: the work runs
    child.sendintr()
    child.expect_exact(STATUS + "dataset translation cancelled")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert child.before.strip() == ""  # the cancellation line is the last word: no report of the interrupt
    assert snapshot(out) == before and staging_folders(out) == []


def refused(out):
    return ERROR + "dataset translation failed: the output {} ".format(out)


def beside_home(folder):
    """What the test's folder holds besides the system folder."""
    return {name: snapshot(folder / name) if (folder / name).is_dir() else (folder / name).read_bytes()
            for name in os.listdir(str(folder)) if name != "home"}


def make_out(case, tmp_path, console):
    """OUT as the case names it; returns (the OUT given, the folder the command runs in)."""
    out = tmp_path / "out"
    if case == "empty":
        out.mkdir()
    elif case == "earlier translation":
        assert console.run("translate", "-i", SAMPLE, "-o", str(out), "-f", "paddleocr")[0] == 0
    elif case in ("foreign files", "link to a foreign folder", "current folder"):
        (tmp_path / "mine").mkdir()
        (tmp_path / "mine" / "notes.txt").write_text("mine")
        if case == "link to a foreign folder":
            out.symlink_to(tmp_path / "mine")
        elif case == "current folder":
            return ".", tmp_path / "mine"
        else:
            out = tmp_path / "mine"
    elif case == "file":
        out.write_text("mine")
    return str(out), tmp_path


@pytest.mark.parametrize("case, replaced, line", [
    ("missing", True, None),
    ("empty", True, None),
    ("earlier translation", True, None),
    ("foreign files", False, "folder {} holds files that are not an earlier translation: give a new or empty folder"),
    ("current folder", False, "folder . is or holds the current folder, which it would replace: give a new or "
                              "empty folder"),
    ("link to a foreign folder", False, "{} is a symbolic link: give a new or empty folder"),
    ("file", False, "{} is not a folder: give a new or empty folder"),
])
def test_what_out_may_be(console, tmp_path, case, replaced, line):
    out, cwd = make_out(case, tmp_path, console)
    before = beside_home(tmp_path)
    status, text = console.call("translate", "-i", SAMPLE, "-o", out, "-f", "yolo_darknet", cwd=str(cwd))
    if replaced:
        assert status == 0 and text.endswith(STATUS + "dataset translated successfully\n")
        assert sorted(os.listdir(out)) == [".orvex-translation", "configuration.yaml", "test", "train", "valid"]
    else:
        assert (status, text) == (1, ERROR + "dataset translation failed: the output " + line.format(out) + "\n")
        assert beside_home(tmp_path) == before  # nothing removed, nothing added beside it


@pytest.mark.parametrize("damage, line", [
    (lambda source: shutil.rmtree(str(source)), "the input folder {} does not exist"),
    (lambda source: (source / "manifest.json").unlink(), "the input folder {} is not laid out as a dataset: it has "
                                                         "no manifest.json"),
    (lambda source: (source / "train" / "labels" / "img_00000.json").write_text("{broken"), None),
])
def test_a_failing_translation_keeps_the_earlier_output(console, tmp_path, earlier, damage, line):
    out, before = earlier
    source = tmp_path / "sample"
    shutil.copytree(SAMPLE, str(source))
    damage(source)
    status, text = console.run("translate", "-i", str(source), "-o", str(out), "-f", "yolo_darknet")
    assert status == 1 and text.count(ERROR) == 1 and "Traceback" not in text
    if line:
        assert text == ERROR + "dataset translation failed: " + line.format(source) + "\n"
    else:
        assert "couldn't parse json data from " in text
    assert snapshot(out) == before and staging_folders(out) == []


def large_dataset(folder):
    """A few large images with many text boxes: seconds of PaddleOCR work on one processor."""
    (folder / "train" / "images").mkdir(parents=True)
    (folder / "train" / "labels").mkdir(parents=True)
    image = np.full((5000, 5000, 3), 120, np.uint8)
    boxes = [{"x": (j % 10) * 500, "y": (j // 10) * 500, "width": 480, "height": 480, "text": "t"} for j in range(100)]
    for i in range(3):
        cv2.imwrite(str(folder / "train" / "images" / "big{}.png".format(i)), image, [cv2.IMWRITE_PNG_COMPRESSION, 1])
        (folder / "train" / "labels" / "big{}.json".format(i)).write_text(json.dumps(boxes))
    return folder


def on_one_processor(command):
    return ["taskset", "-c", "0"] + command if shutil.which("taskset") else command


def test_a_killed_translation_keeps_the_earlier_output_and_the_next_run_clears_its_staging(console, tmp_path,
                                                                                            earlier):
    out, before = earlier
    source = large_dataset(tmp_path / "large")
    command = on_one_processor([ORVEX, "translate", "-i", str(source), "-o", str(out), "-f", "paddleocr"])
    process = subprocess.Popen(command, env=console.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:  # killed once the staging folder holds crops
            staged = staging_folders(out)
            train = tmp_path / staged[0] / "train" if staged else None
            if train and train.is_dir() and any(os.scandir(str(train))):  # train/ comes just after the folder
                break
            assert process.poll() is None and time.monotonic() < deadline, "no crops were written"
            time.sleep(0.01)
        process.send_signal(signal.SIGKILL)
    finally:
        process.wait(10)
    assert snapshot(out) == before
    assert staging_folders(out) == staged

    assert console.run("translate", "-i", SAMPLE, "-o", str(out), "-f", "yolo_darknet")[0] == 0
    assert staging_folders(out) == []
    assert (out / ".orvex-translation").read_text() == "yolo_darknet\n"


def test_a_closed_output_ends_the_translation_at_once_and_keeps_the_earlier_output(console, earlier):
    out, before = earlier
    read, write = os.pipe()
    os.close(read)
    try:
        done = subprocess.run([ORVEX, "translate", "-i", SAMPLE, "-o", str(out), "-f", "yolo_darknet"],
                              env=console.env, stdin=subprocess.DEVNULL, stdout=write, stderr=subprocess.PIPE,
                              timeout=30)
    finally:
        os.close(write)
    assert (done.returncode, done.stderr) == (128 + 13, b"")
    assert snapshot(out) == before and staging_folders(out) == []


def test_out_and_in_through_links_are_the_folders_the_kernel_reaches(console, tmp_path):
    """With l a link to another folder, "l/.." is the link target's parent, never "." by text: the
    folder checked is the one replaced, and an OUT inside IN is refused however it is spelled."""
    work, other = tmp_path / "work", tmp_path / "a" / "b"
    work.mkdir()
    other.mkdir(parents=True)
    (work / "l").symlink_to(other)
    (work / "victim").mkdir()
    (work / "victim" / "thesis.tex").write_text("mine")
    shutil.copytree(SAMPLE, str(tmp_path / "ds"))
    assert console.run("translate", "-i", SAMPLE, "-o", str(tmp_path / "a" / "victim"), "-f", "paddleocr")[0] == 0

    status, text = console.call("translate", "-i", "../ds", "-o", "l/../victim", "-f", "yolo_darknet", cwd=str(work))
    assert status == 0 and text.endswith(STATUS + "dataset translated successfully\n")
    assert (work / "victim" / "thesis.tex").read_text() == "mine" and os.listdir(str(work / "victim")) == ["thesis.tex"]
    assert (tmp_path / "a" / "victim" / ".orvex-translation").read_text() == "yolo_darknet\n"

    shutil.copytree(SAMPLE, str(tmp_path / "a" / "ds"))
    before = snapshot(tmp_path / "a" / "ds")
    status, text = console.call("translate", "-i", "l/../ds", "-o", "../a/ds/out", "-f", "yolo_darknet", cwd=str(work))
    assert (status, text) == (1, ERROR + "dataset translation failed: the output folder ../a/ds/out must lie outside "
                                         "the input folder l/../ds and may not hold it\n")
    assert snapshot(tmp_path / "a" / "ds") == before and staging_folders(tmp_path / "a" / "ds" / "out") == []


@pytest.mark.parametrize("name", [b"x" * 231, b"x" * 254 + b"\xc3", "é".encode() * 127])
def test_long_out_names_translate_and_leave_nothing_beside(console, tmp_path, name):
    out = os.path.join(bytes(tmp_path), name)
    assert console.call("translate", "-i", SAMPLE, "-o", out, "-f", "paddleocr")[0] == 0
    status, text = console.call("translate", "-i", SAMPLE, "-o", out, "-f", "yolo_darknet")  # over the earlier one
    assert status == 0 and text.endswith(STATUS + "dataset translated successfully\n"), text
    assert sorted(os.listdir(bytes(tmp_path))) == sorted([b"home", name])


def no_exchange(console, *strace_options):
    """Runs `orvex` under strace as on a file system without an atomic exchange (renameat2 fails
    with EINVAL), with further fault injections; returns the exit status."""
    if not shutil.which("strace") or subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
        pytest.skip("no strace here, or no tracing allowed")

    def run(*args):
        command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
                   "inject=renameat2:error=EINVAL"] + list(strace_options) + [ORVEX] + list(args)
        return subprocess.run(command, env=console.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode
    return run


def test_without_the_atomic_exchange_the_earlier_output_is_replaced(console, earlier):
    out, _ = earlier
    assert no_exchange(console)("translate", "-i", SAMPLE, "-o", str(out), "-f", "yolo_darknet") == 0
    assert (out / ".orvex-translation").read_text() == "yolo_darknet\n"
    assert sorted(os.listdir(str(out.parent))) == ["home", "out"]


def test_a_kill_between_the_two_renames_keeps_the_earlier_output_for_the_next_run(console, earlier):
    """The earlier output renamed aside, the process killed before the new one takes its place:
    the next run puts it back and starts from it."""
    out, before = earlier
    # The second renameat of the commit: the one after the earlier output went aside.
    killed = no_exchange(console, "-e", "inject=renameat:signal=KILL:when=2")
    assert killed("translate", "-i", SAMPLE, "-o", str(out), "-f", "yolo_darknet") == -signal.SIGKILL
    assert not out.exists()
    aside = [name for name in os.listdir(str(out.parent)) if name.startswith(".out.orvex-earlier-")]
    assert len(aside) == 1 and snapshot(out.parent / aside[0]) == before

    # The next run puts it back before its translation starts: one that then fails keeps it.
    source = out.parent / "sample"
    shutil.copytree(SAMPLE, str(source))
    (source / "train" / "labels" / "img_00000.json").write_text("{broken")
    status, text = console.call("translate", "-i", str(source), "-o", str(out), "-f", "yolo_darknet")
    assert status == 1 and "couldn't parse json data from " in text
    assert snapshot(out) == before
    assert sorted(os.listdir(str(out.parent))) == ["home", "out", "sample"]


@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare for a small file system of its own")
@pytest.mark.parametrize("options", ["size=48k", "nr_inodes=16"], ids=["no space", "no inodes"])
def test_a_copy_that_fails_says_why_and_names_the_users_folders(console, tmp_path, options):
    # OUT lies on a small file system of its own (a tmpfs in a mount namespace of the command's
    # own), too small for the images.
    source = tmp_path / "in"
    (source / "train" / "images").mkdir(parents=True)
    for split in ("test", "valid"):
        (source / split / "images").mkdir(parents=True)
    for i in range(40):
        (source / "train" / "images" / "img_{:03}.jpg".format(i)).write_bytes(os.urandom(4096))
    shutil.copy(os.path.join(SAMPLE, "manifest.json"), str(source / "manifest.json"))
    mount = tmp_path / "small"
    mount.mkdir()
    out = mount / "out"
    script = 'mount -t tmpfs -o "$1" none "$2" && exec "$3" translate -i "$4" -o "$5" -f yolo_darknet'
    done = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", options, str(mount), ORVEX, str(source), str(out)],
                          env=console.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = [line for line in done.stdout.splitlines() if ERROR in line]
    assert lines == [ERROR + "dataset translation failed: couldn't copy folder from {} to {}: No space left on "
                             "device".format(source / "train" / "images", out / "train" / "images")]
    assert "Traceback" not in done.stderr
