#pragma once

#include <atomic>
#include <cstdint>

#include "dorvik_telemetry/facade.hpp"

namespace dorvik_telemetry {

using facade::Level;

// Writes "[LEVEL target] message" lines to standard output, one whole line
// per write.
class StdoutLogger final : public facade::Logger {
 public:
  bool enabled(const facade::Metadata& metadata) const override;
  void log(const facade::Record& record) const override;
  void flush() const override {}
};

extern const StdoutLogger LOGGER;
// 0 before installation, 1 when LOGGER is the facade's logger, 2 when another
// logger held the facade.
extern std::atomic<std::uint8_t> INIT_STATE;

// Verbosity from DDEBUG (when set and valid UTF-8) else DEBUG; unparsable
// values give 0.
std::uint32_t verbosity();
// Parses an unsigned 32-bit decimal with an optional leading '+'; 0 on failure.
std::uint32_t parse_verbosity(const char* text);
Level level_for_verbosity(std::uint32_t verbosity);

// Installs the logger once and sets the maximum level from the environment.
// 0 when this call installed it, 1 when an earlier call did, 2 when another
// logger holds the facade.
int init_from_env();
// Re-reads the verbosity and tells whether a record of `level` is written.
bool enabled(Level level);

}  // namespace dorvik_telemetry
