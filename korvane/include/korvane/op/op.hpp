#pragma once

// The operator interfaces of the tensor compiler:
// - `HLIROp`: an operator that can stand as a node of a tensor graph;
// - `EqsatOp`: an operator kind's declaration to the rule engine and its
//   reconstruction from a chosen e-node;
// - `CustomOp`: a user-supplied operator (none exists; the list is empty);
// - `Runtime`: an op-graph runtime (`hlir::NativeRuntime` is the only one);
// - `LLIROp`: the shared, type-erased handle to one lowered operator, and
//   `LLIRGraph`, the lowered graph the runtime loads.
// `hlir::NativeOp` (native execution) lives beside the kernels.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/eqsat_utils/api.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/graph/stable_graph.hpp"
#include "korvane/hlir/native_op.hpp"
#include "korvane/shape/expression.hpp"

namespace korvane::hlir {
struct Input;
struct Output;
}  // namespace korvane::hlir

namespace korvane::op {

using graph::NodeIndex;
using shape::expression::DynMap;

// ---------------------------------------------------------------------------
// HLIROp
// ---------------------------------------------------------------------------

// An operand of a node as `to_eqsat` receives it: the operand's node index
// and the name of its term in the rule program.
using EqsatInput = std::pair<NodeIndex, std::string>;

namespace detail {

// `dynamic_cast<T*>(p)`. A final T has no derived classes, so the object is
// a T exactly when its dynamic type is T: one type comparison answers that
// without walking the class hierarchy (these casts run for every node of
// every compiled graph).
template <typename T, typename B>
T* checked_cast(B* p) {
  using Plain = std::remove_cv_t<T>;
  if constexpr (std::is_final_v<Plain> && std::is_base_of_v<std::remove_cv_t<B>, Plain>) {
    return typeid(*p) == typeid(Plain) ? static_cast<T*>(p) : nullptr;
  } else {
    return dynamic_cast<T*>(p);
  }
}

}  // namespace detail

class HLIROp {
 public:
  virtual ~HLIROp() = default;

  virtual std::string debug() const = 0;
  virtual std::string display() const = 0;

  // Type inspection.
  virtual std::string_view type_name() const = 0;
  std::type_index type_id() const { return std::type_index(typeid(*this)); }
  template <typename T>
  const T* as() const {
    return detail::checked_cast<const T>(this);
  }
  template <typename T>
  T* as_mut() {
    return detail::checked_cast<T>(this);
  }

  // The rule-engine term of this node, given the term names of its operands
  // in operand order.
  virtual std::string to_eqsat(std::span<const EqsatInput> inputs) const = 0;
};

// ---------------------------------------------------------------------------
// Lowered operators
// ---------------------------------------------------------------------------

// The value inside an `LLIROp`.
class DialectOpTrait {
 public:
  virtual ~DialectOpTrait() = default;

  virtual std::string_view type_name() const = 0;
  std::type_index type_id() const { return std::type_index(typeid(*this)); }
  template <typename T>
  const T* as() const {
    return detail::checked_cast<const T>(this);
  }
  template <typename T>
  T* as_mut() {
    return detail::checked_cast<T>(this);
  }

  virtual std::string debug() const = 0;
};

// Wraps one shared operator of the three kinds a lowered graph holds: a
// native kernel, an `Input` or an `Output`.
class DialectOp final : public DialectOpTrait {
 public:
  using Wrapped =
      std::variant<std::shared_ptr<hlir::NativeOp>, std::shared_ptr<hlir::Input>, std::shared_ptr<hlir::Output>>;

  explicit DialectOp(Wrapped op) : op_(std::move(op)) {}

  std::string_view type_name() const override { return "DialectOp"; }
  // "DialectOp(" + the wrapped operator's debug text + ")".
  std::string debug() const override;

  const Wrapped& wrapped() const noexcept { return op_; }

 private:
  Wrapped op_;
};

class LLIROp {
 public:
  // Wraps a boxed operator. Accepted: `hlir::Input` and `hlir::Output` (kept
  // as themselves) and any native kernel (a type deriving from
  // `hlir::NativeOp`, kept as a native kernel). Any other type is the
  // invariant failure "op types must be erased into dialect traits for
  // dialect casting to work!".
  template <typename T>
  static LLIROp create(std::unique_ptr<T> op) {
    if constexpr (std::is_same_v<T, hlir::Input>) {
      return LLIROp(DialectOp::Wrapped(std::shared_ptr<hlir::Input>(std::move(op))));
    } else if constexpr (std::is_same_v<T, hlir::Output>) {
      return LLIROp(DialectOp::Wrapped(std::shared_ptr<hlir::Output>(std::move(op))));
    } else if constexpr (std::is_base_of_v<hlir::NativeOp, T>) {
      return LLIROp(DialectOp::Wrapped(std::shared_ptr<hlir::NativeOp>(std::move(op))));
    } else {
      dorvik_error::panic("op types must be erased into dialect traits for dialect casting to work!");
    }
  }

  // The content as one of the three kinds: the shared operator when the kind
  // matches, null otherwise.
  std::shared_ptr<hlir::NativeOp> as_native() const;
  std::shared_ptr<hlir::Input> as_input() const;
  std::shared_ptr<hlir::Output> as_output() const;

  const DialectOpTrait& dialect() const noexcept { return *op_; }
  // The debug text of the `DialectOp` inside.
  std::string debug() const { return op_->debug(); }

  // Clones share the operator.
  friend bool operator==(const LLIROp& a, const LLIROp& b) noexcept { return a.op_ == b.op_; }

 private:
  explicit LLIROp(DialectOp::Wrapped op) : op_(std::make_shared<DialectOp>(std::move(op))) {}

  std::shared_ptr<DialectOpTrait> op_;
};

// A lowered graph: nodes are `LLIROp`s; the operands of a node are the
// sources of its incoming edges in ascending edge index.
using LLIRGraph = graph::StableGraph<LLIROp>;

// ---------------------------------------------------------------------------
// EqsatOp
// ---------------------------------------------------------------------------

// What `extract` rebuilds: the lowered operator and its operand e-nodes.
using Extracted = std::pair<LLIROp, std::vector<std::string_view>>;

class EqsatOp {
 public:
  virtual ~EqsatOp() = default;

  virtual std::string debug() const = 0;

  // Type inspection.
  virtual std::string_view type_name() const = 0;
  std::type_index type_id() const { return std::type_index(typeid(*this)); }
  template <typename T>
  const T* as() const {
    return detail::checked_cast<const T>(this);
  }
  template <typename T>
  T* as_mut() {
    return detail::checked_cast<T>(this);
  }

  // The constructor declaration (class "IR" or "OpKind"), built afresh.
  virtual eqsat_utils::api::SortDef sort() const = 0;
  // Rules of the full engine pass.
  virtual std::vector<eqsat_utils::api::Rule> rewrites() const = 0;
  // Rules of the early pass.
  virtual std::vector<eqsat_utils::api::Rule> early_rewrites() const { return {}; }
  // Whether the kind gets a delete rule in the cleanup ruleset.
  virtual bool cleanup() const = 0;
  // Extra constructor lines of the IR datatype.
  virtual std::vector<std::string> extra_variants() const { return {}; }
  // Number of graph operands.
  virtual std::size_t n_inputs() const { return 0; }

  // Rebuilds the operator from a chosen e-node: `children` are the e-node
  // ids of the kind's fields in field order, `inputs` the operand e-nodes.
  // Returns the operator and its operand e-nodes in order. The default is the
  // invariant failure "Extraction not implemented for {}!" with the debug text.
  virtual Extracted extract(const eqsat_utils::SerializedEGraph& egraph, std::span<const std::string_view> children,
                            std::vector<std::string_view> inputs, eqsat_utils::ListMemo& list_cache,
                            eqsat_utils::ExprMemo& expr_cache) const;
};

// ---------------------------------------------------------------------------
// CustomOp and Runtime
// ---------------------------------------------------------------------------

class CustomOp {
 public:
  virtual ~CustomOp() = default;
  // The lowered operator that stands for this custom operator.
  virtual LLIROp to_llir_op() const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Measures a candidate lowering: (cost, text).
  virtual std::pair<std::size_t, std::string> profile(const LLIRGraph& llir, const DynMap& dyn_map,
                                                      std::size_t trials) = 0;
  // Replaces the runtime's graph.
  virtual void load_llir(const LLIRGraph& llir) = 0;
  // Runs the loaded graph over the buffers set by the caller.
  virtual void execute(const DynMap& dyn_map) = 0;
};

}  // namespace korvane::op
