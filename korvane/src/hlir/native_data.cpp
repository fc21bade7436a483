/*
 * NativeData keeps one typed vector (F32, F16, Bf16, Int or Bool) in the variant `storage_`, and
 * each typed accessor bounds-checks an index and then converts that element to the requested
 * format through the float16 helpers. StridedIterator evaluates a shape and its stride expressions
 * against a DynMap once, at construction. Each call to `next()` then gives the memory offset of
 * the current index and steps the index in row-major order until every position has been produced.
 */
#include "korvane/hlir/native_data.hpp"

#include <fmt/format.h>

#include "checks.hpp"
#include "korvane/hlir/float16.hpp"

namespace korvane::hlir {

// Each bool is stored as 1 or 0 in a BoolVec, and the other accessors test that stored value as
// truthy.
NativeData NativeData::bools(std::initializer_list<bool> v) {
  BoolVec out;
  out.reserve(v.size());
  for (bool b : v) out.push_back(b ? 1 : 0);
  return NativeData(Storage(std::move(out)));
}

DType NativeData::dtype() const noexcept {
  switch (kind()) {
    case Kind::F32: return DType::F32;
    case Kind::F16: return DType::F16;
    case Kind::Bf16: return DType::Bf16;
    case Kind::Int: return DType::Int;
    case Kind::Bool: return DType::Bool;
  }
  // Reached only if `kind()` returns a value outside the five handled enumerators.
  return DType::F32;
}

std::string_view NativeData::kind_name() const noexcept { return dtype::name(dtype()); }

std::size_t NativeData::len() const noexcept {
  return std::visit([](const auto& v) { return v.size(); }, storage_);
}

// All element accessors call this first, so an index at or past `len()` goes to
// `checks::index_out_of_bounds` before storage is read.
void NativeData::check(std::size_t i) const {
  const std::size_t n = len();
  if (i >= n) checks::index_out_of_bounds(n, i);
}

float NativeData::f32(std::size_t i) const {
  check(i);
  switch (kind()) {
    case Kind::F32: return (*as_f32())[i];
    case Kind::F16: return f16_to_f32((*as_f16())[i].bits);
    case Kind::Bf16: return bf16_to_f32((*as_bf16())[i].bits);
    case Kind::Int: return i32_to_f32((*as_int())[i]);
    // Bool converts to 1.0 or 0.0. The half-precision accessors below return the bit patterns of
    // 1.0 in their own formats for true.
    case Kind::Bool: return (*as_bool())[i] ? 1.0f : 0.0f;
  }
  return 0.0f;
}

std::int32_t NativeData::i32(std::size_t i) const {
  check(i);
  switch (kind()) {
    case Kind::F32: return f32_to_i32((*as_f32())[i]);
    // Half-precision values are widened to f32 first, then converted with `f32_to_i32`.
    case Kind::F16: return f32_to_i32(f16_to_f32((*as_f16())[i].bits));
    case Kind::Bf16: return f32_to_i32(bf16_to_f32((*as_bf16())[i].bits));
    case Kind::Int: return (*as_int())[i];
    case Kind::Bool: return (*as_bool())[i] ? 1 : 0;
  }
  return 0;
}

std::uint16_t NativeData::bf16(std::size_t i) const {
  check(i);
  switch (kind()) {
    case Kind::F32: return f32_to_bf16((*as_f32())[i]);
    case Kind::F16: return f32_to_bf16(f16_to_f32((*as_f16())[i].bits));
    case Kind::Bf16: return (*as_bf16())[i].bits;
    case Kind::Int: return f32_to_bf16(i32_to_f32((*as_int())[i]));
    case Kind::Bool: return (*as_bool())[i] ? 0x3F80 : 0x0000;
  }
  return 0;
}

std::uint16_t NativeData::f16(std::size_t i) const {
  check(i);
  switch (kind()) {
    case Kind::F32: return f32_to_f16((*as_f32())[i]);
    case Kind::F16: return (*as_f16())[i].bits;
    case Kind::Bf16: return f32_to_f16(bf16_to_f32((*as_bf16())[i].bits));
    case Kind::Int: return f32_to_f16(i32_to_f32((*as_int())[i]));
    case Kind::Bool: return (*as_bool())[i] ? 0x3C00 : 0x0000;
  }
  return 0;
}

StridedIterator::StridedIterator(std::span<const Expression> shape, std::span<const Expression> strides,
                                 const DynMap& dyn_map) {
  sizes_.reserve(shape.size());
  for (const Expression& dim : shape) {
    stack_.clear();
    const std::optional<std::size_t> v = dim.exec_stack(dyn_map, stack_);
    if (!v) checks::unwrap_none();
    sizes_.push_back(*v);
  }
  stride_exprs_.reserve(strides.size());
  // Strides are only resolved against `dyn_map` here. They stay expressions in the loop index and
  // are evaluated per counter in `next()`.
  for (const Expression& s : strides) stride_exprs_.push_back(s.resolve_vars(dyn_map));
  counters_.assign(sizes_.size(), 0);
  for (std::size_t s : sizes_) {
    // Any zero-sized dimension means there are no positions, so the first `next()` already returns
    // nullopt.
    if (s == 0) finished_ = true;
  }
}

std::optional<std::size_t> StridedIterator::next() {
  if (finished_) return std::nullopt;
  // The offset is the sum of each dimension's stride expression evaluated at its counter,
  // accumulated in 32 bits. It covers only as many dimensions as both the shape and the stride
  // list have.
  std::uint32_t offset = 0;
  const std::size_t dims = std::min(counters_.size(), stride_exprs_.size());
  for (std::size_t d = 0; d < dims; ++d) {
    stack_.clear();
    offset += static_cast<std::uint32_t>(stride_exprs_[d].exec_single_var_stack(counters_[d], stack_));
  }
  // With an empty shape, a single offset of 0 is produced for the one scalar position.
  if (counters_.empty()) {
    finished_ = true;
  } else {
    // The last dimension advances first and carries leftward. For sizes [2, 3] the counters go
    // (0,0), (0,1), (0,2), (1,0) and so on; after (1,2) dimension 0 overflows, so six offsets are
    // produced in all.
    for (std::size_t d = counters_.size(); d-- > 0;) {
      if (++counters_[d] < sizes_[d]) break;
      counters_[d] = 0;
      if (d == 0) {
        finished_ = true;
        break;
      }
    }
  }
  // The offset was computed from the counters before they advanced, so the first call returns the
  // offset of index all zeros.
  return offset;
}

}  // namespace korvane::hlir
