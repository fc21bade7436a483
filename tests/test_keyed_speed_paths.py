"""Grouping, joins and sorting over the typed key paths: groups form and
match exactly where the row-key texts are equal (whatever the key type), in
first-seen order; inner joins emit the same pairs in the same order whatever
the batch size; sorting orders rows as a plain multi-column sort does."""
import math
import random

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from dorvik import CsvReader, OnceFrame, P, ParquetReader

SEP = "\x1f"
NAN = float("nan")


def write(tmp_path, name, table):
    path = str(tmp_path / name)
    pq.write_table(table, path)
    return path


def groups_of(tmp_path, keys, batch_size=None):
    """group_by over `keys` (a list of arrays): {key text: rows} and the
    first-seen order of the key texts (from group_reduce)."""
    n = len(keys[0])
    cols = {f"k{j}": a for j, a in enumerate(keys)}
    cols["i"] = pa.array(range(n), pa.int64())
    path = write(tmp_path, "g.parquet", pa.table(cols))
    p = P().columns(None)
    key_cols = p.columns([f"k{j}" for j in range(len(keys))])
    p.columns(["i"]).group_by(key_cols).alias("g")
    p.columns(["i"]).group_reduce(["count", "last"], key_cols).alias("r")
    r = OnceFrame(ParquetReader(path, batch_size=batch_size)).realize(p)
    grouped = {key: table["i"] for key, table in r["g"].items()}
    reduced = r["r"]
    # Every group's rows: first row known from group_by, so the first-seen
    # order follows from the groups' first rows.
    order = sorted(grouped, key=lambda key: grouped[key][0])
    lasts = {grouped[key][-1] for key in grouped}
    assert set(reduced["i_last"]) == lasts
    assert reduced["i_count"] == [len(grouped[key]) for key in order]
    assert reduced["i_last"] == [grouped[key][-1] for key in order]
    return [(key, grouped[key]) for key in order]


def k(*texts):
    return "".join(t + SEP for t in texts)


KEY_CASES = [
    ("int64 with null", [pa.array([3, -1, 3, None, 0, -1], pa.int64())],
     [(k("3"), [0, 2]), (k("-1"), [1, 5]), (k("<null>"), [3]), (k("0"), [4])]),
    ("int16", [pa.array([7, 7, None, -2], pa.int16())], [(k("7"), [0, 1]), (k("<null>"), [2]), (k("-2"), [3])]),
    ("int32", [pa.array([7, 8, 7], pa.int32())], [(k("7"), [0, 2]), (k("8"), [1])]),
    ("uint8", [pa.array([255, 0, 255], pa.uint8())], [(k("255"), [0, 2]), (k("0"), [1])]),
    ("uint16", [pa.array([1, None, 1], pa.uint16())], [(k("1"), [0, 2]), (k("<null>"), [1])]),
    ("uint32", [pa.array([4294967295, 1, 4294967295], pa.uint32())], [(k("4294967295"), [0, 2]), (k("1"), [1])]),
    ("uint64 above int64", [pa.array([2**64 - 1, 5, 2**64 - 1, 2**63], pa.uint64())],
     [(k("18446744073709551615"), [0, 2]), (k("5"), [1]), (k("9223372036854775808"), [3])]),
    ("float64 zeros nan inf", [pa.array([0.0, -0.0, NAN, 1.5, -NAN, math.inf, -math.inf, 0.0, None, 1e20],
                                        pa.float64())],
     [(k("0"), [0, 7]), (k("-0"), [1]), (k("NaN"), [2, 4]), (k("1.5"), [3]), (k("inf"), [5]), (k("-inf"), [6]),
      (k("<null>"), [8]), (k("100000000000000000000"), [9])]),
    ("float32", [pa.array([0.1, -0.0, NAN, 0.1, 0.0, None], pa.float32())],
     [(k("0.1"), [0, 3]), (k("-0"), [1]), (k("NaN"), [2]), (k("0"), [4]), (k("<null>"), [5])]),
    ("bool", [pa.array([True, False, None, True, False], pa.bool_())],
     [(k("true"), [0, 3]), (k("false"), [1, 4]), (k("<null>"), [2])]),
    ("utf8 null is the text <null>", [pa.array(["a", "<null>", None, "b", "a", ""], pa.string())],
     [(k("a"), [0, 4]), (k("<null>"), [1, 2]), (k("b"), [3]), (k(""), [5])]),
    ("large utf8", [pa.array([None, "x", "<null>"], pa.large_string())], [(k("<null>"), [0, 2]), (k("x"), [1])]),
    ("binary", [pa.array([b"a", None, b"", b"a", b"<null>"], pa.binary())],
     [(k("[97]"), [0, 3]), (k("<null>"), [1]), (k("[]"), [2]), (k("[60, 110, 117, 108, 108, 62]"), [4])]),
    ("large binary", [pa.array([b"\x01\x02", None, b"\x01\x02"], pa.large_binary())],
     [(k("[1, 2]"), [0, 2]), (k("<null>"), [1])]),
    ("date32", [pa.array([19000, 0, 19000, None], pa.date32())],
     [(k("19000"), [0, 2]), (k("0"), [1]), (k("<null>"), [3])]),
    ("int and string", [pa.array([1, 1, 2, 1], pa.int64()), pa.array(["a", "b", "a", "a"])],
     [(k("1", "a"), [0, 3]), (k("1", "b"), [1]), (k("2", "a"), [2])]),
    ("null string and <null> in two columns", [pa.array([None, "<null>", None]), pa.array([1, 1, None], pa.int32())],
     [(k("<null>", "1"), [0, 1]), (k("<null>", "<null>"), [2])]),
    # Two string columns whose values hold the separator: two different
    # value pairs write the same key text and so form one group.
    ("separator inside two string columns", [pa.array(["a" + SEP + "b", "a", "a"]), pa.array(["c", "b" + SEP + "c", "b"])],
     [(k("a", "b", "c"), [0, 1]), (k("a", "b"), [2])]),
    ("separator inside one string column", [pa.array([1, 1], pa.int64()), pa.array(["x" + SEP, "x" + SEP])],
     [(k("1", "x" + SEP), [0, 1])]),
]


@pytest.mark.parametrize("keys,expected", [c[1:] for c in KEY_CASES], ids=[c[0] for c in KEY_CASES])
@pytest.mark.parametrize("batch_size", [None, 2])
def test_groups_follow_the_key_text(tmp_path, keys, expected, batch_size):
    assert groups_of(tmp_path, keys, batch_size) == expected


@pytest.mark.parametrize("kind", ["int", "float", "str", "two"])
def test_many_rows_group_in_first_seen_order(tmp_path, kind):
    """Enough rows that grouping runs in several pieces on the pool."""
    rnd = random.Random(7)
    n = 300_000
    if kind == "int":
        raw = [rnd.randrange(-500, 500) if rnd.random() > 0.01 else None for _ in range(n)]
        keys = [pa.array(raw, pa.int64())]
        texts = ["<null>" if v is None else str(v) for v in raw]
    elif kind == "float":
        pool = [0.0, -0.0, NAN, math.inf, 0.5, -2.25, None]
        raw = [rnd.choice(pool) for _ in range(n)]
        keys = [pa.array(raw, pa.float64())]
        names = {0.5: "0.5", -2.25: "-2.25", math.inf: "inf"}
        texts = ["<null>" if v is None else "NaN" if v != v else ("-0" if math.copysign(1, v) < 0 else "0")
                 if v == 0 else names[v] for v in raw]
    elif kind == "str":
        raw = [rnd.choice(["a", "b", "ccc", ""]) + str(rnd.randrange(50)) if rnd.random() > 0.1
               else rnd.choice(["<null>", None, ""]) for _ in range(n)]
        keys = [pa.array(raw, pa.string())]
        texts = ["<null>" if v is None else v for v in raw]
    else:
        a = [rnd.randrange(20) for _ in range(n)]
        b = [rnd.choice([True, False, None]) for _ in range(n)]
        keys = [pa.array(a, pa.int32()), pa.array(b, pa.bool_())]
        texts = [f"{x}{SEP}{'<null>' if y is None else str(y).lower()}" for x, y in zip(a, b)]
    expected = {}
    for row, text in enumerate(texts):
        expected.setdefault(text + SEP, []).append(row)
    got = groups_of(tmp_path, keys, batch_size=40_000)
    assert got == list(expected.items())


# --- joins -----------------------------------------------------------------------


def chunks(n, size):
    return [(s, min(n, s + size)) for s in range(0, n, size)] if size else [(0, n)]


def key_text(v):
    if v is None:
        return "<null>"
    if isinstance(v, float):
        if v != v:
            return "NaN"
        if v == 0:
            return "-0" if math.copysign(1, v) < 0 else "0"
        return repr(v).removesuffix(".0")
    return str(v)


def matches(left_keys, right_keys, left_rows, right_rows):
    """Left-major pairs of two ranges, each left row's matches ascending."""
    out = []
    for i in left_rows:
        for j in right_rows:
            if key_text(left_keys[i]) == key_text(right_keys[j]):
                out.append((i, j))
    return out


def inner_reference(left_keys, right_keys, size, same_reader):
    """The pairs an inner join emits pass by pass, concatenated."""
    lb = chunks(len(left_keys), size)
    rb = chunks(len(right_keys), size)
    out = []
    if same_reader:
        for p in range(len(lb)):
            out += matches(left_keys, right_keys, range(lb[p][0], lb[p][1]), range(0, rb[p][1]))
            if p:
                out += matches(left_keys, right_keys, range(0, lb[p - 1][1]), range(rb[p][0], rb[p][1]))
        return out
    for p, (s, e) in enumerate(rb):
        out += matches(left_keys, right_keys, range(len(left_keys)), range(0 if p == 0 else s, e))
    return out


def join_pairs(tmp_path, left_keys, right_keys, key_type, size, same_reader, kind="inner"):
    left = pa.table({"lk": pa.array(left_keys, key_type), "lv": pa.array(range(len(left_keys)), pa.int64())})
    right = pa.table({"rk": pa.array(right_keys, key_type), "rv": pa.array(range(len(right_keys)), pa.int64())})
    p = P()
    if same_reader:
        assert len(left_keys) == len(right_keys)
        both = pa.table({**{c: left[c] for c in left.column_names}, **{c: right[c] for c in right.column_names}})
        frame = OnceFrame(ParquetReader(write(tmp_path, "both.parquet", both), batch_size=size))
        l = p.columns(["lk", "lv"])
        r = p.columns(["rk", "rv"])
    else:
        frame = OnceFrame([ParquetReader(write(tmp_path, "l.parquet", left), batch_size=size),
                           ParquetReader(write(tmp_path, "r.parquet", right), batch_size=size)])
        l = p.columns(None, 0)
        r = p.columns(None, 1)
    l.join(r, l.columns(["lk"]), r.columns(["rk"]), kind).alias("j")
    out = frame.realize(p)["j"]
    return list(zip(out["lv"], out["rv"]))


def random_keys(rnd, n, kind):
    if kind == "int":
        return [rnd.randrange(40) if rnd.random() > 0.05 else None for _ in range(n)], pa.int64()
    if kind == "float":
        return [rnd.choice([0.0, -0.0, NAN, 1.5, 2.0, None, math.inf]) for _ in range(n)], pa.float64()
    return [rnd.choice(["a", "b", "<null>", None, "c" + SEP]) for _ in range(n)], pa.string()


@pytest.mark.parametrize("kind", ["int", "float", "str"])
@pytest.mark.parametrize("same_reader", [True, False])
@pytest.mark.parametrize("size", [0, 1, 7, 64])
def test_inner_join_pairs_and_order_over_passes(tmp_path, kind, same_reader, size):
    rnd = random.Random(hash((kind, same_reader, size)) & 0xFFFF)
    n = 300
    left_keys, key_type = random_keys(rnd, n, kind)
    right_keys, _ = random_keys(rnd, n, kind)
    expected = inner_reference(left_keys, right_keys, size, same_reader)
    got = join_pairs(tmp_path, left_keys, right_keys, key_type, size, same_reader)
    assert got == expected


@pytest.mark.parametrize("kind", ["int", "float", "str"])
@pytest.mark.parametrize("size", [0, 5])
def test_left_outer_join_pairs_and_order(tmp_path, kind, size):
    rnd = random.Random(11)
    left_keys, key_type = random_keys(rnd, 200, kind)
    right_keys, _ = random_keys(rnd, 150, kind)
    expected = []
    for i in range(len(left_keys)):
        found = matches(left_keys, right_keys, [i], range(len(right_keys)))
        expected += found or [(i, None)]
    got = join_pairs(tmp_path, left_keys, right_keys, key_type, size, False, "left_outer")
    assert got == expected


def test_inner_join_keys_of_different_types_match_as_text(tmp_path):
    # Int64 1 meets the string "1", Int32 meets Int64, a null meets the
    # string "<null>", and 2.0 meets 2.
    cases = [
        (pa.array([1, 2, None], pa.int64()), pa.array(["1", "<null>", "x"])),
        (pa.array([1, 2, None], pa.int32()), pa.array([2, None, 1], pa.int64())),
        (pa.array([2.0, -0.0, 0.5], pa.float64()), pa.array([0, 2, 0], pa.int64())),
    ]
    expected = [[(0, 0), (2, 1)], [(0, 2), (1, 0), (2, 1)], [(0, 1)]]
    for (lk, rk), want in zip(cases, expected):
        left = write(tmp_path, "l.parquet", pa.table({"lk": lk, "lv": pa.array(range(3), pa.int64())}))
        right = write(tmp_path, "r.parquet", pa.table({"rk": rk, "rv": pa.array(range(3), pa.int64())}))
        p = P()
        l, r = p.columns(None, 0), p.columns(None, 1)
        l.join(r, l.columns(["lk"]), r.columns(["rk"])).alias("j")
        out = OnceFrame([ParquetReader(left), ParquetReader(right)]).realize(p)["j"]
        assert list(zip(out["lv"], out["rv"])) == want


def test_inner_join_with_no_matching_rows_is_empty(tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("a,b\n1,2\n3,4\n")
    p = P().columns(None)
    p.columns(["a"]).join(p.columns(["b"]), p.columns(["a"]), p.columns(["b"])).alias("j")
    out = OnceFrame(CsvReader(str(path))).realize(p)["j"]
    assert out == {"a": [], "b": []}


# --- sorting ---------------------------------------------------------------------


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("by", [["x"], ["s"], ["b", "x"]])
def test_order_by_matches_a_plain_sort(tmp_path, ascending, by):
    rnd = random.Random(3)
    n = 5000
    x = [rnd.choice([None, NAN, -0.0, 0.0]) if rnd.random() < 0.1 else rnd.randrange(100) / 4 for _ in range(n)]
    table = pa.table({
        "x": pa.array(x, pa.float64()),
        "s": pa.array([rnd.choice(["a", "b", None, "ab"]) for _ in range(n)]),
        "b": pa.array([rnd.choice([True, False, None]) for _ in range(n)]),
        "i": pa.array(range(n), pa.int64()),
    })
    path = write(tmp_path, "s.parquet", table)
    p = P().columns(None)
    p.order_by(p.columns(by), ascending=ascending).alias("o")
    out = OnceFrame(ParquetReader(path, batch_size=0)).realize(p)["o"]
    order = "ascending" if ascending else "descending"
    idx = pc.sort_indices(table.select(by), sort_keys=[(c, order, "at_start") for c in by])
    expected = table.take(idx)
    # Rows with equal keys may come in any order: compare the keys row by
    # row, and the rows as a whole.
    for c in by:
        assert [key_text(v) for v in out[c]] == [key_text(v) for v in expected[c].to_pylist()]
    # Every output row is one whole input row.
    assert sorted(out["i"]) == list(range(n))
    rows = table.to_pylist()
    for j, i in enumerate(out["i"]):
        assert [key_text(out[c][j]) for c in ("x", "s", "b")] == [key_text(rows[i][c]) for c in ("x", "s", "b")]
