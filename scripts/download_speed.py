#!/usr/bin/env python3
"""Times realizing a CSV file downloaded over loopback against reading the
same file locally.

    python scripts/download_speed.py [--mb 140] [--runs 3] [--kind csv|json] [--batch N]

Writes a CSV (or newline-delimited JSON) file of about --mb megabytes to a temporary directory, serves it
with tests/support/http_server.py and prints the median time of --runs
realizes of every row, for the local path and the http URL. The download
should cost little over the local read (the transfer never waits for its
poll time-out)."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from dorvik import CsvReader, JsonReader, OnceFrame, Program

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "support", "http_server.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=140)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--kind", choices=["csv", "json"], default="csv")
    parser.add_argument("--batch", type=int, default=None, help="rows per batch (reader default if absent)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        name = "big." + args.kind
        path = os.path.join(root, name)
        if args.kind == "csv":
            head, line = "a,b,c\n", "%d,%d.5,some text of medium length %d\n"
        else:
            head, line = "", '{"a": %d, "b": %d.5, "c": "some text of medium length %d"}\n'
        make = CsvReader if args.kind == "csv" else JsonReader
        with open(path, "w") as f:
            f.write(head)
            i = 0
            while f.tell() < args.mb * 1_000_000:
                f.writelines(line % (j, j, j) for j in range(i, i + 10000))
                i += 10000
        size = os.path.getsize(path)
        server = subprocess.Popen([sys.executable, SERVER, "--root", root],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        base = json.loads(server.stdout.readline())["base"]
        program = Program().columns(None).alias("t")
        try:
            for name, location in (("local", path), ("http", base + "/files/" + name)):
                times = []
                for _ in range(args.runs):
                    frame = OnceFrame(make(location, batch_size=args.batch))
                    start = time.perf_counter()
                    frame.realize(program)
                    times.append(time.perf_counter() - start)
                print("%-5s %6.1f MB  median %.2f s  (runs: %s)" % (
                    name, size / 1e6, statistics.median(times), ", ".join("%.2f" % t for t in times)))
        finally:
            server.stdin.close()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
