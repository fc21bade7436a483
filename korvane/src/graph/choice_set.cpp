// Choice sets: the random first choice, fingerprints and mutated
// generations.

#include "korvane/graph/choice_set.hpp"

#include <algorithm>
#include <utility>

#include "korvane/eqsat_utils/graph_program.hpp"
#include "search_checks.hpp"

namespace korvane::eqsat_utils {

namespace {

// A uniform index in [0, n); n == 0 is an invariant failure.
std::size_t uniform_below(std::size_t n, Rng& rng) {
  if (n == 0) dorvik_error::panic("cannot sample empty range");
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

// Each thread seeds its own generator once, on first use, from eight words of std::random_device
// mixed through std::seed_seq; later calls on that thread return the same generator.
Rng& thread_rng() {
  thread_local Rng rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return Rng(seed);
  }();
  return rng;
}

// True when the sort name holds "IR" or "IList" anywhere: "IR" and "IList" match, "Expr" does not.
// The n - i >= 5 test keeps the four letters after the "I" inside the name.
bool is_choice_sort(std::string_view sort) noexcept {
  // One pass over the (short) name: an "I" followed by "R" or by "List".
  const char* p = sort.data();
  const std::size_t n = sort.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] != 'I') continue;
    if (p[i + 1] == 'R') return true;
    if (n - i >= 5 && p[i + 1] == 'L' && p[i + 2] == 'i' && p[i + 3] == 's' && p[i + 4] == 't') return true;
  }
  return false;
}

ChoiceSet random_initial_choice(const SerializedEGraph& egraph, Rng& rng) {
  ChoiceSet choice;
  for (const auto& [cls, info] : egraph.eclasses) {
    if (!is_choice_sort(info.sort)) continue;
    // A choice class with no members panics in uniform_below rather than being skipped.
    const std::size_t pick = uniform_below(info.nodes.size(), rng);
    choice.emplace(cls.view(), info.nodes[pick].view());
  }
  return choice;
}

std::uint64_t hash_choice_set(const ChoiceSet& choice) {
  // Copying and sorting by class makes the hash independent of the set's iteration order. The 0xFF
  // byte after each name keeps "ab" + "c" apart from "a" + "bc".
  std::vector<std::pair<std::string_view, std::string_view>> entries(choice.begin(), choice.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  SipHasher13 h;
  for (const auto& [cls, node] : entries) {
    h.write(cls);
    h.write_byte(0xFF);
    h.write(node);
    h.write_byte(0xFF);
  }
  return h.finish();
}

std::vector<ChoiceSet> extract_generation(const SerializedEGraph& egraph, const ChoiceSet& base, std::size_t n,
                                          std::size_t max_mutations, SeenSet& seen, Rng& rng) {
  std::vector<std::string_view> mutable_classes;
  for (const auto& [cls, info] : egraph.eclasses) {
    // Only classes with at least two members can change; a single-member class keeps its one node.
    if (is_choice_sort(info.sort) && info.nodes.size() > 1) mutable_classes.push_back(cls.view());
  }

  std::vector<ChoiceSet> out;
  if (mutable_classes.empty()) {
    // With nothing to mutate, the base is the only candidate, and it is returned only if the seen
    // set does not hold it yet.
    if (seen.insert(hash_choice_set(base)).second) out.push_back(base);
    return out;
  }

  // Each attempt makes between 1 and max_mutations random picks. A pick may hit the same class
  // twice or re-choose the current node, so a copy can equal the base or an earlier copy, and the
  // seen set rejects it. The n * 100 cap ends the loop when unseen sets run out, so fewer than n
  // may come back.
  const std::size_t max_attempts = n * 100;
  for (std::size_t attempts = 0; out.size() < n && attempts < max_attempts; ++attempts) {
    ChoiceSet copy = base;
    if (max_mutations == 0) dorvik_error::panic("cannot sample empty range");
    const std::size_t k = std::uniform_int_distribution<std::size_t>(1, max_mutations)(rng);
    for (std::size_t m = 0; m < k; ++m) {
      const std::string_view cls = mutable_classes[uniform_below(mutable_classes.size(), rng)];
      const EClassInfo& info = egraph.eclass(cls);
      copy[cls] = info.nodes[uniform_below(info.nodes.size(), rng)].view();
    }
    if (seen.insert(hash_choice_set(copy)).second) out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace korvane::eqsat_utils
