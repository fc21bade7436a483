"""Numeric columns through the tensor bridge end to end: long cumulative sums
that run in chunks keep the whole column's running total exactly, infinities
and NaN included, and converted columns keep their types, nulls and values."""
import ctypes
import math

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dorvik import OnceFrame, ParquetReader, Program

P = Program


def f32(x):
    """`x` rounded to single precision (infinite beyond its range)."""
    return ctypes.c_float(x).value


def one_graph_cumsum(values):
    """The running sum one graph over the whole column gives, in single
    precision: the plain sum in row order when the first valid value is
    finite; otherwise NaN in every row but the last valid one."""
    valid = [v for v in values if v is not None]
    sums, total = [], -0.0
    for v in valid:
        total = f32(total + f32(v))
        sums.append(total)
    if valid and not math.isfinite(f32(valid[0])):
        sums = [math.nan] * (len(sums) - 1) + sums[-1:]
    it = iter(sums)
    return [None if v is None else next(it) for v in values]


def realize_parquet(tmp_path, table, out):
    path = tmp_path / "t.parquet"
    pq.write_table(table, path)
    r = OnceFrame(ParquetReader(str(path), batch_size=0)).realize(out.alias("o"))
    return r["o"]


def cumsum_of(tmp_path, values, type_=pa.float32()):
    out = realize_parquet(tmp_path, pa.table({"x": pa.array(values, type=type_)}), P().columns(None).cumsum())
    (column,) = out.values()
    return column


def same(actual, expected):
    assert len(actual) == len(expected)
    for row, (a, e) in enumerate(zip(actual, expected)):
        if e is None:
            assert a is None, row
        elif math.isnan(e):
            assert math.isnan(a), (row, a)
        else:
            assert a == e and math.copysign(1, a) == math.copysign(1, e), (row, a, e)


def test_an_infinite_total_stays_infinite_after_a_chunk_boundary(tmp_path):
    values = [3e38, 3e38] + [1.0] * 298
    sums = cumsum_of(tmp_path, values)
    assert sums[0] == pytest.approx(3e38, rel=1e-7)
    assert sums[1:] == [math.inf] * 299


@pytest.mark.parametrize("n", [255, 256, 257, 258, 511, 513, 1000])
@pytest.mark.parametrize(
    "name, specials",
    [
        ("plain", {}),
        ("inf first", {0: math.inf}),
        ("nan first", {0: math.nan}),
        ("-inf inside", {300: -math.inf}),
        ("inf then -inf", {10: math.inf, 400: -math.inf}),
        ("nan inside", {256: math.nan}),
        ("overflow", {0: 3e38, 1: 3e38}),
    ],
)
def test_long_cumsum_equals_one_graph_over_the_column(tmp_path, n, name, specials):
    values = [((k * 7919) % 2001 - 1000) / 8.0 for k in range(n)]
    for at, v in specials.items():
        if at < n:
            values[at] = v
    values = [None if k % 9 == 4 else v for k, v in enumerate(values)]
    for type_ in (pa.float32(), pa.float64()):
        same(cumsum_of(tmp_path, values, type_), one_graph_cumsum(values))


@pytest.mark.parametrize(
    "type_, values, expected",
    [
        (pa.int16(), [30000] * 300, [30000] + [32767] * 299),
        (pa.uint8(), [1] * 600, [min(k + 1, 255) for k in range(600)]),
        (pa.int64(), [None, 2] * 300, [None if k % 2 == 0 else k + 1 for k in range(600)]),
    ],
)
def test_long_integer_cumsum_saturates_and_keeps_nulls(tmp_path, type_, values, expected):
    assert cumsum_of(tmp_path, values, type_) == expected


def test_columns_round_trip_through_the_bridge_with_nulls_and_slices(tmp_path):
    # Several batches cut the columns at offsets that do not fall on bytes.
    n = 1003
    table = pa.table(
        {
            "a": pa.array([None if k % 3 == 0 else k * 0.5 for k in range(n)], pa.float64()),
            "b": pa.array([None if k % 5 == 1 else k - 500 for k in range(n)], pa.int32()),
            "c": pa.array([None if k % 7 == 2 else float(k) for k in range(n)], pa.float32()),
        }
    )
    path = tmp_path / "t.parquet"
    pq.write_table(table, path)
    x = P().columns(None)
    a, c = x.columns(["a"]), x.columns(["c"])
    x.unaryop("neg").alias("neg")
    (a + c).alias("sum")
    (a < c).alias("lt")
    r = OnceFrame(ParquetReader(str(path), batch_size=77)).realize(x)
    neg = r["neg"]
    assert neg["a"] == [None if v is None else -v for v in table["a"].to_pylist()]
    assert neg["b"] == [None if v is None else -v for v in table["b"].to_pylist()]
    (sums,) = r["sum"].values()
    (lts,) = r["lt"].values()
    pairs = list(zip(table["a"].to_pylist(), table["c"].to_pylist()))
    assert sums == [None if p is None or q is None else f32(f32(p) + q) for p, q in pairs]
    assert lts == [None if p is None or q is None else f32(p) < q for p, q in pairs]


def test_long_cumsum_compiles_one_graph_per_column_per_batch(tmp_path, capfd):
    n = 1000
    table = pa.table({"a": pa.array([k * 0.5 for k in range(n)], pa.float64()), "b": pa.array(range(n), pa.int64())})
    path = tmp_path / "t.parquet"
    pq.write_table(table, path)
    x = P().columns(None)
    x.cumsum().alias("o")
    capfd.readouterr()
    r = OnceFrame(ParquetReader(str(path), batch_size=400)).realize(x)  # batches of 400, 400 and 200 rows
    printed = capfd.readouterr().out
    assert printed.count("Searched") == 6
    totals = r["o"]
    assert totals["b"][:400] == [k * (k + 1) // 2 for k in range(400)]
    assert totals["b"][400:] == [sum(range(400, k + 1)) for k in range(400, 800)] + [
        sum(range(800, k + 1)) for k in range(800, 1000)
    ]
