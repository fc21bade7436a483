#pragma once

// Choice sets: for one pruned e-graph, the e-node that a candidate lowering
// uses in each e-class of the graph terms (sorts whose name contains "IR" or
// "IList"). The search draws a random first choice per chunk group,
// fingerprints every candidate so none is tried twice, and derives further
// candidates by random mutation of the best one.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "korvane/eqsat_utils/serialized.hpp"

namespace korvane::eqsat_utils {

// Class id -> chosen node id. Keys and values view the id texts held by the
// e-graph: a choice set must not outlive its e-graph.
using ChoiceSet = absl::flat_hash_map<std::string_view, std::string_view>;

// Fingerprints of choice sets already tried or handed out.
using SeenSet = absl::flat_hash_set<std::uint64_t>;

// The pseudo-random generator of the search. Each thread has its own,
// seeded from the system's entropy source on first use.
using Rng = std::mt19937_64;
Rng& thread_rng();

// Whether a class of this sort takes part in choice sets.
bool is_choice_sort(std::string_view sort) noexcept;

// For every IR/IList class, in the class map's iteration order, one member
// drawn uniformly. An empty class is an invariant failure.
ChoiceSet random_initial_choice(const SerializedEGraph& egraph, Rng& rng);

// SipHash-1-3 (zero key) over the entries sorted by class id: class id bytes,
// 0xFF, node id bytes, 0xFF. Independent of the map's internal order.
std::uint64_t hash_choice_set(const ChoiceSet& choice);

// At most `n` new mutated copies of `base`, each with its fingerprint added to
// `seen`. Each copy draws k uniform in [1, max_mutations] and re-draws the
// member of k uniformly drawn mutable classes (IR/IList classes with more
// than one member); at most n * 100 attempts. Without mutable classes: a
// single copy of `base` when its fingerprint is unseen (and then recorded),
// else nothing.
std::vector<ChoiceSet> extract_generation(const SerializedEGraph& egraph, const ChoiceSet& base, std::size_t n,
                                          std::size_t max_mutations, SeenSet& seen, Rng& rng);

}  // namespace korvane::eqsat_utils
