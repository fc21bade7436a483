#pragma once

// The program graph: an append-only pool of ops shared by every handle derived
// from one `Program()`, plus the declared output schemas and the record of
// which columns each input is read for.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dorvik_error/error.hpp"
#include "dorvik_schema/schema.hpp"
#include "vantu_frontend/frontend/rwlock.hpp"

namespace vantu_frontend::frontend::program {

using dorvik_error::Result;

// Op-pool indices, input indices, counts and window lengths.
using Index = std::size_t;
// Slice bounds.
using Offset = std::ptrdiff_t;

enum class BinaryOpKind : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  LesserThan,
  GreaterThan,
  LesserEquals,
  GreaterEquals,
  Equals,
  NotEquals,
  And,
  Or,
};
const char* to_string(BinaryOpKind kind);

// Neg, Cumsum, PctChange{n}, Diff{n}, Lead{n}, Lag{n}; `n` is meaningful for
// the four counted kinds only.
struct UnaryOpKind {
  enum class Tag : std::uint8_t { Neg, Cumsum, PctChange, Diff, Lead, Lag };
  Tag tag = Tag::Neg;
  std::size_t n = 0;

  static UnaryOpKind neg() { return {Tag::Neg, 0}; }
  static UnaryOpKind cumsum() { return {Tag::Cumsum, 0}; }
  static UnaryOpKind pct_change(std::size_t n) { return {Tag::PctChange, n}; }
  static UnaryOpKind diff(std::size_t n) { return {Tag::Diff, n}; }
  static UnaryOpKind lead(std::size_t n) { return {Tag::Lead, n}; }
  static UnaryOpKind lag(std::size_t n) { return {Tag::Lag, n}; }
  bool has_count() const { return tag != Tag::Neg && tag != Tag::Cumsum; }
  bool operator==(const UnaryOpKind& other) const {
    return tag == other.tag && (!has_count() || n == other.n);
  }
};
// The variant name ("Neg", "PctChange", ...).
const char* to_string(UnaryOpKind::Tag tag);

// Sum, Product, Mean, Count, Stdev, Min, Max, Last, Percentile{x}; `x` is
// meaningful for Percentile only.
struct ReduceKind {
  enum class Tag : std::uint8_t { Sum, Product, Mean, Count, Stdev, Min, Max, Last, Percentile };
  Tag tag = Tag::Sum;
  double x = 0.0;

  static ReduceKind sum() { return {Tag::Sum, 0.0}; }
  static ReduceKind product() { return {Tag::Product, 0.0}; }
  static ReduceKind mean() { return {Tag::Mean, 0.0}; }
  static ReduceKind count() { return {Tag::Count, 0.0}; }
  static ReduceKind stdev() { return {Tag::Stdev, 0.0}; }
  static ReduceKind min() { return {Tag::Min, 0.0}; }
  static ReduceKind max() { return {Tag::Max, 0.0}; }
  static ReduceKind last() { return {Tag::Last, 0.0}; }
  static ReduceKind percentile(double x) { return {Tag::Percentile, x}; }
  bool operator==(const ReduceKind& other) const {
    return tag == other.tag && (tag != Tag::Percentile || x == other.x);
  }
};
// The variant name ("Sum", "Percentile", ...).
const char* to_string(ReduceKind::Tag tag);

enum class JoinKind : std::uint8_t { Inner, LeftOuter, AsOfBackward, AsOfForward };
const char* to_string(JoinKind kind);

// A constant: F64 or String.
struct Literal {
  enum class Tag : std::uint8_t { F64, String };
  Tag tag = Tag::F64;
  double f64 = 0.0;
  std::string string;

  static Literal from_f64(double value) { return {Tag::F64, value, {}}; }
  static Literal from_string(std::string value) { return {Tag::String, 0.0, std::move(value)}; }
};

// Which columns a `Columns` op selects: All, Names or Indices.
struct ColumnSelector {
  enum class Tag : std::uint8_t { All, Names, Indices };
  Tag tag = Tag::All;
  std::vector<std::string> names;
  std::vector<std::size_t> indices;

  static ColumnSelector all() { return {Tag::All, {}, {}}; }
  static ColumnSelector by_names(std::vector<std::string> names) { return {Tag::Names, std::move(names), {}}; }
  static ColumnSelector by_indices(std::vector<std::size_t> indices) {
    return {Tag::Indices, {}, std::move(indices)};
  }
  bool operator==(const ColumnSelector&) const = default;
};

// Which columns of one input a program reads: All, or a Subset of names.
struct Scope {
  enum class Tag : std::uint8_t { All, Subset };
  Tag tag = Tag::All;
  std::vector<std::string> subset;

  static Scope all() { return {Tag::All, {}}; }
  static Scope of(std::vector<std::string> names) { return {Tag::Subset, std::move(names)}; }
  bool operator==(const Scope&) const = default;
};

// The ops, one struct per variant; fields in their declared order.
struct BinaryOp {
  BinaryOpKind kind;
  Index lhs;
  Index rhs;
};
struct Reduce {
  ReduceKind kind;
  Index on;
};
struct UnaryOp {
  UnaryOpKind kind;
  Index on;
};
struct Filter {
  Index on;
  Index mask;
};
struct Where {
  Index mask;
  Index then;
  Index else_;
};
// `on` present: projects op `on` (and `index` is 0); absent: reads input `index`.
struct Columns {
  std::optional<Index> on;
  Index index;
  ColumnSelector selector;
};
struct Slice {
  Index on;
  std::optional<Offset> start;
  std::optional<Offset> end;
};
struct Output {
  std::string name;
  Index value;
};
struct Constant {
  Literal value;
};
struct Rolling {
  Index on;
  std::size_t n;
};
struct Concat {
  std::vector<Index> who;
};
struct GroupBy {
  Index keys;
  Index values;
};
struct GroupReduce {
  Index keys;
  Index values;
  std::vector<ReduceKind> kinds;
};
struct Join {
  Index left;
  Index right;
  Index left_on;
  Index right_on;
  JoinKind kind;
};
struct OrderBy {
  Index what;
  Index by;
  bool ascending;
};

// One node of the graph. The alternative index is the variant number.
using Op = std::variant<BinaryOp, Reduce, UnaryOp, Filter, Where, Columns, Slice, Output, Constant, Rolling, Concat,
                        GroupBy, GroupReduce, Join, OrderBy>;

// The variant name of an op ("BinaryOp", "Filter", ...).
const char* op_name(const Op& op);

// The operands of an op, in their declared order (`Output` gives its value,
// `Constant` nothing, `Columns` its `on` when present).
std::vector<Index> operands(const Op& op);

// The append-only op list; index i is op i, operands always precede users.
struct OpPool {
  static constexpr std::size_t kInitialCapacity = 1024;
  OpPool() { ops.reserve(kInitialCapacity); }
  std::vector<Op> ops;
};

// Output name to declared schema, ordered by name.
struct ProgramMetadata {
  std::map<std::string, dorvik_schema::Schema> schema_map;
};

// One optional scope per input index.
struct ProgramSignature {
  std::vector<std::optional<Scope>> entries;
};

using rwlock::RwLock;

// A handle to a program graph: an optional root op plus the three shared,
// locked parts. Copies share the graph; builders append one op and return a
// new handle rooted at it.
class Program {
 public:
  // A handle with no root over a fresh, empty graph.
  Program();

  std::optional<Index> root() const { return root_; }
  const std::shared_ptr<RwLock<OpPool>>& op_pool() const { return op_pool_; }
  const std::shared_ptr<RwLock<ProgramMetadata>>& metadata() const { return metadata_; }
  const std::shared_ptr<RwLock<ProgramSignature>>& signature() const { return signature_; }

  // Appends `op` under the op pool's write lock; the new handle is rooted at it.
  Result<Program> with_generic(Op op) const;

  Result<Program> lit(Literal value) const;
  Result<Program> columns(std::optional<Index> index, ColumnSelector selector) const;
  Result<Program> alias(std::string name, std::optional<dorvik_schema::Schema> schema) const;
  Result<Program> filter(const Program& mask) const;
  Result<Program> where(const Program& mask, const Program& other) const;
  Result<Program> slice(std::optional<Offset> start, std::optional<Offset> end) const;
  Result<Program> concat(const std::vector<Program>& others) const;
  Result<Program> rolling(std::size_t n) const;
  Result<Program> cumsum() const;
  Result<Program> unaryop(UnaryOpKind kind) const;
  Result<Program> binaryop(const Program& other, BinaryOpKind kind) const;
  Result<Program> reduce(ReduceKind kind) const;
  Result<Program> group_by(const std::optional<Program>& keys) const;
  Result<Program> group_reduce(const std::optional<Program>& keys, std::vector<ReduceKind> kinds) const;
  Result<Program> join(const Program& right, const Program& left_on, const Program& right_on, JoinKind kind) const;
  Result<Program> order_by(const std::optional<Program>& by, bool ascending) const;

  // The number of ops in the pool.
  Result<std::size_t> len() const;

  // The compact JSON form of the whole graph and this handle's root.
  Result<std::string> ir() const;

 private:
  Program(std::optional<Index> root, const Program& parts);

  std::optional<Index> root_;
  std::shared_ptr<RwLock<OpPool>> op_pool_;
  std::shared_ptr<RwLock<ProgramMetadata>> metadata_;
  std::shared_ptr<RwLock<ProgramSignature>> signature_;
};

}  // namespace vantu_frontend::frontend::program
