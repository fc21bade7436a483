#!/usr/bin/env python3
"""Side-by-side timings of dorvik against polars and DuckDB.

Generates seeded data into a temporary directory, then runs every workload
for every engine, each run in a fresh Python process, the engines' order
rotating from one repetition to the next. Prints, per workload, the median
wall time of each engine, the ratio of dorvik to the faster peer (and, in
brackets, to the faster peer limited to one thread) and the peak resident
set size of each engine's child process.

Every engine returns its result as Python lists (or, for a one-row result,
Python scalars), and that conversion is part of the timed work.

    python bench/compare.py                      # everything, 5 repetitions
    python bench/compare.py --rows-scale 0.1 --reps 3 --only join_inner,group_reduce

polars and duckdb are needed only here (`pip install polars duckdb`).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)

ENGINES = ["dorvik", "polars", "duckdb", "polars-1t", "duckdb-1t"]


# ---------------------------------------------------------------- data


def scaled(n, scale):
    return max(100, int(n * scale))


def generate(data_dir, scale):
    """Writes the input files; returns {name: path}."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    def uniform(n, seed):
        return pc.random(n, initializer=seed)

    def ints(n, seed, high):
        return pc.cast(pc.floor(pc.multiply(uniform(n, seed), float(high))), pa.int64())

    paths = {}
    big = scaled(10_000_000, scale)
    # k: 1,000 keys; a, b: floats in [-50, 50).
    main = pa.table({
        "k": ints(big, 1, 1000),
        "a": pc.subtract(pc.multiply(uniform(big, 2), 100.0), 50.0),
        "b": pc.subtract(pc.multiply(uniform(big, 3), 100.0), 50.0),
    })
    paths["csv"] = os.path.join(data_dir, "main.csv")
    pacsv.write_csv(main, paths["csv"])
    paths["parquet"] = os.path.join(data_dir, "main.parquet")
    pq.write_table(main, paths["parquet"], row_group_size=1 << 20)

    mid = scaled(1_000_000, scale)
    small = main.slice(0, mid)
    paths["ndjson"] = os.path.join(data_dir, "small.ndjson")
    with open(paths["ndjson"], "w") as out:
        for k, a, b in zip(*(small.column(c).to_pylist() for c in ("k", "a", "b"))):
            out.write(json.dumps({"k": k, "a": a, "b": b}) + "\n")
    paths["small_parquet"] = os.path.join(data_dir, "small.parquet")
    pq.write_table(small, paths["small_parquet"])

    # Join sides: int64 keys drawn from [0, rows), so about one match per row.
    left = pa.table({"lk": ints(mid, 4, mid), "lv": uniform(mid, 5)})
    right = pa.table({"rk": ints(mid, 6, mid), "rv": uniform(mid, 7)})
    paths["left"] = os.path.join(data_dir, "left.parquet")
    paths["right"] = os.path.join(data_dir, "right.parquet")
    pq.write_table(left, paths["left"])
    pq.write_table(right, paths["right"])

    # 2,000 groups for the wide grouped reduction.
    wide = pa.table({"g": ints(mid, 8, 2000), "a": small.column("a"), "b": small.column("b")})
    paths["wide"] = os.path.join(data_dir, "wide.parquet")
    pq.write_table(wide, paths["wide"])
    return paths


# ---------------------------------------------------------------- workloads


def lists_of(columns):
    """{name: list} from an iterable of (name, values)."""
    return {name: list(values) for name, values in columns}


def duck_lists(con, query):
    cur = con.execute(query)
    names = [d[0] for d in cur.description]
    rows = cur.fetchall()
    cols = list(zip(*rows)) if rows else [() for _ in names]
    return {n: list(c) for n, c in zip(names, cols)}


def polars_lists(df):
    return df.to_dict(as_series=False)


GROUP_KINDS = ["sum", "mean", "count", "min", "max", "stdev"]


def run_dorvik(workload, paths):
    from dorvik import CsvReader, JsonReader, OnceFrame, P, ParquetReader

    def realize(frame, program):
        r = frame.realize(program)
        return {name: value for name, value in r.items()}

    p = P()
    if workload == "csv_filter":
        t = p.columns(["k", "a"])
        t.filter(t.columns(["k"]) < 100).alias("o")
        return realize(OnceFrame(CsvReader(paths["csv"])), p)
    if workload == "parquet_sort_top100":
        t = p.columns(None)
        t.order_by(t.columns(["a"]), ascending=False).slice(0, 100).alias("o")
        return realize(OnceFrame(ParquetReader(paths["parquet"], batch_size=0)), p)
    if workload in ("join_inner", "join_left_outer"):
        left = p.columns(None, 0)
        right = p.columns(None, 1)
        kind = "inner" if workload == "join_inner" else "left_outer"
        left.join(right, left.columns(["lk"]), right.columns(["rk"]), kind).alias("o")
        frame = OnceFrame([ParquetReader(paths["left"]), ParquetReader(paths["right"])])
        return realize(frame, p)
    if workload == "group_reduce":
        t = p.columns(None)
        t.columns(["a"]).group_reduce(["sum", "mean", "count"], t.columns(["k"])).alias("o")
        return realize(OnceFrame(ParquetReader(paths["parquet"])), p)
    if workload == "read_csv":
        p.columns(None).alias("o")
        return realize(OnceFrame(CsvReader(paths["csv"])), p)
    if workload == "read_parquet":
        p.columns(None).alias("o")
        return realize(OnceFrame(ParquetReader(paths["parquet"])), p)
    if workload == "read_ndjson":
        p.columns(None).alias("o")
        return realize(OnceFrame(JsonReader(paths["ndjson"])), p)
    if workload in ("add", "less"):
        t = p.columns(None)
        a, b = t.columns(["a"]), t.columns(["b"])
        (a + b if workload == "add" else a < b).alias("o")
        return realize(OnceFrame(ParquetReader(paths["parquet"])), p)
    if workload == "sum":
        p.columns(None).columns(["a"]).reduce("sum").alias("o")
        return realize(OnceFrame(ParquetReader(paths["parquet"], batch_size=0)), p)
    if workload == "cumsum":
        p.columns(None).columns(["a"]).cumsum().alias("o")
        return realize(OnceFrame(ParquetReader(paths["small_parquet"], batch_size=0)), p)
    if workload == "group_reduce_wide":
        t = p.columns(None)
        t.columns(["a", "b"]).group_reduce(GROUP_KINDS, t.columns(["g"])).alias("o")
        return realize(OnceFrame(ParquetReader(paths["wide"])), p)
    raise SystemExit(f"unknown workload {workload}")


def run_polars(workload, paths):
    import polars as pl

    c = pl.col
    if workload == "csv_filter":
        return polars_lists(pl.scan_csv(paths["csv"]).filter(c("k") < 100).select("k", "a").collect())
    if workload == "parquet_sort_top100":
        q = pl.scan_parquet(paths["parquet"]).sort("a", descending=True, nulls_last=False).head(100)
        return polars_lists(q.collect())
    if workload in ("join_inner", "join_left_outer"):
        how = "inner" if workload == "join_inner" else "left"
        q = pl.scan_parquet(paths["left"]).join(pl.scan_parquet(paths["right"]), left_on="lk", right_on="rk",
                                                how=how, coalesce=False)
        return polars_lists(q.collect())
    if workload == "group_reduce":
        q = pl.scan_parquet(paths["parquet"]).group_by("k", maintain_order=True).agg(
            c("a").sum().alias("a_sum"), c("a").mean().alias("a_mean"), c("a").count().alias("a_count"))
        return polars_lists(q.collect())
    if workload == "read_csv":
        return polars_lists(pl.read_csv(paths["csv"]))
    if workload == "read_parquet":
        return polars_lists(pl.read_parquet(paths["parquet"]))
    if workload == "read_ndjson":
        return polars_lists(pl.read_ndjson(paths["ndjson"]))
    if workload in ("add", "less"):
        e = c("a") + c("b") if workload == "add" else c("a") < c("b")
        return polars_lists(pl.scan_parquet(paths["parquet"]).select(e.alias("o")).collect())
    if workload == "sum":
        return pl.scan_parquet(paths["parquet"]).select(c("a").sum()).collect().item()
    if workload == "cumsum":
        return polars_lists(pl.scan_parquet(paths["small_parquet"]).select(c("a").cum_sum()).collect())
    if workload == "group_reduce_wide":
        aggs = []
        for col in ("a", "b"):
            e = c(col)
            aggs += [e.sum().alias(f"{col}_sum"), e.mean().alias(f"{col}_mean"), e.count().alias(f"{col}_count"),
                     e.min().alias(f"{col}_min"), e.max().alias(f"{col}_max"), e.std().alias(f"{col}_stdev")]
        q = pl.scan_parquet(paths["wide"]).group_by("g", maintain_order=True).agg(aggs)
        return polars_lists(q.collect())
    raise SystemExit(f"unknown workload {workload}")


def run_duckdb(workload, paths, threads1):
    import duckdb

    con = duckdb.connect()
    if threads1:
        con.execute("SET threads=1")
    pq_ = lambda key: f"read_parquet('{paths[key]}')"  # noqa: E731
    if workload == "csv_filter":
        return duck_lists(con, f"SELECT k, a FROM read_csv('{paths['csv']}') WHERE k < 100")
    if workload == "parquet_sort_top100":
        return duck_lists(con, f"SELECT * FROM {pq_('parquet')} ORDER BY a DESC NULLS FIRST LIMIT 100")
    if workload in ("join_inner", "join_left_outer"):
        how = "INNER" if workload == "join_inner" else "LEFT OUTER"
        return duck_lists(con, f"SELECT * FROM {pq_('left')} l {how} JOIN {pq_('right')} r ON l.lk = r.rk")
    if workload == "group_reduce":
        return duck_lists(con, f"SELECT k, sum(a) a_sum, avg(a) a_mean, count(a) a_count FROM {pq_('parquet')} "
                               "GROUP BY k")
    if workload == "read_csv":
        return duck_lists(con, f"SELECT * FROM read_csv('{paths['csv']}')")
    if workload == "read_parquet":
        return duck_lists(con, f"SELECT * FROM {pq_('parquet')}")
    if workload == "read_ndjson":
        return duck_lists(con, f"SELECT * FROM read_json('{paths['ndjson']}', format='newline_delimited')")
    if workload == "add":
        return duck_lists(con, f"SELECT a + b AS o FROM {pq_('parquet')}")
    if workload == "less":
        return duck_lists(con, f"SELECT a < b AS o FROM {pq_('parquet')}")
    if workload == "sum":
        return con.execute(f"SELECT sum(a) FROM {pq_('parquet')}").fetchone()[0]
    if workload == "cumsum":
        return duck_lists(con, f"SELECT sum(a) OVER (ROWS UNBOUNDED PRECEDING) AS o FROM {pq_('small_parquet')}")
    if workload == "group_reduce_wide":
        cols = ", ".join(f"sum({c}) {c}_sum, avg({c}) {c}_mean, count({c}) {c}_count, min({c}) {c}_min, "
                         f"max({c}) {c}_max, stddev_samp({c}) {c}_stdev" for c in ("a", "b"))
        return duck_lists(con, f"SELECT g, {cols} FROM {pq_('wide')} GROUP BY g")
    raise SystemExit(f"unknown workload {workload}")


WORKLOADS = {
    "csv_filter": "CSV 10M rows, filter k < 100, two columns",
    "parquet_sort_top100": "Parquet 10M rows, order_by a descending, first 100, batch_size=0",
    "join_inner": "inner join 1M x 1M, int64 key",
    "join_left_outer": "left-outer join 1M x 1M, int64 key",
    "group_reduce": "group_reduce sum, mean, count; 1k keys, 10M rows",
    "read_csv": "read CSV 10M rows",
    "read_parquet": "read Parquet 10M rows",
    "read_ndjson": "read NDJSON 1M rows",
    "add": "a + b over 10M float64 Parquet rows",
    "less": "a < b over 10M float64 Parquet rows",
    "sum": "sum over 10M float64 Parquet rows",
    "cumsum": "cumulative sum over 1M rows",
    "group_reduce_wide": "group_reduce 2,000 groups x 6 kinds x 2 columns, 1M rows",
}


def child(engine, workload, paths_file, result_file):
    with open(paths_file) as f:
        paths = json.load(f)
    if engine == "polars-1t":
        os.environ["POLARS_MAX_THREADS"] = "1"
    # Imports are outside the timed region: they are the same on every run.
    if engine.startswith("polars"):
        import polars  # noqa: F401
    elif engine.startswith("duckdb"):
        import duckdb  # noqa: F401
    else:
        import pyarrow  # noqa: F401  (loads the Arrow libraries the module links)
        import dorvik  # noqa: F401
    start = time.perf_counter()
    if engine == "dorvik":
        result = run_dorvik(workload, paths)
    elif engine.startswith("polars"):
        result = run_polars(workload, paths)
    else:
        result = run_duckdb(workload, paths, engine == "duckdb-1t")
    seconds = time.perf_counter() - start
    del result
    with open(result_file, "w") as f:
        json.dump({"seconds": seconds, "peak_rss_mb": peak_rss_mb()}, f)


def peak_rss_mb():
    """This process's own peak resident set (VmHWM): unlike the rusage
    figure it does not include the parent's memory inherited at fork."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


# ---------------------------------------------------------------- driver


def run_child(engine, workload, paths_file, tmp, timeout):
    result_file = os.path.join(tmp, "result.json")
    if os.path.exists(result_file):
        os.remove(result_file)
    env = dict(os.environ)
    env.pop("POLARS_MAX_THREADS", None)
    if engine == "polars-1t":
        env["POLARS_MAX_THREADS"] = "1"
    # dorvik writes compiler progress lines to standard output.
    proc = subprocess.Popen([sys.executable, HERE, "--child", engine, workload, paths_file, result_file],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            return None, usage.ru_maxrss / 1024.0, "timeout"
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    rss_mb = usage.ru_maxrss / 1024.0  # kilobytes on Linux
    if proc.returncode != 0 or not os.path.exists(result_file):
        return None, rss_mb, err.strip().splitlines()[-1] if err.strip() else f"exit {proc.returncode}"
    with open(result_file) as f:
        result = json.load(f)
    return result["seconds"], result.get("peak_rss_mb") or rss_mb, None


def fmt_s(v):
    return "-" if v is None else f"{v:.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=5, help="repetitions per engine and workload (default 5)")
    ap.add_argument("--rows-scale", type=float, default=1.0, help="multiplies every row count (default 1.0)")
    ap.add_argument("--only", default="", help="comma-separated workloads to run (default: all)")
    ap.add_argument("--engines", default=",".join(ENGINES), help="comma-separated engines")
    ap.add_argument("--data-dir", default="", help="reuse or keep the generated data here")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds per child run")
    ap.add_argument("--json", default="", help="also write the raw results to this file")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return

    workloads = [w for w in args.only.split(",") if w] or list(WORKLOADS)
    for w in workloads:
        if w not in WORKLOADS:
            raise SystemExit(f"unknown workload {w}; choose from {', '.join(WORKLOADS)}")
    engines = [e for e in args.engines.split(",") if e]

    with tempfile.TemporaryDirectory(prefix="dorvik-bench-") as tmp:
        data_dir = args.data_dir or os.path.join(tmp, "data")
        os.makedirs(data_dir, exist_ok=True)
        paths_file = os.path.join(data_dir, f"paths-{args.rows_scale}.json")
        if os.path.exists(paths_file):
            print(f"reusing data in {data_dir}", flush=True)
        else:
            print(f"generating data (rows scale {args.rows_scale}) in {data_dir} ...", flush=True)
            paths = generate(data_dir, args.rows_scale)
            with open(paths_file, "w") as f:
                json.dump(paths, f)

        results = {}
        for w in workloads:
            times = {e: [] for e in engines}
            rss = {e: [] for e in engines}
            errors = {}
            for rep in range(args.reps):
                # Rotate the engines' order from one repetition to the next.
                order = engines[rep % len(engines):] + engines[:rep % len(engines)]
                for e in order:
                    seconds, rss_mb, err = run_child(e, w, paths_file, tmp, args.timeout)
                    rss[e].append(rss_mb)
                    if err:
                        errors[e] = err
                    else:
                        times[e].append(seconds)
            med = {e: statistics.median(times[e]) if times[e] else None for e in engines}
            peak = {e: max(rss[e]) if rss[e] else None for e in engines}
            results[w] = {"median_s": med, "peak_rss_mb": peak, "errors": errors, "runs": times}
            line = [f"{w:22s}"] + [f"{e}={fmt_s(med[e])}s" for e in engines]
            print("  ".join(line), flush=True)
            for e, err in errors.items():
                print(f"    {e} failed: {err}", flush=True)

    def ratio(w, peers):
        d = results[w]["median_s"].get("dorvik")
        ts = [results[w]["median_s"].get(p) for p in peers]
        ts = [t for t in ts if t]
        if not d or not ts:
            return "-"
        return f"{d / min(ts):.1f}"

    print()
    print(f"rows scale {args.rows_scale}, {args.reps} repetitions, medians in seconds; ratio = dorvik / faster peer"
          " (in brackets: peers limited to one thread); peak RSS in MB")
    header = "| workload | dorvik s | polars s | duckdb s | ratio | (1 thread) | RSS dorvik / polars, duckdb |"
    print(header)
    print("|" + "---|" * 7)
    for w in workloads:
        m = results[w]["median_s"]
        p = results[w]["peak_rss_mb"]
        rss_text = " / ".join([
            f"{p['dorvik']:.0f}" if p.get("dorvik") else "-",
            ", ".join(f"{p[e]:.0f}" for e in ("polars", "duckdb") if p.get(e)) or "-",
        ])
        print(f"| {WORKLOADS[w]} | {fmt_s(m.get('dorvik'))} | {fmt_s(m.get('polars'))} | {fmt_s(m.get('duckdb'))} "
              f"| {ratio(w, ['polars', 'duckdb'])} | ({ratio(w, ['polars-1t', 'duckdb-1t'])}) | {rss_text} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
