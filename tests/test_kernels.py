"""Column kernels end to end: arithmetic, comparisons, logical operators, the
unary operations and the reductions, computed over small inline data, with
nulls kept at their rows and each operation's result type."""
import math

import pytest

from dorvik import OnceFrame, Program

P = Program

# f: Float64 with a null; i: Int64 with a null in another row.
DATA = {"f": [1.5, None, 4.0, -2.0], "i": [2, 3, None, 4]}


def col(name):
    return P().columns(None).columns([name])


def realize(out, data=DATA):
    """The values of the one-column output `out` over `data`."""
    r = OnceFrame(data).realize(out.alias("o"))
    (values,) = r["o"].values()
    return values


def assert_values(actual, expected):
    """Same length, nulls at the same rows, the same Python types, numbers
    equal to within single precision."""
    assert len(actual) == len(expected), (actual, expected)
    for a, e in zip(actual, expected):
        if e is None:
            assert a is None, (actual, expected)
            continue
        assert type(a) is type(e), (actual, expected)
        if isinstance(e, float) and math.isnan(e):
            assert math.isnan(a), (actual, expected)
        elif isinstance(e, float):
            assert a == pytest.approx(e, rel=1e-6, abs=1e-6), (actual, expected)
        else:
            assert a == e, (actual, expected)


f = lambda: col("f")  # noqa: E731
i = lambda: col("i")  # noqa: E731


def both(build):
    """`build` over the f and i columns of one graph."""
    def make():
        base = P().columns(None)
        return build(base.columns(["f"]), base.columns(["i"]))
    return make


BINARY = [
    ("f + i", both(lambda a, b: a + b), [3.5, None, None, 2.0]),
    ("f - i", both(lambda a, b: a - b), [-0.5, None, None, -6.0]),
    ("f * i", both(lambda a, b: a * b), [3.0, None, None, -8.0]),
    ("f / i", both(lambda a, b: a / b), [0.75, None, None, -0.5]),
    ("f + 1", lambda: f() + 1, [2.5, None, 5.0, -1.0]),
    ("i * 2 is float", lambda: i() * 2, [4.0, 6.0, None, 8.0]),
    ("i / 4", lambda: i() / 4, [0.5, 0.75, None, 1.0]),
    ("3 - f keeps operand order", lambda: 3 - f(), [1.5, None, -1.0, 5.0]),
    ("2 / f", lambda: 2 / f(), [2 / 1.5, None, 0.5, -1.0]),
    ("f < i", both(lambda a, b: a < b), [True, None, None, True]),
    ("f > 1", lambda: f() > 1, [True, None, True, False]),
    ("f <= 1.5", lambda: f() <= 1.5, [True, None, False, True]),
    ("f >= 4", lambda: f() >= 4, [False, None, True, False]),
    ("f == 4", lambda: f() == 4, [False, None, True, False]),
    ("f != 4", lambda: f() != 4, [True, None, False, True]),
    ("3 < f", lambda: 3 < f(), [False, None, True, False]),
    ("int comparison i > 2", lambda: i() > 2, [False, True, None, True]),
    ("and", both(lambda a, b: (a > 1) & (b > 2)), [False, None, None, False]),
    ("or", both(lambda a, b: (a > 1) | (b > 2)), [True, None, None, True]),
]


@pytest.mark.parametrize("build,expected", [c[1:] for c in BINARY], ids=[c[0] for c in BINARY])
def test_binary(build, expected):
    assert_values(realize(build()), expected)


def test_integer_arithmetic_needs_a_float_operand():
    with pytest.raises(RuntimeError, match=r"^Reader error: binary Add only supports float32/float64 for now$"):
        realize(both(lambda a, b: b + b)())


UNARY = [
    ("neg f", lambda: f().unaryop("neg"), [-1.5, None, -4.0, 2.0]),
    ("neg i stays int", lambda: i().unaryop("neg"), [-2, -3, None, -4]),
    ("cumsum f", lambda: f().cumsum(), [1.5, None, 5.5, 3.5]),
    ("cumsum i", lambda: i().cumsum(), [2, 5, None, 9]),
    ("diff i", lambda: i().unaryop("diff"), [None, 1, None, None]),
    ("diff f", lambda: f().unaryop("diff"), [None, None, None, -6.0]),
    ("diff i 3", lambda: i().unaryop("diff", 3), [None, None, None, 2]),
    ("pct_change i is float", lambda: i().unaryop("pct_change"), [None, 0.5, None, None]),
    ("pct_change f", lambda: f().unaryop("pct_change"), [None, None, None, -1.5]),
    ("lead i", lambda: i().unaryop("lead"), [3, None, 4, None]),
    ("lag i 2", lambda: i().unaryop("lag", 2), [None, None, 2, 3]),
    ("lag f", lambda: f().unaryop("lag"), [None, 1.5, None, 4.0]),
    ("lead past the end", lambda: f().unaryop("lead", 9), [None, None, None, None]),
]


@pytest.mark.parametrize("build,expected", [c[1:] for c in UNARY], ids=[c[0] for c in UNARY])
def test_unary(build, expected):
    assert_values(realize(build()), expected)


def test_long_cumsum_keeps_the_running_total():
    # Longer than one tensor graph's share of values.
    values = [None if n % 10 == 4 else n % 7 for n in range(700)]
    expected, total = [], 0
    for v in values:
        if v is not None:
            total += v
        expected.append(None if v is None else total)
    assert_values(realize(col("x").cumsum(), {"x": values}), expected)


REDUCE = [
    ("sum f", "f", ("sum",), DATA, 3.5),
    ("sum i is int", "i", ("sum",), DATA, 9),
    ("product f", "x", ("product",), {"x": [2.0, None, 0.5, 4.0]}, 4.0),
    ("mean f", "f", ("mean",), DATA, 3.5 / 3),
    ("mean i is float", "i", ("mean",), DATA, 3.0),
    ("stdev is the population one", "x", ("stdev",), {"x": [1, 2, None, 3, 4]}, 1.1180340051651),
    ("min f", "f", ("min",), DATA, -2.0),
    ("max i", "i", ("max",), DATA, 4),
    ("count f", "f", ("count",), DATA, 3),
    ("count skips nulls", "x", ("count",), {"x": [None, 1.5, None]}, 1),
    ("last i", "i", ("last",), DATA, 4),
    ("last skips nulls", "x", ("last",), {"x": [1.5, None]}, 1.5),
    ("percentile median", "x", ("percentile", 0.5), {"x": [4, 1, None, 3, 2]}, 3.0),
    ("percentile 0", "x", ("percentile", 0), {"x": [4, 1, 3, 2]}, 1.0),
    ("percentile 1", "x", ("percentile", 1), {"x": [4, 1, 3, 2]}, 4.0),
]


@pytest.mark.parametrize("name,args,data,expected", [c[1:] for c in REDUCE], ids=[c[0] for c in REDUCE])
def test_reduce(name, args, data, expected):
    assert_values(realize(col(name).reduce(*args), data), [expected])


def test_group_reduce_sum_and_mean():
    data = {"k": ["a", "b", "a", "b"], "v": [1.0, 2.0, 3.0, None], "w": [1, 2, 3, 4]}
    base = P().columns(None)
    out = base.columns(["v", "w"]).group_reduce(["sum", "mean"], base.columns(["k"])).alias("g")
    g = OnceFrame(data).realize(out)["g"]
    assert list(g) == ["k", "v_sum", "v_mean", "w_sum", "w_mean"]
    assert g["k"] == ["a", "b"]
    assert_values(g["v_sum"], [4.0, 2.0])
    assert_values(g["v_mean"], [2.0, 2.0])
    assert_values(g["w_sum"], [4, 6])
    assert_values(g["w_mean"], [2.0, 3.0])
