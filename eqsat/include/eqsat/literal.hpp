#pragma once

// Primitive values as they appear in programs, extracted terms and the
// serialized e-graph.

#include <cstdint>
#include <string>
#include <string_view>

namespace eqsat {

struct Literal {
  enum class Kind : unsigned char { I64, F64, String, Bool, Unit };

  Kind kind = Kind::Unit;
  std::int64_t i = 0;
  double f = 0.0;
  bool b = false;
  std::string s;

  static Literal of_i64(std::int64_t v) { Literal l; l.kind = Kind::I64; l.i = v; return l; }
  static Literal of_f64(double v) { Literal l; l.kind = Kind::F64; l.f = v; return l; }
  static Literal of_string(std::string v) { Literal l; l.kind = Kind::String; l.s = std::move(v); return l; }
  static Literal of_bool(bool v) { Literal l; l.kind = Kind::Bool; l.b = v; return l; }

  // The program text of the value, which reads back as the same sort and
  // value: 42, -1, 1.0, 0.5, NaN, inf, -inf, "a \"quoted\" text", true, ().
  std::string display() const;

  bool operator==(const Literal& other) const;
};

// Shortest positional text of a float that reads back as the same value,
// with ".0" appended when it has no point; NaN, inf and -inf for the
// special values.
std::string format_f64(double v);

// A string literal with its double quotes and the escapes \" \\ \t \n.
std::string quote_string(std::string_view s);

}  // namespace eqsat
