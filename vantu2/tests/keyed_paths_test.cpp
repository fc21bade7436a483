// The typed key paths of grouping and joining against the row-key text
// itself, over random columns of every key type: groups and matches must
// form exactly where the texts are equal, in the same order.

#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <gtest/gtest.h>

#include "keyed_support.hpp"
#include "vantu2/korvane_interop/reduce.hpp"
#include "vantu2/op/group_common.hpp"
#include "vantu2/op/group_reduce.hpp"
#include "vantu2/op/join.hpp"
#include "vantu2/op/join_kernel.hpp"
#include "vantu2/op/merge.hpp"
#include "vantu2/runtimedb.hpp"
#include "vantu2/rowkey.hpp"

namespace {

using keyed_support::batch;
using keyed_support::Col;
using vantu2::op::group_common::group_rows;
using vantu2::op::join::equality_join_indices;

// A random column of `type` whose values come from a small pool, so that
// rows repeat, with nulls and the values whose texts merge or split.
std::shared_ptr<arrow::Array> random_column(const std::shared_ptr<arrow::DataType>& type, int n, std::mt19937& rng) {
  // A draw of 0 makes a null, about one row in ten; draws 1..9 choose the value.
  std::uniform_int_distribution<int> pick(0, 9);
  std::unique_ptr<arrow::ArrayBuilder> builder;
  EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
  for (int i = 0; i < n; ++i) {
    const int v = pick(rng);
    if (v == 0) {
      EXPECT_TRUE(builder->AppendNull().ok());
      continue;
    }
    arrow::Status st;
    switch (type->id()) {
      case arrow::Type::BOOL: st = static_cast<arrow::BooleanBuilder&>(*builder).Append(v % 2 == 0); break;
      // Subtracting 5 from the draw gives -4..4, so negative values appear.
      case arrow::Type::INT8: st = static_cast<arrow::Int8Builder&>(*builder).Append(static_cast<int8_t>(v - 5)); break;
      case arrow::Type::INT16: st = static_cast<arrow::Int16Builder&>(*builder).Append(v - 5); break;
      // Draws reach 63000, near the top of the uint16 range.
      case arrow::Type::UINT16: st = static_cast<arrow::UInt16Builder&>(*builder).Append(v * 7000); break;
      case arrow::Type::INT32: st = static_cast<arrow::Int32Builder&>(*builder).Append(v - 5); break;
      case arrow::Type::INT64: st = static_cast<arrow::Int64Builder&>(*builder).Append(v - 5); break;
      case arrow::Type::UINT8: st = static_cast<arrow::UInt8Builder&>(*builder).Append(v); break;
      case arrow::Type::UINT32: st = static_cast<arrow::UInt32Builder&>(*builder).Append(v); break;
      case arrow::Type::UINT64:
        // Draws 8 and 9 give values just below 2^64-1, outside the int64 range; smaller draws stay
        // small.
        st = static_cast<arrow::UInt64Builder&>(*builder).Append(v > 7 ? ~0ULL - v : v);
        break;
      case arrow::Type::DATE32: st = static_cast<arrow::Date32Builder&>(*builder).Append(v * 1000); break;
      case arrow::Type::FLOAT:
      case arrow::Type::DOUBLE: {
        // The table holds signed zeros, NaNs of both signs and infinities, so float keys cover the
        // values whose equality and text differ.
        const double values[] = {0.0, -0.0, NAN, -NAN, 0.1, 1.0, INFINITY, -INFINITY, 7.0, 1e20};
        const double x = values[v];
        st = type->id() == arrow::Type::FLOAT ? static_cast<arrow::FloatBuilder&>(*builder).Append(static_cast<float>(x))
                                              : static_cast<arrow::DoubleBuilder&>(*builder).Append(x);
        break;
      }
      case arrow::Type::STRING:
      case arrow::Type::LARGE_STRING: {
        // The table includes strings holding the \x1f byte at either end and strings whose text
        // resembles a null or a number.
        const char* values[] = {"", "a", "<null>", "7", "a\x1f", "\x1f" "b", "ab", "b", "1", "-0"};
        const std::string s = values[v];
        st = type->id() == arrow::Type::STRING ? static_cast<arrow::StringBuilder&>(*builder).Append(s)
                                               : static_cast<arrow::LargeStringBuilder&>(*builder).Append(s);
        break;
      }
      case arrow::Type::BINARY: {
        // The length is the draw mod 3, so draws 3, 6 and 9 give empty binary values.
        const std::string s(static_cast<std::size_t>(v % 3), static_cast<char>('a' + v));
        st = static_cast<arrow::BinaryBuilder&>(*builder).Append(s);
        break;
      }
      // An unhandled type records a failure but still leaves a null-free gap; int8 and uint16 are
      // handled for the gather test even though key_types omits them.
      default: ADD_FAILURE() << type->ToString();
    }
    EXPECT_TRUE(st.ok());
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder->Finish(&out).ok());
  return out;
}

// These are the thirteen key types the key tests draw from.
const std::vector<std::shared_ptr<arrow::DataType>>& key_types() {
  static const std::vector<std::shared_ptr<arrow::DataType>> types = {
      arrow::boolean(), arrow::int16(), arrow::int32(), arrow::int64(),  arrow::uint8(),  arrow::uint32(),
      arrow::uint64(),  arrow::date32(), arrow::float32(), arrow::float64(), arrow::utf8(), arrow::large_utf8(),
      arrow::binary()};
  return types;
}

std::shared_ptr<arrow::RecordBatch> key_batch(const std::vector<std::shared_ptr<arrow::DataType>>& types, int n,
                                              std::mt19937& rng) {
  std::vector<Col> cols;
  for (std::size_t c = 0; c < types.size(); ++c) cols.push_back({"k" + std::to_string(c), random_column(types[c], n, rng)});
  // With no key columns the row count cannot come from a column, so the batch is made directly
  // with n rows and no arrays.
  if (cols.empty()) return arrow::RecordBatch::Make(arrow::schema({}), n, arrow::ArrayVector{});
  return batch(cols);
}

// The reference key for a row is rowkey's text for it, built under the operation name "t".
std::string key_text(const arrow::RecordBatch& b, std::size_t row) {
  auto k = vantu2::rowkey::row_key("t", b, row);
  EXPECT_TRUE(k);
  return *k;
}

// Key lists of one, two and three columns drawn from every type.
std::vector<std::vector<std::shared_ptr<arrow::DataType>>> key_lists(std::mt19937& rng) {
  // The list starts with an empty key list, so a key of no columns is covered; every single type
  // follows, then random pairs and triples.
  std::vector<std::vector<std::shared_ptr<arrow::DataType>>> out = {{}};
  for (const auto& t : key_types()) out.push_back({t});
  std::uniform_int_distribution<std::size_t> any(0, key_types().size() - 1);
  for (int i = 0; i < 30; ++i) out.push_back({key_types()[any(rng)], key_types()[any(rng)]});
  for (int i = 0; i < 10; ++i) out.push_back({key_types()[any(rng)], key_types()[any(rng)], key_types()[any(rng)]});
  // Two string columns whose values hold the separator.
  out.push_back({arrow::utf8(), arrow::utf8()});
  out.push_back({arrow::utf8(), arrow::large_utf8()});
  return out;
}

TEST(TypedKeys, GroupsFormExactlyWhereKeyTextsAreEqual) {
  std::mt19937 rng(17);
  for (const auto& types : key_lists(rng)) {
    // The sizes 1, 37 and 3000 cover a single row, a few repeats and many repeats from the small
    // value pools.
    for (int n : {1, 37, 3000}) {
      auto keys = key_batch(types, n, rng);
      // The key batch is passed as both the key and the value batch, so their row counts always
      // agree.
      auto g = group_rows("group_by", *keys, *keys);
      ASSERT_TRUE(g) << g.error().to_string();
      // The reference: groups by text, first-seen order.
      std::vector<std::string> texts;
      std::vector<std::vector<std::uint32_t>> rows;
      absl::flat_hash_map<std::string, std::size_t> at;
      for (int r = 0; r < n; ++r) {
        const auto text = key_text(*keys, r);
        auto [it, inserted] = at.try_emplace(text, texts.size());
        if (inserted) {
          texts.push_back(text);
          rows.emplace_back();
        }
        rows[it->second].push_back(static_cast<std::uint32_t>(r));
      }
      // The typed path must form the same groups, in first-seen order, as grouping on the texts.
      ASSERT_EQ(g->key_texts, texts) << keys->schema()->ToString();
      ASSERT_EQ(g->rows, rows) << keys->schema()->ToString();
      std::vector<std::uint32_t> take;
      for (const auto& r : rows) take.insert(take.end(), r.begin(), r.end());
      // take_indices must be every group's rows laid end to end in group order; first_rows and
      // lengths give each group's first row and size.
      ASSERT_EQ(g->take_indices->length(), n);
      for (int i = 0; i < n; ++i) ASSERT_EQ(g->take_indices->Value(i), take[i]);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(g->first_rows->Value(static_cast<int64_t>(i)), rows[i].front());
        ASSERT_EQ(g->lengths[i], rows[i].size());
      }
    }
  }
}

TEST(TypedKeys, ManyRowsGroupAcrossPoolRunsInFirstSeenOrder) {
  // Enough rows for several runs, keys first seen late in later runs.
  const int n = 400000;
  arrow::Int64Builder b;
  // The first half holds keys 0..999 and the second half keys 0..1499, so keys 1000..1499 first
  // appear after row 200000.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(b.Append(i < n / 2 ? i % 1000 : (i % 1500)).ok());
  auto keys = batch({{"k", b.Finish().ValueOrDie()}});
  auto g = group_rows("group_by", *keys, *keys);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->key_texts.size(), 1500u);
  for (int k = 0; k < 1500; ++k) ASSERT_EQ(g->key_texts[k], std::to_string(k) + "\x1f");
  // Key 1000 first shows at the first row of the second half that holds it.
  int first = n / 2;
  while (first % 1500 != 1000) ++first;
  // 200000 mod 1500 is 500, so the first row with key 1000 is 200500.
  ASSERT_EQ(g->first_rows->Value(1000), static_cast<uint32_t>(first));
}

// Left-major pairs by text, each left row's matches ascending.
std::vector<std::pair<int64_t, int64_t>> text_pairs(const arrow::RecordBatch& l, const arrow::RecordBatch& r,
                                                    bool left_outer) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < l.num_rows(); ++i) {
    bool any = false;
    const auto lt = key_text(l, i);
    for (int64_t j = 0; j < r.num_rows(); ++j) {
      if (lt == key_text(r, j)) {
        out.emplace_back(i, j);
        any = true;
      }
    }
    if (!any && left_outer) out.emplace_back(i, -1);
  }
  return out;
}

std::vector<std::pair<int64_t, int64_t>> pairs_of(const vantu2::op::join::JoinIndices& idx) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < idx.left->length(); ++i) {
    // A null right index becomes -1, the same marker text_pairs uses for an unmatched left row.
    out.emplace_back(idx.left->Value(i), idx.right->IsNull(i) ? int64_t{-1} : int64_t{idx.right->Value(i)});
  }
  return out;
}

TEST(TypedKeys, EqualityJoinMatchesExactlyWhereKeyTextsAreEqual) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> any(0, key_types().size() - 1);
  // Same types on both sides, and pairs of types that differ (matched by
  // text only: an Int64 7 meets a Float64 7.0 and the string "7").
  std::vector<std::pair<std::vector<std::shared_ptr<arrow::DataType>>, std::vector<std::shared_ptr<arrow::DataType>>>>
      sides;
  for (const auto& t : key_lists(rng)) sides.emplace_back(t, t);
  for (int i = 0; i < 40; ++i) sides.push_back({{key_types()[any(rng)]}, {key_types()[any(rng)]}});
  // These pairs mix widths, float precisions and key counts; they must still match only where the
  // texts are equal.
  sides.push_back({{arrow::int64()}, {arrow::uint64()}});
  sides.push_back({{arrow::float32()}, {arrow::float64()}});
  sides.push_back({{arrow::int64(), arrow::utf8()}, {arrow::int64()}});
  for (const auto& [lt, rt] : sides) {
    auto l = key_batch(lt, 150, rng);
    auto r = key_batch(rt, 120, rng);
    for (bool outer : {false, true}) {
      // Inner and left outer runs must both agree with the text reference in pair order,
      // left-major with ascending right rows.
      auto idx = equality_join_indices(*l, *r, outer);
      ASSERT_TRUE(idx) << idx.error().to_string();
      ASSERT_EQ(pairs_of(*idx), text_pairs(*l, *r, outer)) << l->schema()->ToString() << " / " << r->schema()->ToString();
    }
  }
}

// --- the inner join over passes --------------------------------------------

namespace program = vantu_frontend::frontend::program;
using vantu2::runtimedb::BatchList;
using vantu2::runtimedb::RuntimeDB;

// Output rows as (left payload, right payload).
std::vector<std::pair<int64_t, int64_t>> payload_pairs(const BatchList& batches) {
  // Column 0 is the left payload and column 1 the right payload of each output row.
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& b : batches) {
    auto l = std::static_pointer_cast<arrow::Int64Array>(b->column(0));
    auto r = std::static_pointer_cast<arrow::Int64Array>(b->column(1));
    for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(l->Value(i), r->Value(i));
  }
  return out;
}

// The payloads are consecutive numbers from begin, so every output row names its global source
// rows on both sides.
std::shared_ptr<arrow::RecordBatch> payload(const std::string& name, int64_t begin, int64_t n) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(begin + i).ok());
  return batch({{name, b.Finish().ValueOrDie()}});
}

TEST(TypedKeys, InnerJoinOverPassesEmitsTheRangeJoinsPairsInOrder) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> size(0, 40);
  const std::vector<std::shared_ptr<arrow::DataType>> types[] = {
      {arrow::int64()}, {arrow::float64()}, {arrow::utf8()}, {arrow::int32(), arrow::utf8()}, {arrow::utf8(), arrow::utf8()}};
  for (const auto& t : types) {
    for (int round = 0; round < 6; ++round) {
      // Each pass: a left batch, a right batch, both or neither; the right
      // side sometimes starts only after several passes.
      RuntimeDB db(4);
      vantu2::op::join::JoinBatchOp op(9, program::Join{0, 1, 2, 3, program::JoinKind::Inner});
      BatchList lefts, rights, lkeys, rkeys, emitted;
      std::vector<std::pair<int64_t, int64_t>> expected;
      int64_t lrows = 0, rrows = 0;
      std::size_t ls = 0, rs = 0;
      for (int pass = 0; pass < 8; ++pass) {
        // The first four passes always add a left batch; later ones add it at random.
        const bool add_left = pass < 4 || rng() % 2;
        // In odd rounds the right side stays empty for the first four passes, so left batches pile
        // up before any right batch arrives.
        const bool add_right = (round % 2 == 0 || pass >= 4) && rng() % 3 != 0;
        if (add_left) {
          const int n = size(rng);
          lefts.push_back(payload("lv", lrows, n));
          lkeys.push_back(key_batch(t, n, rng));
          lrows += n;
          db.write(0, {lefts.back()});
          db.write(2, {lkeys.back()});
        } else {
          // A null latest batch in a slot stands for a side that delivers nothing this pass.
          db.set_latest(0, nullptr);
          db.set_latest(2, nullptr);
        }
        if (add_right) {
          const int n = size(rng);
          rights.push_back(payload("rv", rrows, n));
          rkeys.push_back(key_batch(t, n, rng));
          rrows += n;
          db.write(1, {rights.back()});
          db.write(3, {rkeys.back()});
        } else {
          db.set_latest(1, nullptr);
          db.set_latest(3, nullptr);
        }
        auto out = op.consume(db);
        ASSERT_TRUE(out) << out.error().to_string();
        // An empty result means the pass emitted nothing.
        if (*out) emitted.insert(emitted.end(), (*out)->begin(), (*out)->end());
        // The reference: the two range joins of the pass, by text.
        if (lefts.empty() || rights.empty()) continue;
        auto concat = [](const BatchList& list, std::size_t b, std::size_t e) {
          return vantu2::op::join::merge_batches("x", BatchList(list.begin() + b, list.begin() + e)).value();
        };
        auto emit = [&](std::size_t lb, std::size_t le, std::size_t rb, std::size_t re) {
          auto lv = concat(lefts, lb, le), lk = concat(lkeys, lb, le), rv = concat(rights, rb, re),
               rk = concat(rkeys, rb, re);
          auto lp = std::static_pointer_cast<arrow::Int64Array>(lv->column(0));
          auto rp = std::static_pointer_cast<arrow::Int64Array>(rv->column(0));
          for (auto [i, j] : text_pairs(*lk, *rk, false)) expected.emplace_back(lp->Value(i), rp->Value(j));
        };
        // New left batches join every right batch so far, then the older left batches join only
        // the new right batches. Example: the pass adding L2 and R2 gives L2x(R1+R2) and then
        // L1xR2.
        if (lefts.size() > ls) emit(ls, lefts.size(), 0, rights.size());
        if (ls != 0 && rights.size() > rs) emit(0, ls, rs, rights.size());
        ls = lefts.size();
        rs = rights.size();
      }
      ASSERT_EQ(payload_pairs(emitted), expected) << "keys " << t.size() << " round " << round;
    }
  }
}

TEST(TypedKeys, GroupReduceMatchesAPerGroupGather) {
  // Each group's reduction equals reduce_array over a gather of its rows.
  std::mt19937 rng(3);
  using vantu2::op::group_reduce::ReduceKind;
  auto keys = key_batch({arrow::int32()}, 500, rng);
  auto values = batch({{"f", random_column(arrow::float64(), 500, rng)}, {"s", random_column(arrow::utf8(), 500, rng)}});
  const std::vector<ReduceKind> kinds = {ReduceKind::count(), ReduceKind::last(), ReduceKind::percentile(0.5)};
  auto groups = group_rows("group_reduce", *keys, *values);
  ASSERT_TRUE(groups);
  // Only column f is reduced; the result holds one array per kind, each with one row per group.
  auto out = vantu2::op::group_reduce::aggregate_groups(*values->SelectColumns({0}).ValueOrDie(), kinds, *groups);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), kinds.size());
  std::int64_t offset = 0;
  for (std::size_t g = 0; g < groups->lengths.size(); ++g) {
    // Group g's rows are the slice of take_indices that starts after the lengths of all earlier
    // groups.
    auto idx = groups->take_indices->Slice(offset, groups->lengths[g]);
    offset += groups->lengths[g];
    auto taken = arrow::compute::Take(*values->column(0), *idx).ValueOrDie();
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      auto want = vantu2::korvane_interop::reduce::reduce_array(kinds[k], taken);
      ASSERT_TRUE(want);
      auto got = (*out)[k].second->Slice(static_cast<int64_t>(g), 1);
      // The float pool contains NaN, so NaNs must compare equal.
      ASSERT_TRUE(got->Equals(**want, arrow::EqualOptions().nans_equal(true))) << g << " " << k;
    }
  }
  // A failing kind reports the first group's error, as before.
  auto bad = vantu2::op::group_reduce::aggregate_groups(*values->SelectColumns({1}).ValueOrDie(),
                                                        {ReduceKind::percentile(0.5)}, *groups);
  auto first = vantu2::korvane_interop::reduce::reduce_array(
      ReduceKind::percentile(0.5),
      arrow::compute::Take(*values->column(1), *groups->take_indices->Slice(0, groups->lengths[0])).ValueOrDie());
  ASSERT_FALSE(bad);
  ASSERT_FALSE(first);
  EXPECT_EQ(bad.error().to_string(), first.error().to_string());
}

TEST(TypedKeys, GroupReduceOverPassesEqualsTheReductionOfTheMergedInput) {
  using vantu2::op::group_reduce::GroupReduceBatchOp;
  using vantu2::op::group_reduce::ReduceKind;
  std::mt19937 rng(8);
  const std::vector<ReduceKind> kinds = {ReduceKind::count(), ReduceKind::last()};
  for (int passes : {1, 3, 7}) {
    RuntimeDB db(2);
    // Slot 0 holds the keys and slot 1 the values; each consume buffers one pass, and finalize
    // reduces them all.
    GroupReduceBatchOp op(5, 0, 1, kinds);
    BatchList keys, values;
    for (int p = 0; p < passes; ++p) {
      const int n = 30000 + p * 7;
      keys.push_back(key_batch({arrow::int32()}, n, rng));
      values.push_back(batch({{"f", random_column(arrow::float64(), n, rng)}, {"s", random_column(arrow::utf8(), n, rng)}}));
      db.write(0, {keys.back()});
      db.write(1, {values.back()});
      ASSERT_TRUE(op.consume(db));
    }
    auto got = op.finalize();
    ASSERT_TRUE(got) << got.error().to_string();
    auto merged_keys = vantu2::op::join::merge_batches("k", keys).value();
    auto merged_values = vantu2::op::join::merge_batches("v", values).value();
    // The reference reduces the concatenation of every pass's keys and values in one call.
    auto want = vantu2::op::group_reduce::reduce_groups(*merged_keys, *merged_values, kinds);
    ASSERT_TRUE(want);
    ASSERT_EQ(got->size(), 1u);
    // Schema metadata is not compared, only the columns and values.
    ASSERT_TRUE((*got)[0]->Equals(**want, false, arrow::EqualOptions().nans_equal(true))) << passes;
  }
  // Row counts that differ name the totals; inputs without rows fail as the
  // concatenation of no groups fails.
  {
    RuntimeDB db(2);
    GroupReduceBatchOp op(5, 0, 1, kinds);
    db.write(0, {key_batch({arrow::int32()}, 3, rng)});
    // Three key rows meet two value rows; the mismatch surfaces at finalize, not at consume.
    db.write(1, {batch({{"f", random_column(arrow::float64(), 2, rng)}})});
    ASSERT_TRUE(op.consume(db));
    auto out = op.finalize();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().payload(), "group_reduce requires matching row counts: keys=3 values=2");
  }
  {
    RuntimeDB db(2);
    GroupReduceBatchOp op(5, 0, 1, kinds);
    // Zero rows on both sides yield no groups, and finalize fails with the Arrow error kind.
    db.write(0, {key_batch({arrow::int32()}, 0, rng)});
    db.write(1, {batch({{"f", random_column(arrow::float64(), 0, rng)}})});
    ASSERT_TRUE(op.consume(db));
    auto out = op.finalize();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), dorvik_error::Error::Kind::Arrow);
  }
}

// Over many rows the groups are reduced a block at a time from the buffered
// batches; every group must still equal reduce_array over a take of its
// rows from the merged input.
TEST(TypedKeys, BlockwiseGroupReduceMatchesAPerGroupTake) {
  using vantu2::op::group_reduce::GroupReduceBatchOp;
  using vantu2::op::group_reduce::ReduceKind;
  std::mt19937 rng(21);
  // Numbers (read from their pieces) and text (concatenated first).
  for (bool text : {false, true}) {
  // The text run leaves out percentile, which fails on strings.
  const std::vector<ReduceKind> kinds = text ? std::vector<ReduceKind>{ReduceKind::count(), ReduceKind::last()}
                                             : std::vector<ReduceKind>{ReduceKind::count(), ReduceKind::last(),
                                                                       ReduceKind::percentile(0.25)};
  RuntimeDB db(2);
  GroupReduceBatchOp op(5, 0, 1, kinds);
  BatchList keys, values;
  // The passes include one of 3 rows and one of none, so the blocks must span uneven and empty
  // pieces.
  for (int n : {40000, 3, 0, 70001}) {
    keys.push_back(key_batch({arrow::int32(), arrow::int32()}, n, rng));
    values.push_back(text ? batch({{"s", random_column(arrow::utf8(), n, rng)}})
                          : batch({{"f", random_column(arrow::float64(), n, rng)},
                                   {"i", random_column(arrow::int64(), n, rng)}}));
    db.write(0, {keys.back()});
    db.write(1, {values.back()});
    ASSERT_TRUE(op.consume(db));
  }
  auto got = op.finalize();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  const auto& out = *(*got)[0];
  auto merged_keys = vantu2::op::join::merge_batches("k", keys).value();
  auto merged_values = vantu2::op::join::merge_batches("v", values).value();
  auto groups = group_rows("group_reduce", *merged_keys, *merged_values);
  ASSERT_TRUE(groups);
  ASSERT_EQ(out.num_rows(), static_cast<std::int64_t>(groups->lengths.size()));
  // More than fifty groups are required, so the reduction runs over many groups.
  ASSERT_GT(groups->lengths.size(), 50u);
  std::int64_t offset = 0;
  for (std::size_t g = 0; g < groups->lengths.size(); ++g) {
    auto idx = groups->take_indices->Slice(offset, groups->lengths[g]);
    offset += groups->lengths[g];
    for (int c = 0; c < merged_values->num_columns(); ++c) {
      auto taken = arrow::compute::Take(*merged_values->column(c), *idx).ValueOrDie();
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        auto want = vantu2::korvane_interop::reduce::reduce_array(kinds[k], taken);
        ASSERT_TRUE(want);
        // The output holds the key columns first, then one column per kind for each value column.
        // Example: with 2 key columns and 3 kinds, c=1 and k=2 read column 2+3+2=7.
        const int column = merged_keys->num_columns() + c * static_cast<int>(kinds.size()) + static_cast<int>(k);
        auto cell = out.column(column)->Slice(static_cast<int64_t>(g), 1);
        ASSERT_TRUE(cell->Equals(**want, arrow::EqualOptions().nans_equal(true))) << g << " " << c << " " << k;
      }
    }
  }
}
}

TEST(TypedKeys, GatherMatchesTheLibraryTake) {
  std::mt19937 rng(41);
  const int n = 150000;
  std::uniform_int_distribution<int> row(0, n - 1);
  std::uniform_int_distribution<int> pick(0, 9);
  for (const auto& type : {arrow::int8(), arrow::uint16(), arrow::int32(), arrow::float32(), arrow::date32(),
                           arrow::int64(), arrow::uint64(), arrow::float64(), arrow::utf8(), arrow::boolean()}) {
    auto values = random_column(type, n, rng);
    // Gathering from a slice at offset 5 checks that the array offset is honoured.
    for (const auto& v : {values, values->Slice(5)}) {
      // Both uint32 and uint64 index arrays are used, optionally with about one null index in ten.
      for (bool wide : {false, true}) {
        for (bool with_null_indices : {false, true}) {
          std::shared_ptr<arrow::Array> indices;
          if (wide) {
            arrow::UInt64Builder b;
            for (int i = 0; i < n - 5; ++i) {
              if (with_null_indices && pick(rng) == 0) {
                ASSERT_TRUE(b.AppendNull().ok());
              } else {
                // The modulo keeps each index within the possibly sliced column.
                ASSERT_TRUE(b.Append(static_cast<uint64_t>(row(rng) % v->length())).ok());
              }
            }
            indices = b.Finish().ValueOrDie();
          } else {
            arrow::UInt32Builder b;
            for (int i = 0; i < n - 5; ++i) {
              if (with_null_indices && pick(rng) == 0) {
                ASSERT_TRUE(b.AppendNull().ok());
              } else {
                ASSERT_TRUE(b.Append(static_cast<uint32_t>(row(rng) % v->length())).ok());
              }
            }
            indices = b.Finish().ValueOrDie();
          }
          for (const auto& idx : {indices, indices->Slice(3)}) {
            auto got = vantu2::op::merge::gather(*v, *idx);
            ASSERT_TRUE(got) << got.error().to_string();
            auto want = arrow::compute::Take(*v, *idx).ValueOrDie();
            ASSERT_TRUE((*got)->Equals(*want, arrow::EqualOptions().nans_equal(true))) << type->ToString();
            ASSERT_EQ((*got)->null_count(), want->null_count());
            ASSERT_TRUE((*got)->ValidateFull().ok());
            // The same column cut into pieces (one of them empty).
            const auto len = v->length();
            // The pieces are [0,len/3), an empty piece, [len/3,len/3+len/2) and the rest;
            // gather_chunks must index them as one column.
            const arrow::ArrayVector pieces = {v->Slice(0, len / 3), v->Slice(len / 3, 0), v->Slice(len / 3, len / 2),
                                               v->Slice(len / 3 + len / 2)};
            auto chunked = vantu2::op::merge::gather_chunks(pieces, *idx);
            ASSERT_TRUE(chunked) << chunked.error().to_string();
            ASSERT_TRUE((*chunked)->Equals(*want, arrow::EqualOptions().nans_equal(true))) << type->ToString();
            ASSERT_TRUE((*chunked)->ValidateFull().ok());
          }
        }
      }
    }
  }
  // An index out of range fails as the take fails.
  arrow::UInt32Builder b;
  // The last index equals n, one past the end of the column.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(b.Append(i == n - 1 ? n : i).ok());
  auto bad = b.Finish().ValueOrDie();
  auto values = random_column(arrow::int64(), n, rng);
  auto got = vantu2::op::merge::gather(*values, *bad);
  ASSERT_FALSE(got);
  // The gather must fail with exactly the message the library take gives for the same input.
  EXPECT_EQ(got.error().payload(), arrow::compute::Take(*values, *bad).status().message());
}

}  // namespace
