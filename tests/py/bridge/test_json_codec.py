"""The JSON codec against Python's own json module: one table of values and documents."""
import collections
import enum
import itertools
import json
import math
import random
import struct
import sys
import tracemalloc

import pytest


class Colour(enum.IntEnum):
    RED = 1


class Money(float):
    def __repr__(self):
        return "Money!"


class Name(str):
    def __str__(self):
        return "Name!"


class Fixed(dict):
    def items(self):
        return [("z", 1), ("a", 2)]


class Backwards(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class BadItems(dict):
    def items(self):
        return [("a", 1, 2)]


Point = collections.namedtuple("Point", "x y")

loop_list = [1]
loop_list.append(loop_list)
loop_dict = {"a": {}}
loop_dict["a"]["b"] = loop_dict
shared = ["shared"]



def nest(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


# Values for json.dumps; every option combination must give json's text or json's error.
VALUES = [
    ("none", None),
    ("bools", [True, False]),
    ("ints", [0, -1, 7, 2**63 - 1, 2**63, -(2**64) - 1, 10**40, -(10**19)]),
    ("floats", [1.0, -0.0, 0.1, 1e16, 1e-7, 123456789.123, 5e-324, 1.7976931348623157e308, 1e22, -2.5e-5]),
    ("non-finite", [float("nan"), float("inf"), float("-inf")]),
    ("empty string", ""),
    ("escapes", 'q " b \\ s / \b\f\n\r\t \x00\x01\x1f \x7f'),
    ("latin-1", "é ñ \xa0 \xff"),
    ("bmp", "\u20ac \u0800 \uffff \u4e2d"),
    ("astral", "\U0001f600 \U00010000 \U0010ffff"),
    ("lone surrogates", "\ud800 x \udfff \ud800\udc00 \udbff"),
    ("empties", [[], {}, [[]], [{}], {"a": []}, {"b": {}}, ()]),
    ("nested", {"a": [1, {"b": [2, 3], "c": {}}, []], "d": {"e": None, "f": [[["deep"]]]}, "g": "h"}),
    ("tuples", (1, (2, 3), [4, (5,)])),
    ("scalar keys", {"s": 1, 1: "i", 2.5: "f", True: "t", False: "f", None: "n", -0.0: "z"}),
    ("odd keys", {10**20: 1, float("nan"): 2, float("inf"): 3, float("-inf"): 4, Colour.RED: 5}),
    ("sortable keys", {"b": 1, "a": 2, "é": 3, "A": 4, "": 5, "\U0001f600": 6, "\u20ac": 7}),
    ("int keys", {3: "c", 1: "a", 2: "b"}),
    ("subclasses", [Colour.RED, Money(1.5), Name("ab\n"), Fixed(q=1), Backwards([1, 2, 3]), Point(1, 2)]),
    ("subclass keys", {Name("k"): 1, Money(2.5): 2}),
    ("ordered dict", collections.OrderedDict([("b", 1), ("a", [1, {"c": 2}])])),
    ("shared, not circular", [shared, shared, {"x": shared}]),
    ("circular list", loop_list),
    ("circular dict", loop_dict),
    ("unsupported", [1, {"a": {1, 2}}]),
    ("unsupported top", object()),
    ("bytes", b"raw"),
    ("tuple key", {(1, 2): 3}),
    ("object key", {"ok": 1, frozenset(): 2}),
    ("bad items", BadItems(a=1)),
    ("huge int", [10**5000]),
    ("subclass nan", Money("nan")),
    ("nan key", {float("nan"): 1}),
    ("deep", nest(5000)),
]

OPTIONS = [
    dict(indent=indent, ensure_ascii=ascii_only, sort_keys=sort_keys, allow_nan=allow_nan)
    for indent, ascii_only, sort_keys, allow_nan in itertools.product(
        (None, 0, 1, 4), (True, False), (False, True), (True, False)
    )
]


def outcome(call, *args, **kwargs):
    """What a call gives: its result, or its exception's type and text."""
    try:
        return "ok", call(*args, **kwargs)
    except RecursionError:
        return RecursionError, "(wording depends on which of json's encoders runs)"
    except Exception as error:  # noqa: BLE001  (the error itself is what is compared)
        return type(error), str(error)


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()))
@pytest.mark.parametrize("value", [v for _, v in VALUES], ids=[name for name, _ in VALUES])
def test_dumps_matches_json(probe, value, options):
    expected = outcome(json.dumps, value, **options)
    assert outcome(probe.json_dumps, value, **options) == expected
    # The appending form writes the same text after what the buffer already holds.
    assert outcome(probe.json_dumps, value, prefix=b"[prefix]", **options) == expected


# Documents for json.loads: json's value (compared by repr, so NaN, -0.0 and types count)
# or json's error with its message and position.
DOCUMENTS = [
    # constants and numbers
    "null", " true ", "\t\n\r false\r\n", "NaN", "Infinity", "-Infinity", "[NaN, Infinity, -Infinity]",
    "0", "-0", "-0.0", "7", "-7", "1.5e3", "1E-3", "2e+2", "0.1", "1e400", "-1e400", "1e-400",
    "999999999999999999", "-999999999999999999", "1000000000000000000", "9223372036854775807",
    "-9223372036854775809", "123456789012345678901234567890", "2.2250738585072014e-308", "4.9e-324",
    "1.7976931348623157e308", "0.30000000000000004", "123456789.123456789e-5", "9" * 4300, "1" * 4301,
    # strings
    '""', '"plain"', r'"\"\\\/\b\f\n\r\t"', r'"\u00e9\u20AC\u0000"', r'"\ud83d\ude00"', r'"\ud800"',
    r'"\udc00\ud800"', r'"\ud800\u0041"', r'"\ud800\ud800\udc00"', r'"\ud800\"', '"é€😀 raw"',
    '"\x7f"', '"\ud800"', '"\\ud800\udc00"', '"a\\u0062c\\n"',
    # containers
    "[]", "{}", " [ ] ", "{ }", "[[[]]]", "[1 , 2\n,3 ]", '{"a": 1, "a": 2}', '{"b":1,"a":{"c":[]}}',
    '{"é": "x", "\\u00e9": "y"}', '[{"k": 1}, {"k": 2}, {"k": {"k": []}}]', '{"a" : [1, {"b" : null}] }',
    "[" * 100 + "]" * 100,
    # errors
    "", " ", "nul", "tru", "fals", "Nan", "nan", "infinity", "-Inf", "tRue", "NaNx", "-Infinityx",
    "[", "]", "{", "}", "[1", "[1,", "[1,]", "[1, ]", "[,]", "[1 2]", "[1]]", "1 2", "[1]\n\n  x",
    '{"a"', '{"a":', '{"a":1', '{"a" 1}', "{a:1}", '{"a":1,}', '{"a":1 , }', "{,}", '{"a":1 "b":2}',
    "{'a': 1}", "01", "-", "-a", "--1", "+1", "1.", ".5", "1e", "1e+", "1.e5", "1.5e", "-01",
    '"abc', '"a\nb"', '"a\x00"', '"\x1f"', r'"\x"', r'"\u12"', r'"\u12zz"', r'"\uZZZZ"', r'"\ud800\uzzzz"',
    r'"\ud800\u12"', r'"\ud83d\ude0"', '"\\', '"\\u', r'"\u0041', "\ufeff[]", '"é\nx"', '["€", 1 2]',
    '"😀" x', '{"😀": 1, 2: 3}', "[" * 100000, "[" * 100000 + "]" * 100000,
]


@pytest.mark.parametrize("form", ["str", "bytes"])
@pytest.mark.parametrize("doc", DOCUMENTS)
def test_loads_matches_json(probe, doc, form):
    text = doc if form == "str" else doc.encode("utf-8", "surrogatepass")
    # Bytes are UTF-8 text as a file holds it: decoded strictly, then parsed.
    expected = outcome(json.loads, doc) if form == "str" else outcome(lambda: json.loads(text.decode("utf-8")))
    if expected[0] == "ok":
        expected = "ok", repr(expected[1])
    got = outcome(probe.json_loads, text)
    if got[0] == "ok":
        got = "ok", repr(got[1])
    assert got == expected


def test_numbers_of_every_shape_match_json_both_ways(probe):
    """Doubles from random bit patterns and decimal texts around the edges of exact conversion
    (2**53, 1e22, 19 and 20 digits, long exponents) read and write as json does."""
    rnd = random.Random(11)
    values = [struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    values += [rnd.random() * 10 ** rnd.randrange(-30, 30) for _ in range(5000)]
    values += [round(rnd.uniform(-1e6, 1e6), rnd.randrange(0, 10)) for _ in range(5000)]
    values += [float(2**53 + k) for k in range(-2, 3)] + [1e15, 1e16, 1e17, 1e-4, 1e-5, 0.0001, 9999999999999998.0]
    values = [v for v in values if math.isfinite(v)]
    assert probe.json_dumps(values) == json.dumps(values)

    texts = ["9007199254740993.0", "9007199254740992.5", "1e22", "1e23", "-1.5e-22", "1.5e-23", "0.1e-22",
             "12345678901234567890.5", "1234567890123456789.5", "0.00000000000000000001234", "1e0007",
             "1e-0007", "2.5E+021", "4.35679e-00300", "-0.0e5", "123.456e-3"]
    for _ in range(20000):
        whole = str(rnd.randrange(0, 10 ** rnd.randrange(1, 21)))
        fraction = "".join(rnd.choice("0123456789") for _ in range(rnd.randrange(0, 22)))
        text = rnd.choice(["", "-"]) + whole + ("." + fraction if fraction else "")
        if rnd.random() < 0.4:
            text += rnd.choice("eE") + rnd.choice(["", "+", "-"]) + str(rnd.randrange(0, 400)).zfill(rnd.randrange(1, 5))
        texts.append(text)
    doc = "[" + ", ".join(texts) + "]"
    assert repr(probe.json_loads(doc)) == repr(json.loads(doc))
    assert repr(probe.json_loads(doc.encode())) == repr(json.loads(doc))


@pytest.mark.parametrize(
    "data",
    [b'"\xff"', b'"ok" \xc3', b"[1, \xff]", b'{"a\xe2\x82": 1}', b'["a", "\xed\xa0"]'],
)
def test_bytes_not_utf8_are_refused_as_json_refuses_them(probe, data):
    assert outcome(probe.json_loads, data) == outcome(json.loads, data)


# Surrogates encoded in UTF-8 are no UTF-8: refused as decoding the bytes refuses them, while
# escaped ones stay what json makes of them.
@pytest.mark.parametrize("data", [
    b'"\xed\xa0\x80"', b'["x", "\xed\xbf\xbf"]', b'{"\xed\xa0\x80": 1}', b'"\\u00e9 \xed\xa0\x80"',
    b'"\\ud800 \xed\xb0\x80"', b'["\\ud800", "\xed\xa0\x80", ]',
])
def test_bytes_with_encoded_surrogates_are_refused(probe, data):
    assert outcome(probe.json_loads, data) == outcome(bytes.decode, data, "utf-8")
    assert outcome(probe.json_loads, data)[0] is UnicodeDecodeError


def test_errors_are_json_decode_errors_without_chain(probe):
    with pytest.raises(json.JSONDecodeError) as caught:
        probe.json_loads('{"a": [1,\n 2 x]}')
    error = caught.value
    assert (error.msg, error.pos, error.lineno, error.colno) == ("Expecting ',' delimiter", 13, 2, 4)
    assert error.__cause__ is None and error.__context__ is None


def test_repeated_keys_share_one_str(probe):
    rows = probe.json_loads('[{"name": 1, "size": 2}, {"name": 3, "size": 4}]')
    first, second = (list(row) for row in rows)
    assert first[0] is second[0] and first[1] is second[1]


def manifest(count, seed=7):
    """A document shaped like a dataset manifest, with some awkward text and numbers."""
    rnd = random.Random(seed)
    alphabet = "abcxyz0189_-./ é€😀\"\\\n\t"
    files = {}
    for i in range(count):
        name = "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(1, 24)))
        files[f"images/{i}/{name}.jpg"] = {
            "url": f"https://storage.example/{i}?sig={rnd.getrandbits(64):x}",
            "etag": f"{rnd.getrandbits(128):032x}",
            "size": rnd.randrange(0, 2**40),
            "score": rnd.random() * 10 ** rnd.randrange(-30, 30),
            "tags": [rnd.choice([None, True, False, -1, 0.5, "x"]) for _ in range(rnd.randrange(0, 4))],
        }
    classes = [{"id": i, "name": f"class {i}", "colour": [i, i * 2, 255]} for i in range(50)]
    return {"files": files, "classes": classes, "version": 3}


@pytest.mark.parametrize("indent", [None, 4])
def test_large_document_round_trip(probe, indent):
    data = manifest(20000)
    text = probe.json_dumps(data, indent=indent, ensure_ascii=False)
    assert text == json.dumps(data, indent=indent, ensure_ascii=False)
    assert repr(probe.json_loads(text)) == repr(json.loads(text))
    assert repr(probe.json_loads(text.encode())) == repr(data)


def test_no_references_leak(probe):
    bad_value = [shared, {"x": shared}, object()]
    ok_doc = '{"files": {"a": {"url": "u", "n": [1, 2.5, null, "\\u00e9"]}}, "k": [true]}'
    bad_doc = '{"files": {"a": {"url": "u", "n": [1, 2.5, null, "x", {"deep": [1, 2'
    before = sys.getrefcount(shared)
    for _ in range(200):
        probe.json_dumps([shared, {"x": shared}], indent=2)
        outcome(probe.json_dumps, bad_value)
        outcome(probe.json_dumps, [shared, loop_list])
    assert sys.getrefcount(shared) == before

    def work():
        for _ in range(300):
            probe.json_loads(ok_doc)
            outcome(probe.json_loads, bad_doc)
            probe.json_dumps(manifest(3), indent=4, ensure_ascii=False)

    work()  # warm caches first
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        work()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024
