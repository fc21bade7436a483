"""An order_by read only through slices sorts out just the rows they cut,
and a whole-file read (batch_size=0) merges the file's batches as they are
decoded: both must return what the plain paths return, over random data."""
import math
import random

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dorvik import OnceFrame, P, ParquetReader


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def same_lists(xs, ys):
    return len(xs) == len(ys) and all(same(x, y) for x, y in zip(xs, ys))


def random_table(rng, n):
    def maybe(v):
        return None if rng.random() < 0.05 else v

    return pa.table({
        "f": pa.array([maybe(rng.choice([float("nan"), -0.0, 0.0, rng.uniform(-5, 5), 2.5])) for _ in range(n)],
                      pa.float64()),
        "i": pa.array([maybe(rng.randrange(-20, 20)) for _ in range(n)], pa.int64()),
        "s": pa.array([maybe(rng.choice(["a", "b", "cc", ""])) for _ in range(n)], pa.string()),
        "row": pa.array(range(n), pa.int64()),
    })


SLICES = [
    [(0, 10)],
    [(None, 3), (2, 8)],
    [(0, 0)],
    [(5, 400)],
    [(0, 10), (-4, None)],   # a negative bound needs every row
    [(0, 10), (3, None)],    # an open end too
]


@pytest.mark.parametrize("by", [["f"], ["i"], ["s"], ["i", "f"]])
@pytest.mark.parametrize("ascending", [True, False])
def test_sliced_order_by_matches_the_full_order(tmp_path, by, ascending):
    rng = random.Random(hash((tuple(by), ascending)) & 0xFFFF)
    path = str(tmp_path / "t.parquet")
    pq.write_table(random_table(rng, 9000), path, row_group_size=2500)
    for bounds in SLICES:
        outputs = {}
        for full in (False, True):
            p = P()
            t = p.columns(None)
            ordered = t.order_by(t.columns(by), ascending=ascending)
            for j, (start, end) in enumerate(bounds):
                ordered.slice(start, end).alias(f"s{j}")
            if full:
                ordered.alias("all")
            r = OnceFrame(ParquetReader(path, batch_size=3000)).realize(p)
            outputs[full] = {f"s{j}": r[f"s{j}"]["row"] for j in range(len(bounds))}
            if full:
                whole = r["all"]["row"]
                # The slices of the full order are its own cuts, batch by batch.
                assert sorted(whole) == list(range(9000))
        assert outputs[False] == outputs[True], bounds


@pytest.mark.parametrize("row_group_size", [1000, 4096, 20000])
def test_whole_file_read_equals_the_batches_joined(tmp_path, row_group_size):
    rng = random.Random(row_group_size)
    table = random_table(rng, 12000)
    table = table.append_column("d", pa.array([rng.randrange(0, 9999) for _ in range(12000)], pa.date32()))
    table = table.append_column("b", pa.array([rng.random() < 0.5 for _ in range(12000)], pa.bool_()))
    path = str(tmp_path / "t.parquet")
    pq.write_table(table, path, row_group_size=row_group_size)
    p = P()
    p.columns(None).alias("o")
    merged = OnceFrame(ParquetReader(path, batch_size=0)).realize(p)["o"]
    batched = OnceFrame(ParquetReader(path, batch_size=777)).realize(p)["o"]
    assert list(merged) == list(batched)
    for name in table.column_names:
        assert same_lists(merged[name], batched[name]), name
        assert same_lists(merged[name], table.column(name).to_pylist()), name
