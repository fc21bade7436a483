"""Arrow-to-Python conversion of realized outputs. Tables travel unchanged
through the remote dataset reader (an Arrow IPC stream served by the local
test server), so every Arrow type reaches the conversion exactly."""
import datetime as dt
import itertools
import json
import os
import subprocess
import sys

import pyarrow as pa
import pytest

from dorvik import FarvelundReader, OnceFrame, Program

HERE = os.path.dirname(os.path.abspath(__file__))
UTC = dt.timezone.utc


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("datasets")
    (root / "datasets").mkdir()
    server = os.path.join(HERE, "support", "http_server.py")
    proc = subprocess.Popen([sys.executable, server, "--root", str(root)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    counter = itertools.count()
    try:
        base = json.loads(proc.stdout.readline())["base"]

        def serve(table):
            name = f"d{next(counter)}"
            with pa.OSFile(str(root / "datasets" / f"{name}.arrows"), "wb") as sink:
                with pa.ipc.new_stream(sink, table.schema) as w:
                    w.write_table(table)
            return FarvelundReader(base, "key", name)

        yield serve
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def realize(served, **columns):
    table = pa.table(columns)
    return OnceFrame(served(table)).realize(Program().columns(None).alias("t"))


def convert(served, array):
    return realize(served, c=array, pad=pa.array([0] * len(array), pa.int8()))["t"]["c"]


SUPPORTED = [
    ("bool", pa.array([True, None, False]), [True, None, False]),
    ("int8", pa.array([-128, None, 127], pa.int8()), [-128, None, 127]),
    ("int16", pa.array([-(2**15), 2**15 - 1, None], pa.int16()), [-(2**15), 2**15 - 1, None]),
    ("int32", pa.array([-(2**31), None], pa.int32()), [-(2**31), None]),
    ("int64", pa.array([1, None, 3], pa.int64()), [1, None, 3]),
    ("uint8", pa.array([255, None], pa.uint8()), [255, None]),
    ("uint16", pa.array([65535], pa.uint16()), [65535]),
    ("uint32", pa.array([2**32 - 1], pa.uint32()), [2**32 - 1]),
    ("uint64", pa.array([2**64 - 1, 2**63, None], pa.uint64()), [2**64 - 1, 2**63, None]),
    ("float32", pa.array([0.1, None], pa.float32()), [float(pa.scalar(0.1, pa.float32()).as_py()), None]),
    ("float64", pa.array([0.1, -0.0, None]), [0.1, -0.0, None]),
    ("utf8", pa.array(["a", None, "é"]), ["a", None, "é"]),
    ("large_utf8", pa.array(["x", None], pa.large_string()), ["x", None]),
    ("binary", pa.array([b"f\xff", b"ok", None], pa.binary()), ["f\ufffd", "ok", None]),
    ("large_binary", pa.array([b"\xe2\x82", None], pa.large_binary()), ["\ufffd", None]),
    ("date32", pa.array([0, -1, None, 2932896, -719162], pa.date32()),
     [dt.date(1970, 1, 1), dt.date(1969, 12, 31), None, dt.date(9999, 12, 31), dt.date(1, 1, 1)]),
    ("ts s", pa.array([0, -1, None], pa.timestamp("s")),
     [dt.datetime(1970, 1, 1), dt.datetime(1969, 12, 31, 23, 59, 59), None]),
    ("ts ms", pa.array([-1, 1500], pa.timestamp("ms")),
     [dt.datetime(1969, 12, 31, 23, 59, 59, 999000), dt.datetime(1970, 1, 1, 0, 0, 1, 500000)]),
    ("ts us", pa.array([1_999_999, -1], pa.timestamp("us")),
     [dt.datetime(1970, 1, 1, 0, 0, 1, 999999), dt.datetime(1969, 12, 31, 23, 59, 59, 999999)]),
    ("ts ns", pa.array([1500, 2_000_000_000], pa.timestamp("ns")),
     [dt.datetime(1970, 1, 1, 0, 0, 0, 1), dt.datetime(1970, 1, 1, 0, 0, 2)]),
    ("ts ms tz", pa.array([-1, None], pa.timestamp("ms", tz="Europe/Paris")),
     [dt.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC), None]),
    ("ts s tz", pa.array([86400], pa.timestamp("s", tz="UTC")), [dt.datetime(1970, 1, 2, tzinfo=UTC)]),
]


@pytest.mark.parametrize("array,expected", [s[1:] for s in SUPPORTED], ids=[s[0] for s in SUPPORTED])
def test_supported_types(served, array, expected):
    got = convert(served, array)
    assert got == expected
    for g, e in zip(got, expected):
        assert type(g) is type(e)
        if isinstance(e, dt.datetime):
            assert g.tzinfo == e.tzinfo


def test_uint64_stays_positive_and_float32_widens_exactly(served):
    got = convert(served, pa.array([2**64 - 1], pa.uint64()))
    assert got == [18446744073709551615]
    f = convert(served, pa.array([0.1], pa.float32()))[0]
    assert f == 0.10000000149011612


# Timestamps are built from whole seconds and whole microseconds, never from
# a float: a value just below a whole second stays in its own second.
@pytest.mark.parametrize("unit,value,expected", [
    ("ns", 999_999_999, dt.datetime(1970, 1, 1, 0, 0, 0, 999999)),
    ("ns", 999, dt.datetime(1970, 1, 1)),
    ("ns", -1, dt.datetime(1969, 12, 31, 23, 59, 59, 999999)),
    ("us", 1_699_999_999_999_999, dt.datetime(2023, 11, 14, 22, 13, 19, 999999)),
    ("ms", 1_699_999_999_999, dt.datetime(2023, 11, 14, 22, 13, 19, 999000)),
    ("ns", 1_699_999_999_999_999_999, dt.datetime(2023, 11, 14, 22, 13, 19, 999999)),
])
def test_timestamps_just_below_a_second(served, unit, value, expected):
    assert convert(served, pa.array([value], pa.timestamp(unit))) == [expected]
    aware = convert(served, pa.array([value], pa.timestamp(unit, tz="+02:00")))
    assert aware == [expected.replace(tzinfo=UTC)]


def test_date32_before_year_zero(served):
    with pytest.raises(TypeError, match="^invalid Date32 year$"):
        convert(served, pa.array([-800_000], pa.date32()))


@pytest.mark.parametrize("days", [-719_163, 2_932_897])
def test_date32_outside_python_years(served, days):
    # Year 0 and year 10000: the date constructor's own ValueError.
    with pytest.raises(ValueError):
        convert(served, pa.array([days], pa.date32()))


UNSUPPORTED = [
    ("null", pa.array([None, None], pa.null()), "Null"),
    ("float16", pa.array([None], pa.float16()), "Float16"),
    ("date64", pa.array([0], pa.date64()), "Date64"),
    ("time32", pa.array([0], pa.time32("s")), None),
    ("duration", pa.array([0], pa.duration("s")), None),
    ("list", pa.array([[1]], pa.list_(pa.int64())), None),
    ("struct", pa.array([{"a": 1}]), None),
    ("dictionary", pa.array(["a"]).dictionary_encode(), None),
    ("decimal", pa.array([1], pa.decimal128(5, 2)), None),
    ("fixed binary", pa.array([b"ab"], pa.binary(2)), None),
]


@pytest.mark.parametrize("array,type_text", [u[1:] for u in UNSUPPORTED], ids=[u[0] for u in UNSUPPORTED])
def test_unsupported_types(served, array, type_text):
    r = OnceFrame(served(pa.table({"ok": pa.array([1] * len(array)), "c": array}))).realize(
        Program().columns(None).alias("t"))
    with pytest.raises(TypeError, match="^unsupported Arrow data type for Python conversion: ") as info:
        r["t"]
    if type_text is not None:
        assert str(info.value).endswith(": " + type_text)
    # No partial result and nothing cached: the next access fails the same way.
    with pytest.raises(TypeError):
        r.values()
    with pytest.raises(TypeError):
        r.get("t")
    assert r.keys() == ["t"] and "t" in r


def test_duplicate_column_names_keep_the_first_position(served):
    table = pa.Table.from_arrays([pa.array([1]), pa.array(["x"]), pa.array([2])], names=["a", "b", "a"])
    r = OnceFrame(served(table)).realize(Program().columns(None).alias("t"))
    value = r["t"]
    assert list(value) == ["a", "b"]
    assert value["a"] == [2]
