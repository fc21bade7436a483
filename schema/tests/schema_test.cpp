/*
 * Checks the schema builders through the Arrow schema they produce. column keeps duplicate names
 * and adds nullable fields without metadata, and concat merges metadata with the right side's
 * values winning while both inputs stay unchanged.
 */
#include <gtest/gtest.h>

#include <arrow/util/key_value_metadata.h>

#include "dorvik_schema/schema.hpp"

using dorvik_schema::Schema;

TEST(Schema, ColumnAppendsNullableFieldAndKeepsDuplicates) {
  // Two columns named "a" stay as two separate fields, since no deduplication by name takes place.
  Schema s = Schema().column("a", arrow::int64()).column("a", arrow::utf8());
  const auto& fields = s.arrow_schema()->fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->name(), "a");
  EXPECT_EQ(fields[1]->name(), "a");
  EXPECT_TRUE(fields[1]->nullable());
  EXPECT_TRUE(fields[1]->type()->Equals(arrow::utf8()));
  EXPECT_EQ(fields[1]->metadata(), nullptr);
}

TEST(Schema, ConcatMergesMetadataWithOtherWinning) {
  // Both sides set key "k", to "1" on the left and "2" on the right, so the merged value must be
  // "2"; "m" comes only from the right.
  Schema a(arrow::schema({arrow::field("x", arrow::int32())}, arrow::key_value_metadata({"k"}, {"1"})));
  Schema b(arrow::schema({arrow::field("y", arrow::float64())},
                         arrow::key_value_metadata({"k", "m"}, {"2", "3"})));
  Schema c = a.concat(b);
  ASSERT_EQ(c.arrow_schema()->num_fields(), 2);
  auto meta = c.arrow_schema()->metadata();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->Get("k").ValueOrDie(), "2");
  EXPECT_EQ(meta->Get("m").ValueOrDie(), "3");
  // Inputs unchanged.
  EXPECT_EQ(a.arrow_schema()->metadata()->Get("k").ValueOrDie(), "1");
  EXPECT_EQ(a.arrow_schema()->num_fields(), 1);
}
