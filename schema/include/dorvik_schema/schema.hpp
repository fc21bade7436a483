#pragma once

#include <memory>
#include <string>

#include <arrow/type.h>

namespace dorvik_schema {

// A plain value over one columnar schema; builders return new schemas.
class Schema {
 public:
  Schema() : inner_(arrow::schema({})) {}
  explicit Schema(std::shared_ptr<arrow::Schema> inner) : inner_(std::move(inner)) {}

  // This schema plus one nullable field without metadata at the end.
  Schema column(const std::string& name, std::shared_ptr<arrow::DataType> data_type) const;
  // Fields of this then `other` (duplicates kept); metadata merged, `other` wins.
  Schema concat(const Schema& other) const;

  const std::shared_ptr<arrow::Schema>& arrow_schema() const { return inner_; }
  bool operator==(const Schema& other) const { return inner_->Equals(*other.inner_, /*check_metadata=*/true); }

 private:
  std::shared_ptr<arrow::Schema> inner_;
};

}  // namespace dorvik_schema
