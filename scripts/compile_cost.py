"""Wall time of column work that compiles many small tensor graphs: one
negation over a 65,536-row column, a grouped reduction over 2,000 groups with
six kinds on two columns (24,000 graphs) and a rolling sum over windows of
ten rows. Each case runs a few times and prints its median; the compiler's
progress lines go to /dev/null.

    python scripts/compile_cost.py [repeats]
"""
import os
import statistics
import sys
import time

from dorvik import OnceFrame, Program

P = Program


def timed(label, fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    print(f"{label}: median {statistics.median(times) * 1e3:.1f} ms over {repeats} runs", file=sys.stderr)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    # Keep the progress lines of every compiled graph off the terminal.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    rows = 65536
    col = {"x": [float(i % 1000) for i in range(rows)]}
    neg = P().columns(None).columns(["x"]).unaryop("neg").alias("o")
    frame = OnceFrame(col)
    frame.realize(neg)  # the inline data is converted once, on the first call
    timed("neg over 65,536 rows", lambda: frame.realize(neg), repeats)

    groups = 2000
    data = {
        "k": [i % groups for i in range(groups * 4)],
        "v": [float(i) for i in range(groups * 4)],
        "w": [float(i % 7) for i in range(groups * 4)],
    }
    base = P().columns(None)
    kinds = ["sum", "product", "mean", "stdev", "min", "max"]
    grouped = base.columns(["v", "w"]).group_reduce(kinds, base.columns(["k"])).alias("g")
    frame = OnceFrame(data)
    frame.realize(grouped)
    timed("group_reduce 2,000 groups x 6 kinds x 2 columns", lambda: frame.realize(grouped), repeats)

    window = P().columns(None).columns(["x"]).rolling(10).reduce("sum").alias("r")
    frame = OnceFrame({"x": col["x"][:8192]})
    frame.realize(window)
    timed("rolling(10).reduce('sum') over 8,192 rows", lambda: frame.realize(window), repeats)


if __name__ == "__main__":
    main()
