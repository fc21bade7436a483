/*
 * Defines the Python class Schema around a dorvik_schema::Schema. Python code cannot construct
 * one; objects come only from wrap. Every method reads the receiver through a const reference and
 * returns a new Schema object built from it, so an existing Schema object never changes. Five
 * column methods come from one template that is parameterised by an Arrow type factory and a
 * method name.
 */
#include "schema.hpp"

#include <arrow/type.h>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"

namespace dorvik::schema {
namespace {

using binding::Binding;
using binding::guard;
using binding::Ref;
using Cls = binding::Class<dorvik_schema::Schema, Binding::ThreadBound>;

// Returns the field names as a new list, in the Arrow schema's field order.
PyObject* fields(PyObject* self, PyObject*) {
  return guard([&] {
    const auto& s = Cls::get(self).arrow_schema();
    Ref list = binding::check(PyList_New(0));
    for (const auto& f : s->fields()) {
      Ref name = binding::to_py_str(f->name());
      binding::check_status(PyList_Append(list.get(), name.get()));
    }
    return list.release();
  });
}

// `other` must be a Schema, otherwise TypeError; the result is a new Schema and neither operand
// changes.
PyObject* concat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const auto& receiver = Cls::get(self);
    auto [other] = binding::unpack<1>(args, kwargs, "concat", {"other"});
    const dorvik_schema::Schema& o = binding::argument("other", [&]() -> const dorvik_schema::Schema& {
      if (!Cls::is_instance(other)) {
        binding::raise(PyExc_TypeError, "expected Schema, got " + binding::type_name(other));
      }
      return Cls::get(other);
    });
    return wrap(receiver.concat(o)).release();
  });
}

// The five column methods differ only in the data type and the name the
// interpreter reports in argument errors.
template <std::shared_ptr<arrow::DataType> (*TypeFactory)(), const char* Name>
PyObject* named_column(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const auto& receiver = Cls::get(self);
    auto [name_obj] = binding::unpack<1>(args, kwargs, Name, {"name"});
    std::string name = binding::argument("name", [&] { return binding::to_str(name_obj); });
    // A fresh Arrow type is requested from the factory on each call and passed with the name to
    // the receiver's column method.
    return wrap(receiver.column(name, TypeFactory())).release();
  });
}

// Each wrapper returns by value so that its type matches the function-pointer parameter of
// named_column exactly.
std::shared_ptr<arrow::DataType> f64() { return arrow::float64(); }
std::shared_ptr<arrow::DataType> i64() { return arrow::int64(); }
std::shared_ptr<arrow::DataType> u64() { return arrow::uint64(); }
std::shared_ptr<arrow::DataType> boolean() { return arrow::boolean(); }
std::shared_ptr<arrow::DataType> utf8() { return arrow::utf8(); }

// A string literal cannot be a template argument, but a named char array with linkage can.
constexpr char kF64[] = "column_f64";
constexpr char kI64[] = "column_i64";
constexpr char kU64[] = "column_u64";
constexpr char kBool[] = "column_bool";
constexpr char kUtf8[] = "column_utf8";

PyMethodDef methods[] = {
    DORVIK_NOARGS_METHOD("fields", fields, "fields($self)"),
    DORVIK_KW_METHOD("concat", concat, "concat($self, other)"),
    DORVIK_KW_METHOD("column_f64", (named_column<f64, kF64>), "column_f64($self, name)"),
    DORVIK_KW_METHOD("column_i64", (named_column<i64, kI64>), "column_i64($self, name)"),
    DORVIK_KW_METHOD("column_u64", (named_column<u64, kU64>), "column_u64($self, name)"),
    DORVIK_KW_METHOD("column_bool", (named_column<boolean, kBool>), "column_bool($self, name)"),
    DORVIK_KW_METHOD("column_utf8", (named_column<utf8, kUtf8>), "column_utf8($self, name)"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Cls::dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// With Py_TPFLAGS_DISALLOW_INSTANTIATION and no tp_new slot, calling Schema() from Python raises
// TypeError.
PyType_Spec spec = {"dorvik.Schema", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* schema_type() { return Cls::create(spec); }
// The only way to create a Schema object; schema_of reads its value back out.
Ref wrap(dorvik_schema::Schema schema) { return Cls::wrap(std::move(schema)); }
bool is_schema(PyObject* obj) { return Cls::is_instance(obj); }
const dorvik_schema::Schema& schema_of(PyObject* obj) { return Cls::get(obj); }

}  // namespace dorvik::schema
