import json
import math

import pytest

from orvex.__internal.utils.io import exceptions as errors
from orvex.__internal.utils.io import operations as ops


def test_layout_of_a_small_document(tmp_path):
    path = tmp_path / "d.json"
    data = {"z": {"y": [1, "é😀"], "e": {}}, "a": [], "n": [math.nan, math.inf, -math.inf, 0.1]}
    ops.save_json_to_new_file(str(path), data)
    assert path.read_bytes() == (
        b'{\n'
        b'    "z": {\n'
        b'        "y": [\n'
        b'            1,\n'
        b'            "\\u00e9\\ud83d\\ude00"\n'
        b'        ],\n'
        b'        "e": {}\n'
        b'    },\n'
        b'    "a": [],\n'
        b'    "n": [\n'
        b'        NaN,\n'
        b'        Infinity,\n'
        b'        -Infinity,\n'
        b'        0.1\n'
        b'    ]\n'
        b'}'
    )


def _manifest(files):
    return {
        "name": "cars",
        "classes": [{"id": i, "name": f"class{i}", "is_superclass": i % 3 == 0} for i in range(5)],
        "files": {f"train/images/{i:06}.jpg": {"etag": f"{i:032x}", "size": i * 7, "tags": ["ü", None, True]}
                  for i in range(files)},
        "splits": [[i, i + 0.5] for i in range(40)],
        "nested": {"one": {str(k): list(range(k)) for k in range(50)}},
    }


@pytest.mark.parametrize("data", [
    _manifest(300),
    [_manifest(40), (1, 2), [], {}],
    {i: {"x": i} for i in range(50)},          # keys json turns into text
    {"t": tuple(range(100)), "s": "x" * 5000},
    "only text",
    7,
])
def test_files_are_byte_identical_to_json_dump_with_indent_4(tmp_path, data):
    path = tmp_path / "d.json"
    ops.save_json_to_new_file(str(path), data)
    with open(tmp_path / "expected.json", "w") as f:
        json.dump(data, f, indent=4)
    assert path.read_bytes() == (tmp_path / "expected.json").read_bytes()


def test_reading_keeps_the_documents_key_order(tmp_path):
    path = tmp_path / "d.json"
    data = {"zeta": 1, "alpha": {"c": 3, "b": 2}}
    ops.save_json_to_new_file(str(path), data)
    read = ops.get_json_data_from_file(str(path))
    assert read == data and list(read) == ["zeta", "alpha"] and list(read["alpha"]) == ["c", "b"]


@pytest.mark.parametrize("data", [
    {"x": object()},
    {str(i): i for i in range(40)} | {"bad": {1, 2}},
])
def test_a_value_without_json_form_leaves_an_empty_file(tmp_path, data):
    path = tmp_path / "d.json"
    path.write_text("previous content")
    with pytest.raises(errors.JSONFileCreationError):
        ops.save_json_to_new_file(str(path), data)
    assert path.read_bytes() == b""


def test_a_document_that_holds_itself_is_refused(tmp_path):
    data = {str(i): i for i in range(40)}
    data["self"] = data
    with pytest.raises(errors.JSONFileCreationError):
        ops.save_json_to_new_file(str(tmp_path / "d.json"), data)
    assert (tmp_path / "d.json").read_bytes() == b""


@pytest.mark.parametrize("content, expected", [
    (b"42", 42),
    (b' \r\n{"a": [1, 2]}\r\n', {"a": [1, 2]}),
    (b'"caf\xc3\xa9"', "café"),
    (b"NaN", None),
    (b'"\\ud800"', "\ud800"),
])
def test_reading_values(tmp_path, content, expected):
    path = tmp_path / "d.json"
    path.write_bytes(content)
    value = ops.get_json_data_from_file(str(path))
    if expected is None:
        assert math.isnan(value)
    else:
        assert value == expected


@pytest.mark.parametrize("content", [b"", b"1 2", b'{"a": 1}{"b": 2}', b"{", b'"\xff"', b"\xef\xbb\xbf{}",
                                     b'"\xed\xa0\x80"', b'{"k": "\\ud800\xed\xb0\x80"}'])
def test_reading_refuses_anything_but_one_value(tmp_path, content):
    path = tmp_path / "d.json"
    path.write_bytes(content)
    with pytest.raises(errors.JSONFileParseError, match=f"^couldn't parse json data from {path}$"):
        ops.get_json_data_from_file(str(path))
