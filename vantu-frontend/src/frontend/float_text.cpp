/*
 * Turns a float or double into its shortest round-trip decimal digits plus a decimal point
 * position, using std::to_chars in scientific form, and lays those digits out in positional
 * notation without an exponent. Each public overload forwards to one template, so float and double
 * take the same path.
 */
#include "vantu_frontend/frontend/float_text.hpp"

#include <charconv>
#include <cmath>

namespace vantu_frontend::frontend::float_text {

namespace {

// Splits the scientific form "d.ddde±x" of the shortest digits.
template <class T>
ShortestDigits split(T value) {
  char buf[48];
  // Without a precision, scientific to_chars yields the shortest digits that read back to the same
  // value. fabs drops the sign here, and positional writes the sign itself.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  ShortestDigits out{};
  const char* p = buf;
  for (; p != res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  int exponent = 0;
  // p points at 'e'; the exponent always carries a sign.
  const char* e = p + 1;
  const bool negative = *e == '-';
  for (++e; e != res.ptr; ++e) exponent = exponent * 10 + (*e - '0');
  // point counts the digits that sit before the decimal point: 123.45 gives "1.2345e+02", digits
  // 12345, exponent 2, point 3.
  out.point = (negative ? -exponent : exponent) + 1;
  return out;
}

template <class T>
void positional(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  const ShortestDigits d = split(value);
  // Examples: 0.00123 has point -2 and becomes "0.00123"; 1e20 has one digit and point 21, so it
  // gets twenty trailing zeros; 12.5 splits after two digits.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (d.point >= d.count) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits + d.point, static_cast<std::size_t>(d.count - d.point));
  }
}

}  // namespace

ShortestDigits shortest_digits(double value) { return split(value); }
ShortestDigits shortest_digits(float value) { return split(value); }

void append_positional(std::string& out, double value) { positional(out, value); }
void append_positional(std::string& out, float value) { positional(out, value); }

}  // namespace vantu_frontend::frontend::float_text
