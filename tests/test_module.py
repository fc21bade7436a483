"""The module surface: registration, text signatures, exception classes."""
import importlib
import inspect
import shutil
import subprocess
import sys
import threading

import pytest

import dorvik
from dorvik import Program


def test_all_in_registration_order():
    assert dorvik.__all__ == [
        "CsvReader",
        "ParquetReader",
        "JsonReader",
        "FarvelundReader",
        "Program",
        "P",
        "OnceFrame",
        "RealizedOnceFrame",
        "Schema",
        "uprogram",
    ]
    for name in dorvik.__all__:
        assert hasattr(dorvik, name)


def test_star_import_binds_exactly_all():
    scope = {}
    exec("from dorvik import *", scope)
    assert sorted(k for k in scope if k != "__builtins__") == sorted(dorvik.__all__)


def test_p_is_program_and_module_doc_is_empty():
    assert dorvik.P is dorvik.Program
    assert dorvik.__doc__ == ""
    assert not [n for n in dir(dorvik) if inspect.isbuiltin(getattr(dorvik, n))]


def test_class_names_are_bare():
    for name in ["CsvReader", "ParquetReader", "JsonReader", "FarvelundReader", "Program",
                 "OnceFrame", "RealizedOnceFrame", "Schema"]:
        assert getattr(dorvik, name).__name__ == name


def test_uprogram_submodule():
    up = dorvik.uprogram
    assert up.__name__ == "uprogram"
    assert up.__all__ == ["dist_normalized", "zscore"]
    assert sys.modules["dorvik.uprogram"] is up
    assert importlib.import_module("dorvik.uprogram") is up
    from dorvik.uprogram import zscore  # noqa: F401


def test_reimport_yields_the_same_module():
    saved = sys.modules.pop("dorvik")
    try:
        again = importlib.import_module("dorvik")
        assert again is saved
    finally:
        sys.modules["dorvik"] = saved


CLASS_SIGNATURES = [
    ("Program", "()"),
    ("CsvReader", "(uri, batch_size=None)"),
    ("ParquetReader", "(uri, batch_size=None)"),
    ("JsonReader", "(source, batch_size=None)"),
    ("FarvelundReader", "(base_url, api_key, dataset, max_batches=None, latest=None)"),
    ("OnceFrame", "(reader)"),
]


@pytest.mark.parametrize("name,sig", CLASS_SIGNATURES)
def test_class_text_signatures(name, sig):
    cls = getattr(dorvik, name)
    assert cls.__text_signature__ == sig
    # Only the signature: no further doc text.
    assert not cls.__doc__


@pytest.mark.parametrize("name", ["RealizedOnceFrame", "Schema"])
def test_classes_without_constructor(name):
    cls = getattr(dorvik, name)
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()


METHOD_SIGNATURES = [
    (Program, "ir_json", "($self)"),
    (Program, "lit", "($self, value)"),
    (Program, "columns", "($self, names, index=None)"),
    (Program, "concat", "($self, others)"),
    (Program, "slice", "($self, start, end)"),
    (Program, "rolling", "($self, n)"),
    (Program, "cumsum", "($self)"),
    (Program, "order_by", "($self, by=None, ascending=True)"),
    (Program, "alias", "($self, name, schema=None)"),
    (Program, "filter", "($self, mask)"),
    (Program, "where", "($self, mask, else_)"),
    (Program, "reduce", "($self, kind, x=None)"),
    (Program, "unaryop", "($self, kind, n=1)"),
    (Program, "group_by", "($self, keys=None)"),
    (Program, "group_reduce", "($self, kind, keys=None)"),
    (Program, "join", '($self, right, left_on, right_on, kind="inner")'),
    (dorvik.OnceFrame, "with_reader", "($self, reader)"),
    (dorvik.OnceFrame, "schema", "($self, index=None)"),
    (dorvik.OnceFrame, "schema_of_columns", "($self, columns, index=None)"),
    (dorvik.OnceFrame, "describe", "($self, index=None)"),
    (dorvik.OnceFrame, "realize", "($self, program, rename=None)"),
    (dorvik.RealizedOnceFrame, "get", "($self, key, default=None)"),
    (dorvik.RealizedOnceFrame, "keys", "($self)"),
    (dorvik.RealizedOnceFrame, "values", "($self)"),
    (dorvik.RealizedOnceFrame, "items", "($self)"),
    (dorvik.Schema, "fields", "($self)"),
    (dorvik.Schema, "concat", "($self, other)"),
    (dorvik.Schema, "column_f64", "($self, name)"),
    (dorvik.Schema, "column_i64", "($self, name)"),
    (dorvik.Schema, "column_u64", "($self, name)"),
    (dorvik.Schema, "column_bool", "($self, name)"),
    (dorvik.Schema, "column_utf8", "($self, name)"),
    (dorvik.uprogram, "zscore", "(program)"),
    (dorvik.uprogram, "dist_normalized", "(program)"),
]


@pytest.mark.parametrize("owner,name,sig", METHOD_SIGNATURES, ids=lambda v: getattr(v, "__name__", str(v)))
def test_method_text_signatures(owner, name, sig):
    fn = getattr(owner, name)
    assert fn.__text_signature__ == sig
    # The doc string carries the signature only.
    assert fn.__doc__ in (None, "")


def test_program_methods_in_table_order():
    names = [n for n in Program.__dict__ if not n.startswith("__")]
    assert names == ["ir_json", "lit", "columns", "concat", "slice", "rolling", "cumsum", "order_by",
                     "alias", "filter", "where", "reduce", "unaryop", "group_by", "group_reduce", "join"]


def test_program_is_unhashable_and_always_true():
    p = Program()
    with pytest.raises(TypeError):
        hash(p)
    assert bool(p)
    q = p.lit(1)
    assert bool(q == q)


def _panic_type_from(fn):
    caught = []

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - the panic is a BaseException
            caught.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert len(caught) == 1
    return caught[0]


def test_programs_are_bound_to_their_thread():
    p = Program().columns("x")
    exc = _panic_type_from(lambda: p.ir_json())
    assert isinstance(exc, BaseException)
    assert not isinstance(exc, Exception)
    assert "thread" in str(exc)
    # Operators check too.
    exc = _panic_type_from(lambda: p + 1)
    assert not isinstance(exc, Exception)
    # The object keeps working on its own thread.
    assert p.ir_json()


def test_reader_objects_are_not_thread_bound():
    r = dorvik.CsvReader("a.csv")
    box = []
    t = threading.Thread(target=lambda: box.append(dorvik.OnceFrame(r)))
    t.start()
    t.join()
    assert len(box) == 1


def test_entry_point_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    done = subprocess.run([nm, "-D", "--defined-only", dorvik.__file__], capture_output=True, text=True,
                          check=True)
    names = [line.split()[-1] for line in done.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_dorvik"]


def test_openssl_users_after_import():
    # The module must not make the system OpenSSL resolve into another
    # library's bundled copy: hashlib and ssl keep working after the import.
    code = (
        "import dorvik, hashlib, ssl\n"
        "assert hashlib.sha256(b'x').hexdigest().startswith('2d711642')\n"
        "ssl.create_default_context()\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
