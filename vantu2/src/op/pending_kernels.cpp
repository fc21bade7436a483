// Stand-ins for the computations that run through tensor graphs until the
// tensor compiler can compile and search them: using one fails with a clear
// error after the column checks have passed.

#include <fmt/format.h>

#include "vantu2/korvane_interop/tensor.hpp"

namespace vantu2::korvane_interop::tensor {

using dorvik_error::Error;
using dorvik_error::fail;

Result<std::vector<float>> run_unary(program::UnaryOpKind::Tag kind, const std::vector<float>&) {
  return fail(Error::reader(fmt::format("unary op {} is not available yet", program::to_string(kind))));
}

Result<std::vector<float>> run_binary(program::BinaryOpKind kind, const std::vector<float>&,
                                      const std::vector<float>&) {
  return fail(Error::reader(fmt::format("binary op {} is not available yet", program::to_string(kind))));
}

Result<std::vector<float>> run_reduce(program::ReduceKind::Tag kind, const std::vector<float>&) {
  return fail(Error::reader(fmt::format("reduce {} is not available yet", program::to_string(kind))));
}

}  // namespace vantu2::korvane_interop::tensor
