/*
 * Renders each error kind as its user-facing text. An Api error shows the displayed status, then
 * the body.
 */
#include "farvelund_sdk/error.hpp"

#include <fmt/format.h>

namespace farvelund_sdk::error {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::EmptyApiKey: return "api key must not be empty";
    case Kind::EmptyBatches: return "record batches must not be empty";
    case Kind::Arrow: return fmt::format("arrow serialization failed: {}", message_);
    case Kind::Http: return fmt::format("request failed: {}", message_);
    case Kind::Api: return fmt::format("api request failed with status {}: {}", status_, message_);
  }
  // Reached only if kind_ holds a value outside the enum; the result is then empty.
  return {};
}

}  // namespace farvelund_sdk::error
