/*
 * Builds two ready-made programs from a given program, a z-score and a table of distinct values
 * with their shares, and exposes each as a Python function of a `uprogram` submodule. The builders
 * chain program operations, and the first failing step's error is returned at once through
 * DORVIK_ASSIGN_OR_RETURN. The `canned` template turns a builder into a Python callable that takes
 * keywords: it converts its one argument, runs the builder and wraps the result under the input's
 * graph id. register_submodule creates the module, adds both functions, attaches it to the parent
 * and enters it in sys.modules.
 */
#include "uprogram.hpp"

#include <utility>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "module_attrs.hpp"
#include "program.hpp"

namespace dorvik::vantu::uprogram {

using dorvik_error::Result;

Result<fp::Program> zscore(const fp::Program& p) {
  DORVIK_ASSIGN_OR_RETURN(fp::Program mean, p.reduce(fp::ReduceKind::mean()));
  DORVIK_ASSIGN_OR_RETURN(fp::Program stdev, p.reduce(fp::ReduceKind::stdev()));
  DORVIK_ASSIGN_OR_RETURN(fp::Program centered, p.binaryop(mean, fp::BinaryOpKind::Sub));
  return centered.binaryop(stdev, fp::BinaryOpKind::Div);
}

Result<fp::Program> dist_normalized(const fp::Program& p) {
  // group_reduce is called with std::nullopt and a count; the selectors below read column 0 as the
  // values and column 1 as the counts, so for values a, a, b the total is 3 and the shares are 2/3
  // and 1/3.
  DORVIK_ASSIGN_OR_RETURN(fp::Program counts, p.group_reduce(std::nullopt, {fp::ReduceKind::count()}));
  DORVIK_ASSIGN_OR_RETURN(fp::Program count_column, counts.columns(std::nullopt, fp::ColumnSelector::by_indices({1})));
  DORVIK_ASSIGN_OR_RETURN(fp::Program total, count_column.reduce(fp::ReduceKind::sum()));
  DORVIK_ASSIGN_OR_RETURN(fp::Program values, counts.columns(std::nullopt, fp::ColumnSelector::by_indices({0})));
  DORVIK_ASSIGN_OR_RETURN(fp::Program count_again, counts.columns(std::nullopt, fp::ColumnSelector::by_indices({1})));
  DORVIK_ASSIGN_OR_RETURN(fp::Program share, count_again.binaryop(total, fp::BinaryOpKind::Div));
  return values.concat({share});
}

}  // namespace dorvik::vantu::uprogram

namespace dorvik::uprogram {
namespace {

namespace fp = vantu_frontend::frontend::program;

using binding::guard;
using binding::Ref;

// Name must be an array with static storage so that its address can be a template argument;
// kZscore and kDistNormalized are such arrays.
template <dorvik_error::Result<fp::Program> (*Build)(const fp::Program&), const char* Name>
PyObject* canned(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [program_obj] = binding::unpack<1>(args, kwargs, Name, {"program"});
    const program::PyProgram& p =
        binding::argument("program", [&]() -> const program::PyProgram& { return program::to_program(program_obj); });
    fp::Program built = binding::unwrap(Build(p.program));
    // The new program keeps the input's graph_id; release() hands the reference out as the Python
    // return value.
    return program::wrap(p.graph_id, std::move(built)).release();
  });
}

constexpr char kZscore[] = "zscore";
constexpr char kDistNormalized[] = "dist_normalized";

PyMethodDef dist_normalized_def =
    DORVIK_KW_METHOD("dist_normalized", (canned<vantu::uprogram::dist_normalized, kDistNormalized>),
                     "dist_normalized(program)");
PyMethodDef zscore_def = DORVIK_KW_METHOD("zscore", (canned<vantu::uprogram::zscore, kZscore>), "zscore(program)");

PyModuleDef submodule_def = {
    PyModuleDef_HEAD_INIT, "uprogram", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void register_submodule(PyObject* parent) {
  Ref sub = binding::check(PyModule_Create(&submodule_def));
  // Passed to PyCFunction_NewEx so that each function's __module__ names the submodule.
  Ref sub_name = binding::check(PyModule_GetNameObject(sub.get()));
  for (PyMethodDef* def : {&dist_normalized_def, &zscore_def}) {
    Ref fn = binding::check(PyCFunction_NewEx(def, nullptr, sub_name.get()));
    module_attrs::add(sub.get(), def->ml_name, fn.get());
  }
  module_attrs::add(parent, "uprogram", sub.get());
  // Entering the module in sys.modules lets `import dorvik.uprogram` find it, because the import
  // system looks there first.
  Ref sys = binding::check(PyImport_ImportModule("sys"));
  Ref modules = binding::check(PyObject_GetAttrString(sys.get(), "modules"));
  Ref key = binding::check(PyUnicode_FromString("dorvik.uprogram"));
  binding::check_status(PyObject_SetItem(modules.get(), key.get(), sub.get()));
}

}  // namespace dorvik::uprogram
