"""Batch runtime: float key texts, results that stand across passes, string
comparisons across string widths, and outputs collected in pieces (histories
freed early, conversion walking the pieces)."""
import datetime

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dorvik import JsonReader, OnceFrame, ParquetReader, Program

P = Program
SEP = "\x1f"


def parquet(tmp_path, table, name="t.parquet"):
    path = tmp_path / name
    pq.write_table(table, path)
    return str(path)


# --- float key texts ----------------------------------------------------------

FLOAT_KEYS = [
    (pa.float64(), 1e23, "100000000000000000000000"),
    (pa.float64(), 2.0 ** 70, "1180591620717411300000"),
    (pa.float64(), 1e-7, "0.0000001"),
    (pa.float32(), 1e11, "100000000000"),
    (pa.float32(), 123456789.0, "123456790"),
    (pa.float32(), 0.1, "0.1"),
]


@pytest.mark.parametrize("dtype,value,text", FLOAT_KEYS, ids=[t for _, _, t in FLOAT_KEYS])
def test_float_group_keys_are_shortest_digits(tmp_path, dtype, value, text):
    path = parquet(tmp_path, pa.table({"k": pa.array([value, value], dtype), "n": [1, 2]}))
    p = P().columns(None)
    r = OnceFrame(ParquetReader(path)).realize(p.columns(["n"]).group_by(p.columns(["k"])).alias("g"))
    assert list(r["g"].keys()) == [text + SEP]
    assert r["g"][text + SEP] == {"n": [1, 2]}


@pytest.mark.parametrize("dtype,value,text", FLOAT_KEYS, ids=[t for _, _, t in FLOAT_KEYS])
def test_float_keys_join_their_text(tmp_path, dtype, value, text):
    left = parquet(tmp_path, pa.table({"k": pa.array([value], dtype), "a": [1]}), "l.parquet")
    right = parquet(tmp_path, pa.table({"s": [text, "1"], "b": [10, 20]}), "r.parquet")
    p = P()
    l, rt = p.columns(None, 0), p.columns(None, 1)
    out = l.join(rt, l.columns(["k"]), rt.columns(["s"])).alias("j")
    r = OnceFrame([ParquetReader(left), ParquetReader(right)]).realize(out)
    assert r["j"]["a"] == [1] and r["j"]["b"] == [10]


# --- standing results -----------------------------------------------------------

def test_reduction_stands_for_another_readers_passes():
    p = P()
    a = p.columns(None, 0).columns(["x"])
    b = p.columns(None, 1).columns(["v"])
    out = b.where(b.columns([0]) > 15.0, a.reduce("last")).alias("w")
    r = OnceFrame([JsonReader({"x": [1.0, 2.0, 3.0]}, batch_size=2), JsonReader({"v": [10.0, 20.0]})]).realize(out)
    assert r["w"] == {"w": [3.0, 20.0]}


def test_standing_results_across_batches():
    p = P()
    x = p.columns(None).columns(["x"])
    m = p.columns(None).columns(["m"])
    frame = OnceFrame(JsonReader({"x": [1.0, 2.0, 3.0, 4.0, 6.0], "m": [True, False, False, True, True]},
                                 batch_size=2))
    r = frame.realize(x.where(m, p.lit(5).reduce("last")).alias("w"))
    assert r["w"] == {"w": [1.0, 5.0, 5.0, 4.0, 6.0]}
    assert frame.realize(p.lit(5).slice(0, 1).alias("s"))["s"] == {"s": [5.0]}
    assert frame.realize(p.lit(5).alias("l"))["l"] == {"l": [5.0]}
    # One row per reduction, not one per pass.
    sums = frame.realize((x.reduce("sum") + 1).alias("s"))["s"]["s"]
    assert sums == pytest.approx([4.0, 8.0, 7.0])


def test_reduction_with_constant_across_readers():
    p = P()
    a = p.columns(None, 0).columns(["x"])
    out = (a.reduce("last") + 1).alias("o")
    r = OnceFrame([JsonReader({"x": [1.0, 2.0, 3.0]}, batch_size=2), JsonReader({"y": [0, 0, 0]}, batch_size=1)])
    assert r.realize(out)["o"] == {"o": [3.0, 4.0]}


# --- string widths ----------------------------------------------------------------

@pytest.fixture
def strings(tmp_path):
    return parquet(tmp_path, pa.table({
        "large": pa.array(["a", "b", None, "a"], pa.large_string()),
        "small": pa.array(["a", "c", "a", None], pa.string()),
        "n": [0, 1, 2, 3],
    }))


def test_large_strings_compare_with_literals(strings):
    p = P().columns(None)
    frame = OnceFrame(ParquetReader(strings))
    r = frame.realize(p.columns(["n"]).filter(p.columns(["large"]) == "a").alias("eq"))
    assert r["eq"] == {"eq": [0, 3]}
    r = frame.realize(p.columns(["n"]).filter(p.columns(["large"]) != "a").alias("ne"))
    assert r["ne"] == {"ne": [1]}


@pytest.mark.parametrize("lhs,rhs", [("large", "small"), ("small", "large")])
def test_string_widths_compare_by_bytes(strings, lhs, rhs):
    p = P().columns(None)
    frame = OnceFrame(ParquetReader(strings))
    assert frame.realize((p.columns([lhs]) == p.columns([rhs])).alias("e"))["e"] == {"e": [True, False, None, None]}
    assert frame.realize((p.columns([lhs]) != p.columns([rhs])).alias("e"))["e"] == {"e": [False, True, None, None]}


def test_other_mixed_comparisons_stay_constant(strings):
    p = P().columns(None)
    r = OnceFrame(ParquetReader(strings)).realize((p.columns(["large"]) == 1.0).alias("e"))
    assert r["e"] == {"e": [False] * 4}


# --- outputs in pieces --------------------------------------------------------------

def mixed_table(n):
    base = datetime.datetime(2020, 1, 1)
    return pa.table({
        "i": pa.array([i if i % 7 else None for i in range(n)], pa.int64()),
        "u": pa.array(range(n), pa.uint32()),
        "f": pa.array([i / 4 for i in range(n)], pa.float32()),
        "s": pa.array([f"s{i}" if i % 5 else None for i in range(n)], pa.large_string()),
        "b": pa.array([i % 3 == 0 for i in range(n)]),
        "d": pa.array([datetime.date(2020, 1, 1) + datetime.timedelta(days=i) for i in range(n)]),
        "t": pa.array([base + datetime.timedelta(milliseconds=37 * i) for i in range(n)], pa.timestamp("ms")),
    })


@pytest.mark.parametrize("batch_size", [1, 3, 50, 1000])
def test_outputs_over_many_pieces(tmp_path, batch_size):
    table = mixed_table(50)
    path = parquet(tmp_path, table)
    p = P().columns(None)
    kept = p.filter(p.columns(["b"]))
    program = p.alias("all")
    kept.columns(["u"]).alias("u")
    kept.columns(["i"]).group_by(kept.columns(["b"])).alias("g")
    kept.columns(["u"]).join(p, kept.columns(["u"]), p.columns(["u"])).alias("j")
    r = OnceFrame(ParquetReader(path, batch_size=batch_size)).realize(program)
    assert r["all"] == table.to_pydict()
    wanted = table.filter(table["b"])
    assert r["u"] == {"u": wanted["u"].to_pylist()}
    assert r["g"] == {"true" + SEP: {"i": wanted["i"].to_pylist()}}
    assert sorted(r["j"]["u"]) == wanted["u"].to_pylist()
    assert "KEY: all" in str(r)


def test_conversion_errors_over_pieces(tmp_path):
    dates = parquet(tmp_path, pa.table({"d": pa.array([0, 1, -800000], pa.date32())}), "d.parquet")
    r = OnceFrame(ParquetReader(dates, batch_size=1)).realize(P().columns(None).alias("t"))
    with pytest.raises(TypeError, match="^invalid Date32 year$"):
        r["t"]
    times = parquet(tmp_path, pa.table({"c": pa.array([None, None], pa.time32("ms"))}), "c.parquet")
    r = OnceFrame(ParquetReader(times, batch_size=1)).realize(P().columns(None).alias("t"))
    with pytest.raises(TypeError, match="^unsupported Arrow data type for Python conversion: "):
        r["t"]
