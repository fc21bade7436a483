#pragma once

// Building and concatenating record batches the way the engine's operators
// need them.

#include <memory>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"

namespace vantu2::batch {

using dorvik_error::Result;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using BatchList = std::vector<BatchPtr>;

// A batch whose row count is that of its columns. No column fails (there is
// no row count to take), as do columns of unequal length, columns whose type
// differs from their field's, and nulls under a non-nullable field.
Result<BatchPtr> make_batch(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::Array>> columns);

// The batches (at least one) concatenated in order under the schema of the
// first; one batch is returned as it is. Batches whose columns do not line up
// with the first one's fail with an Arrow error. Batches without columns add
// up their row counts.
Result<BatchPtr> concat_batches(const BatchList& batches);

}  // namespace vantu2::batch
