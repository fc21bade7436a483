"""Downloads from a local HTTP server (a separate process: realize holds the
interpreter lock while it downloads): Ctrl-C while a body trickles in, a
body cut short, and the download bar on a terminal moving as the bytes
arrive."""
import os
import pty
import select
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from dorvik import CsvReader, JsonReader, OnceFrame, ParquetReader, Program
from support.serving import Server, seconds_to_interrupt

ROWS = 20000
# Paced bodies: 1000 bytes every 50 ms, so each file below takes well over
# ten seconds to arrive.
PACED = "chunk=1000&delay=0.05"
# A SIGINT must take effect within this time (the engine looks for signals
# every few tens of milliseconds while it waits for data).
PROMPT = 2.5


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("download")
    table = pa.table({"id": pa.array(range(ROWS), pa.int64()),
                      "name": pa.array(["name-%06d" % i for i in range(ROWS)])})
    with open(root / "data.csv", "w") as f:
        f.write("id,name\n")
        f.writelines("%d,name-%06d\n" % (i, i) for i in range(ROWS))
    with open(root / "data.ndjson", "w") as f:
        f.writelines('{"id": %d, "name": "name-%06d"}\n' % (i, i) for i in range(ROWS))
    pq.write_table(table, root / "data.parquet", compression="none")
    server = Server(root)
    yield root, server
    server.stop()


READERS = [
    ("csv", lambda url: CsvReader(url), "data.csv"),
    ("ndjson", lambda url: JsonReader(url), "data.ndjson"),
    ("parquet", lambda url: ParquetReader(url), "data.parquet"),
]


@pytest.mark.parametrize("kind,make,name", READERS, ids=[r[0] for r in READERS])
def test_ctrl_c_stops_a_slow_download_and_the_frame_stays_usable(served, tmp_path, kind, make, name):
    root, server = served
    assert os.path.getsize(root / name) > 200000  # over ten seconds at the paced rate
    # Paced until the interrupt is seen, so that the second realize is quick.
    fast = tmp_path / "fast"
    frame = OnceFrame(make(server.url("/files/%s?%s&unless=%s" % (name, PACED, fast))))
    program = Program().columns(None).alias("t")
    assert seconds_to_interrupt(lambda: frame.realize(program)) < PROMPT

    fast.write_text("")
    out = frame.realize(program)["t"]
    assert out["id"] == list(range(ROWS))
    assert out["name"][-1] == "name-%06d" % (ROWS - 1)


@pytest.mark.parametrize("schema_first", [False, True], ids=["realize", "describe"])
@pytest.mark.parametrize("kind,make,name", READERS[:2], ids=[r[0] for r in READERS[:2]])
def test_a_body_cut_short_fails_at_once_with_its_own_error(served, kind, make, name, schema_first):
    root, server = served
    path = "/files/%s?cut=100000&case=%s-%d" % (name, kind, schema_first)
    frame = OnceFrame(make(server.url(path)))
    with pytest.raises(RuntimeError) as raised:
        if schema_first:
            frame.describe()
        frame.realize(Program().columns(None).alias("t"))
    assert str(raised.value).startswith("Problem interfacing with Arrow: Transferred a partial file")
    # Newline-delimited JSON: one request to see whether the body is an
    # array, then one pass; nothing is requested again to look for a faulty
    # row when the data never arrived.
    assert server.count(path) == {"csv": 1, "ndjson": 2}[kind]


def test_ctrl_c_stops_describe_while_it_downloads_the_start_of_a_file(served, tmp_path):
    root, server = served
    fast = tmp_path / "fast"
    frame = OnceFrame(CsvReader(server.url("/files/data.csv?%s&unless=%s" % (PACED, fast))))
    assert seconds_to_interrupt(lambda: frame.describe()) < PROMPT
    fast.write_text("")
    assert frame.describe() == "OnceFrame {\n  id Int64?\n  name Utf8?\n}"


# The child that draws: it reads the CSV or JSON URL of argv[1] and prints
# the number of rows. Its standard error is a terminal (a pty of the test).
CHILD = """
import sys
from dorvik import CsvReader, JsonReader, OnceFrame, Program
make = CsvReader if sys.argv[2] == "csv" else JsonReader
out = OnceFrame(make(sys.argv[1])).realize(Program().columns(None).alias("t"))
print(len(out["t"]["id"]), flush=True)
"""


def read_until(fd, deadline, done):
    """Bytes from `fd` until `done(bytes)` holds, the deadline passes or the
    terminal closes."""
    got = b""
    while not done(got):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], min(left, 0.1))
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            got += chunk
    return got


def bars_started(text):
    """How many download bars have drawn in `text` (each bar's lines end
    with one newline when it closes)."""
    return sum(1 for segment in text.split(b"\n") if b"downloading: " in segment)


@pytest.mark.parametrize("kind,name,sniff_bars", [("csv", "data.csv", 0), ("json", "data.ndjson", 1)])
def test_download_bar_moves_before_the_body_is_complete(served, tmp_path, kind, name, sniff_bars):
    # The server sends 100 kB (less than one decoder block) and then waits
    # until the test saw the bar; a bar drawn only once per block, or only at
    # the end, never shows up in time. (The JSON reader first looks at the
    # start of its input through a download of its own, with a bar that ends
    # at once.)
    root, server = served
    gate = tmp_path / "gate"
    url = server.url("/files/%s?hold=100000&gate=%s" % (name, gate))
    master, slave = pty.openpty()
    env = dict(os.environ, COLUMNS="120")
    env.pop("DEBUG", None)
    env.pop("DDEBUG", None)
    child = subprocess.Popen([sys.executable, "-c", CHILD, url, kind], stderr=slave,
                             stdout=subprocess.PIPE, env=env)
    os.close(slave)
    try:
        early = read_until(master, time.monotonic() + 20, lambda got: bars_started(got) > sniff_bars)
        gate.write_text("go")
        rest = read_until(master, time.monotonic() + 60, lambda got: False)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(master)
    assert child.returncode == 0, (early + rest).decode(errors="replace")
    assert int(out) == ROWS
    assert bars_started(early) == sniff_bars + 1, early
    last = early.split(b"\n")[-1]
    assert b"100%" not in last, early
    # The bar ends complete once the body is in.
    final = (early + rest).rstrip(b"\n").split(b"\n")[-1]
    assert b"100%" in final, final
