#pragma once

// The operator states that compile builds through one function per op kind,
// for the kinds implemented outside the row, order and reduce operators.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::factory {

using dorvik_error::Result;
using pipeline::StatefulBatchOpPtr;
namespace program = vantu_frontend::frontend::program;

// Each takes the op's pool index (for `opref`) and the op.
Result<StatefulBatchOpPtr> make_join(std::size_t opref, const program::Join& op);
Result<StatefulBatchOpPtr> make_group_by(std::size_t opref, const program::GroupBy& op);
Result<StatefulBatchOpPtr> make_group_reduce(std::size_t opref, const program::GroupReduce& op);
Result<StatefulBatchOpPtr> make_unary_op(std::size_t opref, const program::UnaryOp& op);
Result<StatefulBatchOpPtr> make_binary_op(std::size_t opref, const program::BinaryOp& op);

// Cuts a group_by output batch into key text to table by its
// "dorvik:group_keys" / "dorvik:group_lengths" schema metadata.
Result<std::map<std::string, std::shared_ptr<arrow::RecordBatch>>> split_grouped_output(
    const arrow::RecordBatch& batch);

}  // namespace vantu2::op::factory
