/*
 * Tests OnceFrame's schema queries, realize(), output renaming and text display using in-memory
 * readers over a two-column id/name schema. Programs are built with the frontend Program API,
 * choosing all or named columns of one input and aliasing them to output names. The last test
 * swaps in its own interrupt check through dorvik_error::interrupt::Scope. That check reads global
 * counters that CountingReader bumps, so it can stop streaming at a chosen batch.
 */
#include "dorvik_interface_onceframe/onceframe.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>
#include <gtest/gtest.h>

#include "dorvik_error/interrupt.hpp"

namespace {

using dorvik_error::Error;
using dorvik_error::Result;
using dorvik_interface_onceframe::OnceFrame;
using dorvik_interface_onceframe::OutputValue;
using dorvik_interface_onceframe::RenameMap;
using dorvik_reader::BatchCallback;
using dorvik_reader::RecordBatchPtr;
using dorvik_reader::SchemaPtr;
namespace fp = vantu_frontend::frontend::program;

class ComputeEnvironment : public ::testing::Environment {
 public:
  // Arrow's compute functions are registered once before any test runs. gtest takes ownership of
  // the environment passed to AddGlobalTestEnvironment.
  void SetUp() override { ASSERT_TRUE(arrow::compute::Initialize().ok()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ComputeEnvironment);

// A reader over batches held in memory; optionally fails after some batches.
class MemoryReader final : public dorvik_reader::OnceReader {
 public:
  // With fail_after = -1 the reader never fails; otherwise it delivers exactly fail_after batches
  // and then fails with "boom".
  MemoryReader(SchemaPtr schema, std::vector<RecordBatchPtr> batches, int fail_after = -1)
      : schema_(std::move(schema)), batches_(std::move(batches)), fail_after_(fail_after) {}

  Result<dorvik_dataframe::DataFrame> read() override { return dorvik_error::fail(Error::reader("unused")); }
  Result<SchemaPtr> schema() const override { return schema_; }
  Result<void> read_stream(const BatchCallback& callback) override {
    // streams counts read_stream calls, so a test can show that a reader was never streamed.
    ++streams;
    int n = 0;
    for (const auto& b : batches_) {
      if (fail_after_ >= 0 && n == fail_after_) return dorvik_error::fail(Error::reader("boom"));
      auto r = callback(b);
      if (!r) return r;
      ++n;
    }
    // Delivers nothing: the realize loop reports it.
    return {};
  }

  int streams = 0;

 private:
  SchemaPtr schema_;
  std::vector<RecordBatchPtr> batches_;
  int fail_after_;
};

// Each empty optional becomes a null; append failures are reported through EXPECT rather than
// aborting the test.
std::shared_ptr<arrow::Array> ints(const std::vector<std::optional<int64_t>>& values) {
  arrow::Int64Builder b;
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(*v).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> strings(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(*v).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

SchemaPtr id_name_schema() {
  // id is non-nullable and name is nullable, which is why describe() prints "id Int64" and "name
  // Utf8?".
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), true)});
}

RecordBatchPtr id_name_batch(const std::vector<std::optional<int64_t>>& ids,
                             const std::vector<std::optional<std::string>>& names) {
  // The row count comes from ids, so names must have the same length.
  return arrow::RecordBatch::Make(id_name_schema(), static_cast<int64_t>(ids.size()), {ints(ids), strings(names)});
}

std::unique_ptr<MemoryReader> reader(std::vector<RecordBatchPtr> batches, int fail_after = -1) {
  return std::make_unique<MemoryReader>(id_name_schema(), std::move(batches), fail_after);
}

fp::Program unwrap(Result<fp::Program> r) {
  // A failed program step is reported with its error text and does not stop the test at this
  // point.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

TEST(OnceFrameSchema, IndexOutOfRangeIsReaderIsVoid) {
  auto frame = OnceFrame::create(reader({})).with_reader(reader({}));
  EXPECT_EQ(frame.reader_count(), 2u);
  // With two readers the valid indexes are 0 and 1, so 2 is out of range.
  auto s = frame.schema(2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Reader is void.");
  auto d = frame.describe(5);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "Reader is void.");
  auto s0 = frame.schema();
  ASSERT_TRUE(s0);
  EXPECT_TRUE(s0->arrow_schema()->Equals(*id_name_schema()));
}

TEST(OnceFrameSchema, SchemaOfColumns) {
  auto frame = OnceFrame::create(reader({}));
  // A repeated name is returned again, and fields come back in request order.
  auto s = frame.schema_of_columns({"name", "id", "name"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->arrow_schema()->num_fields(), 3);
  EXPECT_EQ(s->arrow_schema()->field(0)->name(), "name");
  EXPECT_EQ(s->arrow_schema()->field(1)->name(), "id");
  EXPECT_FALSE(s->arrow_schema()->field(1)->nullable());
  EXPECT_EQ(s->arrow_schema()->metadata(), nullptr);

  auto empty = frame.schema_of_columns({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->arrow_schema()->num_fields(), 0);

  auto missing = frame.schema_of_columns({"id", "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Arrow);
  const std::string text = missing.error().to_string();
  // The Arrow error names both the missing field and the schema's existing fields, so "id" also
  // appears in the text.
  EXPECT_NE(text.find("nope"), std::string::npos) << text;
  EXPECT_NE(text.find("id"), std::string::npos) << text;
}

TEST(OnceFrameSchema, Describe) {
  auto frame = OnceFrame::create(reader({}));
  auto d = frame.describe();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "OnceFrame {\n  id Int64\n  name Utf8?\n}");

  // A reader whose schema has no fields is described as the empty brace form.
  auto none = OnceFrame::create(std::make_unique<MemoryReader>(arrow::schema({}), std::vector<RecordBatchPtr>{}));
  EXPECT_EQ(*none.describe(), "OnceFrame {}");
}

TEST(OnceFrameRealize, AllColumnsAndOneColumnRename) {
  auto frame = OnceFrame::create(reader({id_name_batch({1, 2}, {"a", "b"}), id_name_batch({3}, {"c"})}));
  fp::Program p;
  auto all = unwrap(p.columns(std::nullopt, fp::ColumnSelector::all()));
  unwrap(all.alias("t", std::nullopt));
  // "p" selects only the name column, so its single column takes the output name "p", while the
  // two-column "t" keeps its names.
  auto one = unwrap(all.columns(std::nullopt, fp::ColumnSelector::by_names({"name"})));
  unwrap(one.alias("p", std::nullopt));

  auto r = frame.realize(p);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& outs = r->outputs();
  ASSERT_EQ(outs.size(), 2u);
  const auto& t = outs.at("t").batch();
  // Three rows come from the two batches of 2 and 1 rows.
  EXPECT_EQ(t->num_rows(), 3);
  EXPECT_EQ(t->schema()->field(0)->name(), "id");
  EXPECT_EQ(t->schema()->field(1)->name(), "name");
  const auto& pb = outs.at("p").batch();
  ASSERT_EQ(pb->num_columns(), 1);
  EXPECT_EQ(pb->schema()->field(0)->name(), "p");
  EXPECT_EQ(pb->num_rows(), 3);

  // A second realize streams every reader again from the start.
  auto again = frame.realize(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outputs().at("t").batch()->num_rows(), 3);
}

TEST(OnceFrameRealize, RenameDropsNullRowsOnlyForMappedReaders) {
  auto make = [] {
    return OnceFrame::create(reader({id_name_batch({1, 2, 3}, {"a", std::nullopt, "c"})}))
        .with_reader(reader({id_name_batch({4, 5}, {std::nullopt, "e"})}));
  };
  fp::Program p;
  unwrap(unwrap(p.columns(0, fp::ColumnSelector::all())).alias("r0", std::nullopt));
  unwrap(unwrap(p.columns(1, fp::ColumnSelector::all())).alias("r1", std::nullopt));

  {
    auto frame = make();
    // An empty map for reader 0 renames nothing and drops no rows, so all 3 rows remain.
    auto r = frame.realize(p, std::vector<RenameMap>{RenameMap{}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->outputs().at("r0").batch()->num_rows(), 3);
  }
  {
    auto frame = make();
    // Reader 0's map drops its row with a null name (3 to 2 rows). The one-entry list gives reader
    // 1 no map, so it keeps both rows, including a null.
    auto r = frame.realize(p, std::vector<RenameMap>{RenameMap{{"name", "label"}}});
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& r0 = r->outputs().at("r0").batch();
    EXPECT_EQ(r0->num_rows(), 2);
    EXPECT_EQ(r0->schema()->field(1)->name(), "label");
    const auto& r1 = r->outputs().at("r1").batch();
    EXPECT_EQ(r1->num_rows(), 2);
    EXPECT_EQ(r1->schema()->field(1)->name(), "name");
    EXPECT_EQ(r1->column(1)->null_count(), 1);
  }
}

TEST(OnceFrameRealize, ReaderWithoutBatchesFails) {
  // Reader 1 delivers nothing, so realize fails even though reader 0 streamed a batch.
  auto frame = OnceFrame::create(reader({id_name_batch({1}, {"a"})})).with_reader(reader({}));
  fp::Program p;
  unwrap(unwrap(p.columns(std::nullopt, fp::ColumnSelector::all())).alias("t", std::nullopt));
  auto r = frame.realize(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Reader error: reader `1` produced no record batches");
}

TEST(OnceFrameRealize, ErrorInSecondReaderStopsTheLoop) {
  // The second reader delivers one batch and then fails, so the loop stops before the third
  // reader.
  auto second = reader({id_name_batch({1}, {"a"}), id_name_batch({2}, {"b"})}, 1);
  auto third = reader({id_name_batch({1}, {"a"})});
  MemoryReader* third_ptr = third.get();
  auto frame = OnceFrame::create(reader({id_name_batch({1}, {"a"})}))
                   .with_reader(std::move(second))
                   .with_reader(std::move(third));
  fp::Program p;
  unwrap(unwrap(p.columns(std::nullopt, fp::ColumnSelector::all())).alias("t", std::nullopt));
  auto r = frame.realize(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Reader error: boom");
  EXPECT_EQ(third_ptr->streams, 0);
  // The frame stays usable.
  EXPECT_EQ(*frame.describe(), "OnceFrame {\n  id Int64\n  name Utf8?\n}");
}

TEST(OnceFrameRealize, LogLines) {
  // realize() reads the environment through init_from_env on each call. Setting DEBUG here turns
  // Info lines on, and unsetting it before the next call turns them off.
  setenv("DEBUG", "1", 1);
  unsetenv("DDEBUG");
  auto frame = OnceFrame::create(reader({id_name_batch({1, 2}, {"a", "b"}), id_name_batch({3}, {"c"})}));
  fp::Program p;
  unwrap(unwrap(p.columns(std::nullopt, fp::ColumnSelector::all())).alias("t", std::nullopt));
  testing::internal::CaptureStdout();
  auto r = frame.realize(p);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("DEBUG");
  ASSERT_TRUE(r);
  EXPECT_NE(out.find("[INFO dorvik_interface_onceframe::stream] reader=0 batch=0 rows=2 runtime_ms="), std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO dorvik_interface_onceframe::stream] reader=0 batch=1 rows=1 runtime_ms="), std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO dorvik_interface_onceframe::stream] reader=0 batches=2 rows=3 elapsed_ms="),
            std::string::npos)
      << out;

  // Off again: nothing is printed.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(frame.realize(p));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(OnceFrameOutput, RenameOutputValue) {
  auto one = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("a", arrow::int64(), false)}, arrow::key_value_metadata({"k"}, {"v"})), 2,
      {ints({1, 2})});
  auto renamed = dorvik_interface_onceframe::rename_output_value("x", OutputValue::from_batch(one));
  ASSERT_TRUE(renamed.is_batch());
  const auto& s = renamed.batch()->schema();
  EXPECT_EQ(s->field(0)->name(), "x");
  EXPECT_FALSE(s->field(0)->nullable());
  EXPECT_EQ(s->metadata(), nullptr);
  // The renamed batch shares the original column array; the pointer is the same, not a copy.
  EXPECT_EQ(renamed.batch()->column(0), one->column(0));

  auto two = id_name_batch({1}, {"a"});
  auto kept = dorvik_interface_onceframe::rename_output_value("x", OutputValue::from_batch(two));
  // A two-column batch comes back as the very same batch object.
  EXPECT_EQ(kept.batch(), two);

  OutputValue::Map map{{"k\x1f", one}};
  auto grouped = dorvik_interface_onceframe::rename_output_value("x", OutputValue::from_map(map));
  // Grouped values keep their column names even when each group is a single column.
  EXPECT_EQ(grouped.map().at("k\x1f")->schema()->field(0)->name(), "a");
}

TEST(OnceFrameOutput, TableText) {
  auto text = dorvik_interface_onceframe::table_text(*id_name_batch({1, 2}, {"a", std::nullopt}));
  ASSERT_TRUE(text);
  // The null name prints as an empty cell padded to the header width of 4.
  EXPECT_EQ(*text,
            "+----+------+\n"
            "| id | name |\n"
            "+----+------+\n"
            "| 1  | a    |\n"
            "| 2  |      |\n"
            "+----+------+");
  // display_width counts characters rather than bytes, so the multi-byte name cell is padded by
  // its character count.
  auto wide = dorvik_interface_onceframe::table_text(*id_name_batch({123456}, {"\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(*wide,
            "+--------+------+\n"
            "| id     | name |\n"
            "+--------+------+\n"
            "| 123456 | \xc3\xa9t\xc3\xa9  |\n"
            "+--------+------+");
}

TEST(OnceFrameOutput, Display) {
  using dorvik_interface_onceframe::Outputs;
  using dorvik_interface_onceframe::RealizedOnceFrame;
  // No outputs produce the empty string.
  EXPECT_EQ(RealizedOnceFrame(Outputs{}).display(), "");

  auto t = arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::int64())}), 1, {ints({7})});
  Outputs outs;
  // "b" is inserted before "a", yet display prints "a" first, following Outputs' own ordering.
  outs.emplace("b", OutputValue::from_map({{"1\x1f", t}, {"2\x1f", t}}));
  outs.emplace("a", OutputValue::from_batch(t));
  const std::string table = "+---+\n| v |\n+---+\n| 7 |\n+---+";
  EXPECT_EQ(RealizedOnceFrame(std::move(outs)).display(),
            "\n--------  \nKEY: a;\nVALUE: \n" + table + "\n                \n--------\n" +
                "\n--------  \nKEY: b;\nVALUE:\nGROUP 1\x1f:\n" + table + "\n\nGROUP 2\x1f:\n" + table +
                "\n\n--------\n");
}

// The interrupt check of the tests: asks to stop once the reader below has
// handed over `stop_after` batches.
int delivered_batches = 0;
int stop_after = -1;
// The interrupt check asks to stop once stop_after is set and at least that many batches have been
// handed over; -1 never asks.
bool stop_requested() { return stop_after >= 0 && delivered_batches >= stop_after; }

class CountingReader final : public dorvik_reader::OnceReader {
 public:
  explicit CountingReader(int batches) : batches_(batches) {}
  Result<dorvik_dataframe::DataFrame> read() override { return dorvik_error::fail(Error::reader("unused")); }
  Result<SchemaPtr> schema() const override { return id_name_schema(); }
  Result<void> read_stream(const BatchCallback& callback) override {
    for (int i = 0; i < batches_; ++i) {
      // The counter is raised before the callback runs, so the callback's interrupt check already
      // counts the batch being handed over. With stop_after 3, the third batch is refused and the
      // count ends at 3.
      ++delivered_batches;
      auto r = callback(id_name_batch({i}, {"x"}));
      if (!r) return r;
    }
    return {};
  }

 private:
  int batches_;
};

TEST(OnceFrameRealize, StopsBetweenBatchesWhenInterruptedAndStaysUsable) {
  auto frame = OnceFrame::create(std::make_unique<CountingReader>(50)).with_reader(std::make_unique<CountingReader>(5));
  fp::Program p;
  unwrap(unwrap(p.columns(0, fp::ColumnSelector::all())).alias("t", std::nullopt));

  struct Case { int stop_after; int delivered; };
  // Asked while the first reader streams, and while the second one does.
  for (const Case c : {Case{3, 3}, Case{52, 52}}) {
    delivered_batches = 0;
    stop_after = c.stop_after;
    {
      dorvik_error::interrupt::Scope scope(&stop_requested);
      auto r = frame.realize(p);
      ASSERT_FALSE(r) << c.stop_after;
      EXPECT_EQ(r.error().to_string(), "Reader error: interrupted");
      EXPECT_TRUE(scope.cancelled());
    }
    EXPECT_EQ(delivered_batches, c.delivered) << "nothing is read after the request";
  }

  // Without a request the same frame realizes everything.
  delivered_batches = 0;
  stop_after = -1;
  dorvik_error::interrupt::Scope scope(&stop_requested);
  auto r = frame.realize(p);
  ASSERT_TRUE(r) << r.error().to_string();
  // The program reads only input 0, giving 50 rows, but both readers are still streamed, so all 55
  // batches are delivered.
  EXPECT_EQ(r->outputs().at("t").batch()->num_rows(), 50);
  EXPECT_EQ(delivered_batches, 55);
}

}  // namespace
