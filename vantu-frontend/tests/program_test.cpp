/*
 * Checks the builder rules of Program. Each builder appends one op to the pool shared by every
 * handle derived from the same Program, and returns a new handle whose root is the new op's index.
 * Reading an input also updates the signature, and an alias with a schema updates the metadata.
 * Pool, signature and metadata each sit behind their own RwLock. The tests check that rootless
 * handles and poisoned locks give the expected error kinds, and that a failed call appends
 * nothing. The helpers read that locked state directly so results can be checked op by op.
 */
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arrow/type.h>
#include <gtest/gtest.h>

#include "vantu_frontend/frontend/program.hpp"

namespace {

using namespace vantu_frontend::frontend::program;
using dorvik_error::Error;

Program ok(Result<Program> r) {
  if (!r) throw std::runtime_error("builder failed: " + r.error().to_string());
  return std::move(*r);
}

// len() counts the ops in the shared pool; value() unwraps the count.
std::size_t pool_len(const Program& p) { return p.len().value(); }

// Copies the signature entries under a read lock. Position i is input index i, and nullopt means
// that input was never read.
std::vector<std::optional<Scope>> entries(const Program& p) { return (*p.signature()->read())->entries; }

// at() throws std::out_of_range for an index past the pool's end.
const Op& op_at(const Program& p, std::size_t i) { return (*p.op_pool()->read())->ops.at(i); }

// Each case puts a rootless handle as the receiver or as one operand. Every one must fail with
// EmptyProgram and its fixed message, even when the other operands are rooted.
TEST(ProgramBuilders, RootlessReceiverOrOperandFailsAndAppendsNothing) {
  struct Case {
    const char* name;
    std::function<Result<Program>(const Program& empty, const Program& rooted)> build;
  };
  const std::vector<Case> cases = {
      {"filter receiver", [](auto& e, auto& r) { return e.filter(r); }},
      {"filter mask", [](auto& e, auto& r) { return r.filter(e); }},
      {"alias", [](auto& e, auto&) { return e.alias("out", std::nullopt); }},
      {"where mask", [](auto& e, auto& r) { return r.where(e, r); }},
      {"where then", [](auto& e, auto& r) { return e.where(r, r); }},
      {"where else", [](auto& e, auto& r) { return r.where(r, e); }},
      {"slice", [](auto& e, auto&) { return e.slice(1, 2); }},
      {"concat receiver", [](auto& e, auto& r) { return e.concat({r}); }},
      {"concat other", [](auto& e, auto& r) { return r.concat({r, e}); }},
      {"rolling", [](auto& e, auto&) { return e.rolling(3); }},
      {"cumsum", [](auto& e, auto&) { return e.cumsum(); }},
      {"unaryop", [](auto& e, auto&) { return e.unaryop(UnaryOpKind::lag(1)); }},
      {"binaryop receiver", [](auto& e, auto& r) { return e.binaryop(r, BinaryOpKind::Add); }},
      {"binaryop other", [](auto& e, auto& r) { return r.binaryop(e, BinaryOpKind::Add); }},
      {"reduce", [](auto& e, auto&) { return e.reduce(ReduceKind::sum()); }},
      {"group_by receiver", [](auto& e, auto&) { return e.group_by(std::nullopt); }},
      {"group_by keys", [](auto& e, auto& r) { return r.group_by(e); }},
      {"group_reduce keys", [](auto& e, auto& r) { return r.group_reduce(e, {ReduceKind::count()}); }},
      {"group_reduce receiver", [](auto& e, auto&) { return e.group_reduce(std::nullopt, {}); }},
      {"join right", [](auto& e, auto& r) { return r.join(e, r, r, JoinKind::Inner); }},
      {"join left_on", [](auto& e, auto& r) { return r.join(r, e, r, JoinKind::Inner); }},
      {"join right_on", [](auto& e, auto& r) { return r.join(r, r, e, JoinKind::Inner); }},
      {"order_by receiver", [](auto& e, auto&) { return e.order_by(std::nullopt, true); }},
      {"order_by by", [](auto& e, auto& r) { return r.order_by(e, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program empty;
    // rooted is derived from empty, so they share a pool. before is 1, and any stray append would
    // raise it.
    Program rooted = ok(empty.lit(Literal::from_f64(1.0)));
    const std::size_t before = pool_len(empty);
    auto r = c.build(empty, rooted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::EmptyProgram);
    EXPECT_EQ(r.error().to_string(), "Provided Empty Program");
    EXPECT_EQ(pool_len(empty), before);
  }
}

TEST(ProgramBuilders, FreshHandleHasNoRootAndLitGivesRootZero) {
  Program p;
  EXPECT_FALSE(p.root().has_value());
  EXPECT_EQ(pool_len(p), 0u);
  auto lit = ok(p.lit(Literal::from_string("x")));
  EXPECT_EQ(lit.root(), 0u);
  EXPECT_EQ(pool_len(p), 1u);  // the pool is shared with the receiver
}

// Without an index, columns reads input 0 on a rootless handle but projects the root on a rooted
// one (on = root).
TEST(ProgramBuilders, ColumnsReadsInputOrProjectsRoot) {
  Program p;
  auto read = ok(p.columns(std::nullopt, ColumnSelector::all()));
  ASSERT_EQ(read.root(), 0u);
  const auto& c0 = std::get<Columns>(op_at(p, 0));
  EXPECT_FALSE(c0.on.has_value());
  EXPECT_EQ(c0.index, 0u);
  ASSERT_EQ(entries(p).size(), 1u);
  EXPECT_EQ(entries(p)[0], Scope::all());

  // A projection leaves the signature untouched even though it selects the name "a".
  auto projected = ok(read.columns(std::nullopt, ColumnSelector::by_names({"a"})));
  ASSERT_EQ(projected.root(), 1u);
  const auto& c1 = std::get<Columns>(op_at(p, 1));
  EXPECT_EQ(c1.on, 0u);
  EXPECT_EQ(c1.index, 0u);
  EXPECT_EQ(entries(p), (std::vector<std::optional<Scope>>{Scope::all()}));

  // A given index reads that input even on a rooted handle.
  auto other = ok(read.columns(3, ColumnSelector::by_indices({0})));
  const auto& c2 = std::get<Columns>(op_at(p, other.root().value()));
  EXPECT_FALSE(c2.on.has_value());
  EXPECT_EQ(c2.index, 3u);
}

TEST(ProgramBuilders, SignatureEntriesBySelector) {
  struct Step {
    std::size_t index;
    ColumnSelector selector;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::optional<Scope>> expected;
  };
  // Names merge into a Subset without duplicates, in first-seen order. All absorbs any names
  // before or after it. Indices add no names but still mark the input as read, so an input read
  // only by indices gets an empty Subset.
  const std::vector<Case> cases = {
      {"names merge in first-seen order",
       {{2, ColumnSelector::by_names({"a", "b"})}, {2, ColumnSelector::by_names({"b", "c", "c"})}},
       {std::nullopt, std::nullopt, Scope::of({"a", "b", "c"})}},
      {"names after all stays all",
       {{0, ColumnSelector::all()}, {0, ColumnSelector::by_names({"a"})}},
       {Scope::all()}},
      {"all after names gives all",
       {{0, ColumnSelector::by_names({"a"})}, {0, ColumnSelector::all()}},
       {Scope::all()}},
      {"indices only gives an empty subset", {{1, ColumnSelector::by_indices({0, 2})}}, {std::nullopt, Scope::of({})}},
      {"indices after names keeps the names",
       {{0, ColumnSelector::by_names({"x"})}, {0, ColumnSelector::by_indices({5})}},
       {Scope::of({"x"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    for (const auto& step : c.steps) ok(p.columns(step.index, step.selector));
    EXPECT_EQ(entries(p), c.expected);
  }
}

// Both indices are too large to size the signature. Each must fail with a Reader error naming the
// index.
TEST(ProgramBuilders, InputIndexTooLargeForTheSignatureFailsCleanly) {
  for (std::size_t index : {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() / 2}) {
    SCOPED_TRACE(index);
    Program p;
    // Leaves the pool with one op and the signature at length 2, the state later checks compare
    // against.
    ok(p.columns(1, ColumnSelector::by_names({"a"})));
    auto r = p.columns(index, ColumnSelector::all());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Reader error: input index " + std::to_string(index) + " is too large");
    // Nothing appended, the signature unchanged and its lock still usable.
    EXPECT_EQ(pool_len(p), 1u);
    EXPECT_EQ(entries(p), (std::vector<std::optional<Scope>>{std::nullopt, Scope::of({"a"})}));
    // The failure must not poison the signature lock, and a later read of input 0 must still
    // succeed.
    EXPECT_FALSE(p.signature()->is_poisoned());
    EXPECT_TRUE(p.columns(0, ColumnSelector::all()));
  }
}

// alias stores its schema in the metadata before checking for a root. So on a rootless handle it
// fails with EmptyProgram and appends nothing, yet "out" is still in the schema map.
TEST(ProgramBuilders, AliasRecordsSchemaBeforeItsRootCheck) {
  Program p;
  dorvik_schema::Schema schema = dorvik_schema::Schema().column("a", arrow::int64());
  auto r = p.alias("out", schema);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::EmptyProgram);
  EXPECT_EQ(pool_len(p), 0u);
  const auto& map = (*p.metadata()->read())->schema_map;
  ASSERT_EQ(map.count("out"), 1u);
  EXPECT_EQ(map.at("out"), schema);

  // A later declaration under the same name replaces the first.
  auto rooted = ok(p.lit(Literal::from_f64(0)));
  auto other = dorvik_schema::Schema().column("b", arrow::utf8());
  // A second alias under the same name overwrites the stored schema, and its Output op points at
  // the receiver's root, 0.
  auto out = ok(rooted.alias("out", other));
  EXPECT_EQ((*p.metadata()->read())->schema_map.at("out"), other);
  const auto& o = std::get<Output>(op_at(p, *out.root()));
  EXPECT_EQ(o.name, "out");
  EXPECT_EQ(o.value, 0u);
}

TEST(ProgramBuilders, OperandDefaultsAndOrder) {
  Program p;
  auto a = ok(p.columns(0, ColumnSelector::all()));
  auto b = ok(p.columns(1, ColumnSelector::all()));

  // With no arguments, concat still lists the receiver, giving [0].
  auto concat_one = ok(a.concat({}));
  EXPECT_EQ(std::get<Concat>(op_at(p, *concat_one.root())).who, (std::vector<Index>{0}));
  auto concat_two = ok(a.concat({b, a}));
  EXPECT_EQ(std::get<Concat>(op_at(p, *concat_two.root())).who, (std::vector<Index>{0, 1, 0}));

  // group_by with no keys reuses the receiver for both fields. Given keys, the argument becomes
  // keys and the receiver values.
  auto g = std::get<GroupBy>(op_at(p, *ok(a.group_by(std::nullopt)).root()));
  EXPECT_EQ(g.keys, 0u);
  EXPECT_EQ(g.values, 0u);
  auto gk = std::get<GroupBy>(op_at(p, *ok(a.group_by(b)).root()));
  EXPECT_EQ(gk.keys, 1u);
  EXPECT_EQ(gk.values, 0u);

  // Without a by argument, the receiver also serves as the sort key.
  auto o = std::get<OrderBy>(op_at(p, *ok(a.order_by(std::nullopt, false)).root()));
  EXPECT_EQ(o.what, 0u);
  EXPECT_EQ(o.by, 0u);
  EXPECT_FALSE(o.ascending);

  // The first argument becomes the mask and the receiver becomes then, so mask 1 and then 0.
  auto w = std::get<Where>(op_at(p, *ok(a.where(b, p.lit(Literal::from_f64(0)).value())).root()));
  EXPECT_EQ(w.mask, 1u);
  EXPECT_EQ(w.then, 0u);

  // cumsum is stored as a UnaryOp with the cumsum kind applied to the receiver.
  auto c = std::get<UnaryOp>(op_at(p, *ok(b.cumsum()).root()));
  EXPECT_EQ(c.kind, UnaryOpKind::cumsum());
  EXPECT_EQ(c.on, 1u);
}

TEST(ProgramBuilders, PoolGrowsPastItsInitialCapacity) {
  Program p;
  // Copying a rootless handle gives another rootless handle on the same pool.
  Program last = p;
  // kInitialCapacity + 1 appends force the pool to grow once. The check on the last op shows
  // values kept their positions through the growth.
  for (std::size_t i = 0; i < OpPool::kInitialCapacity + 1; ++i) last = ok(p.lit(Literal::from_f64(double(i))));
  EXPECT_EQ(last.root(), OpPool::kInitialCapacity);
  EXPECT_EQ(pool_len(p), OpPool::kInitialCapacity + 1);
  EXPECT_EQ(std::get<Constant>(op_at(p, OpPool::kInitialCapacity)).value.f64, double(OpPool::kInitialCapacity));
}

// 4 threads each append 300 literals to one pool. Every returned root must be unique, and its slot
// must hold the value that thread wrote.
TEST(ProgramBuilders, ConcurrentAppendsGetDistinctIndices) {
  Program p;
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::vector<Index>> roots(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) roots[t].push_back(*p.lit(Literal::from_f64(t)).value().root());
    });
  }
  for (auto& t : threads) t.join();
  // The pool starts empty and exactly 1200 ops are appended, so distinct in-range roots must cover
  // 0..1199 with none repeated.
  std::vector<bool> seen(kThreads * kPerThread, false);
  for (int t = 0; t < kThreads; ++t) {
    for (Index r : roots[t]) {
      ASSERT_LT(r, seen.size());
      EXPECT_FALSE(seen[r]);
      seen[r] = true;
      EXPECT_EQ(std::get<Constant>(op_at(p, r)).value.f64, double(t));
    }
  }
}

// Fails a writer while it holds the lock, as an invariant failure would.
template <class T>
void poison(RwLock<T>& lock) {
  // The write guard is still alive when the exception leaves the try block, so the lock is
  // expected to mark itself poisoned while unwinding. If write() fails, ASSERT_TRUE returns from
  // this void helper early.
  try {
    auto guard = lock.write();
    ASSERT_TRUE(guard);
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.is_poisoned());
}

// A reader that throws while holding its guard must not poison the lock, and a write guard can
// still be taken afterwards.
TEST(PoisonedLock, ReaderFailureDoesNotPoison) {
  RwLock<int> lock(1);
  try {
    auto guard = lock.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_TRUE(lock.write());
}

// Once the op pool is poisoned, every appending builder and len() fail with PoisonedLock, on any
// handle and on later calls too. ir() names the poisoned lock in its error.
TEST(PoisonedLock, OpPoolPoisonFailsEveryAppendAndLen) {
  Program p;
  auto rooted = ok(p.lit(Literal::from_f64(1)));
  poison(*p.op_pool());

  auto r = p.lit(Literal::from_f64(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Poisoned lock.");
  EXPECT_EQ(rooted.filter(rooted).error().kind(), Error::Kind::PoisonedLock);
  EXPECT_EQ(p.len().error().kind(), Error::Kind::PoisonedLock);
  // Stays poisoned.
  EXPECT_EQ(p.columns(0, ColumnSelector::all()).error().kind(), Error::Kind::PoisonedLock);
  EXPECT_EQ(p.ir().error().to_string(), "JSON error: poisoned op_pool lock.");
}

// Poisoning the signature fails only builders that read an input, and appends nothing. A
// projection of a rooted handle still succeeds, but ir() reports the signature lock.
TEST(PoisonedLock, SignaturePoisonFailsOnlyInputReads) {
  Program p;
  auto read = ok(p.columns(0, ColumnSelector::all()));
  poison(*p.signature());

  auto r = p.columns(1, ColumnSelector::by_names({"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::PoisonedLock);
  EXPECT_EQ(pool_len(p), 1u);
  // A projection of a rooted handle does not touch the signature.
  EXPECT_TRUE(read.columns(std::nullopt, ColumnSelector::all()));
  EXPECT_EQ(p.ir().error().to_string(), "JSON error: poisoned signature lock.");
}

// Poisoning the metadata fails only alias with a schema. alias without one still appends its
// Output op, but ir() reports the metadata lock.
TEST(PoisonedLock, MetadataPoisonFailsOnlyAliasWithSchema) {
  Program p;
  auto lit = ok(p.lit(Literal::from_f64(1)));
  poison(*p.metadata());

  auto r = lit.alias("a", dorvik_schema::Schema());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::PoisonedLock);
  EXPECT_EQ(pool_len(p), 1u);
  EXPECT_TRUE(lit.alias("a", std::nullopt));
  EXPECT_EQ(p.ir().error().to_string(), "JSON error: poisoned metadata lock.");
}

}  // namespace
