// The choice-set search, its progress output and the final assembly.

#include "korvane/graph/search.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/graph/lower.hpp"
#include "korvane/graph/stitch.hpp"
#include "search_checks.hpp"

namespace korvane::graph {

// ---------------------------------------------------------------------------
// Bar and output texts
// ---------------------------------------------------------------------------

namespace {

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_bar(std::string& out, std::size_t current, std::size_t total) {
  // The bar has 24 cells. For example, 5 of 10 gives x = 12, drawn as "[" + 12 "=" + ">" + 11
  // spaces + "]". A total of 0 makes x NaN when current is 0, which draws an empty bar, and
  // infinite otherwise, which is clamped to a full bar.
  float x = static_cast<float>(current) / static_cast<float>(total) * 24.0f;
  if (x < 0.0f) x = 0.0f;
  if (x > 24.0f) x = 24.0f;
  const std::size_t c = std::isnan(x) ? 0 : static_cast<std::size_t>(std::floor(x));
  if (c == 0) {
    out += "[>";
    out.append(23, ' ');
    out += ']';
  } else if (c >= 24) {
    out += '[';
    out.append(24, '=');
    out += ">]";
  } else {
    out += '[';
    out.append(c, '=');
    out += '>';
    out.append(23 - c, ' ');
    out += ']';
  }
}

bool ascii(std::string_view text) {
  for (char ch : text) {
    // Bytes below 0x80 take one column each, so byte counts can serve as display widths.
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string make_bar(std::size_t current, std::size_t total) {
  std::string out;
  append_bar(out, current, total);
  return out;
}

namespace progress {

namespace {

bool env_set(const char* name, const char** value) {
  // *value is written even when the variable is unset, and is then null.
  const char* v = std::getenv(name);
  *value = v;
  return v != nullptr;
}

// The progress texts are built by appending into one string: every compiled
// graph prints them, and formatting each piece on its own cost more than a
// small graph's lowering.
void append_label(std::string& out, std::string_view text, std::size_t width, Colour colour, bool colour_on) {
  if (colour_on) {
    // An ANSI bold-and-colour sequence built from the enum's numeric value; "\x1b[0m" after the
    // text resets it.
    out += "\x1b[1;";
    append_number(out, static_cast<std::uint64_t>(static_cast<int>(colour)));
    out += 'm';
  }
  if (ascii(text)) {
    // Text is right-aligned, so "Group" at width 6 becomes " Group". Text as wide as the width, or
    // wider, is not cut.
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += text;
  } else {
    out += fmt::format("{:>{}}", text, width);  // padding by display width
  }
  if (colour_on) out += "\x1b[0m";
}

// label + "  " + bar + " " + current + "/" + total
void append_bar_line(std::string& out, std::string_view name, std::size_t current, std::size_t total, bool colour) {
  append_label(out, name, 6, Colour::Cyan, colour);
  out += "  ";
  append_bar(out, current, total);
  out += ' ';
  append_number(out, current);
  out += '/';
  append_number(out, total);
}

void append_duration(std::string& out, std::chrono::nanoseconds elapsed) {
  // Negative spans count as zero. Each unit takes what the larger units leave, and only non-zero
  // units print, so 61,500,000,000 ns gives "1m 1s 500ms".
  std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  if (ns == 0) {
    out += "0s";
    return;
  }
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit units[] = {
      {86'400'000'000'000ULL, "d"}, {3'600'000'000'000ULL, "h"}, {60'000'000'000ULL, "m"}, {1'000'000'000ULL, "s"},
      {1'000'000ULL, "ms"},         {1'000ULL, "us"},            {1ULL, "ns"},
  };
  bool first = true;
  for (const Unit& u : units) {
    const std::uint64_t n = ns / u.size;
    ns %= u.size;
    if (n == 0) continue;
    if (!first) out += ' ';
    append_number(out, n);
    out += u.name;
    first = false;
  }
}

}  // namespace

bool stdout_colour() {
  // Decided once per process. A non-empty NO_COLOR turns colour off; otherwise CLICOLOR_FORCE set
  // to anything but "0" turns it on; otherwise CLICOLOR of "0" turns it off. Failing all of these,
  // colour follows whether stdout is a terminal.
  static const bool on = [] {
    const char* v = nullptr;
    if (env_set("NO_COLOR", &v) && v[0] != '\0') return false;
    if (env_set("CLICOLOR_FORCE", &v) && std::strcmp(v, "0") != 0) return true;
    if (env_set("CLICOLOR", &v) && std::strcmp(v, "0") == 0) return false;
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return on;
}

std::string label(std::string_view text, std::size_t width, Colour colour, bool colour_on) {
  std::string out;
  append_label(out, text, width, colour, colour_on);
  return out;
}

std::string format_duration(std::chrono::nanoseconds elapsed) {
  std::string out;
  append_duration(out, elapsed);
  return out;
}

void write_out(std::FILE* stream, std::string_view text) {
  // Empty text makes no call; a short write panics with strerror(errno).
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    dorvik_error::panic(fmt::format("failed printing to stdout: {}", std::strerror(errno)));
  }
}

void flush_out(std::FILE* stream) {
  if (std::fflush(stream) != 0) dorvik_error::panic(fmt::format("failed printing to stdout: {}", std::strerror(errno)));
}

void SearchOutput::append_progress(std::string& out, std::size_t done, std::size_t g) const {
  // "\x1b[2K" erases the current line first. One chunk draws a single Search bar over limit.
  // Several chunks draw a Group bar over limit and, on the next line, a Total bar of g over
  // groups.
  out += "\x1b[2K  ";
  if (!two_line) {
    append_bar_line(out, "Search", done, limit, colour);
    return;
  }
  append_bar_line(out, "Group", done, limit, colour);
  out += "\n\x1b[2K  ";
  append_bar_line(out, "Total", g, groups, colour);
}

std::string SearchOutput::progress(std::size_t done, std::size_t g) const {
  std::string out;
  append_progress(out, done, g);
  return out;
}

std::string SearchOutput::redraw(std::size_t done, std::size_t g) const {
  // Moves to the start of the first progress line, one line up when there are two, so the bars
  // overwrite themselves.
  std::string out = two_line ? "\x1b[1A\r" : "\r";
  append_progress(out, done, g);
  return out;
}

std::string SearchOutput::group_header(std::size_t g, std::string_view text, std::size_t members,
                                       std::size_t done) const {
  std::string out;
  // From the second group on, the cursor moves to the line above and clears it, so the header
  // replaces the upper progress line and the bars are drawn again below it.
  if (g > 0) out += "\x1b[1A\r\x1b[2K";
  out += "   ";
  std::string name = "Group ";
  append_number(name, g);
  append_label(out, name, 8, Colour::Cyan, colour);
  out += ' ';
  out += text;
  // A member count shows only for groups of two or more, as " (3x)".
  if (members >= 2) {
    out += " (";
    append_number(out, members);
    out += "x)";
  }
  out += '\n';
  append_progress(out, done, g);
  return out;
}

std::string SearchOutput::improvement(std::string_view text, std::size_t done, std::size_t g) const {
  // The top progress line is replaced by a "Searched" line with the new best text, which stays
  // above, and the bars are drawn again under it.
  std::string out = two_line ? "\x1b[1A\r\x1b[2K" : "\r\x1b[2K";
  out += "   ";
  append_label(out, "Searched", 6, Colour::Green, colour);
  out += ' ';
  out += text;
  out += '\n';
  append_progress(out, done, g);
  return out;
}

std::string SearchOutput::end() const {
  // Erases the progress lines and leaves the cursor where they began.
  return two_line ? "\x1b[1A\r\x1b[2K\n\x1b[2K\x1b[1A\r" : "\r\x1b[2K";
}

std::string SearchOutput::summary(std::size_t chunks, std::chrono::nanoseconds elapsed) const {
  // Produces, for example, "Searched  3 groups (5 chunks) in 1s 200ms", with the label padded and
  // coloured as elsewhere.
  std::string out = "   ";
  append_label(out, "Searched", 6, Colour::Green, colour);
  out += "  ";
  append_number(out, groups);
  out += " groups (";
  append_number(out, chunks);
  out += " chunks) in ";
  append_duration(out, elapsed);
  out += '\n';
  return out;
}

}  // namespace progress

// ---------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------

namespace {

using eqsat_utils::ChoiceSet;
using eqsat_utils::ExprMemo;
using eqsat_utils::ListMemo;
using eqsat_utils::SerializedEGraph;

struct Candidate {
  op::LLIRGraph llir;
  std::size_t cost = 0;
  std::string text;
};

// Best also keeps its choice, so that later generations can mutate it.
struct Best {
  ChoiceSet choice;
  op::LLIRGraph llir;
  std::size_t cost = 0;
  std::string text;
};

// Searches one chunk group: a random first candidate, then generations of mutations of the current
// best, each lowered and profiled. The seen set and memos belong to this group's search; the
// generator is shared across groups.
class GroupSearch {
 public:
  GroupSearch(const Graph& graph, op::Runtime& runtime, const SerializedEGraph& egraph, eqsat_utils::Rng& rng)
      : graph_(graph), runtime_(runtime), egraph_(egraph), rng_(rng) {}

  // Lowers and profiles one candidate inside the guard: nothing when an
  // invariant failure makes it not viable.
  std::optional<Candidate> evaluate(const ChoiceSet& choice) {
    try {
      Candidate c;
      c.llir = eqsat_utils::eqsat_to_llir(egraph_, choice, *graph_.op_templates, graph_.custom_ops, list_cache_,
                                          expr_cache_, nullptr);
      // The returned cost decides which candidate is kept; the text is shown in the progress
      // lines.
      auto [cost, text] = runtime_.profile(c.llir, graph_.dyn_map, 10);
      c.cost = cost;
      c.text = std::move(text);
      return c;
    } catch (const dorvik_error::Panic&) {
      return std::nullopt;
    }
  }

  // run clears these after each failed first attempt and before each mutated candidate, so every
  // lowering starts from empty memos.
  void clear_caches() {
    list_cache_.clear();
    expr_cache_.clear();
  }

  // The group's lines go to `pending` while no candidate follows them, to
  // leave the stream together with the next lines; once more candidates are
  // drawn, they are written out first so that progress shows as it is made.
  Best run(std::size_t g, std::size_t members, std::size_t limit, const progress::SearchOutput& out,
           std::string& pending) {
    std::optional<Best> best;
    // Random first choices are tried until one lowers and profiles without a panic; after 100
    // failures the group panics.
    for (std::size_t attempt = 1; attempt <= 100; ++attempt) {
      ChoiceSet choice = eqsat_utils::random_initial_choice(egraph_, rng_);
      // Only generations read the set of seen choices; a search of one
      // candidate draws none.
      if (limit > 1) seen_.insert(eqsat_utils::hash_choice_set(choice));
      if (auto c = evaluate(choice)) {
        best = Best{std::move(choice), std::move(c->llir), c->cost, std::move(c->text)};
        break;
      }
      clear_caches();
    }
    if (!best) {
      dorvik_error::panic(fmt::format("Failed to find a viable initial genome for group {} after 100 attempts", g));
    }
    // done counts the first candidate, so a limit of 1 ends here with the header still in pending.
    std::size_t done = 1;
    pending += out.group_header(g, best->text, members, done);
    if (done < limit) {
      progress::write_out(stdout, pending);
      pending.clear();
      progress::flush_out(stdout);
    }

    while (done < limit) {
      // A generation holds at most 30 candidates, each with up to 30 mutations of the current
      // best. With a limit of 50, the first generation asks for 30 and the second for 19.
      const std::size_t n = std::min<std::size_t>(limit - done, 30);
      std::vector<ChoiceSet> kids = eqsat_utils::extract_generation(egraph_, best->choice, n, 30, seen_, rng_);
      // No unseen candidate could be drawn, so the group stops short of its limit.
      if (kids.empty()) break;
      for (ChoiceSet& kid : kids) {
        // Failed candidates count toward the limit too. Only a strictly lower cost replaces the
        // best, so a tie keeps the earlier candidate.
        ++done;
        clear_caches();
        auto c = evaluate(kid);
        if (c && c->cost < best->cost) {
          *best = Best{std::move(kid), std::move(c->llir), c->cost, std::move(c->text)};
          progress::write_out(stdout, out.improvement(best->text, done, g));
        } else {
          progress::write_out(stdout, out.other(done, g));
        }
        progress::flush_out(stdout);
      }
    }
    return std::move(*best);
  }

 private:
  const Graph& graph_;
  op::Runtime& runtime_;
  const SerializedEGraph& egraph_;
  eqsat_utils::Rng& rng_;
  eqsat_utils::SeenSet seen_;
  ListMemo list_cache_;
  ExprMemo expr_cache_;
};

// The search proper, its chunk phase, the stitching and the loading of the
// result; its lines are appended to `pending` or written out.
void search_groups(const Graph& graph, op::Runtime& runtime, std::size_t limit, eqsat_utils::Rng& rng,
                   std::chrono::steady_clock::time_point start, const progress::SearchOutput& out,
                   std::string& pending);

}  // namespace

void search_runtime(const Graph& graph, op::Runtime& runtime, std::size_t limit, eqsat_utils::Rng& rng) {
  // The templates must exist; build_search_space sets them last.
  if (!graph.op_templates) checks::unwrap_none();
  const auto start = std::chrono::steady_clock::now();

  // Every boundary input's size must be known.
  for (const auto& chunk : graph.chunks) {
    for (const auto& [shape, node, dt] : chunk.boundary_inputs) {
      // Panics when any boundary input's element count cannot be evaluated against dyn_map.
      if (!shape.n_elements().exec(graph.dyn_map)) dorvik_error::panic("Failed to resolve boundary input shape");
    }
  }

  const std::size_t n_groups = graph.chunk_groups.size();
  progress::SearchOutput out;
  out.colour = progress::stdout_colour();
  // Two progress lines are drawn when the graph was split into more than one chunk.
  out.two_line = graph.chunks.size() > 1;
  out.limit = limit;
  out.groups = n_groups;

  // Lines not yet written: with few candidates per group a whole search
  // prints with one write and one flush, which keeps the stream's lock and
  // the system calls off the path of many small graphs compiled side by
  // side. A failure writes what was printed up to it.
  std::string pending;
  try {
    search_groups(graph, runtime, limit, rng, start, out, pending);
  } catch (...) {
    progress::write_out(stdout, pending);
    progress::flush_out(stdout);
    throw;
  }
  // search_groups empties pending after its summary, so on success this write finds pending empty
  // and only the flush does work.
  progress::write_out(stdout, pending);
  progress::flush_out(stdout);
}

namespace {

void search_groups(const Graph& graph, op::Runtime& runtime, std::size_t limit, eqsat_utils::Rng& rng,
                   std::chrono::steady_clock::time_point start, const progress::SearchOutput& out,
                   std::string& pending) {
  const std::size_t n_groups = graph.chunk_groups.size();
  // Holds, for each group, the best LLIR and the choice that produced it, indexed like
  // graph.chunk_groups and graph.egraphs.
  std::vector<std::optional<op::LLIRGraph>> group_llir(n_groups);
  std::vector<std::optional<ChoiceSet>> group_choice(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    // Gets group g's e-graph; a missing one panics as an index out of bounds.
    const SerializedEGraph& egraph = checks::at(graph.egraphs, g);
    GroupSearch search(graph, runtime, egraph, rng);
    Best best = search.run(g, graph.chunk_groups[g].members.size(), limit, out, pending);
    group_llir[g] = std::move(best.llir);
    group_choice[g] = std::move(best.choice);
  }
  // The progress bars are erased once every group has been searched.
  pending += out.end();

  // Chunk phase: the other members of each group reuse its best choice.
  std::vector<std::optional<op::LLIRGraph>> chunk_llir(graph.chunks.size());
  for (std::size_t g = 0; g < n_groups; ++g) {
    const ChunkGroup& group = graph.chunk_groups[g];
    if (!group_choice[g]) checks::unwrap_none();
    const std::size_t r = group.representative;
    for (std::size_t c : group.members) {
      // The representative keeps the LLIR that its group's search produced.
      if (c == r) continue;
      // Other members reuse the group's e-graph and best choice. The remaps map the
      // representative's custom-op ids and IO nodes to this chunk's, and each member gets fresh
      // memos.
      const ChunkRemaps remaps = build_chunk_remaps(checks::at(graph.chunks, r), checks::at(graph.chunks, c), graph);
      ListMemo list_cache;
      ExprMemo expr_cache;
      op::LLIRGraph llir = eqsat_utils::eqsat_to_llir(
          checks::at(graph.egraphs, g), *group_choice[g], *graph.op_templates, graph.custom_ops, list_cache, expr_cache,
          remaps.custom_ops.empty() ? nullptr : &remaps.custom_ops);
      remap_llir_io_nodes(llir, remaps.nodes);
      checks::at(chunk_llir, c) = std::move(llir);
    }
    checks::at(chunk_llir, r) = std::move(group_llir[g]);
  }

  std::vector<op::LLIRGraph> per_chunk;
  per_chunk.reserve(chunk_llir.size());
  for (std::size_t c = 0; c < chunk_llir.size(); ++c) {
    // Every chunk must belong to some group; a chunk left without LLIR panics with its index.
    if (!chunk_llir[c]) dorvik_error::panic(fmt::format("Missing LLIR for chunk {}", c));
    per_chunk.push_back(std::move(*chunk_llir[c]));
  }

  // The per-chunk graphs, in chunk index order, are joined into one graph.
  op::LLIRGraph final_graph = eqsat_utils::stitch_llir_graphs(per_chunk, graph.chunks);

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  pending += out.summary(graph.chunks.size(), elapsed);
  // The summary is written before loading, and pending is cleared so that search_runtime does not
  // write it again.
  progress::write_out(stdout, pending);
  pending.clear();

  runtime.load_llir(final_graph);
}

}  // namespace

hlir::NativeRuntime search(const Graph& graph, hlir::NativeRuntime runtime, std::size_t limit) {
  // Draws from the calling thread's generator.
  return search_rng(graph, std::move(runtime), limit, eqsat_utils::thread_rng());
}

}  // namespace korvane::graph
