/*
 * Builds a graph of column operations. Each Program made from another shares the same op pool,
 * metadata and signature through shared_ptr. Each builder method appends one op to that pool under
 * its write lock and returns a new Program rooted at the new op's index. The op's operands are the
 * roots of the programs passed in. The signature records which columns each input index needs, and
 * the metadata maps output names to schemas. Methods that need a root fail with empty_program when
 * one is missing.
 */
#include "vantu_frontend/frontend/program.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vantu_frontend::frontend::program {

using dorvik_error::Error;
using dorvik_error::fail;

// Values outside the listed enumerators map to "?". ir writes these strings as JSON tags.
const char* to_string(BinaryOpKind kind) {
  switch (kind) {
    case BinaryOpKind::Add: return "Add";
    case BinaryOpKind::Sub: return "Sub";
    case BinaryOpKind::Mul: return "Mul";
    case BinaryOpKind::Div: return "Div";
    case BinaryOpKind::LesserThan: return "LesserThan";
    case BinaryOpKind::GreaterThan: return "GreaterThan";
    case BinaryOpKind::LesserEquals: return "LesserEquals";
    case BinaryOpKind::GreaterEquals: return "GreaterEquals";
    case BinaryOpKind::Equals: return "Equals";
    case BinaryOpKind::NotEquals: return "NotEquals";
    case BinaryOpKind::And: return "And";
    case BinaryOpKind::Or: return "Or";
  }
  return "?";
}

const char* to_string(UnaryOpKind::Tag tag) {
  switch (tag) {
    case UnaryOpKind::Tag::Neg: return "Neg";
    case UnaryOpKind::Tag::Cumsum: return "Cumsum";
    case UnaryOpKind::Tag::PctChange: return "PctChange";
    case UnaryOpKind::Tag::Diff: return "Diff";
    case UnaryOpKind::Tag::Lead: return "Lead";
    case UnaryOpKind::Tag::Lag: return "Lag";
  }
  return "?";
}

const char* to_string(ReduceKind::Tag tag) {
  switch (tag) {
    case ReduceKind::Tag::Sum: return "Sum";
    case ReduceKind::Tag::Product: return "Product";
    case ReduceKind::Tag::Mean: return "Mean";
    case ReduceKind::Tag::Count: return "Count";
    case ReduceKind::Tag::Stdev: return "Stdev";
    case ReduceKind::Tag::Min: return "Min";
    case ReduceKind::Tag::Max: return "Max";
    case ReduceKind::Tag::Last: return "Last";
    case ReduceKind::Tag::Percentile: return "Percentile";
  }
  return "?";
}

const char* to_string(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner: return "Inner";
    case JoinKind::LeftOuter: return "LeftOuter";
    case JoinKind::AsOfBackward: return "AsOfBackward";
    case JoinKind::AsOfForward: return "AsOfForward";
  }
  return "?";
}

// The names must follow the order of Op's alternatives, because op.index() selects one; the
// static_assert checks only that the counts match.
const char* op_name(const Op& op) {
  static constexpr const char* kNames[] = {"BinaryOp", "Reduce", "UnaryOp", "Filter",  "Where",
                                           "Columns",  "Slice",  "Output",  "Constant", "Rolling",
                                           "Concat",   "GroupBy", "GroupReduce", "Join", "OrderBy"};
  static_assert(std::size(kNames) == std::variant_size_v<Op>);
  return kNames[op.index()];
}

// Lists the pool indices an op reads, in field order. A Columns op without an on index reads none,
// and neither does a Constant. Concat returns its who list as it is.
std::vector<Index> operands(const Op& op) {
  return std::visit(
      [](const auto& o) -> std::vector<Index> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, BinaryOp>) return {o.lhs, o.rhs};
        else if constexpr (std::is_same_v<T, Reduce> || std::is_same_v<T, UnaryOp>) return {o.on};
        else if constexpr (std::is_same_v<T, Filter>) return {o.on, o.mask};
        else if constexpr (std::is_same_v<T, Where>) return {o.mask, o.then, o.else_};
        else if constexpr (std::is_same_v<T, Columns>) {
          if (o.on) return {*o.on};
          return {};
        } else if constexpr (std::is_same_v<T, Slice> || std::is_same_v<T, Rolling>) return {o.on};
        else if constexpr (std::is_same_v<T, Output>) return {o.value};
        else if constexpr (std::is_same_v<T, Constant>) return {};
        else if constexpr (std::is_same_v<T, Concat>) return o.who;
        else if constexpr (std::is_same_v<T, GroupBy> || std::is_same_v<T, GroupReduce>) return {o.keys, o.values};
        else if constexpr (std::is_same_v<T, Join>) return {o.left, o.right, o.left_on, o.right_on};
        else {
          static_assert(std::is_same_v<T, OrderBy>);
          return {o.what, o.by};
        }
      },
      op);
}

// Each default-constructed Program gets its own empty pool, metadata and signature.
Program::Program()
    : op_pool_(std::make_shared<RwLock<OpPool>>()),
      metadata_(std::make_shared<RwLock<ProgramMetadata>>()),
      signature_(std::make_shared<RwLock<ProgramSignature>>()) {}

// Shares the pool, metadata and signature of parts instead of copying them, so both programs see
// every later append.
Program::Program(std::optional<Index> root, const Program& parts)
    : root_(root), op_pool_(parts.op_pool_), metadata_(parts.metadata_), signature_(parts.signature_) {}

// The new op's index is the pool size before the push, e.g. 0 for the first op. The write lock is
// released before the result is built. This program keeps its root; only the shared pool grows.
Result<Program> Program::with_generic(Op op) const {
  Index index;
  {
    auto pool = op_pool_->write();
    if (!pool) return fail(Error::poisoned_lock());
    index = (*pool)->ops.size();
    (*pool)->ops.push_back(std::move(op));
  }
  return Program(index, *this);
}

Result<Program> Program::lit(Literal value) const { return with_generic(Constant{std::move(value)}); }

Result<Program> Program::columns(std::optional<Index> index, ColumnSelector selector) const {
  // With no index and an existing root, the columns are picked from this program's own result, and
  // the signature is left alone.
  if (!index && root_) {
    return with_generic(Columns{root_, 0, std::move(selector)});
  }
  // Otherwise the selection reads the input at index (0 when none is given), and that input's
  // needs are recorded in the signature.
  const Index input = index.value_or(0);
  {
    auto signature = signature_->write();
    if (!signature) return fail(Error::poisoned_lock());
    auto& entries = (*signature)->entries;
    if (entries.size() <= input) {
      // The list grows to reach the index; an index it cannot grow to is
      // refused before anything changes (and without poisoning the lock).
      bool grown = input < entries.max_size();
      if (grown) {
        try {
          entries.resize(input + 1);
        } catch (const std::bad_alloc&) {
          grown = false;
        } catch (const std::length_error&) {
          grown = false;
        }
      }
      if (!grown) return fail(Error::reader(fmt::format("input index {} is too large", input)));
    }
    auto& entry = entries[input];
    // New slots made by resize start empty, and a slot first used here starts as an empty subset.
    if (!entry) entry = Scope::of({});
    switch (selector.tag) {
      case ColumnSelector::Tag::All:
        *entry = Scope::all();
        break;
      // Names merge into a subset without duplicates, existing names first: ["a","b"] plus
      // ["b","c"] gives ["a","b","c"]. An entry that is already All stays All.
      case ColumnSelector::Tag::Names:
        if (entry->tag == Scope::Tag::Subset) {
          std::vector<std::string> merged;
          auto add = [&merged](const std::string& name) {
            if (std::find(merged.begin(), merged.end(), name) == merged.end()) merged.push_back(name);
          };
          for (const auto& name : entry->subset) add(name);
          for (const auto& name : selector.names) add(name);
          entry->subset = std::move(merged);
        }
        break;
      // Index selections leave the recorded scope unchanged.
      case ColumnSelector::Tag::Indices:
        break;
    }
  }
  // on is empty because this Columns reads an input rather than an op.
  return with_generic(Columns{std::nullopt, input, std::move(selector)});
}

Result<Program> Program::alias(std::string name, std::optional<dorvik_schema::Schema> schema) const {
  if (schema) {
    auto metadata = metadata_->write();
    if (!metadata) return fail(Error::poisoned_lock());
    (*metadata)->schema_map.insert_or_assign(name, std::move(*schema));
  }
  if (!root_) return fail(Error::empty_program());
  return with_generic(Output{std::move(name), *root_});
}

Result<Program> Program::filter(const Program& mask) const {
  if (!root_ || !mask.root_) return fail(Error::empty_program());
  return with_generic(Filter{*root_, *mask.root_});
}

// The mask comes first, this program is the then branch, and other is the else branch.
Result<Program> Program::where(const Program& mask, const Program& other) const {
  if (!mask.root_ || !root_ || !other.root_) return fail(Error::empty_program());
  return with_generic(Where{*mask.root_, *root_, *other.root_});
}

Result<Program> Program::slice(std::optional<Offset> start, std::optional<Offset> end) const {
  if (!root_) return fail(Error::empty_program());
  return with_generic(Slice{*root_, start, end});
}

// who lists this program's root first, then the others in order. A rootless program anywhere fails
// the whole call before any op is added.
Result<Program> Program::concat(const std::vector<Program>& others) const {
  if (!root_) return fail(Error::empty_program());
  std::vector<Index> who;
  who.reserve(others.size() + 1);
  who.push_back(*root_);
  for (const auto& other : others) {
    if (!other.root_) return fail(Error::empty_program());
    who.push_back(*other.root_);
  }
  return with_generic(Concat{std::move(who)});
}

Result<Program> Program::rolling(std::size_t n) const {
  if (!root_) return fail(Error::empty_program());
  return with_generic(Rolling{*root_, n});
}

Result<Program> Program::cumsum() const { return unaryop(UnaryOpKind::cumsum()); }

Result<Program> Program::unaryop(UnaryOpKind kind) const {
  if (!root_) return fail(Error::empty_program());
  return with_generic(UnaryOp{kind, *root_});
}

Result<Program> Program::binaryop(const Program& other, BinaryOpKind kind) const {
  if (!root_ || !other.root_) return fail(Error::empty_program());
  return with_generic(BinaryOp{kind, *root_, *other.root_});
}

Result<Program> Program::reduce(ReduceKind kind) const {
  if (!root_) return fail(Error::empty_program());
  return with_generic(Reduce{kind, *root_});
}

// Without keys, the program is grouped by itself, with its root serving as both keys and values.
Result<Program> Program::group_by(const std::optional<Program>& keys) const {
  if (!root_) return fail(Error::empty_program());
  Index key_index = *root_;
  if (keys) {
    if (!keys->root_) return fail(Error::empty_program());
    key_index = *keys->root_;
  }
  return with_generic(GroupBy{key_index, *root_});
}

// Same key defaulting as group_by. All kinds are stored in one op, in the order given.
Result<Program> Program::group_reduce(const std::optional<Program>& keys, std::vector<ReduceKind> kinds) const {
  if (!root_) return fail(Error::empty_program());
  Index key_index = *root_;
  if (keys) {
    if (!keys->root_) return fail(Error::empty_program());
    key_index = *keys->root_;
  }
  return with_generic(GroupReduce{key_index, *root_, std::move(kinds)});
}

Result<Program> Program::join(const Program& right, const Program& left_on, const Program& right_on,
                              JoinKind kind) const {
  if (!root_ || !right.root_ || !left_on.root_ || !right_on.root_) return fail(Error::empty_program());
  return with_generic(Join{*root_, *right.root_, *left_on.root_, *right_on.root_, kind});
}

// Without by, the program is ordered by its own values.
Result<Program> Program::order_by(const std::optional<Program>& by, bool ascending) const {
  if (!root_) return fail(Error::empty_program());
  Index by_index = *root_;
  if (by) {
    if (!by->root_) return fail(Error::empty_program());
    by_index = *by->root_;
  }
  return with_generic(OrderBy{*root_, by_index, ascending});
}

// Counts every op in the shared pool, including ops added through other programs that share it,
// not only those reachable from this root.
Result<std::size_t> Program::len() const {
  auto pool = op_pool_->read();
  if (!pool) return fail(Error::poisoned_lock());
  return (*pool)->ops.size();
}

}  // namespace vantu_frontend::frontend::program
