"""The Schema class: obtained from a OnceFrame, derived by appending columns
or concatenating, declared on outputs with alias."""
import json

import pytest

from dorvik import JsonReader, OnceFrame, Program, Schema


@pytest.fixture
def frame():
    return OnceFrame(JsonReader([{"a": 1, "b": "x"}]))


def test_empty_schema_and_column_builders(frame):
    empty = frame.schema_of_columns([])
    assert isinstance(empty, Schema)
    x = empty.column_f64("x")
    xy = x.column_utf8("y")
    assert xy.fields() == ["x", "y"]
    # Receivers keep their own fields.
    assert empty.fields() == []
    assert x.fields() == ["x"]


@pytest.mark.parametrize("method", ["column_f64", "column_i64", "column_u64", "column_bool", "column_utf8"])
def test_column_methods(frame, method):
    s = getattr(frame.schema(), method)("c")
    assert s.fields() == ["a", "b", "c"]
    assert getattr(s, method)(name="c").fields() == ["a", "b", "c", "c"]
    with pytest.raises(TypeError, match="^argument 'name': "):
        getattr(s, method)(5)
    with pytest.raises(TypeError):
        getattr(s, method)()


def test_concat_keeps_duplicates(frame):
    s = frame.schema()
    t = frame.schema_of_columns(["b"]).column_bool("z")
    assert s.concat(t).fields() == ["a", "b", "b", "z"]
    assert s.concat(other=s).fields() == ["a", "b", "a", "b"]
    with pytest.raises(TypeError, match="^argument 'other': "):
        s.concat([])


def test_schema_has_no_constructor():
    with pytest.raises(TypeError):
        Schema()


def test_alias_records_declared_schema(frame):
    declared = frame.schema_of_columns(["a"]).column_f64("score")
    p = Program().columns(None).alias("out", schema=declared)
    meta = json.loads(p.ir_json())["metadata"]["schema_map"]
    assert list(meta) == ["out"]
    assert [f["name"] for f in meta["out"]["fields"]] == ["a", "score"]


def test_alias_schema_recorded_even_when_alias_fails(frame):
    p = Program()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        p.alias("o", frame.schema())
    d = json.loads(p.ir_json())
    assert d["op_pool"] == []
    assert list(d["metadata"]["schema_map"]) == ["o"]
