"""Program builders and operators, observed through the JSON form."""
import json
import math

import pytest

from dorvik import Program, uprogram

P = Program


def ir(p):
    return json.loads(p.ir_json())


def pool(p):
    return ir(p)["op_pool"]


def last(p):
    d = ir(p)
    return d["op_pool"][d["root"]]


def col(name="x", index=None):
    return P().columns(name, index)


def test_fresh_program_json():
    assert P().ir_json() == '{"op_pool":[],"metadata":{"schema_map":{}},"signature":{"entries":[]},"root":null}'


def test_graph_ids_are_distinct_and_shared_by_derived_programs():
    a = P()
    b = P()
    with pytest.raises(ValueError, match="^programs must share the same Program graph$"):
        a.lit(1).filter(b.lit(1))
    # Derived programs share the graph and see each other's ops.
    x = a.columns("x")
    y = x.lit(2)
    assert len(pool(x)) == 3
    assert ir(x)["root"] == 1 and ir(y)["root"] == 2


def test_same_graph_rootless_operand_is_empty_program():
    p = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        p.filter(p)


# --- builders ----------------------------------------------------------------

def c0():
    return {"Columns": {"on": None, "index": 0, "selector": {"Names": ["x"]}}}


BUILDERS = [
    ("lit number", lambda x: x.lit(1.5), {"Constant": {"value": {"F64": 1.5}}}),
    ("lit int", lambda x: x.lit(3), {"Constant": {"value": {"F64": 3.0}}}),
    ("lit bool", lambda x: x.lit(True), {"Constant": {"value": {"F64": 1.0}}}),
    ("lit str", lambda x: x.lit("a"), {"Constant": {"value": {"String": "a"}}}),
    ("lit nan", lambda x: x.lit(math.nan), {"Constant": {"value": {"F64": None}}}),
    ("columns all", lambda x: x.columns(None), {"Columns": {"on": None, "index": 0, "selector": "All"}}),
    ("columns all index", lambda x: x.columns(None, 2), {"Columns": {"on": None, "index": 2, "selector": "All"}}),
    ("columns project", lambda x: x.columns("a"), {"Columns": {"on": 0, "index": 0, "selector": {"Names": ["a"]}}}),
    ("columns names", lambda x: x.columns(["a", "b"]),
     {"Columns": {"on": 0, "index": 0, "selector": {"Names": ["a", "b"]}}}),
    ("columns int", lambda x: x.columns(2), {"Columns": {"on": 0, "index": 0, "selector": {"Indices": [2]}}}),
    ("columns bool", lambda x: x.columns(True), {"Columns": {"on": 0, "index": 0, "selector": {"Indices": [1]}}}),
    ("columns ints", lambda x: x.columns((0, 2)),
     {"Columns": {"on": 0, "index": 0, "selector": {"Indices": [0, 2]}}}),
    ("columns empty", lambda x: x.columns([]), {"Columns": {"on": 0, "index": 0, "selector": {"Indices": []}}}),
    ("columns input", lambda x: x.columns("a", 1),
     {"Columns": {"on": None, "index": 1, "selector": {"Names": ["a"]}}}),
    ("concat", lambda x: x.concat([x]), {"Concat": {"who": [0, 0]}}),
    ("concat tuple", lambda x: x.concat((x, x)), {"Concat": {"who": [0, 0, 0]}}),
    ("slice", lambda x: x.slice(1, -2), {"Slice": {"on": 0, "start": 1, "end": -2}}),
    ("slice open", lambda x: x.slice(None, None), {"Slice": {"on": 0, "start": None, "end": None}}),
    ("slice kw", lambda x: x.slice(end=3, start=None), {"Slice": {"on": 0, "start": None, "end": 3}}),
    ("rolling", lambda x: x.rolling(3), {"Rolling": {"on": 0, "n": 3}}),
    ("cumsum", lambda x: x.cumsum(), {"UnaryOp": {"kind": "Cumsum", "on": 0}}),
    ("order_by", lambda x: x.order_by(), {"OrderBy": {"what": 0, "by": 0, "ascending": True}}),
    ("order_by by", lambda x: x.order_by(x, False), {"OrderBy": {"what": 0, "by": 0, "ascending": False}}),
    ("alias", lambda x: x.alias("out"), {"Output": {"name": "out", "value": 0}}),
    ("filter", lambda x: x.filter(x), {"Filter": {"on": 0, "mask": 0}}),
    ("where", lambda x: x.where(x, x), {"Where": {"mask": 0, "then": 0, "else_": 0}}),
    ("where number", lambda x: x.where(x, 0), {"Where": {"mask": 0, "then": 0, "else_": 1}}),
    ("reduce", lambda x: x.reduce("sum"), {"Reduce": {"kind": "Sum", "on": 0}}),
    ("reduce len", lambda x: x.reduce("len"), {"Reduce": {"kind": "Count", "on": 0}}),
    ("reduce std", lambda x: x.reduce("std"), {"Reduce": {"kind": "Stdev", "on": 0}}),
    ("reduce percentile", lambda x: x.reduce("percentile"), {"Reduce": {"kind": {"Percentile": {"x": 0.5}}, "on": 0}}),
    ("reduce percentile 0", lambda x: x.reduce("percentile", 0), {"Reduce": {"kind": {"Percentile": {"x": 0.0}}, "on": 0}}),
    ("reduce percentile 1", lambda x: x.reduce("percentile", x=1), {"Reduce": {"kind": {"Percentile": {"x": 1.0}}, "on": 0}}),
    ("unaryop neg", lambda x: x.unaryop("neg"), {"UnaryOp": {"kind": "Neg", "on": 0}}),
    ("unaryop neg n", lambda x: x.unaryop("neg", 7), {"UnaryOp": {"kind": "Neg", "on": 0}}),
    ("unaryop lag", lambda x: x.unaryop("lag"), {"UnaryOp": {"kind": {"Lag": {"n": 1}}, "on": 0}}),
    ("unaryop diff", lambda x: x.unaryop("diff", 2), {"UnaryOp": {"kind": {"Diff": {"n": 2}}, "on": 0}}),
    ("unaryop lead", lambda x: x.unaryop(n=3, kind="lead"), {"UnaryOp": {"kind": {"Lead": {"n": 3}}, "on": 0}}),
    ("unaryop pct", lambda x: x.unaryop("pct_change"), {"UnaryOp": {"kind": {"PctChange": {"n": 1}}, "on": 0}}),
    ("group_by", lambda x: x.group_by(), {"GroupBy": {"keys": 0, "values": 0}}),
    ("group_reduce", lambda x: x.group_reduce("sum"), {"GroupReduce": {"keys": 0, "values": 0, "kinds": ["Sum"]}}),
    ("group_reduce list", lambda x: x.group_reduce(["mean", "len"], x),
     {"GroupReduce": {"keys": 0, "values": 0, "kinds": ["Mean", "Count"]}}),
    ("group_reduce tuple", lambda x: x.group_reduce(("max", "max")),
     {"GroupReduce": {"keys": 0, "values": 0, "kinds": ["Max", "Max"]}}),
    ("group_reduce empty", lambda x: x.group_reduce([]), {"GroupReduce": {"keys": 0, "values": 0, "kinds": []}}),
    ("join", lambda x: x.join(x, x, x), {"Join": {"left": 0, "right": 0, "left_on": 0, "right_on": 0, "kind": "Inner"}}),
    ("join kind", lambda x: x.join(x, x, x, "asof_forward"),
     {"Join": {"left": 0, "right": 0, "left_on": 0, "right_on": 0, "kind": "AsOfForward"}}),
    ("join kw", lambda x: x.join(right_on=x, left_on=x, right=x, kind="left_outer"),
     {"Join": {"left": 0, "right": 0, "left_on": 0, "right_on": 0, "kind": "LeftOuter"}}),
]


@pytest.mark.parametrize("build,expected", [b[1:] for b in BUILDERS], ids=[b[0] for b in BUILDERS])
def test_builder_appends_one_op(build, expected):
    x = col()
    before = len(pool(x))
    out = build(x)
    assert isinstance(out, Program)
    assert last(out) == expected
    d = ir(out)
    # Exactly one op appended, except `where` with a number (constant + Where).
    added = len(d["op_pool"]) - before
    assert added == (2 if expected.get("Where", {}).get("else_") == 1 else 1)
    assert d["root"] == len(d["op_pool"]) - 1
    # The receiver is unchanged.
    assert ir(x)["root"] == 0


def test_concat_of_a_sequence_that_makes_its_elements():
    # The sequence keeps no reference to what it hands out; every element
    # must still be read correctly (and none used after it is gone).
    x = col()

    class Made:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return x.columns([f"y{i}"])

    out = x.concat(Made())
    assert last(out) == {"Concat": {"who": [0, 1, 2, 3]}}


def test_columns_reads_inputs_and_signature():
    p = P()
    a = p.columns(["a", "b"], 2).columns(["b", "c"], 2)
    assert ir(a)["signature"] == {"entries": [None, None, {"Subset": ["a", "b", "c"]}]}
    b = P().columns(1, 1)
    assert ir(b)["signature"] == {"entries": [None, {"Subset": []}]}
    c = P().columns(None)
    d = c.columns(None, 3)
    assert ir(d)["op_pool"][1] == {"Columns": {"on": None, "index": 3, "selector": "All"}}
    # `columns(None)` on a program with a root reads input 0 again.
    e = c.columns("z").columns(None)
    assert last(e) == {"Columns": {"on": None, "index": 0, "selector": "All"}}


def test_columns_on_fresh_program_reads_input_zero():
    assert last(P().columns("a")) == {"Columns": {"on": None, "index": 0, "selector": {"Names": ["a"]}}}


def test_projection_is_visible_from_the_parent():
    p = col()
    p.columns("y")
    d = ir(p)
    assert len(d["op_pool"]) == 2 and d["root"] == 0


def test_alias_without_root_appends_nothing():
    p = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        p.alias("o")
    assert pool(p) == []


def test_lit_needs_no_root():
    out = P().lit(1).alias("one")
    assert pool(out) == [{"Constant": {"value": {"F64": 1.0}}}, {"Output": {"name": "one", "value": 0}}]


ROOTLESS = [
    lambda p: p.filter(p), lambda p: p.alias("a"), lambda p: p.reduce("sum"), lambda p: p.slice(0, 1),
    lambda p: p.rolling(2), lambda p: p.cumsum(), lambda p: p.order_by(), lambda p: p.unaryop("neg"),
    lambda p: p.group_by(), lambda p: p.group_reduce("sum"), lambda p: p.join(p, p, p), lambda p: p.concat([p]),
    lambda p: p + 1, lambda p: p < 1, lambda p: 1 - p, lambda p: uprogram.zscore(p),
    lambda p: uprogram.dist_normalized(p),
]


@pytest.mark.parametrize("build", ROOTLESS)
def test_rootless_receiver(build):
    p = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        build(p)
    # Only operators may leave the constant they made.
    assert all("Constant" in op for op in pool(p))


def test_where_with_rootless_receiver_keeps_its_constant():
    p = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        p.where(p, 0)
    assert pool(p) == [{"Constant": {"value": {"F64": 0.0}}}]


# --- argument errors ---------------------------------------------------------

ARG_ERRORS = [
    ("columns -1", lambda x: x.columns(-1), TypeError, None),
    ("columns float", lambda x: x.columns(1.5), TypeError, None),
    ("columns mixed", lambda x: x.columns(["a", 0]), TypeError, None),
    ("columns index", lambda x: x.columns("a", "b"), TypeError, "^argument 'index': "),
    ("columns index neg", lambda x: x.columns("a", -1), OverflowError, None),
    ("concat empty", lambda x: x.concat([]), ValueError, "^concat requires at least one program$"),
    ("concat str", lambda x: x.concat("ab"), TypeError, "^argument 'others': "),
    ("concat single", lambda x: x.concat(x), TypeError, "^argument 'others': "),
    ("concat element", lambda x: x.concat([x, 1]), TypeError, "^argument 'others': "),
    ("concat graph", lambda x: x.concat([P().lit(1)]), ValueError, "^programs must share the same Program graph$"),
    ("slice one bound", lambda x: x.slice(0), TypeError, r"slice\(\) missing required argument 'end'"),
    ("slice float", lambda x: x.slice(0.5, None), TypeError, "^argument 'start': "),
    ("slice big", lambda x: x.slice(2**70, None), OverflowError, None),
    ("rolling None", lambda x: x.rolling(None), TypeError, "^argument 'n': "),
    ("rolling neg", lambda x: x.rolling(-1), OverflowError, None),
    ("unaryop lag None", lambda x: x.unaryop("lag", None), TypeError, "^argument 'n': "),
    ("unaryop kind type", lambda x: x.unaryop(1), TypeError, "^argument 'kind': "),
    ("order_by asc int", lambda x: x.order_by(ascending=1), TypeError, "^argument 'ascending': "),
    ("order_by asc None", lambda x: x.order_by(ascending=None), TypeError, "^argument 'ascending': "),
    ("order_by by", lambda x: x.order_by(3), TypeError, "^argument 'by': "),
    ("order_by graph", lambda x: x.order_by(P().lit(1)), ValueError, "same Program graph"),
    ("alias name", lambda x: x.alias(3), TypeError, "^argument 'name': "),
    ("alias schema", lambda x: x.alias("a", schema=3), TypeError, "^argument 'schema': "),
    ("filter mask", lambda x: x.filter(1), TypeError, "^argument 'mask': "),
    ("filter graph", lambda x: x.filter(P().lit(1)), ValueError, "same Program graph"),
    ("where mask", lambda x: x.where(1, 1), TypeError, "^argument 'mask': "),
    ("where else", lambda x: x.where(x, None), ValueError, "^expected Program, number, or string$"),
    ("where graph", lambda x: x.where(x, P().lit(1)), ValueError, "same Program graph"),
    ("reduce kind type", lambda x: x.reduce(None), TypeError, "^argument 'kind': "),
    ("reduce x type", lambda x: x.reduce("sum", "a"), TypeError, "^argument 'x': "),
    ("group_by keys", lambda x: x.group_by(1), TypeError, "^argument 'keys': "),
    ("group_by graph", lambda x: x.group_by(P().lit(1)), ValueError, "same Program graph"),
    ("group_reduce keys", lambda x: x.group_reduce("sum", 1), TypeError, "^argument 'keys': "),
    ("group_reduce graph before kind", lambda x: x.group_reduce("bogus", P().lit(1)), ValueError,
     "same Program graph"),
    ("join right", lambda x: x.join(1, x, x), TypeError, "^argument 'right': "),
    ("join right_on", lambda x: x.join(x, x, "a"), TypeError, "^argument 'right_on': "),
    ("join kind None", lambda x: x.join(x, x, x, None), TypeError, "^argument 'kind': "),
    ("join kind", lambda x: x.join(x, x, x, kind="outer"), ValueError,
     "^join kind must be one of: inner, left_outer, asof_backward, asof_forward$"),
    ("join graph before kind", lambda x: x.join(P().lit(1), x, x, kind="outer"), ValueError,
     "^programs must share the same Program graph$"),
    ("lit None", lambda x: x.lit(None), ValueError, "^lit expects number or string$"),
    ("lit huge", lambda x: x.lit(10**400), ValueError, "^lit expects number or string$"),
    ("missing", lambda x: x.lit(), TypeError, r"lit\(\) missing required argument 'value'"),
    ("surplus", lambda x: x.rolling(1, 2), TypeError, r"rolling\(\) takes at most 1 argument"),
    ("unknown kw", lambda x: x.reduce("sum", bogus=1), TypeError,
     r"'bogus' is an invalid keyword argument for reduce\(\)"),
    ("repeated", lambda x: x.reduce("sum", kind="sum"), TypeError,
     r"argument for reduce\(\) given by name \('kind'\) and position \(1\)"),
    ("noargs", lambda x: x.cumsum(1), TypeError, r"cumsum\(\) takes no arguments"),
]


@pytest.mark.parametrize("call,exc,match", [a[1:] for a in ARG_ERRORS], ids=[a[0] for a in ARG_ERRORS])
def test_argument_errors(call, exc, match):
    x = col()
    before = pool(x)
    with pytest.raises(exc, match=match) as info:
        call(x)
    assert type(info.value) is exc
    # Nothing was appended.
    assert pool(x) == before


def test_program_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        P(1)
    with pytest.raises(TypeError):
        P(x=1)


# --- kinds -------------------------------------------------------------------

REDUCE_MSG = "^reduce kind must be one of: sum, product, mean, count, stdev, min, max, last$"


@pytest.mark.parametrize("name,x,match", [
    ("Sum", None, REDUCE_MSG),
    (" sum", None, REDUCE_MSG),
    ("percentil", None, REDUCE_MSG),
    ("sum", 0.5, "^reduce x is only supported for kind=percentile$"),
    ("nope", 0.5, "^reduce x is only supported for kind=percentile$"),
    ("percentile", -0.1, r"^reduce percentile x must be in range \[0, 1\]$"),
    ("percentile", 1.5, r"^reduce percentile x must be in range \[0, 1\]$"),
    ("percentile", math.nan, r"^reduce percentile x must be in range \[0, 1\]$"),
])
def test_reduce_kind_errors(name, x, match):
    with pytest.raises(ValueError, match=match):
        col().reduce(name, x)


@pytest.mark.parametrize("name,kind", [
    ("sum", "Sum"), ("product", "Product"), ("mean", "Mean"), ("count", "Count"), ("len", "Count"),
    ("stdev", "Stdev"), ("std", "Stdev"), ("min", "Min"), ("max", "Max"), ("last", "Last"),
])
def test_reduce_kind_names(name, kind):
    assert last(col().reduce(name)) == {"Reduce": {"kind": kind, "on": 0}}


@pytest.mark.parametrize("name", ["cumsum", "Neg", "lag ", ""])
def test_unary_kind_errors(name):
    with pytest.raises(ValueError, match="^unaryop kind must be one of: neg, pct_change, diff, lead, lag$"):
        col().unaryop(name)


@pytest.mark.parametrize("name", ["outer", "left", "Inner"])
def test_join_kind_errors(name):
    x = col()
    with pytest.raises(ValueError, match="^join kind must be one of: inner, left_outer, asof_backward, asof_forward$"):
        x.join(x, x, x, name)


@pytest.mark.parametrize("kind,exc_match", [
    (["percentile"], REDUCE_MSG),
    (["sum", "bogus"], REDUCE_MSG),
    ("percentile", REDUCE_MSG),
    (None, "^group_reduce kind must be a string or list of strings$"),
    (3, "^group_reduce kind must be a string or list of strings$"),
    ([3], "^group_reduce kind must be a string or list of strings$"),
    (["sum", 3], "^group_reduce kind must be a string or list of strings$"),
    ({"sum": 1}, "^group_reduce kind must be a string or list of strings$"),
    ("\ud800", "^group_reduce kind must be a string or list of strings$"),
])
def test_grouped_kind_errors(kind, exc_match):
    with pytest.raises(ValueError, match=exc_match):
        col().group_reduce(kind)


# --- operators ---------------------------------------------------------------

def bin_op(kind, lhs, rhs):
    return {"BinaryOp": {"kind": kind, "lhs": lhs, "rhs": rhs}}


FORWARD = [
    ("+", lambda a, b: a + b, "Add"), ("-", lambda a, b: a - b, "Sub"), ("*", lambda a, b: a * b, "Mul"),
    ("/", lambda a, b: a / b, "Div"), ("&", lambda a, b: a & b, "And"), ("|", lambda a, b: a | b, "Or"),
    ("<", lambda a, b: a < b, "LesserThan"), ("<=", lambda a, b: a <= b, "LesserEquals"),
    ("==", lambda a, b: a == b, "Equals"), ("!=", lambda a, b: a != b, "NotEquals"),
    (">", lambda a, b: a > b, "GreaterThan"), (">=", lambda a, b: a >= b, "GreaterEquals"),
]


@pytest.mark.parametrize("op,kind", [f[1:] for f in FORWARD], ids=[f[0] for f in FORWARD])
def test_forward_operators(op, kind):
    x = col()
    y = x.columns("y")
    out = op(x, y)
    assert isinstance(out, Program)
    assert last(out) == bin_op(kind, 0, 1)
    # With a number: the constant is appended first and is the rhs.
    out = op(x, 3)
    ops = pool(out)
    assert ops[-2] == {"Constant": {"value": {"F64": 3.0}}}
    assert ops[-1] == bin_op(kind, 0, len(ops) - 2)
    # With a str: a String constant.
    out = op(x, "s")
    ops = pool(out)
    assert ops[-2] == {"Constant": {"value": {"String": "s"}}}


@pytest.mark.parametrize("op,kind", [
    (lambda p: 3 + p, "Add"), (lambda p: 3 - p, "Sub"), (lambda p: 3 * p, "Mul"), (lambda p: 3 / p, "Div"),
])
def test_reflected_arithmetic_keeps_operand_order(op, kind):
    x = col()
    ops = pool(op(x))
    assert ops[1] == {"Constant": {"value": {"F64": 3.0}}}
    assert ops[2] == bin_op(kind, 1, 0)


def test_true_plus_program_uses_one():
    ops = pool(True + col())
    assert ops[1] == {"Constant": {"value": {"F64": 1.0}}}
    assert ops[2] == bin_op("Add", 1, 0)


@pytest.mark.parametrize("op,kind", [
    (lambda p: 3 < p, "GreaterThan"), (lambda p: 3 <= p, "GreaterEquals"), (lambda p: 3 == p, "Equals"),
    (lambda p: 3 != p, "NotEquals"), (lambda p: 3 > p, "LesserThan"), (lambda p: 3 >= p, "LesserEquals"),
    (lambda p: "a" == p, "Equals"),
])
def test_reflected_comparisons_swap(op, kind):
    ops = pool(op(col()))
    assert ops[2] == bin_op(kind, 0, 1)


def test_str_constant_in_reflected_comparison():
    assert pool("a" == col())[1] == {"Constant": {"value": {"String": "a"}}}


@pytest.mark.parametrize("op", [
    lambda p: 1 & p, lambda p: True | p, lambda p: "a" + p, lambda p: None + p, lambda p: -p,
    lambda p: p ** 2, lambda p: p % 2, lambda p: p // 2, lambda p: ~p, lambda p: p ^ 1, lambda p: p @ p,
])
def test_unsupported_operators_raise_type_error(op):
    with pytest.raises(TypeError):
        op(col())


@pytest.mark.parametrize("op", [lambda p: p == None, lambda p: p + None, lambda p: p < [1], lambda p: p & None])  # noqa: E711
def test_bad_right_operand(op):
    with pytest.raises(ValueError, match="^expected Program, number, or string$"):
        op(col())


def test_operands_of_two_graphs():
    with pytest.raises(ValueError, match="^programs must share the same Program graph$"):
        col() < col()
    with pytest.raises(ValueError, match="^programs must share the same Program graph$"):
        col() + col()


def test_rootless_operator_keeps_the_constant():
    p = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        p + 1
    assert pool(p) == [{"Constant": {"value": {"F64": 1.0}}}]
    q = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        1 - q
    assert pool(q) == [{"Constant": {"value": {"F64": 1.0}}}]


def test_augmented_assignment_rebinds():
    x = col()
    y = x
    y += 1
    assert y is not x
    assert last(y) == bin_op("Add", 0, 1)


def test_string_plus_program_builds():
    assert last(col() + "s") == bin_op("Add", 0, 1)


# --- canned programs ---------------------------------------------------------

def test_zscore_ops():
    x = col()
    z = uprogram.zscore(x)
    ops = pool(z)
    assert ops[1:] == [
        {"Reduce": {"kind": "Mean", "on": 0}},
        {"Reduce": {"kind": "Stdev", "on": 0}},
        bin_op("Sub", 0, 1),
        bin_op("Div", 3, 2),
    ]
    assert ir(z)["root"] == 4


def test_dist_normalized_ops():
    x = col()
    d = uprogram.dist_normalized(program=x)
    ops = pool(d)
    assert ops[1:] == [
        {"GroupReduce": {"keys": 0, "values": 0, "kinds": ["Count"]}},
        {"Columns": {"on": 1, "index": 0, "selector": {"Indices": [1]}}},
        {"Reduce": {"kind": "Sum", "on": 2}},
        {"Columns": {"on": 1, "index": 0, "selector": {"Indices": [0]}}},
        {"Columns": {"on": 1, "index": 0, "selector": {"Indices": [1]}}},
        bin_op("Div", 5, 3),
        {"Concat": {"who": [4, 6]}},
    ]
    assert ir(d)["root"] == 7


@pytest.mark.parametrize("fn", [uprogram.zscore, uprogram.dist_normalized])
def test_canned_argument_errors(fn):
    with pytest.raises(TypeError, match="^argument 'program': "):
        fn(3)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(col(), col())
    p = P()
    with pytest.raises(RuntimeError, match="^Provided Empty Program$"):
        fn(p)
    assert pool(p) == []
