#pragma once

// A one-line progress display on standard error: caption, percentage and bar
// when the total is known, amount done, elapsed and remaining time, smoothed
// rate. Redrawn in place at most about `max_draws_per_sec` times a second and
// closed with a newline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quilp {

class Quilp {
 public:
  using Clock = std::chrono::steady_clock;

  std::size_t n = 0;        // units done so far (adds wrap)
  std::size_t total = 0;    // expected units; 0 means unknown
  std::string desc;         // line prefix, the caption formatted with "{}: "
  std::string unit = "it";  // unit name shown after numbers
  bool unit_scale = false;  // show numbers with SI prefixes
  bool disable = false;     // when set nothing is ever drawn
  Clock::time_point start = Clock::now();
  Clock::time_point last_print_t = start;
  std::optional<std::size_t> last_print_n;
  std::size_t n_at_last_print = 0;
  double ema_rate = 0.0;  // smoothed units per second; 0 means none yet
  std::uint32_t calls = UINT32_MAX;  // updates so far minus one, wrapping
  std::size_t miniters = 1;
  std::size_t max_draws_per_sec = 100;
  // Where lines go; standard error unless a test redirects it.
  std::FILE* out = stderr;

  Quilp() = default;
  // A bar for reading a source: caption, unit "B" with SI scaling, an
  // optional total, drawn only when `enabled`.
  static Quilp for_bytes(std::string_view caption, std::size_t total, bool enabled);

  Quilp(const Quilp&) = delete;
  Quilp& operator=(const Quilp&) = delete;
  // Moving hands the pending final line over; the moved-from bar is silent.
  Quilp(Quilp&& other) noexcept;
  Quilp& operator=(Quilp&&) = delete;
  // Closes the bar: update(0, true).
  ~Quilp();

  // Counts `delta` more units and draws when due; `close` forces a final
  // draw and ends the line.
  void update(std::size_t delta, bool close);

  // The text of one line at `elapsed` seconds since start, `since_last` seconds
  // since the last draw, for a display `cols` characters wide. Updates the
  // smoothed rate and `miniters` like a draw does.
  std::string render(double elapsed, double since_last, std::size_t cols);

 private:
  bool moved_ = false;
};

// A number in at most four characters with an SI prefix ("1.50k", "123k").
std::string si(double x);
// "MM:SS", or "H:MM:SS" from one hour on.
std::string hms(double seconds);
// The display width: COLUMNS when it is a number, else the terminal width of
// standard error, else nothing.
std::optional<std::size_t> term_cols();
// `text` cut after its n-th character (UTF-8 code point, not byte).
std::string truncate_to_chars(std::string_view text, std::size_t n);
// Number of UTF-8 code points in `text`.
std::size_t char_count(std::string_view text);
// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace quilp
