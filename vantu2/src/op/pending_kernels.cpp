// Stand-ins for the column kernels computed by tensor graphs (unary and
// binary column operations, the numeric reductions) until the tensor
// compiler lands: using one fails with a clear error.

#include <fmt/format.h>

#include "vantu2/korvane_interop/reduce.hpp"
#include "vantu2/op/factory.hpp"

namespace vantu2::op::factory {

using dorvik_error::Error;
using dorvik_error::fail;

Result<StatefulBatchOpPtr> make_unary_op(std::size_t, const program::UnaryOp& op) {
  return fail(Error::reader(fmt::format("unary op {} is not available yet", program::to_string(op.kind.tag))));
}

Result<StatefulBatchOpPtr> make_binary_op(std::size_t, const program::BinaryOp& op) {
  return fail(Error::reader(fmt::format("binary op {} is not available yet", program::to_string(op.kind))));
}

}  // namespace vantu2::op::factory

namespace vantu2::korvane_interop::reduce {

Result<std::shared_ptr<arrow::Array>> reduce_tensor(const ReduceKind& kind, const std::shared_ptr<arrow::Array>&) {
  return dorvik_error::fail(dorvik_error::Error::reader(
      fmt::format("reduce {} is not available yet", vantu_frontend::frontend::program::to_string(kind.tag))));
}

}  // namespace vantu2::korvane_interop::reduce
