#pragma once

// The choice-set search over a built search space (search_space.hpp): per
// chunk group a random viable first choice, then generations of mutated
// copies of the best choice, each lowered and measured with the runtime's
// `profile`; a strictly cheaper candidate replaces the best. The best
// lowerings are fitted together, loaded into the runtime, and the runtime is
// handed back. Progress and summary lines go to standard output for every
// graph.
//
// An invariant failure raised while one candidate is lowered or profiled is
// caught and makes that candidate not viable; every other failure unwinds.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/graph/choice_set.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/hlir/runtime.hpp"
#include "korvane/op/op.hpp"

namespace korvane::graph {

// The progress bar: 24 steps of current / total, "[>" + 23 blanks + "]"
// when empty, "[" + c "=" + ">" + (23 - c) blanks + "]" in between, and
// "[" + 24 "=" + ">]" when full.
std::string make_bar(std::size_t current, std::size_t total);

// Searches with the calling thread's generator; `runtime` comes back with
// the chosen graph loaded.
hlir::NativeRuntime search(const Graph& graph, hlir::NativeRuntime runtime, std::size_t limit);

// The whole search with a given generator, over any runtime.
void search_runtime(const Graph& graph, op::Runtime& runtime, std::size_t limit, eqsat_utils::Rng& rng);

template <typename R>
  requires std::derived_from<R, op::Runtime>
R search_rng(const Graph& graph, R runtime, std::size_t limit, eqsat_utils::Rng& rng) {
  search_runtime(graph, runtime, limit, rng);
  return runtime;
}

namespace progress {

enum class Colour : int { Green = 32, Cyan = 36 };

// Whether labels on standard output are coloured: off when NO_COLOR is set
// and not empty, on when CLICOLOR_FORCE is set and not "0", off when CLICOLOR
// is "0", else on exactly when standard output is a terminal. Read once per
// process.
bool stdout_colour();

// The text right-aligned in `width` columns; with colour, wrapped in
// "\x1b[1;{code}m" ... "\x1b[0m".
std::string label(std::string_view text, std::size_t width, Colour colour, bool colour_on);

// A duration in human-readable units, largest first, zero units left out:
// "1s 250ms 3us", "842us 17ns", "0s".
std::string format_duration(std::chrono::nanoseconds elapsed);

// Writes the whole text with one call (under the stream's lock); a failed
// write is an invariant failure.
void write_out(std::FILE* stream, std::string_view text);
void flush_out(std::FILE* stream);

// The texts of the search's output events. One-line mode for graphs of at
// most one chunk, two-line mode otherwise.
struct SearchOutput {
  bool colour = false;
  bool two_line = false;
  std::size_t limit = 0;
  std::size_t groups = 0;

  // The progress of group `g` after `done` candidates, first and redraw
  // forms.
  std::string progress(std::size_t done, std::size_t g) const;
  std::string redraw(std::size_t done, std::size_t g) const;

  // E1: the header of group g with the first candidate's profile text.
  std::string group_header(std::size_t g, std::string_view text, std::size_t members, std::size_t done) const;
  // E2: a cheaper candidate.
  std::string improvement(std::string_view text, std::size_t done, std::size_t g) const;
  // E3: any other evaluated candidate.
  std::string other(std::size_t done, std::size_t g) const { return redraw(done, g); }
  // E4: the end of the search over all groups.
  std::string end() const;
  // E5: the summary line.
  std::string summary(std::size_t chunks, std::chrono::nanoseconds elapsed) const;

  // `progress(done, g)` appended to `out`.
  void append_progress(std::string& out, std::size_t done, std::size_t g) const;
};

}  // namespace progress

}  // namespace korvane::graph
