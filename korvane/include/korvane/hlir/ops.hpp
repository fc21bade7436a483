#pragma once

// The nineteen primitive operator kinds of the tensor compiler.
//
// Each kind is a plain record. The graph-side fields (`input_shapes`,
// `input_shape`, `dim`, and the whole record of the kinds without shape
// fields) are filled by the front end and read by `to_eqsat`; the
// lowered-side fields (`shape`, the stride lists, `iters`, `iter_stride`)
// are filled by `extract` and read by the native kernels.
//
//   kinds                                              HLIROp  EqsatOp  NativeOp
//   Add Mul LessThan Exp2 Log2 Sqrt Recip SumReduce
//   MaxReduce Gather Cast Iota Constant Input Output     yes     yes      yes
//   Mod Sin Scatter                                      no      yes      yes
//   CustomOpKind                                         no      yes      no

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/eqsat_utils/api.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/hlir/native_data.hpp"
#include "korvane/hlir/native_op.hpp"
#include "korvane/op/op.hpp"
#include "korvane/shape/dtype.hpp"
#include "korvane/shape/expression.hpp"
#include "korvane/shape/tracker.hpp"

namespace korvane::hlir {

using korvane::shape::ShapeTracker;

// A tracker with no dims, no strides and an element width of 0: the
// `input_shape` of default-valued templates and of rebuilt operators.
inline ShapeTracker bare_tracker() {
  ShapeTracker t;
  t.element_stride_bits = 0;
  return t;
}

#define KORVANE_EQSAT_KIND(Name)                                                                                \
  std::string debug() const override;                                                                         \
  std::string_view type_name() const override { return #Name; }                                               \
  eqsat_utils::api::SortDef sort() const override;                                                            \
  std::vector<eqsat_utils::api::Rule> rewrites() const override;                                              \
  bool cleanup() const override;                                                                              \
  std::size_t n_inputs() const override;

#define KORVANE_EXTRACT_KIND                                                                                    \
  op::Extracted extract(const eqsat_utils::SerializedEGraph& egraph, std::span<const std::string_view> children, \
                        std::vector<std::string_view> inputs, eqsat_utils::ListMemo& list_cache,               \
                        eqsat_utils::ExprMemo& expr_cache) const override;

#define KORVANE_HLIR_KIND                                                                                       \
  std::string display() const override;                                                                       \
  std::string to_eqsat(std::span<const op::EqsatInput> inputs) const override;

#define KORVANE_NATIVE_KIND \
  NativeData execute(std::vector<const NativeData*> inputs, const DynMap& dyn_map) const override;

// --- Two-operand element-wise kinds: fields shape, a_strides, b_strides,
// input_shapes. Rule-engine constructor (Name shape a_strides b_strides
// out_strides), all EList.

struct Add final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> a_strides;
  std::vector<Expression> b_strides;
  std::vector<ShapeTracker> input_shapes;
  KORVANE_EQSAT_KIND(Add)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Mul final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> a_strides;
  std::vector<Expression> b_strides;
  std::vector<ShapeTracker> input_shapes;
  KORVANE_EQSAT_KIND(Mul)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Mod final : op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> a_strides;
  std::vector<Expression> b_strides;
  std::vector<ShapeTracker> input_shapes;
  KORVANE_EQSAT_KIND(Mod)
  KORVANE_EXTRACT_KIND
  KORVANE_NATIVE_KIND
};

struct LessThan final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> a_strides;
  std::vector<Expression> b_strides;
  std::vector<ShapeTracker> input_shapes;
  KORVANE_EQSAT_KIND(LessThan)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// --- One-operand element-wise kinds: fields shape, strides, input_shape.
// Rule-engine constructor (Name shape strides out_strides), all EList.

struct Exp2 final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(Exp2)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Log2 final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(Log2)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Sqrt final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(Sqrt)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Recip final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(Recip)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Sin final : op::EqsatOp, NativeOp {
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(Sin)
  KORVANE_EXTRACT_KIND
  KORVANE_NATIVE_KIND
};

// --- Reductions along one axis. Rule-engine constructors (Sum ...) and
// (Max ...) with fields shape EList, iters Expression, strides EList,
// iter_stride Expression, out_strides EList.

struct SumReduce final : op::HLIROp, op::EqsatOp, NativeOp {
  std::size_t dim = 0;
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  Expression iters;
  Expression iter_stride;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(SumReduce)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct MaxReduce final : op::HLIROp, op::EqsatOp, NativeOp {
  std::size_t dim = 0;
  std::vector<Expression> shape;
  std::vector<Expression> strides;
  Expression iters;
  Expression iter_stride;
  ShapeTracker input_shape = bare_tracker();
  KORVANE_EQSAT_KIND(MaxReduce)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// --- Gather and scatter. Operand 0 of a gather is the index tensor,
// operand 1 the data; a scatter takes dest, indexes, src.

struct Gather final : op::HLIROp, op::EqsatOp, NativeOp {
  std::vector<Expression> index_shape;
  std::vector<Expression> data_shape;
  std::vector<Expression> index_strides;
  std::vector<Expression> data_strides;
  std::vector<ShapeTracker> input_shapes;
  KORVANE_EQSAT_KIND(Gather)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

struct Scatter final : op::EqsatOp, NativeOp {
  std::vector<Expression> dest_shape;
  std::vector<Expression> dest_strides;
  std::vector<Expression> index_shape;
  std::vector<Expression> index_strides;
  std::vector<Expression> src_strides;
  KORVANE_EQSAT_KIND(Scatter)
  KORVANE_EXTRACT_KIND
  KORVANE_NATIVE_KIND
};

// --- Kinds without shape fields.

// Converts `size` elements to `dtype`.
struct Cast final : op::HLIROp, op::EqsatOp, NativeOp {
  Expression size;
  DType dtype = DType::F32;
  Cast() = default;
  Cast(Expression size_, DType dtype_) : size(size_), dtype(dtype_) {}
  KORVANE_EQSAT_KIND(Cast)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// The integer vector expr(i) for i in [0, range).
struct Iota final : op::HLIROp, op::EqsatOp, NativeOp {
  Expression expr;
  Expression range;
  Iota() = default;
  Iota(Expression expr_, Expression range_) : expr(expr_), range(range_) {}
  KORVANE_EQSAT_KIND(Iota)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// A single single-precision value.
struct Constant final : op::HLIROp, op::EqsatOp, NativeOp {
  float value = 0.0f;
  Constant() = default;
  explicit Constant(float value_) : value(value_) {}
  KORVANE_EQSAT_KIND(Constant)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// A graph input: `node` is the graph node's own index.
struct Input final : op::HLIROp, op::EqsatOp, NativeOp {
  std::size_t node = 0;
  std::string label;
  DType dtype = DType::F32;
  Input() = default;
  Input(std::size_t node_, std::string label_, DType dtype_) : node(node_), label(std::move(label_)), dtype(dtype_) {}
  KORVANE_EQSAT_KIND(Input)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// A graph output: `node` is the index of the node whose value it delivers.
struct Output final : op::HLIROp, op::EqsatOp, NativeOp {
  std::size_t node = 0;
  Output() = default;
  explicit Output(std::size_t node_) : node(node_) {}
  KORVANE_EQSAT_KIND(Output)
  KORVANE_EXTRACT_KIND
  KORVANE_HLIR_KIND
  KORVANE_NATIVE_KIND
};

// A custom operator's kind, known only to the rule engine.
struct CustomOpKind final : op::EqsatOp {
  std::size_t id = 0;
  DType dtype = DType::F32;
  CustomOpKind() = default;
  CustomOpKind(std::size_t id_, DType dtype_) : id(id_), dtype(dtype_) {}
  KORVANE_EQSAT_KIND(CustomOpKind)
};

#undef KORVANE_EQSAT_KIND
#undef KORVANE_EXTRACT_KIND
#undef KORVANE_HLIR_KIND
#undef KORVANE_NATIVE_KIND

// --- Text pieces shared by the kinds ---------------------------------------

// The debug text of a single-precision value: the shortest text that reads
// back to it, with at least one digit after the point ("1.0", "-0.5"), in
// exponent form ("1e-5", "2e16") below 0.0001 (not zero) and from 1e16 up;
// "NaN", "inf", "-inf".
std::string f32_debug(float v);
// The value with exactly six digits after the point ("1.000000"), or
// "NaN", "inf", "-inf".
std::string f32_fixed6(float v);
// A quoted, escaped text ("\"a\\\"b\"").
std::string quoted_debug(std::string_view text);
// "[e1, e2]" of the expressions' texts.
std::string expr_list_debug(std::span<const Expression> list);

// Literal e-node texts as extraction reads them. An unsigned literal is an
// optional "+" and decimal digits that fit an unsigned word; a float literal
// is the decimal form with optional sign, point and exponent, or inf,
// infinity, nan (nearest single taken). Anything else is an invariant
// failure carrying the conversion error.
std::size_t parse_unsigned_literal(std::string_view text);
float parse_f32_literal(std::string_view text);

// --- Rule builders shared by the kinds' `rewrites` ---------------------------

// The element type of a term is its first operand's.
eqsat_utils::api::Rule dtype_propagation_op(const eqsat_utils::api::SortDef& sort);
// The element type of a term is the fixed type `d` (a base DType constructor).
eqsat_utils::api::Rule dtype_fixed_op(const eqsat_utils::api::SortDef& sort, const eqsat_utils::api::SortDef& d);
// The element type of a term is the kind's own `dtype` field.
eqsat_utils::api::Rule dtype_from_kind_field(const eqsat_utils::api::SortDef& sort);

}  // namespace korvane::hlir
