#include "vantu2/korvane_interop/unary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "vantu2/korvane_interop/tensor.hpp"
#include "vantu2/typename.hpp"

namespace vantu2::korvane_interop::unary {

using dorvik_error::Error;
using dorvik_error::fail;
using Tag = UnaryOpKind::Tag;
namespace program = vantu_frontend::frontend::program;

namespace {

// The running sum's window tensor grows with the square of its length, so a
// long column goes through one graph of a fixed length, compiled once per
// column and run once per chunk of at most this many values. Each run costs a
// fixed overhead plus the window's square: about 16 values per chunk was
// fastest over a million rows (8 to 16 alike, 256 eight times slower).
constexpr std::size_t kCumsumChunk = 16;

// Each run of the chunk graph takes [lead, carry, chunk values...]: the
// results of the first two inputs are dropped. The graph's window sums every
// row as -0.0, then (length - 1 - row) copies of the first input times zero,
// then the inputs up to the row, one after the other. Over the whole column
// the first value times zero is a zero of its sign when that value is finite
// (and adding such zeros leaves every total as the plain sum in row order),
// NaN otherwise (then every row but the very last is NaN). The lead input
// gives the chunk graph the same padding: -0.0 for a finite first value,
// which leaves the carry exactly as it is, else the first value times zero.
// The carry is the total of the rows before the chunk as the whole-column
// graph has it: the previous chunk's last row, -0.0 before the first chunk.
// The tail chunk is filled up with zeros, whose rows come after the kept ones
// and change none of them.
Result<std::vector<float>> run_cumsum(const std::vector<float>& values) {
  if (values.size() <= kCumsumChunk) return tensor::run_unary(Tag::Cumsum, values);
  const float first = values.front();
  const bool finite_first = std::isfinite(first);
  const float lead = finite_first ? -0.0F : first * 0.0F;
  tensor::CumsumGraph graph(kCumsumChunk + 2);
  std::vector<float> results;
  results.reserve(values.size());
  float carry = -0.0F;
  for (std::size_t start = 0; start < values.size(); start += kCumsumChunk) {
    const std::size_t count = std::min(kCumsumChunk, values.size() - start);
    std::vector<float> input;
    input.reserve(kCumsumChunk + 2);
    input.push_back(lead);
    input.push_back(carry);
    const auto from = values.begin() + static_cast<std::ptrdiff_t>(start);
    input.insert(input.end(), from, from + static_cast<std::ptrdiff_t>(count));
    input.resize(kCumsumChunk + 2, 0.0F);
    const std::vector<float>& totals = graph.run(std::move(input));
    if (totals.size() < count + 2) dorvik_error::panic("running-sum graph gave too few results");
    results.insert(results.end(), totals.begin() + 2, totals.begin() + 2 + static_cast<std::ptrdiff_t>(count));
    carry = totals[count + 1];
  }
  if (!finite_first) {
    // The last row of the whole column is the only one without padding: the
    // plain sum in row order, accumulated as the graph's reduction does.
    float total = -0.0F;
    for (const float v : values) total += v;
    results.back() = total;
  }
  return results;
}

}  // namespace

std::string debug_text(const UnaryOpKind& kind) {
  if (!kind.has_count()) return program::to_string(kind.tag);
  return fmt::format("{} {{ n: {} }}", program::to_string(kind.tag), kind.n);
}

Result<std::shared_ptr<arrow::Array>> unary_array(const UnaryOpKind& kind, const std::shared_ptr<arrow::Array>& array) {
  if (kind.tag != Tag::Neg && kind.tag != Tag::Cumsum) {
    return fail(Error::reader(fmt::format("unary {} does not use korvane unary interop", debug_text(kind))));
  }
  const auto type = array->type();
  const auto validity = arrays::validity_of(*array);
  DORVIK_ASSIGN_OR_RETURN(const auto values, arrays::valid_values(*array, validity));
  DORVIK_ASSIGN_OR_RETURN(auto results,
                          kind.tag == Tag::Cumsum ? run_cumsum(values) : tensor::run_unary(kind.tag, values));
  if (!arrays::can_cast_back(type->id())) {
    return fail(Error::reader(
        fmt::format("unary {} does not support dtype {} yet", debug_text(kind), type_name(*type))));
  }
  return arrays::expand(type, validity, results);
}

}  // namespace vantu2::korvane_interop::unary
