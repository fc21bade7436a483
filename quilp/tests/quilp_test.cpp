/*
 * Tests the progress bar from the outside: table tests of the number and time formatters, COLUMNS
 * parsing under a controlled environment, code-point truncation, render on hand-set bars, and
 * update writing into temporary files. The render tests set out to null so the destructor's
 * closing draw writes nothing, and set calls to 0 so the draw-rate limit is skipped. The update
 * tests read the file back after each step with contents and compare the exact text written.
 */
#include "quilp/quilp.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using quilp::Quilp;

// Runs `fn` with COLUMNS set to `value` (or unset), restoring it afterwards.
template <class Fn>
void with_columns(const char* value, Fn&& fn) {
  const char* old = std::getenv("COLUMNS");
  // The old value is copied before setenv, because the pointer from getenv may not stay valid once
  // the variable changes.
  std::string saved = old ? old : "";
  if (value) setenv("COLUMNS", value, 1); else unsetenv("COLUMNS");
  fn();
  if (old) setenv("COLUMNS", saved.c_str(), 1); else unsetenv("COLUMNS");
}

std::string contents(std::FILE* f) {
  // Flushes before rewinding so buffered writes reach the file, and seeks back to the end
  // afterwards so the bar's next write appends instead of overwriting.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
  std::fseek(f, 0, SEEK_END);
  return s;
}

TEST(Si, Table) {
  struct Case { double x; const char* text; };
  // 999.9 and 999999.9 round to "1000" at their own prefix, so they carry into the next prefix
  // with a space.
  const Case cases[] = {
      {0, "0.00"},       {-3, "0.00"},         {1.0 / 0.0, "0.00"}, {0.0 / 0.0, "0.00"},
      {1, "1.00"},       {50, "50.0"},         {500, "500"},        {1000, "1.00k"},
      {1500, "1.50k"},   {123456, "123k"},     {999.9, "1.00 k"},   {2.5e9, "2.50G"},
      {999999.9, "1.00 M"}, {1e24, "1.00Y"},
  };
  for (const auto& c : cases) EXPECT_EQ(quilp::si(c.x), c.text) << c.x;
}

TEST(Hms, Table) {
  struct Case { double s; const char* text; };
  // 59.9 and 3599.99 are truncated, not rounded, and 3600 is the first value that gets an hour
  // field.
  const Case cases[] = {
      {59.9, "00:59"}, {3600, "1:00:00"}, {-1, "00:00"}, {0, "00:00"},
      {0.0 / 0.0, "00:00"}, {61, "01:01"}, {3599.99, "59:59"}, {36000 + 62, "10:01:02"},
  };
  for (const auto& c : cases) EXPECT_EQ(quilp::hms(c.s), c.text) << c.s;
}

TEST(TermCols, ColumnsVariable) {
  with_columns("60", [] { EXPECT_EQ(quilp::term_cols(), 60u); });
  with_columns("+61", [] { EXPECT_EQ(quilp::term_cols(), 61u); });
  with_columns("0", [] { EXPECT_EQ(quilp::term_cols(), 0u); });
  // Not numbers: the terminal of standard error decides (none under ctest).
  for (const char* bad : {" 60", "60 ", "abc", "", "4294967296", "-5"}) {
    with_columns(bad, [&] {
      if (!quilp::stderr_is_terminal()) {
        EXPECT_EQ(quilp::term_cols(), std::nullopt) << bad;
      }
    });
  }
}

TEST(Truncate, CountsCharactersNotBytes) {
  // The full block is one character of three bytes, so cutting after three characters keeps it
  // whole.
  EXPECT_EQ(quilp::truncate_to_chars("ab\u2588cd", 3), "ab\u2588");
  EXPECT_EQ(quilp::truncate_to_chars("abc", 5), "abc");
  EXPECT_EQ(quilp::truncate_to_chars("abc", 0), "");
}

TEST(Render, HalfWayBarOfWidthTen) {
  Quilp bar;
  bar.out = nullptr;
  bar.total = 100;
  bar.n = 50;
  bar.calls = 0;
  // since_last = 0 keeps the smoothed rate out: the rate is the average.
  const std::string right = "50/100 [00:02<00:02, 25.00it/s]";
  // With no caption, cols of right + 7 + 10 leaves exactly ten bar cells, and 50% fills five of
  // them.
  const std::string line = bar.render(2.0, 0.0, right.size() + 7 + 10);
  EXPECT_EQ(line, " 50%|\u2588\u2588\u2588\u2588\u2588     | " + right);
}

TEST(Render, PartialBlockAndScaledUnits) {
  Quilp bar = Quilp::for_bytes("downloading", 2000, true);
  bar.out = nullptr;
  bar.n = 1100;  // 55% of a bar 10 wide: 5 full cells and 4 eighths
  bar.calls = 0;
  // 1100 units in 1 s gives 1.10k per second, and the remaining 1/0.55 − 1 ≈ 0.82 s shows as
  // 00:00.
  const std::string right = "1.10k/2.00k [00:01<00:00, 1.10kB/s]";
  const std::string line = bar.render(1.0, 0.0, right.size() + bar.desc.size() + 7 + 10);
  EXPECT_EQ(line, "downloading:  55%|\u2588\u2588\u2588\u2588\u2588\u258C    | " + right);
}

TEST(Render, UnknownTotalHasNoBarNorRemainingTime) {
  Quilp bar = Quilp::for_bytes("reading", 0, true);
  bar.out = nullptr;
  bar.n = 1500;
  bar.calls = 0;
  EXPECT_EQ(bar.render(1.0, 0.0, 80), "reading: 1.50kB [00:01, 1.50kB/s]");
}

TEST(Render, NothingDoneYet) {
  Quilp bar;
  bar.out = nullptr;
  bar.total = 10;
  bar.calls = 0;
  const std::string line = bar.render(0.0, 0.0, 200);
  EXPECT_NE(line.find("0/10 [00:00<?, ?it/s]"), std::string::npos) << line;
  EXPECT_EQ(line.substr(0, 5), "  0%|");
}

TEST(Render, LineFitsColumns) {
  Quilp bar = Quilp::for_bytes("downloading", 1u << 30, true);
  bar.out = nullptr;
  bar.n = 12345678;
  bar.calls = 0;
  // The sweep includes 10 columns, too narrow for the text, where the bar keeps one cell and
  // truncation cuts the line.
  for (std::size_t cols : {10u, 40u, 60u, 80u}) {
    EXPECT_LE(quilp::char_count(bar.render(3.0, 0.0, cols)), cols);
  }
  // At 60 columns there is room for a bar, so the line fills the width exactly.
  EXPECT_EQ(quilp::char_count(bar.render(3.0, 0.0, 60)), 60u);
}

TEST(Render, SmoothedRateAndDrawLimit) {
  Quilp bar;
  bar.out = nullptr;
  bar.calls = 1000;
  bar.n = 1000;
  // n_at_last_print is 0, so the first sample is 1000 units in 0.5 s, or 2000 per second, and it
  // is taken as it is.
  bar.render(1.0, 0.5, 200);  // 1000 calls in one second: ten times the limit
  EXPECT_EQ(bar.miniters, 10u);
  EXPECT_DOUBLE_EQ(bar.ema_rate, 2000.0);
  bar.n_at_last_print = 1000;
  bar.n = 1100;
  const std::string line = bar.render(2.0, 1.0, 200);
  // ema = 0.7 * 2000 + 0.3 * 100 = 1430, capped at 1.25 * 550.
  EXPECT_DOUBLE_EQ(bar.ema_rate, 1430.0);
  EXPECT_NE(line.find("687.50it/s]"), std::string::npos) << line;
}

TEST(Update, DrawsFirstUpdateAndClosesOnce) {
  with_columns("80", [] {
    std::FILE* f = std::tmpfile();
    std::FILE* g = std::tmpfile();
    {
      Quilp bar = Quilp::for_bytes("downloading", 0, true);
      bar.out = f;
      // This update draws because calls wraps from UINT32_MAX to 0.
      bar.update(10, false);
      const std::string first = contents(f);
      EXPECT_EQ(first.rfind("\r\x1b[Kdownloading: 10.0B [00:00, ", 0), 0u) << first;
      EXPECT_EQ(first.back(), ']');
      bar.update(5, true);  // new units since the last draw: full line and newline
      const std::string closed = contents(f);
      EXPECT_NE(closed.find("\r\x1b[Kdownloading: 15.0B [00:00, "), std::string::npos) << closed;
      EXPECT_EQ(closed.substr(closed.size() - 2), "]\n");
      bar.update(0, true);  // nothing new: a bare newline
      EXPECT_EQ(contents(f), closed + "\n");
      // Pointing the bar at g before the scope ends captures the destructor's write on its own.
      bar.out = g;
    }
    // Dropping the bar closes it once more; nothing new, so a bare newline.
    EXPECT_EQ(contents(g), "\n");
    std::fclose(f);
    std::fclose(g);
  });
}

TEST(Update, DisabledWritesNothingButCounts) {
  std::FILE* f = std::tmpfile();
  {
    Quilp bar = Quilp::for_bytes("reading", 100, false);
    bar.out = f;
    bar.update(40, false);
    bar.update(60, true);
    EXPECT_EQ(bar.n, 100u);
    // calls counts both updates even while disabled: it wraps from UINT32_MAX to 0, then reaches
    // 1.
    EXPECT_EQ(bar.calls, 1u);
  }
  EXPECT_EQ(contents(f), "");
  std::fclose(f);
}

TEST(Update, MovedFromBarStaysSilent) {
  std::FILE* f = std::tmpfile();
  {
    Quilp a = Quilp::for_bytes("reading", 0, true);
    a.out = f;
    // The move leaves a silent, so its destructor writes nothing.
    Quilp b(std::move(a));
    // This is not a close, so the draw ends without a newline; b's destructor then sees no new
    // units and writes the only newline.
    b.update(1, false);
  }
  const std::string s = contents(f);
  // One draw, then exactly one close (from `b` only).
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1) << s;
  std::fclose(f);
}

}  // namespace
