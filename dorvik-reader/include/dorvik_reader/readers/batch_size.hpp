#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dorvik_error/error.hpp"

namespace dorvik_reader::readers::batch_size {

inline constexpr std::size_t kDefaultBatchSize = 65536;

// An unsigned decimal of at most 32 bits with an optional leading "+",
// surrounding Unicode white space ignored; anything else is nothing.
std::optional<std::size_t> parse_batch_size(std::string_view text);

// BATCH, else DORVIK_BATCH_SIZE, else `default_size`. A variable that is
// unset, not valid UTF-8 or not a number counts as unset. 0 means one merged
// batch per file.
std::size_t resolve_batch_size(std::size_t default_size);

// The decoders count rows in signed 64 bits: a batch size beyond that
// fails with a reader error that names it.
dorvik_error::Result<std::int64_t> usable_batch_size(std::size_t size);
dorvik_error::Error batch_size_too_large(std::uint64_t size);

}  // namespace dorvik_reader::readers::batch_size
