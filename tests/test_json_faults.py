"""JSON input that the decoder cannot take: records that are not objects,
records nested too deep, malformed arrays, and where errors say they are.
Each ends in an error naming the record, for files, downloads and inline
data alike, instead of taking the process down."""
import sys

import pytest

from dorvik import JsonReader, OnceFrame, Program
from support.serving import Server

PREFIX = "Problem interfacing with Arrow: JSON parse error: "


def everything():
    return Program().columns(None, 0).alias("t")


def not_object(row, offset):
    return "%sRecord is not an object in row %d, at byte offset %d." % (PREFIX, row, offset)


@pytest.fixture
def no_batch_env(monkeypatch):
    monkeypatch.delenv("BATCH", raising=False)
    monkeypatch.delenv("DORVIK_BATCH_SIZE", raising=False)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    with Server(root, token="t") as server:
        yield root, server.base


BULK = "".join('{"a": %d}\n' % i for i in range(100000))  # more than one decoder block

NOT_OBJECTS = [
    (b"null,", not_object(0, 0)),
    (b"nullx", not_object(0, 0)),
    (b" null 2", not_object(1, 6)),
    (b'{"a":1}\nnull,\n', not_object(1, 8)),
    (b"null\f[", not_object(0, 0)),
    (b"\xef\xbbnull", not_object(0, 0)),
    (b'{"a": 1}\n"x"\n', not_object(1, 9)),
    (b'{"a": 1} [2]\n', not_object(1, 9)),
    (BULK.encode() + b"null,\n", not_object(100000, len(BULK))),
]


@pytest.mark.parametrize("text,error", NOT_OBJECTS)
def test_records_that_are_not_objects_are_refused(tmp_path, served, no_batch_env, text, error):
    root, base = served
    name = "r%d.json" % NOT_OBJECTS.index((text, error))
    (tmp_path / name).write_bytes(text)
    (root / name).write_bytes(text)
    for location in (str(tmp_path / name), base + "/files/" + name):
        for schema_first in (False, True):
            frame = OnceFrame(JsonReader(location))
            with pytest.raises(RuntimeError) as raised:
                if schema_first:
                    frame.describe()
                frame.realize(everything())
            assert str(raised.value) == error, location


@pytest.mark.parametrize("data,error", [
    ([None, 5], not_object(1, 5)),
    (["x", {"a": 1}], not_object(0, 0)),
    ([{"a": 1}, [1, 2]], not_object(1, 9)),
    ({"a": [1, 2]}, None),  # column-oriented: two objects
])
def test_inline_values_that_are_not_objects(no_batch_env, data, error):
    if error is None:
        assert OnceFrame(data).realize(everything())["t"] == {"t": [1, 2]}
        return
    with pytest.raises(RuntimeError) as raised:
        OnceFrame(data).realize(everything())
    assert str(raised.value) == error


def test_lone_null_records_stay_rows_of_nulls(tmp_path, no_batch_env):
    path = tmp_path / "n.json"
    path.write_text('null\n{"a": 1} null\n' + BULK + "null\n")
    got = OnceFrame(JsonReader(str(path))).realize(everything())["t"]["t"]
    assert got[:3] == [None, 1, None]
    assert got[-1] is None and len(got) == 100004


def nested(depth):
    # `depth` levels: the record, then arrays inside it.
    return '{"b": 2, "a":' + "[" * (depth - 1) + "1" + "]" * (depth - 1) + "}"


@pytest.mark.parametrize("depth", [1000, 1001, 16000])
@pytest.mark.parametrize("layout", ["lines", "array"])
def test_deep_nesting_is_refused(tmp_path, no_batch_env, depth, layout):
    record = nested(depth)
    text = ('{"b": 1}\n%s\n' % record) if layout == "lines" else ('[{"b": 1}, %s]' % record)
    path = tmp_path / "deep.json"
    path.write_text(text)
    error = PREFIX + "Record is nested deeper than 1000 levels in row 1"
    error += ", at byte offset 9." if layout == "lines" else "."
    for schema_first in (False, True):
        frame = OnceFrame(JsonReader(str(path)))
        if depth <= 1000:
            if schema_first:
                frame.describe()
            assert frame.realize(Program().columns(["b"], 0).alias("t"))["t"] == {"t": [1, 2]}
            continue
        with pytest.raises(RuntimeError) as raised:
            if schema_first:
                frame.describe()
            frame.realize(everything())
        assert str(raised.value) == error


def test_deep_inline_data_is_refused(no_batch_env):
    value = 1
    for _ in range(1500):
        value = [value]
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10000)
    try:
        with pytest.raises(RuntimeError) as raised:
            OnceFrame([{"a": None}, {"a": value}]).realize(everything())
    finally:
        sys.setrecursionlimit(limit)
    assert str(raised.value) == PREFIX + "Record is nested deeper than 1000 levels in row 1, at byte offset 12."


@pytest.mark.parametrize("text,error", [
    (b'[{"a": 1}', "syntax error while parsing array - unexpected end of input; expected ']' at line 1, column 10 (byte offset 9)"),
    (b'[{"a": 1}] x', "syntax error while parsing value - invalid literal; last read: '1}] x'; expected end of input at line 1, column 12 (byte offset 11)"),
    (b'[{"a": NaN}]', "syntax error while parsing value - invalid literal; last read: '\"a\": N' at line 1, column 8 (byte offset 7)"),
    (b'[{"a": 1}\n {"a": 2}]', "syntax error while parsing array - unexpected '{'; expected ']' at line 2, column 2 (byte offset 11)"),
    (b'\xef\xbb\xbf[{"a": "\xff"}]', "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xFF' at line 1, column 12 (byte offset 11)"),
])
def test_malformed_arrays_report_the_syntax_error(tmp_path, no_batch_env, text, error):
    path = tmp_path / "bad.json"
    path.write_bytes(text)
    for schema_first in (False, True):
        frame = OnceFrame(JsonReader(str(path)))
        with pytest.raises(RuntimeError) as raised:
            if schema_first:
                frame.describe()
            frame.realize(everything())
        assert str(raised.value) == PREFIX + error + "."


@pytest.mark.parametrize("before,bad,error", [
    (1, '{"a": 2', "Missing a comma or '}' after an object member. in row 1."),
    (300000, '{"a": 1,}\n', "Missing a name for object member. in row 300000."),
    (300000, '{"a": true}\n', "Column(/a) changed from number to boolean in row 300000."),
])
def test_error_rows_count_from_the_start_of_the_input(tmp_path, no_batch_env, before, bad, error):
    path = tmp_path / "rows.json"
    path.write_text('{"a":1}\n' * before + bad)
    with pytest.raises(RuntimeError) as raised:
        OnceFrame(JsonReader(str(path))).realize(everything())
    assert str(raised.value) == PREFIX + error
