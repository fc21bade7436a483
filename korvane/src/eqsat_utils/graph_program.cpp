// Tensor graphs as rule-program text, the two program assemblies and the
// normalised fingerprint of a chunk program.

#include "korvane/eqsat_utils/graph_program.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstring>
#include <initializer_list>
#include <functional>
#include <queue>
#include <vector>

#include "../graph/search_checks.hpp"
#include "korvane/eqsat_utils/base.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::eqsat_utils {

using graph::Graph;
using graph::NodeIndex;
using graph::SubgraphDescriptor;

// ---------------------------------------------------------------------------
// SipHash
// ---------------------------------------------------------------------------

namespace {

// Left rotation by b bits; b must lie in 1..63, since a shift by 64 is undefined, and every call
// here passes a fixed count in that range.
inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// One SipRound: the lanes (v0, v1) and (v2, v3) each add, rotate and xor, then cross over, with
// the rotation counts 13, 32, 16, 21, 17 and 32.
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

void SipHasher13::reset() noexcept {
  // Key (0, 0): the initial state is the constants themselves.
  v0_ = 0x736f6d6570736575ULL;
  v1_ = 0x646f72616e646f6dULL;
  v2_ = 0x6c7967656e657261ULL;
  v3_ = 0x7465646279746573ULL;
  // Clears the buffered partial word and the byte count so a new message starts; the round counts
  // are left as they are.
  tail_ = 0;
  ntail_ = 0;
  length_ = 0;
}

void SipHasher13::write_byte(std::uint8_t byte) noexcept {
  // Bytes are packed little-endian into tail_, so the third byte of a block lands in bits 16..23.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
  ++ntail_;
  ++length_;
  // A full 64-bit word is compressed as SipHash does it: xored into v3, c rounds, then xored into
  // v0.
  if (ntail_ == 8) {
    v3_ ^= tail_;
    for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) noexcept {
  std::size_t i = 0;
  // Fill up a partial block byte by byte, then take whole blocks.
  while (i < bytes.size() && ntail_ != 0) write_byte(static_cast<std::uint8_t>(bytes[i++]));
  // Once no partial block is pending, whole words are read straight from the input in
  // little-endian order; length_ is advanced here because write_byte is bypassed.
  while (bytes.size() - i >= 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i + b])) << (8 * b);
    v3_ ^= m;
    for (int r = 0; r < c_rounds_; ++r) sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
    i += 8;
    length_ += 8;
  }
  while (i < bytes.size()) write_byte(static_cast<std::uint8_t>(bytes[i++]));
}

// finish is const and works on copies of the lanes, so calling it leaves the hasher able to take
// more bytes.
std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block holds the low byte of the total length in its top byte and the pending tail
  // below it; after 11 bytes, 3 sit in tail_ and 11 goes into bits 56..63.
  const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  for (int r = 0; r < c_rounds_; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  // Finalisation flips the low byte of v2 before the d rounds, then folds all four lanes into one
  // word.
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds_; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Keys the state by xoring k0 into v0 and v2 and k1 into v1 and v3 before any byte is written,
// with the given round counts in place of the defaults.
std::uint64_t SipHasher13::hash(std::string_view bytes, int c_rounds, int d_rounds, std::uint64_t k0,
                                std::uint64_t k1) noexcept {
  SipHasher13 h;
  h.c_rounds_ = c_rounds;
  h.d_rounds_ = d_rounds;
  h.v0_ ^= k0;
  h.v1_ ^= k1;
  h.v2_ ^= k0;
  h.v3_ ^= k1;
  h.write(bytes);
  return h.finish();
}

// ---------------------------------------------------------------------------
// Graph writers
// ---------------------------------------------------------------------------

namespace {

namespace checks = graph::checks;

// Kahn order, smallest ready index first. `counted(n)` tells which nodes take
// part; only edges whose source and target both take part count.
template <class Counted>
std::vector<NodeIndex> kahn_order(const Graph& graph, const Counted& counted) {
  const auto& g = graph.op_graph;
  // Per node index: its count of operands not yet placed, or kOut when the
  // node takes no part.
  constexpr std::size_t kOut = static_cast<std::size_t>(-1);
  // Every slot starts at kOut; absent nodes and nodes not counted keep it.
  std::vector<std::size_t> indegree(g.node_bound(), kOut);
  // A min-heap on the index makes the order the same for the same graph.
  std::priority_queue<NodeIndex, std::vector<NodeIndex>, std::greater<>> ready;
  std::size_t n_counted = 0;
  for (std::size_t i = 0; i < g.node_bound(); ++i) {
    const auto n = static_cast<NodeIndex>(i);
    if (!g.contains_node(n) || !counted(n)) continue;
    std::size_t d = 0;
    // Only counted sources add to the count, so a member whose operands all lie outside the set is
    // ready at once.
    g.for_each_source(n, [&](NodeIndex s) { d += counted(s) ? 1 : 0; });
    indegree[n] = d;
    ++n_counted;
    if (d == 0) ready.push(n);
  }
  std::vector<NodeIndex> order;
  order.reserve(n_counted);
  // Counted nodes on a cycle never reach zero and stay out of the result, which can then be
  // shorter than n_counted.
  while (!ready.empty()) {
    const NodeIndex n = ready.top();
    ready.pop();
    order.push_back(n);
    g.for_each_target(n, [&](NodeIndex t) {
      // Targets that take no part are skipped, so their kOut marker is never decremented.
      if (indegree[t] == kOut) return;
      if (--indegree[t] == 0) ready.push(t);
    });
  }
  return order;
}

// let_name(3) is "t3", the same name append_let writes for k = 3.
std::string let_name(std::size_t k) { return "t" + std::to_string(k); }

// Appends "(let t{k} {term})\n".
void append_let(std::string& out, std::size_t k, std::string_view term) {
  out += "(let t";
  out += std::to_string(k);
  out += ' ';
  out += term;
  out += ")\n";
}

// The term of one node given the names its operands already have.
std::string node_term(const Graph& graph, NodeIndex n, const absl::flat_hash_map<NodeIndex, std::string>& names,
                      bool subgraph) {
  std::vector<op::EqsatInput> inputs;
  // Operands are taken in source order, each paired with its node index and the let name given to
  // it earlier; the op then renders the term from that list.
  for (NodeIndex s : graph.get_sources(n)) {
    auto it = names.find(s);
    if (it == names.end()) {
      // In subgraph mode a missing name panics with the node index; otherwise the graph check
      // reports it.
      if (subgraph) dorvik_error::panic(fmt::format("Missing eqsat name for node {}", s));
      checks::missing_key(fmt::format("{}", graph::node_debug(s)));
    }
    inputs.emplace_back(s, it->second);
  }
  return graph.op_graph[n]->to_eqsat(inputs);
}

// Ties the roots together with OutputJoin lets (k raised by one before each)
// and returns the final root name.
std::string join_roots(std::string& out, std::size_t& k, const std::vector<std::string>& roots) {
  // roots must be non-empty. With k = 3 and roots t0, t1, t2 this writes t4 = (OutputJoin t0 t1)
  // and t5 = (OutputJoin t4 t2), returns "t5" and leaves k at 5; a single root is returned with
  // nothing written.
  std::string root = roots.front();
  for (std::size_t i = 1; i < roots.size(); ++i) {
    ++k;
    out += fmt::format("(let t{} (OutputJoin {} {}))\n", k, root, roots[i]);
    root = let_name(k);
  }
  return root;
}

// Every (MVar "z") becomes (MIter), left to right, without overlap.
std::string replace_iter(std::string text) {
  static constexpr std::string_view from = "(MVar \"z\")";
  static constexpr std::string_view to = "(MIter)";
  std::size_t pos = text.find(from);
  // With no match the input is returned untouched, with no copy made.
  if (pos == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(text, last, pos - last);
    out += to;
    // The search resumes past the replaced text, so matches never overlap.
    last = pos + from.size();
    pos = text.find(from, last);
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace

std::pair<std::string, std::string> hlir_to_eqsat(const Graph& graph) {
  const auto& g = graph.op_graph;
  std::size_t k = 0;
  std::string out;
  absl::flat_hash_map<NodeIndex, std::string> names;

  // Each node gets one let in Kahn order, from t0 upward, so every operand is named before its
  // user.
  for (NodeIndex n : kahn_order(graph, [](NodeIndex) { return true; })) {
    append_let(out, k, node_term(graph, n, names, false));
    names[n] = let_name(k);
    ++k;
  }

  std::vector<std::string> sinks;
  // Every node with no targets is a sink; a sink that the order never reached has no let and is
  // reported as a missing key.
  for (NodeIndex n : g.node_indices()) {
    if (g.out_degree(n) != 0) continue;
    auto it = names.find(n);
    if (it == names.end()) checks::missing_key(graph::node_debug(n));
    sinks.push_back(it->second);
  }
  // A graph with no sinks has no root and is reported as an index out of bounds.
  if (sinks.empty()) checks::index_out_of_bounds(0, 0);

  std::string root = join_roots(out, k, sinks);
  // The MVar rewrite runs on the finished text; the root name is returned as is.
  return {replace_iter(std::move(out)), std::move(root)};
}

std::pair<std::string, std::string> hlir_subgraph_to_eqsat(const Graph& graph, const SubgraphDescriptor& chunk) {
  const auto& g = graph.op_graph;
  std::size_t k = 0;
  std::string out;
  absl::flat_hash_map<NodeIndex, std::string> names;

  // Boundary inputs come first as Input lets with their node index and dtype name, so members that
  // read across the boundary find their operands named.
  for (const auto& [shape, node, dt] : chunk.boundary_inputs) {
    out += fmt::format("(let t{} (Input {} \"boundary\" ({})))\n", k, node, dtype::name(dt));
    names[node] = let_name(k);
    ++k;
  }

  // Only chunk members are ordered, and an edge counts only when it joins two members.
  const auto is_member = [&](NodeIndex n) { return chunk.nodes.contains(n); };
  for (NodeIndex n : kahn_order(graph, is_member)) {
    append_let(out, k, node_term(graph, n, names, true));
    names[n] = let_name(k);
    ++k;
  }

  // Only the first source of each boundary output is read, and it must already carry a name from
  // an input or a member let.
  for (NodeIndex b : chunk.boundary_outputs) {
    const auto preds = g.sources(b);
    if (preds.empty()) dorvik_error::panic("GraphBreak must have exactly one input");
    const NodeIndex p = preds.front();
    auto it = names.find(p);
    if (it == names.end()) {
      dorvik_error::panic(fmt::format("Missing eqsat name for boundary output predecessor {}", p));
    }
    out += fmt::format("(let t{} (Output {} {}))\n", k, it->second, b);
    names[b] = let_name(k);
    ++k;
  }

  // Roots are the boundary output lets first, then members whose op is hlir::Output.
  std::vector<std::string> roots;
  for (NodeIndex b : chunk.boundary_outputs) {
    if (auto it = names.find(b); it != names.end()) roots.push_back(it->second);
  }
  for (NodeIndex n : chunk.nodes) {
    const auto* w = g.node_weight(n);
    if (w == nullptr || (*w)->as<hlir::Output>() == nullptr) continue;
    if (auto it = names.find(n); it != names.end()) roots.push_back(it->second);
  }
  // With no root found, the last let written stands as the root; k == 0 means nothing was written
  // at all.
  if (roots.empty()) {
    if (k == 0) dorvik_error::panic("a chunk without boundaries and without members has no program");
    roots.push_back(let_name(k - 1));
  }

  std::string root = join_roots(out, k, roots);
  return {replace_iter(std::move(out)), std::move(root)};
}

// ---------------------------------------------------------------------------
// Datatype block, cleanup rules, rule lists
// ---------------------------------------------------------------------------

namespace {

// Lines are joined with '\n' between them and none at the end; an empty list gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A sort with fields A and B gives "(Name A B)"; a sort with no fields gives "(Name )".
std::string constructor_line(const api::SortDef& sort) {
  std::string fields;
  for (std::size_t i = 0; i < sort.fields.size(); ++i) {
    if (i) fields += ' ';
    fields += sort.fields[i].sort;
  }
  return fmt::format("({} {})", sort.name, fields);
}

// A verbatim rule text is used unchanged; otherwise the rule is rendered.
std::string rule_text(const api::Rule& rule) { return rule.verbatim ? *rule.verbatim : api::rule_to_eqsat(rule); }

std::string early_rules(OpList ops) {
  std::vector<std::string> lines;
  for (const auto& op : ops) {
    // Each op's early_rewrites in op order; full_rules does the same with rewrites.
    for (const auto& rule : op->early_rewrites()) lines.push_back(rule_text(rule));
  }
  return join_lines(lines);
}

std::string full_rules(OpList ops) {
  std::vector<std::string> lines;
  for (const auto& op : ops) {
    for (const auto& rule : op->rewrites()) lines.push_back(rule_text(rule));
  }
  return join_lines(lines);
}

std::string cleanup_section(OpList ops, bool cleanup) {
  // With cleanup off the section is empty, but join_parts still puts a newline in its place.
  if (!cleanup) return {};
  return "\n    " + op_cleanups_string(ops) + "\n    ";
}

// The base programs are the same text on every call; build them once.
const std::string& base_expression_text() {
  // A function-local static is initialised once, concurrent first callers wait for it, and the
  // text is then shared by reference.
  static const std::string text = base::base_expression_eqsat();
  return text;
}
const std::string& base_cleanup_text() {
  static const std::string text = base::base_cleanup_eqsat();
  return text;
}

constexpr std::string_view kFullSchedule =
    "(run-schedule\n"
    "    (repeat 100\n"
    "        (saturate expr)\n"
    "        (run)\n"
    "    )\n"
    "    (saturate expr)\n"
    "    (saturate cleanup)\n"
    "    (saturate base_cleanup)\n"
    ")";
// The assert pins the schedule's length, so any change to its text must update this number.
static_assert(kFullSchedule.size() == 146);

}  // namespace

std::string op_defs_string(OpList ops) {
  std::vector<std::string> ir;
  std::vector<std::string> opkind;
  std::vector<std::string> extras;
  absl::flat_hash_set<std::string> seen_extras;
  // Each sort goes to the IR or OpKind list by its class name; any other class panics before
  // extras are read.
  for (const auto& op : ops) {
    const api::SortDef sort = op->sort();
    if (sort.class_name == "IR") {
      ir.push_back(constructor_line(sort));
    } else if (sort.class_name == "OpKind") {
      opkind.push_back(constructor_line(sort));
    } else {
      dorvik_error::panic(fmt::format("Unknown sort class '{}' for op '{}'", sort.class_name, sort.name));
    }
  }
  for (const auto& op : ops) {
    for (auto& line : op->extra_variants()) {
      // Extra variants are deduplicated across ops by exact text, keeping the first appearance.
      if (seen_extras.insert(line).second) extras.push_back(std::move(line));
    }
  }

  std::string out;
  out += "\n";
  out += "    (datatype*\n";
  out += "        (IR\n";
  out += "            (OutputJoin IR IR)\n";
  out += "            (Op OpKind IList)\n";
  // Extras precede the IR constructors inside the IR datatype; an empty list leaves a line holding
  // only indentation.
  out += "            " + join_lines(extras) + "\n";
  out += "            " + join_lines(ir) + "\n";
  out += "        )\n";
  out += "        (OpKind\n";
  out += "            " + join_lines(opkind) + "\n";
  out += "        )\n";
  out += "        (IList\n";
  out += "            (ICons IR IList)\n";
  out += "            (INil)\n";
  out += "        )\n";
  out += "    )\n";
  out += "    (function dtype (IR) DType :merge new)\n";
  out += "    ";
  return out;
}

std::string op_cleanups_string(OpList ops) {
  std::vector<std::string> rules;
  for (const auto& op : ops) {
    // Only ops whose cleanup() is true get a rule.
    if (!op->cleanup()) continue;
    const api::SortDef sort = op->sort();
    std::string vars;
    for (std::size_t i = 0; i < sort.fields.size(); ++i) {
      if (i) vars += ' ';
      // Field variables are single letters, so three fields give "a b c"; past 26 fields they
      // wrap, and the 27th reuses a.
      vars += static_cast<char>('a' + static_cast<int>(i % 26));
    }
    // An OpKind constructor is matched inside an Op node with any inputs, an IR constructor
    // directly; either way the matched term is deleted in the cleanup ruleset.
    if (sort.class_name == "OpKind") {
      rules.push_back(fmt::format(
          "(rule\n                ((= ?m (Op ({} {}) ?__cleanup_inputs)))\n                ((delete (Op ({} {}) "
          "?__cleanup_inputs)))\n                :ruleset cleanup\n            )",
          sort.name, vars, sort.name, vars));
    } else {
      rules.push_back(fmt::format(
          "(rule\n                ((= ?m ({} {})))\n                ((delete ({} {})))\n                :ruleset "
          "cleanup\n            )",
          sort.name, vars, sort.name, vars));
    }
  }
  return join_lines(rules);
}

namespace {

std::string join_parts(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size() + 1;
  std::string out;
  out.reserve(size);
  bool first = true;
  for (auto p : parts) {
    // An empty part still costs its separator, so {"a", "", "b"} gives "a\n\nb".
    if (!first) out += '\n';
    out += p;
    first = false;
  }
  return out;
}

}  // namespace

ProgramPreludes eqsat_preludes(OpList ops, bool cleanup) {
  const std::string defs = op_defs_string(ops);
  const std::string section = cleanup_section(ops, cleanup);
  ProgramPreludes out;
  // defs and section are built once and shared; the full prelude differs from the early one in
  // placing its rules last, after base cleanup.
  out.early = join_parts({base_expression_text(), defs, early_rules(ops), section, base_cleanup_text()});
  out.full = join_parts({base_expression_text(), defs, section, base_cleanup_text(), full_rules(ops)});
  return out;
}

std::string early_eqsat_prelude(OpList ops, bool cleanup) {
  return join_parts({base_expression_text(), op_defs_string(ops), early_rules(ops), cleanup_section(ops, cleanup),
                     base_cleanup_text()});
}

std::string_view early_schedule_text() {
  // Unlike the full schedule, expr saturates once with a single run before base_cleanup.
  return "(run-schedule\n                (saturate expr)\n                (run)\n                (saturate "
         "base_cleanup)\n            )";
}

std::string early_extract_text(std::string_view root) {
  // early_extract_text("t9") gives the indented "(extract t9)".
  std::string out = "            (extract ";
  out += root;
  out += ')';
  return out;
}

std::string early_eqsat_rest(std::string_view program, std::string_view root) {
  // Program, schedule and extraction follow each other, one per line.
  std::string out(program);
  out += '\n';
  out += early_schedule_text();
  out += '\n';
  out += early_extract_text(root);
  return out;
}

std::string full_eqsat_prelude(OpList ops, bool cleanup) {
  return join_parts({base_expression_text(), op_defs_string(ops), cleanup_section(ops, cleanup), base_cleanup_text(),
                     full_rules(ops)});
}

std::string_view full_schedule_text() { return kFullSchedule; }

// The full rest has no extract command; it ends with the schedule.
std::string full_eqsat_rest(std::string_view program) { return fmt::format("{}\n{}", program, kFullSchedule); }

std::string early_eqsat(std::string_view program, std::string_view root, OpList ops, bool cleanup) {
  return early_eqsat_prelude(ops, cleanup) + "\n" + early_eqsat_rest(program, root);
}

std::string full_eqsat(std::string_view program, OpList ops, bool cleanup) {
  return full_eqsat_prelude(ops, cleanup) + "\n" + full_eqsat_rest(program);
}

// ---------------------------------------------------------------------------
// Normalised fingerprint
// ---------------------------------------------------------------------------

namespace {

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

void write_piece(SipHasher13& h, std::string_view piece) {
  // Each piece ends with a 0xFF byte, so piece boundaries enter the hash: "ab" then "c" hashes
  // differently from "a" then "bc".
  h.write(piece);
  h.write_byte(0xFF);
}

void hash_line(SipHasher13& h, std::string_view line) {
  if (contains(line, "(Input ")) {
    // After the INPUT tag, only the text from the last " (" on is kept, the dtype group and
    // closing parens; the let name, node index and label drop out, so inputs that differ only in
    // those hash alike.
    const std::size_t pair = line.rfind(" (");
    if (pair != std::string_view::npos) {
      write_piece(h, "INPUT");
      write_piece(h, line.substr(pair + 1));
    } else {
      write_piece(h, line);
    }
    return;
  }
  if (contains(line, "(Output ") && !contains(line, "(OutputJoin ")) {
    // An Output let hashes as the tag alone, without the predecessor name or node index.
    write_piece(h, "OUTPUT");
    return;
  }
  static constexpr std::string_view kCustom = "(CustomOpKind ";
  // Only the first CustomOpKind on the line is checked; its number, the run up to the next blank,
  // becomes 0 when it is all digits, so "(CustomOpKind 17 x)" hashes as "(CustomOpKind 0 x)"; an
  // empty run counts as all digits.
  if (const std::size_t at = line.find(kCustom); at != std::string_view::npos) {
    const std::size_t a = at + kCustom.size();
    const std::size_t blank = line.find(' ', a);
    if (blank != std::string_view::npos) {
      bool digits = true;
      for (std::size_t i = a; i < blank; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
      if (digits) {
        std::string replaced(line.substr(0, a));
        replaced += '0';
        replaced += line.substr(blank);
        write_piece(h, replaced);
        return;
      }
    }
    // With no blank after the number, or a non-digit in it, the line is hashed unchanged.
    write_piece(h, line);
    return;
  }
  // Every other line, OutputJoin lets included, is hashed verbatim along with its let name.
  write_piece(h, line);
}

}  // namespace

std::uint64_t hash_eqsat_normalized(std::string_view text) {
  SipHasher13 h;
  std::size_t start = 0;
  // Lines are split on '\n'; a final newline adds no empty line, but a blank line between two
  // others is hashed as the separator byte alone.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      // A trailing '\r' is dropped only from lines ended by '\n'; an unterminated last line keeps
      // it.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    hash_line(h, line);
  }
  // Empty text writes no pieces before finish.
  return h.finish();
}

}  // namespace korvane::eqsat_utils
