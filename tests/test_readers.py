"""Readers end to end through OnceFrame: local files, downloads from a local
HTTP/HTTPS server (run as a separate process), batch sizes from the
environment, and the texts of reader failures."""

import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from dorvik import CsvReader, FarvelundReader, JsonReader, OnceFrame, ParquetReader, Program
from support.serving import Server

TOKEN = "test-token"


def everything(index=0):
    return Program().columns(None, index).alias("t")


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    lines = ["id,name"] + ["%d,n%d" % (i, i) for i in range(2500)]
    (root / "a.csv").write_text("\n".join(lines) + "\n")
    (root / "other.csv").write_text("id,label\n1,x\n")
    (root / "empty.json").write_text("[]")
    (root / "rows.json").write_text('\ufeff [{"v": 1.50, "w": "x"}, {"w": "y", "v": 2}]')
    table = pa.table({"k": pa.array(range(1000), pa.int64()), "s": pa.array(["s%d" % i for i in range(1000)])})
    pq.write_table(table, root / "z.parquet", compression="zstd", row_group_size=300)
    (root / "datasets").mkdir()
    batch = pa.record_batch({"id": pa.array([1, 2, 3], pa.int64())})
    with ipc.new_stream(root / "datasets" / "sales 2024.arrows", batch.schema) as writer:
        writer.write_batch(batch)
        writer.write_batch(batch)
    return root


@pytest.fixture(scope="module")
def http(root):
    server = Server(root, token=TOKEN)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def https(root):
    server = Server(root, token=TOKEN, tls=True)
    yield server
    server.stop()


@pytest.fixture
def no_batch_env(monkeypatch):
    monkeypatch.delenv("BATCH", raising=False)
    monkeypatch.delenv("DORVIK_BATCH_SIZE", raising=False)


def batch_lines(text, reader):
    return [line for line in text.splitlines() if line.startswith("[INFO dorvik_reader::stream] reader=%s " % reader)]


def test_csv_download_happens_once_per_realize(http, no_batch_env):
    frame = OnceFrame(CsvReader(http.url("/files/a.csv")))
    before = http.count("/files/a.csv")
    out = frame.realize(everything())["t"]
    assert out["id"][:3] == [0, 1, 2] and len(out["id"]) == 2500
    assert http.count("/files/a.csv") == before + 1
    frame.realize(everything())
    assert http.count("/files/a.csv") == before + 2


def test_batch_size_from_environment_and_explicit(root, monkeypatch, capfd, no_batch_env):
    monkeypatch.setenv("DEBUG", "1")
    monkeypatch.delenv("DDEBUG", raising=False)
    monkeypatch.setenv("BATCH", " 1000 ")
    OnceFrame(CsvReader(str(root / "a.csv"))).realize(everything())
    lines = batch_lines(capfd.readouterr().out, "csv")
    assert [line.split()[4] for line in lines] == ["rows=1000", "rows=1000", "rows=500"]

    monkeypatch.setenv("BATCH", "letters")
    monkeypatch.setenv("DORVIK_BATCH_SIZE", "2000")
    OnceFrame(CsvReader(str(root / "a.csv"), batch_size=0)).realize(everything())
    lines = batch_lines(capfd.readouterr().out, "csv")
    assert len(lines) == 1 and "rows=2500" in lines[0]


def test_csv_header_must_match_the_first_file(root, no_batch_env):
    frame = OnceFrame(CsvReader([str(root / "a.csv"), str(root / "other.csv")]))
    with pytest.raises(RuntimeError, match=r"^Reader error: CSV file `.*other\.csv` has the header \[id, label\], "
                                           r"which differs from the first file's \[id, name\]$"):
        frame.realize(everything())


def test_http_failures(http, no_batch_env):
    with pytest.raises(RuntimeError, match=r"^Reader error: http error: HTTP status client error \(404 Not Found\)$"):
        OnceFrame(CsvReader(http.url("/files/missing.csv"))).realize(everything())
    with pytest.raises(RuntimeError, match=r"^Reader error: http error: HTTP status client error \(401 Unauthorized\)$"):
        OnceFrame(ParquetReader(http.url("/status/401"))).realize(everything())
    with pytest.raises(RuntimeError, match=r"^Reader is void\.$"):
        OnceFrame(JsonReader(http.url("/files/empty.json"))).realize(everything())


def test_https_parquet_and_json(https, monkeypatch, no_batch_env):
    monkeypatch.setenv("SSL_CERT_FILE", https.ca)
    frame = OnceFrame(ParquetReader(https.url("/files/z.parquet"), batch_size=400))
    assert frame.describe() == "OnceFrame {\n  k Int64?\n  s Utf8?\n}"
    out = frame.realize(everything())["t"]
    assert out["k"] == list(range(1000))
    frame.realize(everything())
    assert https.count("/files/z.parquet") == 1

    rows = OnceFrame(JsonReader(https.url("/files/rows.json"))).realize(everything())["t"]
    assert rows == {"v": [1.5, 2.0], "w": ["x", "y"]}


def test_https_needs_a_trusted_certificate(https, monkeypatch, no_batch_env):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    with pytest.raises(RuntimeError, match=r"^Reader error: http error: .*[Cc]ertificate"):
        OnceFrame(CsvReader(https.url("/files/a.csv"))).realize(everything())


def test_remote_dataset(http, no_batch_env):
    frame = OnceFrame(FarvelundReader(http.base + "///", TOKEN, "sales 2024", max_batches=2, latest=True))
    out = frame.realize(everything())["t"]
    assert out == {"t": [1, 2, 3, 1, 2, 3]}  # a one-column output takes the output's name
    entry = http.log()[-1]
    assert entry["path"] == "/datasets/sales%202024?format=ipc&max_batches=2&latest=true"
    assert entry["authorization"] == "Bearer " + TOKEN
    frame.realize(everything())
    assert http.count(entry["path"]) == 1

    with pytest.raises(RuntimeError, match=r"^Reader error: farvelund error: api request failed with status "
                                           r"401 Unauthorized: invalid api key$"):
        OnceFrame(FarvelundReader(http.base, "wrong", "sales 2024")).realize(everything())
    with pytest.raises(RuntimeError, match=r"^Reader error: farvelund error: api key must not be empty$"):
        OnceFrame(FarvelundReader(http.base, "  ", "sales 2024")).schema()


def write_truncated_parquet(path):
    whole = path.with_suffix(".whole")
    pq.write_table(pa.table({"k": pa.array(range(100), pa.int64())}), whole)
    data = whole.read_bytes()
    path.write_bytes(data[: len(data) // 2])


# (reader class, file name, content (bytes, None for a directory, a callable
# that writes the file, or absent), expected text of the realize failure)
LOCAL_FAILURES = [
    (CsvReader, "empty.csv", b"", r"^Reader is void\.$"),
    (CsvReader, "header.csv", b"a,b\n", r"^Reader is void\.$"),
    (CsvReader, "header_no_line_end.csv", b"a,b", r"^Reader is void\.$"),
    (CsvReader, "ragged.csv", b"a,b\n1,2\n3,4,5\n", r"^Problem interfacing with Arrow: CSV parse error: "),
    (CsvReader, "not_utf8.csv", b"a,b\n1,\xff\n", r"^Problem interfacing with Arrow: .*invalid UTF8"),
    (CsvReader, "missing.csv", "absent", r"^I/O error: No such file or directory\.$"),
    (CsvReader, "dir.csv", None, r"^I/O error: Is a directory\.$"),
    (JsonReader, "empty.json", b"", r"^Reader is void\.$"),
    (JsonReader, "empty_array.json", b" [ ] ", r"^Reader is void\.$"),
    (JsonReader, "numbers.json", b"[1, 2]", r"^Reader error: JSON array input must contain only objects$"),
    (JsonReader, "not_utf8.json", b'{"a": "\xff"}\n', r"^Problem interfacing with Arrow: In JSON column `a`: "),
    (JsonReader, "broken.json", b'[{"a": 1}', r"^Problem interfacing with Arrow: "),
    (JsonReader, "dir.json", None, r"^I/O error: Is a directory\.$"),
    (ParquetReader, "empty.parquet", b"", r"^Reader error: parquet error: "),
    (ParquetReader, "text.parquet", b"a,b\n1,2\n", r"^Reader error: parquet error: "),
    (ParquetReader, "truncated.parquet", write_truncated_parquet, r"^Reader error: parquet error: "),
    (ParquetReader, "dir.parquet", None, r"^I/O error: Is a directory\.$"),
]


@pytest.mark.parametrize("cls,name,content,text", LOCAL_FAILURES, ids=[case[1] for case in LOCAL_FAILURES])
def test_local_input_failures(tmp_path, no_batch_env, cls, name, content, text):
    path = tmp_path / name
    if content is None:
        path.mkdir()
    elif callable(content):
        content(path)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    frame = OnceFrame(cls(str(path)))
    with pytest.raises(RuntimeError, match=text):
        frame.realize(everything())
    # The frame stays usable, and the same failure comes again.
    with pytest.raises(RuntimeError, match=text):
        frame.realize(everything())


def test_header_only_csv_has_a_schema_of_strings(tmp_path, no_batch_env):
    for content in (b"a,b\n", b"a,b"):
        path = tmp_path / "h.csv"
        path.write_bytes(content)
        assert OnceFrame(CsvReader(str(path))).describe() == "OnceFrame {\n  a Utf8?\n  b Utf8?\n}"


def test_json_array_elements_are_the_values_they_parse_to(tmp_path, no_batch_env):
    path = tmp_path / "rows.json"
    path.write_text('[{"a": -0, "b": 1}, {"b": 2, "a": 0.5, "b": 3}]')
    frame = OnceFrame(JsonReader(str(path)))
    out = frame.realize(Program().columns(None).alias("t"))["t"]
    assert out["b"] == [1, 3]
    assert out["a"] == [0.0, 0.5] and str(out["a"][0]) == "-0.0"


def test_unreachable_hosts(no_batch_env):
    # A port on the loopback address that nothing listens on.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    base = "http://127.0.0.1:%d" % port
    for reader in (CsvReader(base + "/a.csv"), JsonReader(base + "/a.json"), ParquetReader(base + "/a.parquet")):
        with pytest.raises(RuntimeError, match=r"^Reader error: http error: "):
            OnceFrame(reader).realize(everything())
    with pytest.raises(RuntimeError, match=r"^Reader error: farvelund error: request failed: "):
        OnceFrame(FarvelundReader(base, "key", "data")).realize(everything())


def test_null_json_records_are_rows_of_nulls(tmp_path, no_batch_env):
    # A leading `null` record used to crash the process inside the decoder.
    path = tmp_path / "n.json"
    path.write_text('null\n{"a": 1}\n')
    r = OnceFrame(JsonReader(str(path))).realize(everything())
    # A one-column output takes the output's name.
    assert r["t"] == {"t": [None, 1]}
    assert OnceFrame([None, {"a": 2}]).realize(everything())["t"] == {"t": [None, 2]}


@pytest.mark.parametrize("cls", [CsvReader, ParquetReader, JsonReader])
def test_locations_with_a_nul_byte_are_refused(tmp_path, no_batch_env, cls):
    path = tmp_path / "a.csv"
    path.write_text("a\n1\n")
    with pytest.raises(RuntimeError, match=r"^Nul Error\.$"):
        OnceFrame(cls(str(path) + "\x00junk")).realize(everything())
