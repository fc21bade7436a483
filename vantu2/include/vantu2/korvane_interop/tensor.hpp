#pragma once

// The one road into the tensor compiler: each call builds a fresh graph over
// compacted (null-free) single-precision inputs, compiles and searches it
// (printing the compiler's progress and summary lines), runs it on a new
// native runtime and copies the results out. Nothing is cached between calls,
// every call runs on the calling thread, and several threads may call at once.
// A failure inside the compiler is an invariant failure (dorvik_error::Panic);
// the results never carry an error of their own.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "dorvik_error/error.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::korvane_interop::tensor {

using dorvik_error::Result;
namespace program = vantu_frontend::frontend::program;

// Neg or Cumsum over one input: one result per value, in order.
Result<std::vector<float>> run_unary(program::UnaryOpKind::Tag kind, const std::vector<float>& values);

// A running-sum graph over inputs of one fixed length, built and compiled
// once (printing the compiler's lines once) and then run over any number of
// inputs of that length, each run setting its data, executing and reading the
// results back, exactly as a fresh graph over the same values would. Lives on
// one thread.
class CumsumGraph {
 public:
  explicit CumsumGraph(std::size_t length);
  ~CumsumGraph();
  CumsumGraph(const CumsumGraph&) = delete;
  CumsumGraph& operator=(const CumsumGraph&) = delete;

  std::size_t length() const;
  // The running sums of `values` (exactly `length()` of them), one per value.
  const std::vector<float>& run(std::vector<float> values);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An arithmetic kind or a numeric comparison over two inputs of one length:
// one result per pair, in order; comparisons give 1.0 for true, 0.0 for false.
Result<std::vector<float>> run_binary(program::BinaryOpKind kind, const std::vector<float>& lhs,
                                      const std::vector<float>& rhs);

// Sum, Product, Mean, Stdev, Min or Max over one non-empty input: the output
// buffer of the reduction (its first entry is the result).
Result<std::vector<float>> run_reduce(program::ReduceKind::Tag kind, const std::vector<float>& values);

}  // namespace vantu2::korvane_interop::tensor
