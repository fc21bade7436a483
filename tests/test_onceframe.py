"""OnceFrame: binding readers, realize over every kind of source, renaming,
grouped outputs and the RealizedOnceFrame mapping with its output text."""
import json
import os
import subprocess
import sys
import threading

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

from dorvik import (CsvReader, FarvelundReader, JsonReader, OnceFrame, ParquetReader, Program,
                    RealizedOnceFrame, uprogram)

P = Program
HERE = os.path.dirname(os.path.abspath(__file__))


def all_of(index=None):
    """A program whose output `t` is every column of reader `index`."""
    return P().columns(None, index).alias("t")


@pytest.fixture
def csv_path(tmp_path):
    path = tmp_path / "people.csv"
    path.write_text("id,name,score\n1,ann,1.5\n2,,2.5\n3,cy,\n")
    return str(path)


@pytest.fixture
def parquet_path(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"k": pa.array([1, 2, 1], pa.int64()), "v": pa.array(["a", "b", "c"])}), path)
    return str(path)


# --- reader classes ----------------------------------------------------------

def test_reader_class_errors():
    with pytest.raises(ValueError, match="^expected at least one path string$"):
        CsvReader([])
    with pytest.raises(ValueError, match="^expected at least one path string$"):
        ParquetReader(())
    with pytest.raises(ValueError, match="^expected a path string or sequence of path strings$"):
        CsvReader(5)
    with pytest.raises(TypeError):
        CsvReader(["a.csv", 5])
    with pytest.raises(OverflowError):
        CsvReader("a.csv", batch_size=-1)
    with pytest.raises(TypeError, match="^argument 'batch_size': "):
        CsvReader("a.csv", batch_size="1")
    with pytest.raises(ValueError, match="^JSON data must be a dict, list, or tuple$"):
        JsonReader(42)
    with pytest.raises(ValueError, match="^column-oriented JSON object must use equal-length value sequences$"):
        JsonReader({"a": [1, 2], "b": [1]})
    with pytest.raises(ValueError, match="^column-oriented JSON object must use string keys$"):
        JsonReader({1: [1]})
    with pytest.raises(TypeError):
        JsonReader([object()])  # not JSON serialisable: json.dumps' own error
    with pytest.raises(TypeError, match="^argument 'latest': "):
        FarvelundReader("http://x", "k", "d", latest=1)
    with pytest.raises(TypeError, match="^argument 'dataset': "):
        FarvelundReader("http://x", "k", None)
    with pytest.raises(OverflowError):
        FarvelundReader("http://x", "k", "d", max_batches=-1)


def test_farvelund_reader_accepts_numpy_bool():
    np = pytest.importorskip("numpy")
    FarvelundReader("http://x", "k", "d", 3, np.bool_(False))


def test_reader_construction_opens_nothing():
    # Paths are only examined when the reader is used.
    CsvReader("/definitely/missing.csv")
    ParquetReader(["/missing/a.parquet", "/missing/b.parquet"], 10)
    JsonReader("/missing.json", batch_size=0)


def test_onceframe_argument_errors():
    with pytest.raises(ValueError, match=r"^expected CsvReader, ParquetReader, JsonReader, FarvelundReader, "
                                         r"or JSON data \(dict/list/tuple\)$"):
        OnceFrame(42)
    with pytest.raises(TypeError):
        OnceFrame()


# --- binding and schema questions --------------------------------------------

def test_csv_reader_forms_describe_the_same(csv_path):
    a = OnceFrame(CsvReader(csv_path))
    b = OnceFrame(CsvReader([csv_path]))
    assert a.describe() == b.describe()
    assert a.describe().startswith("OnceFrame {\n  id Int64")
    assert repr(a) == str(a) == a.describe(0)


def test_list_of_readers_binds_each(csv_path, parquet_path):
    frame = OnceFrame([CsvReader(csv_path), ParquetReader(parquet_path)])
    assert "id" in frame.describe(0)
    assert frame.describe(1) == "OnceFrame {\n  k Int64?\n  v Utf8?\n}"
    with pytest.raises(RuntimeError, match=r"^Reader is void\.$"):
        frame.schema(2)
    with pytest.raises(RuntimeError, match=r"^Reader is void\.$"):
        frame.describe(5)


def test_with_reader_returns_the_same_object(csv_path, parquet_path):
    frame = OnceFrame(CsvReader(csv_path))
    same = frame.with_reader(ParquetReader(parquet_path))
    assert same is frame
    assert frame.schema(1).fields() == ["k", "v"]


def test_failed_with_reader_keeps_the_frame(csv_path):
    frame = OnceFrame(CsvReader(csv_path))
    with pytest.raises(RuntimeError, match=r"^Reader is void\.$"):
        frame.with_reader(FarvelundReader("http://127.0.0.1:9", "key", "   "))
    with pytest.raises(ValueError):
        frame.with_reader(42)
    with pytest.raises(RuntimeError, match=r"^Reader is void\.$"):
        frame.schema(1)
    r = frame.realize(all_of())
    assert r["t"]["id"] == [1, 2, 3]


def test_schema_of_columns(csv_path):
    frame = OnceFrame(CsvReader(csv_path))
    assert frame.schema_of_columns(["score", "id"]).fields() == ["score", "id"]
    assert frame.schema_of_columns([]).fields() == []
    with pytest.raises(RuntimeError, match="^Problem interfacing with Arrow: .*nope"):
        frame.schema_of_columns(["nope"])
    with pytest.raises(TypeError, match="^argument 'columns': "):
        frame.schema_of_columns("id")
    with pytest.raises(TypeError, match="^argument 'index': "):
        frame.schema("0")
    with pytest.raises(OverflowError):
        frame.schema(-1)


# --- realize over each source ------------------------------------------------

def test_realize_csv_keeps_nulls(csv_path):
    r = OnceFrame(CsvReader(csv_path)).realize(all_of())
    assert isinstance(r, RealizedOnceFrame)
    assert r["t"] == {"id": [1, 2, 3], "name": ["ann", None, "cy"], "score": [1.5, 2.5, None]}


def test_realize_csv_batches_and_repeat(csv_path):
    frame = OnceFrame(CsvReader(csv_path, batch_size=1))
    first = frame.realize(all_of())
    second = frame.realize(all_of())
    assert first["t"] == second["t"]
    assert first.keys() == second.keys() == ["t"]


def test_realize_parquet(parquet_path):
    r = OnceFrame(ParquetReader(parquet_path)).realize(all_of())
    assert r["t"] == {"k": [1, 2, 1], "v": ["a", "b", "c"]}


def test_realize_json_file(tmp_path):
    path = tmp_path / "rows.json"
    path.write_text('{"a": 1, "b": "x"}\n{"a": 2, "b": null}\n')
    r = OnceFrame(JsonReader(str(path))).realize(all_of())
    assert r["t"] == {"a": [1, 2], "b": ["x", None]}


@pytest.mark.parametrize("data,expected", [
    ([{"a": 1, "b": 0}, {"a": 2, "b": 0}], {"a": [1, 2], "b": [0, 0]}),
    (({"a": 1.5, "b": "x"},), {"a": [1.5], "b": ["x"]}),
    ({"a": [1, 2], "b": ["x", "y"]}, {"a": [1, 2], "b": ["x", "y"]}),
    ({"a": 1, "b": 2}, {"a": [1], "b": [2]}),
    ({"b": 3, 1: 4}, {"b": [3], "1": [4]}),
    # An empty dict is one row-oriented line "{}": one row without columns.
    ({}, {}),
])
def test_realize_inline_data(data, expected):
    for frame in (OnceFrame(data), OnceFrame(JsonReader(data))):
        assert frame.realize(all_of())["t"] == expected


def test_inline_data_in_with_reader(csv_path):
    frame = OnceFrame(CsvReader(csv_path)).with_reader([{"z": 7}])
    # A one-column output takes the output's name.
    assert frame.realize(all_of(1))["t"] == {"t": [7]}


@pytest.mark.parametrize("data", [[], (), {"a": []}])
def test_empty_inline_data_has_no_batches(data):
    with pytest.raises(RuntimeError):
        OnceFrame(data).realize(all_of())


def test_list_mixing_readers_and_data_is_inline_data(csv_path):
    # Not all elements are readers: the list is JSON data, which cannot hold a reader.
    with pytest.raises(TypeError):
        OnceFrame([CsvReader(csv_path), {"a": 1}])


def test_same_reader_bound_twice_is_two_readers(csv_path):
    reader = CsvReader(csv_path)
    frame = OnceFrame([reader, reader])
    p = P()
    p.columns("id", 0).alias("a")
    p.columns("id", 1).alias("b")
    r = frame.realize(p)
    assert r["a"] == {"a": [1, 2, 3]} and r["b"] == {"b": [1, 2, 3]}


@pytest.fixture
def dataset_server(tmp_path):
    root = tmp_path / "srv"
    (root / "datasets").mkdir(parents=True)
    table = pa.table({"t": pa.array([1, 2, 3], pa.int64()), "p": pa.array([0.5, None, 1.5])})
    with pa.OSFile(str(root / "datasets" / "ticks.arrows"), "wb") as sink:
        with pa.ipc.new_stream(sink, table.schema) as w:
            for b in table.to_batches(max_chunksize=2):
                w.write_batch(b)
    server = os.path.join(HERE, "support", "http_server.py")
    proc = subprocess.Popen([sys.executable, server, "--root", str(root), "--token", "secret"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        yield info["base"]
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


def test_realize_remote_dataset(dataset_server):
    frame = OnceFrame(FarvelundReader(dataset_server, "secret", "ticks"))
    r = frame.realize(all_of())
    assert r["t"] == {"t": [1, 2, 3], "p": [0.5, None, 1.5]}
    assert frame.describe() == "OnceFrame {\n  t Int64?\n  p Float64?\n}"


def test_remote_dataset_options_reach_the_request(dataset_server):
    import urllib.request
    OnceFrame(FarvelundReader(dataset_server, "secret", "ticks", max_batches=1, latest=False)).realize(all_of())
    OnceFrame(FarvelundReader(dataset_server, "secret", "ticks")).realize(all_of())
    with urllib.request.urlopen(dataset_server + "/_log") as response:
        log = json.loads(response.read())
    paths = [entry["path"] for entry in log if entry["path"].startswith("/datasets/")]
    assert len(paths) == 2
    assert "max_batches=1" in paths[0] and "latest=false" in paths[0]
    assert "max_batches" not in paths[1] and "latest" not in paths[1]
    assert all(entry["authorization"] == "Bearer secret" for entry in log if entry["path"].startswith("/datasets/"))


def test_remote_dataset_wrong_key(dataset_server):
    frame = OnceFrame(FarvelundReader(dataset_server, "wrong", "ticks"))
    with pytest.raises(RuntimeError, match="401"):
        frame.realize(all_of())


# --- renaming ----------------------------------------------------------------

def test_rename_drops_rows_with_nulls_and_renames(csv_path):
    frame = OnceFrame(CsvReader(csv_path))
    r = frame.realize(all_of(), rename=[{"name": "who"}])
    assert r["t"] == {"id": [1], "who": ["ann"], "score": [1.5]}


def test_empty_rename_keeps_nulls(csv_path):
    r = OnceFrame(CsvReader(csv_path)).realize(all_of(), [{}])
    assert r["t"]["name"] == ["ann", None, "cy"]


def test_rename_applies_to_its_reader_only(csv_path):
    frame = OnceFrame([CsvReader(csv_path), CsvReader(csv_path)])
    p = P()
    p.columns(None, 0).alias("a")
    p.columns(None, 1).alias("b")
    r = frame.realize(p, rename=({"id": "key"},))
    assert r["a"] == {"key": [1], "name": ["ann"], "score": [1.5]}
    assert r["b"]["id"] == [1, 2, 3]


@pytest.mark.parametrize("rename", [{"a": "b"}, "ab", [{"a": 1}], [{1: "a"}], [["a", "b"]]])
def test_rename_argument_errors(csv_path, rename):
    with pytest.raises(TypeError, match="^argument 'rename': "):
        OnceFrame(CsvReader(csv_path)).realize(all_of(), rename=rename)


def test_realize_argument_errors(csv_path):
    frame = OnceFrame(CsvReader(csv_path))
    with pytest.raises(TypeError, match="^argument 'program': "):
        frame.realize("p")
    with pytest.raises(TypeError):
        frame.realize()


def test_one_column_output_takes_the_output_name(csv_path):
    r = OnceFrame(CsvReader(csv_path)).realize(P().columns(["score"]).alias("p"))
    assert r["p"] == {"p": [1.5, 2.5, None]}
    two = OnceFrame(CsvReader(csv_path)).realize(P().columns(["id", "score"]).alias("two"))
    assert list(two["two"]) == ["id", "score"]


# --- engine failures ---------------------------------------------------------

def test_missing_file_is_a_runtime_error(tmp_path):
    frame = OnceFrame(CsvReader(str(tmp_path / "missing.csv")))
    with pytest.raises(RuntimeError):
        frame.realize(all_of())


def test_output_of_unbound_input_is_blocking(csv_path):
    with pytest.raises(RuntimeError, match=r"^Reader error: output `t` is blocking$"):
        OnceFrame(CsvReader(csv_path)).realize(all_of(1))


def test_program_without_outputs_gives_an_empty_result(csv_path):
    r = OnceFrame(CsvReader(csv_path)).realize(P().columns(None))
    assert len(r) == 0 and r.keys() == [] and str(r) == ""


def test_dist_normalized_output_is_blocking(csv_path):
    p = P().columns(["id"])
    uprogram.dist_normalized(p).alias("d")
    frame = OnceFrame(CsvReader(csv_path))
    with pytest.raises(RuntimeError, match=r"^Reader error: output `d` is blocking$"):
        frame.realize(p)
    # Every handle of the graph compiles every output.
    with pytest.raises(RuntimeError, match=r"^Reader error: output `d` is blocking$"):
        frame.realize(p.columns(None))


def test_dist_normalized_without_output_leaves_others(csv_path):
    p = P().columns(["id"])
    p.alias("ids")
    uprogram.dist_normalized(p)
    assert OnceFrame(CsvReader(csv_path)).realize(p)["ids"] == {"ids": [1, 2, 3]}


def test_zscore(tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("x\n1\n2\n3\n")
    p = uprogram.zscore(P().columns(["x"])).alias("z")
    r = OnceFrame(CsvReader(str(path))).realize(p)
    (z,) = r["z"].values()
    # The population standard deviation, sqrt(2/3), in single precision.
    assert z == pytest.approx([-1.2247449, 0.0, 1.2247449], abs=1e-6)


# --- grouped outputs ---------------------------------------------------------

def test_grouped_output_is_a_dict_of_groups(tmp_path):
    path = tmp_path / "g.csv"
    path.write_text("k,v\n1,a\n2,b\n1,c\n")
    p = P().columns(None)
    p.group_by(p.columns(["k"])).alias("g")
    r = OnceFrame(CsvReader(str(path), batch_size=2)).realize(p)
    g = r["g"]
    assert list(g) == ["1\x1f", "2\x1f"]
    assert g["1\x1f"] == {"k": [1, 1], "v": ["a", "c"]}
    assert g["2\x1f"] == {"k": [2], "v": ["b"]}
    text = str(r)
    assert text.startswith("\n--------  \nKEY: g;\nVALUE:\nGROUP 1\x1f:\n+---+---+\n| k | v |\n")
    assert text.endswith("\n\n--------\n")


# --- RealizedOnceFrame -------------------------------------------------------

@pytest.fixture
def realized(csv_path):
    p = P().columns(None)
    p.columns(["id"]).alias("b")
    p.columns(["name", "id"]).alias("a")
    p.columns(["score"]).alias("B")
    return OnceFrame(CsvReader(csv_path)).realize(p)


def test_realized_mapping(realized):
    r = realized
    assert r.keys() == ["B", "a", "b"]
    assert list(r) == ["B", "a", "b"]
    assert len(r) == 3
    assert r["b"] == {"b": [1, 2, 3]}
    assert r["a"] == {"name": ["ann", None, "cy"], "id": [1, 2, 3]}
    assert r.values() == [r["B"], r["a"], r["b"]]
    assert r.items() == [("B", r["B"]), ("a", r["a"]), ("b", r["b"])]
    assert r["a"] == r["a"] and r["a"] is not r["a"]
    assert "a" in r and "missing" not in r
    assert r.get("b") == r["b"]
    assert r.get("missing") is None
    assert r.get("missing", 5) == 5
    assert r.get(key="missing", default=6) == 6
    with pytest.raises(KeyError) as info:
        r["missing"]
    assert info.value.args == ("missing",)


@pytest.mark.parametrize("call", [
    lambda r: r[5], lambda r: 5 in r, lambda r: r.get(5), lambda r: r.get(None, 1),
])
def test_realized_keys_must_be_str(realized, call):
    with pytest.raises(TypeError, match="^argument 'key': "):
        call(realized)


def test_realized_is_read_only(realized):
    with pytest.raises(TypeError):
        realized["x"] = 1
    with pytest.raises(TypeError):
        del realized["a"]
    with pytest.raises(AttributeError):
        realized.extra = 1


def test_realized_output_text(csv_path):
    r = OnceFrame(CsvReader(csv_path)).realize(P().columns(["id", "name"]).alias("t"))
    assert str(r) == repr(r) == (
        "\n--------  \nKEY: t;\nVALUE: \n"
        "+----+------+\n"
        "| id | name |\n"
        "+----+------+\n"
        "| 1  | ann  |\n"
        "| 2  |      |\n"
        "| 3  | cy   |\n"
        "+----+------+"
        "\n                \n--------\n"
    )


def test_realized_outputs_in_byte_order_of_names(csv_path):
    p = P().columns(None)
    p.columns(["id"]).alias("b")
    p.columns(["id"]).alias("a")
    text = str(OnceFrame(CsvReader(csv_path)).realize(p))
    assert text.index("KEY: a;") < text.index("KEY: b;")
    assert text.count("\n--------\n") == 2


def test_later_alias_of_the_same_name_wins(csv_path):
    p = P().columns(None)
    p.columns(["id"]).alias("o")
    p.columns(["name"]).alias("o")
    assert OnceFrame(CsvReader(csv_path)).realize(p)["o"] == {"o": ["ann", None, "cy"]}


# --- logging -----------------------------------------------------------------

def test_realize_log_lines(csv_path, monkeypatch, capfd):
    monkeypatch.delenv("DDEBUG", raising=False)
    monkeypatch.setenv("DEBUG", "1")
    frame = OnceFrame(CsvReader(csv_path, batch_size=2))
    frame.realize(all_of())
    frame.realize(all_of())
    out = capfd.readouterr().out
    lines = [line for line in out.splitlines() if "dorvik_interface_onceframe::stream" in line]
    assert len(lines) == 6
    assert lines[0].startswith("[INFO dorvik_interface_onceframe::stream] reader=0 batch=0 rows=2 runtime_ms=")
    assert lines[1].startswith("[INFO dorvik_interface_onceframe::stream] reader=0 batch=1 rows=1 runtime_ms=")
    assert lines[2].startswith("[INFO dorvik_interface_onceframe::stream] reader=0 batches=2 rows=3 elapsed_ms=")
    assert lines[3].startswith("[INFO dorvik_interface_onceframe::stream] reader=0 batch=0 rows=2")
    monkeypatch.setenv("DEBUG", "0")
    frame.realize(all_of())
    assert "dorvik_interface_onceframe" not in capfd.readouterr().out


# --- threads -----------------------------------------------------------------

def _in_thread(fn):
    caught = []

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001
            caught.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return caught[0] if caught else None


def test_frame_objects_are_bound_to_their_thread(csv_path):
    frame = OnceFrame(CsvReader(csv_path))
    realized = frame.realize(all_of())
    schema = frame.schema()
    for fn in (lambda: frame.describe(), lambda: realized.keys(), lambda: len(realized),
               lambda: schema.fields(), lambda: frame.realize(all_of())):
        exc = _in_thread(fn)
        assert exc is not None and not isinstance(exc, Exception)
    assert frame.describe() and realized.keys() == ["t"]


# --- invariant failures ------------------------------------------------------

def test_invariant_failure_is_the_panic_exception(csv_path):
    frame = OnceFrame(CsvReader(csv_path))
    with pytest.raises(BaseException) as info:
        frame.realize(P().columns(["nope"]).alias("x"))
    exc = info.value
    assert not isinstance(exc, Exception)
    assert type(exc).__name__ == "Panic"
    assert "missing column `nope`" in str(exc)
    # The frame stays usable.
    assert frame.realize(all_of())["t"]["id"] == [1, 2, 3]



# --- inline data details -----------------------------------------------------

def test_row_oriented_dict_with_a_list_value():
    # Row-oriented: `a` is one array value, which the conversion cannot show.
    r = OnceFrame({"a": [1, 2], "b": 3}).realize(all_of())
    with pytest.raises(TypeError, match="^unsupported Arrow data type for Python conversion: "):
        r["t"]


def test_inline_dict_changed_while_examined_is_a_panic():
    data = {}

    class Growing(list):
        def __iter__(self):
            data["late"] = [0]
            return super().__iter__()

    data["a"] = Growing([1, 2])
    with pytest.raises(BaseException) as info:
        JsonReader(data)
    assert not isinstance(info.value, Exception)


def test_explicit_batch_size_zero_merges_each_file(tmp_path, monkeypatch, capfd):
    a = tmp_path / "a.csv"
    b = tmp_path / "b.csv"
    a.write_text("x\n1\n2\n3\n")
    b.write_text("x\n4\n5\n")
    monkeypatch.setenv("BATCH", "1")
    monkeypatch.delenv("DDEBUG", raising=False)
    monkeypatch.setenv("DEBUG", "1")
    p = P().columns(None).alias("t")
    r = OnceFrame(CsvReader([str(a), str(b)], batch_size=0)).realize(p)
    assert r["t"] == {"t": [1, 2, 3, 4, 5]}
    out = capfd.readouterr().out
    assert "reader=0 batches=2 rows=5 elapsed_ms=" in out
    # Without an explicit size the environment's BATCH=1 applies.
    OnceFrame(CsvReader([str(a), str(b)])).realize(p)
    assert "reader=0 batches=5 rows=5 elapsed_ms=" in capfd.readouterr().out
