"""A small tour of dorvik: bind two CSV files, build one program with
selection, ordering, a join, grouping, slicing and concatenation, realize it
and print the outputs."""
import os

from dorvik import CsvReader, OnceFrame, P

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def main():
    # Reader 0 feeds program input 0, reader 1 input 1.
    frame = OnceFrame([
        CsvReader(os.path.join(DATA, "trades.csv")),
        CsvReader(os.path.join(DATA, "symbols.csv")),
    ])
    print(frame.describe(0))
    print(frame.describe(1))

    p = P()
    trades = p.columns(["id", "symbol", "price", "qty"], 0)
    symbols = p.columns(["symbol", "sector"], 1)

    # Select and order: trades by price, highest first.
    by_price = trades.order_by(trades.columns(["price"]), ascending=False)
    by_price.alias("by_price")

    # Slice: the three most expensive trades.
    by_price.slice(0, 3).alias("top3")

    # Concat: the first and the last trade of the file, one after the other.
    trades.slice(0, 1).concat([trades.slice(-1, None)]).alias("first_and_last")

    # Join: every trade beside its symbol's sector.
    joined = trades.join(symbols, trades.columns(["symbol"]), symbols.columns(["symbol"]))
    joined.alias("with_sector")

    # Group: the joined rows split by sector.
    joined.group_by(joined.columns(["sector"])).alias("by_sector")

    # A one-column output takes the output's name as its column name.
    trades.columns(["symbol"]).alias("symbols")

    result = frame.realize(p)

    print(result)
    for name, value in result.items():
        print(f"{name}: {value}")


if __name__ == "__main__":
    main()
