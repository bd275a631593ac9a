"""`orvex translate` as a user runs it on a terminal: the bundled sample dataset to both layouts,
and Ctrl-C during a long translation."""
import json
import os
import shutil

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


def test_ctrl_c_ends_a_translation(console, tmp_path):
    # A few large images with many text boxes, on one processor: seconds of work.
    source = tmp_path / "large"
    (source / "train" / "images").mkdir(parents=True)
    (source / "train" / "labels").mkdir(parents=True)
    image = np.full((5000, 5000, 3), 120, np.uint8)
    boxes = [{"x": (j % 10) * 500, "y": (j // 10) * 500, "width": 480, "height": 480, "text": "t"} for j in range(100)]
    for i in range(3):
        cv2.imwrite(str(source / "train" / "images" / "big{}.png".format(i)), image, [cv2.IMWRITE_PNG_COMPRESSION, 1])
        (source / "train" / "labels" / "big{}.json".format(i)).write_text(json.dumps(boxes))
    command = [ORVEX, "translate", "-i", str(source), "-o", str(tmp_path / "out"), "-f", "paddleocr"]
    if shutil.which("taskset"):
        command = ["taskset", "-c", "0"] + command
    child = pexpect.spawn(command[0], command[1:], env=console.env, encoding="utf-8", timeout=30)
    child.expect_exact("translating dataset to PaddleOCR format...")
    child.expect_exact("0/3")  # the bar is drawn: the work runs
    child.sendintr()
    child.expect_exact(STATUS + "dataset translation cancelled")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert child.before.strip() == ""  # the cancellation line is the last word: no report of the interrupt
    assert not (tmp_path / "out" / "dictionary.txt").exists()
