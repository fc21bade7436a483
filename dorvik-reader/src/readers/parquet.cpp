#include "dorvik_reader/readers/parquet.hpp"

#include <exception>
#include <numeric>
#include <optional>

#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/util/thread_pool.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>

#include "dorvik_enhanced_reader/parse.hpp"
#include "dorvik_enhanced_reader/source.hpp"
#include "dorvik_error/interrupt.hpp"
#include "dorvik_reader/readers/stream.hpp"
#include "mapped.hpp"
#include "rebatch.hpp"

namespace dorvik_reader::readers::parquet {

namespace er = dorvik_enhanced_reader;
namespace pq = ::parquet::arrow;
using dorvik_error::fail;

namespace {

// Row groups decoded ahead of the one being handed on. A whole-file read
// only copies each decoded group into the merged batch, which keeps up with
// one group decoded ahead; more would only hold more groups at once.
constexpr int64_t kReadaheadGroups = 2;
constexpr int64_t kMergeReadaheadGroups = 1;

Error parquet_error(std::string_view message) { return Error::reader(fmt::format("parquet error: {}", message)); }

std::string schema_text(const arrow::Schema& schema) {
  std::string out;
  for (const auto& field : schema.fields()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", field->name(), field->type()->ToString());
  }
  return out;
}

// Whether two types differ at most in which of their nested fields may hold
// nulls.
bool same_but_nullability(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.id() != b.id() || a.num_fields() != b.num_fields()) return false;
  switch (a.id()) {
    case arrow::Type::STRUCT:
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      break;
    case arrow::Type::FIXED_SIZE_LIST:
      if (static_cast<const arrow::FixedSizeListType&>(a).list_size() !=
          static_cast<const arrow::FixedSizeListType&>(b).list_size()) {
        return false;
      }
      break;
    case arrow::Type::MAP:
      if (static_cast<const arrow::MapType&>(a).keys_sorted() != static_cast<const arrow::MapType&>(b).keys_sorted()) {
        return false;
      }
      break;
    default:
      return a.Equals(b);
  }
  for (int i = 0; i < a.num_fields(); ++i) {
    if (a.field(i)->name() != b.field(i)->name() || !same_but_nullability(*a.field(i)->type(), *b.field(i)->type())) {
      return false;
    }
  }
  return true;
}

// The type of a column that holds the values of both `a` and `b` (which
// differ at most in nested nullability): a nested field may hold nulls where
// either allows them.
std::shared_ptr<arrow::DataType> widened_type(const std::shared_ptr<arrow::DataType>& a,
                                              const std::shared_ptr<arrow::DataType>& b);

std::shared_ptr<arrow::Field> widened_field(const std::shared_ptr<arrow::Field>& a,
                                            const std::shared_ptr<arrow::Field>& b) {
  auto type = widened_type(a->type(), b->type());
  const bool nullable = a->nullable() || b->nullable();
  if (type == a->type() && nullable == a->nullable()) return a;
  return arrow::field(a->name(), std::move(type), nullable, a->metadata());
}

std::shared_ptr<arrow::DataType> widened_type(const std::shared_ptr<arrow::DataType>& a,
                                              const std::shared_ptr<arrow::DataType>& b) {
  if (a->num_fields() == 0 || a->Equals(*b)) return a;
  arrow::FieldVector fields;
  for (int i = 0; i < a->num_fields(); ++i) fields.push_back(widened_field(a->field(i), b->field(i)));
  switch (a->id()) {
    case arrow::Type::STRUCT:
      return arrow::struct_(std::move(fields));
    case arrow::Type::LIST:
      return arrow::list(fields[0]);
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(fields[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(fields[0], static_cast<const arrow::FixedSizeListType&>(*a).list_size());
    case arrow::Type::MAP: {
      auto made = arrow::MapType::Make(fields[0], static_cast<const arrow::MapType&>(*a).keys_sorted());
      return made.ok() ? *made : a;
    }
    default:
      return a;
  }
}

// The schema under which every file's batches are handed on: the first
// file's, with each column that may hold nulls in any file marked so (down
// to nested fields). Nothing when a file differs from the first in more
// than nullability.
std::optional<SchemaPtr> widened_schema(const arrow::Schema& widened, const arrow::Schema& later) {
  if (later.num_fields() != widened.num_fields()) return std::nullopt;
  arrow::FieldVector fields;
  for (int i = 0; i < later.num_fields(); ++i) {
    const auto& mine = widened.field(i);
    const auto& theirs = later.field(i);
    if (mine->name() != theirs->name() || !same_but_nullability(*mine->type(), *theirs->type())) return std::nullopt;
    fields.push_back(widened_field(mine, theirs));
  }
  return arrow::schema(std::move(fields), widened.metadata());
}

// A batch of one file under the widened schema: columns whose type differs
// only in nested nullability are viewed under the widened type (same
// buffers).
Result<RecordBatchPtr> relabeled(const RecordBatchPtr& batch, const SchemaPtr& schema) {
  arrow::ArrayVector columns = batch->columns();
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& type = schema->field(i)->type();
    auto& column = columns[static_cast<size_t>(i)];
    if (column->type()->Equals(*type)) continue;
    auto viewed = column->View(type);
    if (!viewed.ok()) return fail(parquet_error(viewed.status().message()));
    column = *std::move(viewed);
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

// Decoding runs ahead on the CPU pool. A read that ends before its file does
// (a failure, a stop asked by the consumer) waits for that work, so that
// nothing reads the file once the call has returned.
class DecodingSettles {
 public:
  ~DecodingSettles() {
    if (!done) arrow::internal::GetCpuThreadPool()->WaitForIdle();
  }
  bool done = false;
};

}  // namespace

Result<std::unique_ptr<ParquetReader>> ParquetReader::from_uris(std::vector<std::string> uris) {
  if (uris.empty()) return fail(Error::reader_is_void());
  return std::unique_ptr<ParquetReader>(new ParquetReader(std::move(uris)));
}

Result<std::shared_ptr<arrow::Buffer>> ParquetReader::bytes_cached() const {
  if (auto cached = first_bytes_.get()) return *cached;
  DORVIK_ASSIGN_OR_RETURN(std::string bytes, er::autoread_to_bytes(uris_.front()));
  return first_bytes_.set_if_empty(arrow::Buffer::FromString(std::move(bytes)));
}

namespace {

// Opens one location for the columnar library's Parquet reader.
// A local file is read from a map of it, which `mapped` (when given) gets.
Result<std::unique_ptr<pq::FileReader>> open_location(const ParquetReader& owner, const std::string& location,
                                                      std::size_t rows,
                                                      std::shared_ptr<arrow::Buffer>* mapped = nullptr) {
  DORVIK_ASSIGN_OR_RETURN(std::optional<std::string> path, er::parse::local_path(location));
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  if (path) {
    DORVIK_ASSIGN_OR_RETURN(file, er::open_file(*path));
    // Mapped, the column chunks are decoded from the page cache in place
    // instead of being copied into fresh buffers first.
    if (auto map = map_file(*path)) {
      file = std::make_shared<arrow::io::BufferReader>(map);
      if (mapped) *mapped = std::move(map);
    }
  } else if (location == owner.uris().front()) {
    DORVIK_ASSIGN_OR_RETURN(auto bytes, owner.bytes_cached());
    file = std::make_shared<arrow::io::BufferReader>(std::move(bytes));
  } else {
    DORVIK_ASSIGN_OR_RETURN(std::string bytes, er::autoread_to_bytes(location));
    file = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(std::move(bytes)));
  }
  try {
    pq::FileReaderBuilder builder;
    auto st = builder.Open(std::move(file));
    if (!st.ok()) return fail(parquet_error(st.message()));
    ::parquet::ArrowReaderProperties properties;
    // Merge mode (0) concatenates every batch of the file anyway: decoding
    // it one row per batch would only cost a batch per row.
    const std::size_t decode_rows = rows == 0 ? batch_size::kDefaultBatchSize : rows;
    properties.set_batch_size(static_cast<int64_t>(decode_rows));
    properties.set_use_threads(true);
    properties.set_pre_buffer(true);
    auto reader = builder.properties(properties)->Build();
    if (!reader.ok()) return fail(parquet_error(reader.status().message()));
    return *std::move(reader);
  } catch (const std::exception& e) {
    return fail(parquet_error(e.what()));
  }
}

Result<SchemaPtr> schema_of(pq::FileReader& reader) {
  SchemaPtr schema;
  auto st = reader.GetSchema(&schema);
  if (!st.ok()) return fail(parquet_error(st.message()));
  return schema;
}

// One location of a reader, opened.
struct Opened {
  std::string location;
  std::unique_ptr<pq::FileReader> file;  // null once its schema is taken, unless kept open
  std::shared_ptr<arrow::Buffer> mapped;
  SchemaPtr schema;
  Result<void> status;  // why it could not be read
};

// Every location of `owner`, opened in order: files that differ only in
// nullability are all read under one schema, which may hold nulls wherever
// any file may. A file that fails to open, or whose schema differs in more,
// ends the list with its failure, and nothing after it is opened.
struct OpenedAll {
  std::vector<Opened> files;
  SchemaPtr widened;  // over the files before a failure

  // The failure that ends the list, if any.
  Result<void>* failure() { return files.empty() || files.back().status ? nullptr : &files.back().status; }
};

OpenedAll open_all(const ParquetReader& owner, std::size_t rows, bool keep_open) {
  OpenedAll all;
  SchemaPtr first_schema;
  for (const std::string& location : owner.uris()) {
    Opened& one = all.files.emplace_back(Opened{location, nullptr, nullptr, nullptr, {}});
    auto file = open_location(owner, location, rows, keep_open ? &one.mapped : nullptr);
    if (!file) {
      one.status = fail(std::move(file).error());
      break;
    }
    auto schema = schema_of(**file);
    if (!schema) {
      one.status = fail(std::move(schema).error());
      break;
    }
    if (keep_open) one.file = *std::move(file);
    one.schema = *std::move(schema);
    if (!first_schema) {
      first_schema = all.widened = one.schema;
    } else if (!one.schema->Equals(*first_schema, /*check_metadata=*/false)) {
      auto wider = widened_schema(*all.widened, *one.schema);
      if (!wider) {
        one.status = fail(Error::reader(fmt::format("Parquet file `{}` has the schema [{}], which differs from the first file's [{}]",
                                                    location, schema_text(*one.schema), schema_text(*first_schema))));
        break;
      }
      all.widened = *std::move(wider);
    }
  }
  return all;
}

}  // namespace

// The schema of the batches a read hands on: every file is opened (a remote
// file after the first is downloaded for it). A file that cannot be read
// fails the read when its turn comes; until then the files before it are
// handed on under their own widened schema, which is the one given here, but
// not kept: the file may be readable next time.
Result<SchemaPtr> ParquetReader::schema() const {
  if (auto cached = schema_.get()) return *cached;
  OpenedAll all = open_all(*this, batch_size_, /*keep_open=*/false);
  if (Result<void>* failure = all.failure()) {
    if (all.files.size() == 1 || dorvik_error::interrupt::requested()) return fail(std::move(*failure).error());
    return all.widened;
  }
  return schema_.set_if_empty(std::move(all.widened));
}

Result<void> ParquetReader::read_stream(const BatchCallback& callback) {
  const std::size_t size =
      batch_fixed_ ? batch_size_ : (batch_size_ = batch_size::resolve_batch_size(batch_size::kDefaultBatchSize));
  DORVIK_TRY(batch_size::usable_batch_size(size));
  std::size_t counter = 0;
  bool delivered = false;
  if (uris_.empty()) return fail(Error::reader_is_void());
  // Every file is opened before the first batch is handed on, so that all
  // are handed on under one schema. A file that fails to open, or whose
  // schema differs in more than nullability, fails the read when its turn
  // comes, after the files before it were handed on.
  OpenedAll all = open_all(*this, size, /*keep_open=*/true);
  const SchemaPtr& widened = all.widened;
  for (auto& [location, file, mapped, schema, status] : all.files) {
    if (!status) return std::move(status);
    // Set when the file's batches are handed on under the widened schema.
    SchemaPtr relabel;
    if (!schema->Equals(*widened, /*check_metadata=*/false)) relabel = arrow::schema(widened->fields(), schema->metadata());
    // Row groups are decoded ahead on the CPU pool, several at a time.
    std::function<arrow::Future<RecordBatchPtr>()> batches;
    std::shared_ptr<pq::FileReader> shared = std::move(file);
    // The rows and the bytes of each row group: the pages of a mapped row
    // group leave the process once its rows are decoded.
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> group_spans;
    std::size_t next_group = 0;
    int64_t rows_decoded = 0;
    int64_t file_rows = 0;
    try {
      const auto metadata = shared->parquet_reader()->metadata();
      file_rows = metadata->num_rows();
      int64_t rows_before = 0;
      for (int g = 0; mapped && g < metadata->num_row_groups(); ++g) {
        const auto group = metadata->RowGroup(g);
        int64_t lo = INT64_MAX;
        int64_t hi = 0;
        for (int c = 0; c < group->num_columns(); ++c) {
          const auto chunk = group->ColumnChunk(c);
          int64_t start = chunk->data_page_offset();
          if (chunk->has_dictionary_page()) start = std::min(start, chunk->dictionary_page_offset());
          lo = std::min(lo, start);
          hi = std::max(hi, start + chunk->total_compressed_size());
        }
        rows_before += group->num_rows();
        if (lo < hi && hi <= mapped->size()) group_spans.push_back({rows_before, {lo, hi}});
        else group_spans.push_back({rows_before, {0, 0}});
      }
      std::vector<int> groups(static_cast<size_t>(metadata->num_row_groups()));
      std::iota(groups.begin(), groups.end(), 0);
      std::vector<int> columns(static_cast<size_t>(metadata->num_columns()));
      std::iota(columns.begin(), columns.end(), 0);
      int64_t group_rows = 0;
      for (int g = 0; g < metadata->num_row_groups(); ++g) {
        group_rows = std::max(group_rows, metadata->RowGroup(g)->num_rows());
      }
      auto made = shared->GetRecordBatchGenerator(shared, groups, columns, arrow::internal::GetCpuThreadPool(),
                                                  (size == 0 ? kMergeReadaheadGroups : kReadaheadGroups) * group_rows);
      if (!made.ok()) return fail(parquet_error(made.status().message()));
      batches = *std::move(made);
    } catch (const std::exception& e) {
      return fail(parquet_error(e.what()));
    }
    BatchSource decoded = [&]() -> Result<RecordBatchPtr> {
      try {
        auto pending = batches();
        arrow::Result<RecordBatchPtr> next = pending.result();
        if (!next.ok()) return fail(parquet_error(next.status().message()));
        RecordBatchPtr batch = *next;
        arrow::Status st;
        // String column chunks are not checked for UTF-8 by the decoder.
        if (batch) st = validate_text(*batch);
        if (!st.ok()) return fail(parquet_error(st.message()));
        if (batch && relabel) {
          DORVIK_ASSIGN_OR_RETURN(batch, relabeled(batch, relabel));
        }
        if (batch) rows_decoded += batch->num_rows();
        while (next_group < group_spans.size() && (!batch || rows_decoded >= group_spans[next_group].first)) {
          const auto [lo, hi] = group_spans[next_group++].second;
          if (hi > lo) release_pages(mapped->data() + lo, mapped->data() + hi);
          // The decoded groups handed on before are mostly freed by now:
          // give their pages back instead of letting the pool keep them.
          arrow::default_memory_pool()->ReleaseUnused();
        }
        return batch;
      } catch (const std::exception& e) {
        return fail(parquet_error(e.what()));
      }
    };
    DecodingSettles settles;
    if (size == 0) {
      DORVIK_TRY(stream_record_batches("parquet", counter, delivered, true, decoded, callback, file_rows));
    } else {
      Rebatcher rebatcher(decoded, static_cast<int64_t>(size));
      DORVIK_TRY(stream_record_batches("parquet", counter, delivered, false, rebatcher.as_source(), callback));
    }
    settles.done = true;
    mapped.reset();
  }
  if (!delivered) return fail(Error::reader_is_void());
  return {};
}

Result<dorvik_dataframe::DataFrame> ParquetReader::read() { return dataframe_from_stream(*this); }

}  // namespace dorvik_reader::readers::parquet
