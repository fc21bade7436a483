/*
 * Classifies single text cells into one kind flag each (boolean, integer, float, date, timestamp
 * of some precision, or text) with hand-written pattern checks, and maps a column's set of seen
 * flags to one Arrow type. classify returns one flag per cell; ColumnInference::data_type reads
 * `seen` as a bitmask and picks the narrowest type that holds every flag in it. Any text flag, or
 * no flag at all, gives utf8, and so does a mix of kinds that fit no single type.
 */
#include "dorvik_reader/readers/csv_infer.hpp"

#include <charconv>

namespace dorvik_reader::readers::csv_infer {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::size_t count_digits(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i - from;
}

// [eE][-+]?\d+ running to the end of `s`, starting at `i`.
bool exponent_to_end(std::string_view s, std::size_t i) {
  // With i at the 'e', "e-07" passes, while "e" and "e+" fail because no digit follows.
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t d = count_digits(s, i);
  return d > 0 && i + d == s.size();
}

bool digits_at(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

std::uint16_t classify_temporal(std::string_view s) {
  const std::size_t n = s.size();
  // The n >= 10 test comes first so that digits_at never reads past the end; the shape checked is
  // four digits, '-', two digits, '-', two digits.
  if (n < 10 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' || !digits_at(s, 8, 2)) {
    return kText;
  }
  if (n == 10) return kDate;
  if (n < 19 || (s[10] != 'T' && s[10] != ' ') || !digits_at(s, 11, 2) || s[13] != ':' || !digits_at(s, 14, 2) ||
      s[16] != ':' || !digits_at(s, 17, 2)) {
    return kText;
  }
  if (n == 19) return kTimestampS;
  if (s[19] != '.') return kText;
  const std::size_t frac = n - 20;
  // For example ".123456" leaves frac 6 and gives kTimestampUs; a bare "." or a non-digit after it
  // gives text.
  if (frac == 0 || count_digits(s, 20) != frac) return kText;
  if (frac <= 3) return kTimestampMs;
  if (frac <= 6) return kTimestampUs;
  if (frac <= 9) return kTimestampNs;
  return kText;
}

}  // namespace

std::uint16_t classify(std::string_view s) {
  // An empty cell gives 0, so it adds no flag to a column.
  if (s.empty()) return 0;
  if (equals_ignoring_case(s, "true") || equals_ignoring_case(s, "false")) return kBoolean;
  const std::size_t sign = s[0] == '-' ? 1 : 0;
  const std::size_t whole = count_digits(s, sign);
  std::size_t i = sign + whole;
  // Only an optional '-' followed by digits reaches here: "-12" has sign 1 and whole 2, so i is 3,
  // the full size.
  if (whole > 0 && i == s.size()) {
    // Digits that do not fit 64 bits stay text: an Int64 column could not
    // hold them.
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() ? kInteger : kText;
  }
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac = count_digits(s, i + 1);
    const std::size_t end = i + 1 + frac;
    // ".5" passes with whole 0 and frac 1, and "3.e2" passes through the exponent; "-." fails
    // because whole + frac is 0.
    if (whole + frac > 0 && (end == s.size() || exponent_to_end(s, end))) return kFloat;
  } else if (whole > 0 && exponent_to_end(s, i)) {
    return kFloat;
  }
  // Only an unsigned cell can be a date or timestamp, so "-1..." stays text.
  if (sign == 0) return classify_temporal(s);
  return kText;
}

std::shared_ptr<arrow::DataType> ColumnInference::data_type() const {
  constexpr std::uint16_t kNumbers = kInteger | kFloat;
  constexpr std::uint16_t kTemporal = kDate | kTimestampS | kTimestampMs | kTimestampUs | kTimestampNs;
  // A column of only empty cells has seen 0 and reads as text.
  if (seen == 0 || (seen & kText) != 0) return arrow::utf8();
  if (seen == kBoolean) return arrow::boolean();
  // Integers mixed with floats widen to float64.
  if ((seen & ~kNumbers) == 0) return (seen & kFloat) != 0 ? arrow::float64() : arrow::int64();
  if ((seen & ~kTemporal) == 0) {
    // Mixed precisions take the finest unit seen, so dates mixed with seconds become second
    // timestamps.
    if (seen & kTimestampNs) return arrow::timestamp(arrow::TimeUnit::NANO);
    if (seen & kTimestampUs) return arrow::timestamp(arrow::TimeUnit::MICRO);
    if (seen & kTimestampMs) return arrow::timestamp(arrow::TimeUnit::MILLI);
    if (seen & kTimestampS) return arrow::timestamp(arrow::TimeUnit::SECOND);
    return arrow::date32();
  }
  return arrow::utf8();
}

}  // namespace dorvik_reader::readers::csv_infer
