// Equality between string columns of the two widths compares bytes, as
// between two columns of one width.

#include <string>

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

using namespace engine_support;
using program::BinaryOpKind;
using program::ColumnSelector;

TEST(StringWidths, CompareByBytes) {
  enum class OneRow { None, Lhs, Rhs };  // the side cut to its first row
  // One comparison per case: the op, each side's type and JSON rows, which side is cut to one row,
  // and the expected result.
  struct Case {
    const char* name;
    BinaryOpKind kind;
    std::shared_ptr<arrow::DataType> lhs_type;
    const char* lhs;
    std::shared_ptr<arrow::DataType> rhs_type;
    const char* rhs;
    OneRow one_row;
    const char* expected;
  };
  const auto s = arrow::utf8();
  const auto l = arrow::large_utf8();
  const Case cases[] = {
      {"utf8 == large", BinaryOpKind::Equals, s, R"(["a","b",null,""])", l, R"(["a","c","a",""])", OneRow::None,
       "[true,false,null,true]"},
      {"large == utf8", BinaryOpKind::Equals, l, R"(["a","b",null])", s, R"(["a","ab","a"])", OneRow::None,
       "[true,false,null]"},
      {"utf8 != large", BinaryOpKind::NotEquals, s, R"(["a","b",null])", l, R"(["a","c","a"])", OneRow::None,
       "[false,true,null]"},
      {"large column, utf8 row", BinaryOpKind::Equals, l, R"(["a","b","a"])", s, R"(["a","x","y"])", OneRow::Rhs,
       "[true,false,true]"},
      {"utf8 row, large column", BinaryOpKind::NotEquals, s, R"(["a","x"])", l, R"(["a","b"])", OneRow::Lhs,
       "[false,true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    auto in = ok(p.columns(0, ColumnSelector::all()));
    auto lhs = ok(in.columns(std::nullopt, ColumnSelector::by_names({"l"})));
    auto rhs = ok(in.columns(std::nullopt, ColumnSelector::by_names({"r"})));
    if (c.one_row == OneRow::Lhs) lhs = ok(lhs.slice(0, 1));
    if (c.one_row == OneRow::Rhs) rhs = ok(rhs.slice(0, 1));
    ok(ok(lhs.binaryop(rhs, c.kind)).alias("o", std::nullopt));
    // A single batch whose columns "l" and "r" take each side's own width.
    auto out = output(p, {{0, batch({{"l", arr(c.lhs_type, c.lhs)}, {"r", arr(c.rhs_type, c.rhs)}})}}, "o");
    EXPECT_EQ(column_text(out, 0), c.expected);
  }
}

}  // namespace
