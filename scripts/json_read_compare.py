"""Times reading a newline-delimited JSON file of 1,000,000 rows (integer,
float and string members) through OnceFrame(...).realize with an identity
program, and through polars and DuckDB when they are installed (each also on
one thread), each run in a fresh process. Prints the median wall time of the
read and the median peak resident memory of the process.

    python scripts/json_read_compare.py [--runs 5] [--rows 1000000] [--file PATH]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile

RUNNERS = {
    "dorvik": """
from dorvik import JsonReader, OnceFrame, Program
p = Program().columns(None, 0).alias("t")
t = time.perf_counter()
OnceFrame([JsonReader(PATH)]).realize(p)
""",
    "polars": """
import polars as pl
t = time.perf_counter()
pl.read_ndjson(PATH)
""",
    "duckdb": """
import duckdb
con = duckdb.connect()
if ONE: con.execute("SET threads TO 1")
t = time.perf_counter()
con.sql(f"SELECT * FROM read_json_auto('{PATH}', format='newline_delimited')").to_arrow_table()
""",
}


def write_file(path, rows):
    rng = random.Random(1)
    tags = ["alpha", "beta", "gamma", "delta"]
    with open(path, "w") as f:
        for i in range(rows):
            f.write('{"id": %d, "x": %r, "y": %d, "name": "name_%d", "tag": "%s"}\n'
                    % (i, rng.random() * 1000, rng.randint(-10**6, 10**6), rng.randint(0, 99999), rng.choice(tags)))


def run(name, path, one_thread):
    code = "import time\nPATH = %r\nONE = %r\n" % (path, one_thread) + RUNNERS[name] + \
        "print(time.perf_counter() - t)\n"
    env = dict(os.environ)
    if one_thread:
        env["POLARS_MAX_THREADS"] = "1"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        return None
    return float(out), usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--file")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = args.file or os.path.join(tmp, "data.ndjson")
        if not args.file:
            write_file(path, args.rows)
        cases = [("dorvik", False), ("polars", False), ("polars", True), ("duckdb", False), ("duckdb", True)]
        results = {case: [] for case in cases}
        for _ in range(args.runs):  # interleaved, so that load on the machine spreads over all
            for case in cases:
                got = run(case[0], path, case[1])
                if got is not None:
                    results[case].append(got)
        for (name, one), got in results.items():
            if not got:
                print("%-16s not available" % name)
                continue
            label = name + (" (1 thread)" if one else "")
            print("%-20s read %.3f s   peak RSS %.0f MB   (median of %d)"
                  % (label, statistics.median(t for t, _ in got), statistics.median(m for _, m in got), len(got)))


if __name__ == "__main__":
    main()
