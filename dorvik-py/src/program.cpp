/*
 * Defines the Python class Program, which pairs a handle of the program model with the id of the
 * graph it belongs to. Each Program() call starts a new graph with a fresh id, and each method
 * builds one new node through fp::Program and wraps it with the receiver's id, so every Program
 * derived from a root shares that root's id. Every Program operand is checked against the
 * receiver's id before handles are combined, and numbers or strings become constants of the
 * receiver's graph. The arithmetic and comparison operators map onto binaryop, so `p == q` yields
 * a Program, not a bool.
 */
#include "program.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "kinds.hpp"
#include "schema.hpp"

namespace dorvik::program {
namespace {

using binding::argument;
using binding::Binding;
using binding::guard;
using binding::Ref;
using binding::unwrap;
using Cls = binding::Class<PyProgram, Binding::ThreadBound>;

// Graph ids: the first graph of the process has id 1; ids are never reused.
std::atomic<std::uint64_t> NEXT_PROGRAM_ID{1};

// The graph id is the only thing that ties Programs together, so every method that combines
// another Program with the receiver calls this before touching either handle.
void check_graph(const PyProgram& receiver, const PyProgram& other) {
  if (receiver.graph_id != other.graph_id) {
    binding::raise(PyExc_ValueError, "programs must share the same Program graph");
  }
}

// The new Program takes the receiver's graph id, which keeps any chain of calls inside one graph;
// release hands the new reference to the interpreter as the return value.
PyObject* result(const PyProgram& receiver, dorvik_error::Result<fp::Program>&& built) {
  return wrap(receiver.graph_id, unwrap(std::move(built))).release();
}

// The number `obj` converts to, or nothing when it is not one. Only the
// conversion's own errors mean "not a number"; anything else raised on the
// way (by a user's __float__ or __index__) propagates.
std::optional<double> try_f64(PyObject* obj) {
  // PyFloat_AsDouble signals failure with -1.0 plus a set error, and -1.0 is also a valid result,
  // so both are tested: for the argument -1 the value is -1.0 with no error set, and -1.0 is
  // returned.
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    binding::clear_conversion_error();
    return std::nullopt;
  }
  return value;
}

// The right operand of `where` and of the operators: a Program of the same
// graph, or a number or str made into a constant of the receiver's graph.
fp::Program rhs(const PyProgram& receiver, PyObject* other) {
  // The order matters: a Program is checked first, then anything convertible to a float, then str.
  // A bool such as True is an int and so becomes the constant 1.0.
  if (Cls::is_instance(other)) {
    const PyProgram& o = Cls::get(other);
    check_graph(receiver, o);
    return o.program;
  }
  // The constant is built from the receiver's handle, so it lands in the receiver's graph and
  // passes any later graph check.
  if (auto number = try_f64(other)) return unwrap(receiver.program.lit(fp::Literal::from_f64(*number)));
  if (PyUnicode_Check(other)) {
    return unwrap(receiver.program.lit(fp::Literal::from_string(binding::to_str(other))));
  }
  // binding::raise does not return, which is why no value follows it.
  binding::raise(PyExc_ValueError, "expected Program, number, or string");
}

// Program() takes no arguments. fetch_add returns the previous value, so the first call gets id 1
// and the next gets 2; relaxed ordering is enough because only the uniqueness of each id is
// needed.
PyObject* program_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    binding::unpack_none(args, kwargs, "Program");
    const std::uint64_t id = NEXT_PROGRAM_ID.fetch_add(1, std::memory_order_relaxed);
    return Cls::wrap(PyProgram{id, fp::Program()}, type).release();
  });
}

// Returns the program's IR text as a Python str.
PyObject* ir_json(PyObject* self, PyObject*) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    std::string text = unwrap(p.program.ir());
    return binding::to_py_str(text).release();
  });
}

// Accepts the same constant forms as rhs, in the same order, but no Program; anything that is
// neither raises ValueError.
PyObject* lit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [value] = binding::unpack<1>(args, kwargs, "lit", {"value"});
    fp::Literal literal;
    if (auto number = try_f64(value)) {
      literal = fp::Literal::from_f64(*number);
    } else if (PyUnicode_Check(value)) {
      literal = fp::Literal::from_string(binding::to_str(value));
    } else {
      binding::raise(PyExc_ValueError, "lit expects number or string");
    }
    return result(p, p.program.lit(std::move(literal)));
  });
}

// `names` of `columns`: the first form that converts wins.
fp::ColumnSelector column_selector(PyObject* names) {
  // A missing or None argument selects all columns. Otherwise four forms are tried in turn: one
  // index (2 gives by_indices({2})), a sequence of indices ([0, 3]), one str ("a" gives
  // by_names({"a"})), then a sequence of str (["a", "b"]). The single-str test comes before the
  // sequence form, so a str always yields exactly one name.
  if (names == nullptr || names == Py_None) return fp::ColumnSelector::all();
  // Runs one conversion; a conversion failure turns into nullopt so the next form is tried, while
  // any other error escapes from column_selector.
  auto attempt = [](auto&& conv) -> std::optional<decltype(conv())> {
    try {
      return conv();
    } catch (const binding::Raised&) {
      binding::clear_conversion_error();  // raises anything but a conversion error
      return std::nullopt;
    }
  };
  if (auto n = attempt([&] { return binding::to_usize(names); })) return fp::ColumnSelector::by_indices({*n});
  if (auto list = attempt([&] { return binding::to_usize_seq(names); })) {
    return fp::ColumnSelector::by_indices(std::move(*list));
  }
  if (PyUnicode_Check(names)) return fp::ColumnSelector::by_names({binding::to_str(names)});
  // The last form; its error is the one raised.
  return fp::ColumnSelector::by_names(binding::to_str_seq(names));
}

// `names` is required but may be None. columns(None) reads all columns of input 0, while
// columns(["a"]) with no index passes an empty index on to program.columns.
PyObject* columns(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [names, index_obj] = binding::unpack<2>(args, kwargs, "columns", {"names", "index"}, 1);
    auto index = argument("index", [&] { return binding::optional_of(index_obj, binding::to_usize); });
    // Only an explicit None sets this, because `names` is a required argument and therefore never
    // missing.
    const bool all = names == Py_None;
    fp::ColumnSelector selector = column_selector(names);
    // With no names the call always reads a program input (0 by default).
    if (all) index = index.value_or(0);
    return result(p, p.program.columns(index, std::move(selector)));
  });
}

// `others` must be a sequence of at least one Program; each item is converted before any graph
// check, so a non-Program item raises TypeError before a graph mismatch can raise ValueError.
PyObject* concat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [others_obj] = binding::unpack<1>(args, kwargs, "concat", {"others"});
    // Copies, not pointers: a sequence may hand out elements that it does
    // not keep alive itself.
    std::vector<PyProgram> others = argument("others", [&] {
      return binding::to_seq(others_obj, [](PyObject* item) { return to_program(item); });
    });
    if (others.empty()) binding::raise(PyExc_ValueError, "concat requires at least one program");
    std::vector<fp::Program> handles;
    handles.reserve(others.size());
    for (const PyProgram& o : others) {
      check_graph(p, o);
      handles.push_back(o.program);
    }
    return result(p, p.program.concat(handles));
  });
}

// Both bounds are required but may be None for an open end; slice(None, 5) passes no start and an
// end of 5. Each bound is a signed integer, so negative values get through the conversion.
PyObject* slice(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [start_obj, end_obj] = binding::unpack<2>(args, kwargs, "slice", {"start", "end"});
    auto start = argument("start", [&] { return binding::optional_of(start_obj, binding::to_isize); });
    auto end = argument("end", [&] { return binding::optional_of(end_obj, binding::to_isize); });
    std::optional<fp::Offset> s;
    std::optional<fp::Offset> e;
    if (start) s = static_cast<fp::Offset>(*start);
    if (end) e = static_cast<fp::Offset>(*end);
    return result(p, p.program.slice(s, e));
  });
}

// `n` must convert to a non-negative integer; a negative value fails in to_usize.
PyObject* rolling(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [n_obj] = binding::unpack<1>(args, kwargs, "rolling", {"n"});
    std::size_t n = argument("n", [&] { return binding::to_usize(n_obj); });
    return result(p, p.program.rolling(n));
  });
}

// Takes no arguments; the new node depends only on the receiver.
PyObject* cumsum(PyObject* self, PyObject*) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    return result(p, p.program.cumsum());
  });
}

// Returns null for a missing or None argument, and otherwise a pointer into the Python object,
// which the call's arguments keep alive for the length of the call; a non-Program raises
// TypeError.
const PyProgram* optional_program(const char* name, PyObject* obj) {
  return argument(name, [&]() -> const PyProgram* {
    if (obj == nullptr || obj == Py_None) return nullptr;
    return &to_program(obj);
  });
}

// Both arguments are optional. Without `by` an empty handle is passed, and `ascending` defaults to
// true when it is not given.
PyObject* order_by(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [by_obj, asc_obj] = binding::unpack<2>(args, kwargs, "order_by", {"by", "ascending"}, 0);
    const PyProgram* by = optional_program("by", by_obj);
    bool ascending = asc_obj == nullptr ? true : argument("ascending", [&] { return binding::to_bool(asc_obj); });
    std::optional<fp::Program> by_handle;
    if (by != nullptr) {
      check_graph(p, *by);
      by_handle = by->program;
    }
    return result(p, p.program.order_by(by_handle, ascending));
  });
}

// `schema`, when given and not None, must be a Schema object, otherwise TypeError; None or missing
// passes no declared schema.
PyObject* alias(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [name_obj, schema_obj] = binding::unpack<2>(args, kwargs, "alias", {"name", "schema"}, 1);
    std::string name = argument("name", [&] { return binding::to_str(name_obj); });
    std::optional<dorvik_schema::Schema> declared = argument("schema", [&]() -> std::optional<dorvik_schema::Schema> {
      if (schema_obj == nullptr || schema_obj == Py_None) return std::nullopt;
      if (!schema::is_schema(schema_obj)) {
        binding::raise(PyExc_TypeError, "expected Schema, got " + binding::type_name(schema_obj));
      }
      return schema::schema_of(schema_obj);
    });
    return result(p, p.program.alias(std::move(name), std::move(declared)));
  });
}

// The mask must be a Program of the receiver's graph; numbers are not accepted here, unlike
// `else_` in where.
PyObject* filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [mask_obj] = binding::unpack<1>(args, kwargs, "filter", {"mask"});
    const PyProgram& mask = argument("mask", [&]() -> const PyProgram& { return to_program(mask_obj); });
    check_graph(p, mask);
    return result(p, p.program.filter(mask.program));
  });
}

// `else_` goes through rhs, so where(m, 0) turns 0 into the constant 0.0 of the receiver's graph.
PyObject* where(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [mask_obj, else_obj] = binding::unpack<2>(args, kwargs, "where", {"mask", "else_"});
    const PyProgram& mask = argument("mask", [&]() -> const PyProgram& { return to_program(mask_obj); });
    check_graph(p, mask);
    fp::Program other = rhs(p, else_obj);
    return result(p, p.program.where(mask.program, other));
  });
}

// `kind` is required; `x` is an optional float, and the two are combined into one reduce kind by
// kinds::reduce_kind_with_x.
PyObject* reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [kind_obj, x_obj] = binding::unpack<2>(args, kwargs, "reduce", {"kind", "x"}, 1);
    std::string kind = argument("kind", [&] { return binding::to_str(kind_obj); });
    auto x = argument("x", [&] { return binding::optional_of(x_obj, binding::to_f64); });
    return result(p, p.program.reduce(kinds::reduce_kind_with_x(kind, x)));
  });
}

// `n` defaults to 1 when it is not passed and is then folded into the unary kind together with
// `kind`.
PyObject* unaryop(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [kind_obj, n_obj] = binding::unpack<2>(args, kwargs, "unaryop", {"kind", "n"}, 1);
    std::string kind = argument("kind", [&] { return binding::to_str(kind_obj); });
    std::size_t n = n_obj == nullptr ? 1 : argument("n", [&] { return binding::to_usize(n_obj); });
    return result(p, p.program.unaryop(kinds::unary_kind(kind, n)));
  });
}

// Without `keys` an empty handle is passed to group_by.
PyObject* group_by(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [keys_obj] = binding::unpack<1>(args, kwargs, "group_by", {"keys"}, 0);
    const PyProgram* keys = optional_program("keys", keys_obj);
    std::optional<fp::Program> keys_handle;
    if (keys != nullptr) {
      check_graph(p, *keys);
      keys_handle = keys->program;
    }
    return result(p, p.program.group_by(keys_handle));
  });
}

// `keys` is converted and graph-checked before `kind` is read, so an error in `keys` is reported
// ahead of one in `kind`; kinds::grouped_kinds may yield several reduce kinds.
PyObject* group_reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [kind_obj, keys_obj] = binding::unpack<2>(args, kwargs, "group_reduce", {"kind", "keys"}, 1);
    const PyProgram* keys = optional_program("keys", keys_obj);
    std::optional<fp::Program> keys_handle;
    if (keys != nullptr) {
      check_graph(p, *keys);
      keys_handle = keys->program;
    }
    std::vector<fp::ReduceKind> kinds = kinds::grouped_kinds(kind_obj);
    return result(p, p.program.group_reduce(keys_handle, std::move(kinds)));
  });
}

// All three Programs are converted before any graph check, so a wrong type is reported before a
// graph mismatch; `kind` defaults to "inner" and is mapped by kinds::join_kind.
PyObject* join(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const PyProgram& p = Cls::get(self);
    auto [right_obj, left_on_obj, right_on_obj, kind_obj] =
        binding::unpack<4>(args, kwargs, "join", {"right", "left_on", "right_on", "kind"}, 3);
    const PyProgram& right = argument("right", [&]() -> const PyProgram& { return to_program(right_obj); });
    const PyProgram& left_on = argument("left_on", [&]() -> const PyProgram& { return to_program(left_on_obj); });
    const PyProgram& right_on =
        argument("right_on", [&]() -> const PyProgram& { return to_program(right_on_obj); });
    std::string kind = kind_obj == nullptr ? std::string("inner")
                                           : argument("kind", [&] { return binding::to_str(kind_obj); });
    check_graph(p, right);
    check_graph(p, left_on);
    check_graph(p, right_on);
    return result(p, p.program.join(right.program, left_on.program, right_on.program, kinds::join_kind(kind)));
  });
}

// --- operators ---------------------------------------------------------------

PyObject* binary(PyObject* left, PyObject* right, fp::BinaryOpKind kind, bool reversible) {
  // A Program on the left takes any rhs operand, and an unsupported right operand raises
  // ValueError there rather than returning NotImplemented. Otherwise the call is a reflected one,
  // such as 2 - p, where the slot receives left=2 and right=p.
  return guard([&]() -> PyObject* {
    if (Cls::is_instance(left)) {
      const PyProgram& p = Cls::get(left);
      fp::Program operand = rhs(p, right);
      return result(p, p.program.binaryop(operand, kind));
    }
    // Returning NotImplemented lets Python try the other operand or raise TypeError; & and | are
    // not reversible, so True & p ends here.
    if (!reversible || !Cls::is_instance(right)) Py_RETURN_NOTIMPLEMENTED;
    const PyProgram& p = Cls::get(right);
    auto number = try_f64(left);
    // Only numbers are taken on the left; a str on the left returns NotImplemented.
    if (!number) Py_RETURN_NOTIMPLEMENTED;
    // The number becomes a constant of the right operand's graph and stays
    // the left operand.
    fp::Program constant = unwrap(p.program.lit(fp::Literal::from_f64(*number)));
    // Building constant.binaryop(p) keeps the original order, so 2 - p computes 2 minus p, not p
    // minus 2.
    return result(p, constant.binaryop(p.program, kind));
  });
}

PyObject* nb_add(PyObject* a, PyObject* b) { return binary(a, b, fp::BinaryOpKind::Add, true); }
PyObject* nb_subtract(PyObject* a, PyObject* b) { return binary(a, b, fp::BinaryOpKind::Sub, true); }
PyObject* nb_multiply(PyObject* a, PyObject* b) { return binary(a, b, fp::BinaryOpKind::Mul, true); }
PyObject* nb_true_divide(PyObject* a, PyObject* b) { return binary(a, b, fp::BinaryOpKind::Div, true); }
PyObject* nb_and(PyObject* a, PyObject* b) { return binary(a, b, fp::BinaryOpKind::And, false); }
PyObject* nb_or(PyObject* a, PyObject* b) { return binary(a, b, fp::BinaryOpKind::Or, false); }

// Python swaps reflected comparisons itself: 3 < p calls this with self=p and Py_GT, so the
// Program is always `self` for valid calls and the check only guards against anything else.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guard([&]() -> PyObject* {
    if (!Cls::is_instance(self)) Py_RETURN_NOTIMPLEMENTED;
    fp::BinaryOpKind kind{};
    switch (op) {
      case Py_LT: kind = fp::BinaryOpKind::LesserThan; break;
      case Py_LE: kind = fp::BinaryOpKind::LesserEquals; break;
      case Py_EQ: kind = fp::BinaryOpKind::Equals; break;
      case Py_NE: kind = fp::BinaryOpKind::NotEquals; break;
      case Py_GT: kind = fp::BinaryOpKind::GreaterThan; break;
      case Py_GE: kind = fp::BinaryOpKind::GreaterEquals; break;
      // All six comparison codes are handled above, so this branch is reached only by an unknown
      // code.
      default: Py_RETURN_NOTIMPLEMENTED;
    }
    const PyProgram& p = Cls::get(self);
    fp::Program operand = rhs(p, other);
    return result(p, p.program.binaryop(operand, kind));
  });
}

// Each entry carries a text signature for introspection; the array ends with a zeroed sentinel
// entry.
PyMethodDef methods[] = {
    DORVIK_NOARGS_METHOD("ir_json", ir_json, "ir_json($self)"),
    DORVIK_KW_METHOD("lit", lit, "lit($self, value)"),
    DORVIK_KW_METHOD("columns", columns, "columns($self, names, index=None)"),
    DORVIK_KW_METHOD("concat", concat, "concat($self, others)"),
    DORVIK_KW_METHOD("slice", slice, "slice($self, start, end)"),
    DORVIK_KW_METHOD("rolling", rolling, "rolling($self, n)"),
    DORVIK_NOARGS_METHOD("cumsum", cumsum, "cumsum($self)"),
    DORVIK_KW_METHOD("order_by", order_by, "order_by($self, by=None, ascending=True)"),
    DORVIK_KW_METHOD("alias", alias, "alias($self, name, schema=None)"),
    DORVIK_KW_METHOD("filter", filter, "filter($self, mask)"),
    DORVIK_KW_METHOD("where", where, "where($self, mask, else_)"),
    DORVIK_KW_METHOD("reduce", reduce, "reduce($self, kind, x=None)"),
    DORVIK_KW_METHOD("unaryop", unaryop, "unaryop($self, kind, n=1)"),
    DORVIK_KW_METHOD("group_by", group_by, "group_by($self, keys=None)"),
    DORVIK_KW_METHOD("group_reduce", group_reduce, "group_reduce($self, kind, keys=None)"),
    DORVIK_KW_METHOD("join", join, "join($self, right, left_on, right_on, kind=\"inner\")"),
    {nullptr, nullptr, 0, nullptr},
};

// The hash slot is set to PyObject_HashNotImplemented because __eq__ returns a Program instead of
// a truth value; a hash consistent with that equality is impossible, so Program objects cannot be
// dict keys or set members.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(program_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Cls::dealloc)},
    {Py_tp_doc, const_cast<char*>(DORVIK_SIGNATURE_DOC("Program()"))},
    {Py_tp_methods, methods},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_nb_add, reinterpret_cast<void*>(nb_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(nb_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(nb_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(nb_true_divide)},
    {Py_nb_and, reinterpret_cast<void*>(nb_and)},
    {Py_nb_or, reinterpret_cast<void*>(nb_or)},
    {0, nullptr},
};

// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass Program.
PyType_Spec spec = {"dorvik.Program", 0, 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyTypeObject* program_type() { return Cls::create(spec); }
bool is_program(PyObject* obj) { return Cls::is_instance(obj); }
const PyProgram& program_of(PyObject* obj) { return Cls::get(obj); }
// Used to build a Program in an existing graph; new graphs only come from program_new.
Ref wrap(std::uint64_t graph_id, fp::Program program) { return Cls::wrap(PyProgram{graph_id, std::move(program)}); }

// Raises TypeError naming the actual type for anything that is not a Program.
const PyProgram& to_program(PyObject* obj) {
  if (!Cls::is_instance(obj)) binding::raise(PyExc_TypeError, "expected Program, got " + binding::type_name(obj));
  return Cls::get(obj);
}

}  // namespace dorvik::program
