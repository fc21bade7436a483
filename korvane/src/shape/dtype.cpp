/*
 * Prints a data type to a stream as the text given by name().
 */
#include "korvane/shape/dtype.hpp"

#include <ostream>

namespace korvane::dtype {

std::ostream& operator<<(std::ostream& os, DType d) { return os << name(d); }

}  // namespace korvane::dtype
