// A long cumulative sum runs in chunks through one compiled graph, carrying
// the total from chunk to chunk; every row must come out bit for bit as one
// graph over the whole column gives it, infinities and NaN included.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_support.hpp"
#include "vantu2/korvane_interop/arrays.hpp"
#include "vantu2/korvane_interop/tensor.hpp"
#include "vantu2/korvane_interop/unary.hpp"

namespace {

using vantu_frontend::frontend::program::UnaryOpKind;
using Tag = UnaryOpKind::Tag;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::shared_ptr<arrow::Array> float_column(const std::vector<std::optional<float>>& rows) {
  arrow::FloatBuilder b;
  for (const auto& r : rows) {
    const auto st = r ? b.Append(*r) : b.AppendNull();
    EXPECT_TRUE(st.ok());
  }
  return b.Finish().ValueOrDie();
}

// The cumulative sum through the column kernel, compiler output swallowed.
std::shared_ptr<arrow::Array> cumsum(const std::shared_ptr<arrow::Array>& column) {
  testing::internal::CaptureStdout();
  auto r = vantu2::korvane_interop::unary::unary_array(UnaryOpKind::cumsum(), column);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : nullptr;
}

// One graph over all valid values of the column, nulls put back.
std::vector<std::optional<float>> one_graph(const std::vector<std::optional<float>>& rows) {
  std::vector<float> valid;
  for (const auto& r : rows) {
    if (r) valid.push_back(*r);
  }
  testing::internal::CaptureStdout();
  auto sums = vantu2::korvane_interop::tensor::run_unary(Tag::Cumsum, valid);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sums);
  std::vector<std::optional<float>> out;
  std::size_t next = 0;
  for (const auto& r : rows) {
    if (r) {
      out.emplace_back((*sums)[next++]);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

::testing::AssertionResult same_bits(const std::shared_ptr<arrow::Array>& actual,
                                     const std::vector<std::optional<float>>& expected) {
  if (!actual) return ::testing::AssertionFailure() << "no result";
  const auto& got = static_cast<const arrow::FloatArray&>(*actual);
  if (got.length() != static_cast<std::int64_t>(expected.size())) {
    return ::testing::AssertionFailure() << "length " << got.length() << ", expected " << expected.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto row = static_cast<std::int64_t>(i);
    if (got.IsNull(row) != !expected[i].has_value()) return ::testing::AssertionFailure() << "null at row " << i;
    if (!expected[i]) continue;
    const float v = got.Value(row);
    if (std::bit_cast<std::uint32_t>(v) != std::bit_cast<std::uint32_t>(*expected[i])) {
      return ::testing::AssertionFailure() << "row " << i << ": got " << v << " (0x" << std::hex
                                           << std::bit_cast<std::uint32_t>(v) << "), expected " << *expected[i]
                                           << " (0x" << std::bit_cast<std::uint32_t>(*expected[i]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// An overflow to infinity in the first chunk: every later row stays infinite,
// as in one graph, where a chunk starting from an infinite total used to pad
// its window with infinity times zero and give NaN.
TEST(CumsumChunks, InfiniteTotalCarriesIntoLaterChunks) {
  std::vector<std::optional<float>> rows = {3e38F, 3e38F};
  rows.resize(300, 1.0F);
  const auto out = cumsum(float_column(rows));
  ASSERT_TRUE(out);
  const auto& sums = static_cast<const arrow::FloatArray&>(*out);
  EXPECT_EQ(sums.Value(0), 3e38F);
  for (std::int64_t i = 1; i < 300; ++i) ASSERT_EQ(sums.Value(i), kInf) << "row " << i;
  EXPECT_TRUE(same_bits(out, one_graph(rows)));
}

// Columns around the chunk boundaries, with and without nulls, holding
// infinities, NaN and signed zeros in the first row, at chunk edges and inside.
TEST(CumsumChunks, EqualsOneGraphOverTheWholeColumn) {
  struct Special {
    const char* name;
    std::vector<std::pair<std::size_t, float>> at;  // valid-value position -> value
  };
  const Special specials[] = {
      {"plain", {}},
      {"inf first", {{0, kInf}}},
      {"-inf first", {{0, -kInf}}},
      {"nan first", {{0, kNaN}}},
      {"-0 first", {{0, -0.0F}}},
      {"inf at a chunk start", {{256, kInf}}},
      {"nan at a chunk end", {{15, kNaN}}},
      {"inf second", {{1, kInf}}},
      {"inf then -inf", {{3, kInf}, {300, -kInf}}},
      {"nan inside", {{255, kNaN}}},
      {"overflow", {{0, 3e38F}, {1, 3e38F}}},
      {"negative overflow", {{100, -3e38F}, {101, -3e38F}}},
  };
  const std::size_t lengths[] = {15, 16, 17, 18, 33, 255, 256, 257, 258, 511, 512, 513, 700};
  std::mt19937 rng(20261213);
  std::uniform_real_distribution<float> value(-100.0F, 100.0F);
  for (const bool nulls : {false, true}) {
    for (const auto n : lengths) {
      for (const auto& special : specials) {
        SCOPED_TRACE(std::string(special.name) + " n=" + std::to_string(n) + (nulls ? " with nulls" : ""));
        std::vector<float> valid(n);
        for (auto& v : valid) v = value(rng);
        for (const auto& [pos, v] : special.at) {
          if (pos < n) valid[pos] = v;
        }
        std::vector<std::optional<float>> rows;
        for (std::size_t i = 0; i < n; ++i) {
          if (nulls && i % 5 == 2) rows.emplace_back();
          rows.emplace_back(valid[i]);
        }
        EXPECT_TRUE(same_bits(cumsum(float_column(rows)), one_graph(rows)));
      }
    }
  }
}

// All -0.0: the sign of every total survives the carry.
TEST(CumsumChunks, NegativeZerosStayNegative) {
  std::vector<std::optional<float>> rows(600, -0.0F);
  const auto out = cumsum(float_column(rows));
  EXPECT_TRUE(same_bits(out, one_graph(rows)));
  EXPECT_TRUE(std::signbit(static_cast<const arrow::FloatArray&>(*out).Value(599)));
}

// The column is compiled once, however many chunks it runs in.
TEST(CumsumChunks, OneCompilationPerColumn) {
  for (const std::size_t n : {10, 16, 17, 256, 257, 3000}) {
    SCOPED_TRACE(n);
    std::vector<std::optional<float>> rows(n, 1.0F);
    testing::internal::CaptureStdout();
    auto r = vantu2::korvane_interop::unary::unary_array(UnaryOpKind::cumsum(), float_column(rows));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    std::size_t graphs = 0;
    for (auto at = printed.find("Searched"); at != std::string::npos; at = printed.find("Searched", at + 1)) ++graphs;
    EXPECT_EQ(graphs, 1u);
    EXPECT_EQ(static_cast<const arrow::FloatArray&>(**r).Value(static_cast<std::int64_t>(n) - 1),
              static_cast<float>(n));
  }
}

}  // namespace
