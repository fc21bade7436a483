"""Ctrl-C during a realize over many batches, and what the argument
conversions of Program let through: only their own TypeError, ValueError
and OverflowError become the conversion's messages; every other exception
raised by a user's __float__, __index__, __len__ or __getitem__ propagates."""
import signal
import sys
import time

import pytest

from dorvik import JsonReader, OnceFrame, Program
from support.serving import seconds_to_interrupt

# A SIGINT must take effect within this time.
PROMPT = 2.5


# Enough one-row batches that a realize of `plus_one` takes several seconds.
ROWS = 60000


def slow_frame(rows=ROWS):
    """Inline data read one row per batch: every batch is a pass through the
    runtime, with a column kernel compiled for it."""
    return OnceFrame(JsonReader([{"a": float(i)} for i in range(rows)], batch_size=1))


def plus_one():
    p = Program()
    return (p.columns("a") + 1).alias("b")


def test_ctrl_c_stops_a_realize_between_batches_and_the_frame_stays_usable():
    rows = ROWS
    frame = slow_frame(rows)
    program = plus_one()
    waited = seconds_to_interrupt(lambda: frame.realize(program))
    assert waited < PROMPT, "the interrupt waited %.1f s" % waited

    # The same frame realizes again (a cheap program, so the test stays short).
    out = frame.realize(Program().columns("a").alias("a"))
    assert out["a"]["a"] == [float(i) for i in range(rows)]


def test_signal_handler_raising_another_exception_ends_the_realize_with_it():
    frame = slow_frame()

    class Stop(Exception):
        pass

    def handler(signum, stack):
        raise Stop("from the handler")

    old = signal.signal(signal.SIGALRM, handler)
    try:
        started = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(Stop, match="from the handler"):
            frame.realize(plus_one())
        assert time.monotonic() - started < 0.3 + PROMPT
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert frame.realize(Program().columns("a").alias("a"))["a"]["a"][:2] == [0.0, 1.0]


def test_a_signal_handler_cannot_use_the_frame_that_is_being_realized():
    frame = slow_frame()
    other = OnceFrame({"x": [1, 2]})
    seen = []

    def handler(signum, stack):
        seen.append(other.describe())  # another frame is fine
        frame.describe()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(RuntimeError, match="OnceFrame is in use by a call that has not returned"):
            frame.realize(plus_one())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert seen == ["OnceFrame {\n  x Int64?\n}"]
    assert frame.describe() == "OnceFrame {\n  a Float64?\n}"


# --- argument conversion ------------------------------------------------------


class Raising:
    """A number-like or sequence-like object whose conversion hooks raise
    `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        raise self.exc


class RaisingItems:
    """A sequence of two items whose item access raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.exc


class NamesWithIndex(list):
    """A list of column names that also claims to be an integer."""

    def __init__(self, exc):
        super().__init__(["a"])
        self.exc = exc

    def __index__(self):
        raise self.exc


def root():
    return Program().columns(None)


def where_else(x):
    p = root()
    return p.where(p, x)


CONVERSIONS = [
    ("right operand", lambda x: root() + x),
    ("comparison operand", lambda x: root() < x),
    ("left operand", lambda x: x - root()),
    ("lit", lambda x: Program().lit(x)),
    ("where else_", where_else),
    ("columns names", lambda x: root().columns(x)),
    ("columns index hook", lambda x: root().columns(NamesWithIndex(x.exc))),
    ("group_reduce kind", lambda x: root().group_reduce(x)),
    ("group_reduce kind items", lambda x: root().group_reduce(RaisingItems(x.exc))),
]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, ZeroDivisionError])
@pytest.mark.parametrize("name,call", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_exceptions_other_than_conversion_errors_propagate(name, call, exc):
    with pytest.raises(exc):
        call(Raising(exc("raised by the user's hook")))


# The conversion's own errors still give the messages of each operation.
OWN_ERRORS = [
    (lambda x: root() + x, ValueError, "expected Program, number, or string"),
    (lambda x: root() < x, ValueError, "expected Program, number, or string"),
    (lambda x: x - root(), TypeError, "unsupported operand"),
    (lambda x: Program().lit(x), ValueError, "lit expects number or string"),
    (where_else, ValueError, "expected Program, number, or string"),
    (lambda x: root().group_reduce(x), ValueError, "group_reduce kind must be a string or list of strings"),
    (lambda x: root().group_reduce(RaisingItems(x.exc)), ValueError,
     "group_reduce kind must be a string or list of strings"),
]


@pytest.mark.parametrize("exc", [TypeError, ValueError, OverflowError])
@pytest.mark.parametrize("call,raised,text", OWN_ERRORS)
def test_conversion_errors_give_the_operations_messages(call, raised, text, exc):
    with pytest.raises(raised, match=text):
        call(Raising(exc("not a number")))


class Huge:
    """A sequence that claims more items than any process can hold."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return self.item


@pytest.mark.parametrize("call", [
    lambda: root().group_reduce(Huge("sum")),
    lambda: root().columns(Huge(0)),
    lambda: root().columns(Huge("a")),
    lambda: root().concat(Huge(root())),
    lambda: OnceFrame({"a": [1]}).realize(root().alias("t"), rename=Huge({})),
    lambda: OnceFrame({"a": [1]}).schema_of_columns(Huge("a")),
], ids=["group_reduce", "columns indices", "columns names", "concat", "rename", "schema_of_columns"])
def test_a_sequence_claiming_a_huge_length_is_a_memory_error(call):
    with pytest.raises(MemoryError):
        call()
