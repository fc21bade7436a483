#pragma once

// The join operator. It mirrors the histories of its four inputs (left,
// right and their key ops), so it sees every batch they produced. An Inner
// join emits pass by pass: new left rows against all right rows, then old
// left rows against new right rows, so every pair of batches meets once. The
// other kinds join everything once, at the end of the input.

#include <cstddef>
#include <memory>
#include <optional>

#include "dorvik_error/error.hpp"
#include "vantu2/op/join_kernel.hpp"
#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::join {

class JoinBatchOp final : public pipeline::StatefulBatchOp {
 public:
  JoinBatchOp(std::size_t opref, const vantu_frontend::frontend::program::Join& op);
  ~JoinBatchOp() override;
  JoinBatchOp(JoinBatchOp&&) noexcept;
  JoinBatchOp& operator=(JoinBatchOp&&) noexcept;

  std::size_t opref() const override { return opref_; }
  dorvik_error::Result<std::optional<pipeline::BatchList>> consume(const pipeline::RuntimeDB& db) override;
  dorvik_error::Result<pipeline::BatchList> finalize() override;

 private:
  std::size_t opref_;
  std::size_t left_;
  std::size_t right_;
  std::size_t left_on_;
  std::size_t right_on_;
  JoinKind kind_;
  pipeline::BatchList left_batches_;
  pipeline::BatchList right_batches_;
  pipeline::BatchList left_on_batches_;
  pipeline::BatchList right_on_batches_;
  std::size_t left_seen_ = 0;
  std::size_t right_seen_ = 0;

  // An Inner join keeps hash indices of both sides across passes and
  // probes only the new rows; it joins whole ranges again (and from then
  // on always) where a merge could fail or keys compare only as text.
  struct Incremental;
  std::unique_ptr<Incremental> incremental_;
  bool incremental_off_ = false;
  // The pass's batches, or nothing when this pass needs the range joins.
  dorvik_error::Result<std::optional<std::optional<pipeline::BatchList>>> consume_incremental();
};

}  // namespace vantu2::op::join
