import datetime as dt
import math
import tempfile
from pathlib import Path

import pytest
import yaml
from hypothesis import given, settings
from hypothesis import strategies as st

from orvex.__internal.utils.io import exceptions as errors
from orvex.__internal.utils.io import operations as ops


def _write(tmp_path, data):
    path = tmp_path / "d.yaml"
    ops.save_data_to_yaml_file(str(path), data)
    return path


def test_keys_are_written_sorted_in_block_style_and_ascii(tmp_path):
    path = _write(tmp_path, {"train": "images/train", "nc": 2, "names": ["café", "dog"]})
    text = path.read_bytes().decode("ascii")
    assert text.index("names:") < text.index("nc:") < text.index("train:")
    assert "{" not in text and "[" not in text
    assert text.endswith("\n")
    assert ops.get_data_from_yaml_file(str(path)) == {"names": ["café", "dog"], "nc": 2, "train": "images/train"}


ROUND_TRIP = {
    "texts": ["yes", "No", "on", "~", "null", "", "12", "0x1F", "1.5", "1e5", "2001-12-14", "<<", "a: b", "#c",
              "- d", " lead", "trail ", "two\nlines", "it's", "ünï😀", "@x", "%y", "!z", "*w", "&v"],
    "numbers": [0, -7, 10**30, 0.1, 1e16, 1e-7, -0.0, math.inf, -math.inf],
    "flags": [True, False, None],
    "when": [dt.date(2001, 12, 14), dt.datetime(2001, 12, 14, 21, 59, 43, 100000),
             dt.datetime(2001, 12, 14, 21, 59, 43, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
             dt.datetime(2001, 12, 14, tzinfo=dt.timezone.utc)],
    "nested": {"b": {"y": [], "x": {}}, "a": [[1, [2]], {"k": "v"}]},
    "tuple": (1, "two"),
}


def test_plain_data_reads_back_the_same(tmp_path):
    read = ops.get_data_from_yaml_file(str(_write(tmp_path, ROUND_TRIP)))
    assert read == dict(ROUND_TRIP, tuple=[1, "two"])
    assert type(read["when"][0]) is dt.date
    assert read["when"][2].utcoffset() == dt.timedelta(hours=-5)


def _round_trip(path, data):
    ops.save_data_to_yaml_file(str(path), data)
    raw = path.read_bytes()
    raw.decode("ascii")
    assert ops.get_data_from_yaml_file(str(path)) == data
    assert yaml.safe_load(raw) == data


# Line breaks of every kind, other control characters, the byte order mark, non-characters, and
# the value key "=", as values and as keys.
@pytest.mark.parametrize("text", [
    "x\r", "\r", "a\rb", "\r\n", "a\r\nb", "\n", "x\n", "\n\n", " \n ", "a  \n  b",
    "\x00", "\x01", "\x1b[0m", "\x08", "\x0b", "\x0c", "\x7f", "\x85", "a\x85b", "\x9f", "\xa0",
    "\u2028", "x\u2029", "\ufeff", "\ufffe", "\uffff", "\U0010ffff",
    "\t", "\tlead", "trail\t", " ", "=", "==", "= x",
])
def test_texts_that_need_quotes_or_escapes_read_back_equal(tmp_path, text):
    _round_trip(tmp_path / "d.yaml", {"v": text, text: [text]})


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(st.text(st.one_of(st.characters(codec="ascii"), st.characters(blacklist_categories=["Cs"]))),
                min_size=1, max_size=4))
def test_any_text_reads_back_equal(texts):
    with tempfile.TemporaryDirectory() as folder:
        _round_trip(Path(folder) / "d.yaml", {"texts": texts, texts[0]: texts[-1]})


def test_keys_that_cannot_be_compared_keep_their_order(tmp_path):
    read = ops.get_data_from_yaml_file(str(_write(tmp_path, {"b": 1, 7: 2, "a": 3})))
    assert list(read) == ["b", 7, "a"]


def test_nan_survives(tmp_path):
    assert math.isnan(ops.get_data_from_yaml_file(str(_write(tmp_path, {"x": math.nan})))["x"])


@pytest.mark.parametrize("text, value", [
    ("", None),
    ("# nothing\n", None),
    ("---\n", None),
    ("[yes, No, ON, off, y, n]", [True, False, True, False, "y", "n"]),
    ("[~, null, Null, NULL, nUll]", [None, None, None, None, "nUll"]),
    ("[0x1F, 017, 0b11, 1_000, -1:30, 08, 0o17]", [31, 15, 3, 1000, -90, "08", "0o17"]),
    ("[1.5, 1., .5, 1e5, 1.0e+5, -.inf, 1:30.5]", [1.5, 1.0, 0.5, "1e5", 100000.0, -math.inf, 90.5]),
    ("[2001-12-14, 2001-1-4]", [dt.date(2001, 12, 14), "2001-1-4"]),
    ("2001-12-14 21:59:43.10 Z", dt.datetime(2001, 12, 14, 21, 59, 43, 100000, tzinfo=dt.timezone.utc)),
    ("[!!str 12, '12', !!float 3, !!int '0x10', !!bool yes, !!null x]", ["12", "12", 3.0, 16, True, None]),
    ("base: &b {a: 1, b: 2}\nchild: {<<: *b, b: 3}\n", {"base": {"a": 1, "b": 2}, "child": {"a": 1, "b": 3}}),
    ("a: 1\na: 2\n", {"a": 2}),
    ("!!str\n", ""),
    ("--- &a !!str # comment\n", ""),
    ("!!null", None),
])
def test_reading_resolves_scalars_as_the_safe_loader(tmp_path, text, value):
    path = tmp_path / "d.yaml"
    path.write_text(text)
    assert ops.get_data_from_yaml_file(str(path)) == value


def test_aliases_share_one_object(tmp_path):
    path = tmp_path / "d.yaml"
    path.write_text("a: &x [1]\nb: *x\nc: &me [*me]\n")
    data = ops.get_data_from_yaml_file(str(path))
    assert data["a"] is data["b"]
    assert data["c"][0] is data["c"]


@pytest.mark.parametrize("text", [
    "a: 1\n---\nb: 2\n",
    "--- 1\n--- 2\n",
    "!!python/object:os.system x\n",
    "x: !!python/object/apply:os.system ['echo hi']\n",
    "x: !!python/name:os.system\n",
    "x: !local 1\n",
    "x: !!binary aGk=\n",
    # A tag on an empty value at the end of the stream is refused as on any other value.
    "!!python/name:os.system\n",
    "!!python/name:os.system",
    "--- !!python/object:__main__.X\n",
    "!custom\n",
    "!!binary",
    "&anchor !!binary\n",
    "# caf\u00e9 \u2014 a comment\n--- !<tag:yaml.org,2002:python/none>\n",
    "!!int\n",
    "{a: 1\n",
    "? [1, 2]\n: unhashable key\n",
    "when: 2001-13-45\n",
])
def test_reading_refuses(tmp_path, text):
    path = tmp_path / "d.yaml"
    path.write_text(text)
    with pytest.raises(errors.YAMLFileParseError, match=f"^couldn't parse yaml data from {path}$"):
        ops.get_data_from_yaml_file(str(path))


@pytest.mark.parametrize("data", [{"x": object()}, {"x": b"bytes"}, {"x": {1, 2}}])
def test_a_value_without_plain_form_leaves_an_empty_file(tmp_path, data):
    path = tmp_path / "d.yaml"
    path.write_text("previous")
    with pytest.raises(errors.YAMLFileCreationError, match=f"^couldn't save yaml data to {path}$"):
        ops.save_data_to_yaml_file(str(path), data)
    assert path.read_bytes() == b""


def test_a_value_that_holds_itself_is_refused(tmp_path):
    data = []
    data.append(data)
    with pytest.raises(errors.YAMLFileCreationError):
        ops.save_data_to_yaml_file(str(tmp_path / "d.yaml"), data)
