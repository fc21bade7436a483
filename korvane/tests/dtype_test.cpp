/*
 * Checks each DType against a table row of its name and bit width. Each enumerator's value must
 * equal its row position and its entry in kAllDTypes, and its name must match through name(), fmt
 * and operator<<.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "korvane/shape/dtype.hpp"

namespace {

using korvane::dtype::DType;

TEST(DType, NamesWidthsAndCodes) {
  struct Case {
    DType d;
    const char* name;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {DType::F32, "F32", 32},         {DType::F64, "F64", 64},       {DType::F16, "F16", 16},
      {DType::Bf16, "Bf16", 16},       {DType::TF32, "TF32", 19},     {DType::Int, "Int", 32},
      {DType::I4, "I4", 4},            {DType::U4, "U4", 4},          {DType::I8, "I8", 8},
      {DType::U8, "U8", 8},            {DType::I16, "I16", 16},       {DType::U16, "U16", 16},
      {DType::Bool, "Bool", 8},        {DType::F8UE8M0, "F8UE8M0", 8}, {DType::F8E4M3, "F8E4M3", 8},
      {DType::F8E5M2, "F8E5M2", 8},    {DType::F6E2M3, "F6E2M3", 6},  {DType::F6E3M2, "F6E3M2", 6},
      {DType::F4E2M1, "F4E2M1", 4},
  };
  // Stops when the table and kAllDTypes differ in length, so each row lines up with exactly one
  // entry.
  ASSERT_EQ(std::size(cases), korvane::dtype::kAllDTypes.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.d), i);
    EXPECT_EQ(korvane::dtype::kAllDTypes[i], c.d);
    EXPECT_EQ(korvane::dtype::name(c.d), c.name);
    EXPECT_EQ(fmt::format("{}", c.d), c.name);
    std::ostringstream os;
    os << c.d;
    EXPECT_EQ(os.str(), c.name);
    EXPECT_EQ(korvane::dtype::bit_width(c.d), c.bits) << c.name;
  }
  // The enum must fit in one byte.
  static_assert(sizeof(DType) == 1);
}

}  // namespace
