/*
 * Keeps the installed logger and the maximum level in two process-wide atomics. set_logger
 * installs a logger at most once, by compare-and-swap from null. log drops a record by level
 * first, then asks the logger's own enabled check, and hands it a Record that borrows the caller's
 * strings for the duration of the call.
 */
#include "dorvik_telemetry/facade.hpp"

#include <atomic>

namespace dorvik_telemetry::facade {

namespace {
std::atomic<const Logger*> g_logger{nullptr};
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool set_logger(const Logger* logger) {
  const Logger* expected = nullptr;
  // A later call fails because expected (null) no longer matches, so the first logger installed
  // stays in place.
  return g_logger.compare_exchange_strong(expected, logger);
}

const Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_max_level(Level level) { g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void log(Level level, std::string_view target, std::string_view message) {
  // Off is rejected on its own because Off is 0: with the maximum at Trace, an Off record would
  // otherwise pass the <= test.
  if (level == Level::Off || level > max_level()) return;
  const Logger* l = logger();
  if (l == nullptr) return;
  Record record{level, target, message};
  if (l->enabled(Metadata{level, target})) l->log(record);
}

}  // namespace dorvik_telemetry::facade
