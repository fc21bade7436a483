/*
 * Defines four Python reader classes whose constructors only check and store their arguments; no
 * engine reader is made here. reader_spec turns an instance of any of them, or raw JSON data, into
 * a ReaderSpec variant by copying the stored fields, so the spec does not depend on the Python
 * object afterwards. Path arguments are reduced to a non-empty list of strings, and JSON sources
 * are kept either as a path or as JSON text converted from Python data.
 */
#include "reader.hpp"

#include <utility>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "inline_json.hpp"

namespace dorvik::reader {
namespace {

using binding::Binding;
using binding::guard;
using binding::Ref;

// Field records of the Python reader objects.
struct CsvFields {
  // Never empty: the constructor fills this through non_empty_paths.
  std::vector<std::string> paths;
  std::optional<std::size_t> batch_size;
};
struct ParquetFields {
  std::vector<std::string> paths;
  std::optional<std::size_t> batch_size;
};
struct JsonFields {
  // A file path when inline_data is false, and JSON text converted from Python data when it is
  // true.
  std::string source;
  bool inline_data = false;
  std::optional<std::size_t> batch_size;
};
using FarvelundFields = FarvelundSpec;

using CsvCls = binding::Class<CsvFields, Binding::Free>;
using ParquetCls = binding::Class<ParquetFields, Binding::Free>;
using JsonCls = binding::Class<JsonFields, Binding::Free>;
using FarvelundCls = binding::Class<FarvelundFields, Binding::Free>;

// A missing argument or None gives no batch size; anything else must convert to a non-negative
// integer.
std::optional<std::size_t> batch_size_arg(PyObject* obj) {
  return binding::argument("batch_size", [&] { return binding::optional_of(obj, binding::to_usize); });
}

// `uri` of the file readers: one path string or a list/tuple of them.
std::vector<std::string> non_empty_paths(PyObject* obj) {
  // Only a str, list or tuple is accepted, so another iterable such as a generator raises
  // ValueError. ["a.csv", "b.csv"] gives two paths, "a.csv" gives one, and [] raises ValueError.
  std::vector<std::string> paths;
  if (PyUnicode_Check(obj)) {
    paths.push_back(binding::to_str(obj));
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    // For a list or tuple PySequence_Fast returns the object itself as a new reference, which
    // keeps the items alive while their borrowed references are read.
    Ref seq = binding::check(PySequence_Fast(obj, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      paths.push_back(binding::to_str(PySequence_Fast_GET_ITEM(seq.get(), i)));
    }
  } else {
    binding::raise(PyExc_ValueError, "expected a path string or sequence of path strings");
  }
  if (paths.empty()) binding::raise(PyExc_ValueError, "expected at least one path string");
  return paths;
}

// `batch_size` is converted before `uri`, so an error in `batch_size` is reported first.
PyObject* csv_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [uri, batch] = binding::unpack<2>(args, kwargs, "CsvReader", {"uri", "batch_size"}, 1);
    auto batch_size = batch_size_arg(batch);
    auto paths = non_empty_paths(uri);
    return CsvCls::wrap(CsvFields{std::move(paths), batch_size}, type).release();
  });
}

PyObject* parquet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [uri, batch] = binding::unpack<2>(args, kwargs, "ParquetReader", {"uri", "batch_size"}, 1);
    auto batch_size = batch_size_arg(batch);
    auto paths = non_empty_paths(uri);
    return ParquetCls::wrap(ParquetFields{std::move(paths), batch_size}, type).release();
  });
}

// A str source is always taken as a path; any other value is converted to JSON text and marked
// inline.
PyObject* json_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [source, batch] = binding::unpack<2>(args, kwargs, "JsonReader", {"source", "batch_size"}, 1);
    auto batch_size = batch_size_arg(batch);
    JsonFields fields;
    fields.batch_size = batch_size;
    if (PyUnicode_Check(source)) {
      fields.source = binding::to_str(source);
    } else {
      fields.source = inline_json::inline_json_from_python_data(source);
      fields.inline_data = true;
    }
    return JsonCls::wrap(std::move(fields), type).release();
  });
}

// True or False, or a NumPy boolean scalar; ints are refused.
bool to_latest(PyObject* obj) {
  // A plain int such as 1 fails PyBool_Check, and its type's module is not "numpy", so it falls
  // through to TypeError.
  if (PyBool_Check(obj)) return obj == Py_True;
  PyTypeObject* t = Py_TYPE(obj);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    // A type without a readable __module__ is simply not NumPy's; other
    // failures (KeyboardInterrupt, MemoryError) propagate.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) binding::clear_conversion_error();
    PyErr_Clear();
  }
  const std::string tname = t->tp_name;
  // A NumPy boolean scalar is recognised by its type's __module__ being exactly "numpy" and by its
  // type name; both the qualified and the bare spellings of the name are accepted.
  if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
      (tname == "numpy.bool_" || tname == "numpy.bool" || tname == "bool_" || tname == "bool")) {
    int truth = PyObject_IsTrue(obj);
    // PyObject_IsTrue returns -1 with an error set, and binding::raised passes that error on.
    if (truth < 0) binding::raised();
    return truth == 1;
  }
  binding::raise(PyExc_TypeError, "expected bool, got " + binding::type_name(obj));
}

// The first three arguments are required strings; `max_batches` and `latest` stay empty when
// missing or None, and `latest` goes through to_latest.
PyObject* farvelund_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [base_url, api_key, dataset, max_batches, latest] = binding::unpack<5>(
        args, kwargs, "FarvelundReader", {"base_url", "api_key", "dataset", "max_batches", "latest"}, 3);
    FarvelundFields f;
    f.base_url = binding::argument("base_url", [&] { return binding::to_str(base_url); });
    f.api_key = binding::argument("api_key", [&] { return binding::to_str(api_key); });
    f.dataset = binding::argument("dataset", [&] { return binding::to_str(dataset); });
    f.max_batches =
        binding::argument("max_batches", [&] { return binding::optional_of(max_batches, binding::to_usize); });
    f.latest = binding::argument("latest", [&] { return binding::optional_of(latest, to_latest); });
    return FarvelundCls::wrap(std::move(f), type).release();
  });
}

// None of the reader types has methods; an instance is read only through reader_spec.
PyType_Slot csv_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(csv_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(CsvCls::dealloc)},
    {Py_tp_doc, const_cast<char*>(DORVIK_SIGNATURE_DOC("CsvReader(uri, batch_size=None)"))},
    {0, nullptr},
};
PyType_Slot parquet_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(parquet_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ParquetCls::dealloc)},
    {Py_tp_doc, const_cast<char*>(DORVIK_SIGNATURE_DOC("ParquetReader(uri, batch_size=None)"))},
    {0, nullptr},
};
PyType_Slot json_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(json_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(JsonCls::dealloc)},
    {Py_tp_doc, const_cast<char*>(DORVIK_SIGNATURE_DOC("JsonReader(source, batch_size=None)"))},
    {0, nullptr},
};
PyType_Slot farvelund_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(farvelund_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(FarvelundCls::dealloc)},
    {Py_tp_doc, const_cast<char*>(DORVIK_SIGNATURE_DOC(
                    "FarvelundReader(base_url, api_key, dataset, max_batches=None, latest=None)"))},
    {0, nullptr},
};

PyType_Spec csv_spec = {"dorvik.CsvReader", 0, 0, Py_TPFLAGS_DEFAULT, csv_slots};
PyType_Spec parquet_spec = {"dorvik.ParquetReader", 0, 0, Py_TPFLAGS_DEFAULT, parquet_slots};
PyType_Spec json_spec = {"dorvik.JsonReader", 0, 0, Py_TPFLAGS_DEFAULT, json_slots};
PyType_Spec farvelund_spec = {"dorvik.FarvelundReader", 0, 0, Py_TPFLAGS_DEFAULT, farvelund_slots};

}  // namespace

PyTypeObject* csv_reader_type() { return CsvCls::create(csv_spec); }
PyTypeObject* parquet_reader_type() { return ParquetCls::create(parquet_spec); }
PyTypeObject* json_reader_type() { return JsonCls::create(json_spec); }
PyTypeObject* farvelund_reader_type() { return FarvelundCls::create(farvelund_spec); }

// Inline JSON data is not a reader object here, although reader_spec accepts it.
bool is_reader_object(PyObject* obj) {
  return CsvCls::is_instance(obj) || ParquetCls::is_instance(obj) || JsonCls::is_instance(obj) ||
         FarvelundCls::is_instance(obj);
}

// Reader classes are checked before raw data, and a plain list is always taken as JSON data:
// reader_spec(["a.csv"]) gives a JsonInlineSpec with no batch size, not a CSV reader.
ReaderSpec reader_spec(PyObject* obj) {
  if (CsvCls::is_instance(obj)) {
    const auto& f = CsvCls::get(obj);
    return CsvSpec{f.paths, f.batch_size};
  }
  if (ParquetCls::is_instance(obj)) {
    const auto& f = ParquetCls::get(obj);
    return ParquetSpec{f.paths, f.batch_size};
  }
  if (JsonCls::is_instance(obj)) {
    const auto& f = JsonCls::get(obj);
    if (f.inline_data) return JsonInlineSpec{f.source, f.batch_size};
    return JsonPathSpec{f.source, f.batch_size};
  }
  if (FarvelundCls::is_instance(obj)) return FarvelundCls::get(obj);
  if (PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj)) {
    return JsonInlineSpec{inline_json::inline_json_from_python_data(obj), std::nullopt};
  }
  binding::raise(PyExc_ValueError,
                 "expected CsvReader, ParquetReader, JsonReader, FarvelundReader, or JSON data (dict/list/tuple)");
}

}  // namespace dorvik::reader
