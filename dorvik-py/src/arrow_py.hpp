#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <span>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "binding/ref.hpp"

// Conversion of Arrow data into plain Python objects. Every function builds
// new objects and raises (binding::Raised) on the first failure.
namespace dorvik::arrow_py {

// A dict from column name to list, in schema order (a repeated name keeps
// the first position and the last column's list).
binding::Ref record_batch_to_py_dict(const arrow::RecordBatch& batch);
// The same for a table held in pieces (at least one) of one column layout:
// names from the first piece's schema, each list running over every piece in
// order, with no concatenated copy made.
binding::Ref chunks_to_py_dict(std::span<const arrow::RecordBatch* const> chunks);
// A list with one element per row; None for nulls.
binding::Ref array_to_py_list(const arrow::Array& column);

}  // namespace dorvik::arrow_py
