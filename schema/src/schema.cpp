/*
 * Builds new schemas from existing ones without changing them. column wraps one nullable field in
 * a one-field schema and hands it to concat, which joins the field lists in order and merges the
 * schema-level metadata.
 */
#include "dorvik_schema/schema.hpp"

#include <arrow/util/key_value_metadata.h>

namespace dorvik_schema {

Schema Schema::column(const std::string& name, std::shared_ptr<arrow::DataType> data_type) const {
  // The one-field schema has no metadata, so the result keeps this schema's metadata unchanged.
  return concat(Schema(arrow::schema({arrow::field(name, std::move(data_type), /*nullable=*/true)})));
}

Schema Schema::concat(const Schema& other) const {
  arrow::FieldVector fields = inner_->fields();
  for (const auto& f : other.inner_->fields()) fields.push_back(f);

  std::shared_ptr<const arrow::KeyValueMetadata> meta;
  const auto& mine = inner_->metadata();
  const auto& theirs = other.inner_->metadata();
  // Metadata is built only when a side has some, so two schemas without metadata give one without.
  // Copying leaves this schema's metadata untouched, and Set then replaces equal keys so that
  // other wins.
  if (mine || theirs) {
    auto merged = mine ? mine->Copy() : std::make_shared<arrow::KeyValueMetadata>();
    if (theirs) {
      for (int64_t i = 0; i < theirs->size(); ++i) {
        (void)merged->Set(theirs->key(i), theirs->value(i));
      }
    }
    meta = merged;
  }
  return Schema(arrow::schema(std::move(fields), std::move(meta)));
}

}  // namespace dorvik_schema
