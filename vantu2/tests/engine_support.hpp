#pragma once

// Builders for the engine tests: arrays from JSON text, batches from named
// columns, a whole run of a program over hand-built batches, and a one-time
// compute-kernel start-up.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "vantu2/pipeline.hpp"
#include "vantu2/runtime.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace engine_support {

namespace program = vantu_frontend::frontend::program;
using program::Program;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

struct Col {
  std::string name;
  std::shared_ptr<arrow::Array> array;
};

inline BatchPtr batch(std::vector<Col> cols, std::shared_ptr<const arrow::KeyValueMetadata> metadata = nullptr) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& c : cols) {
    fields.push_back(arrow::field(c.name, c.array->type(), true));
    arrays.push_back(c.array);
  }
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields, std::move(metadata)), rows, arrays);
}

// The column's elements as one-line text, e.g. [1,null,"a"].
inline std::string text(const std::shared_ptr<arrow::Array>& a) {
  std::string out = "[";
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i) out += ",";
    if (a->IsNull(i)) {
      out += "null";
      continue;
    }
    auto s = a->GetScalar(i).ValueOrDie();
    if (a->type_id() == arrow::Type::STRING) {
      out += "\"" + s->ToString() + "\"";
    } else {
      out += s->ToString();
    }
  }
  return out + "]";
}

inline std::string column_text(const BatchPtr& b, int i) { return text(b->column(i)); }

inline std::vector<std::string> names(const arrow::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields()) out.push_back(f->name());
  return out;
}

template <class T>
T ok(dorvik_error::Result<T> r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().to_string());
  return std::move(*r);
}

// A batch for program input `input`.
struct Feed {
  std::size_t input;
  BatchPtr batch;
};

// compile, create, one pass per feed, finalize, collect; the first error.
inline dorvik_error::Result<vantu2::runtime::Outputs> run(const Program& p, const std::vector<Feed>& feeds) {
  DORVIK_ASSIGN_OR_RETURN(auto artifact, vantu2::pipeline::Artifact::compile(p));
  DORVIK_ASSIGN_OR_RETURN(auto runtime, vantu2::runtime::Runtime::create(std::move(artifact)));
  for (const auto& f : feeds) DORVIK_TRY(runtime.run_batch(f.input, f.batch));
  DORVIK_TRY(runtime.finalize());
  return runtime.collect_output();
}

// The one batch of output `name` of a successful run.
inline BatchPtr output(const Program& p, const std::vector<Feed>& feeds, const std::string& name) {
  auto outputs = ok(run(p, feeds));
  auto it = outputs.find(name);
  if (it == outputs.end()) throw std::runtime_error("no output " + name);
  return it->second.batch();
}

// The error text of a failed run.
inline std::string run_error(const Program& p, const std::vector<Feed>& feeds) {
  auto r = run(p, feeds);
  if (r) return "<no error>";
  return r.error().to_string();
}

class ComputeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(arrow::compute::Initialize().ok()); }
};

inline const bool kComputeRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new ComputeEnvironment);
  return true;
}();

}  // namespace engine_support
