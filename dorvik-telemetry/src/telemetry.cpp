/*
 * Installs StdoutLogger into the facade once per process and writes each record as one whole line
 * to standard output under a mutex. The maximum level comes from the DDEBUG or DEBUG environment
 * variable. install_once records in INIT_STATE whether this logger won the facade. init_from_env
 * and enabled change the maximum level only when it did, and enabled re-reads the environment on
 * every call.
 */
#include "dorvik_telemetry/telemetry.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

namespace dorvik_telemetry {

const StdoutLogger LOGGER;
std::atomic<std::uint8_t> INIT_STATE{0};

namespace {

std::once_flag INIT_LOGGER;

// Rejects overlong encodings, surrogates and values above 0x10FFFF; for example 0xC0 0x80 decodes
// to 0 with one extra byte, which is below 0x80, so the string fails.
bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned char c = *p;
    int extra;
    std::uint32_t cp;
    if (c < 0x80) { ++p; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // A sequence cut short stops at the terminator, because 0 is not a continuation byte.
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// Returns true when this call performed the installation.
bool install_once() {
  bool installed_now = false;
  // call_once runs the lambda in exactly one caller; concurrent callers wait for it to finish and
  // then see installed_now still false.
  std::call_once(INIT_LOGGER, [&] {
    INIT_STATE.store(facade::set_logger(&LOGGER) ? 1 : 2);
    installed_now = true;
  });
  return installed_now;
}

void write_whole(const std::string& line) {
  // One write per line so concurrent lines never interleave.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Flushes buffered stdio output first so that text printed earlier through stdout comes out
  // before this line.
  std::fflush(stdout);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      // An interrupted write is retried; any other error drops the rest of the line without
      // reporting it.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint32_t parse_verbosity(const char* text) {
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return 0;
  std::uint64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    // Checked after every digit, so the 64-bit accumulator cannot overflow: "4294967296" returns 0
    // while "4294967295" is kept.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t verbosity() {
  const char* d = std::getenv("DDEBUG");
  // A set, valid DDEBUG wins even when it does not parse, so DEBUG is then not read at all.
  if (d != nullptr && valid_utf8(d)) return parse_verbosity(d);
  const char* e = std::getenv("DEBUG");
  if (e != nullptr && valid_utf8(e)) return parse_verbosity(e);
  return 0;
}

Level level_for_verbosity(std::uint32_t v) {
  switch (v) {
    case 0: return Level::Off;
    case 1: return Level::Info;
    case 2: return Level::Debug;
    // Every verbosity of 3 or more gives Trace.
    default: return Level::Trace;
  }
}

int init_from_env() {
  bool now = install_once();
  // When another logger holds the facade, the maximum level is left untouched and 2 is returned.
  if (INIT_STATE.load() != 1) return 2;
  facade::set_max_level(level_for_verbosity(verbosity()));
  return now ? 0 : 1;
}

bool enabled(Level level) {
  install_once();
  if (INIT_STATE.load() == 1) facade::set_max_level(level_for_verbosity(verbosity()));
  return level != Level::Off && level <= facade::max_level();
}

bool StdoutLogger::enabled(const facade::Metadata& metadata) const {
  return metadata.level != Level::Off && metadata.level <= facade::max_level();
}

void StdoutLogger::log(const facade::Record& record) const {
  if (!enabled(facade::Metadata{record.level, record.target})) return;
  std::string line;
  line.reserve(record.target.size() + record.message.size() + 16);
  line += '[';
  line += facade::level_name(record.level);
  line += ' ';
  line += record.target;
  line += "] ";
  line += record.message;
  line += '\n';
  write_whole(line);
}

}  // namespace dorvik_telemetry
