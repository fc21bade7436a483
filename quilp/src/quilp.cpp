/*
 * Implements the progress bar. update counts units, decides whether a draw is due, and passes the
 * elapsed time, the time since the last draw and the display width to render, which builds the
 * text; write_locked puts that text on the stream in one locked write. render also feeds back into
 * update: it raises miniters so later updates skip draws, and it keeps the smoothed rate between
 * calls. The helper functions format numbers with SI prefixes and times as clock text, find the
 * display width, and count or cut UTF-8 text by code point so the line fits.
 */
#include "quilp/quilp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quilp {

namespace {

double seconds_between(Quilp::Clock::time_point from, Quilp::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Writes `text` to `out` under the stream's lock; failures are ignored.
void write_locked(std::FILE* out, std::string_view text) {
  // A null stream turns every draw into a no-op; the tests use this to render without output.
  if (out == nullptr) return;
  // Holding the stream lock keeps the whole line from interleaving with other writers of the same
  // stream, and the flush makes the redraw appear at once rather than waiting in the buffer.
  flockfile(out);
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  funlockfile(out);
}

// Bar cells are a full block plus partial blocks indexed by eighths filled; index 0 is empty and
// index 7 is seven eighths.
constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kPartialBlocks[8] = {
    "", "\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589",
};

}  // namespace

Quilp Quilp::for_bytes(std::string_view caption, std::size_t total, bool enabled) {
  Quilp bar;
  bar.desc = fmt::format("{}: ", caption);
  bar.unit = "B";
  bar.unit_scale = true;
  bar.total = total;
  bar.disable = !enabled;
  return bar;
}

Quilp::Quilp(Quilp&& other) noexcept
    : n(other.n),
      total(other.total),
      desc(std::move(other.desc)),
      unit(std::move(other.unit)),
      unit_scale(other.unit_scale),
      disable(other.disable),
      start(other.start),
      last_print_t(other.last_print_t),
      last_print_n(other.last_print_n),
      n_at_last_print(other.n_at_last_print),
      ema_rate(other.ema_rate),
      calls(other.calls),
      miniters(other.miniters),
      max_draws_per_sec(other.max_draws_per_sec),
      out(other.out),
      moved_(other.moved_) {
  // Marking the source as moved stops its destructor from writing a second final line; moved_ is
  // taken from other, so a bar that was itself moved from passes its silence on.
  other.moved_ = true;
}

Quilp::~Quilp() {
  // Closing here ends the line even when the caller never closed the bar. After an explicit close,
  // n is unchanged, so this adds only a bare newline.
  if (!moved_) update(0, true);
}

void Quilp::update(std::size_t delta, bool close) {
  // calls starts at UINT32_MAX, so the first update wraps it to 0, and 0 % miniters is 0: the
  // first update of an enabled bar draws.
  calls += 1;  // unsigned: wraps
  n += delta;
  if (disable) return;
  // Between draws only every miniters-th call is drawn, and a close bypasses this check; the max
  // guards against a miniters of 0.
  if (!close && calls % std::max<std::size_t>(miniters, 1) != 0) return;
  // A close with no new units since the last draw only ends the line and leaves the drawn text as
  // it is.
  if (close && last_print_n.has_value() && *last_print_n == n) {
    write_locked(out, "\n");
    return;
  }
  const auto now = Clock::now();
  const double elapsed = seconds_between(start, now);
  // The width falls back to 80 columns when neither COLUMNS nor the terminal gives one.
  const std::size_t cols = term_cols().value_or(80);
  // The carriage return and erase-to-end-of-line sequence make each draw overwrite the previous
  // one in place.
  std::string line = "\r\x1b[K";
  line += render(elapsed, seconds_between(last_print_t, now), cols);
  if (close) line += '\n';
  write_locked(out, line);
  // Recording n here gives render its baseline for the next instantaneous rate and lets a later
  // close see that nothing changed.
  last_print_t = now;
  last_print_n = n;
  n_at_last_print = n;
}

std::string Quilp::render(double elapsed, double since_last, std::size_t cols) {
  // Draw-rate limit.
  if (elapsed > 0.0 && calls > 0 && max_draws_per_sec > 0) {
    const double per_sec = static_cast<double>(calls) / elapsed;
    if (per_sec > static_cast<double>(max_draws_per_sec)) {
      const auto whole = static_cast<std::size_t>(per_sec);
      miniters = std::max<std::size_t>(1, whole / max_draws_per_sec);
    }
  }

  std::string counter;
  if (unit_scale) {
    counter = total != 0 ? fmt::format("{}/{}", si(static_cast<double>(n)), si(static_cast<double>(total)))
                         : fmt::format("{}{}", si(static_cast<double>(n)), unit);
  } else {
    counter = total != 0 ? fmt::format("{}/{}", n, total) : fmt::format("{}{}", n, unit);
  }

  const double frac = total != 0 ? static_cast<double>(n) / static_cast<double>(total) : 0.0;

  std::string rate_text = "?";
  // A rate needs both elapsed time and at least one unit; otherwise "?" is shown.
  if (elapsed > 0.0 && n != 0) {
    // The instantaneous rate over the units since the last draw is folded into an exponential
    // average weighted 0.7 old and 0.3 new, and the first sample is taken as it is. The n >=
    // n_at_last_print test skips samples taken after n has wrapped.
    if (since_last > 0.0 && n >= n_at_last_print) {
      const double inst = static_cast<double>(n - n_at_last_print) / since_last;
      ema_rate = ema_rate > 0.0 ? 0.7 * ema_rate + 0.3 * inst : inst;
    }
    const double avg = static_cast<double>(n) / elapsed;
    // The rate shown is the smoothed one capped at 1.25 times the overall average, or the plain
    // average before any smoothing exists. With an ema of 1430 and 1100 units in 2 s, the cap of
    // 1.25 × 550 = 687.5 wins.
    const double rate = ema_rate > 0.0 ? std::min(ema_rate, 1.25 * avg) : avg;
    rate_text = unit_scale ? si(rate) : fmt::format("{:5.2f}", rate);
  }

  std::string right = counter;
  right += " [";
  right += hms(elapsed);
  if (total != 0) {
    if (n != 0) {
      right += '<';
      // Remaining time assumes the overall pace holds, giving elapsed / frac − elapsed; 2 s at 50%
      // leaves 2 s. The result is clamped at 0 once n passes total.
      right += hms(std::max(elapsed / frac - elapsed, 0.0));
    } else {
      right += "<?";
    }
  }
  right += fmt::format(", {}{}{}/s]", rate_text, "", unit);

  std::string line = desc;
  if (total != 0) {
    // The 7 is the fixed bar frame: "NNN%|" takes five characters and "| " takes two. Signed
    // arithmetic lets the free space go negative when the text alone exceeds cols; the bar then
    // keeps width 1 and the final truncation cuts the line.
    const auto used = static_cast<long long>(char_count(right) + char_count(desc) + 7);
    const long long avail = static_cast<long long>(cols) - used;
    const std::size_t width = std::max<std::size_t>(avail > 0 ? static_cast<std::size_t>(avail) : 0, 1);
    // The percentage is clamped at 100 when n exceeds total, and the cell count is capped in the
    // same way through min(frac, 1).
    const double pct = std::clamp(frac * 100.0, 0.0, 100.0);
    line += fmt::format("{:3.0f}%|", pct);
    const double cells = std::min(frac, 1.0) * static_cast<double>(width);
    const auto full = static_cast<std::size_t>(std::floor(cells));
    std::size_t drawn = std::min(full, width);
    for (std::size_t i = 0; i < drawn; ++i) line += kFullBlock;
    if (full < width) {
      // Computes the eighths of the next cell. 55% of 10 cells is 5.5, so 5 full blocks are drawn,
      // then 44 % 8 = 4 eighths, which is a half block. This step is skipped on a full bar so no
      // partial cell goes past width.
      const auto eighths = static_cast<std::size_t>(cells * 8.0) % 8;
      if (eighths != 0) {
        line += kPartialBlocks[eighths];
        drawn += 1;
      }
    }
    for (; drawn < width; ++drawn) line += ' ';
    line += "| ";
  }
  line += right;
  // The cut counts code points, because each block character takes three bytes.
  return truncate_to_chars(line, cols);
}

std::string si(double x) {
  // Zero, negatives, NaN and the infinities all give "0.00".
  if (!(x > 0.0) || !std::isfinite(x)) return "0.00";
  static constexpr char kPrefixes[] = " kMGTPEZY";
  // The integer part of e picks the prefix k, clamped from none up to Y. Its fractional part sets
  // the decimals as three minus three times it, so fewer decimals are shown as a number grows
  // within one prefix: 1500 gives "1.50k" and 123456 gives "123k".
  const double e = std::log(x) / 6.907755278982137;
  const double f = std::floor(e);
  const auto g = static_cast<long long>(f);
  const auto k = static_cast<int>(std::clamp<long long>(g, 0, 8));
  const auto digits = static_cast<int>(std::min(std::max(3.0 - 3.0 * (e - f), 0.0), 3.0));

  // Cuts the text to four characters and drops a trailing point, so 1 formatted with three
  // decimals becomes "1.00".
  auto shorten = [](double value, int decimals) {
    std::string s = fmt::format("{:.{}f}", value, decimals);
    if (s.size() > 4) s.resize(4);
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };

  std::string s = shorten(x / std::pow(1000.0, k), digits);
  // Rounding can reach "1000" just under a prefix boundary; the value is then shown with the next
  // prefix after a space, so 999.9 gives "1.00 k". The g <= 7 test keeps k + 1 inside the prefix
  // list.
  if (s == "1000" && g <= 7) {
    std::string carried = shorten(x / std::pow(1000.0, k + 1), 3);
    carried += ' ';
    carried += kPrefixes[k + 1];
    return carried;
  }
  if (k != 0) s += kPrefixes[k];
  return s;
}

std::string hms(double seconds) {
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return "00:00";
  // Values at or above the largest uint64 saturate to it, which keeps the conversion in range.
  const std::uint64_t t = seconds >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(seconds);
  const std::uint64_t h = t / 3600;
  const std::uint64_t m = (t % 3600) / 60;
  const std::uint64_t s = t % 60;
  // The hour field is unpadded, so 36062 s gives "10:01:02".
  if (t >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{:02}:{:02}", m, s);
}

std::optional<std::size_t> term_cols() {
  // COLUMNS counts only as an optional '+' followed by digits, with a value no larger than
  // UINT32_MAX; anything else, including an empty value, falls through to the terminal. "0" is
  // accepted and returned as 0.
  if (const char* env = std::getenv("COLUMNS"); env != nullptr) {
    std::string_view text(env);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    bool ok = !text.empty();
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') { ok = false; break; }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > UINT32_MAX) { ok = false; break; }
    }
    if (ok) return static_cast<std::size_t>(value);
  }
  struct winsize ws{};
  // A zero column count from the terminal is treated as unknown.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) return ws.ws_col;
  return std::nullopt;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a code point, and every other byte starts one.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string truncate_to_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      // Cuts just before the start of code point n + 1, so a multibyte character is never split;
      // an n of 0 gives an empty string.
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace quilp
