#include "vantu2/korvane_interop/unary.hpp"

#include <algorithm>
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

// The running sum's window tensor grows with the square of its length, so the
// values go through one graph per chunk of at most this many; each chunk
// starts from the previous chunk's last total.
constexpr std::size_t kCumsumChunk = 256;

Result<std::vector<float>> run_cumsum(const std::vector<float>& values) {
  if (values.size() <= kCumsumChunk) return tensor::run_unary(Tag::Cumsum, values);
  std::vector<float> results;
  results.reserve(values.size());
  for (std::size_t start = 0; start < values.size(); start += kCumsumChunk) {
    const std::size_t end = std::min(values.size(), start + kCumsumChunk);
    std::vector<float> chunk(values.begin() + static_cast<std::ptrdiff_t>(start),
                             values.begin() + static_cast<std::ptrdiff_t>(end));
    if (!results.empty()) chunk.front() += results.back();
    DORVIK_ASSIGN_OR_RETURN(auto totals, tensor::run_unary(Tag::Cumsum, chunk));
    results.insert(results.end(), totals.begin(), totals.end());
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
  DORVIK_ASSIGN_OR_RETURN(auto masked, arrays::arrow_array_to_f32(*array));
  const auto values = arrays::compact(masked.values, masked.validity);
  DORVIK_ASSIGN_OR_RETURN(auto results,
                          kind.tag == Tag::Cumsum ? run_cumsum(values) : tensor::run_unary(kind.tag, values));
  const auto expanded = with_validity(masked.validity, results);
  if (!arrays::can_cast_back(type->id())) {
    return fail(Error::reader(
        fmt::format("unary {} does not support dtype {} yet", debug_text(kind), type_name(*type))));
  }
  return arrays::cast_back(type, expanded);
}

}  // namespace vantu2::korvane_interop::unary
