// The early and full rule-engine passes over a graph program.

#include "korvane/eqsat_utils/passes.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../graph/search_checks.hpp"
#include "dorvik_error/panic.hpp"

namespace korvane::eqsat_utils {

namespace {

namespace checks = graph::checks;

// Engine states with a program prelude already run, keyed by the prelude
// text with its fresh pattern-variable numbers renumbered in order of first
// appearance. Rules are rebuilt for every program and draw new numbers from
// the process-wide counter each time; renaming a rule's variables does not
// change what it does, so equal keys mean interchangeable states.
class PreludeCache {
 public:
  static PreludeCache& instance() {
    static PreludeCache* cache = new PreludeCache();  // never destroyed: used from pool threads at exit
    return *cache;
  }

  std::expected<std::shared_ptr<const eqsat::EGraph>, EngineError> get(const std::string& prelude) {
    std::string key = normalize(prelude);
    {
      std::lock_guard lock(mutex_);
      if (auto it = states_.find(key); it != states_.end()) return it->second;
    }
    // Built outside the lock; two threads may both build the same state, the
    // first one stored wins.
    auto built = eqsat::EGraph::from_text(key);
    if (!built) return std::unexpected(std::move(built.error()));
    auto state = std::make_shared<const eqsat::EGraph>(std::move(*built));
    std::lock_guard lock(mutex_);
    if (states_.size() >= kCapacity) states_.clear();
    auto [it, inserted] = states_.try_emplace(std::move(key), state);
    return it->second;
  }

 private:
  static constexpr std::size_t kCapacity = 16;

  // "?v<digits>_" with the digits replaced by the number's rank among the
  // distinct numbers seen so far.
  static std::string normalize(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    absl::flat_hash_map<std::string_view, std::size_t> ranks;
    const std::size_t n = text.size();
    std::size_t copied = 0;  // text[0, copied) is in `out`
    std::size_t i = text.find("?v");
    while (i != std::string::npos) {
      std::size_t j = i + 2;
      while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > i + 2 && j < n && text[j] == '_') {
        const std::string_view digits(text.data() + i + 2, j - i - 2);
        const auto [it, inserted] = ranks.try_emplace(digits, ranks.size());
        out.append(text, copied, i + 2 - copied);
        out += std::to_string(it->second);
        copied = j;
      }
      i = text.find("?v", j);
    }
    out.append(text, copied, std::string::npos);
    return out;
  }

  std::mutex mutex_;
  absl::flat_hash_map<std::string, std::shared_ptr<const eqsat::EGraph>> states_;
};

// An engine of this thread that each run resets to its prelude state by
// assignment, which keeps the tables' buffers from run to run instead of
// allocating them afresh; an engine last reset from the same state is taken
// first, since assigning that state again copies only the tables the last
// run wrote. Nothing of a run is read by the next: every field is
// overwritten from the prelude state first. A nested use on the same thread
// gets an engine of its own.
class Workspace {
 public:
  explicit Workspace(const eqsat::EGraph& base) : base_(&base) {
    thread_local std::vector<Idle> idle;
    pool_ = &idle;
    auto it = std::find_if(idle.begin(), idle.end(), [&](const Idle& e) { return e.base == &base; });
    // With no engine of this state idle, a full pool lends its oldest.
    if (it == idle.end() && idle.size() >= kPool) it = idle.begin();
    if (it != idle.end()) {
      engine_ = std::move(it->engine);
      idle.erase(it);
      *engine_ = base;
    } else {
      engine_ = std::make_unique<eqsat::EGraph>(base);
    }
  }
  ~Workspace() {
    if (pool_->size() < kPool) pool_->push_back(Idle{base_, std::move(engine_)});
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  eqsat::EGraph& engine() { return *engine_; }

 private:
  static constexpr std::size_t kPool = 4;

  struct Idle {
    const eqsat::EGraph* base;  // the state it was last reset from
    std::unique_ptr<eqsat::EGraph> engine;
  };
  const eqsat::EGraph* base_;
  std::unique_ptr<eqsat::EGraph> engine_;
  std::vector<Idle>* pool_ = nullptr;
};

}  // namespace

std::string term_dag_lets(const eqsat::TermDag& dag) {
  std::string lets;
  for (std::uint32_t i = 0; i < dag.size(); ++i) {
    const eqsat::TermNode& node = dag.node(i);
    std::string text;
    if (node.kind == eqsat::TermNode::Kind::Lit) {
      text = node.lit.display();
    } else {
      text = "(" + node.head + " ";
      for (std::size_t c = 0; c < node.children.size(); ++c) {
        if (c) text += ' ';
        text += fmt::format("t{}", node.children[c]);
      }
      text += ")";
    }
    lets += fmt::format("(let t{} {})\n", i, text);
  }
  return lets;
}

Serialization to_serialization(const eqsat::Serialized& s) {
  Serialization out;
  out.nodes.reserve(s.nodes.size());
  for (const auto& n : s.nodes) {
    SerializationNode node;
    node.id = std::to_string(n.id);
    node.op = n.op;
    node.children.reserve(n.children.size());
    for (auto c : n.children) node.children.push_back(std::to_string(c));
    node.eclass = std::to_string(n.eclass);
    out.nodes.push_back(std::move(node));
  }
  out.classes.reserve(s.classes.size());
  for (const auto& c : s.classes) out.classes.push_back({std::to_string(c.id), c.sort});
  out.roots.reserve(s.roots.size());
  for (auto r : s.roots) out.roots.push_back(std::to_string(r));
  return out;
}

SerializedEGraph pruned_egraph(const Serialization& serialization) {
  SerializedEGraph egraph = SerializedEGraph::from_serialization(serialization);
  for (const auto& root : egraph.roots) {
    if (!egraph.eclasses.contains(root)) dorvik_error::panic("No valid graphs present in the e-graph!");
  }
  return egraph;
}

namespace {

// The schedules of the two passes, read once per process.
struct FixedCommands {
  eqsat::Commands early_schedule;
  eqsat::Commands full_schedule;
};

const FixedCommands& fixed_commands() {
  static const FixedCommands* commands = [] {
    auto read = [](std::string_view text) {
      auto parsed = eqsat::Commands::parse(text);
      if (!parsed) dorvik_error::panic(fmt::format("a fixed schedule does not read: {}", parsed.error().message));
      return std::move(*parsed);
    };
    return new FixedCommands{read(early_schedule_text()), read(full_schedule_text())};
  }();
  return *commands;
}

// The two passes; `early_base` and `full_base` give the prelude states, the
// full one asked for only once the early pass has succeeded.
template <class EarlyBase, class FullBase>
std::expected<SerializedEGraph, EngineError> run_passes(std::string_view program, std::string_view root,
                                                        EarlyBase&& early_base, FullBase&& full_base) {
  // 1. Early pass: simplify and take the best term of the root.
  std::optional<eqsat::Extraction> best;
  {
    auto base = early_base();
    if (!base) return std::unexpected(std::move(base.error()));
    Workspace early(**base);
    // The program, then the fixed schedule read once per process, then the
    // extraction: the commands of `early_eqsat_rest` in their order.
    eqsat::EGraph& engine = early.engine();
    if (auto ran = engine.run_text(program); !ran) return std::unexpected(std::move(ran.error()));
    if (auto ran = engine.run(fixed_commands().early_schedule); !ran) return std::unexpected(std::move(ran.error()));
    // The root bound by the program is extracted as the extract command
    // would; a root the program does not bind takes the way through the
    // text, which reports it.
    if (auto extracted = engine.extract_global(root)) {
      best = std::move(*extracted);
    } else if (extracted.error().kind != eqsat::Error::Kind::Unknown || engine.eval_global(root)) {
      return std::unexpected(std::move(extracted.error()));
    } else {
      auto outputs = engine.run_text(early_extract_text(root));
      if (!outputs) return std::unexpected(std::move(outputs.error()));
      auto& extractions = outputs->extractions;
      if (extractions.empty()) checks::unwrap_none();
      best = std::move(extractions.back());
    }
  }

  // 2.-4. The term written back as lets (the root is its own node), then the
  // full pass over it alone. The term's nodes go into the engine directly,
  // as those lets would put them; a term that lets cannot express takes the
  // way through the text, which reports it.
  auto base = full_base();
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string root_name = fmt::format("t{}", best->root);
  Workspace full(**base);
  eqsat::EGraph& engine = full.engine();
  if (engine.insert_dag(best->dag, best->root, root_name)) {
    if (auto ran = engine.run(fixed_commands().full_schedule); !ran) return std::unexpected(std::move(ran.error()));
  } else {
    engine = **base;
    auto ran = engine.run_text(full_eqsat_rest(term_dag_lets(best->dag)));
    if (!ran) return std::unexpected(std::move(ran.error()));
  }
  auto root_value = engine.eval_global(root_name);
  if (!root_value) return std::unexpected(std::move(root_value.error()));

  // 5.-7. Serialize from the root, build the maps and prune.
  const std::array<eqsat::RootValue, 1> roots = {*root_value};
  // The serializer's answer is read once, into the thread's reused lists.
  thread_local eqsat::Serialized t_serialized;
  eqsat::Serialized& serialized = t_serialized;
  if (auto done = engine.serialize_into(roots, serialized); !done) return std::unexpected(std::move(done.error()));
  SerializedEGraph egraph = SerializedEGraph::from_engine(serialized);
  for (const auto& r : egraph.roots) {
    if (!egraph.eclasses.contains(r)) dorvik_error::panic("No valid graphs present in the e-graph!");
  }
  return egraph;
}

using StateResult = std::expected<std::shared_ptr<const eqsat::EGraph>, EngineError>;

}  // namespace

std::expected<PreparedPreludes, EngineError> prepare_preludes(OpList ops, bool cleanup) {
  const ProgramPreludes texts = eqsat_preludes(ops, cleanup);
  auto early = PreludeCache::instance().get(texts.early);
  if (!early) return std::unexpected(std::move(early.error()));
  auto full = PreludeCache::instance().get(texts.full);
  if (!full) return std::unexpected(std::move(full.error()));
  return PreparedPreludes{std::move(*early), std::move(*full)};
}

std::expected<SerializedEGraph, EngineError> run_eqsat(std::string_view program, std::string_view root, OpList ops,
                                                       bool cleanup) {
  const ProgramPreludes texts = eqsat_preludes(ops, cleanup);
  return run_passes(
      program, root, [&] { return PreludeCache::instance().get(texts.early); },
      [&] { return PreludeCache::instance().get(texts.full); });
}

std::expected<SerializedEGraph, EngineError> run_eqsat(std::string_view program, std::string_view root,
                                                       const PreparedPreludes& preludes) {
  return run_passes(
      program, root, [&] { return StateResult(preludes.early); }, [&] { return StateResult(preludes.full); });
}

}  // namespace korvane::eqsat_utils
