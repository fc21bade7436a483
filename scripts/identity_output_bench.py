"""Reads a large Parquet or CSV file through an identity output and reports
the time of `realize` (run it under `/usr/bin/time -v` for the peak RSS).

    python scripts/identity_output_bench.py make  /tmp/big.parquet [rows]
    python scripts/identity_output_bench.py run   /tmp/big.parquet [--convert] [--count]

`make` writes a file of `rows` (default 10,000,000) rows: an Int64, a
Float64 and a short string column (CSV when the path ends in .csv). `run`
realizes `P().columns(None).alias("t")` over it and prints the seconds
taken; with --convert it also converts the output to Python lists. With
--count the output is the row count of each batch instead
(`P().columns(None).reduce("count")`): the whole input passes through an op
that no output names.
"""
import sys
import time


def make(path, rows):
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    ids = pa.array(range(rows), pa.int64())
    table = pa.table({
        "id": ids,
        "x": pc.divide(pc.cast(ids, pa.float64()), 7.0),
        "s": pc.cast(pc.bit_wise_and(ids, 1023), pa.string()),
    })
    if path.endswith(".csv"):
        pacsv.write_csv(table, path)
    else:
        pq.write_table(table, path, row_group_size=1 << 20)


def run(path, convert, count):
    from dorvik import CsvReader, OnceFrame, ParquetReader, Program

    reader = CsvReader(path) if path.endswith(".csv") else ParquetReader(path)
    frame = OnceFrame(reader)
    start = time.perf_counter()
    program = Program().columns(None)
    if count:
        program = program.reduce("count")
    out = frame.realize(program.alias("t"))
    realized = time.perf_counter() - start
    print(f"realize_s={realized:.3f}")
    if convert:
        start = time.perf_counter()
        rows = len(next(iter(out["t"].values())))
        print(f"convert_s={time.perf_counter() - start:.3f} rows={rows}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000)
    else:
        run(sys.argv[2], "--convert" in sys.argv[3:], "--count" in sys.argv[3:])
