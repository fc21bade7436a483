#pragma once

// The process-wide logging facade: one installable logger and a maximum
// level. Every log record of the process goes through here.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dorvik_telemetry::facade {

// Ordered by growing verbosity; a record is written when its level is at or
// below the maximum level.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);

struct Metadata {
  Level level;
  std::string_view target;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(const Metadata& metadata) const = 0;
  virtual void log(const Record& record) const = 0;
  virtual void flush() const = 0;
};

// Installs `logger` if none is installed yet; false when one already is.
bool set_logger(const Logger* logger);
const Logger* logger();

void set_max_level(Level level);
Level max_level();

// Hands a record to the installed logger (dropped when none is installed or
// the level is above the maximum).
void log(Level level, std::string_view target, std::string_view message);

template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (level > max_level() || logger() == nullptr) return;
  log(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace dorvik_telemetry::facade
