// The pool sort of one numeric column against the columnar library's sort:
// the same row order for every numeric type, both directions, with nulls,
// NaNs, signed zeros and ties.

#include <random>

#include <arrow/api.h>
#include <arrow/compute/api_scalar.h>
#include <arrow/compute/api_vector.h>
#include <gtest/gtest.h>

#include "keyed_support.hpp"
#include "vantu2/op/order_by.hpp"

namespace {

namespace cp = arrow::compute;
using keyed_support::arr;
using keyed_support::batch;
using keyed_support::text;

// Builds the expected order with the library's own sort: one key per column of the batch, all in
// the same direction and all with nulls placed first. The sort under test must therefore put nulls
// at the start whether ascending or descending. ValueOrDie aborts the test if the library sort
// fails.
std::shared_ptr<arrow::Array> library_order(const arrow::RecordBatch& by, bool ascending) {
  std::vector<cp::SortKey> keys;
  for (int i = 0; i < by.num_columns(); ++i) {
    keys.emplace_back(arrow::FieldRef(i), ascending ? cp::SortOrder::Ascending : cp::SortOrder::Descending,
                      cp::NullPlacement::AtStart);
  }
  return cp::SortIndices(arrow::Datum(by), cp::SortOptions(keys)).ValueOrDie();
}

// Makes an array of n slots with the given builder. A draw of 0 from 0..9 makes about one slot in
// ten null, and every other slot takes gen(). A failed append is recorded as a test failure, but
// the loop keeps going.
template <class Builder, class Gen>
std::shared_ptr<arrow::Array> random_array(int n, std::mt19937& rng, Gen&& gen) {
  Builder b;
  std::uniform_int_distribution<int> nulls(0, 9);
  for (int i = 0; i < n; ++i) {
    if (nulls(rng) == 0) {
      EXPECT_TRUE(b.AppendNull().ok());
    } else {
      EXPECT_TRUE(b.Append(gen()).ok());
    }
  }
  return b.Finish().ValueOrDie();
}

TEST(SortIndices, OneNumericColumnSortsAsTheLibraryDoes) {
  // A fixed seed, so a failing type and size give the same data on every run.
  std::mt19937 rng(99);
  // Only 41 distinct draws, so ties are frequent. Each generator below scales the draw toward the
  // far end of its type's range.
  std::uniform_int_distribution<int> small(-20, 20);
  // Both zero signs, both NaN signs, the infinities, an extreme value and a repeated 2.5. Float
  // keys make two independent draws: one below 5 (about half the time) selects a special, and a
  // second draw indexes it. Otherwise the key is a quarter step between -5 and 5.
  const double specials[] = {0.0, -0.0, NAN, -NAN, INFINITY, -INFINITY, 1e-300, -1e300, 2.5, 2.5};
  std::uniform_int_distribution<int> special(0, 9);
  // Sizes 0 and 1 check the empty and single-row edges; the larger sizes mix every kind of value
  // in one column.
  for (int n : {0, 1, 7, 1000, 200000}) {
    std::vector<std::shared_ptr<arrow::Array>> arrays = {
        random_array<arrow::Int8Builder>(n, rng, [&] { return static_cast<int8_t>(small(rng) * 6); }),
        random_array<arrow::Int16Builder>(n, rng, [&] { return static_cast<int16_t>(small(rng)); }),
        random_array<arrow::Int32Builder>(n, rng, [&] { return small(rng) * 100000000; }),
        random_array<arrow::Int64Builder>(n, rng, [&] { return static_cast<int64_t>(small(rng)) << 58; }),
        random_array<arrow::UInt8Builder>(n, rng, [&] { return static_cast<uint8_t>(small(rng) + 20); }),
        random_array<arrow::UInt16Builder>(n, rng, [&] { return static_cast<uint16_t>(small(rng) + 20); }),
        random_array<arrow::UInt32Builder>(n, rng, [&] { return static_cast<uint32_t>(small(rng)) * 200000000u; }),
        random_array<arrow::UInt64Builder>(n, rng, [&] { return static_cast<uint64_t>(small(rng)) << 59; }),
        random_array<arrow::FloatBuilder>(n, rng, [&] { return static_cast<float>(special(rng) < 5 ? specials[special(rng)] : small(rng) / 4.0); }),
        random_array<arrow::DoubleBuilder>(n, rng, [&] { return special(rng) < 5 ? specials[special(rng)] : small(rng) / 4.0; }),
        random_array<arrow::Date32Builder>(n, rng, [&] { return small(rng) * 1000; }),
    };
    for (const auto& a : arrays) {
      // A slice too: the column may start inside its buffers.
      for (const auto& column : {a, a->Slice(n / 3)}) {
        auto by = batch({{"k", column}});
        for (bool ascending : {true, false}) {
          auto got = vantu2::op::order_by::sort_indices(*by, ascending);
          // The result must be checked before it is dereferenced; on failure its error text is
          // printed.
          ASSERT_TRUE(got) << got.error().to_string();
          auto want = library_order(*by, ascending);
          // Equals compares the index arrays position by position. Tied keys, such as the two 2.5s
          // or the two zeros, must therefore come out in the library's row order, not just in a
          // valid sort order.
          ASSERT_TRUE((*got)->Equals(*want)) << column->type()->ToString() << " n=" << n << " asc=" << ascending;
        }
      }
    }
  }
}

// With a limit, the order is the first positions of the full order, for the
// heap selection (few rows kept) and the cut full sort alike.
TEST(SortIndices, LimitGivesThePrefixOfTheFullOrder) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-20, 20);
  // A wide range gives few ties, unlike the small draws.
  std::uniform_int_distribution<std::int64_t> wide(-1000000, 1000000);
  const double specials[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 2.5};
  // A draw below 6 of 0..19 (about 3 in 10) picks a special by a second draw mod 6. Float keys are
  // NaN about 1 time in 10.
  std::uniform_int_distribution<int> special(0, 19);
  for (int n : {0, 1, 100, 5000, 300000}) {
    std::vector<std::shared_ptr<arrow::Array>> arrays = {
        random_array<arrow::Int64Builder>(n, rng, [&] { return wide(rng); }),
        random_array<arrow::Int32Builder>(n, rng, [&] { return small(rng); }),
        random_array<arrow::UInt8Builder>(n, rng, [&] { return static_cast<uint8_t>(small(rng) + 20); }),
        random_array<arrow::DoubleBuilder>(n, rng, [&] { return special(rng) < 6 ? specials[special(rng) % 6] : wide(rng) / 8.0; }),
        random_array<arrow::FloatBuilder>(n, rng, [&] { return static_cast<float>(special(rng) < 2 ? NAN : small(rng) / 4.0); }),
    };
    // Without nulls too: the selection then skips the validity reads.
    arrays.push_back(arrow::MakeArray(arrays[3]->data()->Copy()));
    // The validity buffer and the null count are dropped together, so every slot reads as valid.
    // Changing only one would leave the array inconsistent.
    arrays.back()->data()->buffers[0] = nullptr;
    arrays.back()->data()->null_count = 0;
    // Text keys take the library's sort.
    arrays.push_back(arrow::compute::Cast(*arrays[1], arrow::utf8()).ValueOrDie());
    for (const auto& a : arrays) {
      for (const auto& column : {a, a->Slice(n / 5)}) {
        auto by = batch({{"k", column}});
        for (bool ascending : {true, false}) {
          auto full = vantu2::op::order_by::sort_indices(*by, ascending);
          ASSERT_TRUE(full);
          // The length of the column actually sorted, which is the slice when one is taken.
          const auto rows = static_cast<std::size_t>(column->length());
          // Limits run from zero through half and all of the rows to beyond them. When n is 0,
          // rows / 2 is also 0.
          for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100}, rows / 2, rows,
                                    rows + 10}) {
            auto got = vantu2::op::order_by::sort_indices(*by, ascending, limit);
            ASSERT_TRUE(got) << got.error().to_string();
            // The clamp makes a limit of rows + 10 expect the whole order, and a limit of 0 expect
            // an empty array.
            auto want = (*full)->Slice(0, static_cast<std::int64_t>(std::min(limit, rows)));
            ASSERT_TRUE((*got)->Equals(*want)) << column->type()->ToString() << " n=" << n << " asc=" << ascending
                                               << " limit=" << limit;
          }
        }
      }
    }
  }
}

TEST(SortIndices, OtherKeysUseTheLibrarySort) {
  // With a text column first, the keys differ from a single numeric column. Descending with nulls
  // first: row 1 (null) comes first. Rows 0 and 3 tie on "b" and are split by x descending (2
  // before 1), and "a" (row 2) comes last, giving [1,0,3,2].
  auto by = batch({{"s", arr(arrow::utf8(), R"(["b", null, "a", "b"])")}, {"x", arr(arrow::int64(), "[2, 1, 3, 1]")}});
  auto got = vantu2::op::order_by::sort_indices(*by, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "[1,0,3,2]");
}

}  // namespace
