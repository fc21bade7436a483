#pragma once

// Pieces of compact JSON text, written the way the program's JSON form needs
// them.

#include <string>
#include <string_view>

namespace vantu_frontend::frontend::json_text {

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped (\b \f \n \r \t, others as \u00xx); every other byte as is.
void write_string(std::string& out, std::string_view text);

// The shortest text that reads back to `value`: "1.5", "1.0", "0.001",
// "1e16", "1.25e-7", "-0.0". Non-finite values give "NaN", "inf", "-inf".
std::string shortest_f64(double value);

// Appends `value` as a JSON number in its shortest form, or null when it is
// NaN or infinite.
void write_f64(std::string& out, double value);

}  // namespace vantu_frontend::frontend::json_text
