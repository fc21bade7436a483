/*
 * Builds small Arrow tables with a fixed pattern and writes them to Parquet files for the reader
 * tests. sample_table gives the rows the tests later compare with what the reader returns.
 * write_parquet stores a table with a chosen codec and row-group size, and throws when the write
 * fails, so a test stops before it reads a broken file.
 */
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

namespace dorvik_test {

// A table of `rows` rows: id (int64), name (string, null every 5th row),
// value (double).
inline std::shared_ptr<arrow::Table> sample_table(int64_t rows, int64_t from = 0) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder values;
  for (int64_t i = from; i < from + rows; ++i) {
    (void)ids.Append(i);
    // Rows whose index ends in 4 or 9 get a null name; with from = 0 and 10 rows, those are rows 4
    // and 9.
    if (i % 5 == 4) (void)names.AppendNull(); else (void)names.Append("name" + std::to_string(i));
    (void)values.Append(static_cast<double>(i) * 0.5);
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("value", arrow::float64())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(),
                                     values.Finish().ValueOrDie()});
}

inline void write_parquet(const std::string& path, const arrow::Table& table, arrow::Compression::type codec,
                          int64_t row_group_rows) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  auto properties = parquet::WriterProperties::Builder().compression(codec)->build();
  // row_group_rows caps each row group, so 10 rows at 3 are written as groups of 3, 3, 3 and 1.
  auto st = parquet::arrow::WriteTable(table, arrow::default_memory_pool(), out, row_group_rows, properties);
  if (!st.ok()) throw std::runtime_error(st.ToString());
  (void)out->Close();
}

}  // namespace dorvik_test
