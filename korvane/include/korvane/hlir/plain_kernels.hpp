#pragma once

// The plain per-element kernels: every offset comes from `StridedIterator`,
// which evaluates each stride expression at every element. They are the
// reference the fast kernels of `NativeOp::execute` must match bit for bit,
// failures included (same message at the same point).

#include <vector>

#include "korvane/hlir/native_data.hpp"
#include "korvane/hlir/native_op.hpp"

namespace korvane::hlir::plain {

// Runs `op` (any executable kind) with the plain kernels.
NativeData execute(const NativeOp& op, std::vector<const NativeData*> inputs, const DynMap& dyn_map);

}  // namespace korvane::hlir::plain
