/*
 * Tests that parse_batch_size turns text into an optional size and that resolve_batch_size chooses
 * between two environment variables and a given default. Env objects set or unset a variable for
 * the length of a block.
 */
#include "dorvik_reader/readers/batch_size.hpp"

#include <gtest/gtest.h>

#include "reader_support.hpp"

namespace {

using dorvik_reader::readers::batch_size::parse_batch_size;
using dorvik_reader::readers::batch_size::resolve_batch_size;
using dorvik_test::Env;

// Per the cases, leading and trailing whitespace is trimmed, including UTF-8 no-break and em
// spaces, and one leading plus is allowed. Values above 4294967295 are rejected, as are signs
// alone, inner spaces, hex, decimals and bytes that are not UTF-8.
TEST(BatchSize, Parsing) {
  struct Case { const char* text; std::optional<std::size_t> value; };
  const Case cases[] = {
      {"1000", 1000}, {"  1000  ", 1000}, {"\t7\n", 7}, {"+7", 7}, {"0", 0}, {"4294967295", 4294967295u},
      {"\xC2\xA0" "12\xE2\x80\x83", 12},  // no-break space and em space around
      {"-7", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
      {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt}, {"1 000", std::nullopt},
      {"12a", std::nullopt}, {"0x10", std::nullopt}, {"++1", std::nullopt}, {"1.5", std::nullopt},
      {"\xFF" "12", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(parse_batch_size(c.text), c.value) << "'" << c.text << "'";
}

// BATCH is consulted first and DORVIK_BATCH_SIZE second; the argument is used only when neither
// parses. A parsed "0" from BATCH is returned as 0 and does not fall through to 500.
TEST(BatchSize, EnvironmentOrder) {
  {
    Env a("BATCH", " 1000 "), b("DORVIK_BATCH_SIZE", "500");
    EXPECT_EQ(resolve_batch_size(65536), 1000u);
  }
  {
    Env a("BATCH", "letters"), b("DORVIK_BATCH_SIZE", "500");
    EXPECT_EQ(resolve_batch_size(65536), 500u);
  }
  {
    Env a("BATCH", nullptr), b("DORVIK_BATCH_SIZE", nullptr);
    EXPECT_EQ(resolve_batch_size(65536), 65536u);
  }
  {
    Env a("BATCH", "0"), b("DORVIK_BATCH_SIZE", "500");
    EXPECT_EQ(resolve_batch_size(65536), 0u);
  }
  {
    Env a("BATCH", "-7"), b("DORVIK_BATCH_SIZE", "x");
    EXPECT_EQ(resolve_batch_size(42), 42u);
  }
}

}  // namespace
