/*
 * Turns inline Python data into newline-delimited JSON text, calling the interpreter's own
 * json.dumps once for each line. A list or tuple gives one line per element. A dict whose values
 * are all lists or tuples is split into one object per row; any other dict is written as a single
 * line. Lines gathers the dumped strings, and elements copies an iterable into owned references
 * before anything else runs.
 */
#include "inline_json.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/raise.hpp"
#include "binding/ref.hpp"
#include "dorvik_error/panic.hpp"

namespace dorvik::inline_json {
namespace {

using binding::check;
using binding::Ref;

bool is_list_or_tuple(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj); }

// The elements of an iterable, in order.
std::vector<Ref> elements(PyObject* obj) {
  // PyIter_Next returns null both when the iterator is done and when it fails, so the loop stops
  // either way; raise_if_error then tells the two apart, and an iteration that fails midway raises
  // instead of returning a shortened list.
  Ref it = check(PyObject_GetIter(obj));
  std::vector<Ref> out;
  while (PyObject* item = PyIter_Next(it.get())) out.push_back(Ref::steal(item));
  binding::raise_if_error();
  return out;
}

class Lines {
 public:
  explicit Lines(PyObject* dumps) : dumps_(dumps) {}

  void add(PyObject* value) {
    Ref text = check(PyObject_CallOneArg(dumps_, value));
    std::string line = binding::to_str(text.get());
    // The separator goes before every line except the first, so three adds give "a\nb\nc" with no
    // final newline; take moves out_ away, so one Lines object is meant for a single take.
    if (!first_) out_ += '\n';
    first_ = false;
    out_ += line;
  }

  std::string take() { return std::move(out_); }

 private:
  PyObject* dumps_;
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string inline_json_from_python_data(PyObject* object) {
  Ref json = check(PyImport_ImportModule("json"));
  Ref dumps = check(PyObject_GetAttrString(json.get(), "dumps"));
  Lines lines(dumps.get());

  if (is_list_or_tuple(object)) {
    for (Ref& element : elements(object)) lines.add(element.get());
    return lines.take();
  }

  if (PyDict_Check(object)) {
    // A dict whose every value is a list or tuple is column-oriented: one
    // object line per row. The first other value makes it a single row.
    std::vector<std::pair<Ref, std::vector<Ref>>> columns;
    std::optional<size_t> length;
    // An empty dict is not column-oriented, so {} skips the loop and is dumped as the single line
    // "{}".
    bool column_oriented = PyDict_GET_SIZE(object) > 0;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The size is recorded so that a change to the dict made by Python code running inside
    // elements() is caught before iteration goes on.
    const Py_ssize_t size = PyDict_GET_SIZE(object);
    while (PyDict_Next(object, &pos, &key, &value)) {
      // The check on the value comes before the check on the key, so the result depends on order:
      // {"a": 1, 2: [3]} becomes one line, while {2: [3], "a": 1} raises the string-key
      // ValueError.
      if (!is_list_or_tuple(value)) {
        column_oriented = false;
        break;
      }
      // The borrowed key and value are held as owned references, because elements() can run Python
      // code that drops them from the dict.
      Ref k = Ref::borrow(key);
      Ref v = Ref::borrow(value);
      if (!PyUnicode_Check(k.get())) {
        binding::raise(PyExc_ValueError, "column-oriented JSON object must use string keys");
      }
      std::vector<Ref> items = elements(v.get());
      if (PyDict_GET_SIZE(object) != size) {
        dorvik_error::panic("dictionary changed size during iteration");
      }
      // The first column fixes the row count: {"a": [1, 2], "b": (3, 4)} has length 2 and gives
      // the lines {"a": 1, "b": 3} and {"a": 2, "b": 4}.
      if (!length) {
        length = items.size();
      } else if (*length != items.size()) {
        binding::raise(PyExc_ValueError, "column-oriented JSON object must use equal-length value sequences");
      }
      columns.emplace_back(std::move(k), std::move(items));
    }
    if (!column_oriented) {
      lines.add(object);
      return lines.take();
    }
    const size_t n = length.value_or(0);
    for (size_t row = 0; row < n; ++row) {
      Ref line = check(PyDict_New());
      for (auto& [k, items] : columns) {
        binding::check_status(PyDict_SetItem(line.get(), k.get(), items[row].get()));
      }
      lines.add(line.get());
    }
    return lines.take();
  }

  // PyList_Check, PyTuple_Check and PyDict_Check also accept subclasses, so only objects outside
  // those three families reach this point.
  binding::raise(PyExc_ValueError, "JSON data must be a dict, list, or tuple");
}

}  // namespace dorvik::inline_json
