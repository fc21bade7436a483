"""CSV and Parquet reading through OnceFrame: stray quotes, repeated column
names, Parquet files that differ in nullability, unusable batch sizes, and
batches of large files decoded in parallel."""
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dorvik import CsvReader, JsonReader, OnceFrame, ParquetReader, Program
from support.serving import Server


@pytest.fixture
def no_batch_env(monkeypatch):
    monkeypatch.delenv("BATCH", raising=False)
    monkeypatch.delenv("DORVIK_BATCH_SIZE", raising=False)


def everything():
    return Program().columns(None).alias("t")


def test_stray_quote_in_an_unquoted_field_is_text(tmp_path, no_batch_env):
    path = tmp_path / "stray.csv"
    path.write_text("id,v\n0,5\"\n" + "".join(f"{i},x{i}\n" for i in range(1, 300_000)))
    out = OnceFrame(CsvReader(str(path))).realize(everything())["t"]
    assert out["v"][:2] == ['5"', "x1"]
    assert out["id"] == list(range(300_000))


def test_columns_sharing_a_name_are_typed_by_position(tmp_path, no_batch_env):
    path = tmp_path / "dup.csv"
    path.write_text("a,a,b\n1,x,2\n3,y,4\n")
    frame = OnceFrame(CsvReader(str(path)))
    assert frame.describe() == "OnceFrame {\n  a Int64?\n  a Utf8?\n  b Int64?\n}"
    assert frame.realize(Program().columns([0]).alias("t"))["t"] == {"t": [1, 3]}
    assert frame.realize(Program().columns([1]).alias("t"))["t"] == {"t": ["x", "y"]}


def _parquet(path, nullable, values):
    schema = pa.schema([pa.field("a", pa.int64(), nullable=nullable)])
    pq.write_table(pa.table({"a": pa.array(values, pa.int64())}, schema=schema), path)


@pytest.mark.parametrize("first_nullable", [False, True])
@pytest.mark.parametrize("batch_size", [0, 1, None])
def test_later_parquet_file_may_differ_in_nullability_alone(tmp_path, no_batch_env, first_nullable, batch_size):
    a, b = str(tmp_path / "a.parquet"), str(tmp_path / "b.parquet")
    _parquet(a, first_nullable, [1, 2] if first_nullable else [1, 2])
    _parquet(b, not first_nullable, [3, 4] if first_nullable else [3, None])
    reader = ParquetReader([a, b]) if batch_size is None else ParquetReader([a, b], batch_size=batch_size)
    expected = [1, 2, 3, 4] if first_nullable else [1, 2, 3, None]
    assert OnceFrame(reader).realize(everything())["t"] == {"t": expected}


@pytest.mark.parametrize("batch_size", [0, 1])
def test_parquet_files_may_differ_in_nested_nullability_alone(tmp_path, no_batch_env, batch_size):
    a, b = str(tmp_path / "a.parquet"), str(tmp_path / "b.parquet")
    strict = pa.list_(pa.field("item", pa.int64(), nullable=False))
    loose = pa.list_(pa.field("item", pa.int64(), nullable=True))
    pq.write_table(pa.table({"l": pa.array([[1], [2, 3]], strict)},
                            schema=pa.schema([pa.field("l", strict, nullable=False)])), a)
    pq.write_table(pa.table({"l": pa.array([[None, 4], None], loose)}), b)
    # Lists do not convert to Python; the rows are counted instead, which
    # needs the batches of both files under one type.
    p = Program()
    p.columns(None).alias("t")
    p.columns(["l"]).reduce("count").alias("n")
    out = OnceFrame(ParquetReader([a, b], batch_size=batch_size)).realize(p)
    assert out.keys() == ["n", "t"] and sum(out["n"]["n"]) == 3


@pytest.mark.parametrize("remote", [False, True], ids=["local", "http"])
def test_parquet_schema_is_the_one_every_file_is_read_under(tmp_path, no_batch_env, remote):
    strict = pa.list_(pa.field("item", pa.int64(), nullable=False))
    loose = pa.list_(pa.field("item", pa.int64(), nullable=True))
    for name, a, a_nullable, l, l_type in [("s", [1, 2], False, [[1], [2, 3]], strict),
                                           ("n", [None, 4], True, [[None, 4], None], loose)]:
        schema = pa.schema([pa.field("a", pa.int64(), nullable=a_nullable),
                            pa.field("l", l_type, nullable=a_nullable)])
        pq.write_table(pa.table({"a": pa.array(a, pa.int64()), "l": pa.array(l, l_type)}, schema=schema),
                       tmp_path / f"{name}.parquet")
    pq.write_table(pa.table({"a": ["x"], "l": pa.array([[1]], loose)}), tmp_path / "x.parquet")
    strict_text = "OnceFrame {\n  a Int64\n  l List(Int64)\n}"
    widened_text = "OnceFrame {\n  a Int64?\n  l List(Int64)?\n}"
    with Server(tmp_path) as server:
        def where(name):
            return server.url(f"/files/{name}.parquet") if remote else str(tmp_path / f"{name}.parquet")

        for names, text, values in [(["s"], strict_text, [1, 2]),
                                    (["s", "s"], strict_text, [1, 2, 1, 2]),
                                    (["s", "n"], widened_text, [1, 2, None, 4]),
                                    (["n", "s"], widened_text, [None, 4, 1, 2])]:
            frame = OnceFrame(ParquetReader([where(n) for n in names]))
            assert frame.describe() == text, names
            assert frame.realize(Program().columns(["a"]).alias("t"))["t"] == {"t": values}
            assert frame.describe() == text, names
        # A file of another type fails the read once the files before it are
        # handed on: the schema is theirs.
        frame = OnceFrame(ParquetReader([where("s"), where("n"), where("x")]))
        assert frame.describe() == widened_text
        with pytest.raises(RuntimeError, match="^Reader error: Parquet file `.*x.parquet` has the schema"):
            frame.realize(everything())


def test_a_failed_parquet_read_leaves_nothing_reading_the_file(tmp_path):
    # Row groups decoded ahead must be done when realize returns: rewriting
    # the file afterwards used to bring the process down (SIGBUS) while the
    # pool was still decoding the mapped file.
    import subprocess
    import sys
    script = f"""
import pyarrow as pa, pyarrow.parquet as pq, time
from dorvik import OnceFrame, ParquetReader, Program
path = {str(tmp_path / "s.parquet")!r}
for _ in range(4):
    pq.write_table(pa.table({{"s": [f"s{{i}}" for i in range(2_000_000)]}}), path, row_group_size=20_000)
    p = Program().columns(None)
    try:
        OnceFrame(ParquetReader(path, batch_size=1000)).realize((p.columns(["s"]) + 1).alias("t"))
    except RuntimeError:
        pass
    open(path, "wb").write(b"x")
    time.sleep(0.2)
print("survived")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("survived")


def test_later_parquet_file_with_another_type_names_the_difference(tmp_path, no_batch_env):
    a, b = str(tmp_path / "a.parquet"), str(tmp_path / "b.parquet")
    _parquet(a, False, [1])
    pq.write_table(pa.table({"a": pa.array(["x"])}), b)
    with pytest.raises(RuntimeError) as err:
        OnceFrame(ParquetReader([a, b])).realize(everything())
    assert str(err.value) == (f"Reader error: Parquet file `{b}` has the schema [a: string], "
                              "which differs from the first file's [a: int64]")


@pytest.mark.parametrize("reader_class,name", [(ParquetReader, "t.parquet"), (CsvReader, "t.csv"),
                                               (JsonReader, "t.json")])
def test_batch_size_beyond_row_counts_fails_clearly(tmp_path, no_batch_env, reader_class, name):
    pq.write_table(pa.table({"a": [1, 2, 3]}), str(tmp_path / "t.parquet"))
    (tmp_path / "t.csv").write_text("a\n1\n2\n3\n")
    (tmp_path / "t.json").write_text('{"a": 1}\n{"a": 2}\n{"a": 3}\n')
    path = str(tmp_path / name)
    with pytest.raises(RuntimeError, match=r"^Reader error: batch size 9223372036854775808 is too large: "
                                           r"a batch holds at most 9223372036854775807 rows$"):
        OnceFrame(reader_class(path, batch_size=2**63)).realize(everything())
    out = OnceFrame(reader_class(path, batch_size=2**63 - 1)).realize(everything())["t"]
    assert out == {"t": [1, 2, 3]}


@pytest.mark.parametrize("batch_size", [0, 1, 4096, 65536, None])
def test_large_csv_files_keep_batches_and_order(tmp_path, monkeypatch, capfd, no_batch_env, batch_size):
    monkeypatch.setenv("DEBUG", "1")
    monkeypatch.delenv("DDEBUG", raising=False)
    sizes = [150_000, 7, 90_001]
    paths, start = [], 0
    for n, rows in enumerate(sizes):
        path = tmp_path / f"f{n}.csv"
        path.write_text("id,s,x\n" + "".join(f'{i},"t {i}",{i}.25\n' for i in range(start, start + rows)))
        paths.append(str(path))
        start += rows
    if batch_size == 1:
        paths, sizes = paths[1:2], sizes[1:2]
        start = sizes[0]
    capfd.readouterr()
    out = OnceFrame(CsvReader(paths, batch_size=batch_size)).realize(everything())["t"]
    logged = [int(line.split("rows=")[1].split()[0]) for line in capfd.readouterr().out.splitlines()
              if "reader=csv" in line]
    per = 65536 if batch_size is None else batch_size
    expected = []
    for rows in sizes:
        step = rows if per == 0 else per
        expected += [min(step, rows - k) for k in range(0, rows, step)]
    assert logged == expected
    first = 0 if batch_size != 1 else 150_000
    assert out["id"] == list(range(first, first + sum(sizes)))
    assert out["s"][-1] == f"t {first + sum(sizes) - 1}"
