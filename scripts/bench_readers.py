#!/usr/bin/env python3
"""Times reading a generated CSV / Parquet file through dorvik.

Usage:
  bench_readers.py gen DIR [ROWS]          write DIR/data.csv and DIR/data.parquet (seeded)
  bench_readers.py run DIR KIND [RUNS]     KIND: csv | parquet | csv-filter (identity output or a
                                           filter), csv-first-row | parquet-first-row (the whole
                                           input read, one row kept), pyarrow-csv[-1t] |
                                           pyarrow-parquet[-1t] (the columnar library's own
                                           readers, all threads or one); median of RUNS
                                           fresh processes, each reporting wall time and
                                           peak RSS (from /usr/bin/time -v)
  bench_readers.py once DIR KIND           one timed read in this process (used by `run`)

PYTHONPATH selects the module build to measure (e.g. a copy of a baseline build).
"""
import os
import re
import statistics
import subprocess
import sys
import time


def gen(directory, rows):
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    def uniform(seed):
        return pc.random(rows, initializer=seed)

    words = pa.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"])
    table = pa.table({
        "key": pc.cast(pc.floor(pc.multiply(uniform(1), 10_000)), pa.int64()),
        "id": pa.array(range(rows), pa.int64()),
        "x": pc.round(pc.subtract(pc.multiply(uniform(2), 2.0), 1.0), 6),
        "y": pc.round(pc.subtract(pc.multiply(uniform(3), 2000.0), 1000.0), 3),
        "name": pc.take(words, pc.cast(pc.floor(pc.multiply(uniform(4), 8)), pa.int64())),
    })
    os.makedirs(directory, exist_ok=True)
    pcsv.write_csv(table, os.path.join(directory, "data.csv"),
                   pcsv.WriteOptions(quoting_style="none"))
    pq.write_table(table, os.path.join(directory, "data.parquet"), compression="zstd")


def once_pyarrow(directory, kind):
    """The columnar library's own readers, for reference (`-1t`: one thread)."""
    import pyarrow as pa
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    threads = not kind.endswith("-1t")
    start = time.perf_counter()
    if "parquet" in kind:
        table = pq.read_table(os.path.join(directory, "data.parquet"), use_threads=threads)
    else:
        table = pcsv.read_csv(os.path.join(directory, "data.csv"), pcsv.ReadOptions(use_threads=threads))
    elapsed = time.perf_counter() - start
    print(f"seconds={elapsed:.4f} rows={table.num_rows}", file=sys.stderr)


def once(directory, kind):
    if kind.startswith("pyarrow"):
        return once_pyarrow(directory, kind)
    import dorvik
    from dorvik import CsvReader, OnceFrame, ParquetReader, Program

    if kind.startswith("parquet"):
        reader = ParquetReader(os.path.join(directory, "data.parquet"))
    else:
        reader = CsvReader(os.path.join(directory, "data.csv"))
    p = Program()
    if kind == "csv-filter":
        cols = p.columns(["key", "x"])
        program = cols.filter(cols.columns(["key"]) < 100).alias("out")
    elif kind.endswith("-first-row"):
        # Reading alone: the output keeps one row, not the whole table.
        program = p.columns(None).slice(0, 1).alias("out")
    else:
        program = p.columns(None).alias("out")
    start = time.perf_counter()
    out = OnceFrame([reader]).realize(program)
    elapsed = time.perf_counter() - start
    print(f"seconds={elapsed:.4f} module={dorvik.__file__}", file=sys.stderr)
    del out


def run(directory, kind, runs):
    times, rss, cpu = [], [], []
    for _ in range(runs):
        proc = subprocess.run(["/usr/bin/time", "-v", sys.executable, __file__, "once", directory, kind],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
        times.append(float(re.search(r"seconds=([0-9.]+)", proc.stderr).group(1)))
        cpu.append(sum(float(re.search(rf"{k} time \(seconds\): ([0-9.]+)", proc.stderr).group(1))
                       for k in ("User", "System")))
        rss.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1)) / 1024)
    print(f"{kind}: median {statistics.median(times):.3f}s  runs {' '.join(f'{t:.3f}' for t in times)}  "
          f"peak RSS median {statistics.median(rss):.0f} MB  process CPU median {statistics.median(cpu):.2f}s")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "gen":
        gen(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000)
    elif cmd == "once":
        once(sys.argv[2], sys.argv[3])
    else:
        run(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 5)
