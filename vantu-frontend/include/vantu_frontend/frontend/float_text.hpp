#pragma once

// Decimal text of floating-point values from their shortest round-trip
// digits: the fewest significant digits that read back as exactly the same
// value at the value's own width (a float32 is read back as a float32).

#include <string>

namespace vantu_frontend::frontend::float_text {

// value = 0.d1 d2 ... dn × 10^point, with d1 != 0 (n is `count`).
struct ShortestDigits {
  char digits[24];
  int count;
  int point;
};

// The shortest digits of a finite value other than zero; the sign is ignored.
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// Appends the value in positional notation, never with an exponent: 1e20 is
// a 1 followed by twenty zeros, 0.5 is "0.5", integral values have no
// fractional part ("1"), negative values (negative zero included) start with
// "-". NaN is "NaN", the infinities "inf" and "-inf".
void append_positional(std::string& out, double value);
void append_positional(std::string& out, float value);

}  // namespace vantu_frontend::frontend::float_text
