/*
 * Holds a list of readers in index order and serves schema and description queries on any one of
 * them. realize() compiles a program, creates a runtime, and streams each reader into the program
 * input with the same index. It then finalizes the runtime, collects the outputs and gives
 * one-column tables their output's name. Readers are only borrowed for streaming, so the same
 * frame can be described or realized again after a realize call fails.
 */
#include "dorvik_interface_onceframe/onceframe.hpp"

#include <utility>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "dorvik_error/interrupt.hpp"
#include "dorvik_telemetry/telemetry.hpp"
#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/type_name.hpp"

namespace dorvik_interface_onceframe {

using dorvik_error::Error;
using dorvik_error::fail;

OnceFrame OnceFrame::create(OnceReaderPtr reader) {
  OnceFrame frame;
  frame.readers_.push_back(std::move(reader));
  return frame;
}

// Rvalue-qualified so calls can chain on a temporary, as in create(a).with_reader(b); the frame is
// moved into the result.
OnceFrame OnceFrame::with_reader(OnceReaderPtr reader) && {
  readers_.push_back(std::move(reader));
  return std::move(*this);
}

void OnceFrame::add_reader(OnceReaderPtr reader) { readers_.push_back(std::move(reader)); }

Result<dorvik_schema::Schema> OnceFrame::schema(std::optional<std::size_t> index) const {
  const std::size_t i = index.value_or(0);
  // An index at or past the reader count fails with reader_is_void; with no index, reader 0 is
  // used.
  if (i >= readers_.size()) return fail(Error::reader_is_void());
  DORVIK_ASSIGN_OR_RETURN(dorvik_reader::SchemaPtr s, readers_[i]->schema());
  // The fields are shared; the metadata map is this schema's own copy.
  std::shared_ptr<const arrow::KeyValueMetadata> metadata;
  // Only a present metadata map is copied; a schema without metadata stays without.
  if (s->metadata()) metadata = s->metadata()->Copy();
  return dorvik_schema::Schema(arrow::schema(s->fields(), std::move(metadata)));
}

Result<dorvik_schema::Schema> OnceFrame::schema_of_columns(const std::vector<std::string>& columns,
                                                           std::optional<std::size_t> index) const {
  const std::size_t i = index.value_or(0);
  if (i >= readers_.size()) return fail(Error::reader_is_void());
  DORVIK_ASSIGN_OR_RETURN(dorvik_reader::SchemaPtr s, readers_[i]->schema());
  arrow::FieldVector fields;
  fields.reserve(columns.size());
  for (const auto& name : columns) {
    std::shared_ptr<arrow::Field> found;
    // Linear search by exact name. The first match wins, and a repeated request yields the field
    // again.
    for (const auto& f : s->fields()) {
      if (f->name() == name) {
        found = f;
        break;
      }
    }
    if (!found) {
      // The library's own not-found message names the field and lists the schema.
      auto lookup = arrow::FieldRef(name).GetOne(*s);
      // If the library lookup somehow succeeds where the search failed, a fixed message naming the
      // field is used instead.
      if (lookup.ok()) return fail(Error::arrow("Schema error: field not found: " + name));
      return fail(Error::arrow(lookup.status()));
    }
    // Each field is rebuilt with its name, type, nullability and field metadata, and the result
    // schema has no schema-level metadata.
    fields.push_back(arrow::field(found->name(), found->type(), found->nullable(), found->metadata()));
  }
  return dorvik_schema::Schema(arrow::schema(std::move(fields)));
}

Result<std::string> OnceFrame::describe(std::optional<std::size_t> index) const {
  DORVIK_ASSIGN_OR_RETURN(dorvik_schema::Schema s, schema(index));
  const auto& fields = s.arrow_schema()->fields();
  if (fields.empty()) return std::string("OnceFrame {}");
  std::string body;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The first field follows the opening brace's "\n  ", and each later field is separated by "\n
    // ".
    if (i > 0) body += "\n  ";
    body += fmt::format("{} {}{}", fields[i]->name(), vantu_frontend::frontend::type_name::type_name(*fields[i]->type()),
                        fields[i]->nullable() ? "?" : "");
  }
  return fmt::format("OnceFrame {{\n  {}\n}}", body);
}

Result<RealizedOnceFrame> OnceFrame::realize(vantu_frontend::frontend::program::Program program,
                                             const std::optional<std::vector<RenameMap>>& rename) {
  dorvik_telemetry::init_from_env();
  DORVIK_ASSIGN_OR_RETURN(vantu2::pipeline::Artifact artifact, vantu2::pipeline::Artifact::compile(std::move(program)));
  DORVIK_ASSIGN_OR_RETURN(vantu2::runtime::Runtime runtime, vantu2::runtime::Runtime::create(std::move(artifact)));
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    // A rename list shorter than the reader list leaves the remaining readers unmapped (nullptr).
    const RenameMap* map = (rename && rename->size() > i) ? &(*rename)[i] : nullptr;
    DORVIK_TRY(realize::stream_input_batches(runtime, *readers_[i], i, map));
    // Besides the per-batch check inside streaming, the interrupt is also checked after each
    // reader finishes.
    if (dorvik_error::interrupt::requested()) return fail(dorvik_error::interrupt::error());
  }
  DORVIK_TRY(runtime.finalize());
  DORVIK_ASSIGN_OR_RETURN(Outputs outputs, runtime.collect_output());
  Outputs renamed;
  for (auto& [name, value] : outputs) {
    // Renaming happens after collection, so the runtime's own output names are the keys.
    renamed.emplace(name, rename_output_value(name, std::move(value)));
  }
  return RealizedOnceFrame(std::move(renamed));
}

OutputValue rename_output_value(const std::string& name, OutputValue value) {
  // Grouped outputs are returned unchanged, as are batches with more than one column or a null
  // first piece.
  if (!value.is_batch()) return value;
  const auto& pieces = value.chunks();
  const auto& first = pieces.front();
  if (first == nullptr || first->num_columns() != 1) return value;
  // Every piece takes the first piece's column type and nullability under
  // the new name (collection checked that the pieces line up with it).
  const auto& field = first->schema()->field(0);
  // The new schema has no metadata, so any metadata on the source batch is dropped.
  auto schema = arrow::schema({arrow::field(name, field->type(), field->nullable())});
  vantu2::runtimedb::BatchList renamed;
  renamed.reserve(pieces.size());
  for (const auto& piece : pieces) {
    auto one = arrow::RecordBatch::Make(schema, piece->num_rows(), {piece->column(0)});
    // If any piece cannot be rebuilt, the value is returned unrenamed.
    if (one == nullptr) return value;
    renamed.push_back(std::move(one));
  }
  return OutputValue::from_chunks(std::move(renamed));
}

}  // namespace dorvik_interface_onceframe
