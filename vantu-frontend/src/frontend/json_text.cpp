/*
 * Writes JSON text: quoted strings with escapes, and doubles in their shortest round-trip form.
 * shortest_f64 takes the digits and point position from float_text and chooses between plain
 * decimals and exponent form. write_f64 wraps it and writes null for NaN and infinities, since
 * JSON has no literal for them.
 */
#include "vantu_frontend/frontend/json_text.hpp"

#include <cmath>

#include "vantu_frontend/frontend/float_text.hpp"

namespace vantu_frontend::frontend::json_text {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string shortest_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // Negative zero keeps its sign and comes out as "-0.0".
  if (value == 0.0) return out + "0.0";

  // value = 0.digits * 10^kk, i.e. 10^(kk-1) <= value < 10^kk.
  const auto shortest = float_text::shortest_digits(value);
  const std::string digits(shortest.digits, static_cast<std::size_t>(shortest.count));
  const int length = shortest.count;
  const int kk = shortest.point;
  const int k = kk - length;

  // Worked cases: 100 (digits 1, kk 3) gives "100.0"; 1234.5 (kk 4) gives "1234.5"; 0.001 (kk -2)
  // gives "0.001". 1e-6 (kk -5) and 1e16 (kk 17) fall through to exponent form as "1e-6" and
  // "1e16".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += shortest_f64(value);
}

}  // namespace vantu_frontend::frontend::json_text
