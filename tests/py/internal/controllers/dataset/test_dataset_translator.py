"""DatasetTranslator: the YOLO darknet and PaddleOCR layouts, from the console form and as a
platform job, on generated datasets."""
import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import types

import cv2
import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvex.__internal.connectors import constants
from orvex.__internal.controllers.dataset import setup
from orvex.__internal.utils.io import exceptions as io_exceptions
from tests.peers.datasets import make_dataset

STATUS = "\x1b[1m\x1b[36m[orvex]\x1b[0m "
ERROR = "\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m "


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    folder = tmp_path_factory.mktemp("generated") / "signs"
    make_dataset(str(folder), images=9, width=200, height=150, boxes=4)
    return folder


@pytest.fixture
def source(generated, tmp_path):
    copy = tmp_path / "signs"
    shutil.copytree(generated, copy)
    return copy


def run_console(loop, source, output, format_):
    """What the console's translate handler does; returns the translator."""
    args = types.SimpleNamespace(input=str(source), output=str(output), format=format_)
    translator = setup.DatasetTranslator(args=args, from_cli=True)
    loop.run_until_complete(translator.translate())
    return translator


def tree(folder):
    return sorted(os.path.relpath(os.path.join(base, name), folder)
                  for base, _, names in os.walk(folder) for name in names)


def expected_darknet_lines(boxes, classes, width, height):
    index = {}
    counter = 0
    for entry in classes:
        if entry["is_superclass"]:
            continue
        index[entry["id"]] = counter
        counter += 1
    return "\n".join("{} {} {} {} {}".format(index[b["class_id"]], (b["x"] + b["width"] / 2) / width,
                                            (b["y"] + b["height"] / 2) / height, b["width"] / width,
                                            b["height"] / height) for b in boxes)


def test_darknet_layout_from_the_console(loop, source, tmp_path, capsys):
    out = tmp_path / "out"
    # An earlier translation is replaced as a whole.
    (out / "train" / "labels").mkdir(parents=True)
    (out / "train" / "labels" / "stale.txt").write_text("0 0.5 0.5 1.0 1.0")
    (out / ".orvex-translation").write_text("paddleocr\n")
    translator = run_console(loop, source, out, "yolo_darknet")
    assert translator.translating is False
    assert (out / ".orvex-translation").read_text() == "yolo_darknet\n"
    assert sorted(os.listdir(tmp_path)) == ["out", "signs"]  # no staging folder left beside it

    manifest = json.loads((source / "manifest.json").read_text())
    expected = [".orvex-translation", "configuration.yaml"]
    for split in ("train", "test", "valid"):
        for name in os.listdir(source / split / "images"):
            expected.append(os.path.join(split, "images", name))
            stem = os.path.splitext(name)[0]
            label = source / split / "labels" / (stem + ".json")
            if label.exists():
                expected.append(os.path.join(split, "labels", stem + ".txt"))
                image = cv2.imread(str(source / split / "images" / name))
                lines = expected_darknet_lines(json.loads(label.read_text()), manifest["classes"],
                                               image.shape[1], image.shape[0])
                assert (out / split / "labels" / (stem + ".txt")).read_text() == lines
            assert (out / split / "images" / name).read_bytes() == (source / split / "images" / name).read_bytes()
    assert tree(out) == sorted(expected)

    assert (out / "configuration.yaml").read_text() == (
        "classes:\n  - color: '#00ff00'\n    name: speed limit\n  - color: '#0000ff'\n"
        "    name: street name\n"
        "  - color:\n      - 255\n      - 200\n      - 0\n    name: plate\n"
        "name: signs\nnc: 3\ntest: test/images\ntrain: train/images\nval: valid/images\n")
    stdout = capsys.readouterr().out
    assert stdout.splitlines() == [
        STATUS + "copying signs dataset train images to yolo_darknet folder...",
        STATUS + "translating signs dataset train labels:", "", "",
        STATUS + "copying signs dataset test images to yolo_darknet folder...",
        STATUS + "translating signs dataset test labels:", "", "",
        STATUS + "copying signs dataset valid images to yolo_darknet folder...",
        STATUS + "translating signs dataset valid labels:", "", "",
        STATUS + "dataset translated successfully"]


def paddle_examples(source):
    """Examples by stem in the order a recursive listing first meets them (pathlib's rglob)."""
    examples = {}
    for path in pathlib.Path(source).rglob("*"):
        if not path.is_file():
            continue
        stem, extension = os.path.splitext(path.name)
        if extension == ".json":
            if stem != "classes":
                examples.setdefault(stem, {})["label"] = path
        else:
            examples.setdefault(stem, {}).update(image=path, extension=extension,
                                                 split="train" if "train/" in str(path) else "eval")
    return examples


def test_paddleocr_layout_from_the_console(loop, source, tmp_path, capsys):
    first = tmp_path / "first"
    run_console(loop, source, first, "paddleocr")
    lines = {"train": [], "eval": []}
    dictionary = list(setup.english_dictionary)
    for stem, example in paddle_examples(source).items():
        if "label" not in example or "image" not in example:
            continue
        image = cv2.imread(str(example["image"]))
        number = 1
        for box in json.loads(example["label"].read_text()):
            if not box.get("text"):
                continue
            crop_name = "{}-{}{}".format(stem, number, example["extension"])
            lines[example["split"]].append(crop_name + "\t " + box["text"] + "\n")
            dictionary += [c for c in dict.fromkeys(box["text"]) if c not in dictionary]
            crop = cv2.imread(str(first / example["split"] / crop_name))
            x, y = int(box["x"]), int(box["y"])
            w = min(int(box["width"]), image.shape[1] - x)
            h = min(int(box["height"]), image.shape[0] - y)
            assert crop.shape[:2] == (h, w), crop_name
            number += 1
    for split in ("train", "eval"):
        assert (first / split / "labels.txt").read_text(encoding="utf-8") == "".join(lines[split])
    assert (first / "dictionary.txt").read_text(encoding="utf-8") == "".join(c + "\n" for c in dictionary)
    assert len(dictionary) > 63
    assert STATUS + "translating dataset to PaddleOCR format...\n\n" in capsys.readouterr().out

    # The same input gives the same bytes on every run, whatever the threads did.
    second = tmp_path / "second"
    run_console(loop, source, second, "paddleocr")
    assert tree(first) == tree(second)
    for name in tree(first):
        assert (first / name).read_bytes() == (second / name).read_bytes(), name


def test_platform_job_reads_the_pulled_copy_and_reports(loop, generated, orvex_home):
    base = orvex_home / "object-detection" / "detection" / "datasets" / "signs" / "formats"
    shutil.copytree(generated, base / "default")
    sent = []

    async def send_status(status, channel):
        sent.append((status, channel))

    job = {"project_id": 3, "dataset": "signs", "field_path_name": "object-detection",
           "subfield_path_name": "detection", "label_format": "yolo_darknet"}
    translator = setup.DatasetTranslator(job, {"send_status": send_status, "channel_name": "ch-1"})
    loop.run_until_complete(translator.translate())
    loop.run_until_complete(translator.task)
    assert sent == [(constants.TRANSLATING_DATASET, "ch-1"), (constants.DATASET_TRANSLATED, "ch-1")]
    assert isinstance(translator.args, setup.other.DictionaryObject)
    assert (base / "yolo_darknet" / "configuration.yaml").read_text().count("name: signs\n") == 1
    assert sorted(os.listdir(base)) == ["default", "yolo_darknet"]

    # A job that fails keeps the earlier translation as it was.
    before = {name: (base / "yolo_darknet" / name).read_bytes() for name in tree(base / "yolo_darknet")}
    break_label(base / "default", "[{not json")
    failed = setup.DatasetTranslator(job, {"send_status": send_status, "channel_name": "ch-1"})
    loop.run_until_complete(failed.translate())
    with pytest.raises(io_exceptions.JSONFileParseError):
        loop.run_until_complete(failed.task)
    assert {name: (base / "yolo_darknet" / name).read_bytes() for name in tree(base / "yolo_darknet")} == before
    assert sorted(os.listdir(base)) == ["default", "yolo_darknet"]


def test_a_platform_job_replaces_its_own_folder_whatever_it_holds(loop, generated, orvex_home):
    """formats/<label_format> is the program's own: a translation made before the marker existed
    (or anything else in that folder) is replaced, where the console would refuse it."""
    base = orvex_home / "object-detection" / "detection" / "datasets" / "signs" / "formats"
    shutil.copytree(generated, base / "default")
    (base / "yolo_darknet" / "train" / "labels").mkdir(parents=True)
    (base / "yolo_darknet" / "train" / "labels" / "old.txt").write_text("0 0.5 0.5 1 1")
    (base / "yolo_darknet" / "configuration.yaml").write_text("name: old\n")
    job = {"project_id": 3, "dataset": "signs", "field_path_name": "object-detection",
           "subfield_path_name": "detection", "label_format": "yolo_darknet"}

    async def send_status(status, channel):
        pass

    translator = setup.DatasetTranslator(job, {"send_status": send_status, "channel_name": "ch-1"})
    loop.run_until_complete(translator.translate())
    loop.run_until_complete(translator.task)
    assert (base / "yolo_darknet" / ".orvex-translation").read_text() == "yolo_darknet\n"
    assert not (base / "yolo_darknet" / "train" / "labels" / "old.txt").exists()
    assert sorted(os.listdir(base)) == ["default", "yolo_darknet"]


@pytest.mark.parametrize("format_", ["yolo", "PADDLEOCR", ""])
def test_an_unknown_format_is_refused_before_anything_is_touched(loop, source, tmp_path, capsys, format_):
    out = tmp_path / "out"
    out.mkdir()
    (out / "old.txt").write_text("x")
    translator = run_console(loop, source, out, format_)
    assert tree(out) == ["old.txt"] and translator.translating is True
    assert capsys.readouterr().out == ERROR + "dataset translation failed: unknown format {!r}: the formats are " \
                                              "yolo_darknet and paddleocr\n".format(format_)


@pytest.mark.parametrize("text", ["two\nlines", "a\ttab"])
def test_a_text_that_a_labels_line_cannot_hold_is_refused_before_any_output(loop, source, tmp_path, capsys, text):
    label = break_label(source, json.dumps([{"x": 1, "y": 1, "width": 5, "height": 5, "text": "ok"},
                                            {"x": 2, "y": 2, "width": 5, "height": 5, "text": text}]))
    out = tmp_path / "out"
    translator = run_console(loop, source, out, "paddleocr")
    assert translator.translating is True and not out.exists()
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == ERROR + "dataset translation failed: text box 2 of {} holds a line break or a tab, " \
                                "which labels.txt cannot hold".format(label)


@pytest.mark.parametrize("where", ["same", "inside", "around"])
def test_a_target_that_is_or_holds_the_source_is_refused_before_anything_is_removed(loop, source, where, capsys):
    target = {"same": source, "inside": source / "train" / "out", "around": source.parent}[where]
    before = tree(source)
    translator = run_console(loop, source, target, "yolo_darknet")
    assert tree(source) == before
    assert translator.translating is True
    out = capsys.readouterr().out
    assert out.count(ERROR) == 1 and "must lie outside the input folder" in out
    assert "successfully" not in out


def convert(loop, source, output, format_):
    """Runs one layout's conversion itself, so that its error reaches the test."""
    translator = setup.DatasetTranslator(
        args=types.SimpleNamespace(input=str(source), output=str(output), format=format_), from_cli=True)
    method = {"yolo_darknet": "_DatasetTranslator__to_yolo_darknet", "paddleocr": "_DatasetTranslator__to_paddle_ocr"}
    loop.run_until_complete(getattr(translator, method[format_])(str(source), str(output)))


def break_label(source, content):
    label = source / "train" / "labels" / "img_00000.json"
    label.write_text(content)
    return label


@pytest.mark.parametrize("format_", ["yolo_darknet", "paddleocr"])
@pytest.mark.parametrize("damage, error, message", [
    (lambda s: break_label(s, "[{not json"), io_exceptions.JSONFileParseError, "couldn't parse json data from "),
    (lambda s: break_label(s, '[{"class_id": 11, "y": 1, "width": 2, "height": 2, "text": "a"}]'), KeyError, "'x'"),
    (lambda s: break_label(s, '[{"class_id": 11, "x": "1.5", "y": 1, "width": 2, "height": 2, "text": "a"}]'),
     None, None),
])
def test_faults_in_label_files_end_the_job_with_one_clear_error(loop, source, tmp_path, capsys, format_, damage,
                                                                error, message):
    damage(source)
    if error is None:  # a coordinate text that is no whole number: paddleocr refuses it, darknet its type
        error, message = (ValueError, "1.5") if format_ == "paddleocr" else (TypeError, "x")
    with pytest.raises(error) as raised:
        convert(loop, source, tmp_path / "out", format_)
    assert message in str(raised.value)
    capsys.readouterr()

    # From the console the same failure is one error line and the command goes on.
    translator = run_console(loop, source, tmp_path / "console", format_)
    assert translator.translating is True
    out = capsys.readouterr().out
    assert out.count(ERROR) == 1 and message in out and "successfully" not in out


@pytest.mark.parametrize("format_, box, error", [
    ("paddleocr", {"x": 1, "y": 1, "width": 5, "height": 5, "text": None}, TypeError),
    ("paddleocr", {"x": 1, "y": 1, "width": 5, "height": 5, "text": 7}, TypeError),
    ("yolo_darknet", {"class_id": 10, "x": 1, "y": 1, "width": 5, "height": 5}, KeyError),  # a superclass
    ("yolo_darknet", {"class_id": 99, "x": 1, "y": 1, "width": 5, "height": 5}, KeyError),
])
def test_faults_in_boxes(loop, source, tmp_path, format_, box, error):
    break_label(source, json.dumps([box]))
    with pytest.raises(error):
        convert(loop, source, tmp_path / "out", format_)


def test_an_image_that_cannot_be_decoded_stops_the_paddleocr_translation(loop, source, tmp_path):
    (source / "train" / "images" / "img_00000.jpg").write_bytes(b"not an image")
    (tmp_path / "out" / "train").mkdir(parents=True)
    (tmp_path / "out" / "eval").mkdir()
    with pytest.raises(ValueError, match="img_00000.jpg"):
        convert(loop, source, tmp_path / "out", "paddleocr")
    assert not (tmp_path / "out" / "dictionary.txt").exists()


def test_darknet_without_a_test_split_fails_after_train(loop, source, tmp_path):
    shutil.rmtree(source / "test" / "images")
    out = tmp_path / "out"
    with pytest.raises(io_exceptions.FolderCopyError, match="couldn't copy folder from "):
        convert(loop, source, out, "yolo_darknet")
    assert (out / "train" / "labels").is_dir() and (out / "test").is_dir()
    assert not (out / "valid").exists()


def test_cancel_before_translate_is_an_error(loop):
    translator = setup.DatasetTranslator(types.SimpleNamespace())
    with pytest.raises(RuntimeError):
        loop.run_until_complete(translator.cancel())


def test_configuration_file_and_durations(tmp_path):
    manifest = {"classes": [
        {"id": 1, "name": "a", "color": "red", "is_superclass": 1},
        {"id": 2, "name": "b", "color": None, "is_superclass": 0, "extra": True},
        {"id": 3, "name": "b", "color": [1, 2], "is_superclass": None},
    ]}
    (tmp_path / "configuration.yaml").write_text("old: content\n")
    setup.create_configuration_file(manifest, "ds", str(tmp_path))
    text = (tmp_path / "configuration.yaml").read_text()
    assert yaml.safe_load(text) == {"classes": [{"color": None, "name": "b"}, {"color": [1, 2], "name": "b"}],
                                    "name": "ds", "nc": 2, "test": "test/images", "train": "train/images",
                                    "val": "valid/images"}
    setup.create_configuration_file({"classes": [manifest["classes"][0]]}, "ds", str(tmp_path))
    assert yaml.safe_load((tmp_path / "configuration.yaml").read_text())["classes"] == []
    with pytest.raises(KeyError):
        setup.create_configuration_file({}, "ds", str(tmp_path))

    cases = {75: "1 minute, 15 seconds", 75.3: "1.0 minute, 15.0 seconds", 61: "1 minute, 1 second",
             3600: "1 hour", 86400: "1 day", 604800: "1 week", 0.4: "", 694861: "1 week, 1 day, 1 hour, 1 minute, 1 second"}
    assert {seconds: setup.display_time(seconds) for seconds in cases} == cases
    assert setup.intervals[0] == ("weeks", 604800) and len(setup.english_dictionary) == 63


def test_opencv_is_mapped_only_when_an_image_needs_it(tmp_path):
    # In a fresh interpreter: importing the module maps none of OpenCV; a PaddleOCR translation does.
    code = textwrap.dedent("""
        import asyncio, sys, types
        from orvex.__internal.controllers.dataset import setup
        def mapped():
            with open("/proc/self/maps") as maps:
                return "libopencv_imgcodecs" in maps.read()
        before = mapped()
        args = types.SimpleNamespace(input=sys.argv[1], output=sys.argv[2], format="paddleocr")
        asyncio.set_event_loop(asyncio.new_event_loop())
        t = setup.DatasetTranslator(args=args, from_cli=True)
        asyncio.get_event_loop().run_until_complete(t.translate())
        print(before, mapped())
    """)
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 5, "examples", "sample-dataset")
    result = subprocess.run([sys.executable, "-c", code, sample, str(tmp_path / "out")], capture_output=True,
                            text=True, timeout=60)
    assert result.stdout.split()[-2:] == ["False", "True"], result.stderr


# Folder names as a file system holds them: any bytes but "/" and NUL, most of them no UTF-8.
folder_names = st.binary(min_size=1, max_size=10).filter(
    lambda name: b"/" not in name and b"\0" not in name and name not in (b".", b".."))


@pytest.fixture(scope="module")
def translated(generated, tmp_path_factory):
    """The trees of the generated dataset translated from and into plain names, per layout."""
    base = tmp_path_factory.mktemp("plain")
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        trees = {}
        for format_ in ("yolo_darknet", "paddleocr"):
            run_console(loop, generated, base / format_, format_)
            trees[format_] = tree(base / format_)
        return trees
    finally:
        asyncio.set_event_loop(None)
        loop.close()


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(source_name=folder_names, output_name=folder_names, format_=st.sampled_from(["yolo_darknet", "paddleocr"]))
def test_folders_named_with_any_bytes(generated, translated, tmp_path_factory, capsys, source_name, output_name,
                                      format_):
    # The folders are taken as the os module takes names: the translation is the one of any name.
    base = os.fsencode(str(tmp_path_factory.mktemp("bytes")))
    source, output = base + b"/in-" + source_name, base + b"/out-" + output_name
    shutil.copytree(os.fsencode(str(generated)), source)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        run_console(loop, os.fsdecode(source), os.fsdecode(output), format_)
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    out = capsys.readouterr().out
    assert out.endswith(STATUS + "dataset translated successfully\n"), out
    assert [os.fsdecode(name) for name in tree(output)] == translated[format_]
    if format_ == "yolo_darknet":
        with open(output + b"/configuration.yaml", "rb") as config:
            name = yaml.safe_load(config)["name"]
        # The dataset's name is the input folder's, shown as text.
        assert name == os.fsdecode(b"in-" + source_name).encode("utf-8", "backslashreplace").decode("utf-8")
